#include "plugins/txmorph/cyrillic_detect.h"

#include <climits>

#include <unicode/ucnv.h>

#include "foundation/charset/convert.h"
#include "plugins/txmorph/charsets.h"
#include "plugins/txmorph/convert.h"

namespace txmorph {
namespace {

#include "plugins/txmorph/cyrillic_tables.inc"

static_assert(sizeof(kTrigramSlots) / sizeof(kTrigramSlots[0]) == kTrigramSlotCount);

uint32_t SlotKey(const CyrillicTrigram& slot) {
  const auto* b = reinterpret_cast<const unsigned char*>(slot.trigram);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

struct Hypothesis {
  txmorph_charset_id id;
  const uint8_t* map;  // null: the bytes are windows-1251 already
  uint32_t key;
  uint32_t sum;
  uint32_t hits;
};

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

txmorph_charset_id DetectCyrillicCharset(const char* text, size_t length) {
  if (text == nullptr || length == 0 || text[0] == '\0') return 0;
  Hypothesis h[] = {
      {TXM_CHARSET_WINDOWS_1251, nullptr, 0, 0, 0},
      {TXM_CHARSET_KOI8_R, kKoi8rMap, 0, 0, 0},
      {TXM_CHARSET_IBM866, kIbm866Map, 0, 0, 0},
      {TXM_CHARSET_X_MAC_CYRILLIC, kMacCyrillicMap, 0, 0, 0},
      {TXM_CHARSET_ISO_8859_5, kIso88595Map, 0, 0, 0},
  };
  const size_t limit = length < kCyrillicScanLimit ? length : kCyrillicScanLimit;
  for (size_t i = 0; i < limit; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0) break;
    for (Hypothesis& x : h) {
      uint32_t c = x.map == nullptr ? b : x.map[b];
      if (c == 0xA8 || c == 0xB8) {
        x.key = 0;
      } else {
        if (c >= 0xC0 && c <= 0xDF) c += 0x20;
        x.key = c < 0xE0 ? 0 : (c << 16) | ((x.key >> 8) & 0xFFFF);
      }
      if (x.key != 0) {
        const uint32_t weight = CyrillicTrigramWeight(x.key);
        if (weight != 0) {
          x.sum += weight;
          ++x.hits;
        }
      }
    }
  }
  const Hypothesis* best = h[0].sum != 0 ? &h[0] : nullptr;
  uint32_t score = best != nullptr ? best->sum : 0;
  for (size_t i = 1; i < sizeof(h) / sizeof(h[0]); ++i) {
    if (h[i].sum > score) {
      best = &h[i];
      score = h[i].sum;
    }
  }
  return best != nullptr && best->hits >= 10 ? best->id : 0;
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
    if (IsNonAsciiUtf8(text, length)) return TXM_CHARSET_UTF_8;
    const size_t n = length < SIZE_MAX ? static_cast<size_t>(length) : SIZE_MAX;
    return DetectCyrillicCharset(text, n);
  }
  return 0;
}

}  // namespace txmorph
