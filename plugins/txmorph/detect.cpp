#include "plugins/txmorph/convert.h"

namespace txmorph {

// Detection by byte-order mark and Cyrillic statistics is a component of its own that is not
// part of this library yet: until it is, nothing is detected and a given source charset stays.
txmorph_charset_id DetectSourceCharset(const char*, uint64_t, uint32_t) { return 0; }

}  // namespace txmorph
