// PoolArena: an allocator record for objects that all die together (one message's parse and
// content model). Small blocks are cut from slabs of a memory pool; a freed one waits on the
// list of its size for the next request of that size, so alloc and free take constant time
// whatever a message makes them do. Large blocks go to the backing allocator one by one, as
// they would without the arena. Reset drops every block at once; the pool keeps its first
// chunk for the next round. Every byte still comes from the backing allocator, which sees
// (and may refuse) each slab and each large block. One owner, one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mpool/mpool.h"
#include "zaq/allocator.h"

class PoolArena {
 public:
  // Requests up to this many bytes are served from the slabs.
  static constexpr size_t kMaxSmall = 4096;
  static constexpr size_t kSlabSize = 64 * 1024;

  // Null when the backing allocator cannot give the pool.
  static PoolArena* Create(const ZAQAllocator* backing);
  // Frees everything, the large blocks left included. Null is ignored.
  static void Destroy(PoolArena* arena);

  // The record that allocates in the arena; valid as long as the arena.
  const ZAQAllocator* allocator() const { return &record_; }
  const ZAQAllocator* backing() const { return backing_; }

  // Forgets every small block and frees the large ones still held.
  void Reset();

  // Blocks are 16-byte aligned and never shrink; null on failure. Free ignores null, and leaves a block freed
  // twice alone (with an indication in the log).
  void* Allocate(size_t size);
  void* Reallocate(void* block, size_t size);
  void Free(void* block);

  // Large blocks held now.
  size_t large_count() const { return large_count_; }

 private:
  struct LargeLink {
    LargeLink* previous;
    LargeLink* next;
  };
  static constexpr size_t kClasses = kMaxSmall / 16;

  explicit PoolArena(const ZAQAllocator* backing, mpool* pool);
  unsigned char* CutSmall(size_t block_size);
  void* AllocateLarge(size_t size);
  void FreeLarge(unsigned char* header);

  ZAQAllocator record_;
  const ZAQAllocator* backing_;
  mpool* pool_;
  unsigned char* bump_ = nullptr;
  unsigned char* end_ = nullptr;
  // The freed small blocks of each class (16 bytes per class step), linked through their data.
  unsigned char* free_[kClasses + 1] = {};
  LargeLink large_{&large_, &large_};
  size_t large_count_ = 0;
};
