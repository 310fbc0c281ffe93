// Source charset detection: a Unicode byte-order mark, or the trigram statistic that tells the
// five common single-byte Cyrillic code pages apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/txmorph.h"

namespace txmorph {

// One slot of the trigram table: three windows-1251 small letters and a NUL, or "" when empty.
struct CyrillicTrigram {
  char trigram[4];
  uint32_t weight;
};

constexpr uint32_t kTrigramSlotCount = 1987;
constexpr uint32_t kTrigramProbeStep = 118;
constexpr size_t kCyrillicScanLimit = 102400;

// The table and the code page to windows-1251 byte maps, for inspection by tests.
const CyrillicTrigram* CyrillicTrigramSlots();
const uint8_t* CyrillicByteMap(txmorph_charset_id id);  // 13, 12, 11 or 16; else null

// The weight of a key (first letter in the low byte), 0 when absent.
uint32_t CyrillicTrigramWeight(uint32_t key);

// Whether the high bytes of the examined text pair up as a double-byte code page's characters
// (UTF-8 Cyrillic included): such text gets no Cyrillic answer.
bool IsPlainlyDoubleByte(const char* text, size_t length);

// 4, 11, 12, 13 or 16, or 0 when no hypothesis reaches 10 trigram hits or the text is plainly
// double-byte.
txmorph_charset_id DetectCyrillicCharset(const char* text, size_t length);

// True when the bytes the statistic would examine hold non-ASCII text that is valid UTF-8.
bool IsNonAsciiUtf8(const char* text, uint64_t length);

// The id whose signature starts the text, or 0.
txmorph_charset_id DetectByteOrderMark(const char* text, uint64_t length);

}  // namespace txmorph
