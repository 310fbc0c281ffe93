// jusk::collection: an owning array of pointers to items. Items that are objects are
// destroyed through their virtual destructor and freed through the collection's record.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace jusk {

namespace detail {
void ReportNegativeCount();  // "...:209, condition: ncount >= 0"
void ReportEmptySlot();      // "...:216, condition: pitems[ncount]"
void ReportCountNotZero();   // "...:230, condition: ncount == 0"
}  // namespace detail

template <typename T>
class collection {
 public:
  explicit collection(const ZAQAllocator* allocator = nullptr, int32_t growth_step = 16)
      : m_allocator(ZAQResolveAllocator(allocator)),
        m_growth_step(growth_step > 0 ? growth_step : 16) {}
  collection(const collection&) = delete;
  collection& operator=(const collection&) = delete;
  ~collection() { Clear(); }

  int32_t Count() const { return ncount; }
  int32_t Capacity() const { return capacity; }
  const ZAQAllocator* allocator() const { return m_allocator; }

  // Takes ownership of item on success (0). On failure (3) the caller keeps it.
  uint32_t Add(T* item) { return Insert(ncount, item); }
  uint32_t Insert(int32_t index, T* item) {
    if (index < 0 || index > ncount) index = ncount;
    if (ncount == capacity) {
      if (capacity > std::numeric_limits<int32_t>::max() - m_growth_step) {
        return ZAQ_ERROR_NO_MEMORY;
      }
      int32_t new_capacity = capacity + m_growth_step;
      size_t bytes = static_cast<size_t>(new_capacity) * sizeof(T*);
      T** grown = static_cast<T**>(pitems == nullptr ? ZAQMalloc(m_allocator, bytes)
                                                     : ZAQRealloc(m_allocator, pitems, bytes));
      if (grown == nullptr) return ZAQ_ERROR_NO_MEMORY;
      pitems = grown;
      capacity = new_capacity;
    }
    for (int32_t i = ncount; i > index; --i) pitems[i] = pitems[i - 1];
    pitems[index] = item;
    ++ncount;
    return ZAQ_OK;
  }

  // Exchanges the items and records of two collections.
  void Swap(collection& other) noexcept {
    std::swap(pitems, other.pitems);
    std::swap(ncount, other.ncount);
    std::swap(capacity, other.capacity);
    std::swap(m_allocator, other.m_allocator);
    std::swap(m_growth_step, other.m_growth_step);
  }

  // The item, or null for an index outside the collection.
  T* Get(int32_t index) const { return index >= 0 && index < ncount ? pitems[index] : nullptr; }
  T* operator[](int32_t index) const { return Get(index); }

  // Hands the item back to the caller; its slot stays, empty.
  T* Take(int32_t index) {
    if (index < 0 || index >= ncount) return nullptr;
    T* item = pitems[index];
    pitems[index] = nullptr;
    return item;
  }

  // Destroys the item and closes the gap: 1 for an index outside the collection.
  uint32_t Remove(int32_t index) {
    if (index < 0 || index >= ncount) return ZAQ_ERROR_INVALID_ARGUMENT;
    Destroy(pitems[index]);
    for (int32_t i = index; i + 1 < ncount; ++i) pitems[i] = pitems[i + 1];
    --ncount;
    return ZAQ_OK;
  }

  void Clear() {
    if (ncount < 0) detail::ReportNegativeCount();
    while (ncount > 0) {
      --ncount;
      if (pitems[ncount] == nullptr) {
        detail::ReportEmptySlot();
      } else {
        Destroy(pitems[ncount]);
        pitems[ncount] = nullptr;
      }
    }
    if (pitems != nullptr) ZAQFree(m_allocator, pitems);
    pitems = nullptr;
    capacity = 0;
    if (ncount != 0) {
      detail::ReportCountNotZero();
      ncount = 0;
    }
  }

 private:
  void Destroy(T* item) {
    if (item == nullptr) return;
    if constexpr (std::is_class_v<T>) {
      ZAQDelete(m_allocator, item);
    } else {
      ZAQFree(m_allocator, item);
    }
  }

  T** pitems = nullptr;
  int32_t ncount = 0;
  int32_t capacity = 0;
  const ZAQAllocator* m_allocator;
  int32_t m_growth_step;
};

}  // namespace jusk
