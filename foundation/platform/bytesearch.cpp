/*
 * Finds a byte sequence by letting memchr jump to the next possible first byte and confirming the
 * rest with memcmp.
 */
#include "foundation/platform/bytesearch.h"

#include <cstring>

namespace zaq {

const void* memmem(const void* haystack, size_t haystack_length, const void* needle,
                   size_t needle_length) {
  if (needle_length == 0) return haystack;
  if (haystack == nullptr || needle == nullptr || needle_length > haystack_length) return nullptr;
  const auto* hay = static_cast<const unsigned char*>(haystack);
  const auto* pattern = static_cast<const unsigned char*>(needle);
  // The last start at which the needle still fits: lengths 10 and 3 give offset 7, which keeps
  // memcmp inside the haystack.
  const unsigned char* last = hay + (haystack_length - needle_length);
  const unsigned char* at = hay;
  while (at <= last) {
    const void* found = std::memchr(at, pattern[0], static_cast<size_t>(last - at) + 1);
    if (found == nullptr) return nullptr;
    at = static_cast<const unsigned char*>(found);
    if (std::memcmp(at, pattern, needle_length) == 0) return at;
    ++at;
  }
  return nullptr;
}

}  // namespace zaq
