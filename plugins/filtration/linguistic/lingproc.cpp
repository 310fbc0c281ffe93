#include "plugins/filtration/linguistic/lingproc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "plugins/filtration/library/language.h"
#include "plugins/filtration/linguistic/char_ops.h"
#include "plugins/filtration/linguistic/charset.h"
#include "plugins/filtration/linguistic/lp_module.h"
#include "plugins/filtration/linguistic/section_io.h"
#include "plugins/filtration/linguistic/script_fold.h"
#include "plugins/filtration/linguistic/stop_words.h"
#include "plugins/filtration/linguistic/word_table.h"

namespace filtration {
namespace {

constexpr uint32_t kHeaderMagic = 0xB0013896;
constexpr size_t kHeaderSize = 50;
constexpr int kMaxSlots = 6;
constexpr int kTagCount = 16;
constexpr uint32_t kNoLanguageTag = 15;
constexpr uint64_t kDefaultMaxWords = 5000;
constexpr uint32_t kDefaultFlags = 0x7900;
constexpr uint64_t kDefaultTokenLength = 1023;
constexpr uint32_t kHeaderUtf8 = 0x4000;
constexpr uint32_t kHeaderBigEndian = 0x8000;
constexpr uint32_t kHeaderCjk = 0x10000;
// Class bits of a printable byte.
constexpr uint32_t kPrintable = 0x80117;
constexpr uint32_t kLookupFlags = 0x80000000u;
constexpr uint32_t kPageHeader = 39;
constexpr uint64_t kPoolLimit = 0xFFFFFFFFull;

struct LanguageRow {
  uint32_t lcid;
  uint32_t dictionary_tag;
  uint32_t second_tag;
  uint32_t base;  // from kLpSectionBase
};
constexpr LanguageRow kLanguageTable[] = {{0, 0, 0, 0x100},         {kLcidEnglish, 3, 8, 0x200},
                                          {kLcidRussian, 4, 9, 0x300}, {kLcidGerman, 5, 10, 0x400},
                                          {kLcidFrench, 6, 11, 0x500}, {kLcidSpanish, 7, 12, 0x600}};
constexpr int32_t kFiveLanguages[] = {kLcidEnglish, kLcidRussian, kLcidGerman, kLcidFrench,
                                      kLcidSpanish, 0};

// Slot sections from the slot's base.
constexpr uint32_t kStopWordsSection = 0x10;
constexpr uint32_t kCharsetSection = 0x20;
constexpr uint32_t kDictionarySection = 0x30;
constexpr uint32_t kSecondSection = 0x40;

const LanguageRow* RowOf(uint32_t lcid) {
  for (const auto& row : kLanguageTable) {
    if (row.lcid == lcid) return &row;
  }
  return nullptr;
}



bool IsCjk(uint32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x2EFF) || (cp >= 0x3000 && cp <= 0x303F) ||
         (cp >= 0x3200 && cp <= 0x4DB5) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F);
}

// The ASCII letters and digits.
constexpr auto kAsciiAlnum = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
  }
  return t;
}();

// What a byte of UTF-8 text is to the tokenizer when the code-page library is there: ASCII
// spaces and controls start no token, ASCII letters and digits make words, other graphic ASCII
// is a token of its own; the apostrophe and non-ASCII bytes ask the charset.
constexpr uint8_t kByteSpace = 0;
constexpr uint8_t kByteAlnum = 1;
constexpr uint8_t kBytePunct = 2;
constexpr uint8_t kByteAsk = 3;
constexpr auto kUtf8ByteKind = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = b <= 0x20 || b == 0x7F   ? kByteSpace
           : kAsciiAlnum[b]         ? kByteAlnum
           : b < 0x80 && b != 0x27 ? kBytePunct
                                    : kByteAsk;
  }
  return t;
}();

bool IsAsciiLetter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Whether every byte of the text is an ASCII letter, 8 bytes at a time (a shorter text's first
// and last 4, or of up to 3 bytes its first, middle and last one, with letters beside them);
// nothing outside the text is read. A byte x is a letter when it is below 0x80 and x | 0x20
// lies from 'a' to 'z': both bounds are tested in every lane at once, without carries.
[[gnu::always_inline]] inline bool AsciiLetters(const char* text, size_t length) {
  constexpr uint64_t kLanes = 0x0101010101010101ull;
  const auto letters = [](uint64_t x) {
    const uint64_t folded = x | 0x20 * kLanes;
    const uint64_t from_a = (folded + 0x1F * kLanes) & 0x80 * kLanes;
    const uint64_t past_z = (folded + 0x05 * kLanes) & 0x80 * kLanes;
    return ((x & 0x80 * kLanes) | (from_a ^ 0x80 * kLanes) | past_z) == 0;
  };
  uint64_t v;
  if (length >= 8) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::memcpy(&v, text + i, 8);
      if (!letters(v)) return false;
    }
    std::memcpy(&v, text + length - 8, 8);
    return letters(v);
  }
  if (length >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, text, 4);
    std::memcpy(&last, text + length - 4, 4);
    return letters(uint64_t{first} << 32 | last);
  }
  if (length == 0) return false;
  const auto byte = [text](size_t i) { return uint64_t{static_cast<uint8_t>(text[i])}; };
  return letters(0x6161616161000000ull | byte(0) << 16 | byte(length / 2u) << 8 |
                 byte(length - 1u));
}

// The code point of a three-byte sequence (every CJK range lies there); 0 otherwise.
uint32_t ThreeByteCodePoint(const char* c, size_t n) {
  if (n != 3) return 0;
  return (uint32_t{static_cast<uint8_t>(c[0])} & 0x0F) << 12 |
         (uint32_t{static_cast<uint8_t>(c[1])} & 0x3F) << 6 |
         (uint32_t{static_cast<uint8_t>(c[2])} & 0x3F);
}

struct Slot {
  uint32_t lcid = 0;
  CCharSetFS* charset = nullptr;
  StopWords* stop_words = nullptr;
  void* dictionary = nullptr;
  uint32_t dictionary_tag = 0;
  bool has_dictionary = false;
  void* second = nullptr;
  uint32_t second_tag = 0;
  bool has_second = false;
  bool used = false;
};

struct TagEntry {
  const lp_module_ops* ops = nullptr;
  void** holder = nullptr;
  int slot = -1;
};

// A distinct token text of a run: how often it occurs and, once chained, the ids its first
// occurrence got. A run's entries carry its number, so that the table is emptied by counting,
// and it is kept from run to run up to kMemoKeep slots.
struct MemoSlot {
  const char* text;
  uint32_t run;
  uint16_t length;
  uint32_t count;
  bool chained;
  // Once chained: where the text's ids are in the memo's ids and how many (the entry's count
  // is that of every later token of the text, ids the count of the first).
  lp_token_entry entry;
  uint32_t ids;
};
constexpr uint64_t kMemoKeep = uint64_t{1} << 16;

// What a chain asks of a language slot, worked out once for all the tokens of a run: whether
// its second module and its dictionary are asked, and its write group (-1: none) and place.
struct ChainStep {
  Slot* slot;
  int group;
  int member;
  bool second;
  bool dictionary;
};
struct ChainPlan {
  ChainStep steps[kMaxSlots];
  int count = 0;
  // The common dictionary, and whether it is there to ask.
  ChainStep common;
  bool ask_common = false;
  // Per write group the members the slots and the common one ask.
  uint32_t asked_of[kMaxSlots] = {};
};

}  // namespace

// The processor data: modules, slots, tables and the stored header values.
struct lp_data {
  lp_data(const ZAQAllocator* a, LoaderContext* c)
      : allocator(a),
        context(c),
        fold(a),
        memo_ids(a, sizeof(uint32_t), kLpIdStep, kLpIdKeep),
        stop_index(a) {}

  int refs = 1;
  const ZAQAllocator* allocator;
  LoaderContext* context;
  txmorph_interface* txmorph = nullptr;
  int state = kLpClosed;
  void* symbols = nullptr;
  void* numbers = nullptr;
  ScriptFold fold;
  // Whether the fold leaves every ASCII letter alone, and so every word of them.
  bool fold_keeps_letters = false;
  Slot slots[kMaxSlots];
  int slot_count = 0;
  TagEntry tags[kTagCount];

  uint32_t header_flags = 0;
  int32_t selection = 2;
  int32_t module_flags = kModuleDefaultFlags;
  int32_t default_lcid = kLcidRussian;
  int32_t charset_options = 1;
  uint32_t max_token_length = kDefaultTokenLength;
  uint64_t max_words = kDefaultMaxWords;
  uint32_t stored_lcids[kMaxSlots] = {};
  int stored_count = 0;
  bool utf8 = false;
  bool cjk_split = false;
  MemoSlot* memo = nullptr;
  uint64_t memo_slots = 0;  // a power of two
  uint32_t memo_run = 0;
  // The memo slot of each one-byte token of the run, found without hashing; valid where its
  // run is memo_run.
  struct ByteSlot {
    uint32_t run;
    MemoSlot* slot;
  };
  ByteSlot byte_slots[256] = {};
  // The memo slot of each token of the run, then the slots in the order first met.
  MemoSlot** memo_order = nullptr;
  uint64_t memo_order_size = 0;
  // The ids the distinct texts of a run got, one after another; each slot's entry says where
  // its own are, and the run's tokens copy them from here into the result.
  CLingProcArray memo_ids;
  // Bit i: the dictionary of slot i may have been asked since the start of the last
  // read-only run, which drops what its runs appended; the others have nothing to drop.
  uint32_t dictionaries_asked = ~0u;
  // The stop words of every language slot in one table, so that detection asks it once per
  // token and lowering in place of one tree per slot: a word's value has bit i set for slot i.
  WordTable stop_index;
  uint64_t stop_longest = 0;
  // The fewest bytes of a stop word: lowering never lengthens a token.
  uint64_t stop_shortest = 0;
  // The lengths (bit length % 16) of the stop words that start and end with ASCII, by the low
  // bits of those two bytes: a UTF-8 token with ASCII at both ends keeps them as it is
  // lowered, lowered by range, and loses two bytes per soft hyphen.
  uint16_t stop_ends[64 * 64] = {};
  static uint32_t StopEnds(uint8_t first, uint8_t last) {
    return (first & 63u) << 6 | (last & 63u);
  }
  // Whether a token of length bytes below 16 with those lowered ends may be a stop word.
  bool MayBeStopWord(uint8_t first, uint8_t last, uint64_t length) const {
    // The lengths the lowered token can have: length, length - 2, and so on.
    static constexpr auto kReach = [] {
      std::array<uint16_t, 16> m{};
      for (int n = 0; n < 16; ++n) {
        for (int k = n; k >= 0; k -= 2) m[n] = static_cast<uint16_t>(m[n] | 1u << k);
      }
      return m;
    }();
    return (stop_ends[StopEnds(first, last)] & kReach[length]) != 0;
  }
  // Per language slot, the first slot whose charset lowers a token the same way.
  int lowered_like[kMaxSlots] = {};
  // The slots that are the first of their way of lowering, and per such slot i the bit k of
  // every slot k with stop words that lowers like it.
  int lowerings[kMaxSlots] = {};
  int lowering_count = 0;
  uint32_t lowered_with[kMaxSlots] = {};
  // The slots' dictionaries by the way they write a text: a chain writes a token once per
  // group. Per slot its group (-1: none, asked alone) and its place in it.
  DictionaryWriteGroup write_groups[kMaxSlots];
  int write_group_count = 0;
  int write_group_of[kMaxSlots] = {-1, -1, -1, -1, -1, -1};
  int write_member_of[kMaxSlots] = {};

  void GroupWriters() {
    write_group_count = 0;
    std::fill(std::begin(write_group_of), std::end(write_group_of), -1);
    for (int i = 0; i < slot_count; ++i) {
      if (!slots[i].has_dictionary || slots[i].dictionary == nullptr) continue;
      for (int g = 0; g < write_group_count && write_group_of[i] < 0; ++g) {
        if (DictionaryWriteGroupAdd(&write_groups[g], slots[i].dictionary)) {
          write_group_of[i] = g;
          write_member_of[i] = write_groups[g].count - 1;
        }
      }
      if (write_group_of[i] < 0 &&
          DictionaryWriteGroupStart(&write_groups[write_group_count], slots[i].dictionary)) {
        write_group_of[i] = write_group_count++;
        write_member_of[i] = 0;
      }
    }
  }

  // The memo of a run of tokens tokens, emptied: false without memory for it.
  bool StartMemo(uint64_t tokens) {
    uint64_t need = 64;
    while (need < 2 * tokens) need *= 2;
    if (memo_slots < need || (memo_slots > kMemoKeep && need <= kMemoKeep)) {
      DropMemo();
      memo = static_cast<MemoSlot*>(ZAQCalloc(allocator, need * sizeof(MemoSlot)));
      if (memo == nullptr) return false;
      memo_slots = need;
    }
    if (memo_order_size < 2 * tokens ||
        (memo_order_size > kMemoKeep && 2 * tokens <= kMemoKeep)) {
      ZAQFree(allocator, memo_order);
      memo_order_size = 0;
      memo_order = static_cast<MemoSlot**>(ZAQMalloc(allocator, need * sizeof(MemoSlot*)));
      if (memo_order == nullptr) {
        DropMemo();
        return false;
      }
      memo_order_size = need;
    }
    if (++memo_run == 0) {
      std::memset(static_cast<void*>(memo), 0, memo_slots * sizeof(MemoSlot));
      memo_run = 1;
      std::fill(std::begin(byte_slots), std::end(byte_slots), ByteSlot{});
    }
    return true;
  }
  // The memo as a run reads it, taken once: its slots, their mask, the run's number and the
  // hash start (HashStart()).
  struct MemoRun {
    MemoSlot* slots;
    uint64_t mask;
    uint32_t run;
    uint64_t start;
  };
  MemoRun ThisRun() const { return MemoRun{memo, memo_slots - 1, memo_run, HashStart()}; }
  // The slot of the token's text in this run, or the free one where it goes.
  MemoSlot* MemoFind(const char* text, uint16_t length, const MemoRun& m) {
    if (length == 1) {
      ByteSlot& b = byte_slots[static_cast<uint8_t>(text[0])];
      if (b.run != m.run) b = ByteSlot{m.run, MemoProbe(text, length, m)};
      return b.slot;
    }
    return MemoProbe(text, length, m);
  }
  static MemoSlot* MemoProbe(const char* text, uint16_t length, const MemoRun& m) {
    for (uint64_t at = MemoHash(text, length, m.start) & m.mask;; at = (at + 1) & m.mask) {
      MemoSlot* slot = m.slots + at;
      if (slot->run != m.run) return slot;
      if (slot->length == length && SameBytes(slot->text, text, length)) return slot;
    }
  }
  // The memo's hash of a token: seeded and mixed like the word tables' hash, but taking the
  // bytes 8 (or, of a shorter token, its first and last 4) at a time; every byte counts, and
  // nothing outside the token is read. Only the memo of one run asks it.
  static uint64_t MemoHash(const char* text, uint16_t length, uint64_t start) {
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
    const auto step = [](uint64_t h, uint64_t v) {
      h = (h ^ v) * kMix;
      return h ^ (h >> 32);
    };
    uint64_t h = step(start, length);
    if (length >= 8) {
      uint64_t v;
      size_t i = 0;
      for (; i + 8 <= length; i += 8) {
        std::memcpy(&v, text + i, 8);
        h = step(h, v);
      }
      if (i < length) {
        std::memcpy(&v, text + length - 8, 8);
        h = step(h, v);
      }
    } else if (length >= 4) {
      uint32_t first;
      uint32_t last;
      std::memcpy(&first, text, 4);
      std::memcpy(&last, text + length - 4, 4);
      h = step(h, uint64_t{first} << 32 | last);
    } else if (length > 0) {
      const auto byte = [text](size_t i) { return uint64_t{static_cast<uint8_t>(text[i])}; };
      h = step(h, byte(0) << 16 | byte(length / 2u) << 8 | byte(length - 1u));
    }
    return HashFinish(h);
  }
  // Tokens are short: no call, and like the hash 8 (or a shorter token's first and last 4)
  // bytes at a time, never outside the tokens.
  static bool SameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
      uint64_t x;
      uint64_t y;
      for (size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
      }
      std::memcpy(&x, a + n - 8, 8);
      std::memcpy(&y, b + n - 8, 8);
      return x == y;
    }
    if (n >= 4) {
      uint32_t x[2];
      uint32_t y[2];
      std::memcpy(&x[0], a, 4);
      std::memcpy(&x[1], a + n - 4, 4);
      std::memcpy(&y[0], b, 4);
      std::memcpy(&y[1], b + n - 4, 4);
      return x[0] == y[0] && x[1] == y[1];
    }
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  void DropMemo() {
    ZAQFree(allocator, memo);
    memo = nullptr;
    memo_slots = 0;
    memo_run = 0;
    std::fill(std::begin(byte_slots), std::end(byte_slots), ByteSlot{});
    ZAQFree(allocator, memo_order);
    memo_order = nullptr;
    memo_order_size = 0;
    memo_ids.Release();
  }

  void Release() {
    for (int i = 0; i < slot_count; ++i) {
      Slot& s = slots[i];
      if (s.has_dictionary) kDictionaryModule.destroy(&s.dictionary);
      ZAQDelete(allocator, s.stop_words);
      ZAQDelete(allocator, s.charset);
      s = Slot{};
    }
    slot_count = 0;
    kSymbolModule.destroy(&symbols);
    kNumberModule.destroy(&numbers);
    fold.Unload();
    fold_keeps_letters = false;
    stop_index.Release();
    stop_longest = 0;
    write_group_count = 0;
    std::fill(std::begin(write_group_of), std::end(write_group_of), -1);
    for (auto& tag : tags) tag = TagEntry{};
    state = kLpClosed;
  }
  ~lp_data() {
    Release();
    DropMemo();
  }
};

class CLingProc {
 public:
  CLingProc(const ZAQAllocator* a, LoaderContext* c) : allocator(a), context(c) {}
  ~CLingProc() {
    ZAQFree(allocator, written);
    if (data != nullptr && --data->refs == 0) ZAQDelete(allocator, data);
  }

  const ZAQAllocator* allocator;
  LoaderContext* context;
  uint64_t max_words = kDefaultMaxWords;
  uint32_t flags = kDefaultFlags;
  bool enabled[kTagCount] = {};
  lp_data* data = nullptr;
  char fold_buffer[ScriptFold::kBufferSize];
  // The words a chain wrote, one per write group; null until the first chain, or without
  // memory (each dictionary then writes for itself).
  DictionaryWord* written = nullptr;
  int written_count = 0;

  int Setup(int mode, const lp_create_config* config, fstorage* storage, const int32_t* lcids);
  int Tokenize(lp_document* document) const;
  // Over the distinct token texts of the memo when there are (count of them), else over
  // every token.
  void Detect(lp_document* document, MemoSlot* const* distinct, uint64_t count) const;
  // What a chain over the slots (and the common one) asks.
  void PlanChain(const int* slots, int slot_count, ChainPlan* plan) const;
  int Chain(const char* text, size_t length, const ChainPlan& plan, uint32_t* out,
            uint64_t capacity);
  // The same, in line in the loop of a run's texts.
  [[gnu::always_inline]] inline int ChainInLine(const char* text, size_t length,
                                                const ChainPlan& plan, uint32_t* out,
                                                uint64_t capacity);
  int Process(lp_document* document, lp_result* result);
  // The run's distinct texts (the memo's order) chained once each, then every token's ids
  // and entry written into the result.
  int ChainDistinct(uint64_t count, uint64_t distinct, const ChainPlan& plan, lp_result* result);
  int Save(fstorage* storage, bool big_endian, bool used_only);

 private:
  int ReadHeader(fstorage* storage);
  int Register(const lp_module_ops* ops, void** holder, int slot);
  int SetUpSlot(int mode, uint32_t lcid, fstorage* storage);
  int SetUpModule(int mode, const lp_module_ops* ops, int32_t kind, int slot_index,
                  uint32_t tag, uint32_t section, fstorage* storage, void** holder,
                  bool* has);
  int ChooseSlots(const lp_result* result, int* slots) const;
  int IndexStopWords();
  // Whether the token may be a stop word at all: most tokens are ruled out by their length
  // and ends, without the call that lowers them.
  inline bool MayCountStopWord(const char* text, size_t length) const;
  // Adds weight to the hits of every slot that has the token as a stop word; MayCountStopWord
  // has passed it.
  void CountStopWord(const char* text, size_t length, int weight, int* hits) const;
};

namespace {

CLingProc* ProcOf(const cf_lingproc* handle) {
  return handle != nullptr ? handle->processor : nullptr;
}

}  // namespace

int CLingProc::ReadHeader(fstorage* storage) {
  fstorage_section* s = fstorage_get_section(storage, kLpSectionBase);
  const uint8_t* p = s != nullptr ? fstorage_section_data(s) : nullptr;
  const uint64_t size = s != nullptr ? fstorage_section_size(s) : 0;
  if (p == nullptr || size < kHeaderSize) return kLpNoSection;
  const uint32_t flags_word = zaq::ReadBE32(p + 20);
  const bool big_endian = (flags_word & kHeaderBigEndian) != 0;
  if (zaq::ReadBE32(p) != kHeaderMagic || zaq::ReadBE32(p + (big_endian ? 12 : 4)) != 2) {
    return kLpBadMagic;
  }
  const uint32_t token_length = zaq::ReadBE32(p + 40);
  if (token_length >= 1024) return kLpBadMagic;
  const uint32_t n = zaq::ReadBE16(p + 48);
  if (n > kMaxSlots || kHeaderSize + 2ull * n > size) return kLpNoSection;
  lp_data& d = *data;
  d.header_flags = flags_word;
  d.selection = static_cast<int32_t>(zaq::ReadBE32(p + 24));
  d.module_flags = static_cast<int32_t>(zaq::ReadBE32(p + 28));
  d.default_lcid = static_cast<int32_t>(zaq::ReadBE32(p + 32));
  d.charset_options = static_cast<int32_t>(zaq::ReadBE32(p + 36));
  d.max_token_length = token_length;
  d.max_words = zaq::ReadBE32(p + 44);
  d.stored_count = static_cast<int>(n);
  for (uint32_t i = 0; i < n; ++i) {
    d.stored_lcids[i] = zaq::ReadBE16(p + 50 + 2 * i);
  }
  d.utf8 = (flags_word & kHeaderUtf8) != 0;
  d.cjk_split = (flags_word & kHeaderCjk) != 0;
  return 0;
}

int CLingProc::Register(const lp_module_ops* ops, void** holder, int slot) {
  const lp_module_info* info = ops->info != nullptr ? ops->info(*holder) : nullptr;
  if (info == nullptr || info->tag >= kTagCount || data->tags[info->tag].ops != nullptr) {
    return kLpInternal;
  }
  data->tags[info->tag] = TagEntry{ops, holder, slot};
  enabled[info->tag] = true;
  return 0;
}

int CLingProc::SetUpModule(int mode, const lp_module_ops* ops, int32_t kind, int slot_index,
                           uint32_t tag, uint32_t section, fstorage* storage, void** holder,
                           bool* has) {
  Slot& slot = data->slots[slot_index];
  int r;
  if (mode == kLpCreated) {
    if (ops->init == nullptr) return kLpMissingOperation;
    int32_t flags = data->module_flags;
    if (data->utf8) flags |= kDictUtf8;
    const lp_module_config config{kind, slot.lcid, slot.charset->code_page(), tag,
                                  data->max_token_length, flags};
    r = ops->init(allocator, holder, slot.charset, &config);
  } else {
    auto open = mode == kLpUpdate       ? ops->open_for_update
                : mode == kLpReadOnly   ? ops->open_read_only
                                        : ops->open_dictionaries;
    if (open == nullptr) return kLpMissingOperation;
    r = open(allocator, holder, slot.charset, storage, section);
  }
  if (r != 0) return r;
  *has = true;
  return Register(ops, holder, slot_index);
}

int CLingProc::SetUpSlot(int mode, uint32_t lcid, fstorage* storage) {
  const LanguageRow* row = RowOf(lcid);
  if (row == nullptr || data->slot_count >= kMaxSlots) return kLpUnknownLanguage;
  const int index = data->slot_count++;
  Slot& slot = data->slots[index];
  slot.lcid = lcid;
  const uint32_t base = kLpSectionBase + row->base;
  try {
    slot.charset = new (allocator) CCharSetFS(allocator, context);
  } catch (...) {
    return kLpNoMemory;
  }
  int r;
  if (mode == kLpCreated) {
    r = slot.charset->Create(lcid == 0 ? static_cast<uint32_t>(data->default_lcid) : lcid,
                             data->charset_options, data->utf8);
  } else {
    r = slot.charset->Open(storage, base + kCharsetSection,
                           mode == kLpUpdate ? CCharSetFS::OpenMode::kUpdate
                                             : CCharSetFS::OpenMode::kReadOnly);
    // A stored charset must be one of the slot's language and of the text's form.
    if (r == 0 && (slot.charset->utf8() != data->utf8 ||
                   (lcid != 0 && slot.charset->lcid() != lcid) ||
                   RowOf(slot.charset->lcid()) == nullptr)) {
      r = kLpBadMagic;
    }
  }
  if (r != 0) return r;
  if (lcid != 0 && mode != kLpDictionariesOnly) {
    try {
      slot.stop_words = new (allocator) StopWords(allocator, slot.charset);
    } catch (...) {
      return kLpNoMemory;
    }
    r = mode == kLpCreated ? slot.stop_words->Build()
                           : slot.stop_words->Load(storage, base + kStopWordsSection);
    if (r != 0) return r;
  }
  if (data->selection == 0 || data->selection == 2) {
    r = SetUpModule(mode, &kDictionaryModule, lcid == 0 ? kModuleCommon : kModuleLanguage,
                    index, row->dictionary_tag, base + kDictionarySection, storage,
                    &slot.dictionary, &slot.has_dictionary);
    if (r != 0) return r;
    slot.dictionary_tag = kDictionaryModule.info(slot.dictionary)->tag;
  }
  if (lcid != 0 && (data->selection == 0 || data->selection == 3)) {
    r = SetUpModule(mode, &kSecondModule, kModuleLanguage, index, row->second_tag,
                    base + kSecondSection, storage, &slot.second, &slot.has_second);
    if (r != 0) return r;
    slot.second_tag = kSecondModule.info(slot.second)->tag;
  }
  return 0;
}

int CLingProc::Setup(int mode, const lp_create_config* config, fstorage* storage,
                     const int32_t* lcids) {
  data->Release();
  std::fill(std::begin(enabled), std::end(enabled), false);
  lp_data& d = *data;
  if (mode == kLpCreated) {
    d.selection = config->module_selection;
    d.module_flags = config->module_flags_given ? config->module_flags : kModuleDefaultFlags;
    d.default_lcid = config->default_lcid != 0 ? config->default_lcid : kLcidRussian;
    d.charset_options = config->charset_options;
    d.max_token_length = config->max_token_length >= 1 && config->max_token_length <= 1022
                             ? static_cast<uint32_t>(config->max_token_length)
                             : kDefaultTokenLength;
    d.max_words = max_words;
    d.utf8 = config->utf8;
    d.cjk_split = config->cjk_split;
    d.stored_count = 0;
  } else {
    if (storage == nullptr) return kLpBadArgument;
    if (const int r = ReadHeader(storage); r != 0) return r;
    max_words = d.max_words;
  }
  flags = (flags & ~(kLpUtf8 | kLpSplitCjk)) | (d.utf8 ? kLpUtf8 : 0) |
          (d.cjk_split ? kLpSplitCjk : 0);
  if (d.utf8) {
    d.txmorph = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
    if (d.txmorph == nullptr) return kLpMissingOperation;
  }

  // The common slot first: the symbol and number modules read its charset.
  if (const int r = SetUpSlot(mode, 0, storage); r != 0) return r;
  const CCharSet* first = d.slots[0].charset;
  const lp_module_config symbols{kModuleSymbols, 0, first->code_page(), kTagSymbols,
                                 d.max_token_length, -1};
  const lp_module_config numbers{kModuleNumbers, 0, first->code_page(), kTagNumbers,
                                 d.max_token_length, -1};
  if (int r = kSymbolModule.init(allocator, &d.symbols, first, &symbols); r != 0) return r;
  if (int r = Register(&kSymbolModule, &d.symbols, -1); r != 0) return r;
  if (int r = kNumberModule.init(allocator, &d.numbers, first, &numbers); r != 0) return r;
  if (int r = Register(&kNumberModule, &d.numbers, -1); r != 0) return r;

  if (mode == kLpCreated) {
    d.fold.UseBuiltIn();
  } else if (mode != kLpDictionariesOnly) {
    if (int r = d.fold.Open(storage, kLpSectionBase, mode == kLpUpdate); r != 0) return r;
  }

  if (lcids == nullptr) lcids = kFiveLanguages;
  if (lcids[0] == kLpAllLanguages) lcids = kFiveLanguages;
  for (const int32_t* l = lcids; *l != 0; ++l) {
    const auto lcid = static_cast<uint32_t>(*l);
    if (mode != kLpCreated) {
      bool stored = false;
      for (int i = 0; i < d.stored_count; ++i) stored |= d.stored_lcids[i] == lcid;
      if (!stored) {
        if (mode == kLpDictionariesOnly) continue;
        return kLpUnknownLanguage;
      }
    }
    if (const int r = SetUpSlot(mode, lcid, storage); r != 0) return r;
  }
  if (const int r = IndexStopWords(); r != 0) return r;
  d.GroupWriters();
  d.fold_keeps_letters = d.fold.IsLoaded();
  for (int b = 'A'; b <= 'z'; ++b) {
    const char c = static_cast<char>(b);
    if (IsAsciiLetter(static_cast<uint8_t>(b)) && !d.fold.LeavesAlone(&c, 1)) {
      d.fold_keeps_letters = false;
    }
  }
  d.dictionaries_asked = ~0u;
  d.state = mode;
  return 0;
}

namespace {

// Whether two charsets lower a token for the stop-word lookup alike: in UTF-8 mode the
// code-page library does it, in single-byte mode the class, lower-case and fold tables.
bool LowerAlike(const CCharSet& a, const CCharSet& b) {
  if (a.utf8() != b.utf8()) return false;
  if (a.utf8()) return a.txmorph() == b.txmorph();
  return std::memcmp(a.classes(), b.classes(), 256 * sizeof(uint32_t)) == 0 &&
         std::memcmp(a.lower(), b.lower(), 256) == 0 && std::memcmp(a.fold(), b.fold(), 256) == 0;
}

}  // namespace

int CLingProc::IndexStopWords() {
  lp_data& d = *data;
  d.stop_index.Release();
  d.stop_longest = 0;
  d.stop_shortest = UINT64_MAX;
  std::fill(std::begin(d.stop_ends), std::end(d.stop_ends), uint16_t{0});
  d.lowering_count = 0;
  std::fill(std::begin(d.lowered_with), std::end(d.lowered_with), 0u);
  for (int i = 1; i < d.slot_count; ++i) {
    const Slot& slot = d.slots[i];
    d.lowered_like[i] = i;
    for (int j = 1; j < i; ++j) {
      if (LowerAlike(*d.slots[j].charset, *slot.charset)) {
        d.lowered_like[i] = j;
        break;
      }
    }
    if (d.lowered_like[i] == i) d.lowerings[d.lowering_count++] = i;
    if (slot.stop_words == nullptr) continue;
    d.lowered_with[d.lowered_like[i]] |= 1u << i;
    d.stop_longest = std::max(d.stop_longest, slot.stop_words->LongestWord());
    for (uint32_t n = 1; n <= slot.stop_words->Count(); ++n) {
      const char* word = slot.stop_words->Word(n);
      if (word == nullptr) continue;
      const size_t length = std::strlen(word);
      d.stop_shortest = std::min<uint64_t>(d.stop_shortest, length);
      if (length > 0 && static_cast<uint8_t>(word[0]) < 0x80 &&
          static_cast<uint8_t>(word[length - 1]) < 0x80) {
        uint16_t& lengths = d.stop_ends[lp_data::StopEnds(static_cast<uint8_t>(word[0]),
                                                          static_cast<uint8_t>(word[length - 1]))];
        lengths = static_cast<uint16_t>(lengths | 1u << (length & 15));
      }
      const uint64_t hash = WordTable::Hash(word, length);
      const uint32_t slots = d.stop_index.Find(word, length, hash) | 1u << i;
      if (!d.stop_index.Put(word, length, hash, slots)) return kLpNoMemory;
    }
  }
  return 0;
}

// --- Tokens and languages ---------------------------------------------------------------------

int CLingProc::Tokenize(lp_document* document) const {
  document->tokens.clear();
  const CCharSet& cs = *data->slots[0].charset;
  const bool utf8 = cs.utf8();
  const bool split = utf8 && (flags & kLpSplitCjk);
  txmorph_interface* txmorph = cs.txmorph();
  const uint64_t limit = max_words;
  const size_t max_length = data->max_token_length;
  uint64_t base = 0;
  const auto is_cjk = [&](const char* c, size_t n) {
    return split && IsCjk(ThreeByteCodePoint(c, n));
  };
  const uint32_t* classes = cs.classes();
  const bool ascii_words = utf8 && txmorph != nullptr;
  // The array grows by a tenth past a few hundred elements: it is given room by doubling, so
  // that a long text is not copied over and over.
  const auto make_room = [document, limit] {
    if (document->tokens.size() == document->tokens.capacity()) {
      document->tokens.reserve(std::min<uint64_t>(limit, 2 * document->tokens.capacity() + 64));
    }
  };
  const auto push = [document](const char* text, size_t start, uint64_t offset, size_t cut) {
    return document->tokens.push_back(
               lp_token{text + start, offset, static_cast<uint16_t>(cut)}) == 0;
  };
  // A word from pos on, once its first character is taken.
  const auto extend_word = [&](const char* text, size_t pos, size_t length) {
    while (pos < length) {
      // An ASCII letter or digit of UTF-8 text goes on the word at once.
      if (ascii_words && kAsciiAlnum[static_cast<uint8_t>(text[pos])]) {
        ++pos;
        continue;
      }
      // Any other ASCII character but the apostrophe ends it.
      if (ascii_words && static_cast<uint8_t>(text[pos]) < 0x80 && text[pos] != '\'') break;
      const size_t m = cs.CharLength(text + pos, length - pos);
      if (m == 0 || !cs.IsWordChar(text + pos, m) || is_cjk(text + pos, m)) break;
      pos += m;
    }
    return pos;
  };
  // A cut word keeps whole characters.
  const auto cut_at = [max_length](const char* text, size_t start, size_t pos) {
    size_t cut = std::min(pos - start, max_length);
    if (cut < pos - start) {
      while (cut > 0 && (static_cast<uint8_t>(text[start + cut]) & 0xC0) == 0x80) --cut;
    }
    return cut;
  };
  // One step through UTF-8 text from pos, character by character: a token cut, or characters
  // that start none passed over. Where the step ends, and 0 or a failure code.
  struct Step {
    size_t pos;
    int code;
  };
  const auto utf8_step = [&](const char* text, size_t length, size_t pos,
                             uint64_t text_base) -> Step {
    // ASCII spaces and control characters of UTF-8 text start no token.
    while (pos < length && (static_cast<uint8_t>(text[pos]) <= 0x20 ||
                            static_cast<uint8_t>(text[pos]) == 0x7F)) {
      ++pos;
    }
    if (pos == length) return Step{pos, 0};
    const size_t n = cs.CharLength(text + pos, length - pos);
    if (n == 0) return Step{pos + 1, 0};
    const char* c = text + pos;
    // The graphic ASCII characters are those from '!' to '~'.
    const auto lead = static_cast<uint8_t>(*c);
    const bool printable = lead < 0x80 ? lead > 0x20 && lead < 0x7F : txmorph->is_graph(c) != 0;
    if (!printable) return Step{pos + n, 0};
    const size_t start = pos;
    pos += n;
    const auto folded = static_cast<uint8_t>(lead | 0x20);
    const bool word = lead < 0x80 && lead != '\''
                          ? txmorph != nullptr && ((lead >= '0' && lead <= '9') ||
                                                   (folded >= 'a' && folded <= 'z'))
                          : cs.IsWordChar(c, n) && !is_cjk(c, n);
    if (word) pos = extend_word(text, pos, length);
    const size_t cut = cut_at(text, start, pos);
    if (cut == 0) return Step{pos, kLpInternal};
    return Step{pos, push(text, start, text_base + start, cut) ? 0 : kLpNoMemory};
  };
  // Room for a token every four bytes from the start, which most text does not outgrow, so
  // that the array is seldom copied as it grows.
  uint64_t bytes = 0;
  for (const lp_fragment* fragment : document->fragments) bytes += fragment->length / 4;
  if (const uint64_t room = std::min<uint64_t>(limit, bytes + 64);
      room > document->tokens.capacity()) {
    document->tokens.reserve(room);
  }
  for (lp_fragment* fragment : document->fragments) {
    const char* text = fragment->text;
    const size_t length = static_cast<size_t>(fragment->length);
    size_t pos = 0;
    if (!utf8) {
      // Single-byte text: every byte is a character and its class says it all.
      while (pos < length && document->tokens.size() < limit) {
        make_room();
        const auto lead = static_cast<uint8_t>(text[pos]);
        if (!(classes[lead] & kPrintable)) {
          ++pos;
          continue;
        }
        const size_t start = pos++;
        if (classes[lead] & kCsWord) {
          while (pos < length && (classes[static_cast<uint8_t>(text[pos])] & kCsWord)) ++pos;
        }
        const size_t cut = std::min(pos - start, max_length);
        if (cut == 0) return kLpInternal;
        if (!push(text, start, base + start, cut)) return kLpNoMemory;
      }
    } else if (ascii_words) {
      // Read by the class of each byte: runs of ASCII letters and digits and single ASCII
      // signs are cut at once, the other characters go step by step.
      while (pos < length && document->tokens.size() < limit) {
        while (pos < length && kUtf8ByteKind[static_cast<uint8_t>(text[pos])] == kByteSpace) {
          ++pos;
        }
        if (pos == length) break;
        make_room();
        const uint8_t kind = kUtf8ByteKind[static_cast<uint8_t>(text[pos])];
        if (kind == kByteAsk) {
          const Step step = utf8_step(text, length, pos, base);
          if (step.code != 0) return step.code;
          pos = step.pos;
          continue;
        }
        const size_t start = pos++;
        if (kind == kByteAlnum) {
          while (pos < length && kUtf8ByteKind[static_cast<uint8_t>(text[pos])] == kByteAlnum) {
            ++pos;
          }
          if (pos < length && kUtf8ByteKind[static_cast<uint8_t>(text[pos])] == kByteAsk) {
            pos = extend_word(text, pos, length);
          }
        }
        size_t cut = pos - start;
        if (cut > max_length) {
          cut = cut_at(text, start, pos);
          if (cut == 0) return kLpInternal;
        }
        if (!push(text, start, base + start, cut)) return kLpNoMemory;
      }
    } else {
      while (pos < length && document->tokens.size() < limit) {
        make_room();
        const Step step = utf8_step(text, length, pos, base);
        if (step.code != 0) return step.code;
        pos = step.pos;
      }
    }
    base += fragment->length;
  }
  return 0;
}

bool CLingProc::MayCountStopWord(const char* text, size_t length) const {
  const lp_data& d = *data;
  if (length > d.stop_longest || length < d.stop_shortest) return false;
  // A UTF-8 token with ASCII at both ends matches only a stop word of those ends, lowered.
  if (d.utf8) {
    const auto first = static_cast<uint8_t>(text[0]);
    const auto last = static_cast<uint8_t>(text[length - 1]);
    if (first < 0x80 && last < 0x80 && length < 16 &&
        !d.MayBeStopWord(static_cast<uint8_t>(first >= 'A' && first <= 'Z' ? first + 32 : first),
                         static_cast<uint8_t>(last >= 'A' && last <= 'Z' ? last + 32 : last),
                         length)) {
      return false;
    }
  }
  return true;
}

void CLingProc::CountStopWord(const char* text, size_t length, int weight, int* hits) const {
  const lp_data& d = *data;
  char lowered[1024];
  // The token is lowered once per way of lowering; the table names the slots that hold
  // the lowered word, and only those slots are asked.
  for (int w = 0; w < d.lowering_count; ++w) {
    const int i = d.lowerings[w];
    const CCharSet& cs = *d.slots[i].charset;
    const bool utf8 = cs.utf8();
    size_t out = 0;
    // Hashed as it is lowered, but for the characters lowered by the code-page library.
    uint64_t h = HashStart();
    size_t pos = 0;
    // The ASCII a UTF-8 token starts with, nearly always all of it, in a loop of its own.
    if (utf8) {
      while (pos < length && static_cast<uint8_t>(text[pos]) < 0x80) {
        const auto b = static_cast<uint8_t>(text[pos++]);
        const auto x = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        lowered[out++] = static_cast<char>(x);
        h = HashStep(h, x);
      }
    }
    size_t hashed = out;
    while (pos < length) {
      const auto b = static_cast<uint8_t>(text[pos]);
      // Single bytes, and ASCII in UTF-8, are lowered through the tables or by range.
      if (!utf8) {
        ++pos;
        if (cs.classes()[b] & kCsSoftHyphen) continue;
        const uint8_t l = cs.lower()[b];
        const auto x = static_cast<uint8_t>(cs.classes()[l] & kCsPunct ? cs.fold()[l] : l);
        lowered[out++] = static_cast<char>(x);
        if (hashed + 1 == out) {
          h = HashStep(h, x);
          hashed = out;
        }
        continue;
      }
      if (b < 0x80) {
        ++pos;
        const auto x = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        lowered[out++] = static_cast<char>(x);
        if (hashed + 1 == out) {
          h = HashStep(h, x);
          hashed = out;
        }
        continue;
      }
      const size_t n = cs.CharLength(text + pos, length - pos);
      if (n == 0) {
        out = 0;
        break;
      }
      const char* c = text + pos;
      pos += n;
      if (cs.IsSoftHyphen(c, n)) continue;
      for (size_t k = 0; k < n; ++k) lowered[out + k] = c[k];
      CharToLower(cs, lowered + out);
      out += n;
    }
    if (out == 0) continue;
    for (; hashed < out; ++hashed) h = HashStep(h, static_cast<uint8_t>(lowered[hashed]));
    const uint32_t slots = d.stop_index.Find(lowered, out, HashFinish(h));
    for (uint32_t asked = slots & d.lowered_with[i]; asked != 0; asked &= asked - 1) {
      const int k = std::countr_zero(asked);
      const Slot& slot = d.slots[k];
      if (length > slot.stop_words->LongestWord()) continue;
      // The table holds exactly the slot's words: only the letters are left to ask.
      if (slot.stop_words->IsOfLanguage(lowered, out)) hits[k] += weight;
    }
  }
}

void CLingProc::Detect(lp_document* document, MemoSlot* const* distinct, uint64_t count) const {
  int hits[kMaxSlots] = {};
  // A text met n times counts n times.
  if (distinct != nullptr) {
    for (uint64_t i = 0; i < count; ++i) {
      const MemoSlot& m = *distinct[i];
      if (MayCountStopWord(m.text, m.length)) {
        CountStopWord(m.text, m.length, static_cast<int>(m.count), hits);
      }
    }
  } else {
    for (const lp_token& token : document->tokens) {
      if (MayCountStopWord(token.text, token.length)) {
        CountStopWord(token.text, token.length, 1, hits);
      }
    }
  }
  int primary = 0;
  for (int i = 1; i < data->slot_count; ++i) {
    if (hits[i] > 0 && (primary == 0 || hits[i] > hits[primary])) primary = i;
  }
  int secondary = 0;
  for (int i = 1; i < data->slot_count; ++i) {
    if (i != primary && hits[i] > 0 && (secondary == 0 || hits[i] > hits[secondary])) {
      secondary = i;
    }
  }
  document->primary_lcid = primary != 0 ? data->slots[primary].lcid : 0;
  document->secondary_lcid = secondary != 0 ? data->slots[secondary].lcid : 0;
  document->detected = 1;
}

// --- The module chain -------------------------------------------------------------------------

void CLingProc::PlanChain(const int* slots, int slot_count, ChainPlan* plan) const {
  lp_data& d = *data;
  const auto step = [&](int index) {
    Slot& slot = d.slots[index];
    return ChainStep{&slot, d.write_group_of[index], d.write_member_of[index],
                     slot.has_second && enabled[slot.second_tag],
                     slot.has_dictionary && enabled[slot.dictionary_tag]};
  };
  plan->count = slot_count;
  for (int k = 0; k < slot_count; ++k) {
    const ChainStep& s = plan->steps[k] = step(slots[k]);
    if (s.group >= 0) plan->asked_of[s.group] |= 1u << s.member;
  }
  plan->common = step(0);
  if (plan->common.group >= 0) plan->asked_of[plan->common.group] |= 1u << plan->common.member;
  plan->ask_common = enabled[kTagCommon] && d.slots[0].has_dictionary;
  for (int k = 0; k < slot_count; ++k) {
    if (plan->steps[k].dictionary) d.dictionaries_asked |= 1u << slots[k];
  }
  if (plan->ask_common) d.dictionaries_asked |= 1u;
}

int CLingProc::Chain(const char* text, size_t length, const ChainPlan& plan, uint32_t* out,
                     uint64_t capacity) {
  return ChainInLine(text, length, plan, out, capacity);
}

int CLingProc::ChainInLine(const char* text, size_t length, const ChainPlan& plan,
                           uint32_t* out, uint64_t capacity) {
  // A module writes its ids after the done ones, into the room left (none: it only counts).
  const auto ask = [out, capacity](const lp_module_ops& ops, void** holder, const char* t,
                                   size_t n, uint64_t done) -> int {
    if (ops.lookup == nullptr) return kLpMissingOperation;
    const uint64_t room = done < capacity ? capacity - done : 0;
    return ops.lookup(holder, room > 0 ? out + done : nullptr, room, t, static_cast<int64_t>(n),
                      kLookupFlags);
  };
  lp_data& d = *data;
  // The symbol module answers one character (one byte unless a UTF-8 sequence of up to four),
  // the number module a run of ASCII digits: other tokens need not ask them. Either one
  // answering ends the chain.
  const bool one_character =
      length == 1 || (length >= 2 && length <= 4 && static_cast<uint8_t>(text[0]) >= 0x80);
  if (enabled[kTagSymbols] && (one_character || d.symbols == nullptr)) {
    if (const int r = ask(kSymbolModule, &d.symbols, text, length, 0); r != 0) return r;
  }
  if (enabled[kTagNumbers] &&
      ((length > 0 && text[0] >= '0' && text[0] <= '9') || d.numbers == nullptr)) {
    if (const int r = ask(kNumberModule, &d.numbers, text, length, 0); r != 0) return r;
  }
  // Most tokens are ASCII words that the fold surely leaves alone.
  if ((flags & kLpFoldScripts) && d.fold.IsLoaded() &&
      !(d.fold_keeps_letters && AsciiLetters(text, length)) && !d.fold.LeavesAlone(text, length)) {
    size_t folded = 0;
    const int r = d.fold.Fold(text, length, (flags & kLpFoldToLatin) != 0,
                              d.utf8 ? d.txmorph : nullptr, fold_buffer,
                              sizeof fold_buffer - 1, &folded);
    if (r < 0) return r;
    if (r == ScriptFold::kFolded) {
      text = fold_buffer;
      length = folded;
    }
  }
  if (written_count < d.write_group_count) {
    ZAQFree(allocator, written);
    written_count = 0;
    written = static_cast<DictionaryWord*>(
        ZAQMalloc(allocator, static_cast<size_t>(d.write_group_count) * sizeof(DictionaryWord)));
    if (written != nullptr) written_count = d.write_group_count;
  }
  uint64_t total = 0;
  // The groups whose word this text already is.
  uint32_t wrote = 0;
  const auto ask_dictionary = [&, out, capacity](const ChainStep& step, uint64_t done) -> int {
    const int g = step.group;
    if (g < 0 || g >= written_count) {
      return ask(kDictionaryModule, &step.slot->dictionary, text, length, done);
    }
    DictionaryWord& word = written[g];
    if (!(wrote >> g & 1)) {
      DictionaryWrite(d.write_groups[g], text, length, plan.asked_of[g], &word);
      wrote |= 1u << g;
    }
    const uint64_t room = done < capacity ? capacity - done : 0;
    return DictionaryLookupWritten(step.slot->dictionary, step.member, word, length,
                                   room > 0 ? out + done : nullptr, room, kLookupFlags);
  };
  bool any = false;
  for (int k = 0; k < plan.count; ++k) {
    const ChainStep& step = plan.steps[k];
    int got = 0;
    if (step.second) {
      got = ask(kSecondModule, &step.slot->second, text, length, total);
      if (got < 0) return got;
      total += static_cast<uint64_t>(got);
    }
    if (got == 0 && step.dictionary) {
      got = ask_dictionary(step, total);
      if (got < 0) return got;
      total += static_cast<uint64_t>(got);
    }
    step.slot->used = true;
    if (got > 0) {
      any = true;
      if (flags & kLpFirstLanguageOnly) break;
    }
  }
  if ((!any || (flags & kLpAlsoCommon)) && plan.ask_common) {
    const int r = ask_dictionary(plan.common, total);
    if (r < 0) return r;
    total += static_cast<uint64_t>(r);
  }
  return total > 0x7FFFFFFF ? kLpInternal : static_cast<int>(total);
}

int CLingProc::ChooseSlots(const lp_result* result, int* slots) const {
  int count = 0;
  if (flags & (kLpDetectLanguages | kLpDocumentLanguages)) {
    for (uint32_t lcid : {result->primary_lcid, result->secondary_lcid}) {
      if (lcid == 0) continue;
      for (int i = 1; i < data->slot_count; ++i) {
        if (data->slots[i].lcid != lcid) continue;
        if (count == 0 || slots[0] != i) slots[count++] = i;
        break;
      }
    }
  } else {
    for (int i = 1; i < data->slot_count; ++i) slots[count++] = i;
  }
  return count;
}

int CLingProc::ChainDistinct(uint64_t count, uint64_t distinct, const ChainPlan& plan,
                             lp_result* result) {
  lp_data& d = *data;
  MemoSlot* const* const order = d.memo_order;
  MemoSlot* const* const texts = order + count;
  CLingProcArray& store = d.memo_ids;
  store.Reset();
  if (!store.Reserve(distinct + distinct / 2)) return kLpNoMemory;
  auto* out = static_cast<uint32_t*>(store.data());
  uint64_t used = 0;
  uint64_t room = store.capacity();
  // The texts are chained in the order first met, as the tokens would be: the dictionaries
  // number the words they append in that order.
  int code = 0;
  uint64_t chained = 0;
  uint64_t need = 0;
  bool wide = false;
  for (; chained < distinct; ++chained) {
    MemoSlot& m = *texts[chained];
    int r = ChainInLine(m.text, m.length, plan, out + used, room - used);
    if (r >= 0 && static_cast<uint64_t>(r) > room - used) {
      if (!store.Reserve(used + static_cast<uint64_t>(r))) {
        code = kLpNoMemory;
        break;
      }
      out = static_cast<uint32_t*>(store.data());
      room = store.capacity();
      const int again = Chain(m.text, m.length, plan, out + used, room - used);
      if (again != r) {
        code = again < 0 ? again : kLpInternal;
        break;
      }
    }
    if (r < 0) {
      code = r;
      break;
    }
    if (r == 0) {
      if (used + 1 > room) {
        if (!store.Reserve(used + 1)) {
          code = kLpNoMemory;
          break;
        }
        out = static_cast<uint32_t*>(store.data());
        room = store.capacity();
      }
      out[used] = 0;
      r = 1;
    }
    const auto n = static_cast<uint16_t>(r);
    m.entry = lp_token_entry{used, n};
    m.ids = static_cast<uint32_t>(r);
    used += static_cast<uint64_t>(r);
    need += static_cast<uint64_t>(r) + uint64_t{m.count - 1} * n;
    wide |= n != r;
  }
  // A failed text stops the run at its first token: the tokens before it are all of texts
  // chained before it.
  uint64_t end = count;
  if (code != 0) {
    end = 0;
    need = 0;
    while (order[end] != texts[chained]) need += order[end++]->ids;
  }
  // Room for two ids more on both sides: the copy below moves three at a time.
  if (!store.Reserve(used + 2)) {
    code = kLpNoMemory;
    end = 0;
    need = 0;
  }
  if (!result->ids.Reserve(result->ids.count() + need + 2)) {
    result->entries.set_count(0);
    return kLpNoMemory;
  }
  auto* const ids = static_cast<uint32_t*>(result->ids.data());
  auto* const entries = static_cast<lp_token_entry*>(result->entries.data());
  const uint32_t* const kept = static_cast<const uint32_t*>(store.data());
  uint64_t at = result->ids.count();
  if (!wide) {
    for (uint64_t t = 0; t < end; ++t) {
      const MemoSlot& m = *order[t];
      const uint16_t n = m.entry.id_count;
      const uint32_t* from = kept + m.entry.first_id;
      // Nearly every token has one to three ids: three are copied at once (both sides have
      // the room), the rest one by one.
      std::memcpy(ids + at, from, 3 * sizeof(uint32_t));
      for (uint16_t k = 3; k < n; ++k) ids[at + k] = from[k];
      entries[t] = lp_token_entry{at, n};
      at += n;
    }
  } else {
    // A text of more ids than an entry counts: its first token takes them all, the later
    // ones what the entry counts.
    for (uint64_t t = 0; t < end; ++t) {
      MemoSlot& m = *order[t];
      const uint32_t n = m.chained ? m.entry.id_count : m.ids;
      m.chained = true;
      const uint32_t* from = kept + m.entry.first_id;
      for (uint32_t k = 0; k < n; ++k) ids[at + k] = from[k];
      entries[t] = lp_token_entry{at, static_cast<uint16_t>(n)};
      at += n;
    }
  }
  result->ids.set_count(at);
  result->entries.set_count(end);
  return code;
}

int CLingProc::Process(lp_document* document, lp_result* result) {
  const int state = data->state;
  if (state < kLpCreated || state > kLpUpdate) return kLpWrongState;
  // A read-only processor serves mail: what one run appended never outlives the next. A
  // dictionary no one asked since the last drop has nothing to drop.
  if (state == kLpReadOnly && data->dictionaries_asked != 0) {
    for (int i = 0; i < data->slot_count; ++i) {
      if ((data->dictionaries_asked >> i & 1) != 0 && data->slots[i].has_dictionary) {
        DictionaryDropAppended(data->slots[i].dictionary);
      }
    }
    data->dictionaries_asked = 0;
  }
  lp_result_reset(result);
  if (!document->tokenized) {
    if (const int r = Tokenize(document); r != 0) return r;
    document->tokenized = 1;
  }
  // Each distinct token text is looked at once: a token met before in this run gets the ids
  // it got then (its first meeting appended any new word), and detection weighs a text by
  // its count. Without memory for the memo every token runs.
  const uint64_t tokens = document->tokens.size();
  lp_data& d = *data;
  const bool memo = d.StartMemo(tokens);
  uint64_t distinct = 0;
  // The token array does not move while the run reads it.
  const lp_token* const token_at = document->tokens.begin();
  if (memo) {
    MemoSlot** order = d.memo_order;
    const lp_data::MemoRun run = d.ThisRun();
    for (uint64_t t = 0; t < tokens; ++t) {
      const lp_token& token = token_at[t];
      MemoSlot* slot = d.MemoFind(token.text, token.length, run);
      if (slot->run != run.run) {
        // The entry and its ids are written when the text is chained.
        slot->text = token.text;
        slot->run = run.run;
        slot->length = token.length;
        slot->count = 1;
        slot->chained = false;
        order[tokens + distinct++] = slot;
      } else {
        ++slot->count;
      }
      order[t] = slot;
    }
  }
  if (flags & kLpDetectLanguages) {
    if (document->primary_lcid == 0 && !document->detected) {
      Detect(document, memo ? d.memo_order + tokens : nullptr, distinct);
    }
    result->primary_lcid = document->primary_lcid;
    result->secondary_lcid = document->secondary_lcid;
    if (result->primary_lcid == 0) {
      result->primary_lcid = kLcidRussian;
      result->secondary_lcid = kLcidEnglish;
    } else if (result->primary_lcid == kLcidRussian && result->secondary_lcid == 0) {
      result->secondary_lcid = kLcidEnglish;
    }
  } else {
    result->primary_lcid = document->primary_lcid;
    result->secondary_lcid = document->secondary_lcid;
  }
  int slots[kMaxSlots];
  const int slot_count = ChooseSlots(result, slots);
  ChainPlan plan;
  PlanChain(slots, slot_count, &plan);

  if (memo) {
    if (!result->entries.Reserve(tokens)) return kLpNoMemory;
    if (const int r = ChainDistinct(tokens, distinct, plan, result); r != 0) return r;
  } else {
    if (!result->ids.Reserve(tokens + tokens / 2) || !result->entries.Reserve(tokens)) {
      return kLpNoMemory;
    }
    // Entries and ids are written through local pointers and counts, which the result takes
    // at the end or when the run stops early; the entries have their room, one per token.
    auto* const entries = static_cast<lp_token_entry*>(result->entries.data());
    auto* ids = static_cast<uint32_t*>(result->ids.data());
    uint64_t id_count = result->ids.count();
    uint64_t id_room = result->ids.capacity();
    // The result takes the entries of the first done tokens and their ids.
    const auto stop = [result, &id_count](int code, uint64_t done) {
      result->ids.set_count(id_count);
      result->entries.set_count(done);
      return code;
    };
    const auto grow = [&](uint64_t n) {
      if (!result->ids.Reserve(n)) return false;
      ids = static_cast<uint32_t*>(result->ids.data());
      id_room = result->ids.capacity();
      return true;
    };
    // Without the memo every token runs the chain.
    for (uint64_t t = 0; t < tokens; ++t) {
      const uint64_t first = id_count;
      const lp_token& token = token_at[t];
      uint64_t room = id_room - first;
      int r = Chain(token.text, token.length, plan, ids + first, room);
      if (r < 0) return stop(r, t);
      if (static_cast<uint64_t>(r) > room) {
        if (!grow(first + static_cast<uint64_t>(r))) return stop(kLpNoMemory, t);
        room = id_room - first;
        const int again = Chain(token.text, token.length, plan, ids + first, room);
        if (again < 0) return stop(again, t);
        if (again != r) return stop(kLpInternal, t);
      }
      if (r == 0) {
        if (first + 1 > id_room && !grow(first + 1)) return stop(kLpNoMemory, t);
        ids[first] = 0;
        r = 1;
      }
      id_count = first + static_cast<uint64_t>(r);
      entries[t] = lp_token_entry{first, static_cast<uint16_t>(r)};
    }
    stop(0, tokens);
  }

  // Spans become ranges of the tokens that start inside them.
  const lp_token* begin = document->tokens.begin();
  const lp_token* end = document->tokens.end();
  for (const cf_span& span : document->spans) {
    // Packed fields are read by value.
    const uint64_t offset = span.offset;
    const uint64_t length = span.length;
    const lp_token* from = std::lower_bound(
        begin, end, offset, [](const lp_token& t, uint64_t off) { return t.offset < off; });
    const uint64_t stop = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    const lp_token* to = std::lower_bound(
        from, end, stop, [](const lp_token& t, uint64_t off) { return t.offset < off; });
    if (to == from) continue;
    const lp_mark_range range{span.kind, span.flags, static_cast<uint64_t>(from - begin),
                              static_cast<uint64_t>(to - from)};
    if (result->marks.push_back(range) != 0) return kLpNoMemory;
  }
  return 0;
}

// --- Saving -----------------------------------------------------------------------------------

int CLingProc::Save(fstorage* storage, bool big_endian, bool used_only) {
  lp_data& d = *data;
  if (d.state != kLpCreated && d.state != kLpUpdate) return kLpWrongState;
  if (storage == nullptr) return kLpBadArgument;
  // A storage mapped read-only takes nothing, not even the header.
  if (IsSharedStorage(storage)) return kLpWrongState;
  int saved[kMaxSlots];
  int count = 0;
  for (int i = 0; i < d.slot_count; ++i) {
    if (i == 0 || !used_only || d.slots[i].used) saved[count++] = i;
  }
  uint8_t header[kHeaderSize + 2 * kMaxSlots] = {};
  const uint32_t words[] = {kHeaderMagic,
                            2,
                            1,
                            2,
                            1,
                            (d.utf8 ? kHeaderUtf8 : 0) | (big_endian ? kHeaderBigEndian : 0) |
                                (d.cjk_split ? kHeaderCjk : 0),
                            static_cast<uint32_t>(d.selection),
                            static_cast<uint32_t>(d.module_flags),
                            static_cast<uint32_t>(d.default_lcid),
                            static_cast<uint32_t>(d.charset_options),
                            d.max_token_length,
                            static_cast<uint32_t>(std::min<uint64_t>(max_words, UINT32_MAX))};
  for (size_t i = 0; i < std::size(words); ++i) zaq::WriteBE32(header + 4 * i, words[i]);
  header[48] = 0;
  header[49] = static_cast<uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    const uint32_t lcid = d.slots[saved[i]].lcid;
    zaq::WriteBE16(header + 50 + 2 * i, static_cast<uint16_t>(lcid));
  }
  if (int r = PutSection(storage, kLpSectionBase, header, kHeaderSize + 2 * count); r != 0) {
    return r;
  }
  if (int r = d.fold.Save(storage, kLpSectionBase); r != 0) return r;
  for (int k = 0; k < count; ++k) {
    Slot& slot = d.slots[saved[k]];
    const LanguageRow* row = RowOf(slot.lcid);
    if (row == nullptr) return kLpInternal;
    const uint32_t base = kLpSectionBase + row->base;
    const bool language = slot.lcid != 0;
    if (int r = slot.charset->Save(storage, base + kCharsetSection, big_endian); r != 0) return r;
    if (!language || d.selection == 0 || d.selection == 2) {
      if (!slot.has_dictionary) return kLpInternal;
      const int r = kDictionaryModule.save(&slot.dictionary, storage, base + kDictionarySection,
                                           big_endian);
      if (r != 0) return r;
    }
    if (language && (d.selection == 0 || d.selection == 3)) {
      if (!slot.has_second) return kLpInternal;
      if (kSecondModule.save == nullptr) return kLpMissingOperation;
    }
    if (language) {
      if (slot.stop_words == nullptr) return kLpInternal;
      if (int r = slot.stop_words->Save(storage, base + kStopWordsSection); r != 0) return r;
    }
  }
  return fstorage_append(storage) == FSTORAGE_OK ? 0 : kLpNoSection;
}

}  // namespace filtration

using filtration::CLingProc;
using filtration::lp_data;
using filtration::lp_module_info;
using filtration::ProcOf;

// --- Documents --------------------------------------------------------------------------------

lp_document::lp_document(const ZAQAllocator* a)
    : allocator(ZAQResolveAllocator(a)),
      fragments(allocator),
      tokens(allocator),
      spans(allocator),
      pool{nullptr, 4096, 0, allocator} {}

lp_document::~lp_document() {
  for (lp_page* page = pool.first; page != nullptr;) {
    lp_page* next = page->next;
    ZAQFree(page->allocator, page);
    page = next;
  }
}

namespace {

// Room for size bytes in the first page that has it, else in a new page.
void* PoolAlloc(lp_page_pool* pool, uint64_t size) {
  size = (size + 7) & ~uint64_t{7};
  lp_page* last = nullptr;
  for (lp_page* page = pool->first; page != nullptr; page = page->next) {
    if (page->usable - page->used >= size) {
      void* p = reinterpret_cast<char*>(page + 1) + page->used;
      page->used += size;
      return p;
    }
    last = page;
  }
  if (size > filtration::kPoolLimit || pool->usable + size + 16 > filtration::kPoolLimit) {
    return nullptr;
  }
  const uint64_t bytes =
      (size + filtration::kPageHeader + pool->page_size - 1) / pool->page_size * pool->page_size;
  auto* page = static_cast<lp_page*>(ZAQMalloc(pool->allocator, static_cast<size_t>(bytes)));
  if (page == nullptr) return nullptr;
  *page = lp_page{nullptr, bytes - filtration::kPageHeader, size, pool->allocator};
  if (last == nullptr) {
    pool->first = page;
  } else {
    last->next = page;
  }
  pool->usable += page->usable;
  return page + 1;
}

}  // namespace

void lp_document_clear(lp_document* document) {
  if (document == nullptr) return;
  for (lp_page* page = document->pool.first; page != nullptr; page = page->next) page->used = 0;
  document->fragments.clear();
  document->tokens.clear();
  document->spans.clear();
  document->primary_lcid = 0;
  document->secondary_lcid = 0;
  document->tokenized = 0;
  document->detected = 0;
}

int lp_document_add(lp_document* document, const char* text, int64_t length, bool copy) {
  if (document == nullptr || text == nullptr) return filtration::kLpBadArgument;
  const uint64_t n = length < 0 ? std::strlen(text) : static_cast<uint64_t>(length);
  if (n > filtration::kPoolLimit) return filtration::kLpNoMemory;
  const uint64_t size = sizeof(lp_fragment) + (copy ? n + 1 : 0);
  auto* fragment = static_cast<lp_fragment*>(PoolAlloc(&document->pool, size));
  if (fragment == nullptr) return filtration::kLpNoMemory;
  fragment->length = n;
  if (copy) {
    char* own = reinterpret_cast<char*>(fragment + 1);
    std::memcpy(own, text, static_cast<size_t>(n));
    own[n] = '\0';
    fragment->text = own;
  } else {
    fragment->text = text;
  }
  if (document->fragments.push_back(fragment) != 0) return filtration::kLpNoMemory;
  document->tokenized = 0;
  document->detected = 0;
  return 0;
}

int lp_document_reset(lp_document* document, const char* text) {
  if (document == nullptr) return filtration::kLpBadArgument;
  lp_document_clear(document);
  return text != nullptr ? lp_document_add(document, text, -1, true) : 0;
}

// --- Results ----------------------------------------------------------------------------------

CLingProcArray::CLingProcArray(const ZAQAllocator* allocator, uint64_t element_size,
                               uint64_t step, uint64_t release_threshold)
    : allocator_(ZAQResolveAllocator(allocator)),
      element_size_(element_size),
      step_(step),
      release_threshold_(release_threshold) {}

CLingProcArray::~CLingProcArray() {
  if (data_ != nullptr) ZAQFree(allocator_, data_);
}

bool CLingProcArray::Reserve(uint64_t n) {
  if (n <= capacity_) return true;
  const uint64_t missing = (n - capacity_ + step_ - 1) / step_ * step_;
  const uint64_t capacity = capacity_ + missing;
  if (capacity > SIZE_MAX / element_size_) return false;
  void* grown = ZAQRealloc(allocator_, data_, static_cast<size_t>(capacity * element_size_));
  if (grown == nullptr) return false;
  data_ = grown;
  capacity_ = capacity;
  return true;
}

bool CLingProcArray::Append(const void* elements, uint64_t n) {
  if (!Reserve(count_ + n)) return false;
  char* at = static_cast<char*>(data_) + count_ * element_size_;
  if (elements != nullptr) {
    std::memcpy(at, elements, static_cast<size_t>(n * element_size_));
  } else {
    std::memset(at, 0, static_cast<size_t>(n * element_size_));
  }
  count_ += n;
  return true;
}

void CLingProcArray::Reset() {
  count_ = 0;
  if (capacity_ > release_threshold_) {
    ZAQFree(allocator_, data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

void CLingProcArray::Release() {
  count_ = 0;
  if (data_ != nullptr) ZAQFree(allocator_, data_);
  data_ = nullptr;
  capacity_ = 0;
}

lp_result::lp_result(const ZAQAllocator* a)
    : allocator(ZAQResolveAllocator(a)),
      ids(allocator, sizeof(uint32_t), kLpIdStep, kLpIdKeep),
      entries(allocator, sizeof(lp_token_entry), kLpEntryStep, kLpEntryKeep),
      marks(allocator) {}

void lp_result_create(lp_result* result, const ZAQAllocator* allocator) {
  if (result == nullptr) return;
  new (result) lp_result(allocator);
}

void lp_result_reset(lp_result* result) {
  if (result == nullptr) return;
  result->ids.Reset();
  result->entries.Reset();
  result->marks.clear();
  result->primary_lcid = 0;
  result->secondary_lcid = 0;
}

void lp_result_destroy(lp_result* result) {
  if (result == nullptr) return;
  result->ids.Release();
  result->entries.Release();
  result->marks.clear();
  result->primary_lcid = 0;
  result->secondary_lcid = 0;
}

// --- The processor ----------------------------------------------------------------------------

void lp_init_default_config(lp_settings* settings) {
  if (settings == nullptr) return;
  *settings = lp_settings{2, 1, filtration::kDefaultMaxWords, filtration::kDefaultFlags};
}

cf_lingproc* cf_lingproc_create(const ZAQAllocator* allocator, LoaderContext* context,
                                const lp_settings* settings) {
  allocator = ZAQResolveAllocator(allocator);
  auto* handle = static_cast<cf_lingproc*>(ZAQCalloc(allocator, sizeof(cf_lingproc)));
  if (handle == nullptr) {
    ZAQLogError(u"%hs: ZAQCalloc failed to allocate memory", "cf_lingproc_create");
    return nullptr;
  }
  handle->allocator = allocator;
  try {
    handle->processor = new (allocator) CLingProc(allocator, context);
    handle->processor->data = new (allocator) lp_data(allocator, context);
  } catch (...) {
    ZAQLogError(u"%hs: placement new failed to allocate memory for CLingProc object",
                "cf_lingproc_create");
    ZAQDelete(allocator, handle->processor);
    ZAQFree(allocator, handle);
    return nullptr;
  }
  if (settings != nullptr) {
    handle->processor->max_words = settings->max_tokens;
    ZAQLogDebug(u"%hs: SetMaxWords ok", "cf_lingproc_create");
    handle->processor->flags = settings->flags;
    ZAQLogDebug(u"%hs: SetFlags ok", "cf_lingproc_create");
  }
  return handle;
}

int lp_create(cf_lingproc* handle, const lp_create_config* config, const int32_t* lcids) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr || config == nullptr) return filtration::kLpBadArgument;
  const int r = p->Setup(kLpCreated, config, nullptr, lcids);
  if (r != 0) p->data->Release();
  return r;
}

cf_lingproc* lp_create_from_settings(const lp_settings* settings, cf_lingproc* handle) {
  if (settings == nullptr || handle == nullptr) {
    lp_destroy(handle);
    return nullptr;
  }
  lp_create_config config{};
  config.module_selection = settings->module_selection;
  config.charset_options = settings->charset_options;
  config.utf8 = (settings->flags & kLpUtf8) != 0;
  config.cjk_split = (settings->flags & kLpSplitCjk) != 0;
  const int32_t all[] = {kLpAllLanguages};
  if (lp_create(handle, &config, all) != 0) {
    lp_destroy(handle);
    return nullptr;
  }
  return handle;
}

int lp_open_mode(cf_lingproc* handle, fstorage* storage, int mode, const int32_t* lcids) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr) return filtration::kLpBadArgument;
  if (mode != kLpReadOnly && mode != kLpUpdate && mode != kLpDictionariesOnly) {
    return filtration::kLpBadArgument;
  }
  const int r = p->Setup(mode, nullptr, storage, lcids);
  if (r != 0) p->data->Release();
  return r;
}

cf_lingproc* lp_open(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                     int mode, int* error) {
  lp_settings settings;
  lp_init_default_config(&settings);
  ZAQLogDebug(u"%hs: lp_init_default_config ok", "lp_open");
  cf_lingproc* handle = cf_lingproc_create(allocator, context, &settings);
  int r = filtration::kLpNoMemory;
  if (handle != nullptr) {
    ZAQLogDebug(u"%hs: cf_lingproc_create ok", "lp_open");
    const int32_t all[] = {kLpAllLanguages};
    r = lp_open_mode(handle, storage, mode, all);
  }
  if (error != nullptr) *error = r;
  if (r != 0) {
    ZAQLogError(u"%hs: lp failed to open. Open mode was: %d. Error code: %d", "lp_open", mode,
                r);
    lp_destroy(handle);
    return nullptr;
  }
  return handle;
}

cf_lingproc* lp_open_ro(const ZAQAllocator* allocator, LoaderContext* context,
                        fstorage* storage) {
  try {
    return lp_open(allocator, context, storage, kLpReadOnly);
  } catch (...) {
    ZAQLogError(u"%hs: lp_open failed due to internal exception", "lp_open_ro");
    return nullptr;
  }
}

cf_lingproc* lp_open_update(const ZAQAllocator* allocator, LoaderContext* context,
                            fstorage* storage) {
  try {
    return lp_open(allocator, context, storage, kLpUpdate);
  } catch (...) {
    return nullptr;
  }
}

cf_lingproc* lp_open_dictionaries(const ZAQAllocator* allocator, LoaderContext* context,
                                  fstorage* storage) {
  try {
    return lp_open(allocator, context, storage, kLpDictionariesOnly);
  } catch (...) {
    return nullptr;
  }
}

int lp_save(cf_lingproc* handle, fstorage* storage, bool big_endian, bool used_only) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr) return filtration::kLpBadArgument;
  return p->Save(storage, big_endian, used_only);
}

void lp_destroy(cf_lingproc* handle) {
  if (handle == nullptr) return;
  const ZAQAllocator* allocator = handle->allocator;
  ZAQDelete(allocator, handle->processor);
  ZAQFree(allocator, handle);
}

int lp_state(const cf_lingproc* handle) {
  const CLingProc* p = ProcOf(handle);
  return p != nullptr ? p->data->state : kLpClosed;
}

uint32_t lp_flags(const cf_lingproc* handle) {
  const CLingProc* p = ProcOf(handle);
  return p != nullptr ? p->flags : 0;
}

void lp_set_flags(cf_lingproc* handle, uint32_t flags) {
  if (CLingProc* p = ProcOf(handle)) p->flags = flags;
}

uint64_t lp_max_words(const cf_lingproc* handle) {
  const CLingProc* p = ProcOf(handle);
  return p != nullptr ? p->max_words : 0;
}

void lp_set_max_words(cf_lingproc* handle, uint64_t max_words) {
  if (CLingProc* p = ProcOf(handle)) p->max_words = max_words;
}

void lp_clear_used(cf_lingproc* handle) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr) return;
  for (int i = 0; i < p->data->slot_count; ++i) p->data->slots[i].used = false;
}

int lp_languages(const cf_lingproc* handle, uint32_t* lcids, int capacity) {
  const CLingProc* p = ProcOf(handle);
  if (p == nullptr) return 0;
  int n = 0;
  for (int i = 1; i < p->data->slot_count; ++i) {
    if (n < capacity && lcids != nullptr) lcids[n] = p->data->slots[i].lcid;
    ++n;
  }
  return n;
}

uint32_t lp_language_tag(const cf_lingproc* handle, uint32_t lcid) {
  if (lcid == 0) return 0;
  const CLingProc* p = ProcOf(handle);
  if (p == nullptr) return filtration::kNoLanguageTag;
  for (int i = 1; i < p->data->slot_count; ++i) {
    const auto& slot = p->data->slots[i];
    if (slot.lcid == lcid && slot.has_dictionary) return slot.dictionary_tag;
  }
  return filtration::kNoLanguageTag;
}

int64_t lp_dictionary_count(const cf_lingproc* handle, uint32_t tag) {
  const CLingProc* p = ProcOf(handle);
  if (p == nullptr || tag >= 16 || p->data->tags[tag].ops == nullptr) return -1;
  const auto& entry = p->data->tags[tag];
  if (entry.ops->count == nullptr) return -1;
  return static_cast<int64_t>(entry.ops->count(*entry.holder));
}

int lp_process(cf_lingproc* handle, lp_document* document, lp_result* result) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr || document == nullptr || result == nullptr) {
    return filtration::kLpBadArgument;
  }
  return p->Process(document, result);
}

int lp_word_lookup(cf_lingproc* handle, uint32_t* ids, uint64_t capacity, const char* text,
                   int64_t length, const int32_t* lcids) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr) return filtration::kLpBadArgument;
  if (text == nullptr) return filtration::kLpBadArgument;
  const int state = p->data->state;
  if (state < kLpCreated || state > kLpUpdate) return filtration::kLpWrongState;
  int slots[filtration::kMaxSlots];
  int count = 0;
  if (lcids != nullptr && lcids[0] == kLpAllLanguages) {
    for (int i = 1; i < p->data->slot_count; ++i) slots[count++] = i;
  } else if (lcids != nullptr) {
    for (const int32_t* l = lcids; *l != 0; ++l) {
      for (int i = 1; i < p->data->slot_count && count < filtration::kMaxSlots; ++i) {
        if (p->data->slots[i].lcid == static_cast<uint32_t>(*l)) {
          slots[count++] = i;
          break;
        }
      }
    }
  }
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  filtration::ChainPlan plan;
  p->PlanChain(slots, count, &plan);
  return p->Chain(text, n, plan, ids, ids != nullptr ? capacity : 0);
}

int lp_id_to_text(cf_lingproc* handle, uint32_t id, char* out, uint64_t size) {
  CLingProc* p = ProcOf(handle);
  if (out != nullptr && size > 0) out[0] = '\0';
  if (p == nullptr) return filtration::kLpBadArgument;
  if (p->data->state == kLpClosed) return filtration::kLpWrongState;
  if (id == 0 || id == 0xFFFFFFFFu) return 0;
  const auto& entry = p->data->tags[id >> filtration::kTagShift];
  if (entry.ops == nullptr) return filtration::kLpUnknownLanguage;
  if (entry.ops->id_to_text == nullptr) return filtration::kLpMissingOperation;
  return entry.ops->id_to_text(entry.holder, id, out, size);
}

int lp_module_kind(const cf_lingproc* handle, uint32_t tag) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr || p->data == nullptr || tag >= 16) return -1;
  const auto& entry = p->data->tags[tag];
  if (entry.ops == nullptr || entry.holder == nullptr) return -1;
  if (entry.ops->info == nullptr) return 0;
  const lp_module_info* info = entry.ops->info(*entry.holder);
  return info != nullptr ? info->kind : 0;
}

int lp_module_lookup(cf_lingproc* handle, uint32_t tag, uint32_t* ids, const char* text,
                     int64_t length) {
  CLingProc* p = ProcOf(handle);
  if (p == nullptr || tag >= 16 || !p->enabled[tag]) return 0;
  const auto& entry = p->data->tags[tag];
  if (entry.ops == nullptr) return 0;
  if (entry.ops->lookup == nullptr) return filtration::kLpMissingOperation;
  if (entry.slot >= 0) p->data->dictionaries_asked |= 1u << entry.slot;
  const int r = entry.ops->lookup(entry.holder, ids, ids != nullptr ? 128 : 0, text, length, 0);
  const lp_module_info* info = entry.ops->info(*entry.holder);
  if (r > 0 && info != nullptr && (info->kind == filtration::kModuleCommon ||
                                   info->kind == filtration::kModuleLanguage) &&
      entry.slot >= 0) {
    p->data->slots[entry.slot].used = true;
  }
  return r;
}
