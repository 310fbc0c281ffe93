#include "engine/mime/field_list.h"

#include <climits>
#include <cstring>

#include "engine/mime/mime_chars.h"
#include "foundation/core/memory.h"

namespace {
constexpr int kInitialText = 256;
constexpr int kInitialIndex = 64;

// Geometric growth keeps appending linear; the result never exceeds INT_MAX.
int GrownCapacity(int current, int needed, int minimum) {
  long long c = current < minimum ? minimum : current;
  while (c < needed) c *= 2;
  return c > INT_MAX ? INT_MAX : static_cast<int>(c);
}
}  // namespace

MimeFieldList::MimeFieldList(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

MimeFieldList::~MimeFieldList() {
  ZAQFree(allocator_, text_);
  ZAQFree(allocator_, index_);
}

void MimeFieldList::clear() {
  length_ = 0;
  count_ = 0;
}

bool MimeFieldList::GrowText(int needed) {
  if (needed <= capacity_) return true;
  const int cap = GrownCapacity(capacity_, needed, kInitialText);
  if (cap < needed) return false;
  auto* grown = static_cast<char*>(ZAQRealloc(allocator_, text_, static_cast<size_t>(cap)));
  if (grown == nullptr) return false;
  std::memset(grown + capacity_, 0, static_cast<size_t>(cap - capacity_));
  text_ = grown;
  capacity_ = cap;
  return true;
}

bool MimeFieldList::GrowIndex(int needed) {
  if (needed <= index_capacity_) return true;
  const int cap = GrownCapacity(index_capacity_, needed, kInitialIndex);
  if (cap < needed || static_cast<size_t>(cap) > SIZE_MAX / sizeof(int)) return false;
  auto* grown =
      static_cast<int*>(ZAQRealloc(allocator_, index_, static_cast<size_t>(cap) * sizeof(int)));
  if (grown == nullptr) return false;
  index_ = grown;
  index_capacity_ = cap;
  return true;
}

int MimeFieldList::add_string(const char* bytes, int n) {
  if (n < 0 || (n > 0 && bytes == nullptr)) return -1;
  if (n > INT_MAX - 1 - length_ || count_ > INT_MAX - 2) return -1;
  if (!GrowText(length_ + n + 1) || !GrowIndex(count_ + 2)) return -1;
  const int offset = length_;
  index_[count_++] = offset;
  index_[count_++] = 0;
  if (n > 0) std::memcpy(text_ + length_, bytes, static_cast<size_t>(n));
  length_ += n;
  text_[length_++] = 0;
  return offset;
}

int MimeFieldList::add_pair(const char* name, int name_length, const char* value,
                            int value_length) {
  if (name_length < 0 || value_length < 0) return -1;
  if (name_length > INT_MAX - 2 - value_length ||
      name_length + value_length + 2 > INT_MAX - length_ || count_ > INT_MAX - 4)
    return -1;
  if (!GrowText(length_ + name_length + value_length + 2) || !GrowIndex(count_ + 4)) return -1;
  const int pair = count_ / 4;
  if (add_string(name, name_length) < 0 || add_string(value, value_length) < 0) return -1;
  return pair;
}

const char* MimeFieldList::find(const char* name, int* decoded_entry, int n) const {
  if (name == nullptr || n < 0) return nullptr;
  for (int i = 0; i + 3 < count_; i += 4) {
    if (MimeStrEqualNoCase(text_ + index_[i], name) && n-- == 0) {
      if (decoded_entry != nullptr) *decoded_entry = index_[i + 3];
      return text_ + index_[i + 2];
    }
  }
  return nullptr;
}

const char* MimeFieldList::at(int index, const char** value, int* decoded_entry) const {
  if (index < 0 || index >= count_ / 4) return nullptr;
  const int* pair = index_ + 4 * index;
  if (value != nullptr) *value = text_ + pair[2];
  if (decoded_entry != nullptr) *decoded_entry = pair[3];
  return text_ + pair[0];
}

void MimeFieldList::set_decoded(int index, int entry) {
  if (index >= 0 && index < count_ / 4) index_[4 * index + 3] = entry;
}
