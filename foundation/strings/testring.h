// The libraries' owning strings. ConstTEString is a view of text owned elsewhere;
// TEString owns a NUL-terminated buffer from its allocator record, whose capacity starts at
// 16 units, doubles to grow and halves to shrink while above 16. A TEString may also borrow a
// text (capacity 0, nothing freed); the first change copies it into a buffer of its own.
// Operations report 0, 1 (bad argument), 2 or 3 (no memory); only the constructors,
// assignment and the ...OrThrow forms throw ZAQErrorException.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

template <typename T>
class ConstTEString {
 public:
  ConstTEString() = default;
  // A view of text; a negative size measures a NUL-terminated text.
  ConstTEString(const T* text, int64_t size) : m_data(const_cast<T*>(text)) {
    m_size = text == nullptr ? 0 : (size < 0 ? static_cast<int64_t>(Length(text)) : size);
  }
  ConstTEString(const ConstTEString&) = default;
  ConstTEString& operator=(const ConstTEString&) = default;
  virtual ~ConstTEString() = default;

  // Bytes of the text (characters for the narrow string).
  virtual int64_t StorageSize() const { return m_size * static_cast<int64_t>(sizeof(T)); }

  const T* data() const { return m_data; }
  // Never null; the text of a view need not be terminated, use size() with it.
  const T* c_str() const { return m_data != nullptr ? m_data : EmptyText(); }
  int64_t size() const { return m_size; }
  int64_t length() const { return m_size; }
  bool empty() const { return m_size == 0; }
  std::basic_string_view<T> view() const { return {c_str(), static_cast<size_t>(m_size)}; }
  const T& operator[](int64_t i) const { return m_data[i]; }

  static size_t Length(const T* text) {
    return text == nullptr ? 0 : std::char_traits<T>::length(text);
  }

 protected:
  static const T* EmptyText() {
    static const T empty[1] = {0};
    return empty;
  }

  T* m_data = nullptr;
  int64_t m_size = 0;
};

// Key order of the maps keyed by strings: units compared unsigned over the common length,
// then the shorter first (so the empty string sorts first and a proper prefix before the
// longer text). Embedded NUL units take part like any other.
template <typename T>
bool operator<(const ConstTEString<T>& a, const ConstTEString<T>& b) {
  if (&a == &b) return false;
  int64_t common = a.size() < b.size() ? a.size() : b.size();
  int c = std::char_traits<T>::compare(a.c_str(), b.c_str(), static_cast<size_t>(common));
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

template <typename T>
bool operator==(const ConstTEString<T>& a, const ConstTEString<T>& b) {
  return a.size() == b.size() &&
         std::char_traits<T>::compare(a.c_str(), b.c_str(), static_cast<size_t>(a.size())) == 0;
}

template <typename T>
class TEString : public ConstTEString<T> {
  using Base = ConstTEString<T>;

 public:
  // An empty string (no buffer) over the record (null: the library's default); with a text,
  // Set(text, length) (negative: measured; 0: no buffer). A failure throws its code.
  explicit TEString(const ZAQAllocator* allocator = nullptr, const T* text = nullptr,
                    int64_t length = -1);
  TEString(const TEString& other);
  TEString(TEString&& other) noexcept;
  TEString& operator=(const TEString& other);
  TEString& operator=(TEString&& other) noexcept;
  ~TEString() override;

  // The capacity in units.
  int64_t StorageSize() const override { return m_allocated_size; }

  int64_t capacity() const { return m_allocated_size; }
  const ZAQAllocator* allocator() const { return m_allocator; }
  bool IsBorrowed() const { return this->m_data != nullptr && m_allocated_size == 0; }
  T* data() { return this->m_data; }
  using Base::data;

  uint32_t Set(const T* text, int64_t length = -1);
  uint32_t Set(const ConstTEString<T>& text) { return Set(text.data(), text.size()); }
  void Clear();
  // Room for n units and the terminator; never cuts the current text (n <= 0 frees the
  // buffer and empties the string). False when the allocator fails; nothing changes then.
  bool Reserve(int64_t n);
  // Refers to text owned elsewhere without copying it; it must outlive the borrowing.
  void Borrow(const T* text, int64_t length = -1);

  uint32_t Append(const T* text, int64_t length = -1);
  uint32_t Append(const ConstTEString<T>& text) { return Append(text.c_str(), text.size()); }
  void AppendOrThrow(const T* text);
  void AppendCharOrThrow(T c);
  uint32_t Resize(int64_t n);
  // Cuts the text to its first n units (below 0: none) and keeps the buffer, unlike Resize:
  // for texts emptied and filled again over and over. A borrowed text becomes a copy.
  uint32_t Truncate(int64_t n);

  // Offset of the first occurrence of text at or after position, or -1.
  int64_t Find(const T* text, int64_t position = 0) const;
  uint32_t SubString(TEString& destination, int64_t position, int64_t count) const;
  uint32_t Replace(int64_t position, int64_t count, const T* text);
  // Removes count units from position (fewer at the end): 1 for negative arguments.
  uint32_t Erase(int64_t position, int64_t count);
  uint32_t NormalizeSpaces();
  // Takes ownership of a buffer allocated through allocator (negative length: measured;
  // negative allocated size: the length).
  void Attach(const ZAQAllocator* allocator, T* buffer, int64_t length, int64_t allocated_size);

  // Paths: one backslash at the end unless there is a separator already (2 when empty).
  uint32_t AddDirEnd();
  uint32_t ReplaceWithBackslash(int64_t index, int64_t count);

  // Narrow strings: the bytes of a C stream up to a NUL byte or the end.
  bool ReadStream(FILE* file) requires std::is_same_v<T, char>;

  void Swap(TEString& other) noexcept;

 private:
  // The capacity policy; keeps at most capacity - 1 units of the current text.
  bool ReserveUnits(int64_t n);
  void FreeBuffer();
  bool Owns(const T* p) const {
    return m_allocated_size != 0 && p >= this->m_data && p < this->m_data + m_allocated_size;
  }

  int64_t m_allocated_size = 0;
  const ZAQAllocator* m_allocator = nullptr;
};

// The capacity the policy gives for a buffer of capacity units that must hold need units.
int64_t TEStringNextCapacity(int64_t capacity, int64_t need);

extern template class ConstTEString<char>;
extern template class ConstTEString<char16_t>;
extern template class TEString<char>;
extern template class TEString<char16_t>;

using TEStringA = TEString<char>;
using TEStringW = TEString<char16_t>;

static_assert(sizeof(TEString<char>) == 40, "vtable, data, size, capacity, allocator");
