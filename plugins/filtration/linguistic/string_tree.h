// A character trie that numbers every distinct string and finds strings again from their
// first character or from their last: exact lookups, and longest-prefix or longest-suffix
// lookups. Every node, child array and string copy lives in one pool, released at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mpool/mpool.h"
#include "zaq/allocator.h"

namespace filtration {

class StringTree {
 public:
  // Directions of Insert and Find.
  static constexpr int kForward = 0;
  static constexpr int kBackward = 1;
  // Insert's failure: no memory, or no number left (numbers are 16-bit).
  static constexpr int kNoRoom = 12;
  static constexpr uint32_t kMaxStrings = 32767;

  struct Node {
    uint8_t character;
    int16_t number;  // of the string ending here, 0 when none
    uint32_t child_count;
    uint32_t child_capacity;
    Node** children;  // ascending by character
  };

  // Null when the pool or the tree cannot be had.
  static StringTree* Create(const ZAQAllocator* allocator);
  static void Destroy(StringTree* tree);

  // 0 when s is new (it gets the next number) or known already; 12 when it cannot be added,
  // and the tree is then as before. Direction 0 walks s from its first character, any other
  // value from its last.
  int Insert(const char* s, int direction);

  // The number of first..last (last inclusive; last < first is the empty text) searched from
  // node: exact, the string's own number or 0; otherwise the number of the longest prefix
  // (forward) or suffix (backward) that was inserted, 0 when none.
  static int Find(const Node* node, const char* first, const char* last, int direction,
                  bool exact);
  // The same over a text and its length, from the root.
  int Find(const char* text, size_t length, int direction, bool exact) const;

  // The string of a number; null for 0 or a number not given out.
  const char* String(uint32_t number) const;
  // The same with its length, kept so that callers need not count it.
  const char* String(uint32_t number, size_t* length) const {
    if (number == 0 || number >= entry_count_) return nullptr;
    *length = entries_[number].length;
    return entries_[number].text;
  }
  // Strings given out, plus the null entry 0 once there is one.
  uint32_t EntryCount() const { return entry_count_; }
  uint64_t LongestLength() const { return longest_; }
  const Node* Root() const { return root_; }

  // Forgets every string and node; the pool keeps its first chunk.
  void Clear();

 private:
  StringTree(const ZAQAllocator* allocator, mpool* pool) : allocator_(allocator), pool_(pool) {}
  ~StringTree() = default;

  Node* NewNode(uint8_t character);
  void ReleaseSubtree(Node* node);
  bool AddChild(Node* parent, uint32_t position, Node* child);

  const ZAQAllocator* allocator_;
  mpool* pool_;
  Node* root_ = nullptr;
  uint64_t longest_ = 0;
  struct Entry {
    const char* text;
    size_t length;
  };
  Entry* entries_ = nullptr;
  uint32_t entry_count_ = 0;
  uint32_t entry_capacity_ = 0;
};

// The longest-suffix search of a tree built backward as a table of states by byte class: one
// step a byte instead of a search among each node's children. Made once the tree no longer
// changes; a tree whose table would pass the room given has none, and the tree is asked.
class SuffixTable {
 public:
  explicit SuffixTable(const ZAQAllocator* allocator) : allocator_(allocator) {}
  SuffixTable(const SuffixTable&) = delete;
  SuffixTable& operator=(const SuffixTable&) = delete;
  ~SuffixTable() { Release(); }

  // The table of the tree's strings as they are now, of at most max_entries entries: false,
  // with no table, when it would be larger or without memory.
  bool Build(const StringTree& tree, uint64_t max_entries);
  void Release();
  bool built() const { return next_ != nullptr; }

  // What tree.Find(text, length, kBackward, false) gives; only while built.
  int Longest(const char* text, size_t length) const {
    int longest = number_[0];
    uint32_t state = 0;
    for (size_t i = length; i > 0; --i) {
      // A byte no string has is class 0, whose column leads nowhere.
      state = next_[state * classes_ + byte_class_[static_cast<uint8_t>(text[i - 1])]];
      if (state == 0) break;
      if (number_[state] != 0) longest = number_[state];
    }
    return longest;
  }

 private:
  const ZAQAllocator* allocator_;
  uint8_t byte_class_[256] = {};
  uint32_t classes_ = 0;
  uint16_t* next_ = nullptr;  // state * classes_ + class: the next state, 0 for none (the root)
  int16_t* number_ = nullptr;  // per state
};

}  // namespace filtration
