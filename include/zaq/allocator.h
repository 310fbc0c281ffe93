// The allocator record that every library allocates through. It crosses library boundaries:
// the host makes it, the loader context carries it, every object keeps a pointer to it.
#pragma once

#include <cstddef>

extern "C" {

struct ZAQAllocator {
  void* (*alloc)(void* ctx, size_t size);
  void* (*realloc)(void* ctx, void* block, size_t size);
  void (*free)(void* ctx, void* block);
  void* ctx;
};

}  // extern "C"

static_assert(sizeof(ZAQAllocator) == 4 * sizeof(void*), "four pointer-size fields");
static_assert(offsetof(ZAQAllocator, ctx) == 3 * sizeof(void*));
