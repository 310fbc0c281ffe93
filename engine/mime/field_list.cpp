/*
 * Keeps name and value strings as NUL-terminated text in one buffer, with an index of two ints a
 * string: its offset and a decoded entry number. A name and its value thus take four index slots,
 * which find and set_decoded rely on. Index and text share one allocation; the adding methods
 * check sizes and get room through Grow or StartPair before they write, and growth moves both
 * parts, so pointers returned by find do not survive it.
 */
#include "engine/mime/field_list.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "engine/mime/mime_chars.h"
#include "foundation/core/memory.h"

namespace {
constexpr int kInitialText = 256;
constexpr int kInitialIndex = 64;

// Geometric growth keeps appending linear; the result never exceeds INT_MAX.
int GrownCapacity(int current, int needed, int minimum) {
  // Counting in long long lets the doubling pass INT_MAX without overflow before it is clamped.
  // From 256, a need of 1000 gives 1024.
  long long c = current < minimum ? minimum : current;
  while (c < needed) c *= 2;
  return c > INT_MAX ? INT_MAX : static_cast<int>(c);
}
}  // namespace

MimeFieldList::MimeFieldList(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

// text_ points into the block that starts at index_, so this one call releases both.
MimeFieldList::~MimeFieldList() { ZAQFree(allocator_, index_); }

// Keeps the block and its capacities, so a refill of similar size needs no allocation.
void MimeFieldList::clear() {
  length_ = 0;
  count_ = 0;
}

// On failure nothing has changed. On success strings handed out earlier are gone, and input that
// points into this list's own text would be too.
bool MimeFieldList::Grow(int text_needed, int index_needed) {
  if (text_needed <= capacity_ && index_needed <= index_capacity_) return true;
  const int text_cap = text_needed <= capacity_ ? capacity_
                                                : GrownCapacity(capacity_, text_needed, kInitialText);
  const int index_cap = index_needed <= index_capacity_
                            ? index_capacity_
                            : GrownCapacity(index_capacity_, index_needed, kInitialIndex);
  if (text_cap < text_needed || index_cap < index_needed ||
      static_cast<size_t>(index_cap) > (SIZE_MAX - static_cast<size_t>(text_cap)) / sizeof(int))
    return false;
  // The index and the text share one block: the index first, then the text.
  const size_t index_bytes = static_cast<size_t>(index_cap) * sizeof(int);
  // A new block is needed even if just the index grows, because the text begins right behind it
  // and has to shift.
  auto* block = static_cast<unsigned char*>(
      ZAQMalloc(allocator_, index_bytes + static_cast<size_t>(text_cap)));
  if (block == nullptr) return false;
  auto* index = reinterpret_cast<int*>(block);
  char* text = reinterpret_cast<char*>(block + index_bytes);
  if (count_ > 0) std::memcpy(index, index_, static_cast<size_t>(count_) * sizeof(int));
  if (length_ > 0) std::memcpy(text, text_, static_cast<size_t>(length_));
  ZAQFree(allocator_, index_);
  index_ = index;
  text_ = text;
  index_capacity_ = index_cap;
  capacity_ = text_cap;
  return true;
}

// Inline: a header block puts two strings a field.
inline int MimeFieldList::Put(const char* bytes, int n) {
  // Checks nothing: the caller must have secured n + 1 text bytes and two index slots.
  const int offset = length_;
  index_[count_++] = offset;
  // Zero stands for no decoded form until set_decoded stores a number.
  index_[count_++] = 0;
  if (n > 0) std::memcpy(text_ + length_, bytes, static_cast<size_t>(n));
  length_ += n;
  text_[length_++] = 0;
  return offset;
}

// Returns the string's offset in the text, not a pair number. As find steps through the index in
// fours, strings have to be added in twos, name before value.
int MimeFieldList::add_string(const char* bytes, int n) {
  if (n < 0 || (n > 0 && bytes == nullptr)) return -1;
  // Written as subtractions from INT_MAX so that the test itself cannot overflow.
  if (n > INT_MAX - 1 - length_ || count_ > INT_MAX - 2) return -1;
  if (!Grow(length_ + n + 1, count_ + 2)) return -1;
  return Put(bytes, n);
}

int MimeFieldList::add_pair(const char* name, int name_length, const char* value,
                            int value_length) {
  if (name_length < 0 || value_length < 0) return -1;
  // The first comparison keeps the sum in the second within int, so their order matters.
  if (name_length > INT_MAX - 2 - value_length ||
      name_length + value_length + 2 > INT_MAX - length_ || count_ > INT_MAX - 4)
    return -1;
  if ((name_length > 0 && name == nullptr) || (value_length > 0 && value == nullptr)) return -1;
  const int text_needed = length_ + name_length + value_length + 2;
  // The growth is a call only when the room is short: a reserved block has it.
  if ((text_needed > capacity_ || count_ + 4 > index_capacity_) && !Grow(text_needed, count_ + 4))
    return -1;
  // Taken before Put advances count_. On an empty list, "To" and "x" become pair 0 with index {0,
  // 0, 3, 0} and 5 bytes of text.
  const int pair = count_ / 4;
  Put(name, name_length);
  Put(value, value_length);
  return pair;
}

// Joins the pieces into one value without an intermediate copy. All pieces are checked and added
// up first, so a bad one is refused before anything is written.
int MimeFieldList::add_pieces(const char* name, int name_length, const Piece* pieces, int count) {
  if (name_length < 0 || (name_length > 0 && name == nullptr) || count < 0) return -1;
  long long size = static_cast<long long>(name_length) + 2;
  for (int k = 0; k < count; ++k) {
    if (pieces[k].length < 0 || (pieces[k].length > 0 && pieces[k].bytes == nullptr)) return -1;
    size += pieces[k].length;
  }
  if (size > INT_MAX - length_ || count_ > INT_MAX - 4) return -1;
  const int text_needed = length_ + static_cast<int>(size);
  const int pair = count_ / 4;
  char* text = StartPair(text_needed, name_length);
  if (text == nullptr) return -1;
  if (name_length > 0) std::memcpy(text, name, static_cast<size_t>(name_length));
  text += name_length;
  *text++ = 0;
  for (int k = 0; k < count; ++k) {
    if (pieces[k].length > 0)
      std::memcpy(text, pieces[k].bytes, static_cast<size_t>(pieces[k].length));
    text += pieces[k].length;
  }
  *text = 0;
  length_ = text_needed;
  return pair;
}

const char* MimeFieldList::find(const char* name, int* decoded_entry, int n) const {
  if (name == nullptr || n < 0) return nullptr;
  for (int i = 0; i + 3 < count_; i += 4) {
    // n counts down only on a matching name, since the right side runs only then. With n = 1 the
    // second field of that name is returned.
    if (MimeStrEqualNoCase(text_ + index_[i], name) && n-- == 0) {
      if (decoded_entry != nullptr) *decoded_entry = index_[i + 3];
      return text_ + index_[i + 2];
    }
  }
  return nullptr;
}

void MimeFieldList::set_decoded(int index, int entry) {
  // Slot 3 of the four belongs to the value; for pair 2 that is index_[11]. Numbers outside the
  // list are ignored.
  if (index >= 0 && index < count_ / 4) index_[4 * index + 3] = entry;
}

void MimeFieldList::reserve(int text_bytes, int pairs) {
  if (text_bytes < 0 || pairs < 0) return;
  // text_bytes leaves out the terminators, so two a pair are added. On an empty list, 300 bytes
  // and 10 pairs ask for 320 bytes and 40 slots, which Grow rounds to 512 and 64.
  const long long text = static_cast<long long>(length_) + text_bytes + 2LL * pairs;
  const long long index = static_cast<long long>(count_) + 4LL * pairs;
  if (text > INT_MAX || index > INT_MAX) return;
  // The result is dropped because this is just a hint: later adds check the room themselves.
  Grow(static_cast<int>(text), static_cast<int>(index));
}
