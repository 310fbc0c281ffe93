// mpool: a named arena for many small blocks with one owner. Blocks are cut from chunks
// that double in size; a freed block goes on its chunk's free list and is reused whole;
// destroying the pool releases every chunk at once. No lock: one owner, one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"

constexpr size_t kMpoolNameSize = 32;
// Tag and size in front of each block's bytes.
constexpr size_t kMpoolBlockHeaderSize = 16;

struct mpool_chunk {
  mpool_chunk* next;
  unsigned char* start;
  unsigned char* end;
  unsigned char* bump;
  unsigned char* free_list;
};

struct mpool {
  char name[kMpoolNameSize];
  mpool_chunk* chunks;  // newest first
  const ZAQAllocator* allocator;
  // Made by mpool_create_unzeroed: each chunk's record and data are one block, the first
  // chunk's lies in the pool's own, and no data is zeroed.
  bool one_block;
};

// The pool, its first chunk and that chunk's data of first_chunk_size bytes; null when any
// allocation fails (nothing is kept then). The name keeps at most 31 characters.
mpool* mpool_create(const ZAQAllocator* allocator, size_t first_chunk_size, const char* name);
// As mpool_create, with one allocation for the pool and its first chunk and one for each
// later chunk, and chunk data left as the allocator gives it: for owners that write every
// block before they read it.
mpool* mpool_create_unzeroed(const ZAQAllocator* allocator, size_t first_chunk_size,
                             const char* name);
// Frees every chunk and the pool; blocks need not be freed first. Null is ignored.
void mpool_destroy(mpool* pool);

// Forgets every block: the newest chunks of 2049 bytes or more are released while an older
// one follows; the chunks that stay are emptied. Null is ignored.
void mpool_reset(mpool* pool);
void* mpool_alloc(mpool* pool, size_t size);
// Blocks never shrink; a grown block's bytes are copied and the old block freed.
void* mpool_realloc(mpool* pool, void* block, size_t size);
// Foreign, freed-twice and damaged blocks are logged and left alone.
void mpool_free(mpool* pool, void* block);

char* mpool_strdup(mpool* pool, const char* text);
// A block of size bytes with at most size - 1 characters of text and a NUL.
char* mpool_strlcpy(mpool* pool, const char* text, size_t size);

// The size of the block a request of size bytes takes (header included), or 0 when the
// request cannot be served at all.
size_t mpool_block_size(size_t size);
