// Unicode text into bytes of the Cyrillic and Western single-byte code pages without the
// code-page library, through built-in reverse tables: the published mapping of each code page
// plus look-alike substitutes for characters it lacks ('?' for the rest).
#pragma once

#include <cstdint>

namespace filtration {

// The byte of a code point in windows-1251 (4), windows-1252 (5), x-mac-cyrillic (11),
// ibm866 (12), koi8-r (13) or iso-8859-5 (16); '?' for other charsets and code points above
// U+FFFF. U+0000 gives 0.
uint8_t codepoint_to_byte(uint32_t code_point, int32_t charset_id);

// The byte of the first character of a UTF-8 text (one to three bytes long); 0 for a null or
// empty text and for a malformed or four-byte sequence.
uint8_t utf8_char_to_byte(const char* text, int32_t charset_id);

// Converts a NUL-terminated UTF-8 text to windows-1251 in its own buffer, at most count
// characters (all when count is negative); a malformed or four-byte sequence ends the
// conversion there. The output is NUL-terminated; the result is its length.
int64_t utf8_to_cp1251_in_place(char* buffer, int64_t count);

// The number of substitutes in a charset's reverse table (0 for a charset without one).
int SingleByteSubstituteCount(int32_t charset_id);

}  // namespace filtration
