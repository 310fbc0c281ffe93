#include "foundation/strings/testring.h"

#include <algorithm>
#include <limits>

#include "foundation/platform/bytesearch.h"

ZAQ_SOURCE_VERSION("lib/VOzazi/EString.h", 2);

namespace {

constexpr int64_t kMinimumCapacity = 16;

template <typename T>
constexpr int64_t MaxUnits() {
  return std::numeric_limits<int64_t>::max() / 4 / static_cast<int64_t>(sizeof(T));
}

bool IsBlank(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* Search(const char* hay, size_t hay_len, const char* needle, size_t needle_len) {
  return static_cast<const char*>(zaq::memmem(hay, hay_len, needle, needle_len));
}

const char16_t* Search(const char16_t* hay, size_t hay_len, const char16_t* needle,
                       size_t needle_len) {
  const char16_t* end = hay + hay_len;
  const char16_t* found = std::search(hay, end, needle, needle + needle_len);
  return found == end ? nullptr : found;
}

}  // namespace

int64_t TEStringNextCapacity(int64_t capacity, int64_t need) {
  int64_t half = capacity / 2;
  if (need < half) {
    int64_t c = capacity;
    while (c > kMinimumCapacity && need < c / 2) c /= 2;
    return c;
  }
  if (need > capacity) {
    int64_t c = capacity != 0 ? capacity : kMinimumCapacity;
    while (c < need) c *= 2;
    return c;
  }
  return capacity;
}

template <typename T>
TEString<T>::TEString(const ZAQAllocator* allocator, const T* text, int64_t length)
    : m_allocator(ZAQResolveAllocator(allocator)) {
  if (text == nullptr) return;
  if (length < 0) length = static_cast<int64_t>(Base::Length(text));
  if (length == 0) return;
  uint32_t code = Set(text, length);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

template <typename T>
TEString<T>::TEString(const TEString& other) : Base(), m_allocator(other.m_allocator) {
  if (other.m_size == 0) return;
  uint32_t code = Set(other.m_data, other.m_size);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

template <typename T>
TEString<T>::TEString(TEString&& other) noexcept : Base(), m_allocator(other.m_allocator) {
  Swap(other);
}

template <typename T>
TEString<T>& TEString<T>::operator=(const TEString& other) {
  if (&other == this) return *this;
  uint32_t code = Set(other.m_data, other.m_size);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
  return *this;
}

template <typename T>
TEString<T>& TEString<T>::operator=(TEString&& other) noexcept {
  if (&other == this) return *this;
  FreeBuffer();
  // The buffer goes with the record that allocated it.
  Swap(other);
  return *this;
}

template <typename T>
TEString<T>::~TEString() {
  FreeBuffer();
}

template <typename T>
void TEString<T>::Swap(TEString& other) noexcept {
  std::swap(this->m_data, other.m_data);
  std::swap(this->m_size, other.m_size);
  std::swap(m_allocated_size, other.m_allocated_size);
  std::swap(m_allocator, other.m_allocator);
}

template <typename T>
void TEString<T>::FreeBuffer() {
  if (m_allocated_size != 0) ZAQFree(m_allocator, this->m_data);
  this->m_data = nullptr;
  this->m_size = 0;
  m_allocated_size = 0;
}

template <typename T>
void TEString<T>::Clear() {
  FreeBuffer();
}

template <typename T>
bool TEString<T>::ReserveUnits(int64_t n) {
  if (n <= 0) {
    FreeBuffer();
    return true;
  }
  if (n >= MaxUnits<T>()) return false;
  const int64_t capacity = m_allocated_size;
  const int64_t new_capacity = TEStringNextCapacity(capacity, n + 1);
  if (new_capacity == capacity && capacity != 0) return true;
  const size_t bytes = static_cast<size_t>(new_capacity) * sizeof(T);
  T* buffer;
  if (capacity != 0) {
    buffer = static_cast<T*>(ZAQRealloc(m_allocator, this->m_data, bytes));
    if (buffer == nullptr) return false;
  } else {
    buffer = static_cast<T*>(ZAQCalloc(m_allocator, bytes));
    if (buffer == nullptr) return false;
    // A borrowed text becomes the string's own.
    if (this->m_data != nullptr) {
      int64_t keep = std::min(this->m_size, new_capacity - 1);
      std::memcpy(buffer, this->m_data, static_cast<size_t>(keep) * sizeof(T));
    }
  }
  this->m_data = buffer;
  m_allocated_size = new_capacity;
  if (this->m_size >= new_capacity) this->m_size = new_capacity - 1;
  this->m_data[this->m_size] = 0;
  return true;
}

template <typename T>
bool TEString<T>::Reserve(int64_t n) {
  if (n <= 0) return ReserveUnits(0);
  return ReserveUnits(std::max(n, this->m_size + 1));
}

template <typename T>
void TEString<T>::Borrow(const T* text, int64_t length) {
  if (Owns(text)) {
    // Its own buffer cannot outlive it: keep a copy instead (unchanged when that fails).
    Set(text, length);
    return;
  }
  FreeBuffer();
  if (text == nullptr) return;
  this->m_data = const_cast<T*>(text);
  this->m_size = length < 0 ? static_cast<int64_t>(Base::Length(text)) : length;
}

template <typename T>
uint32_t TEString<T>::Set(const T* text, int64_t length) {
  if (text == nullptr) {
    FreeBuffer();
    return ZAQ_OK;
  }
  if (length < 0) length = static_cast<int64_t>(Base::Length(text));
  if (Owns(text)) {
    // The buffer may move or shrink under the source: build the copy beside it.
    TEString copy(m_allocator);
    uint32_t code = copy.Set(text, length);
    if (code != ZAQ_OK) return code;
    Swap(copy);
    return ZAQ_OK;
  }
  if (!ReserveUnits(length + 1)) return ZAQ_ERROR_NO_MEMORY;
  std::memmove(this->m_data, text, static_cast<size_t>(length) * sizeof(T));
  this->m_data[length] = 0;
  this->m_size = length;
  return ZAQ_OK;
}

template <typename T>
uint32_t TEString<T>::Append(const T* text, int64_t length) {
  if (length < 0) length = static_cast<int64_t>(Base::Length(text));
  if (length == 0) return ZAQ_OK;
  if (text == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (length >= MaxUnits<T>() - this->m_size) return ZAQ_ERROR_NO_MEMORY;
  const bool own = Owns(text);
  const int64_t offset = own ? text - this->m_data : 0;
  const int64_t total = this->m_size + length;
  if (m_allocated_size < total + 1) {
    if (!ReserveUnits(total + 1)) return ZAQ_ERROR_NO_MEMORY;
  }
  const T* source = own ? this->m_data + offset : text;
  std::memmove(this->m_data + this->m_size, source, static_cast<size_t>(length) * sizeof(T));
  this->m_size = total;
  this->m_data[total] = 0;
  return ZAQ_OK;
}

template <typename T>
void TEString<T>::AppendOrThrow(const T* text) {
  if (text == nullptr || text[0] == 0) return;
  uint32_t code = Append(text, -1);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

template <typename T>
void TEString<T>::AppendCharOrThrow(T c) {
  if (c == 0) return;
  uint32_t code = Append(&c, 1);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

template <typename T>
uint32_t TEString<T>::Resize(int64_t n) {
  if (n < 0) n = 0;
  const int64_t old_size = this->m_size;
  if (!ReserveUnits(n + 1)) return ZAQ_ERROR_NO_MEMORY;
  if (n > old_size) {
    std::memset(this->m_data + old_size, 0, static_cast<size_t>(n - old_size) * sizeof(T));
  }
  this->m_size = n;
  this->m_data[n] = 0;
  return ZAQ_OK;
}

template <typename T>
uint32_t TEString<T>::Truncate(int64_t n) {
  if (n < 0) n = 0;
  if (n >= this->m_size) return ZAQ_OK;
  if (m_allocated_size == 0) return Resize(n);
  this->m_size = n;
  this->m_data[n] = 0;
  return ZAQ_OK;
}

template <typename T>
int64_t TEString<T>::Find(const T* text, int64_t position) const {
  if (this->m_data == nullptr || text == nullptr) return -1;
  if (position < 0) position = 0;
  if (position > this->m_size) return -1;
  size_t needle = Base::Length(text);
  if (needle == 0) return position;
  const T* found =
      Search(this->m_data + position, static_cast<size_t>(this->m_size - position), text, needle);
  return found == nullptr ? -1 : found - this->m_data;
}

template <typename T>
uint32_t TEString<T>::SubString(TEString& destination, int64_t position, int64_t count) const {
  if (destination.m_data == this->m_data) {
    ZAQ_FALSE_CONDITION_INDICATION_LINE(741, "m_data != substr.m_data");
  }
  if (this->m_data != nullptr && position <= this->m_size) {
    if (position < 0) position = 0;
    const int64_t available = this->m_size - position;
    if (count < 0 || count > available) count = available;
    return destination.Set(this->m_data + position, count);
  }
  destination.Clear();
  return ZAQ_ERROR_INVALID_ARGUMENT;
}

template <typename T>
uint32_t TEString<T>::Replace(int64_t position, int64_t count, const T* text) {
  if (position < 0 || count < 0 || text == nullptr || position > this->m_size) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if (count > this->m_size - position) count = this->m_size - position;
  if (Owns(text)) {
    TEString copy(m_allocator);
    if (copy.Set(text, -1) != ZAQ_OK) return ZAQ_ERROR_NO_MEMORY;
    return Replace(position, count, copy.c_str());
  }
  const int64_t length = static_cast<int64_t>(Base::Length(text));
  if (length >= MaxUnits<T>() - this->m_size) return ZAQ_ERROR_NO_MEMORY;
  const int64_t new_size = this->m_size - count + length;
  if (this->m_data == nullptr && new_size == 0) return ZAQ_OK;
  // Growing, or a borrowed text that must become the string's own before it changes.
  if (length > count || m_allocated_size == 0) {
    if (!ReserveUnits(std::max(new_size, this->m_size) + 1)) return ZAQ_ERROR_NO_MEMORY;
  }
  T* d = this->m_data;
  std::memmove(d + position + length, d + position + count,
               static_cast<size_t>(this->m_size - position - count) * sizeof(T));
  std::memcpy(d + position, text, static_cast<size_t>(length) * sizeof(T));
  this->m_size = new_size;
  d[new_size] = 0;
  // A shrink that fails keeps the larger block; the text is already right.
  if (length < count) ReserveUnits(new_size + 1);
  return ZAQ_OK;
}

template <typename T>
uint32_t TEString<T>::Erase(int64_t position, int64_t count) {
  if (position < 0 || count < 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (position >= this->m_size || count == 0) return ZAQ_OK;
  static const T empty[1] = {0};
  return Replace(position, count, empty);
}

template <typename T>
uint32_t TEString<T>::NormalizeSpaces() {
  if (this->m_size == 0) return ZAQ_OK;
  if (m_allocated_size == 0 && !ReserveUnits(this->m_size + 1)) return ZAQ_ERROR_NO_MEMORY;
  T* d = this->m_data;
  int64_t read = 0, write = 0, end = this->m_size;
  while (read < end && IsBlank(d[read])) ++read;
  while (end > read && IsBlank(d[end - 1])) --end;
  while (read < end) {
    if (IsBlank(d[read])) {
      while (IsBlank(d[read])) ++read;
      d[write++] = ' ';
    } else {
      d[write++] = d[read++];
    }
  }
  return Resize(write);
}

template <typename T>
void TEString<T>::Attach(const ZAQAllocator* allocator, T* buffer, int64_t length,
                         int64_t allocated_size) {
  FreeBuffer();
  m_allocator = ZAQResolveAllocator(allocator);
  if (buffer == nullptr) {
    ZAQ_FALSE_CONDITION_INDICATION_LINE(923, "this->m_data != NULL");
    return;
  }
  if (length < 0) length = static_cast<int64_t>(Base::Length(buffer));
  if (allocated_size < 0) allocated_size = length;
  if (allocated_size <= 0) {
    ZAQ_FALSE_CONDITION_INDICATION_LINE(924, "m_allocated_size > 0");
    // The block is ours now and must be freed; it holds at least the terminator.
    allocated_size = length + 1;
  }
  this->m_data = buffer;
  this->m_size = length;
  m_allocated_size = allocated_size;
}

template <typename T>
uint32_t TEString<T>::AddDirEnd() {
  if (this->m_size == 0) return ZAQ_ERROR_INVALID_DATA;
  T last = this->m_data[this->m_size - 1];
  if (last == '\\' || last == '/') return ZAQ_OK;
  const T backslash[2] = {'\\', 0};
  return Append(backslash, 1);
}

template <typename T>
uint32_t TEString<T>::ReplaceWithBackslash(int64_t index, int64_t count) {
  if (index < 0 || count < 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  const T backslash[2] = {'\\', 0};
  return Replace(index, count, backslash);
}

template <typename T>
bool TEString<T>::ReadStream(FILE* file) requires std::is_same_v<T, char> {
  Clear();
  if (file == nullptr || std::ferror(file) || std::feof(file)) return false;
  bool read_any = false;
  for (;;) {
    int c = std::fgetc(file);
    if (c == EOF) break;
    read_any = true;
    if (c == 0) break;
    T ch = static_cast<T>(c);  // T is char; spelled T so every compiler accepts the instantiation
    if (Append(&ch, 1) != ZAQ_OK) return false;
  }
  return read_any || !std::feof(file);
}

template class ConstTEString<char>;
template class ConstTEString<char16_t>;
template class TEString<char>;
template class TEString<char16_t>;
