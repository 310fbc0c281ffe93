// The framework SDK containers that the libraries hand to the host: a string with a short
// inline buffer and a vector, both over a referenced framework allocator, or over the process
// heap when they hold none.
#pragma once

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zaq/obx/interfaces.h"

namespace obx::types {

class bad_allocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

namespace detail {

inline void* Allocate(IAllocator* allocator, size_t bytes) {
  void* block = nullptr;
  if (allocator != nullptr) {
    if (Failed(allocator->Allocate(bytes, &block)) || block == nullptr) throw bad_allocation();
    return block;
  }
  block = std::malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) throw bad_allocation();
  return block;
}

inline result_t Free(IAllocator* allocator, void* block) {
  if (block == nullptr) return errors::kOk;
  if (allocator != nullptr) return allocator->Free(block);
  std::free(block);
  return errors::kOk;
}

inline IAllocator* Retain(IAllocator* allocator) {
  if (allocator != nullptr) allocator->AddRef();
  return allocator;
}

}  // namespace detail

template <typename CharT>
class basic_string_t {
 public:
  using value_type = CharT;
  using size_type = size_t;
  static constexpr size_type kInlineCapacity = 16 / sizeof(CharT) - 1;  // 7 wide, 15 narrow

  explicit basic_string_t(IAllocator* allocator = nullptr) : allocator_(detail::Retain(allocator)) {
    Reset();
  }
  basic_string_t(const CharT* text, IAllocator* allocator = nullptr) : basic_string_t(allocator) {
    assign(text);
  }
  basic_string_t(const CharT* text, size_type length, IAllocator* allocator = nullptr)
      : basic_string_t(allocator) {
    assign(text, length);
  }
  basic_string_t(const basic_string_t& other) : basic_string_t(other.allocator_) {
    assign(other.data_, other.length_);
  }
  basic_string_t(basic_string_t&& other) noexcept : allocator_(other.allocator_) {
    other.allocator_ = nullptr;
    Reset();
    TakeStorage(other);
  }
  basic_string_t& operator=(const basic_string_t& other) {
    if (this != &other) assign(other.data_, other.length_);
    return *this;
  }
  basic_string_t& operator=(basic_string_t&& other) noexcept {
    if (this != &other) {
      FreeStorage();
      std::swap(allocator_, other.allocator_);
      Reset();
      TakeStorage(other);
    }
    return *this;
  }
  basic_string_t& operator=(const CharT* text) { return assign(text); }
  ~basic_string_t() {
    FreeStorage();
    if (allocator_ != nullptr) allocator_->Release();
  }

  basic_string_t& assign(const CharT* text) { return assign(text, Length(text)); }
  basic_string_t& assign(const CharT* text, size_type length) {
    if (text == nullptr) length = 0;
    if (length > capacity_) {
      AssignToNewBlock(text, length);
    } else if (length != 0) {
      std::memmove(data_, text, length * sizeof(CharT));
    }
    length_ = length;
    data_[length_] = 0;
    return *this;
  }
  basic_string_t& append(const CharT* text) { return append(text, Length(text)); }
  basic_string_t& append(const CharT* text, size_type count) {
    if (text == nullptr || count == 0) return *this;
    if (count > max_size() - length_) throw std::length_error("obx::basic_string_t::reserve_extra()");
    if (length_ + count > capacity_) {
      size_type wanted = capacity_ * 2 > length_ + count ? capacity_ * 2 : length_ + count;
      if (wanted > max_size()) wanted = length_ + count;
      CharT* block = NewBlock(wanted);
      std::memcpy(block, data_, length_ * sizeof(CharT));
      std::memcpy(block + length_, text, count * sizeof(CharT));
      Replace(block, wanted);
    } else {
      std::memmove(data_ + length_, text, count * sizeof(CharT));
    }
    length_ += count;
    data_[length_] = 0;
    return *this;
  }
  basic_string_t& append(size_type count, CharT c) {
    for (size_type i = 0; i < count; ++i) append(&c, 1);
    return *this;
  }
  basic_string_t& push_back(CharT c) { return append(&c, 1); }
  basic_string_t& operator+=(const CharT* text) { return append(text); }
  basic_string_t& operator+=(const basic_string_t& other) {
    return append(other.data_, other.length_);
  }
  basic_string_t& operator+=(CharT c) { return append(&c, 1); }

  // New characters are NULs.
  void resize(size_type length) {
    if (length > max_size()) throw std::length_error("obx::basic_string_t::resize_extra_at");
    if (length > length_) {
      reserve(length);
      std::memset(data_ + length_, 0, (length - length_) * sizeof(CharT));
    }
    length_ = length;
    data_[length_] = 0;
  }
  void reserve(size_type capacity) {
    if (capacity > max_size()) throw std::length_error("obx::basic_string_t::reserve_extra()");
    if (capacity <= capacity_) return;
    size_type wanted = capacity_ * 2 > capacity ? capacity_ * 2 : capacity;
    if (wanted > max_size()) wanted = capacity;
    CharT* block = NewBlock(wanted);
    std::memcpy(block, data_, (length_ + 1) * sizeof(CharT));
    Replace(block, wanted);
  }
  void clear() {
    length_ = 0;
    data_[0] = 0;
  }

  const CharT* c_str() const { return data_; }
  const CharT* data() const { return data_; }
  CharT* data() { return data_; }
  size_type size() const { return length_; }
  size_type length() const { return length_; }
  size_type capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  bool is_inline() const { return data_ == inline_; }
  IAllocator* get_allocator() const { return allocator_; }
  static constexpr size_type max_size() {
    return std::numeric_limits<size_type>::max() / sizeof(CharT) / 2 - 1;
  }
  CharT& operator[](size_type i) { return data_[i]; }
  const CharT& operator[](size_type i) const { return data_[i]; }

  int compare(const basic_string_t& other) const {
    size_type n = length_ < other.length_ ? length_ : other.length_;
    for (size_type i = 0; i < n; ++i) {
      if (data_[i] != other.data_[i]) return data_[i] < other.data_[i] ? -1 : 1;
    }
    return length_ == other.length_ ? 0 : (length_ < other.length_ ? -1 : 1);
  }
  friend bool operator==(const basic_string_t& a, const basic_string_t& b) {
    return a.compare(b) == 0;
  }
  friend bool operator==(const basic_string_t& a, const CharT* b) {
    size_type n = Length(b);
    return a.length_ == n && (n == 0 || std::memcmp(a.data_, b, n * sizeof(CharT)) == 0);
  }

 private:
  static size_type Length(const CharT* text) {
    if (text == nullptr) return 0;
    size_type n = 0;
    while (text[n] != 0) ++n;
    return n;
  }
  // Out of line: inlined, GCC 12 warns about copies from short literals it cannot reach.
  __attribute__((noinline)) void AssignToNewBlock(const CharT* text, size_type length) {
    // The text may lie inside this string: copy before the old buffer goes.
    CharT* block = NewBlock(length);
    std::memcpy(block, text, length * sizeof(CharT));
    Replace(block, length);
  }
  void Reset() {
    data_ = inline_;
    length_ = 0;
    capacity_ = kInlineCapacity;
    std::memset(inline_, 0, sizeof inline_);
  }
  CharT* NewBlock(size_type capacity) {
    return static_cast<CharT*>(detail::Allocate(allocator_, (capacity + 1) * sizeof(CharT)));
  }
  // The old buffer is freed after the copy into the new one; the inline one never.
  void Replace(CharT* block, size_type capacity) {
    FreeStorage();
    data_ = block;
    capacity_ = capacity;
  }
  void FreeStorage() {
    if (data_ != inline_) detail::Free(allocator_, data_);
    data_ = inline_;
    capacity_ = kInlineCapacity;
  }
  // Takes other's text (other has this string's former allocator afterwards and is empty).
  void TakeStorage(basic_string_t& other) {
    if (other.data_ == other.inline_) {
      std::memcpy(inline_, other.inline_, sizeof inline_);
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
    }
    length_ = other.length_;
    other.Reset();
  }

  CharT* data_;
  size_type length_;
  size_type capacity_;
  IAllocator* allocator_;
  CharT inline_[16 / sizeof(CharT)];
};

using string_t = basic_string_t<char>;
using wstring_t = basic_string_t<char16_t>;

static_assert(sizeof(string_t) == 48);
static_assert(sizeof(wstring_t) == 48);

template <typename T>
class vector_t {
 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;

  explicit vector_t(IAllocator* allocator = nullptr) : allocator_(detail::Retain(allocator)) {}
  // Room for `capacity` elements. (A throw from a delegating constructor's body runs the
  // destructor, which releases the allocator.)
  vector_t(size_type capacity, IAllocator* allocator) : vector_t(allocator) {
    if (capacity > max_size()) throw std::length_error("construct");
    if (capacity != 0) {
      begin_ = static_cast<T*>(detail::Allocate(allocator_, capacity * sizeof(T)));
      end_ = begin_;
      end_of_storage_ = begin_ + capacity;
    }
  }
  vector_t(const vector_t& other) : vector_t(other.size(), other.allocator_) {
    for (const T& value : other) push_back(value);
  }
  vector_t(vector_t&& other) noexcept
      : begin_(other.begin_), end_(other.end_), end_of_storage_(other.end_of_storage_),
        allocator_(other.allocator_) {
    other.begin_ = other.end_ = other.end_of_storage_ = nullptr;
    other.allocator_ = nullptr;
  }
  vector_t& operator=(const vector_t& other) {
    if (this != &other) {
      vector_t copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // Exchanges with the source, which then destroys this vector's former contents.
  vector_t& operator=(vector_t&& other) noexcept {
    if (this != &other) {
      std::swap(begin_, other.begin_);
      std::swap(end_, other.end_);
      std::swap(end_of_storage_, other.end_of_storage_);
      std::swap(allocator_, other.allocator_);
      other.Destroy();
    }
    return *this;
  }
  ~vector_t() { Destroy(); }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (end_ == end_of_storage_) {
      size_type n = size();
      if (n >= max_size()) throw std::length_error("vector::append");
      size_type wanted = n * 2 > n + 1 ? n * 2 : n + 1;
      if (wanted > max_size()) wanted = n + 1;
      Grow(wanted, std::forward<Args>(args)...);
    } else {
      ::new (static_cast<void*>(end_)) T(std::forward<Args>(args)...);
      ++end_;
    }
    return end_[-1];
  }
  void clear() {
    while (end_ != begin_) (--end_)->~T();
  }

  size_type size() const { return static_cast<size_type>(end_ - begin_); }
  size_type capacity() const { return static_cast<size_type>(end_of_storage_ - begin_); }
  bool empty() const { return begin_ == end_; }
  static constexpr size_type max_size() { return std::numeric_limits<size_type>::max() / sizeof(T) / 2; }
  T& operator[](size_type i) { return begin_[i]; }
  const T& operator[](size_type i) const { return begin_[i]; }
  T* data() { return begin_; }
  const T* data() const { return begin_; }
  iterator begin() { return begin_; }
  iterator end() { return end_; }
  const_iterator begin() const { return begin_; }
  const_iterator end() const { return end_; }
  IAllocator* get_allocator() const { return allocator_; }

 private:
  // The new element is made first (its arguments may refer into the old storage), then the
  // old ones are copied over; a throwing copy destroys what was built and frees the block.
  template <typename... Args>
  void Grow(size_type capacity, Args&&... args) {
    T* block = static_cast<T*>(detail::Allocate(allocator_, capacity * sizeof(T)));
    size_type n = size();
    size_type built = 0;
    bool element_made = false;
    try {
      ::new (static_cast<void*>(block + n)) T(std::forward<Args>(args)...);
      element_made = true;
      for (; built < n; ++built) {
        if constexpr (std::is_nothrow_move_constructible_v<T>) {
          ::new (static_cast<void*>(block + built)) T(std::move(begin_[built]));
        } else {
          ::new (static_cast<void*>(block + built)) T(static_cast<const T&>(begin_[built]));
        }
      }
    } catch (...) {
      for (size_type i = 0; i < built; ++i) block[i].~T();
      if (element_made) block[n].~T();
      detail::Free(allocator_, block);
      throw;
    }
    clear();
    detail::Free(allocator_, begin_);
    begin_ = block;
    end_ = block + n + 1;
    end_of_storage_ = block + capacity;
  }
  void Destroy() {
    clear();
    detail::Free(allocator_, begin_);
    begin_ = end_ = end_of_storage_ = nullptr;
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = nullptr;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* end_of_storage_ = nullptr;
  IAllocator* allocator_ = nullptr;
};

}  // namespace obx::types
