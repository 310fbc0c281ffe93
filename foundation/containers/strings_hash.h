// StringsHash: a string-keyed hash multimap of 2^bits buckets, one entry in place per bucket
// and the rest in a growable side array. Keys are handles that a keys accessor turns into
// texts, so the same table serves plain text pointers and offsets into a string pool.
#pragma once

#include <cstdint>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

class StringsHashKeysAccessor {
 public:
  virtual ~StringsHashKeysAccessor() = default;
  // The text of a handle, or null.
  virtual const char* KeyText(int64_t handle) const = 0;
  // The handle of a text.
  virtual int64_t KeyHandle(const char* text) const = 0;
};

// The handle is the text pointer.
class TrivialStringsHashKeysAccessor : public StringsHashKeysAccessor {
 public:
  const char* KeyText(int64_t handle) const override {
    return reinterpret_cast<const char*>(handle);
  }
  int64_t KeyHandle(const char* text) const override { return reinterpret_cast<int64_t>(text); }
  static TrivialStringsHashKeysAccessor* Instance();
};

class StringsHash {
 public:
  using HashFunction = uint32_t (*)(const char* text);
  using CompareFunction = int (*)(const char* a, const char* b);

  struct Cursor {
    uint32_t bucket = 0;
    int32_t slot = -1;  // -1: the bucket's in-place entry has not been given yet
  };

  // Throws ZAQErrorException(3) when the table cannot be allocated. A null accessor is the
  // trivial one, a null compare strcmp, a null hash the built-in one.
  StringsHash(const ZAQAllocator* allocator, uint32_t bits, StringsHashKeysAccessor* accessor,
              CompareFunction compare = nullptr, HashFunction hash = nullptr);
  StringsHash(const StringsHash&) = delete;
  StringsHash& operator=(const StringsHash&) = delete;
  ~StringsHash();

  // Allocates an empty table (again); throws ZAQErrorException(3).
  void Init();
  // Empties the table; it keeps its buckets.
  void Reset();
  // Frees everything; Insert fails until Init.
  void Free();
  // Makes this empty table of the same size hold the entries of other, keys (handles) and
  // values as they are, in the same buckets and order. False, with the table left empty, when
  // the sizes differ, this table is not empty or a side array cannot be had.
  bool CopyFrom(const StringsHash& other);
  // Reset() followed by CopyFrom(other), keeping each side array of the size other's bucket
  // needs instead of freeing it and allocating another. False, with the table left empty, when
  // the sizes differ or a side array cannot be had.
  bool AssignFrom(const StringsHash& other);
  // A table without any entry in it (false while it has no table).
  bool Empty() const { return m_buckets != nullptr && NextFilled(0) == m_bucket_count; }

  // The number of entries now in the text's bucket, 0 on failure (nothing changes then).
  // Duplicates are kept: an existing key gets a second entry.
  uint32_t Insert(const char* text, int64_t value);
  // The n-th entry (from 0) whose key equals text.
  bool FindNth(const char* text, uint32_t n, int64_t* handle, int64_t* value) const;
  // FindNth and Insert in the bucket that BucketOf gave for the text, so that a text looked up
  // and then stored is hashed once; another bucket finds nothing and stores nowhere useful.
  bool FindNthIn(uint32_t bucket, const char* text, uint32_t n, int64_t* handle,
                 int64_t* value) const;
  uint32_t InsertIn(uint32_t bucket, const char* text, int64_t value);
  // Removes the first matching entry: 1 when one was removed.
  int Remove(const char* text);
  // Removes the first entry whose key equals text and whose value is value: 1 when removed.
  int RemoveValue(const char* text, int64_t value);
  // Gives the value of the first entry of text; later entries of it go. False when absent.
  bool Update(const char* text, int64_t value);
  // Walks every entry: buckets in order, in each the in-place entry, then the side array.
  bool Next(Cursor* cursor, const char** text, int64_t* value) const;

  uint32_t BucketOf(const char* text) const;
  uint32_t bucket_count() const { return m_bucket_count; }
  uint32_t bits() const { return m_bits; }
  // Entries of one bucket (for inspection).
  uint32_t BucketSize(uint32_t bucket) const;

  // The built-in hash of a text, before the bucket is taken from its top bits.
  static uint32_t BuiltinHash(const char* text);

 private:
  struct Bucket {
    uint64_t key;  // 0: empty
    int64_t value;
    unsigned char* overflow;
  };

  // The table is not zeroed: a bucket counts as empty until its bit in the filled map is set,
  // so a message that touches a few buckets of a large table pays for the map only.
  const Bucket* Peek(uint32_t bucket) const {
    return (m_filled[bucket >> 6] >> (bucket & 63) & 1) != 0 ? &m_buckets[bucket] : nullptr;
  }
  Bucket& Touch(uint32_t bucket);
  // The first filled bucket at or after from, or m_bucket_count.
  uint32_t NextFilled(uint32_t from) const;
  bool Matches(uint64_t key, const char* text) const;
  int RemoveMatching(const char* text, bool by_value, int64_t value);
  void FreeOverflows();

  Bucket* m_buckets = nullptr;
  uint64_t* m_filled = nullptr;  // one bit per bucket, in the table's block after the buckets
  HashFunction m_hash;
  uint32_t m_mask = 0;
  uint32_t m_shift = 0;
  uint32_t m_bits;
  uint32_t m_bucket_count = 0;
  uint32_t m_overflows = 0;  // side arrays allocated: most tables have none to walk for
  const ZAQAllocator* m_allocator;
  StringsHashKeysAccessor* m_accessor;
  CompareFunction m_compare;
};
