#include "engine/mime/received_field.h"

#include <arpa/inet.h>

#include <array>
#include <climits>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/mime/mime_chars.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

namespace {

constexpr int kSlots = MimeReceivedField::kItems;

enum TokenClass {
  CLASS_END,
  CLASS_COMMENT_OPEN,
  CLASS_COMMENT_CLOSE,
  CLASS_UNKNOWN,
  CLASS_FROM,
  CLASS_BY,
  CLASS_OPT,
  CLASS_DATE,
  CLASS_WORD,
  CLASS_DOTTED,
  CLASS_LITERAL,
};

enum Section { NO_SECTION, SECTION_FROM, SECTION_BY, SECTION_OPT, SECTION_DATE };

struct Slot {
  int position = -1;
  int length = 0;
  int al = 0;
};

bool IsSeparator(unsigned char c) {
  return (mime_char_class[c] & (MIME_CHAR_BLANK | MIME_CHAR_LINE_END)) != 0;
}
bool IsSkipped(unsigned char c) {
  return (mime_char_class[c] & (MIME_CHAR_BLANK | MIME_CHAR_LINE_END | MIME_CHAR_CONTROL)) != 0;
}
bool IsAtomByte(unsigned char c) {
  return (mime_char_class[c] & (MIME_CHAR_RFC822_SPECIAL | MIME_CHAR_BLANK | MIME_CHAR_LINE_END |
                                MIME_CHAR_CONTROL)) == 0;
}
constexpr bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Letters, digits and "-", looked up rather than compared: every byte of a name is tested.
constexpr auto kWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsAlnum(static_cast<unsigned char>(c)) || c == '-';
  return t;
}();
bool IsWordByte(unsigned char c) { return kWordBytes[c]; }

// What each byte is to an atom, in one table, so the bytes of a name cost one look-up each.
enum AtomKind : unsigned char { kNotAtom = 0, kWordAtom = 1, kOtherAtom = 2, kDotAtom = 3 };
// Built from the MIME class table, which is constant-initialized and so ready here.
const std::array<unsigned char, 256> kAtomKinds = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '.') {
      t[c] = kDotAtom;
    } else if (IsAtomByte(b)) {
      t[c] = IsWordByte(b) ? kWordAtom : kOtherAtom;
    }
  }
  return t;
}();

// Reads the token classes of one Received value; comments open a second level.
class ReceivedTokens {
 public:
  ReceivedTokens(const char* text, int length) : text_(text), length_of_text_(length) {
    level_[0] = {0, length};
  }

  int level() const { return depth_; }
  int start() const { return start_; }
  int length() const { return length_; }

  int next() {
    // A loop, not a call per comment skipped: a field of many comments needs no stack.
    for (;;) {
      const int c = NextOrSkip();
      if (c != kSkipped) return c;
    }
  }

 private:
  static constexpr int kSkipped = -1;

  int NextOrSkip() {
    Range& r = level_[depth_];
    // A local position: the byte reads may alias the range, which would be stored each step.
    int pos = r.pos;
    while (pos < r.end && IsSkipped(Byte(pos))) ++pos;
    r.pos = pos;
    if (r.pos >= r.end) {
      if (depth_ == 0) return CLASS_END;
      depth_ = 0;
      return CLASS_COMMENT_CLOSE;
    }
    const int p = r.pos;
    const unsigned char c = Byte(p);
    start_ = p;
    if (c == '(') {
      const int close = CommentEnd(p, r.end);
      r.pos = close;
      if (depth_ == 1) return kSkipped;  // a comment inside a comment is skipped
      const int inner_end = (close > p + 1 && text_[close - 1] == ')') ? close - 1 : close;
      level_[1] = {p + 1, inner_end};
      depth_ = 1;
      return CLASS_COMMENT_OPEN;
    }
    if (c == '"') {
      r.pos = DelimitedEnd(p, r.end, '"');
      length_ = r.pos - p;
      return CLASS_UNKNOWN;
    }
    if (c == '[') {
      r.pos = DelimitedEnd(p, r.end, ']');
      const int inner_end = text_[r.pos - 1] == ']' && r.pos - 1 > p ? r.pos - 1 : r.pos;
      start_ = p + 1;
      length_ = inner_end - start_;
      if (length_ <= 0) {
        start_ = p;
        length_ = r.pos - p;
        return CLASS_UNKNOWN;
      }
      return CLASS_LITERAL;
    }
    if (!IsAtomByte(c)) {
      r.pos = p + 1;
      length_ = 1;
      if (c == ';' && depth_ == 0) return CLASS_DATE;
      return CLASS_UNKNOWN;
    }
    // An atom, or atoms joined by dots, read once: a name is letters, digits and "-" in
    // pieces that no dot leaves empty.
    bool dotted = false;
    bool name = true;
    const int q = AtomEnd(p, r.end, &dotted, &name);
    r.pos = q;
    length_ = q - p;
    if (q >= r.end && depth_ == 0) return CLASS_END;  // a name pending at the end is dropped
    if (q < r.end) {
      if (!IsSeparator(Byte(q))) return CLASS_UNKNOWN;
      r.pos = q + 1;  // the separator, which the next read would skip first
    }
    if (!name || !IsAlnum(c)) return CLASS_UNKNOWN;
    if (dotted) return CLASS_DOTTED;
    return depth_ == 0 ? Keyword(p, q) : CLASS_WORD;
  }

  struct Range {
    int pos;
    int end;
  };

  unsigned char Byte(int i) const { return static_cast<unsigned char>(text_[i]); }

  // A bit at the place of the range's end within a block, when the end falls inside it.
  static unsigned EndBit(int left) { return left < 16 ? 1u << left : 0u; }

  // The end of the atom (atoms joined by dots) that starts at p: *name falls when a byte
  // is no letter, digit, "-" or dot, or a dot leaves its piece empty; *dotted rises at a dot.
  int AtomEnd(int p, int end, bool* dotted, bool* name) const {
    int q = p;
    // 1 when the byte before q is a dot, or q starts the atom: a dot there leaves a piece
    // empty.
    unsigned after_dot = 1;
#if defined(__SSE2__)
    // Biased so that each range starts at the lowest signed value: one compare a range.
    const __m128i lower_bias = _mm_set1_epi8(static_cast<char>(128 - 'a'));
    const __m128i letters = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i digit_bias = _mm_set1_epi8(static_cast<char>(128 - '0'));
    const __m128i digits = _mm_set1_epi8(static_cast<char>(-128 + 10));
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i dot = _mm_set1_epi8('.');
#endif
    for (;;) {
#if defined(__SSE2__)
      if (q + 16 <= length_of_text_) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_ + q));
        const __m128i letter =
            _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(v, fold), lower_bias), letters);
        const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, digit_bias), digits);
        const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, dash));
        const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dot)));
        const unsigned other =
            (~(static_cast<unsigned>(_mm_movemask_epi8(word)) | dots) & 0xFFFFu) | EndBit(end - q);
        const int n = other != 0 ? __builtin_ctz(other) : 16;
        const unsigned taken = dots & ((1u << n) - 1);
        if (taken != 0) {
          *dotted = true;
          if ((taken & ((taken << 1) | after_dot)) != 0) *name = false;
        }
        q += n;
        if (n > 0) after_dot = (taken >> (n - 1)) & 1;
        if (n == 16) continue;
      }
#endif
      // The bytes of a tail shorter than a block; after a block this byte is known to be
      // neither a name byte nor a dot.
      if (q >= end) return q;
      const unsigned char k = kAtomKinds[Byte(q)];
      if (k == kNotAtom) return q;
      if (k == kOtherAtom) {
        // No name any more, so dots no longer count: the atom runs to its first non-atom byte.
        *name = false;
        while (++q < end && kAtomKinds[Byte(q)] != kNotAtom) {
        }
        return q;
      }
      if (k == kDotAtom) {
        *dotted = true;
        if (after_dot != 0) *name = false;
      }
      after_dot = k == kDotAtom ? 1 : 0;
      ++q;
    }
  }

  // The bytes of a keyword of two to four letters in one word, each with bit 5 set: for a
  // letter of a keyword that matches just the letter in either case.
  static constexpr uint32_t Packed(const char* k, int n) {
    uint32_t w = 0;
    for (int i = 0; i < n; ++i)
      w |= static_cast<uint32_t>(static_cast<unsigned char>(k[i]) | 0x20) << (8 * i);
    return w;
  }

  // A name of two to four bytes as Packed gives it.
  uint32_t PackedName(int p, int n) const {
    uint32_t w = Byte(p) | static_cast<uint32_t>(Byte(p + 1)) << 8;
    if (n > 2) w |= static_cast<uint32_t>(Byte(p + 2)) << 16;
    if (n > 3) w |= static_cast<uint32_t>(Byte(p + 3)) << 24;
    return w | (0x20202020u >> (8 * (4 - n)));
  }

  int Keyword(int p, int q) const {
    const int n = q - p;
    if (n < 2 || n > 4) return CLASS_WORD;
    const uint32_t w = PackedName(p, n);
    switch (n) {
      case 2:
        if (w == Packed("by", 2)) return CLASS_BY;
        return w == Packed("id", 2) ? CLASS_OPT : CLASS_WORD;
      case 3:
        return w == Packed("via", 3) || w == Packed("for", 3) ? CLASS_OPT : CLASS_WORD;
      default:
        if (w == Packed("from", 4)) return CLASS_FROM;
        return w == Packed("with", 4) ? CLASS_OPT : CLASS_WORD;
    }
  }

  int CommentEnd(int p, int end) const {
    int depth = 0;
    for (int i = p; i < end; ++i) {
      i = NextCommentByte(i, end);
      if (i >= end) break;
      const char c = text_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i + 1;
      }
    }
    return end;  // an unclosed comment runs to the end
  }

  // The first "\\", "(" or ")" at or after i, or end: the other bytes of a comment only
  // pass by.
  int NextCommentByte(int i, int end) const {
#if defined(__SSE2__)
    const __m128i escape = _mm_set1_epi8('\\');
    const __m128i open = _mm_set1_epi8('(');
    const __m128i close = _mm_set1_epi8(')');
    for (; i + 16 <= end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_ + i));
      const __m128i parens = _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close));
      const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, escape), parens);
      const int mask = _mm_movemask_epi8(hits);
      if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i < end; ++i) {
      if (text_[i] == '\\' || text_[i] == '(' || text_[i] == ')') return i;
    }
    return end;
  }

  int DelimitedEnd(int p, int end, char close) const {
    for (int i = p + 1; i < end; ++i) {
      i = NextOf(i, end, close);
      if (i >= end) break;
      if (text_[i] == close) return i + 1;
      ++i;  // an escape takes the next byte
    }
    return end;
  }

  // The first "\\" or close at or after i, or end.
  int NextOf(int i, int end, char close) const {
    // The byte after an escape first: a run of escapes would start a block at each.
    if (i < end && (text_[i] == '\\' || text_[i] == close)) return i;
#if defined(__SSE2__)
    const __m128i escape = _mm_set1_epi8('\\');
    const __m128i closing = _mm_set1_epi8(close);
    for (; i + 16 <= length_of_text_; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_ + i));
      const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, escape), _mm_cmpeq_epi8(v, closing));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) | EndBit(end - i);
      if (mask != 0) return i + __builtin_ctz(mask);
    }
#endif
    for (; i < end; ++i) {
      if (text_[i] == '\\' || text_[i] == close) return i;
    }
    return end;
  }

  const char* text_;
  // The blocks read sixteen bytes at a time may run past the end of a comment but not past
  // this; what lies beyond the range is masked off.
  int length_of_text_;
  Range level_[2];
  int depth_ = 0;
  int start_ = 0;
  int length_ = 0;
};

// n bytes from src to dst. The texts are mostly a few bytes long: up to sixteen go as two
// pieces that may overlap, within both spans, rather than through a call.
inline void CopyShort(char* dst, const char* src, int n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(dst, src, static_cast<size_t>(n));
      return;
    }
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
  }
}

struct ReceivedFieldParser {
  ReceivedFieldParser(const char* t, int n) : text(t), length(n) {}
  const char* text;
  int length;
  Slot from[kSlots];
  Slot by[kSlots];
  int first_error = -1;

  void Error(int kind) {
    if (first_error < 0) first_error = kind;
  }

  void Run() {
    if (length <= 0) return;
    ReceivedTokens t(text, length);
    int section = NO_SECTION;
    int comment = 0;
    int tokens = 0;
    int last_slot = -1;
    for (;;) {
      const int c = t.next();
      switch (c) {
        case CLASS_END:
          return;
        case CLASS_COMMENT_OPEN:
          comment = 1;
          continue;
        case CLASS_COMMENT_CLOSE:
          comment = 0;
          continue;
        case CLASS_UNKNOWN:
          Error(MimeReceivedField::UNKNOWN_TOKEN);
          if (comment == 0) return;
          comment = 2;
          continue;
        case CLASS_FROM:
          if (section == NO_SECTION) {
            section = SECTION_FROM;
            tokens = 0;
            last_slot = -1;
            continue;
          }
          break;  // read as a word
        case CLASS_BY:
          if (section == SECTION_FROM) {
            section = SECTION_BY;
            tokens = 0;
            last_slot = -1;
            continue;
          }
          if (section == NO_SECTION) {
            Error(MimeReceivedField::UNEXPECTED_BY);
            return;
          }
          break;
        case CLASS_OPT:
          if (section == NO_SECTION) {
            Error(MimeReceivedField::UNEXPECTED_OPT_INFO);
            return;
          }
          if (section == SECTION_BY) return;
          break;
        case CLASS_DATE:
          if (section == SECTION_BY || section == SECTION_OPT) return;
          Error(MimeReceivedField::UNEXPECTED_DATE);
          return;
        default:
          break;
      }
      // A word, dotted name or literal (keywords out of place included).
      if (section == NO_SECTION) {
        Error(MimeReceivedField::UNEXPECTED_ADDRESS);
        return;
      }
      if (section != SECTION_FROM && section != SECTION_BY) continue;
      Slot* slots = section == SECTION_FROM ? from : by;
      const int place = tokens++;
      if (place >= kSlots) {
        Error(MimeReceivedField::UNEXPECTED_ADDRESS);
        continue;
      }
      if (comment == 2) continue;
      if (place == 0 || comment != 0) {
        const int slot = (place == 0 && comment != 0) ? 1 : last_slot + 1;
        if (slot >= kSlots) continue;
        slots[slot] = {t.start(), t.length(), c == CLASS_LITERAL ? 1 : 0};
        last_slot = slot;
      } else {
        Error(MimeReceivedField::WRONG_ADDRESS_POSITION);
        ++last_slot;
      }
    }
  }
};

}  // namespace

MimeReceivedField::MimeReceivedField(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

MimeReceivedField::~MimeReceivedField() { Clear(); }

void MimeReceivedField::Clear() {
  if (texts_ != nullptr && texts_ != inline_texts_) ZAQFree(allocator_, texts_);
  texts_ = nullptr;
  from = Part{};
  by = Part{};
  error_kind_ = -1;
}

void MimeReceivedField::parse(const char* value, int length) {
  Clear();
  if (value == nullptr) length = 0;
  if (length < 0) {
    const size_t n = std::strlen(value);
    length = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  }
  ReceivedFieldParser parser(value, length);
  parser.Run();
  error_kind_ = parser.first_error;
  // The texts of both parts share one block.
  size_t size = 0;
  for (int i = 0; i < kItems; ++i) {
    if (parser.from[i].position >= 0) size += static_cast<size_t>(parser.from[i].length) + 1;
    if (parser.by[i].position >= 0) size += static_cast<size_t>(parser.by[i].length) + 1;
  }
  if (size == 0) return;
  texts_ = size <= sizeof inline_texts_ ? inline_texts_
                                        : static_cast<char*>(ZAQMalloc(allocator_, size));
  if (texts_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  char* next = texts_;
  auto take = [&](const Slot& slot, Part* part, int i) {
    if (slot.position < 0) return;
    const int n = slot.length;
    CopyShort(next, value + slot.position, n);
    next[n] = 0;
    part->text[i] = next;
    part->al[i] = slot.al;
    next += n + 1;
  };
  for (int i = 0; i < kItems; ++i) {
    take(parser.from[i], &from, i);
    take(parser.by[i], &by, i);
  }
}

void MimeReceivedField::dump(FILE* out) const {
  if (out == nullptr) return;
  auto s = [](const char* t) { return t != nullptr ? t : "Not specified"; };
  std::fprintf(out, "  FROM: domain: %s (al=%d), tcp-info1: %s (al=%d), tcp-info2: %s (al=%d)\n",
               s(from.text[0]), from.al[0], s(from.text[1]), from.al[1], s(from.text[2]),
               from.al[2]);
  if (from.text[ADD_INFO] != nullptr)
    std::fprintf(out, ", add-info: %s (al=%d)\n", from.text[ADD_INFO], from.al[ADD_INFO]);
  std::fprintf(out, "  BY:   domain: %s (al=%d), tcp-info1: %s (al=%d), tcp-info2: %s (al=%d)\n",
               s(by.text[0]), by.al[0], s(by.text[1]), by.al[1], s(by.text[2]), by.al[2]);
}

bool parse_usable_ipv4(const char* text, ScoredIp* out) {
  unsigned char bytes[4];
  if (text == nullptr || inet_pton4(text, bytes) != 1) {
    out->address[0] = 0;
    return false;
  }
  const uint32_t a = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                     (uint32_t{bytes[2]} << 8) | bytes[3];
  const bool unusable = a == 0 || a == 0xffffffffu || (a >> 24) == 127 || (a >> 24) == 10 ||
                        (a & 0xfff00000u) == 0xac100000u || (a & 0xffff0000u) == 0xc0a80000u;
  if (unusable) {
    out->address[0] = 0;
    return false;
  }
  out->address[0] = a;
  out->address[1] = out->address[2] = out->address[3] = 0;
  return true;
}

bool is_special_ipv6(const unsigned char a[16]) {
  static const unsigned char kExact[4][16] = {
      {},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0x20, 0x01, 0x0d, 0xb8},
      {0xfc, 0x00},
  };
  for (const auto& e : kExact)
    if (std::memcmp(a, e, 16) == 0) return true;
  if (a[0] == 0xff) {
    bool zero = true;
    for (int i = 2; i < 16; ++i) zero = zero && a[i] == 0;
    if (zero) return true;
  }
  static const unsigned char kRanges[2][2][16] = {
      {{0xfe, 0x80}, {0xfe, 0xbf}},
      {{0xfe, 0xc0}, {0xfe, 0xff}},
  };
  for (const auto& r : kRanges)
    if (std::memcmp(a, r[0], 16) >= 0 && std::memcmp(a, r[1], 16) <= 0) return true;
  return false;
}

bool parse_usable_ipv6(const char* text, ScoredIp* out) {
  std::memset(out->address, 0, sizeof out->address);
  unsigned char bytes[16];
  if (text == nullptr || inet_pton6(text, bytes) != 1 || is_special_ipv6(bytes)) return false;
  std::memcpy(out->address, bytes, 16);
  return true;
}

bool pick_ip(const MimeReceivedField* field, ScoredIp* records, int k, int n) {
  static const int kOrder[] = {MimeReceivedField::TCP_INFO2, MimeReceivedField::TCP_INFO1,
                               MimeReceivedField::ADD_INFO, MimeReceivedField::DOMAIN};
  constexpr int kBaseScore = 1000;
  constexpr int kLiteralBonus = 100;
  for (const int item : kOrder) {
    const char* text = field->from.text[item];
    if (text == nullptr) continue;
    ScoredIp r{};
    if (parse_usable_ipv4(text, &r)) {
      r.is_ipv6 = false;
    } else if (parse_usable_ipv6(text, &r)) {
      r.is_ipv6 = true;
    } else {
      continue;
    }
    const bool literal = item != MimeReceivedField::DOMAIN && field->from.al[item] != 0;
    r.score = (literal ? kBaseScore + kLiteralBonus : kBaseScore) - n;
    records[k] = r;
    if (k > 0 && !records[k - 1].is_ipv6 && !r.is_ipv6) {
      const uint32_t mask = r.address[0] >= 0x80000000u ? 0xffffff00u : 0xfffffc00u;
      if ((records[k - 1].address[0] & mask) == (r.address[0] & mask)) records[k - 1].score = 0;
    }
    return true;
  }
  return false;
}

namespace {

// 4.4BSD qsort (Bentley and McIlroy) over the records, descending by score: equal scores end
// in the order that algorithm leaves them.
int Cmp(const ScoredIp& a, const ScoredIp& b) { return b.score - a.score; }
void Swap(ScoredIp* a, int i, int j) {
  const ScoredIp t = a[i];
  a[i] = a[j];
  a[j] = t;
}
void VecSwap(ScoredIp* a, int i, int j, int n) {
  for (int k = 0; k < n; ++k) Swap(a, i + k, j + k);
}
int Med3(const ScoredIp* a, int i, int j, int k) {
  return Cmp(a[i], a[j]) < 0 ? (Cmp(a[j], a[k]) < 0 ? j : (Cmp(a[i], a[k]) < 0 ? k : i))
                             : (Cmp(a[j], a[k]) > 0 ? j : (Cmp(a[i], a[k]) < 0 ? i : k));
}
void InsertionSort(ScoredIp* a, int n) {
  for (int m = 1; m < n; ++m)
    for (int l = m; l > 0 && Cmp(a[l - 1], a[l]) > 0; --l) Swap(a, l, l - 1);
}
void BsdQsort(ScoredIp* a, int n) {
  for (;;) {
    if (n < 7) {
      InsertionSort(a, n);
      return;
    }
    int pm = n / 2;
    if (n > 7) {
      int pl = 0;
      int pn = n - 1;
      if (n > 40) {
        const int d = n / 8;
        pl = Med3(a, pl, pl + d, pl + 2 * d);
        pm = Med3(a, pm - d, pm, pm + d);
        pn = Med3(a, pn - 2 * d, pn - d, pn);
      }
      pm = Med3(a, pl, pm, pn);
    }
    Swap(a, 0, pm);
    int pa = 1, pb = 1, pc = n - 1, pd = n - 1;
    bool swapped = false;
    for (;;) {
      int r;
      while (pb <= pc && (r = Cmp(a[pb], a[0])) <= 0) {
        if (r == 0) {
          swapped = true;
          Swap(a, pa++, pb);
        }
        ++pb;
      }
      while (pb <= pc && (r = Cmp(a[pc], a[0])) >= 0) {
        if (r == 0) {
          swapped = true;
          Swap(a, pc, pd--);
        }
        --pc;
      }
      if (pb > pc) break;
      Swap(a, pb++, pc--);
      swapped = true;
    }
    if (!swapped) {
      InsertionSort(a, n);
      return;
    }
    int d = pa < pb - pa ? pa : pb - pa;
    VecSwap(a, 0, pb - d, d);
    d = (pd - pc) < (n - pd - 1) ? (pd - pc) : (n - pd - 1);
    VecSwap(a, pb, n - d, d);
    const int left = pb - pa;
    const int right = pd - pc;
    if (left > 1) BsdQsort(a, left);
    if (right <= 1) return;
    a += n - right;
    n = right;
  }
}

bool SameAddress(const ScoredIp& a, const ScoredIp& b) {
  if (a.is_ipv6 != b.is_ipv6) return false;
  if (!a.is_ipv6) return a.address[0] == b.address[0];
  return std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

}  // namespace

int rank_received_ips(MimeReceivedField* const* fields, int count, ReceivedIp* out, int max) {
  if (fields == nullptr || count <= 0) return 0;
  ScoredIp records[kMaxReceivedIps];
  int found = 0;
  for (int i = 0; i < count && found < kMaxReceivedIps; ++i) {
    if (fields[i] != nullptr && pick_ip(fields[i], records, found, i + 1)) ++found;
  }
  if (found == 0) return 0;
  for (bool again = true; again;) {
    again = false;
    for (int i = 0; i < found && !again; ++i) {
      for (int j = i + 1; j < found; ++j) {
        if (!SameAddress(records[i], records[j])) continue;
        const int drop = records[i].score < records[j].score ? i : j;
        std::memmove(records + drop, records + drop + 1,
                     sizeof(ScoredIp) * static_cast<size_t>(found - drop - 1));
        --found;
        again = true;
        break;
      }
    }
  }
  BsdQsort(records, found);
  const int n = max < found ? (max > 0 ? max : 0) : found;
  for (int i = 0; i < n; ++i) {
    std::memcpy(out[i].address, records[i].address, sizeof out[i].address);
    out[i].is_ipv6 = records[i].is_ipv6;
  }
  return n;
}
