// UniqueStringsBuffer: an append-only pool of NUL-terminated strings in which each distinct
// string is stored once, known by its offset, with one 64-bit value kept in a StringsHash.
// Offsets stay valid when the pool grows; offset 0 holds a sentinel text so that no string
// has the handle 0.
#pragma once

#include <cstdint>

#include "foundation/containers/strings_hash.h"
#include "foundation/core/memory.h"

class UniqueStringsBuffer {
 public:
  static constexpr uint64_t kInitialSize = 4096;
  static constexpr uint64_t kGrowthStep = 4096;
  static constexpr uint64_t kKeepLimit = 4096;
  static constexpr char kSentinel[] = "UniqueStringsBuffer";
  static constexpr uint32_t kHashBits = 10;

  class ThisStringsHashKeysAccessor : public StringsHashKeysAccessor {
   public:
    explicit ThisStringsHashKeysAccessor(const UniqueStringsBuffer* buffer) : m_buffer(buffer) {}
    const char* KeyText(int64_t handle) const override;
    int64_t KeyHandle(const char* text) const override;

   private:
    const UniqueStringsBuffer* m_buffer;
  };

  // Throws ZAQErrorException(3), having freed what it made, when the hash or the sentinel
  // cannot get their memory. bits: log2 of the hash's bucket count; initial_size: the bytes of
  // the first pool (a buffer that stays small need not zero a full step), growth is by steps.
  explicit UniqueStringsBuffer(const ZAQAllocator* allocator,
                               StringsHash::CompareFunction compare = nullptr,
                               uint32_t bits = kHashBits, uint64_t initial_size = kInitialSize);
  UniqueStringsBuffer(const UniqueStringsBuffer&) = delete;
  UniqueStringsBuffer& operator=(const UniqueStringsBuffer&) = delete;
  ~UniqueStringsBuffer();

  // The offset of text, stored with value when new (a stored text keeps its first value);
  // -1 on failure, with the buffer unchanged.
  int64_t Add(const char* text, int64_t value);
  // As Add, but a stored text takes the new value.
  int64_t Set(const char* text, int64_t value);
  bool Find(const char* text, int64_t* offset, int64_t* value) const;
  // Forgets the text's entry (its bytes stay in the pool): true when it was there.
  bool Remove(const char* text);
  // Back to the sentinel alone: every string and value goes; a pool above the keep limit is
  // released. 3 when the sentinel cannot be stored again.
  uint32_t Clear();

  // Makes this buffer, holding nothing but the sentinel and with a hash of the same size,
  // hold what other holds: the same strings at the same offsets with the same values. False,
  // with the buffer unchanged, when it is not in that state or memory is short.
  bool CopyFrom(const UniqueStringsBuffer& other);
  // Clear() followed by CopyFrom(other), keeping the pool and the hash's side arrays where it
  // can; *copied tells whether the copy was made. Clear()'s code.
  uint32_t ClearAndCopy(const UniqueStringsBuffer& other, bool* copied);
  // The offset of the appended bytes (zeros for null), or -1.
  int64_t AppendBytes(const void* bytes, uint64_t length);
  void FreePool();
  // The address at an offset, or null outside the used bytes.
  const char* Item(int64_t offset) const;

  const char* pool() const { return m_pool; }
  uint64_t pool_capacity() const { return m_pool_capacity; }
  uint64_t used_size() const { return m_used_size; }
  uint64_t string_count() const { return m_string_count; }
  const StringsHash& hash() const { return m_hash; }

 private:
  int64_t Append(const char* text);
  // Add for a text known to be absent, in the hash bucket already worked out for it.
  int64_t AddNew(uint32_t bucket, const char* text, int64_t value);

  char* m_pool = nullptr;
  uint64_t m_pool_capacity = 0;
  uint64_t m_used_size = 0;
  uint64_t m_string_count = 0;
  uint64_t m_initial_size = kInitialSize;
  uint64_t m_growth_step = kGrowthStep;
  uint64_t m_keep_limit = kKeepLimit;
  const ZAQAllocator* m_allocator;
  StringsHash m_hash;
  ThisStringsHashKeysAccessor m_accessor;
};
