// Character questions of the linguistic processor asked through a slot's charset: of one byte
// of the charset's code page, or in UTF-8 mode of one sequence through the code-page library.
// A character is given by its first byte and its length from CCharSet::CharLength, so that
// the library never reads past a cut sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/filtration/linguistic/charset.h"

namespace filtration {

inline bool CharIsLower(const CCharSet& cs, const char* c) {
  if (cs.utf8()) return cs.txmorph()->is_lower(c) != 0;
  return (cs.classes()[static_cast<uint8_t>(*c)] & kCsLower) != 0;
}

inline bool CharIsUpper(const CCharSet& cs, const char* c) {
  if (cs.utf8()) return cs.txmorph()->is_upper(c) != 0;
  return (cs.classes()[static_cast<uint8_t>(*c)] & kCsUpper) != 0;
}

// In place; UTF-8 case maps never change a sequence's length.
inline void CharToLower(const CCharSet& cs, char* c) {
  if (cs.utf8()) {
    cs.txmorph()->to_lower(c);
  } else {
    *c = static_cast<char>(cs.lower()[static_cast<uint8_t>(*c)]);
  }
}

inline void CharToUpper(const CCharSet& cs, char* c) {
  if (cs.utf8()) {
    cs.txmorph()->to_upper(c);
  } else {
    *c = static_cast<char>(cs.upper()[static_cast<uint8_t>(*c)]);
  }
}

inline bool IsUtf8SoftHyphen(const char* c, size_t n) {
  return n == 2 && static_cast<uint8_t>(c[0]) == 0xC2 && static_cast<uint8_t>(c[1]) == 0xAD;
}

}  // namespace filtration
