// ASCII text that a conversion leaves as it is, so that callers can skip the code-page
// plug-in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zaq/txmorph.h"

// Charsets (txmorph numbers) whose converters read and write each of the 128 ASCII bytes as
// itself. The IBM PC code pages are left out: ICU moves some of their control bytes.
inline bool CharsetKeepsAscii(int32_t id) {
  switch (id) {
    case TXM_CHARSET_US_ASCII:
    case 3:   // iso-8859-2
    case TXM_CHARSET_WINDOWS_1251:
    case TXM_CHARSET_WINDOWS_1252:
    case TXM_CHARSET_KOI8_R:
    case 15:  // iso-8859-2
    case TXM_CHARSET_ISO_8859_5:
    case TXM_CHARSET_UTF_8:
    case 28:  // iso-8859-15
    case 29:  // windows-1252
    case 34:  // windows-1250
      return true;
    default:
      return false;
  }
}

// Every byte below 0x80, eight at a time.
inline bool IsAllAscii(const char* text, size_t length) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, text + i, 8);
    if ((w & kHigh) != 0) return false;
  }
  for (; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

// Every byte below 0x80 and no "+" first: a detector reads "+/v" at the start as UTF-7's
// byte-order mark, the only one written in ASCII.
inline bool IsAsciiThatStays(const char* text, size_t length) {
  if (text == nullptr || length == 0 || text[0] == '+') return false;
  return IsAllAscii(text, length);
}
