#include "ostrel/strings.h"

namespace ostrel {

TEString<char> MakeString(const ZAQAllocator* allocator, const char* text) {
  // The constructor copies, and throws the code of a failed copy.
  return TEString<char>(allocator, text);
}

}  // namespace ostrel
