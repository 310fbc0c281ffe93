// The string table of name and value pairs in which an entity keeps its header fields and a
// structured field its parameters, in order of appearance. Each pair may name an entry of
// the owner's decoded-words store (1-based; 0 when the value has no decoded form).
#pragma once

#include <climits>
#include <cstring>

#include "zaq/allocator.h"

class MimeFieldList {
 public:
  explicit MimeFieldList(const ZAQAllocator* allocator);
  ~MimeFieldList();
  MimeFieldList(const MimeFieldList&) = delete;
  MimeFieldList& operator=(const MimeFieldList&) = delete;

  // Appends one NUL-terminated string (a name or a value): its offset, or -1 when the
  // table cannot grow. A pair is two calls, name then value.
  int add_string(const char* bytes, int n);
  // Both strings or neither: the pair index, or -1.
  int add_pair(const char* name, int name_length, const char* value, int value_length);
  struct Piece {
    const char* bytes;
    int length;
  };
  // The pair of a folded field: the name, and as its value the pieces one after another. As
  // add_pair.
  int add_pieces(const char* name, int name_length, const Piece* pieces, int count);
  // The pair of a field's line: the name is its first name_length bytes, the value the bytes
  // after the one separator byte that follows them, up to length. As add_pair; inline, as a
  // header block puts most of its fields so.
  int add_line(const char* line, int name_length, int length) {
    if (name_length < 0 || length <= name_length || line == nullptr) return -1;
    // The separator's place takes the name's NUL, so the pair needs one byte more than the line.
    if (length > INT_MAX - 1 - length_ || count_ > INT_MAX - 4) return -1;
    const int text_needed = length_ + length + 1;
    const int pair = count_ / 4;
    char* text = StartPair(text_needed, name_length);
    if (text == nullptr) return -1;
    // One copy for both strings: the line is the name, its separator and the value.
    std::memcpy(text, line, static_cast<size_t>(length));
    text[name_length] = 0;
    text[length] = 0;
    length_ = text_needed;
    return pair;
  }

  // Value of the n-th pair (from 0) whose name matches without regard to case.
  const char* find(const char* name, int* decoded_entry, int n) const;
  // Name of the pair at index, its value and decoded entry through the pointers; null past
  // the end.
  const char* at(int index, const char** value, int* decoded_entry) const {
    if (index < 0 || index >= count_ / 4) return nullptr;
    const int* pair = index_ + 4 * index;
    if (value != nullptr) *value = text_ + pair[2];
    if (decoded_entry != nullptr) *decoded_entry = pair[3];
    return text_ + pair[0];
  }
  // Length of the name of the pair at index (which must exist): its value follows its NUL.
  int name_length(int index) const { return index_[4 * index + 2] - index_[4 * index] - 1; }
  void set_decoded(int index, int entry);
  // Room for text_bytes more bytes of text and pairs more pairs, as far as memory allows
  // (the list grows as it needs all the same).
  void reserve(int text_bytes, int pairs);

  int pair_count() const { return count_ / 4; }
  void clear();

 private:
  // Room for a new pair whose strings end the list's text at text_needed, and its index entry
  // written for a name of name_length bytes: the place of its text, null without memory.
  char* StartPair(int text_needed, int name_length) {
    if ((text_needed > capacity_ || count_ + 4 > index_capacity_) && !Grow(text_needed, count_ + 4))
      return nullptr;
    const int offset = length_;
    int* entry = index_ + count_;
    entry[0] = offset;
    entry[1] = 0;
    entry[2] = offset + name_length + 1;
    entry[3] = 0;
    count_ += 4;
    return text_ + offset;
  }
  // Room for text_needed bytes of text and index_needed index entries; unchanged on failure.
  bool Grow(int text_needed, int index_needed);
  // Appends a string and its index entries into room already there: its offset.
  int Put(const char* bytes, int n);

  const ZAQAllocator* allocator_;
  // Inside the block that index_ starts.
  char* text_ = nullptr;
  int capacity_ = 0;
  int length_ = 0;
  int* index_ = nullptr;
  int index_capacity_ = 0;
  int count_ = 0;
};
