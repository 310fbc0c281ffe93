// Character questions of the linguistic processor asked through a slot's charset: of one byte
// of the charset's code page, or in UTF-8 mode of one sequence through the code-page library.
// A character is given by its first byte and its length from CCharSet::CharLength, so that
// the library never reads past a cut sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/filtration/linguistic/charset.h"

namespace filtration {

// The Unicode case of an ASCII character is that of the C locale: ASCII is answered here,
// without a call into the code-page library per character.
inline bool CharIsLower(const CCharSet& cs, const char* c) {
  const auto b = static_cast<uint8_t>(*c);
  if (!cs.utf8()) return (cs.classes()[b] & kCsLower) != 0;
  if (b < 0x80) return b >= 'a' && b <= 'z';
  return cs.txmorph()->is_lower(c) != 0;
}

inline bool CharIsUpper(const CCharSet& cs, const char* c) {
  const auto b = static_cast<uint8_t>(*c);
  if (!cs.utf8()) return (cs.classes()[b] & kCsUpper) != 0;
  if (b < 0x80) return b >= 'A' && b <= 'Z';
  return cs.txmorph()->is_upper(c) != 0;
}

// In place; UTF-8 case maps never change a sequence's length.
inline void CharToLower(const CCharSet& cs, char* c) {
  const auto b = static_cast<uint8_t>(*c);
  if (!cs.utf8()) {
    *c = static_cast<char>(cs.lower()[b]);
  } else if (b < 0x80) {
    if (b >= 'A' && b <= 'Z') *c = static_cast<char>(b + 32);
  } else {
    cs.txmorph()->to_lower(c);
  }
}

inline void CharToUpper(const CCharSet& cs, char* c) {
  const auto b = static_cast<uint8_t>(*c);
  if (cs.utf8()) {
    if (b >= 0x80) {
      cs.txmorph()->to_upper(c);
    } else if (b >= 'a' && b <= 'z') {
      *c = static_cast<char>(b - 32);
    }
  } else {
    *c = static_cast<char>(cs.upper()[b]);
  }
}

inline bool IsUtf8SoftHyphen(const char* c, size_t n) {
  return n == 2 && static_cast<uint8_t>(c[0]) == 0xC2 && static_cast<uint8_t>(c[1]) == 0xAD;
}

}  // namespace filtration
