/*
 * Builds the table of class bits for the 256 byte values at compile time and lays it out as the
 * plain array that ClassAt-style lookups index by unsigned byte. A byte may have several bits, and
 * callers test them with a mask.
 */
#include "engine/mime/mime_chars.h"

#include <array>

namespace {

constexpr bool In(const char* set, int c) {
  for (const char* p = set; *p != 0; ++p) {
    // The set's closing NUL is not a member, so byte 0 gets no class.
    if (static_cast<unsigned char>(*p) == c) return true;
  }
  return false;
}

constexpr std::array<int, 256> BuildTable() {
  std::array<int, 256> t{};
  // Bytes from 128 up keep 0, so they belong to no class.
  for (int c = 0; c < 128; ++c) {
    int v = 0;
    // Tab, CR and LF are among these, so they carry this bit beside their blank or line-end one.
    const bool control = (c >= 1 && c <= 31) || c == 127;
    if (In("()<>,;:\\\".[]@", c)) v |= MIME_CHAR_RFC822_SPECIAL;
    if (c == ' ' || c == '\t') v |= MIME_CHAR_BLANK;
    if (c == '\r' || c == '\n') v |= MIME_CHAR_LINE_END;
    if (control) v |= MIME_CHAR_CONTROL;
    if (In("()<>,;:\\\"/[]?=@", c)) v |= MIME_CHAR_TSPECIAL;
    if (c >= '0' && c <= '9') v |= MIME_CHAR_DIGIT | MIME_CHAR_HEX;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) v |= MIME_CHAR_HEX;
    if (control || c == ' ' || In("(),/:;<=>?[\\]{}@\"", c)) v |= MIME_CHAR_NOT_TOKEN;
    t[c] = v;
  }
  return t;
}

constexpr std::array<int, 256> kTable = BuildTable();

}  // namespace

const int mime_char_class[256] = {
#define ROW(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], \
               kTable[i + 5], kTable[i + 6], kTable[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};
