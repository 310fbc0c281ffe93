#include "plugins/txmorph/cyrillic_detect.h"

#include <climits>
#include <cstring>

#include <unicode/ucnv.h>

#include "foundation/charset/convert.h"
#include "foundation/charset/double_byte.h"
#include "foundation/codec/byte_order.h"
#include "plugins/txmorph/charsets.h"
#include "plugins/txmorph/convert.h"

namespace txmorph {
namespace {

#include "plugins/txmorph/cyrillic_tables.inc"

static_assert(sizeof(kTrigramSlots) / sizeof(kTrigramSlots[0]) == kTrigramSlotCount);

uint32_t SlotKey(const CyrillicTrigram& slot) {
  return zaq::ReadLE32(reinterpret_cast<const uint8_t*>(slot.trigram));
}

constexpr uint32_t MaxTrigramWeight() {
  uint32_t most = 0;
  for (const CyrillicTrigram& slot : kTrigramSlots) most = slot.weight > most ? slot.weight : most;
  return most;
}
static_assert(MaxTrigramWeight() <= UINT16_MAX, "trigram weights are kept in 16 bits");

}  // namespace

const CyrillicTrigram* CyrillicTrigramSlots() { return kTrigramSlots; }

const uint8_t* CyrillicByteMap(txmorph_charset_id id) {
  switch (id) {
    case TXM_CHARSET_KOI8_R: return kKoi8rMap;
    case TXM_CHARSET_IBM866: return kIbm866Map;
    case TXM_CHARSET_X_MAC_CYRILLIC: return kMacCyrillicMap;
    case TXM_CHARSET_ISO_8859_5: return kIso88595Map;
    default: return nullptr;
  }
}

uint32_t CyrillicTrigramWeight(uint32_t key) {
  uint32_t slot = key % kTrigramSlotCount;
  // The table is less than full, so an empty slot ends every probe sequence.
  while (kTrigramSlots[slot].trigram[0] != '\0') {
    if (SlotKey(kTrigramSlots[slot]) == key) return kTrigramSlots[slot].weight;
    slot = (slot + kTrigramProbeStep) % kTrigramSlotCount;
  }
  return 0;
}

namespace {

constexpr size_t kHypotheses = 5;
constexpr uint32_t kLetters = 32;  // windows-1251 small letters, 0xE0 to 0xFF

constexpr txmorph_charset_id kHypothesisIds[kHypotheses] = {
    TXM_CHARSET_WINDOWS_1251, TXM_CHARSET_KOI8_R, TXM_CHARSET_IBM866,
    TXM_CHARSET_X_MAC_CYRILLIC, TXM_CHARSET_ISO_8859_5};

// What the statistic needs, made once from the trigram table and the byte maps: per code page
// the small letter (1 to 32) of a byte or 0 where it breaks a trigram, and the weight of each
// trigram of letters by index instead of by probing.
struct DetectTables {
  uint8_t letter[kHypotheses][256];
  // A byte that is a letter in no code page: runs of them only reset every hypothesis.
  bool breaks_all[256];
  // ASCII bytes are letters in no code page, so runs of them can be skipped a word at a time.
  bool ascii_breaks_all;
  uint16_t weight[kLetters * kLetters * kLetters];
};

DetectTables MakeDetectTables() {
  DetectTables t{};
  const uint8_t* maps[kHypotheses] = {nullptr, kKoi8rMap, kIbm866Map, kMacCyrillicMap,
                                      kIso88595Map};
  for (size_t h = 0; h < kHypotheses; ++h) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = maps[h] == nullptr ? b : maps[h][b];
      if (c >= 0xC0 && c <= 0xDF) c += 0x20;
      t.letter[h][b] = c >= 0xE0 ? static_cast<uint8_t>(c - 0xE0 + 1) : 0;
    }
  }
  t.ascii_breaks_all = true;
  for (uint32_t b = 0; b < 256; ++b) {
    bool breaks = true;
    for (size_t h = 0; h < kHypotheses; ++h) breaks = breaks && t.letter[h][b] == 0;
    t.breaks_all[b] = breaks;
    if (b < 0x80 && !breaks) t.ascii_breaks_all = false;
  }
  for (uint32_t first = 0; first < kLetters; ++first) {
    for (uint32_t second = 0; second < kLetters; ++second) {
      for (uint32_t third = 0; third < kLetters; ++third) {
        const uint32_t key = (0xE0 + first) | (0xE0 + second) << 8 | (0xE0 + third) << 16;
        const uint32_t weight = CyrillicTrigramWeight(key);
        t.weight[(first * kLetters + second) * kLetters + third] = static_cast<uint16_t>(weight);
      }
    }
  }
  return t;
}

const DetectTables& Tables() {
  static const DetectTables tables = MakeDetectTables();
  return tables;
}

// How many bytes from i on are ASCII and not NUL, up to limit.
size_t AsciiRun(const unsigned char* b, size_t i, size_t limit) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const size_t start = i;
  while (limit - i >= 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    // A high bit, or a zero byte, somewhere in the word.
    if (((w | ((w - kOnes) & ~w)) & kHigh) != 0) break;
    i += 8;
  }
  while (i < limit && b[i] != 0 && b[i] < 0x80) ++i;
  return i - start;
}

// Whether the high bytes of text[from, limit) pair up as a double-byte code page's do.
bool PairsUp(const unsigned char* b, size_t from, size_t limit) {
  return PairsUpAsDoubleByte(reinterpret_cast<const char*>(b) + from, limit - from);
}

// The statistic over text[from, limit); the bytes before from broke every trigram.
txmorph_charset_id ScanCyrillic(const unsigned char* b, size_t from, size_t limit) {
  if (PairsUp(b, from, limit)) return 0;
  const DetectTables& t = Tables();
  // Per hypothesis the letters of the last two bytes (0: none), the weight sum and the hits.
  uint32_t previous[kHypotheses] = {};
  uint32_t before[kHypotheses] = {};
  uint32_t sum[kHypotheses] = {};
  uint32_t hits[kHypotheses] = {};
  size_t i = from;
  while (i < limit) {
    const unsigned char c = b[i];
    if (c == 0) break;
    if (t.breaks_all[c]) {
      // At least this byte: it is neither NUL nor past the limit.
      i += t.ascii_breaks_all && c < 0x80 ? AsciiRun(b, i, limit) : 1;
      for (size_t h = 0; h < kHypotheses; ++h) previous[h] = before[h] = 0;
      continue;
    }
    for (size_t h = 0; h < kHypotheses; ++h) {
      const uint32_t letter = t.letter[h][c];
      if (letter != 0 && previous[h] != 0 && before[h] != 0) {
        const uint32_t weight =
            t.weight[((before[h] - 1) * kLetters + (previous[h] - 1)) * kLetters + (letter - 1)];
        if (weight != 0) {
          sum[h] += weight;
          ++hits[h];
        }
      }
      // A break clears the whole window.
      before[h] = letter != 0 ? previous[h] : 0;
      previous[h] = letter;
    }
    ++i;
  }
  size_t best = kHypotheses;
  uint32_t score = 0;
  for (size_t h = 0; h < kHypotheses; ++h) {
    // The first code page wins ties; the others only by more.
    if (sum[h] > score) {
      best = h;
      score = sum[h];
    }
  }
  return best < kHypotheses && hits[best] >= 10 ? kHypothesisIds[best] : 0;
}

}  // namespace

bool IsPlainlyDoubleByte(const char* text, size_t length) {
  if (text == nullptr) return false;
  const size_t limit = length < kCyrillicScanLimit ? length : kCyrillicScanLimit;
  return PairsUp(reinterpret_cast<const unsigned char*>(text), 0, limit);
}

txmorph_charset_id DetectCyrillicCharset(const char* text, size_t length) {
  if (text == nullptr || length == 0 || text[0] == '\0') return 0;
  const size_t limit = length < kCyrillicScanLimit ? length : kCyrillicScanLimit;
  return ScanCyrillic(reinterpret_cast<const unsigned char*>(text), 0, limit);
}

bool IsNonAsciiUtf8(const char* text, uint64_t length) {
  const uint64_t limit = length < kCyrillicScanLimit ? length : kCyrillicScanLimit;
  // A sequence cut by the examination limit, not by the text's end, counts as whole.
  return ValidNonAsciiUtf8(text, static_cast<size_t>(limit), limit < length);
}

txmorph_charset_id DetectByteOrderMark(const char* text, uint64_t length) {
  if (text == nullptr) return 0;
  // ICU takes a 32-bit length and reads at most five bytes: clamp rather than wrap.
  const auto n = static_cast<int32_t>(length < INT32_MAX ? length : INT32_MAX);
  int32_t signature_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  const char* name = ucnv_detectUnicodeSignature(text, n, &signature_length, &status);
  if (U_FAILURE(status) || name == nullptr) return 0;
  return CharsetId(name);
}

txmorph_charset_id DetectSourceCharset(const char* text, uint64_t length, uint32_t flags) {
  if ((flags & (TXM_DETECT_BOM | TXM_DETECT_CYRILLIC)) == 0) {
    flags |= TXM_DETECT_BOM | TXM_DETECT_CYRILLIC;
  }
  if ((flags & TXM_DETECT_BOM) != 0) {
    const txmorph_charset_id id = DetectByteOrderMark(text, length);
    if (id != 0) return id;
  }
  if ((flags & TXM_DETECT_CYRILLIC) != 0) {
    // UTF-8 Cyrillic also scores in the single-byte statistic (as iso-8859-5, mostly).
    if (text == nullptr) return 0;
    const uint64_t limit = length < kCyrillicScanLimit ? length : kCyrillicScanLimit;
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    // An ASCII start is valid UTF-8 and breaks every trigram: both examinations begin after
    // it, and a text that is ASCII up to its NUL or the limit has no charset to find.
    const size_t from = AsciiRun(b, 0, static_cast<size_t>(limit));
    if (from == limit || b[from] == 0) return 0;
    if (ValidNonAsciiUtf8(text + from, static_cast<size_t>(limit) - from, limit < length)) {
      return TXM_CHARSET_UTF_8;
    }
    return ScanCyrillic(b, from, static_cast<size_t>(limit));
  }
  return 0;
}

}  // namespace txmorph
