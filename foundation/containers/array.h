// jusk::array: a growable array whose first 256 bytes of elements live inside the object.
// Growth goes through the allocator record; every operation that can fail returns 0, 1 or 3
// and leaves the array as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace jusk {

// The least capacity that growing gives.
template <uint64_t N>
struct ResizeTraits {
  static constexpr uint64_t kMinimumCapacity = N;
};

namespace detail {
// Reports with the lines that the array's texts name.
void ReportInsertFailure();    // "ZAQ_ERROR_INDICATION at %s:389"
void ReportAppendFailure();    // "...:265"
void ReportIndexOutOfRange();  // "...:832, condition: nindex < ncount && nindex >= 0"
}  // namespace detail

template <typename T, typename Ref = T&, typename Traits = ResizeTraits<100>>
class array {
  // Moving elements between storages must not fail, so that growth, insertion and erasure
  // cannot leave a half-moved array behind.
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "jusk::array elements need a noexcept move (or copy) constructor");
  static_assert(alignof(T) <= alignof(std::max_align_t), "the inline storage's alignment");

 public:
  static constexpr size_t kInlineBytes = 256;
  static constexpr uint64_t kInlineCapacity = kInlineBytes / sizeof(T);
  static constexpr size_t kHistorySize = 16;

  explicit array(const ZAQAllocator* allocator = nullptr)
      : m_data(inline_data()),
        m_ncount(0),
        m_capacity(kInlineCapacity),
        m_allocator(ZAQResolveAllocator(allocator)) {}

  // Throws ZAQErrorException with the code of a failed reservation or element copy.
  array(const array& other) : array(other.m_allocator) {
    uint32_t code = reserve(other.m_ncount);
    if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
    try {
      for (uint64_t i = 0; i < other.m_ncount; ++i) {
        new (m_data + i) T(other.m_data[i]);
        ++m_ncount;
      }
    } catch (...) {
      clear();
      throw;
    }
  }

  array(array&& other) noexcept : array(other.m_allocator) { take(other); }

  array& operator=(const array& other) {
    if (this != &other) {
      array copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  array& operator=(array&& other) noexcept {
    if (this != &other) {
      clear();
      m_allocator = other.m_allocator;
      take(other);
    }
    return *this;
  }

  ~array() { clear(); }

  uint64_t size() const { return m_ncount; }
  uint64_t count() const { return m_ncount; }
  bool empty() const { return m_ncount == 0; }
  uint64_t capacity() const { return m_capacity; }
  int32_t last_error() const { return m_last_error; }
  const ZAQAllocator* allocator() const { return m_allocator; }
  bool is_inline() const { return m_data == inline_data(); }
  T* data() { return m_data; }
  const T* data() const { return m_data; }
  T* begin() { return m_data; }
  T* end() { return m_data + m_ncount; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_ncount; }
  // The capacity history, oldest entries overwritten first.
  const uint64_t* capacity_history() const { return m_history; }
  uint64_t capacity_history_next() const { return m_history_next; }

  // The element's address; an index outside the array is reported and gives null.
  T* at(uint64_t index) {
    if (index >= m_ncount) {
      detail::ReportIndexOutOfRange();
      return nullptr;
    }
    return m_data + index;
  }
  const T* at(uint64_t index) const { return const_cast<array*>(this)->at(index); }
  // As at(); an index outside the array is reported and throws code 1.
  T& operator[](uint64_t index) {
    T* p = at(index);
    if (p == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
    return *p;
  }
  const T& operator[](uint64_t index) const { return const_cast<array&>(*this)[index]; }

  uint32_t reserve(uint64_t n) {
    T* block = nullptr;
    uint64_t new_capacity = 0;
    uint32_t code = allocate_for(n, &block, &new_capacity);
    if (code != ZAQ_OK || block == nullptr) return code;
    commit(block, new_capacity);
    return ZAQ_OK;
  }

  // Copies value to index (clamped to the count, so a larger index appends). value may be
  // one of the elements.
  uint32_t insert(uint64_t index, const T& value) {
    if (index > m_ncount) index = m_ncount;
    return emplace_at(index, value);
  }
  uint32_t insert(uint64_t index, T&& value) {
    if (index > m_ncount) index = m_ncount;
    return emplace_at(index, std::move(value));
  }
  uint32_t push_back(const T& value) { return insert(m_ncount, value); }
  uint32_t push_back(T&& value) { return insert(m_ncount, std::move(value)); }

  // Byte arrays: appends count bytes, growing as that many single inserts would (the same
  // capacities), with one copy. A failure leaves the bytes as they were.
  uint32_t append(const void* bytes,
                  uint64_t count) requires(sizeof(T) == 1 && std::is_trivially_copyable_v<T>) {
    if (count == 0) return ZAQ_OK;
    if (bytes == nullptr || count > std::numeric_limits<uint64_t>::max() - m_ncount) {
      m_last_error = ZAQ_ERROR_INVALID_ARGUMENT;
      detail::ReportAppendFailure();
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
    const T* source = static_cast<const T*>(bytes);
    // Bytes of the array itself are found again after it moves.
    const bool own = std::less_equal<const T*>()(m_data, source) &&
                     std::less<const T*>()(source, m_data + m_ncount);
    const uint64_t offset = own ? static_cast<uint64_t>(source - m_data) : 0;
    while (m_capacity < m_ncount + count) {
      uint32_t code = reserve(m_capacity + 1);
      if (code != ZAQ_OK) {
        m_last_error = static_cast<int32_t>(code);
        if (code != ZAQ_ERROR_NO_MEMORY) detail::ReportAppendFailure();
        return code;
      }
    }
    if (own) source = m_data + offset;
    std::memmove(static_cast<void*>(m_data + m_ncount), source, count);
    m_ncount += count;
    m_last_error = 0;
    return ZAQ_OK;
  }

  uint32_t erase(uint64_t index) {
    if (index >= m_ncount) return ZAQ_ERROR_INVALID_ARGUMENT;
    for (uint64_t i = index; i + 1 < m_ncount; ++i) {
      m_data[i].~T();
      new (m_data + i) T(std::move(m_data[i + 1]));
    }
    m_data[m_ncount - 1].~T();
    --m_ncount;
    return ZAQ_OK;
  }

  void clear() {
    destroy_range(0, m_ncount);
    m_ncount = 0;
    if (!is_inline()) ZAQFree(m_allocator, m_data);
    m_data = inline_data();
    set_capacity(kInlineCapacity);
  }

  // Keeps the first n elements and fits the storage to them.
  uint32_t shrink(uint64_t n) {
    if (m_ncount < n) return ZAQ_OK;
    if (is_inline()) {
      destroy_range(n, m_ncount);
      m_ncount = n;
      return ZAQ_OK;
    }
    uint64_t m = std::min(n, m_capacity);
    T* block = inline_data();
    if (m > kInlineCapacity) {
      block = static_cast<T*>(ZAQMalloc(m_allocator, m * sizeof(T)));
      if (block == nullptr) return ZAQ_ERROR_NO_MEMORY;
    }
    destroy_range(n, m_ncount);
    m_ncount = n;
    relocate(block, n);
    ZAQFree(m_allocator, m_data);
    m_data = block;
    set_capacity(m);
    return ZAQ_OK;
  }

  // n elements: the first ones kept, copies of value after them.
  uint32_t resize(uint64_t n, const T& value = T()) {
    m_last_error = 0;
    uint32_t code = n < m_capacity && n <= m_ncount ? shrink(n) : fill_to(n, value);
    m_last_error = static_cast<int32_t>(code);
    return code;
  }

  // Bottom-up merge sort; a negative comparison puts its first argument first, and of two
  // elements that compare equal the one of the later run comes first.
  uint32_t sort(int (*compare)(T a, T b)) requires std::is_trivially_copyable_v<T> {
    if (m_ncount < 2) return ZAQ_OK;
    T* temp = static_cast<T*>(ZAQMalloc(m_allocator, m_ncount * sizeof(T)));
    if (temp == nullptr) return ZAQ_ERROR_NO_MEMORY;
    for (uint64_t width = 1; width < m_ncount; width *= 2) {
      for (uint64_t lo = 0; lo + width < m_ncount; lo += 2 * width) {
        uint64_t mid = lo + width, hi = std::min(lo + 2 * width, m_ncount);
        uint64_t i = lo, j = mid, k = 0;
        while (i < mid && j < hi) {
          if (compare(m_data[i], m_data[j]) < 0) {
            temp[k++] = m_data[i++];
          } else {
            temp[k++] = m_data[j++];
          }
        }
        while (i < mid) temp[k++] = m_data[i++];
        while (j < hi) temp[k++] = m_data[j++];
        std::memcpy(static_cast<void*>(m_data + lo), temp, k * sizeof(T));
      }
    }
    ZAQFree(m_allocator, temp);
    return ZAQ_OK;
  }

  // 1 when value is among the elements, and also when there are none.
  int contains(const T& value) const requires std::is_trivially_copyable_v<T> {
    if (m_ncount == 0) return 1;
    for (const T& e : *this) {
      if (e == value) return 1;
    }
    return 0;
  }

 private:
  T* inline_data() { return reinterpret_cast<T*>(m_inline); }
  const T* inline_data() const { return reinterpret_cast<const T*>(m_inline); }

  template <typename V>
  uint32_t emplace_at(uint64_t index, V&& value) {
    // The element is built first, so a failing copy changes nothing; then room is made.
    alignas(T) unsigned char slot[sizeof(T)];
    T* element;
    try {
      element = new (slot) T(std::forward<V>(value));
    } catch (const ZAQErrorException& e) {
      return m_last_error = e.code(), static_cast<uint32_t>(e.code());
    } catch (const std::bad_alloc&) {
      return m_last_error = ZAQ_ERROR_NO_MEMORY, ZAQ_ERROR_NO_MEMORY;
    }
    if (m_ncount == m_capacity) {
      uint32_t code = m_capacity == std::numeric_limits<uint64_t>::max()
                          ? static_cast<uint32_t>(ZAQ_ERROR_INVALID_ARGUMENT)
                          : reserve(m_capacity + 1);
      m_last_error = static_cast<int32_t>(code);
      if (code != ZAQ_OK) {
        element->~T();
        if (code != ZAQ_ERROR_NO_MEMORY) detail::ReportInsertFailure();
        return code;
      }
    }
    if (index < m_ncount) {
      new (m_data + m_ncount) T(std::move(m_data[m_ncount - 1]));
      for (uint64_t i = m_ncount - 1; i > index; --i) {
        m_data[i].~T();
        new (m_data + i) T(std::move(m_data[i - 1]));
      }
      m_data[index].~T();
    }
    new (m_data + index) T(std::move(*element));
    element->~T();
    ++m_ncount;
    return ZAQ_OK;
  }

  // Steps 1 to 6 of growth: a block for at least n elements, or none when the capacity is
  // enough already.
  uint32_t allocate_for(uint64_t n, T** block, uint64_t* new_capacity) {
    *block = nullptr;
    if (m_capacity >= n) return ZAQ_OK;
    uint64_t step = n >= 512 ? n / 10 : n / 2;
    if (n <= std::numeric_limits<uint64_t>::max() - step) n += step;
    uint64_t capacity = std::max<uint64_t>(n, Traits::kMinimumCapacity);
    if (capacity == m_capacity) return ZAQ_OK;
    if (capacity > std::numeric_limits<uint64_t>::max() / sizeof(T)) {
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
    try {
      *block = static_cast<T*>(
          ZAQAllocateOrThrow(m_allocator, capacity * sizeof(T), __builtin_return_address(0)));
    } catch (...) {
      return ZAQ_ERROR_NO_MEMORY;
    }
    *new_capacity = capacity;
    return ZAQ_OK;
  }

  // The elements move to block, which becomes the storage.
  void commit(T* block, uint64_t new_capacity) noexcept {
    relocate(block, m_ncount);
    if (!is_inline()) ZAQFree(m_allocator, m_data);
    m_data = block;
    set_capacity(new_capacity);
  }

  // Appends copies of value up to n elements; on failure nothing has changed.
  uint32_t fill_to(uint64_t n, const T& value) {
    if (n <= m_ncount) return ZAQ_OK;
    T* block = nullptr;
    uint64_t new_capacity = 0;
    uint32_t code = allocate_for(n, &block, &new_capacity);
    if (code != ZAQ_OK) return code;
    // The copies go to their final place before the old elements move, so a failing copy
    // leaves the old storage as it was. value may be one of the elements: they stay put
    // until every copy is made.
    T* target = block != nullptr ? block : m_data;
    uint64_t made = m_ncount;
    try {
      for (; made < n; ++made) new (target + made) T(value);
    } catch (...) {
      for (uint64_t i = made; i > m_ncount; --i) target[i - 1].~T();
      if (block != nullptr) ZAQFree(m_allocator, block);
      try {
        throw;
      } catch (const ZAQErrorException& e) {
        return static_cast<uint32_t>(e.code());
      } catch (...) {
        return ZAQ_ERROR_NO_MEMORY;
      }
    }
    if (block != nullptr) commit(block, new_capacity);
    m_ncount = n;
    return ZAQ_OK;
  }

  // Moves the first count elements to block (not overlapping the current storage).
  void relocate(T* block, uint64_t count) noexcept {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count != 0) std::memcpy(static_cast<void*>(block), m_data, count * sizeof(T));
    } else {
      for (uint64_t i = 0; i < count; ++i) new (block + i) T(std::move(m_data[i]));
      for (uint64_t i = count; i > 0; --i) m_data[i - 1].~T();
    }
  }

  void destroy_range(uint64_t from, uint64_t to) noexcept {
    for (uint64_t i = to; i > from; --i) m_data[i - 1].~T();
  }

  void set_capacity(uint64_t capacity) {
    m_capacity = capacity;
    m_history[m_history_next] = capacity;
    m_history_next = (m_history_next + 1) % kHistorySize;
  }

  // Steals other's elements; other ends empty and inline.
  void take(array& other) noexcept {
    if (other.is_inline()) {
      for (uint64_t i = 0; i < other.m_ncount; ++i) new (m_data + i) T(std::move(other.m_data[i]));
      m_ncount = other.m_ncount;
      other.destroy_range(0, other.m_ncount);
      other.m_ncount = 0;
      return;
    }
    m_data = other.m_data;
    m_ncount = other.m_ncount;
    set_capacity(other.m_capacity);
    other.m_data = other.inline_data();
    other.m_ncount = 0;
    other.set_capacity(kInlineCapacity);
  }

  alignas(std::max_align_t) unsigned char m_inline[kInlineBytes];
  T* m_data;
  uint64_t m_ncount;
  uint64_t m_capacity;
  const ZAQAllocator* m_allocator;
  int32_t m_last_error = 0;
  uint64_t m_history[kHistorySize] = {};
  uint64_t m_history_next = 0;
};

}  // namespace jusk
