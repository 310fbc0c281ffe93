// Document fingerprints and their lookup among the samples: word classification (stop,
// junk and content words), the word sequence, the kept word entries, the similarity of a
// fingerprint to every sample sharing a word with it, and adding a fingerprint as a sample.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "plugins/filtration/extract/single_byte.h"
#include "plugins/filtration/linguistic/lp_module.h"
#include "plugins/filtration/signatures/sigdb_internal.h"
#include "zaq/txmorph.h"

ZAQ_SOURCE_VERSION("plugins/filtration/signatures/fingerprint.cpp", 1);

using namespace filtration;

namespace {

constexpr uint64_t kHitsCapacity = 100;
constexpr uint16_t kSubjectMark = 2;
constexpr double kMinimumSimilarity = 0.1;
constexpr uint64_t kCategoryMarks = 65536;
// The distinct entries are put in order by counting while no word comes more often.
constexpr uint64_t kCountedOccurrences = 64;
// Entries of the work tables kept from one document to the next.
constexpr uint64_t kKeptWorkEntries = 1024;

#include "plugins/filtration/signatures/default_stop_words.inc"

// --- Junk tests -----------------------------------------------------------------------------

// Per windows-1251 byte, bit k set when the byte belongs to the character set of test k, and
// bit 7 for the digits of test 7. Bit 0 is free (test 0 is of the length): the tables of
// rendered bytes set it on those a text cannot be classed through as it stands.
constexpr uint8_t kDigitBit = 1u << 7;
constexpr uint8_t kNotPlain = 1u << 0;

struct JunkSets {
  uint8_t member[256] = {};
  // The member bits of the bytes a processor renders, kNotPlain on NUL and, for a UTF-8
  // processor, on every byte that the conversion to windows-1251 would change (those of
  // multi-byte sequences).
  uint8_t rendered_utf8[256] = {};
  uint8_t rendered_single[256] = {};

  void Add(int test, const char* utf8) {
    char bytes[128];
    std::strncpy(bytes, utf8, sizeof bytes - 1);
    bytes[sizeof bytes - 1] = '\0';
    const int64_t n = utf8_to_cp1251_in_place(bytes, -1);
    for (int64_t i = 0; i < n; ++i) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      member[b] = static_cast<uint8_t>(member[b] | 1u << test);
    }
  }
  JunkSets() {
    Add(1, "БВГДЖЗЙКЛМНПРСТФХЦЧШЩЪЬбвгджзйклмнпрстфхцчшщъь");
    Add(2, "БВГДЖЗЙКПТФХЦЧШЩЪЬбвгджзйкптфхцчшщъь");
    Add(3, "BCDFGHJKLMNPQRTVXZbcdfghjklmnpqrtvxz");
    Add(4, "AEIOUYaeiouy");
    Add(5, "ЁАЕИОУЫЭЮЯёаеиоуыэюя");
    Add(6, "AEUYaeuy");
    Add(7, "0123456789");
    for (uint32_t b = 0; b < 256; ++b) {
      const bool kept = b != 0 && b < 0x80 && codepoint_to_byte(b, TXM_CHARSET_WINDOWS_1251) == b;
      rendered_utf8[b] = static_cast<uint8_t>(member[b] | (kept ? 0 : kNotPlain));
      rendered_single[b] = static_cast<uint8_t>(member[b] | (b != 0 ? 0 : kNotPlain));
    }
  }
};

const JunkSets& Sets() {
  static const JunkSets sets;
  return sets;
}

// kDigits: a content word that is junk when it ends the subject (test 7 needs its place).
enum class WordClass : uint8_t { kStop = 1, kContent, kJunk, kDigits };

// The random-sequence tests of a text in one pass. The member bits of the last eight bytes
// ride in one word, so a run of 3, 4 or 6 bytes of a set is the AND of that many bytes.
WordClass TextClass(const char* text, uint64_t length, uint32_t mask) {
  auto enabled = [&](int k) { return mask == 0 || (mask & (1u << k)) != 0; };
  if (enabled(0) && length > 30) return WordClass::kJunk;
  auto bit = [&](int k) { return enabled(k) ? uint64_t{1} << k : 0; };
  const uint64_t runs3 = bit(6), runs4 = bit(2) | bit(3) | bit(4) | bit(5), runs6 = bit(1);
  const JunkSets& sets = Sets();
  uint64_t window = 0;
  uint8_t all = 0xFF;
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t m = sets.member[static_cast<uint8_t>(text[i])];
    all &= m;
    window = window << 8 | m;
    const uint64_t two = window & window >> 8;
    const uint64_t four = two & two >> 16;
    if (((two & window >> 16 & runs3) | (four & runs4) | (four & two >> 32 & runs6)) != 0) {
      return WordClass::kJunk;
    }
  }
  return enabled(7) && length > 0 && (all & kDigitBit) != 0 ? WordClass::kDigits
                                                            : WordClass::kContent;
}

// The junk tests a mask enables, as the packed tests of RenderedTextClass take them: per byte
// of a word, the member bits of the tests of 3, 4 and 6 bytes in a row.
struct JunkRuns {
  explicit JunkRuns(uint32_t mask) {
    auto enabled = [&](int k) { return mask == 0 || (mask & (1u << k)) != 0; };
    constexpr uint64_t kEveryByte = 0x0101010101010101u;
    auto bit = [&](int k) { return enabled(k) ? kEveryByte << k : 0; };
    runs3 = bit(6);
    runs4 = bit(2) | bit(3) | bit(4) | bit(5);
    runs6 = bit(1);
    length = enabled(0);
    digits = enabled(7);
  }
  uint64_t runs3, runs4, runs6;
  bool length, digits;

  // Whether a run of an enabled test starts at one of the eight bytes of low, the bytes
  // after them in high.
  bool Junk(uint64_t low, uint64_t high) const {
    auto from = [&](int k) { return low >> 8 * k | high << (64 - 8 * k); };
    const uint64_t two = low & from(1);
    const uint64_t three = two & from(2);
    const uint64_t four = three & from(3);
    const uint64_t six = four & from(4) & from(5);
    return ((three & runs3) | (four & runs4) | (six & runs6)) != 0;
  }
};

// The same tests on a text as the processor rendered it, n bytes and a NUL, through the member
// bits of the bytes rendered (table): false when a byte is not plain or the text is longer
// than the packed tests take; the text must then be converted and measured first. Eight
// starting places at a time: byte i of runs(k) holds the member bits of bytes i to i + k - 1.
bool RenderedTextClass(const char* text, uint64_t n, const JunkRuns& runs,
                       const uint8_t* table, WordClass* out) {
  constexpr uint64_t kLongest = 32;
  if (n > kLongest || text[n] != '\0') return false;
  uint8_t any = 0, all = 0xFF;
  bool found = false;
  if (n <= 8) {
    // Most words: their member bits in one word, the bytes after them zero.
    uint64_t low = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t m = table[static_cast<uint8_t>(text[i])];
      any |= m;
      all &= m;
      low |= uint64_t{m} << 8 * i;
    }
    if ((any & kNotPlain) != 0) return false;
    found = runs.Junk(low, 0);
  } else {
    uint8_t bits[kLongest + 8] = {};
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t m = table[static_cast<uint8_t>(text[i])];
      any |= m;
      all &= m;
      bits[i] = m;
    }
    if ((any & kNotPlain) != 0) return false;
    if (runs.length && n > 30) {
      *out = WordClass::kJunk;
      return true;
    }
    for (uint64_t at = 0; !found && at < n; at += 8) {
      uint64_t low, high;
      std::memcpy(&low, bits + at, 8);
      std::memcpy(&high, bits + at + 8, 8);
      found = runs.Junk(low, high);
    }
  }
  if (found) {
    *out = WordClass::kJunk;
    return true;
  }
  *out = runs.digits && (all & kDigitBit) != 0 ? WordClass::kDigits : WordClass::kContent;
  return true;
}

bool IsSymbol(uint32_t id, char c) {
  return WordTag(id) == kTagSymbols && (id & 0xFF) == static_cast<uint8_t>(c);
}
bool IsNumber(uint32_t id) { return WordTag(id) == kTagNumbers; }
bool ValidId(uint32_t id) { return id != 0 && id != 0xFFFFFFFFu; }

// Whether a word ends the subject: inside a subject mark, the next word outside all of them.
bool LastSubjectWord(const lp_result* words, uint64_t i, uint64_t count) {
  auto in_subject = [&](uint64_t w) {
    for (const lp_mark_range& m : words->marks) {
      if (m.kind == kSubjectMark && w >= m.first_token && w - m.first_token < m.token_count) {
        return true;
      }
    }
    return false;
  };
  return in_subject(i) && (i + 1 >= count || !in_subject(i + 1));
}

// What classifying a word asks of the processor, asked once per word sequence.
struct Rendering {
  explicit Rendering(const sigdb* db)
      : utf8(db->processor != nullptr && (lp_flags(db->processor) & kLpUtf8) != 0),
        // The number module writes a number id's value in decimal digits: a text of 1 to 8
        // digits, which only test 7 can find junk.
        numbers_as_digits(db->processor != nullptr && lp_state(db->processor) != kLpClosed &&
                          lp_module_kind(db->processor, kTagNumbers) == kModuleNumbers),
        table(utf8 ? Sets().rendered_utf8 : Sets().rendered_single),
        runs(db->config.junk_mask) {}
  bool utf8;
  bool numbers_as_digits;
  const uint8_t* table;
  JunkRuns runs;
};

// The words that end the subject. Such a word is the last word of a subject mark that lies
// in the list (the next word is outside the mark or there is none), so those of the marks are
// tried once per word sequence; with more marks than are kept each word is asked on its own.
class SubjectEnds {
 public:
  explicit SubjectEnds(const lp_result* words) {
    const uint64_t count = words->entries.count();
    for (const lp_mark_range& m : words->marks) {
      if (m.kind != kSubjectMark || m.token_count == 0) continue;
      any_ = true;
      if (m.first_token >= count) continue;
      if (count_ == kKept) {
        listed_ = false;
        return;
      }
      ends_[count_++] = m.token_count - 1 >= count - m.first_token
                            ? count - 1
                            : m.first_token + (m.token_count - 1);
    }
    uint64_t kept = 0;
    for (uint64_t k = 0; k < count_; ++k) {
      if (LastSubjectWord(words, ends_[k], count)) ends_[kept++] = ends_[k];
    }
    count_ = kept;
  }
  bool Last(const lp_result* words, uint64_t i, uint64_t count) const {
    if (!any_) return false;
    if (!listed_) return LastSubjectWord(words, i, count);
    for (uint64_t k = 0; k < count_; ++k) {
      if (ends_[k] == i) return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t kKept = 8;
  uint64_t ends_[kKept] = {};
  uint64_t count_ = 0;
  bool any_ = false;
  bool listed_ = true;
};

// The class of a valid word id, its place aside. Punctuation that is no stop word neither
// counts nor makes an entry whatever its text says, so it is not rendered.
WordClass Classify(sigdb* db, const Rendering& rendering, uint32_t id) {
  if (StopContains(db->stop, id)) return WordClass::kStop;
  if (WordTag(id) == kTagSymbols) return WordClass::kJunk;
  const uint32_t mask = db->config.junk_mask;
  if (mask == kSigNoJunkTests) return WordClass::kContent;
  if (IsNumber(id) && rendering.numbers_as_digits) {
    return mask == 0 || (mask & 1u << 7) != 0 ? WordClass::kDigits : WordClass::kContent;
  }
  char* text = db->text;
  text[0] = '\0';
  if (db->processor != nullptr) {
    const int n = lp_id_to_text(db->processor, id, text, sizeof db->text);
    WordClass c;
    if (n > 0 && n < static_cast<int>(sizeof db->text) &&
        RenderedTextClass(text, static_cast<uint64_t>(n), rendering.runs, rendering.table,
                          &c)) {
      return c;
    }
    if (n <= 0 || n >= static_cast<int>(sizeof db->text)) text[0] = '\0';
    if (n > 0 && rendering.utf8) {
      text[511] = '\0';
      utf8_to_cp1251_in_place(text, -1);
    }
  }
  return TextClass(text, std::strlen(text), mask);
}

// A hash table in a database's work array, for one run: its slots are free unless they carry
// the run's generation. Fibonacci hashing of 32-bit keys; linear probing.
template <typename Slot>
class RunTable {
 public:
  // Room for keys up to half the slots: for as many as asked, up to what is kept from one
  // document to the next, and grown when they come. False without memory.
  bool Start(sigdb* db, SigArray<Slot>* slots, uint32_t* generation, uint64_t keys) {
    uint64_t size = 64;
    while (size < 2 * keys && size < kFirstSlots) size *= 2;
    if (slots->capacity < size || ++*generation == 0) {
      if (slots->capacity < size && !slots->Reserve(db->allocator, size)) return false;
      std::memset(slots->data, 0, slots->capacity * sizeof(Slot));
      *generation = 1;
    }
    db_ = db;
    array_ = slots;
    array_generation_ = generation;
    Adopt(slots->capacity / 2);
    return true;
  }
  bool started() const { return slots_ != nullptr; }

  // The slot of a key: its own, or the free one where it would go (null when none is left).
  Slot* Find(uint32_t key) {
    uint64_t i = static_cast<uint32_t>(key * 0x9E3779B1u) >> shift_;
    for (; slots_[i].generation == generation_; i = (i + 1) & mask_) {
      if (Key(slots_[i]) == key) return &slots_[i];
    }
    return room_ > 0 ? &slots_[i] : nullptr;
  }
  bool Used(const Slot* slot) const { return slot->generation == generation_; }
  void Take(Slot* slot, const Slot& value) {
    --room_;
    *slot = value;
    slot->generation = generation_;
  }
  // Twice the slots, the keys taken so far moved over: false at the largest size or without
  // memory, the table as it was.
  bool Grow() {
    const uint64_t capacity = array_->capacity;
    if (!started() || capacity >= kMaxSlots) return false;
    auto* grown = static_cast<Slot*>(ZAQMalloc(db_->allocator, 2 * capacity * sizeof(Slot)));
    if (grown == nullptr) return false;
    std::memset(grown, 0, 2 * capacity * sizeof(Slot));
    Slot* old = slots_;
    const uint32_t old_generation = generation_;
    array_->data = grown;
    array_->capacity = 2 * capacity;
    *array_generation_ = 1;
    Adopt(capacity);
    for (uint64_t i = 0; i < capacity; ++i) {
      if (old[i].generation == old_generation) Take(Find(Key(old[i])), old[i]);
    }
    ZAQFree(db_->allocator, old);
    return true;
  }

 private:
  static constexpr uint64_t kFirstSlots = 2 * kKeptWorkEntries;
  static constexpr uint64_t kMaxSlots = uint64_t{1} << 18;
  static uint32_t Key(const WordClassSlot& s) { return s.id; }
  static uint32_t Key(const DistinctSlot& s) { return s.key; }

  void Adopt(uint64_t room) {
    slots_ = array_->data;
    mask_ = array_->capacity - 1;
    shift_ = 32 - __builtin_ctzll(array_->capacity);
    generation_ = *array_generation_;
    room_ = room;
  }

  sigdb* db_ = nullptr;
  SigArray<Slot>* array_ = nullptr;
  uint32_t* array_generation_ = nullptr;
  Slot* slots_ = nullptr;
  uint64_t mask_ = 0;
  int shift_ = 0;
  uint32_t generation_ = 0;
  uint64_t room_ = 0;
};

// The classes of the ids met so far in one document: an id's class does not change while
// the word sequence runs, and most words come again. It holds for that run only: a read-only
// processor numbers the words it does not hold anew at every run, so the same id names
// another word in the next document. Without memory, or once the table is full, a new id is
// classified each time it comes.
class ClassMemo {
 public:
  ClassMemo(sigdb* db, uint64_t words) : rendering_(db) {
    table_.Start(db, &db->classes, &db->classes_generation, words);
  }

  WordClass Get(sigdb* db, uint32_t id) {
    WordClassSlot* slot = table_.started() ? table_.Find(id) : nullptr;
    if (slot != nullptr && table_.Used(slot)) return static_cast<WordClass>(slot->word_class);
    const WordClass c = Classify(db, rendering_, id);
    if (slot == nullptr && table_.Grow()) slot = table_.Find(id);
    if (slot != nullptr) table_.Take(slot, WordClassSlot{id, 0, static_cast<uint32_t>(c)});
    return c;
  }

 private:
  Rendering rendering_;
  RunTable<WordClassSlot> table_;
};

// The first id of word i, or 0 for a word without ids.
uint32_t FirstId(const lp_result* words, uint64_t i) {
  const lp_token_entry& e = words->entry_data()[i];
  if (e.id_count == 0 || e.first_id >= words->ids.count() ||
      e.id_count > words->ids.count() - e.first_id) {
    return 0;
  }
  return words->id_data()[e.first_id];
}

// A short document whose words that could make entries (valid ids, neither punctuation nor
// stop words) are fewer than the minimum: its word sequence fails whatever their texts say,
// so none is rendered. A long one rarely fails, and is not looked at twice.
bool TooFewCandidates(const sigdb* db, const lp_result* words) {
  constexpr uint64_t kShortDocument = 64;
  const uint64_t minimum = db->config.min_words;
  const uint64_t count = words->entries.count();
  if (minimum == 0 || count > kShortDocument) return false;
  uint64_t candidates = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t a = FirstId(words, i);
    if (!ValidId(a) || WordTag(a) == kTagSymbols || StopContains(db->stop, a)) continue;
    if (++candidates >= minimum) return false;
  }
  return true;
}

cf_fingerprint* NewFingerprint(sigdb* db, uint64_t words, uint64_t numbers) {
  auto* f = static_cast<cf_fingerprint*>(ZAQCalloc(db->allocator, sizeof(cf_fingerprint)));
  if (f == nullptr) return nullptr;
  f->word_entries = static_cast<cf_fingerprint_entry*>(
      ZAQMalloc(db->allocator, (words + 1) * sizeof(cf_fingerprint_entry)));
  f->numbers = static_cast<cf_fingerprint_entry*>(
      ZAQMalloc(db->allocator, (numbers + 1) * sizeof(cf_fingerprint_entry)));
  if (f->word_entries == nullptr || f->numbers == nullptr) {
    sigdb_free_fingerprint(db, f);
    return nullptr;
  }
  return f;
}

// count ^ power of the small counts, made again when the power changes.
void FillPowerTable(sigdb* db) {
  if (db->power_of_table == db->config.power) return;
  for (uint64_t m = 0; m < kPowerTableSize; ++m) {
    db->power_table[m] = std::pow(static_cast<double>(m), db->config.power);
  }
  db->power_of_table = db->config.power;
}

double Power(const sigdb* db, uint64_t m) {
  return m < kPowerTableSize ? db->power_table[m]
                             : std::pow(static_cast<double>(m), db->config.power);
}

void FinishFingerprint(sigdb* db, cf_fingerprint* f, const lp_result* words) {
  FillPowerTable(db);
  double norm = 0;
  for (uint64_t i = 0; i < f->word_count; ++i) {
    const double v = Power(db, f->word_entries[i].occurrences);
    norm += v * v;
  }
  for (uint64_t i = 0; i < f->number_count; ++i) {
    const double v = Power(db, f->numbers[i].occurrences);
    norm += v * v;
  }
  f->norm = norm;
  f->language = words->primary_lcid;
  f->second_language = words->secondary_lcid;
}

cf_fingerprint* OrdinaryFingerprint(sigdb* db, const lp_result* words, uint32_t flags) {
  uint64_t counted = 0, placeholders = 0;
  if (!WordSequence(db, words, &counted, &placeholders) || db->work.count == 0) return nullptr;
  WordEntry* e = db->work.data;
  const uint64_t n = db->work.count;
  uint64_t r = 0, s = 0;
  const uint64_t d = DistinctEntries(db, &r, &s);
  const uint64_t both = 2 * uint64_t{db->config.window};
  auto f = static_cast<uint64_t>((1.0 - static_cast<double>(s) / static_cast<double>(n)) *
                                 db->config.spread * static_cast<double>(both));
  if (f < both) ++f;
  const uint64_t g = both > f ? both - f : 0;
  const bool all = (flags & kFingerprintKeepAll) != 0;
  const uint64_t word_count = all ? d - r : std::min(f, d - r);
  const uint64_t number_count = all || f > both ? r : std::min(g, r);
  cf_fingerprint* fp = NewFingerprint(db, word_count, number_count);
  if (fp == nullptr) return nullptr;
  for (uint64_t i = 0; i < word_count; ++i) {
    fp->word_entries[i] = cf_fingerprint_entry{e[r + i].id, e[r + i].occurrences};
  }
  for (uint64_t i = 0; i < number_count; ++i) {
    fp->numbers[i] = cf_fingerprint_entry{e[i].id, e[i].occurrences};
  }
  fp->word_count = word_count;
  fp->number_count = number_count;
  fp->words = counted;
  fp->distinct = d;
  fp->placeholders = placeholders;
  FinishFingerprint(db, fp, words);
  return fp;
}

// A written fingerprint: words, distinct, then pairs {word, occurrences}.
cf_fingerprint* SerialisedFingerprint(sigdb* db, const lp_result* words) {
  const uint64_t count = words->entries.count();
  if (count < 2) return nullptr;
  const uint32_t w0 = FirstId(words, 0), w1 = FirstId(words, 1);
  if (!IsNumber(w0) || !IsNumber(w1)) return nullptr;
  cf_fingerprint* fp = NewFingerprint(db, count / 2, count / 2);
  if (fp == nullptr) return nullptr;
  fp->words = w0 & kCommonWordMask;
  fp->distinct = w1 & kCommonWordMask;
  const bool exact = (db->config.flags & kSigExactIds) != 0;
  for (uint64_t k = 1; 2 * k + 1 < count; ++k) {
    uint32_t word = FirstId(words, 2 * k);
    const uint32_t value = FirstId(words, 2 * k + 1);
    if (!ValidId(word) || !IsNumber(value)) continue;
    const cf_fingerprint_entry entry{0, value & kCommonWordMask};
    if (IsNumber(word)) {
      fp->numbers[fp->number_count] = entry;
      fp->numbers[fp->number_count++].id = word & kWordIdMask;
      continue;
    }
    if (exact) {
      const lp_token_entry& t = words->entry_data()[2 * k];
      for (uint16_t j = 0; j < t.id_count; ++j) {
        const uint32_t alt = words->id_data()[t.first_id + j];
        if (WordTag(alt) == kTagCommon) {
          word = alt;
          break;
        }
      }
    }
    fp->word_entries[fp->word_count] = entry;
    fp->word_entries[fp->word_count++].id = word & kWordIdMask;
  }
  FinishFingerprint(db, fp, words);
  return fp;
}

// --- Lookup ---------------------------------------------------------------------------------

bool PrepareLookup(sigdb* db) {
  const uint64_t n = db->sample_count;
  if (db->slots.capacity < n) {
    if (!db->slots.Reserve(db->allocator, n + 512) ||
        !db->states.Reserve(db->allocator, n + 512)) {
      return false;
    }
    std::memset(db->slots.data, 0, db->slots.capacity * sizeof(LookupSlot));
    db->generation = 0;
  }
  if (!db->placeholders_known) {
    db->placeholder_samples.count = 0;
    if (!db->summaries.Reserve(db->allocator, n)) return false;
    db->summaries.count = n;
    for (uint64_t j = 0; j < n; ++j) {
      const sigdb_docinfo d = SampleAt(db, j);
      db->summaries.data[j] = LookupState{d.words, d.distinct, d.placeholders, d.norm};
      if (d.placeholders != 0 && !db->placeholder_samples.Push(db->allocator, j, 64)) {
        return false;
      }
    }
    db->placeholders_known = true;
  }
  FillPowerTable(db);
  db->touched.count = 0;
  if (++db->generation == 0) {
    // After 2^32 lookups the marks start again from a clean array.
    std::memset(db->slots.data, 0, db->slots.capacity * sizeof(LookupSlot));
    if (db->category_marks.data != nullptr) {
      std::memset(db->category_marks.data, 0, db->category_marks.capacity * sizeof(uint64_t));
    }
    db->generation = 1;
  }
  return true;
}

LookupState* Load(const sigdb* db, uint64_t j) {
  LookupSlot& slot = db->slots.data[j];
  LookupState& s = db->states.data[j];
  if (!slot.loaded) {
    s = db->summaries.data[j];
    slot.loaded = 1;
  }
  return &s;
}

LookupSlot* Touch(sigdb* db, uint64_t j, bool* failed) {
  LookupSlot& s = db->slots.data[j];
  if (s.generation != db->generation) {
    s.generation = db->generation;
    s.accumulator = 0.0;
    s.loaded = 0;
    if (!db->touched.Push(db->allocator, j, 1024)) *failed = true;
  }
  return &s;
}

// Scores one fingerprint entry against the samples holding it or having placeholders.
bool ScoreEntry(sigdb* db, const cf_fingerprint_entry& entry) {
  const uint32_t key = CompareKey(db, entry.id);
  const double power = db->config.power;
  const uint64_t n = db->sample_count;
  uint64_t ia = 0, ie = 0;
  const int64_t r = FindIndexRecord(db, key);
  if (r >= 0) {
    const IndexRecord rec = ReadIndexRecord(db->index, static_cast<uint64_t>(r));
    ia = rec.first;
    ie = rec.first + rec.count;
  }
  const TreeNode* node = FindTreeNode(db, key);
  const double cp = Power(db, entry.occurrences);
  bool failed = false;
  if (node == nullptr && db->placeholder_samples.count == 0) {
    // The common case of an opened base: one posting list.
    while (ia < ie && !failed) {
      Posting p = ReadPosting(db->postings, ia++);
      uint64_t m = p.occurrences;
      while (ia < ie && ReadPosting(db->postings, ia).sample == p.sample) {
        m += ReadPosting(db->postings, ia++).occurrences;
      }
      if (p.sample >= n) continue;
      Touch(db, p.sample, &failed)->accumulator += cp * Power(db, m);
    }
    return !failed;
  }
  uint64_t ta = 0;
  const uint64_t te = node != nullptr ? node->count : 0;
  uint64_t pa = 0;
  const uint64_t pe = db->placeholder_samples.count;
  constexpr uint64_t kNone = ~uint64_t{0};
  while (!failed) {
    const uint64_t from_index = ia < ie ? ReadPosting(db->postings, ia).sample : kNone;
    const uint64_t from_tree = ta < te ? node->postings[ta].sample : kNone;
    const uint64_t from_list = pa < pe ? db->placeholder_samples.data[pa] : kNone;
    const uint64_t j = std::min({from_index, from_tree, from_list});
    if (j == kNone) break;
    uint64_t m = 0;
    while (ia < ie && ReadPosting(db->postings, ia).sample == j) {
      m += ReadPosting(db->postings, ia++).occurrences;
    }
    while (ta < te && node->postings[ta].sample == j) m += node->postings[ta++].occurrences;
    const bool listed = pa < pe && db->placeholder_samples.data[pa] == j;
    if (listed) ++pa;
    // A merge that failed half-way may have left postings of samples it did not keep.
    if (j >= n) continue;
    LookupSlot* slot = Touch(db, j, &failed);
    if (listed) {
      LookupState* s = Load(db, j);
      if (s->placeholders_left > 0 && m < entry.occurrences) {
        const uint64_t k = std::min(entry.occurrences - m, s->placeholders_left);
        s->words += k;
        if (m == 0) ++s->distinct;
        s->norm += std::pow(static_cast<double>(m + k), 2 * power) -
                   std::pow(static_cast<double>(m), 2 * power);
        s->placeholders_left -= k;
        m += k;
      }
    }
    slot->accumulator += cp * Power(db, m);
  }
  return !failed;
}

// |a - b| * 2 / (a + b) <= tolerance, without the division (0 / 0 fails, as NaN would).
bool RelativelyClose(uint64_t a, uint64_t b, double tolerance) {
  const double x = static_cast<double>(a), y = static_cast<double>(b);
  return x + y > 0 && std::fabs(x - y) * 2 <= tolerance * (x + y);
}

bool PushHit(cf_signature_hits* hits, const cf_signature_hit& hit);

// The best hit per category as samples come in index order: a later sample replaces the kept
// one only with a larger similarity.
bool KeepBest(sigdb* db, cf_signature_hits* hits, const cf_signature_hit& hit) {
  if (hit.category_id < kCategoryMarks) {
    if (db->category_marks.capacity < kCategoryMarks) {
      if (!db->category_marks.Reserve(db->allocator, kCategoryMarks)) return false;
      std::memset(db->category_marks.data, 0, kCategoryMarks * sizeof(uint64_t));
    }
    uint64_t& mark = db->category_marks.data[hit.category_id];
    if (mark >> 32 == db->generation) {
      cf_signature_hit& kept = hits->items[mark & 0xFFFFFFFFu];
      if (hit.similarity > kept.similarity) kept = hit;
      return true;
    }
    mark = uint64_t{db->generation} << 32 | hits->count;
  } else {
    for (uint64_t i = 0; i < hits->count; ++i) {
      if (hits->items[i].category_id == hit.category_id) {
        if (hit.similarity > hits->items[i].similarity) hits->items[i] = hit;
        return true;
      }
    }
  }
  return PushHit(hits, hit);
}

bool PushHit(cf_signature_hits* hits, const cf_signature_hit& hit) {
  if (hits->count == hits->capacity) {
    auto* grown = static_cast<cf_signature_hit*>(ZAQRealloc(
        hits->allocator, hits->items, (hits->capacity + kHitsCapacity) * sizeof(cf_signature_hit)));
    if (grown == nullptr) return false;
    hits->items = grown;
    hits->capacity += kHitsCapacity;
  }
  hits->items[hits->count++] = hit;
  return true;
}

// --- Distinct entries -----------------------------------------------------------------------

// Without scratch memory, in place: the entries sorted by id as compared, runs of equal ids
// merged (occurrences summed, the first position and the run's first id kept), then sorted
// into the fingerprint's order.
uint64_t SortDistinct(sigdb* db) {
  WordEntry* e = db->work.data;
  const uint64_t n = db->work.count;
  std::sort(e, e + n, [db](const WordEntry& a, const WordEntry& b) {
    return CompareKey(db, a.id) > CompareKey(db, b.id);
  });
  uint64_t d = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (d > 0 && CompareKey(db, e[d - 1].id) == CompareKey(db, e[i].id)) {
      e[d - 1].occurrences += e[i].occurrences;
      e[d - 1].position = std::min(e[d - 1].position, e[i].position);
    } else {
      e[d++] = e[i];
    }
  }
  std::sort(e, e + d, [](const WordEntry& a, const WordEntry& b) {
    if (IsNumber(a.id) != IsNumber(b.id)) return IsNumber(a.id);
    if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
    return a.position < b.position;
  });
  db->work.count = d;
  return d;
}

// Sets the id of each merged entry (the group of its entries) to the one the sort of
// SortDistinct puts first among them. The comparison reads the high halves of the keys alone,
// so the sort arranges them as it arranges the entries.
void KeepFirstOfSortedRuns(const WordEntry* e, uint64_t* keys, uint64_t n, WordEntry* merged) {
  // Greater in the high halves: a lies above every key with b's high half.
  auto above = [](uint64_t a, uint64_t b) { return a > (b | 0xFFFFFFFFu); };
  std::sort(keys, keys + n, above);
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 0 || keys[i] >> 32 != keys[i - 1] >> 32) {
      const WordEntry& first = e[keys[i] & 0xFFFFFFFFu];
      merged[first.group].id = first.id;
    }
  }
}

// The same in one pass over entries in word order, equal ids found through a hash table: the
// merged entries come in the order of their first positions, so the final order only sorts
// packed keys. When one id as compared stands for several ids (folded comparison), the id
// kept is the one the sort of SortDistinct puts first: the ids are sorted as packed keys with
// the same comparison, which gives the same arrangement. False without scratch memory, or
// for entries out of word order.
bool MergeDistinct(sigdb* db, uint64_t* distinct) {
  WordEntry* e = db->work.data;
  const uint64_t n = db->work.count;
  RunTable<DistinctSlot> table;
  if (n >= uint64_t{1} << 31 || !db->spare.Reserve(db->allocator, n) ||
      !db->sort_keys.Reserve(db->allocator, n) ||
      !table.Start(db, &db->distinct, &db->distinct_generation, n)) {
    return false;
  }
  WordEntry* merged = db->spare.data;
  uint64_t* keys = db->sort_keys.data;
  uint64_t d = 0, most = 0;
  bool mixed = false;
  // The comparison in a local: the stores of the merge would have it read again.
  const bool exact = (db->config.flags & kSigExactIds) != 0;
  auto key_of = [exact](uint32_t id) { return exact ? id : FoldWordId(id); };
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0 && e[i].position <= e[i - 1].position) return false;
    const uint32_t key = key_of(e[i].id);
    // The key as compared above the entry's place, for the sort of folded runs.
    keys[i] = uint64_t{key} << 32 | i;
    DistinctSlot* slot = table.Find(key);
    if (slot == nullptr && table.Grow()) slot = table.Find(key);
    if (slot == nullptr) return false;
    if (!table.Used(slot)) {
      table.Take(slot, DistinctSlot{key, 0, static_cast<uint32_t>(d)});
      e[i].group = static_cast<uint32_t>(d);
      merged[d++] = e[i];
      most = std::max(most, e[i].occurrences);
    } else {
      e[i].group = slot->entry;
      WordEntry& m = merged[slot->entry];
      mixed |= m.id != e[i].id;
      m.occurrences += e[i].occurrences;
      most = std::max(most, m.occurrences);
    }
  }
  if (mixed) KeepFirstOfSortedRuns(e, keys, n, merged);
  // Numbers first, then occurrences descending, then first position: the merged index. The
  // keys are distinct, so any sort gives the one order; small counts are placed by counting.
  WordEntry* out = db->work.data;
  if (most <= kCountedOccurrences) {
    // Rank: numbers by occurrences descending, then the other words the same way.
    uint32_t starts[2 * kCountedOccurrences + 3] = {};
    auto rank = [&](const WordEntry& e) {
      return (IsNumber(e.id) ? 0 : most + 1) + (most - e.occurrences);
    };
    // The ranks kept aside (the keys are free again): the placing reads each once.
    for (uint64_t i = 0; i < d; ++i) {
      keys[i] = rank(merged[i]);
      ++starts[keys[i] + 1];
    }
    for (uint64_t r = 1; r < 2 * most + 3; ++r) starts[r] += starts[r - 1];
    for (uint64_t i = 0; i < d; ++i) out[starts[keys[i]]++] = merged[i];
  } else {
    for (uint64_t i = 0; i < d; ++i) {
      if (merged[i].occurrences > 0x7FFFFFFF) return false;
      const uint64_t other = IsNumber(merged[i].id) ? 0 : 1;
      keys[i] = other << 63 | (uint64_t{0x7FFFFFFF} - merged[i].occurrences) << 32 | i;
    }
    std::sort(keys, keys + d);
    for (uint64_t i = 0; i < d; ++i) out[i] = merged[keys[i] & 0xFFFFFFFFu];
  }
  db->work.count = d;
  *distinct = d;
  return true;
}

}  // namespace

namespace filtration {

bool WordSequence(sigdb* db, const lp_result* words, uint64_t* counted, uint64_t* placeholders) {
  if (!db->work.Reserve(db->allocator, words->entries.count())) return false;
  const uint64_t count = words->entries.count();
  db->work.count = 0;
  *counted = *placeholders = 0;
  if (TooFewCandidates(db, words)) return false;
  const SubjectEnds subject(words);
  ClassMemo classes(db, count);
  const lp_token_entry* entries = words->entry_data();
  const uint32_t* ids = words->id_data();
  const uint64_t id_count = words->ids.count();
  // Counters in locals: across the stores of the entries the compiler would reload fields.
  WordEntry* out = db->work.data;
  uint64_t made = 0, counted_words = 0, holes = 0, group = 0;
  bool group_open = false;
  for (uint64_t i = 0; i < count; ++i) {
    // The first id; a word without ids, or whose ids lie outside the list, has none. The ids
    // lie in the list when 0 < id count <= the ids from the first on (a count of 0 wraps).
    const lp_token_entry& t = entries[i];
    if (t.first_id >= id_count || uint64_t{t.id_count} - 1 >= id_count - t.first_id) continue;
    const uint32_t a = ids[t.first_id];
    if (!ValidId(a)) continue;
    WordClass c = classes.Get(db, a);
    if (c == WordClass::kDigits) {
      c = subject.Last(words, i, count) ? WordClass::kJunk : WordClass::kContent;
    }
    if (c == WordClass::kContent) {
      out[made++] = WordEntry{a & kWordIdMask, 0, 1, i};
      ++counted_words;
    } else if (c == WordClass::kStop) {
      ++counted_words;
    }
    if (WordTag(a) != kTagSymbols) {
      group_open = false;
    } else if (IsSymbol(a, '<')) {
      group_open = true;
      group = 0;
    } else if (group_open && IsSymbol(a, '?')) {
      ++group;
    } else if (group_open && IsSymbol(a, '>')) {
      holes += group;
      group_open = false;
    } else {
      group_open = false;
    }
  }
  db->work.count = made;
  *counted = counted_words;
  *placeholders = holes;
  return db->config.min_words == 0 || made >= db->config.min_words;
}

uint64_t DistinctEntries(sigdb* db, uint64_t* numbers, uint64_t* number_occurrences) {
  uint64_t d = 0;
  if (!MergeDistinct(db, &d)) d = SortDistinct(db);
  const WordEntry* e = db->work.data;
  uint64_t r = 0, s = 0;
  for (; r < d && IsNumber(e[r].id); ++r) s += e[r].occurrences;
  *numbers = r;
  *number_occurrences = s;
  return d;
}

}  // namespace filtration

namespace filtration {

bool FillDefaultStopWords(sigdb* db) {
  if (db->processor == nullptr) return true;
  const uint32_t flags = lp_flags(db->processor);
  lp_set_flags(db->processor, (flags & ~kLpFirstLanguageOnly) | kLpAlsoCommon);
  const bool utf8 = (flags & kLpUtf8) != 0;
  static const int32_t kAllLanguages[] = {kLpAllLanguages};
  bool ok = true;
  const char* p = kDefaultStopWords;
  while (ok && *p != '\0') {
    const char* end = std::strchr(p, ' ');
    if (end == nullptr) end = p + std::strlen(p);
    char word[64];
    const auto n = static_cast<size_t>(end - p);
    if (n > 0 && n < sizeof word) {
      std::memcpy(word, p, n);
      word[n] = '\0';
      // The list is kept in UTF-8; a single-byte processor takes windows-1251.
      const int64_t length = utf8 ? static_cast<int64_t>(n) : utf8_to_cp1251_in_place(word, -1);
      uint32_t ids[16];
      const int found = lp_word_lookup(db->processor, ids, 16, word, length, kAllLanguages);
      if (found > 0) ok = StopAdd(db, ids, std::min(found, 16));
    }
    p = *end == ' ' ? end + 1 : end;
  }
  lp_set_flags(db->processor, flags);
  return ok && StopNormalise(db);
}

// The work tables stay for the next document up to what a usual one needs; those of a long one
// go.
void ReleaseLongWorkTables(sigdb* db) {
  if (db->work.capacity > kKeptWorkEntries) {
    db->work.Free(db->allocator);
    db->spare.Free(db->allocator);
    db->sort_keys.Free(db->allocator);
  }
  if (db->distinct.capacity > 2 * kKeptWorkEntries) db->distinct.Free(db->allocator);
  if (db->classes.capacity > 2 * kKeptWorkEntries) db->classes.Free(db->allocator);
}

uint64_t DefaultStopWordCount() {
  uint64_t n = 0;
  for (const char* p = kDefaultStopWords; *p != '\0'; ++p) {
    if ((p == kDefaultStopWords || p[-1] == ' ') && *p != ' ') ++n;
  }
  return n;
}

}  // namespace filtration

cf_fingerprint* sigdb_fingerprint(sigdb* db, const lp_result* words, uint32_t flags) {
  if (db == nullptr || words == nullptr || words->entries.count() == 0) return nullptr;
  if (flags & kFingerprintSerialised) return SerialisedFingerprint(db, words);
  if (!db->work.Reserve(db->allocator, words->entries.count())) return nullptr;
  cf_fingerprint* fp = OrdinaryFingerprint(db, words, flags);
  ReleaseLongWorkTables(db);
  return fp;
}

void sigdb_free_fingerprint(sigdb* db, cf_fingerprint* fingerprint) {
  if (db == nullptr || fingerprint == nullptr) return;
  ZAQFree(db->allocator, fingerprint->word_entries);
  ZAQFree(db->allocator, fingerprint->numbers);
  ZAQFree(db->allocator, fingerprint);
}

cf_signature_hits* sigdb_lookup(sigdb* db, const cf_fingerprint* fp, cf_signature_hits* hits) {
  if (db == nullptr || fp == nullptr) return hits;
  if (hits == nullptr) {
    hits = cf_signature_hits_create(db->allocator, kHitsCapacity);
    if (hits == nullptr) return nullptr;
  }
  hits->count = 0;
  // Without samples nothing can be similar.
  if (db->sample_count == 0) return hits;
  bool ok = PrepareLookup(db);
  for (uint64_t i = 0; ok && i < fp->word_count; ++i) ok = ScoreEntry(db, fp->word_entries[i]);
  for (uint64_t i = 0; ok && i < fp->number_count; ++i) ok = ScoreEntry(db, fp->numbers[i]);
  if (ok) {
    // Samples in index order: sorted when few were touched, else all slots scanned.
    const bool scan = db->touched.count > db->sample_count / 16;
    if (!scan) std::sort(db->touched.data, db->touched.data + db->touched.count);
    const uint64_t end = scan ? db->sample_count : db->touched.count;
    const double t1 = db->config.tolerance1, t2 = db->config.tolerance2;
    for (uint64_t i = 0; ok && i < end; ++i) {
      const uint64_t j = scan ? i : db->touched.data[i];
      const LookupSlot& slot = db->slots.data[j];
      if (slot.generation != db->generation) continue;
      // Samples whose placeholders did not change are read from the summaries.
      const LookupState& s = slot.loaded ? db->states.data[j] : db->summaries.data[j];
      if (!RelativelyClose(s.words, fp->words, t1) ||
          !RelativelyClose(s.distinct, fp->distinct, t2)) {
        continue;
      }
      const double similarity = slot.accumulator / std::sqrt(s.norm * fp->norm);
      if (similarity >= 1.001) ZAQ_FALSE_CONDITION_INDICATION(image < 1.001);
      if (similarity > kMinimumSimilarity) {
        uint64_t category;
        std::memcpy(&category, db->samples + j * kDocinfoSize + 24, 8);
        const uint8_t* id = db->samples + j * kDocinfoSize + offsetof(sigdb_docinfo, sample_id);
        ok = KeepBest(db, hits, cf_signature_hit{category, similarity, j, id});
      }
    }
  }
  if (!ok) {
    cf_signature_hits_free(hits);
    return nullptr;
  }
  // One hit per category already (the best, the first among equals): in category order.
  std::sort(hits->items, hits->items + hits->count,
            [](const cf_signature_hit& a, const cf_signature_hit& b) {
              return a.category_id < b.category_id;
            });
  return hits;
}

int sigdb_add_sample(sigdb* db, const cf_fingerprint* fp, uint64_t category_id,
                     const uint8_t sample_id[16], uint64_t* out_index) {
  if (db == nullptr) return -1;
  if (out_index != nullptr) *out_index = db->sample_count;
  if (fp == nullptr || db->mode != kSigWritable || !GrowSamples(db)) return -1;
  const uint64_t j = db->sample_count;
  sigdb_docinfo d{};
  d.words = fp->words;
  d.distinct = fp->distinct;
  d.placeholders = fp->placeholders;
  d.category_id = category_id;
  d.norm = fp->norm;
  if (sample_id != nullptr) std::memcpy(d.sample_id, sample_id, 16);
  d.language = fp->language;
  d.second_language = fp->second_language;
  std::memcpy(db->samples + j * kDocinfoSize, &d, sizeof d);
  for (uint64_t i = 0; i < fp->number_count; ++i) {
    if (!TreeAdd(db, fp->numbers[i].id, j, fp->numbers[i].occurrences & 0xFFFF)) return -1;
  }
  for (uint64_t i = 0; i < fp->word_count; ++i) {
    if (!TreeAdd(db, fp->word_entries[i].id, j, fp->word_entries[i].occurrences & 0xFFFF)) {
      return -1;
    }
  }
  ++db->sample_count;
  ++db->added;
  // The lookup's summaries and placeholder list follow, or are made again at the next lookup.
  if (db->placeholders_known &&
      (!db->summaries.Push(db->allocator,
                           LookupState{d.words, d.distinct, d.placeholders, d.norm}, 512) ||
       (d.placeholders != 0 && !db->placeholder_samples.Push(db->allocator, j, 64)))) {
    db->placeholders_known = false;
  }
  if (out_index != nullptr) *out_index = j;
  return 0;
}

cf_signature_hits* cf_signature_hits_create(const ZAQAllocator* allocator, uint64_t capacity) {
  allocator = ZAQResolveAllocator(allocator);
  auto* hits = static_cast<cf_signature_hits*>(ZAQCalloc(allocator, sizeof(cf_signature_hits)));
  if (hits == nullptr) return nullptr;
  hits->allocator = allocator;
  hits->items = static_cast<cf_signature_hit*>(
      ZAQMalloc(allocator, (capacity > 0 ? capacity : 1) * sizeof(cf_signature_hit)));
  if (hits->items == nullptr) {
    ZAQFree(allocator, hits);
    return nullptr;
  }
  hits->capacity = capacity;
  return hits;
}

cf_signature_hits* cf_signature_hits_copy(const cf_signature_hits* hits) {
  if (hits == nullptr) return nullptr;
  cf_signature_hits* copy = cf_signature_hits_create(hits->allocator, hits->count);
  if (copy == nullptr) return nullptr;
  if (hits->count > 0) {
    std::memcpy(copy->items, hits->items, hits->count * sizeof(cf_signature_hit));
  }
  copy->count = hits->count;
  return copy;
}

void cf_signature_hits_free(cf_signature_hits* hits) {
  if (hits == nullptr) return;
  const ZAQAllocator* allocator = ZAQResolveAllocator(hits->allocator);
  ZAQFree(allocator, hits->items);
  ZAQFree(allocator, hits);
}

cf_sample_text_split* cf_split_sample_text(const char* text, uint64_t length, int type,
                                           cf_sample_text_split* out) {
  if (out == nullptr || (type != 0 && type != 5)) return nullptr;
  *out = cf_sample_text_split{"", 0, text != nullptr ? text : "", text != nullptr ? length : 0};
  if (type == 5 || text == nullptr) return out;
  static const char* const kHeaders[] = {"From", "Sent",  "To",         "Subject",
                                         "CC",   "MsgID", "Categories", "CatTitles"};
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  uint64_t pos = 0;
  while (pos < length) {
    const char* line = text + pos;
    const auto* nl = static_cast<const char*>(std::memchr(line, '\n', length - pos));
    const uint64_t line_length = nl != nullptr ? static_cast<uint64_t>(nl - line) : length - pos;
    const auto* colon = static_cast<const char*>(std::memchr(line, ':', line_length));
    if (colon == nullptr) break;
    const char* a = line;
    const char* b = colon;
    while (a < b && blank(*a)) ++a;
    while (b > a && blank(b[-1])) --b;
    const std::string_view name(a, static_cast<size_t>(b - a));
    if (std::none_of(std::begin(kHeaders), std::end(kHeaders),
                     [&](const char* h) { return name == h; })) {
      break;
    }
    if (name == "Subject") {
      const char* v = colon + 1;
      const char* e = line + line_length;
      while (v < e && (*v == ' ' || blank(*v))) ++v;
      while (e > v && blank(e[-1])) --e;
      out->subject = v;
      out->subject_length = static_cast<uint64_t>(e - v);
    }
    pos += line_length + (nl != nullptr ? 1 : 0);
  }
  out->body = text + pos;
  out->body_length = length - pos;
  return out;
}
