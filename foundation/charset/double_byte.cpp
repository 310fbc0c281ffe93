#include "foundation/charset/double_byte.h"

#include "foundation/charset/convert.h"

namespace {

constexpr int32_t kBig5 = 33;
constexpr int32_t kWindows949 = 40;
constexpr int32_t kShiftJis = 105;
constexpr int32_t kGb18030 = 109;
constexpr int32_t kEucJp = 110;
constexpr int32_t kEucKr = 111;

bool In(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

enum class Grammar { kEuc, kEucJp, kBig5, kShiftJis, kUhc, kGb18030 };

struct Walk {
  uint64_t bad = 0;    // high bytes that start no character
  uint64_t pairs = 0;  // characters of two or more bytes
  uint64_t kana = 0;   // EUC rows 4 and 5: the kana of JIS X 0208
  uint64_t hangul = 0; // EUC rows 16 to 40: KS X 1001's Hangul, GB2312's and JIS's first kanji
  uint64_t upper = 0;  // lead bytes C9 to F7: the later half of GB2312's hanzi, rare in Korean
  uint64_t low_trail = 0;  // Big5 characters whose second byte is below A1
  uint64_t letters = 0;  // pairs of two bytes from C0 on: the letters of the Cyrillic code pages
};

// The length of the character at b[i] under the grammar, 0 when none starts there.
size_t CharacterLength(Grammar g, const unsigned char* b, size_t i, size_t n) {
  const unsigned char c = b[i];
  const unsigned char t = i + 1 < n ? b[i + 1] : 0;
  switch (g) {
    case Grammar::kEucJp:
      if (c == 0x8E && In(t, 0xA1, 0xDF)) return 2;
      if (c == 0x8F && In(t, 0xA1, 0xFE) && i + 2 < n && In(b[i + 2], 0xA1, 0xFE)) return 3;
      [[fallthrough]];
    case Grammar::kEuc:
      return In(c, 0xA1, 0xFE) && In(t, 0xA1, 0xFE) ? 2 : 0;
    case Grammar::kBig5:
      return In(c, 0xA1, 0xF9) && (In(t, 0x40, 0x7E) || In(t, 0xA1, 0xFE)) ? 2 : 0;
    case Grammar::kShiftJis:
      // Single-byte half-width kana are valid, but ordinary text hardly uses them: other code
      // pages' characters read as runs of them, so they count as bad.
      return (In(c, 0x81, 0x9F) || In(c, 0xE0, 0xFC)) && (In(t, 0x40, 0x7E) || In(t, 0x80, 0xFC))
                 ? 2
                 : 0;
    case Grammar::kUhc:
      return In(c, 0x81, 0xFE) && (In(t, 0x41, 0x5A) || In(t, 0x61, 0x7A) || In(t, 0x81, 0xFE))
                 ? 2
                 : 0;
    case Grammar::kGb18030:
      if (!In(c, 0x81, 0xFE)) return 0;
      if (In(t, 0x40, 0x7E) || In(t, 0x80, 0xFE)) return 2;
      if (In(t, 0x30, 0x39) && i + 3 < n && In(b[i + 2], 0x81, 0xFE) && In(b[i + 3], 0x30, 0x39)) {
        return 4;
      }
      return 0;
  }
  return 0;
}

Walk WalkAs(Grammar g, const unsigned char* b, size_t n) {
  Walk w;
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t length = CharacterLength(g, b, i, n);
    if (length == 0) {
      ++w.bad;
      ++i;
      continue;
    }
    ++w.pairs;
    if (c == 0xA4 || c == 0xA5) ++w.kana;
    if (In(c, 0xB0, 0xC8)) ++w.hangul;
    if (In(c, 0xC9, 0xF7)) ++w.upper;
    if (g == Grammar::kBig5 && b[i + 1] < 0xA1) ++w.low_trail;
    if (c >= 0xC0 && b[i + 1] >= 0xC0) ++w.letters;
    i += length;
  }
  return w;
}

// The examined bytes: up to the limit or the first NUL.
size_t Examined(const unsigned char* b, size_t length) {
  const size_t limit = length < kDoubleByteScanLimit ? length : kDoubleByteScanLimit;
  size_t n = 0;
  while (n < limit && b[n] != 0) ++n;
  return n;
}

}  // namespace

bool PairsUpAsDoubleByte(const char* text, size_t length) {
  constexpr uint64_t kMinimumPairs = 16;
  if (text == nullptr) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  uint64_t pairs = 0, lone = 0;
  for (size_t i = 0; i < length;) {
    const unsigned char lead = b[i];
    if (lead == 0) break;
    if (lead < 0x81 || lead == 0xFF) {
      ++i;
      continue;
    }
    const unsigned char trail = i + 1 < length ? b[i + 1] : 0;
    if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE)) {
      ++pairs;
      i += 2;
    } else if (trail >= 0x30 && trail <= 0x39 && i + 3 < length && b[i + 2] >= 0x81 &&
               b[i + 2] <= 0xFE && b[i + 3] >= 0x30 && b[i + 3] <= 0x39) {
      ++pairs;  // a four-byte GB18030 character
      i += 4;
    } else {
      ++lone;
      ++i;
    }
  }
  return pairs >= kMinimumPairs && lone * 20 <= pairs;
}

int32_t DoubleByteCharset(const char* text, size_t length) {
  if (text == nullptr) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  const size_t n = Examined(b, length);
  // UTF-8 pairs up as well: its own test places it.
  if (!PairsUpAsDoubleByte(text, n) || ValidNonAsciiUtf8(text, n, n < length)) return 0;
  const Walk euc = WalkAs(Grammar::kEuc, b, n);
  const Walk euc_jp = WalkAs(Grammar::kEucJp, b, n);
  const Walk big5 = WalkAs(Grammar::kBig5, b, n);
  const Walk sjis = WalkAs(Grammar::kShiftJis, b, n);
  const Walk uhc = WalkAs(Grammar::kUhc, b, n);
  const Walk gb = WalkAs(Grammar::kGb18030, b, n);
  // Cyrillic words of even length pair up too, capitals and small letters alike, but nearly
  // all their pairs are two letters from C0 on; double-byte text has a third or more of its
  // second bytes below C0 and many first bytes too. Such text is left to its single-byte reading.
  if (gb.letters * 10 >= gb.pairs * 9) return 0;
  uint64_t fewest = euc_jp.bad;
  for (const Walk* w : {&big5, &sjis, &uhc, &gb}) fewest = w->bad < fewest ? w->bad : fewest;
  // Korean sets its words apart by blanks between Hangul; Chinese and Japanese do not.
  uint64_t spaced = 0;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (b[i] == ' ' && b[i - 1] >= 0xA1 && b[i + 1] >= 0x81) ++spaced;
  }
  auto korean = [&](const Walk& w) { return spaced * 8 >= w.pairs || w.upper * 10 < w.pairs; };
  if (euc_jp.bad == fewest) {
    // Japanese writes kana about as often as the kanji of the first rows, and more than a
    // tenth of its characters; Korean text uses those rows for jamo now and then.
    const bool kana = 2 * euc_jp.kana >= euc_jp.hangul && euc_jp.kana * 10 >= euc_jp.pairs;
    if (kana || euc.bad > fewest) return kEucJp;
    return korean(euc) ? kEucKr : kGb18030;
  }
  // EUC text reads as Big5 too; Big5's own text has many second bytes below A1.
  if (big5.bad == fewest && big5.low_trail * 10 >= big5.pairs) return kBig5;
  if (sjis.bad == fewest) return kShiftJis;
  if (uhc.bad == fewest && (gb.bad > fewest || korean(uhc))) return kWindows949;
  return kGb18030;
}
