// One short single-byte text into UTF-8 through the code-page library, into the caller's
// buffer: what the linguistic charsets need for their built-in words and folded letters.
#pragma once

#include <cstddef>

#include "zaq/txmorph.h"

namespace filtration {

// The UTF-8 bytes written to out (at most room, no terminator counted); 0 when the library
// refuses the text or the result does not fit. length 0 takes the text up to its NUL.
size_t ConvertToUtf8(txmorph_interface* txmorph, const char* text, size_t length,
                     txmorph_charset_id from, char* out, size_t room);

}  // namespace filtration
