// The service's narrow strings.
#pragma once

#include "foundation/strings/testring.h"

namespace ostrel {

// A copy of a C string over the allocator record (null: the library's default). A null or
// empty text gives an empty string; a failed copy throws ZAQErrorException with the string's
// code.
TEString<char> MakeString(const ZAQAllocator* allocator, const char* text);

}  // namespace ostrel
