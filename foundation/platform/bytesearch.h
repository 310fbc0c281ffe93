// Byte-sequence search with the C library's memmem contract, for every platform.
#pragma once

#include <cstddef>

namespace zaq {

// The first occurrence of needle in haystack, or null. An empty needle is found at the start;
// a needle longer than the haystack is not found.
const void* memmem(const void* haystack, size_t haystack_length, const void* needle,
                   size_t needle_length);

}  // namespace zaq
