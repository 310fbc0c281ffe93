/*
 * Serves small requests from 64 KiB slabs taken from an mpool and larger ones singly from the
 * backing allocator, both through a record whose context is the arena. A header before the
 * caller's bytes holds tag, class and capacity; Free and Reallocate step back to it to tell the
 * two kinds apart. Allocate tries the class's free list, then CutSmall. Free lists and slab
 * pointers lead into pool memory, so Reset clears them along with the pool.
 */
#include "foundation/mpool/pool_arena.h"

#include <cstring>
#include <limits>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

ZAQ_SOURCE_VERSION("lib/mpool/pool_arena.cpp", 1);

namespace {

// In front of each block: tag, class (0 for a large block) and the block's capacity.
constexpr size_t kHeader = 16;
constexpr uint32_t kUsedTag = 0x55524E41;  // "ANRU"
constexpr uint32_t kFreeTag = 0x46524E41;  // "ANRF"

struct BlockHeader {
  uint32_t tag;
  uint32_t size_class;
  uint64_t capacity;
};
static_assert(sizeof(BlockHeader) == kHeader);

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeader);
}

unsigned char* ReadLink(const unsigned char* header) {
  unsigned char* next;
  std::memcpy(&next, header + kHeader, sizeof next);
  return next;
}
// The link takes the first data bytes of a freed block, so waiting blocks cost no extra memory;
// the smallest class has 16 bytes, room enough for a pointer.
void WriteLink(unsigned char* header, unsigned char* next) {
  std::memcpy(header + kHeader, &next, sizeof next);
}

void* RecordAlloc(void* ctx, size_t size) { return static_cast<PoolArena*>(ctx)->Allocate(size); }
void* RecordRealloc(void* ctx, void* block, size_t size) {
  return static_cast<PoolArena*>(ctx)->Reallocate(block, size);
}
void RecordFree(void* ctx, void* block) { static_cast<PoolArena*>(ctx)->Free(block); }

}  // namespace

// record_ holds this and large_ starts out pointing at itself, so an arena must stay at the
// address it was built at.
PoolArena::PoolArena(const ZAQAllocator* backing, mpool* pool)
    : record_{RecordAlloc, RecordRealloc, RecordFree, this}, backing_(backing), pool_(pool) {}

PoolArena* PoolArena::Create(const ZAQAllocator* backing) {
  backing = ZAQResolveAllocator(backing);
  // The first chunk holds one slab, aligned, with the pool's block header.
  mpool* pool = mpool_create_unzeroed(backing, kSlabSize + 64, "pool arena");
  if (pool == nullptr) return nullptr;
  void* block = ZAQMalloc(backing, sizeof(PoolArena));
  if (block == nullptr) {
    mpool_destroy(pool);
    return nullptr;
  }
  return new (block) PoolArena(backing, pool);
}

void PoolArena::Destroy(PoolArena* arena) {
  if (arena == nullptr) return;
  arena->Reset();
  mpool_destroy(arena->pool_);
  // Read before the destructor runs, because the arena's own memory goes back through it.
  const ZAQAllocator* backing = arena->backing_;
  arena->~PoolArena();
  ZAQFree(backing, arena);
}

void PoolArena::Reset() {
  for (LargeLink* link = large_.next; link != &large_;) {
    LargeLink* next = link->next;
    ZAQFree(backing_, link);
    link = next;
  }
  large_ = {&large_, &large_};
  large_count_ = 0;
  for (unsigned char*& list : free_) list = nullptr;
  // Equal pointers leave zero bytes, so the next CutSmall takes a new slab.
  bump_ = end_ = nullptr;
  mpool_reset(pool_);
}

unsigned char* PoolArena::CutSmall(size_t block_size) {
  if (static_cast<size_t>(end_ - bump_) < block_size) {
    auto* slab = static_cast<unsigned char*>(mpool_alloc(pool_, kSlabSize + 16));
    if (slab == nullptr) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(slab);
    // Rounds up to 16: an address 8 past a multiple moves on by 8, an aligned one by 0. The 16
    // extra bytes cover the shift, so a full kSlabSize remains, and block sizes in multiples of 16
    // keep later headers aligned.
    bump_ = slab + ((16 - at % 16) % 16);
    end_ = slab + kSlabSize + 16;
  }
  unsigned char* header = bump_;
  bump_ += block_size;
  return header;
}

void* PoolArena::Allocate(size_t size) {
  if (size > kMaxSmall) return AllocateLarge(size);
  // Classes step by 16 bytes: 1 to 16 bytes give class 1, 17 gives class 2 with capacity 32, 4096
  // gives class 256, the last. Zero goes to class 1 because class 0 marks a large block.
  const size_t size_class = size == 0 ? 1 : (size + 15) / 16;
  unsigned char* header = free_[size_class];
  if (header != nullptr) {
    if (reinterpret_cast<BlockHeader*>(header)->tag != kFreeTag) {
      // A damaged list is dropped rather than followed.
      ZAQ_ERROR_INDICATION();
      free_[size_class] = nullptr;
      header = nullptr;
    } else {
      free_[size_class] = ReadLink(header);
    }
  }
  if (header == nullptr) {
    header = CutSmall(kHeader + size_class * 16);
    if (header == nullptr) return nullptr;
  }
  *reinterpret_cast<BlockHeader*>(header) = {kUsedTag, static_cast<uint32_t>(size_class), size_class * 16};
  return header + kHeader;
}

void* PoolArena::AllocateLarge(size_t size) {
  constexpr size_t kPrefix = sizeof(LargeLink) + kHeader;
  if (size > std::numeric_limits<size_t>::max() - kPrefix) return nullptr;
  auto* link = static_cast<LargeLink*>(ZAQMalloc(backing_, kPrefix + size));
  if (link == nullptr) return nullptr;
  // Linked in right after the sentinel large_, so an empty list needs no special case here or in
  // FreeLarge.
  link->previous = &large_;
  link->next = large_.next;
  large_.next->previous = link;
  large_.next = link;
  ++large_count_;
  auto* header = reinterpret_cast<unsigned char*>(link) + sizeof(LargeLink);
  *reinterpret_cast<BlockHeader*>(header) = {kUsedTag, 0, size};
  return header + kHeader;
}

void PoolArena::FreeLarge(unsigned char* header) {
  auto* link = reinterpret_cast<LargeLink*>(header - sizeof(LargeLink));
  link->previous->next = link->next;
  link->next->previous = link->previous;
  --large_count_;
  ZAQFree(backing_, link);
}

void PoolArena::Free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  if (header->tag != kUsedTag || header->size_class > kClasses) {
    // Freed twice, or not a block of this arena: left alone.
    ZAQ_ERROR_INDICATION();
    return;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(header);
  if (header->size_class == 0) {
    FreeLarge(bytes);
    return;
  }
  // The new tag makes a second Free of a waiting block fail the test above and lets Allocate check
  // the list's head.
  header->tag = kFreeTag;
  WriteLink(bytes, free_[header->size_class]);
  free_[header->size_class] = bytes;
}

void* PoolArena::Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  BlockHeader* header = HeaderOf(block);
  if (header->tag != kUsedTag || header->size_class > kClasses) {
    ZAQ_ERROR_INDICATION();
    return nullptr;
  }
  // Blocks never shrink.
  const size_t capacity = header->capacity;
  if (size <= capacity) return block;
  if (header->size_class != 0) {
    void* grown = Allocate(size);
    if (grown == nullptr) return nullptr;
    // The whole old capacity is copied, as the size first asked for was not kept; it fits because
    // size is larger.
    std::memcpy(grown, block, capacity);
    Free(block);
    return grown;
  }
  constexpr size_t kPrefix = sizeof(LargeLink) + kHeader;
  if (size > std::numeric_limits<size_t>::max() - kPrefix) return nullptr;
  auto* link = reinterpret_cast<LargeLink*>(reinterpret_cast<unsigned char*>(header) - sizeof(LargeLink));
  // Links and header travel with the data, so previous, next, tag and class are still right in the
  // moved block and the capacity alone needs an update.
  auto* moved = static_cast<LargeLink*>(ZAQRealloc(backing_, link, kPrefix + size));
  if (moved == nullptr) return nullptr;
  // The neighbours still point at the old place.
  moved->previous->next = moved;
  moved->next->previous = moved;
  auto* moved_header = reinterpret_cast<BlockHeader*>(reinterpret_cast<unsigned char*>(moved) + sizeof(LargeLink));
  moved_header->capacity = size;
  return reinterpret_cast<unsigned char*>(moved_header) + kHeader;
}
