// The approximate-match trie behind the type-10, type-12 and lexem sections: one compressed
// sub-trie per sequence length, 1-based ids in insertion order, a banded edit distance. A
// serialised tree is searched in place; its records are stored data and are checked before
// use.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/sync/rwlock.h"
#include "plugins/imq/osr/segment.h"
#include "plugins/imq/search/serializable.h"
#include "zaq/imq.h"

namespace imq {

// How the elements of one kind are sized and compared.
struct ElementKind {
  uint32_t size;
  bool (*same)(const uint8_t* a, const uint8_t* b);
};

// One node built in memory; the label is owned.
struct BaseTrieNode {
  int32_t start = 0;  // 1-based position of the label's first element; 0 for buckets
  int32_t value = 0;  // a leaf's id; a bucket's sequence length
  std::vector<uint8_t> label;
  BaseTrieNode* parent = nullptr;
  BaseTrieNode* child = nullptr;
  BaseTrieNode* sibling = nullptr;
  uint64_t offset = 0;  // while serialising
};

// Remembered answers by query checksum, a skip list of at most 11 levels; starts empty again
// once full, since every session of a loaded base shares it.
class SearchMemo {
 public:
  static constexpr size_t kCapacity = 65536;
  static constexpr int kLevels = 11;
  explicit SearchMemo(const ZAQAllocator* allocator);
  ~SearchMemo();
  SearchMemo(const SearchMemo&) = delete;
  SearchMemo& operator=(const SearchMemo&) = delete;
  bool Find(uint64_t key, int32_t* out);
  void Add(uint64_t key, int32_t value);  // an existing key keeps its value
  size_t size();

 private:
  struct Entry {
    uint64_t key;
    int32_t value;
    Entry* next[kLevels];
  };
  int Level();  // level l or more with probability 2^-l, from a 15-bit generator of its own
  void Clear();

  mt::ReadWriteLockHolder lock_;
  Entry head_{};
  size_t count_ = 0;
  uint32_t seed_;
};

// Saved and loaded like every structure, searched through ISearch.
class SearchableStructure : public SimpleSerializableClass, public ISearch {};

class TrieCore : public Serializable<SearchableStructure> {
 public:
  static constexpr uint32_t kRecord = 28;

  TrieCore(const ZAQAllocator* allocator, uint32_t section_id, bool memo, ElementKind kind);
  ~TrieCore() override;

  int32_t Insert(const IMQSequence* sequence) override;
  int32_t Search(const IMQSequence* sequence) override;
  int64_t Serialize(void* buffer) override;
  // A buffer without its size cannot be checked: use Open.
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override;
  bool IsValid() override;
  int LoadFromSection(fstorage_section* section) override;

  // Reads the tree in place from a buffer that outlives it: the root record's size, or -1.
  int64_t Open(const void* buffer, uint64_t size);
  bool loaded() const { return buffer_ != nullptr; }

  int32_t DefaultTolerance = 0;
  int32_t DistancePercent = -1;
  int32_t LengthPercent = -1;

  // The code of the last Search or Insert: 0, 3 no memory, 13 corrupted tree (or, for an
  // Insert, no 32-bit id left for a new sequence), 255.
  int last_code() const { return last_code_; }
  size_t memo_size() { return memo_.size(); }
  const BaseTrieNode* root() const { return root_; }
  // Every stored sequence with its id, in id order (a loaded tree is first read into memory):
  // 0, or the code of a damaged tree.
  struct Stored {
    int32_t id;
    std::vector<uint8_t> elements;
  };
  int Sequences(std::vector<Stored>* out);
  uint32_t element_size() const { return kind_.size; }

 protected:
  int InsertCode(const uint8_t* elements, uint32_t count, int32_t* id);

 private:
  struct View;
  bool ReadRecord(uint64_t offset, View* out) const;
  bool Fetch(uint64_t handle, View* out) const;
  int Walk(const uint8_t* query, uint32_t count, int32_t* result) const;
  int Rebuild();  // the loaded records into memory nodes
  void Clear();
  BaseTrieNode* NewNode(const uint8_t* label, uint32_t bytes, int32_t start);

  ElementKind kind_;
  BaseTrieNode* root_ = nullptr;
  const uint8_t* buffer_ = nullptr;
  uint64_t buffer_size_ = 0;
  int32_t counter_ = 0;
  bool memo_on_;
  SearchMemo memo_;
  mutable int last_code_ = 0;
};

template <typename T>
class IMQTrieTree;

template <>
class IMQTrieTree<char> : public TrieCore {
 public:
  IMQTrieTree(const ZAQAllocator* allocator, uint32_t section_id, bool memo);
  // Records {u32 n; ceil(n/2) bytes of packed digits}: 0, 1 no buffer, 2 a record past the
  // end, 3 no memory, or an insertion's code.
  int InsertHexSamples(const uint8_t* buffer, uint64_t length);
};

template <>
class IMQTrieTree<int> : public TrieCore {
 public:
  IMQTrieTree(const ZAQAllocator* allocator, uint32_t section_id, bool memo);
  // Records {u32 a; a signed 32-bit integers}.
  int InsertIntSamples(const uint8_t* buffer, uint64_t length);
};

template <>
class IMQTrieTree<OSR::segment_info> : public TrieCore {
 public:
  IMQTrieTree(const ZAQAllocator* allocator, uint32_t section_id, bool memo);
  // Records {u32 a; a lexem bytes}.
  int InsertLexems(const uint8_t* buffer, uint64_t length);
};

}  // namespace imq
