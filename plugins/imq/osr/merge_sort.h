// The bottom-up merge sort that line building and shape ordering share: runs of 1, 2, 4, ...
// merged pairwise, the left element taken only when the comparison is negative. Stored
// signatures depend on this exact order, also for comparisons that are never negative.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace OSR {

// 0, or 3 when the merge buffer cannot be allocated (the elements are then untouched).
template <typename T, typename Compare>
uint32_t MergeSort(const ZAQAllocator* allocator, T* data, uint64_t n, Compare compare) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n < 2) return ZAQ_OK;
  T* temp = static_cast<T*>(ZAQMalloc(allocator, n * sizeof(T)));
  if (temp == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (uint64_t width = 1; width < n; width *= 2) {
    for (uint64_t lo = 0; lo + width < n; lo += 2 * width) {
      const uint64_t mid = lo + width, hi = std::min(lo + 2 * width, n);
      uint64_t i = lo, j = mid, k = 0;
      while (i < mid && j < hi) temp[k++] = compare(data[i], data[j]) < 0 ? data[i++] : data[j++];
      while (i < mid) temp[k++] = data[i++];
      while (j < hi) temp[k++] = data[j++];
      std::memcpy(static_cast<void*>(data + lo), temp, k * sizeof(T));
    }
  }
  ZAQFree(allocator, temp);
  return ZAQ_OK;
}

}  // namespace OSR
