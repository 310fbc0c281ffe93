#include "foundation/core/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/utf.h"

namespace {

void* DefaultAlloc(void*, size_t size) { return std::malloc(size); }
void* DefaultRealloc(void*, void* block, size_t size) { return std::realloc(block, size); }
void DefaultFree(void*, void* block) { std::free(block); }

constexpr ZAQAllocator kDefaultAllocator = {&DefaultAlloc, &DefaultRealloc, &DefaultFree, nullptr};

std::atomic<const ZAQAllocator*> g_library_allocator{nullptr};

// Static memory, zero-initialised: costs nothing until a failure.
ZAQAllocFailureRing g_failures;

}  // namespace

const ZAQAllocator* ZAQDefaultAllocator() { return &kDefaultAllocator; }

const ZAQAllocator* ZAQLibraryAllocator() {
  const ZAQAllocator* a = g_library_allocator.load(std::memory_order_acquire);
  if (a != nullptr) return a;
  const ZAQAllocator* expected = nullptr;
  g_library_allocator.compare_exchange_strong(expected, &kDefaultAllocator,
                                              std::memory_order_acq_rel);
  return g_library_allocator.load(std::memory_order_acquire);
}

void ZAQSetLibraryAllocator(const ZAQAllocator* allocator) {
  g_library_allocator.store(allocator, std::memory_order_release);
}

ZAQAllocFailureRing& ZAQAllocFailures() { return g_failures; }

void ZAQRecordAllocFailure(uint64_t size, const void* previous, const void* caller,
                           const ZAQAllocator* allocator) {
  uint64_t index = g_failures.next_index.fetch_add(1, std::memory_order_relaxed) %
                   kZAQAllocFailureRingSize;
  ZAQAllocFailure& e = g_failures.entries[index];
  e.requested_size = size;
  e.previous_pointer = reinterpret_cast<uint64_t>(previous);
  e.caller = reinterpret_cast<uint64_t>(caller);
  e.allocator = allocator;
}

#define ZAQ_CALLER __builtin_return_address(0)

__attribute__((noinline)) void* ZAQMalloc(const ZAQAllocator* allocator, size_t size) {
  allocator = ZAQResolveAllocator(allocator);
  void* block = allocator->alloc(allocator->ctx, size);
  if (block == nullptr) ZAQRecordAllocFailure(size, nullptr, ZAQ_CALLER, allocator);
  return block;
}

__attribute__((noinline)) void* ZAQRealloc(const ZAQAllocator* allocator, void* block,
                                           size_t size) {
  allocator = ZAQResolveAllocator(allocator);
  void* moved = allocator->realloc(allocator->ctx, block, size);
  if (moved == nullptr) ZAQRecordAllocFailure(size, block, ZAQ_CALLER, allocator);
  return moved;
}

__attribute__((noinline)) void* ZAQCalloc(const ZAQAllocator* allocator, size_t size) {
  allocator = ZAQResolveAllocator(allocator);
  void* block = allocator->alloc(allocator->ctx, size);
  if (block == nullptr) {
    ZAQRecordAllocFailure(size, nullptr, ZAQ_CALLER, allocator);
    ZAQRecordAllocFailure(size, nullptr, ZAQ_CALLER, allocator);
    return nullptr;
  }
  std::memset(block, 0, size);
  return block;
}

void ZAQFree(const ZAQAllocator* allocator, void* block) {
  allocator = ZAQResolveAllocator(allocator);
  allocator->free(allocator->ctx, block);
}

__attribute__((noinline)) char* ZAQStrdup(const ZAQAllocator* allocator, const char* text) {
  allocator = ZAQResolveAllocator(allocator);
  size_t length = text != nullptr ? std::strlen(text) : 0;
  auto* copy = static_cast<char*>(allocator->alloc(allocator->ctx, length + 1));
  if (copy == nullptr) {
    ZAQRecordAllocFailure(length + 1, nullptr, ZAQ_CALLER, allocator);
    ZAQRecordAllocFailure(length + 1, text, ZAQ_CALLER, allocator);
    return nullptr;
  }
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

__attribute__((noinline)) char16_t* ZAQWcsdup(const ZAQAllocator* allocator,
                                              const char16_t* text) {
  allocator = ZAQResolveAllocator(allocator);
  size_t chars = ZAQWideLength(text);
  size_t bytes = (chars + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(allocator->alloc(allocator->ctx, bytes));
  if (copy == nullptr) {
    ZAQRecordAllocFailure(bytes, nullptr, ZAQ_CALLER, allocator);
    ZAQRecordAllocFailure(chars + 1, text, ZAQ_CALLER, allocator);
    return nullptr;
  }
  if (chars != 0) std::memcpy(copy, text, chars * sizeof(char16_t));
  copy[chars] = 0;
  return copy;
}

__attribute__((noinline)) char16_t* ZAQMultiByteToWideDup(const ZAQAllocator* allocator,
                                                          const char* text) {
  if (text == nullptr) return nullptr;
  allocator = ZAQResolveAllocator(allocator);
  size_t length = std::strlen(text);
  // Never more UTF-16 units than bytes, so length + 2 units always hold the text and a NUL.
  size_t bytes = length * 2 + 4;
  auto* wide = static_cast<char16_t*>(allocator->alloc(allocator->ctx, bytes));
  if (wide == nullptr) {
    ZAQRecordAllocFailure(bytes, nullptr, ZAQ_CALLER, allocator);
    ZAQRecordAllocFailure(length, text, ZAQ_CALLER, allocator);
    return nullptr;
  }
  size_t i = 0, out = 0;
  while (i < length) {
    bool valid = true;
    char32_t cp = ZAQDecodeNext(text, length, &i, &valid);
    if (!valid) {
      ZAQLogError(u"mbstowcs_s failed,%d,%Iu", EILSEQ, out);
      allocator->free(allocator->ctx, wide);
      return nullptr;
    }
    out += ZAQEncodeUtf16(cp, wide + out);
  }
  wide[out] = 0;
  return wide;
}

__attribute__((noinline)) char* ZAQWideToMultiByteDup(const ZAQAllocator* allocator,
                                                      const char16_t* text) {
  if (text == nullptr) return nullptr;
  allocator = ZAQResolveAllocator(allocator);
  size_t chars = ZAQWideLength(text);
  // UTF-8 takes up to three bytes per UTF-16 unit (a surrogate pair takes four for two).
  size_t bytes = chars * 3 + 1;
  auto* narrow = static_cast<char*>(allocator->alloc(allocator->ctx, bytes));
  if (narrow == nullptr) {
    ZAQRecordAllocFailure(bytes, nullptr, ZAQ_CALLER, allocator);
    ZAQRecordAllocFailure(chars + 1, text, ZAQ_CALLER, allocator);
    return nullptr;
  }
  size_t i = 0, out = 0;
  while (i < chars) {
    bool valid = true;
    char32_t cp = ZAQDecodeNext(text, chars, &i, &valid);
    if (!valid) {
      ZAQLogError(u"wcstombs_s failed,%d,%Iu", EILSEQ, out);
      allocator->free(allocator->ctx, narrow);
      return nullptr;
    }
    out += ZAQEncodeUtf8(cp, narrow + out);
  }
  narrow[out] = 0;
  return narrow;
}

__attribute__((noinline)) void* operator new(size_t size, const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  void* block = allocator->alloc(allocator->ctx, size);
  if (block == nullptr) {
    ZAQRecordAllocFailure(size, nullptr, ZAQ_CALLER, allocator);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  return block;
}

void operator delete(void* block, const ZAQAllocator* allocator) noexcept {
  ZAQFree(allocator, block);
}

__attribute__((noinline)) void* ZAQAllocateOrThrow(const ZAQAllocator* allocator, size_t size,
                                                   const void* caller) {
  allocator = ZAQResolveAllocator(allocator);
  void* block = allocator->alloc(allocator->ctx, size);
  if (block == nullptr) {
    ZAQRecordAllocFailure(size, nullptr, caller != nullptr ? caller : ZAQ_CALLER, allocator);
    throw ZAQBadAllocation();
  }
  return block;
}

__attribute__((noinline)) void* ScopedBuffer::Allocate(size_t size) {
  Free();
  const ZAQAllocator* a = ZAQResolveAllocator(allocator_);
  block_ = a->alloc(a->ctx, size);
  if (block_ == nullptr) ZAQRecordAllocFailure(size, nullptr, ZAQ_CALLER, a);
  return block_;
}

void ScopedBuffer::Free() {
  if (block_ != nullptr) ZAQFree(allocator_, block_);
  block_ = nullptr;
  size_ = 0;
}
