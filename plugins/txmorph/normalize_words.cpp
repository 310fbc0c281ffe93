/*
 * Cuts a text into words and writes them as UTF-8, one space after each, into a record the caller
 * supplies. TextNormalize decodes and case-folds the text, keeps a UTF-8 copy and walks its word
 * segments; SplitSegment cuts a segment wherever a character is neither letter nor digit, and
 * FinishWord drops, joins or emits the piece through NormTextSink, which grows the record's
 * buffers. Positions are UTF-16 offsets until FixPositions, run after the last word, turns them
 * into byte offsets. A failed allocation sticks in the sink, and the segment loop polls for it.
 */
#include "plugins/txmorph/normalize_words.h"

#include <climits>
#include <cstring>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace txmorph {

namespace {

// The letters and digits a word segment must hold one of; frozen, so threads share them.
struct WordClasses {
  icu::UnicodeSet letters;
  icu::UnicodeSet digits;
  bool ok = false;
  WordClasses() {
    UErrorCode status = U_ZERO_ERROR;
    letters.applyPattern(UNICODE_STRING_SIMPLE("[:letter:]"), status);
    digits.applyPattern(UNICODE_STRING_SIMPLE("[:digit:]"), status);
    letters.freeze();
    digits.freeze();
    // ICU calls do nothing once status holds a failure, so this one test covers both patterns.
    ok = U_SUCCESS(status);
  }
};

constexpr char16_t kNoMemory[] = u"%hs. No memory(trying to allocate %i bytes)";
constexpr int kSinkNoMemory = 3;

// The format prints the size as an int, so a larger one is shown as INT_MAX.
void LogNoMemory(const char* where, long long size) {
  ZAQLogError(kNoMemory, where, static_cast<int>(size > INT_MAX ? INT_MAX : size));
}

constexpr int kFirstChunks = 128;

// The capacity after growing from size to hold at least need: doubled, so that an allocator
// that moves blocks on realloc copies each byte a bounded number of times, but never beyond
// what the text can use at most.
long long GrownCapacity(long long size, long long need, long long bound) {
  long long grown = size * 2;
  // The bound caps the doubling but not the need: size 600 with bound 1000 gives 1000 for a need
  // of 700, and 1100 for a need of 1100.
  if (grown > bound) grown = bound;
  return grown > need ? grown : need;
}

// Writes the words' UTF-8 into the record and opens or extends their chunks.
class NormTextSink final : public icu::ByteSink {
 public:
  // utf8_bytes: the size of the whole normalised text, which bounds words and chunks.
  NormTextSink(normalized_text* record, const ZAQAllocator* allocator, long long utf8_bytes)
      // A word's bytes come from the text, a Latin look-alike doubling in its Cyrillic
      // replacement; one space follows each word, one NUL ends them.
      : r_(record), allocator_(allocator), byte_bound_(3 * utf8_bytes + 1),
        chunk_bound_(utf8_bytes > kFirstChunks ? utf8_bytes : kFirstChunks) {}

  // Stays set after the first failure and turns the writing methods into no-ops. toUTF8 has no way
  // to report a failure, so the caller must ask here.
  int error() const { return error_; }

  void Append(const char* bytes, int32_t n) override {
    if (error_ != 0 || n <= 0) return;
    if (r_->size_alloc - r_->len < n) {
      // The first block has 512 bytes to spare: a first word of 5 bytes asks for 517. The sum is
      // made in long long, so it cannot overflow before Grow compares it with INT_MAX.
      const long long first = static_cast<long long>(r_->size_alloc) + n + 512;
      const long long size = r_->ntxt == nullptr
                                 ? first
                                 : GrownCapacity(r_->size_alloc,
                                                 static_cast<long long>(r_->len) + n, byte_bound_);
      if (!Grow(size, "NormTextSink::Append")) return;
    }
    // Only the first bytes of a word set its start; further calls for the same word just add to
    // word_bytes_, until CloseWord puts -1 back.
    if (word_start_ < 0) word_start_ = r_->len;
    word_bytes_ += n;
    std::memcpy(r_->ntxt + r_->len, bytes, static_cast<size_t>(n));
    r_->len += n;
  }

  // Makes a chunk of the bytes appended since the last word was closed. s_pos and e_pos are
  // offsets in ntxt, with e_pos just past the word and before its space; opos and olen give the
  // place in the normalised text, in UTF-16 units until FixPositions runs.
  void setNewWord(int position, int length) {
    if (error_ != 0) return;
    if (r_->chunks_used + 1 > r_->chunks_alloc) {
      const long long count =
          r_->chunks_alloc == 0
              ? kFirstChunks
              : GrownCapacity(r_->chunks_alloc, static_cast<long long>(r_->chunks_used) + 1,
                              chunk_bound_);
      const long long bytes = count * static_cast<long long>(sizeof(chunk_ref));
      void* grown = count > INT_MAX ? nullptr
                                    : ZAQRealloc(allocator_, r_->chunks_pool,
                                                 static_cast<size_t>(bytes));
      if (grown == nullptr) {
        LogNoMemory("NormTextSink::setNewWord", bytes);
        error_ = kSinkNoMemory;
        return;
      }
      r_->chunks_pool = static_cast<chunk_ref*>(grown);
      r_->chunks_alloc = static_cast<int>(count);
    }
    chunk_ref& chunk = r_->chunks_pool[r_->chunks_used++];
    chunk.s_pos = word_start_;
    chunk.e_pos = word_start_ + word_bytes_;
    chunk.opos = position;
    chunk.olen = length;
    chunk.next = nullptr;
    CloseWord();
    AppendSpace("NormTextSink::setNewWord");
  }

  // Extends the last chunk instead of opening one. For "12 34" DropLastSpace leaves "12", the new
  // digits start at 2, so e_pos becomes 4 while s_pos stays 0; olen becomes 3 + 2 - 0 = 5 and
  // covers the gap as well.
  void appendWord(int position, int length) {
    if (error_ != 0 || r_->chunks_used == 0) return;
    chunk_ref& chunk = r_->chunks_pool[r_->chunks_used - 1];
    chunk.e_pos = word_start_ + word_bytes_;
    chunk.olen = position + length - chunk.opos;
    CloseWord();
    AppendSpace("NormTextSink::appendWord");
  }

  // Takes the space after the last word off, so that the next bytes extend that word.
  void DropLastSpace() {
    if (error_ != 0 || r_->len <= 0) return;
    --r_->len;
    r_->ntxt[r_->len] = '\0';
  }

  void AppendZero() {
    if (error_ != 0) return;
    if (r_->len >= r_->size_alloc) {
      if (!Grow(static_cast<long long>(r_->size_alloc) + 6, "NormTextSink::AppendZero")) return;
    }
    r_->ntxt[r_->len] = '\0';
  }

 private:
  void CloseWord() {
    word_start_ = -1;
    word_bytes_ = 0;
  }

  void AppendSpace(const char* where) {
    // Two bytes: the space, and the NUL that DropLastSpace or AppendZero may put after it without
    // counting it in len.
    if (r_->size_alloc - r_->len < 2) {
      const long long size =
          r_->ntxt == nullptr
              ? 16
              : GrownCapacity(r_->size_alloc, static_cast<long long>(r_->len) + 2, byte_bound_);
      if (!Grow(size, where)) return;
    }
    r_->ntxt[r_->len++] = ' ';
  }

  // On failure the record keeps its old pointer and size, so the two still agree. A size above
  // INT_MAX is refused because size_alloc is an int.
  bool Grow(long long size, const char* where) {
    void* grown =
        size > INT_MAX ? nullptr : ZAQRealloc(allocator_, r_->ntxt, static_cast<size_t>(size));
    if (grown == nullptr) {
      LogNoMemory(where, size);
      error_ = kSinkNoMemory;
      return false;
    }
    r_->ntxt = static_cast<char*>(grown);
    r_->size_alloc = static_cast<int>(size);
    return true;
  }

  normalized_text* r_;
  const ZAQAllocator* allocator_;
  const long long byte_bound_;
  const long long chunk_bound_;
  int word_start_ = -1;
  int word_bytes_ = 0;
  int error_ = 0;
};

// Kana and Hangul syllables lie outside these ranges, so words made only of them must reach
// kWordMinChars like any other.
bool IsCjk(UChar32 c) {
  return (c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x3200 && c <= 0x32FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// The text is case-folded already, so only small letters occur.
void ReplaceLookalikes(icu::UnicodeString& word) {
  // Each replacement is one UTF-16 unit for one unit, so the length and the index stay valid while
  // the word is changed.
  for (int32_t k = 0; k < word.length(); ++k) {
    char16_t to = 0;
    switch (word.charAt(k)) {
      case u'0': to = u'\u043E'; break;
      case u'3': to = u'\u0437'; break;
      case u'a': to = u'\u0430'; break;
      case u'c': to = u'\u0441'; break;
      case u'e': to = u'\u0435'; break;
      case u'k': to = u'\u043A'; break;
      case u'm': to = u'\u043C'; break;
      case u'o': to = u'\u043E'; break;
      case u'p': to = u'\u0440'; break;
      case u'y': to = u'\u0443'; break;
      default: break;
    }
    if (to != 0) word.setCharAt(k, to);
  }
}

// The piece being collected from a segment. number starts true and falls with the first character
// that is not a digit, so it means something only when clusters is above 0.
struct Word {
  icu::UnicodeString text;
  int clusters = 0;  // i
  int32_t start = 0;
  bool cjk = false;
  bool number = true;
  int cyrillic = 0;

  void Reset() { *this = Word(); }
};

// 1 when the word was counted as a new word.
int FinishWord(Word& word, NormTextSink& sink, int position, int length, bool& previous_number) {
  // Joining comes before the length test and yields no new word, hence the 0. previous_number is
  // set only after setNewWord, so there is a chunk to extend and a space to take off.
  if (word.number && previous_number) {
    sink.DropLastSpace();
    word.text.toUTF8(sink);
    sink.appendWord(position, length);
    return 0;
  }
  // A single digit or ideograph passes, "ab" does not, and 25 clusters are too many for a new word
  // of whatever kind. A dropped word leaves previous_number as it was.
  const bool kept = (word.cjk || word.clusters >= kWordMinChars || word.number) &&
                    word.clusters <= kWordMaxChars;
  if (!kept) return 0;
  // Only mixed words are changed. Digits count as clusters too, so a 0 or 3 beside Cyrillic
  // letters is replaced just like a Latin o.
  if (word.cyrillic > 0 && word.cyrillic < word.clusters) ReplaceLookalikes(word.text);
  word.text.toUTF8(sink);
  sink.setNewWord(position, length);
  previous_number = word.number;
  return 1;
}

// Returns how many new words the segment gave. "don't" is one segment: "don" ends at the
// apostrophe and is reported with the place of the whole segment, length 5; "t" runs to the end,
// gets its own start 4 and is dropped as too short.
int SplitSegment(const icu::UnicodeString& segment, icu::BreakIterator& clusters,
                 NormTextSink& sink, int32_t segment_start, int32_t segment_length,
                 bool& previous_number) {
  int made = 0;
  Word word;
  clusters.setText(segment);
  for (int32_t p = clusters.first(), q = clusters.next(); q != icu::BreakIterator::DONE;
       p = q, q = clusters.next()) {
    // A cluster is judged and stored by its first code point; marks that follow inside the cluster
    // do not reach the word.
    const UChar32 c = segment.char32At(p);
    if (!word.cjk && IsCjk(c)) word.cjk = true;
    if (u_isalnum(c)) {
      if (ublock_getCode(c) == UBLOCK_CYRILLIC) ++word.cyrillic;
      word.text.append(c);
      if (word.clusters == 0) word.start = p;
      ++word.clusters;
      if (!u_isdigit(c)) word.number = false;
    } else if (word.clusters > 0) {
      made += FinishWord(word, sink, segment_start, segment_length, previous_number);
      word.Reset();
    }
  }
  if (word.clusters > 0) {
    made += FinishWord(word, sink, segment_start + word.start, word.clusters, previous_number);
  }
  return made;
}

// Turns the chunks' UTF-16 positions into byte offsets in utxt and sets each olen but the
// last one to the byte distance to the next chunk.
void FixPositions(normalized_text* r) {
  // Walks the UTF-8 copy once, counting bytes and UTF-16 units side by side, which works because
  // the chunks are in text order. For "кот нет" the second word has opos 4, reached at byte 7, so
  // the first chunk gets olen 7. Chunks sharing a start get olen 0, except the last of them.
  int k = 0;
  int32_t byte = 0;
  int32_t unit = 0;
  while (byte <= r->ulen && k < r->chunks_used) {
    // Words ended inside one segment share its start, so several chunks may match here.
    while (k < r->chunks_used && r->chunks_pool[k].opos == unit) {
      r->chunks_pool[k].opos = byte;
      if (k > 0) r->chunks_pool[k - 1].olen = byte - r->chunks_pool[k - 1].opos;
      ++k;
    }
    if (byte == r->ulen) break;
    UChar32 c;
    U8_NEXT(r->utxt, byte, r->ulen, c);
    unit += c >= 0 ? U16_LENGTH(c) : 1;
  }
}

}  // namespace

int TextNormalize(const ZAQAllocator* allocator, const char* text, int length,
                  const char* charset, normalized_text* out) {
  if (out == nullptr || text == nullptr || length <= 0) return 0;
  const icu::UnicodeString decoded(text, length, charset != nullptr ? charset : "utf8");
  if (decoded.isBogus()) return 0;

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || words == nullptr) return 0;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || clusters == nullptr) return 0;

  // ICU owns this shared instance, so it is held by a plain pointer and not deleted.
  const icu::Normalizer2* nfkc_cf =
      icu::Normalizer2::getInstance(nullptr, "nfkc_cf", UNORM2_COMPOSE, status);
  if (U_FAILURE(status) || nfkc_cf == nullptr) return 0;
  const icu::UnicodeString normalized = nfkc_cf->normalize(decoded, status);
  if (U_FAILURE(status) || normalized.isBogus() || normalized.isEmpty()) return 0;

  // Whatever the record held is overwritten, not freed, so it must own nothing on entry. From here
  // on the blocks allocated are reachable through out, also when 0 is returned.
  std::memset(out, 0, sizeof(*out));
  // One UTF-16 unit needs at most 3 bytes of UTF-8, so the copy and its NUL always fit.
  const long long utxt_size = 6LL * normalized.length();
  out->utxt = utxt_size > INT_MAX
                  ? nullptr
                  : static_cast<char*>(ZAQRealloc(allocator, nullptr,
                                                  static_cast<size_t>(utxt_size)));
  if (out->utxt == nullptr) {
    LogNoMemory("text_normalize", utxt_size);
    return 0;
  }
  out->ulen = normalized.extract(0, normalized.length(), out->utxt,
                                 static_cast<uint32_t>(utxt_size), "utf8");

  // The iterator refers to the string instead of copying it, so normalized must stay unchanged
  // until the loop ends.
  words->setText(normalized);
  // Made once: building a set from a property costs more than normalising a short text.
  static const WordClasses classes;
  if (!classes.ok) return 0;
  const icu::UnicodeSet& letters = classes.letters;
  const icu::UnicodeSet& digits = classes.digits;
  NormTextSink sink(out, allocator, out->ulen);
  bool previous_number = false;

  int count = 0;
  for (int32_t a = words->first(), b = words->next(); b != icu::BreakIterator::DONE;
       a = b, b = words->next()) {
    if (sink.error() != 0) return 0;
    const icu::UnicodeString segment = normalized.tempSubString(a, b - a);
    if (!letters.containsSome(segment) && !digits.containsSome(segment)) continue;
    const int made = SplitSegment(segment, *clusters, sink, a, b - a, previous_number);
    if (made > 0) count += made;
  }
  if (sink.error() != 0) return 0;
  // Without a word, ntxt stays null and no terminator is written.
  if (out->len > 0) {
    sink.AppendZero();
    if (sink.error() != 0) return 0;
  }
  FixPositions(out);
  return count;
}

}  // namespace txmorph
