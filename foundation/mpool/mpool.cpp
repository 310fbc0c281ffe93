#include "foundation/mpool/mpool.h"

#include <cstring>
#include <limits>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

ZAQ_SOURCE_VERSION("lib/mpool/mpool.cpp", 1);

namespace {

constexpr unsigned char kUsedTag[8] = {'D', 'B', 'P', 'M', 0, 0, 0, 0};
constexpr unsigned char kFreeTag[8] = {'F', 'B', 'P', 'M', 0, 0, 0, 0};

// Headers sit in chunk data at 8-byte offsets from a malloc'd start, but memcpy keeps the
// access well-defined whatever the allocator's alignment.
uint64_t ReadSize(const unsigned char* header) {
  uint64_t size;
  std::memcpy(&size, header + 8, sizeof size);
  return size;
}
void WriteHeader(unsigned char* header, const unsigned char* tag, uint64_t size) {
  std::memcpy(header, tag, 8);
  std::memcpy(header + 8, &size, sizeof size);
}
bool HasTag(const unsigned char* header, const unsigned char* tag) {
  return std::memcmp(header, tag, 8) == 0;
}
unsigned char* ReadLink(const unsigned char* header) {
  unsigned char* next;
  std::memcpy(&next, header + kMpoolBlockHeaderSize, sizeof next);
  return next;
}
void WriteLink(unsigned char* header, unsigned char* next) {
  std::memcpy(header + kMpoolBlockHeaderSize, &next, sizeof next);
}

mpool_chunk* MakeChunk(const ZAQAllocator* allocator, size_t data_size) {
  auto* chunk = static_cast<mpool_chunk*>(ZAQCalloc(allocator, sizeof(mpool_chunk)));
  if (chunk == nullptr) return nullptr;
  if (data_size != 0) {
    auto* data = static_cast<unsigned char*>(ZAQCalloc(allocator, data_size));
    if (data == nullptr) {
      ZAQFree(allocator, chunk);
      return nullptr;
    }
    chunk->start = chunk->bump = data;
    chunk->end = data + data_size;
  }
  return chunk;
}

// In a one-block pool a chunk's data follows its record, 16-aligned from the block's start
// like a block of its own; the pool's block holds the pool, its first record and its data.
constexpr size_t kChunkDataOffset = (sizeof(mpool_chunk) + 15) & ~static_cast<size_t>(15);
constexpr size_t kPoolChunkOffset = (sizeof(mpool) + 15) & ~static_cast<size_t>(15);

mpool_chunk* InlineChunk(const mpool* pool) {
  return reinterpret_cast<mpool_chunk*>(
      reinterpret_cast<unsigned char*>(const_cast<mpool*>(pool)) + kPoolChunkOffset);
}

// Points an empty record at data_size bytes that follow it.
void PlaceData(mpool_chunk* chunk, size_t data_size) {
  *chunk = mpool_chunk{};
  if (data_size == 0) return;
  unsigned char* data = reinterpret_cast<unsigned char*>(chunk) + kChunkDataOffset;
  chunk->start = chunk->bump = data;
  chunk->end = data + data_size;
}

mpool_chunk* MakeChunkOf(const mpool* pool, size_t data_size) {
  if (!pool->one_block) return MakeChunk(pool->allocator, data_size);
  if (data_size > std::numeric_limits<size_t>::max() - kChunkDataOffset) return nullptr;
  auto* chunk = static_cast<mpool_chunk*>(ZAQMalloc(pool->allocator, kChunkDataOffset + data_size));
  if (chunk != nullptr) PlaceData(chunk, data_size);
  return chunk;
}

void ReleaseChunk(const mpool* pool, mpool_chunk* chunk) {
  if (pool->one_block) {
    if (chunk != InlineChunk(pool)) ZAQFree(pool->allocator, chunk);
    return;
  }
  if (chunk->start != nullptr) ZAQFree(pool->allocator, chunk->start);
  ZAQFree(pool->allocator, chunk);
}

void SetName(mpool* pool, const char* name) {
  std::memset(pool->name, 0, sizeof pool->name);
  if (name != nullptr) {
    size_t n = strnlen(name, kMpoolNameSize - 1);
    std::memcpy(pool->name, name, n);
  }
}

// The chunk whose data strictly contains p (a block's bytes never start at the data start).
mpool_chunk* ChunkOf(const mpool* pool, const void* p) {
  auto* byte = static_cast<const unsigned char*>(p);
  for (mpool_chunk* c = pool->chunks; c != nullptr; c = c->next) {
    if (c->start != nullptr && byte > c->start && byte < c->end) return c;
  }
  return nullptr;
}

// A block whose header lies in front of the data start is not one of ours.
unsigned char* HeaderOf(const mpool_chunk* chunk, void* block) {
  auto* header = static_cast<unsigned char*>(block) - kMpoolBlockHeaderSize;
  if (header < chunk->start || static_cast<size_t>(chunk->end - header) < kMpoolBlockHeaderSize) {
    return nullptr;
  }
  return header;
}

// A header that lies wholly inside the chunk's data, with a size that does not run past it.
bool InChunk(const mpool_chunk* chunk, const unsigned char* header) {
  if (chunk->start == nullptr || header < chunk->start || header >= chunk->end ||
      static_cast<size_t>(chunk->end - header) < kMpoolBlockHeaderSize + sizeof(void*)) {
    return false;
  }
  uint64_t size = ReadSize(header);
  return size >= kMpoolBlockHeaderSize + sizeof(void*) &&
         size <= static_cast<uint64_t>(chunk->end - header);
}

void* TakeFreeBlock(mpool* pool, size_t size) {
  for (mpool_chunk* c = pool->chunks; c != nullptr; c = c->next) {
    unsigned char* previous = nullptr;  // null: the list head is the link
    for (unsigned char* header = c->free_list; header != nullptr;) {
      if (!InChunk(c, header) || !HasTag(header, kFreeTag)) {
        // A damaged list is cut before the bad block, so the walk cannot run into garbage.
        ZAQ_ERROR_INDICATION();
        if (previous == nullptr) {
          c->free_list = nullptr;
        } else {
          WriteLink(previous, nullptr);
        }
        break;
      }
      unsigned char* next = ReadLink(header);
      if (ReadSize(header) >= size + kMpoolBlockHeaderSize) {
        if (previous == nullptr) {
          c->free_list = next;
        } else {
          WriteLink(previous, next);
        }
        std::memcpy(header, kUsedTag, 8);
        return header + kMpoolBlockHeaderSize;
      }
      previous = header;
      header = next;
    }
  }
  return nullptr;
}

void* BumpBlock(mpool_chunk* chunk, size_t block_size) {
  if (chunk->start == nullptr || static_cast<size_t>(chunk->end - chunk->bump) < block_size) {
    return nullptr;
  }
  unsigned char* header = chunk->bump;
  WriteHeader(header, kUsedTag, block_size);
  chunk->bump += block_size;
  return header + kMpoolBlockHeaderSize;
}

}  // namespace

size_t mpool_block_size(size_t size) {
  if (size == 0) return 32;
  if (size > std::numeric_limits<size_t>::max() - kMpoolBlockHeaderSize - 7) return 0;
  return (size + kMpoolBlockHeaderSize + 7) & ~static_cast<size_t>(7);
}

mpool* mpool_create(const ZAQAllocator* allocator, size_t first_chunk_size, const char* name) {
  allocator = ZAQResolveAllocator(allocator);
  auto* pool = static_cast<mpool*>(ZAQCalloc(allocator, sizeof(mpool)));
  if (pool == nullptr) return nullptr;
  pool->allocator = allocator;
  SetName(pool, name);
  pool->chunks = MakeChunk(allocator, first_chunk_size);
  if (pool->chunks == nullptr) {
    ZAQFree(allocator, pool);
    return nullptr;
  }
  return pool;
}

mpool* mpool_create_unzeroed(const ZAQAllocator* allocator, size_t first_chunk_size,
                             const char* name) {
  allocator = ZAQResolveAllocator(allocator);
  constexpr size_t kFixed = kPoolChunkOffset + kChunkDataOffset;
  if (first_chunk_size > std::numeric_limits<size_t>::max() - kFixed) return nullptr;
  auto* pool = static_cast<mpool*>(ZAQMalloc(allocator, kFixed + first_chunk_size));
  if (pool == nullptr) return nullptr;
  SetName(pool, name);
  pool->allocator = allocator;
  pool->one_block = true;
  pool->chunks = InlineChunk(pool);
  PlaceData(pool->chunks, first_chunk_size);
  return pool;
}

void mpool_destroy(mpool* pool) {
  if (pool == nullptr) return;
  for (mpool_chunk* c = pool->chunks; c != nullptr;) {
    mpool_chunk* next = c->next;
    ReleaseChunk(pool, c);
    c = next;
  }
  ZAQFree(pool->allocator, pool);
}

void mpool_reset(mpool* pool) {
  if (pool == nullptr) return;
  while (pool->chunks != nullptr && pool->chunks->next != nullptr &&
         static_cast<size_t>(pool->chunks->end - pool->chunks->start) >= 2049) {
    mpool_chunk* released = pool->chunks;
    pool->chunks = released->next;
    ReleaseChunk(pool, released);
  }
  for (mpool_chunk* c = pool->chunks; c != nullptr; c = c->next) {
    c->bump = c->start;
    c->free_list = nullptr;
  }
}

void* mpool_alloc(mpool* pool, size_t size) {
  if (pool == nullptr) return nullptr;
  const size_t block_size = mpool_block_size(size);
  if (block_size == 0) return nullptr;
  if (void* reused = TakeFreeBlock(pool, size)) return reused;
  for (mpool_chunk* c = pool->chunks; c != nullptr; c = c->next) {
    if (void* bumped = BumpBlock(c, block_size)) return bumped;
  }
  size_t newest = pool->chunks != nullptr
                      ? static_cast<size_t>(pool->chunks->end - pool->chunks->start)
                      : 0;
  size_t data_size = block_size;
  if (newest <= std::numeric_limits<size_t>::max() / 2 && newest * 2 > data_size) {
    data_size = newest * 2;
  }
  mpool_chunk* chunk = MakeChunkOf(pool, data_size);
  if (chunk == nullptr) return nullptr;
  chunk->next = pool->chunks;
  pool->chunks = chunk;
  return BumpBlock(chunk, block_size);
}

void mpool_free(mpool* pool, void* block) {
  if (pool == nullptr || block == nullptr) return;
  mpool_chunk* chunk = ChunkOf(pool, block);
  unsigned char* header = chunk != nullptr ? HeaderOf(chunk, block) : nullptr;
  if (header == nullptr) {
    ZAQ_ERROR_INDICATION();
    return;
  }
  if (!HasTag(header, kUsedTag) || !InChunk(chunk, header)) {
    // Freed twice, or not a block of this pool.
    ZAQ_ERROR_INDICATION();
    return;
  }
  std::memcpy(header, kFreeTag, 8);
  WriteLink(header, chunk->free_list);
  chunk->free_list = header;
}

void* mpool_realloc(mpool* pool, void* block, size_t size) {
  if (pool == nullptr) return nullptr;
  if (block == nullptr) return mpool_alloc(pool, size);
  mpool_chunk* chunk = ChunkOf(pool, block);
  unsigned char* header = chunk != nullptr ? HeaderOf(chunk, block) : nullptr;
  if (header == nullptr || !HasTag(header, kUsedTag) || !InChunk(chunk, header)) {
    ZAQ_ERROR_INDICATION();
    return nullptr;
  }
  const uint64_t old_size = ReadSize(header);
  if (size <= std::numeric_limits<size_t>::max() - kMpoolBlockHeaderSize &&
      old_size >= size + kMpoolBlockHeaderSize) {
    return block;
  }
  void* grown = mpool_alloc(pool, size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, static_cast<size_t>(old_size - kMpoolBlockHeaderSize));
  mpool_free(pool, block);
  return grown;
}

char* mpool_strdup(mpool* pool, const char* text) {
  if (pool == nullptr || text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(mpool_alloc(pool, n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

char* mpool_strlcpy(mpool* pool, const char* text, size_t size) {
  // A block of 0 bytes has no room for the terminator.
  if (pool == nullptr || text == nullptr || size == 0) return nullptr;
  auto* copy = static_cast<char*>(mpool_alloc(pool, size));
  if (copy == nullptr) return nullptr;
  size_t n = strnlen(text, size - 1);
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}
