// Allocation through the allocator record: the helpers that return null, the placement form
// that throws code 3, the ring of the last 1024 failures, the adapter for standard-style
// containers and the small owners that free through a record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "zaq/allocator.h"

// The constant record over malloc, realloc and free.
const ZAQAllocator* ZAQDefaultAllocator();

// The library's default record: what InitLibrary received, or, when none was given, the
// constant record (which then becomes the library's default).
const ZAQAllocator* ZAQLibraryAllocator();
void ZAQSetLibraryAllocator(const ZAQAllocator* allocator);

// A null record means the library's default.
inline const ZAQAllocator* ZAQResolveAllocator(const ZAQAllocator* allocator) {
  return allocator != nullptr ? allocator : ZAQLibraryAllocator();
}

// One failed allocation, kept for inspection in a memory dump.
struct ZAQAllocFailure {
  uint64_t requested_size;
  uint64_t previous_pointer;
  uint64_t caller;
  const ZAQAllocator* allocator;
};

constexpr size_t kZAQAllocFailureRingSize = 1024;

struct ZAQAllocFailureRing {
  ZAQAllocFailure entries[kZAQAllocFailureRingSize];
  std::atomic<uint64_t> next_index;
};

// The library's ring (static memory, one per library).
ZAQAllocFailureRing& ZAQAllocFailures();
void ZAQRecordAllocFailure(uint64_t size, const void* previous, const void* caller,
                           const ZAQAllocator* allocator);

// Null on failure, with a ring entry; never throw.
void* ZAQMalloc(const ZAQAllocator* allocator, size_t size);
void* ZAQRealloc(const ZAQAllocator* allocator, void* block, size_t size);
void* ZAQCalloc(const ZAQAllocator* allocator, size_t size);
void ZAQFree(const ZAQAllocator* allocator, void* block);
char* ZAQStrdup(const ZAQAllocator* allocator, const char* text);
char16_t* ZAQWcsdup(const ZAQAllocator* allocator, const char16_t* text);

// Narrow (UTF-8, the platform's multibyte encoding) to wide and back; null for a null text,
// on no memory or on ill-formed input (logged).
char16_t* ZAQMultiByteToWideDup(const ZAQAllocator* allocator, const char* text);
char* ZAQWideToMultiByteDup(const ZAQAllocator* allocator, const char16_t* text);

// Placement creation: new (allocator) T(...). Throws ZAQErrorException(3) on no memory; the
// matching delete runs when T's constructor throws.
void* operator new(size_t size, const ZAQAllocator* allocator);
void operator delete(void* block, const ZAQAllocator* allocator) noexcept;

// Runs the virtual destructor and frees the block through the record.
template <typename T>
void ZAQDelete(const ZAQAllocator* allocator, T* object) {
  if (object == nullptr) return;
  // The most derived object's address for polymorphic types.
  void* block;
  if constexpr (std::is_polymorphic_v<T>) {
    block = dynamic_cast<void*>(object);
  } else {
    block = object;
  }
  object->~T();
  ZAQFree(allocator, block);
}

template <typename T>
struct ZAQHeld {
  T* object = nullptr;
  const ZAQAllocator* allocator = nullptr;
};

template <typename T>
void ZAQDeleteHeld(ZAQHeld<T>& held) {
  ZAQDelete(held.allocator, held.object);
  held.object = nullptr;
}

// Lets standard-style containers allocate through a record. A failure has a ring entry and
// throws std::bad_alloc ("bad allocation"), except for n == 0, which may give null.
class ZAQBadAllocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

// Allocate-or-throw for raw blocks, shared by StdAllocator and the array growth paths.
void* ZAQAllocateOrThrow(const ZAQAllocator* allocator, size_t size, const void* caller);

template <typename T>
class StdAllocator {
 public:
  using value_type = T;

  StdAllocator() noexcept : allocator_(ZAQLibraryAllocator()) {}
  explicit StdAllocator(const ZAQAllocator* allocator) noexcept
      : allocator_(ZAQResolveAllocator(allocator)) {}
  template <typename U>
  StdAllocator(const StdAllocator<U>& other) noexcept : allocator_(other.record()) {}

  [[nodiscard]] __attribute__((noinline)) T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) {
      ZAQRecordAllocFailure(UINT64_MAX, nullptr, __builtin_return_address(0), allocator_);
      throw ZAQBadAllocation();
    }
    void* block = allocator_->alloc(allocator_->ctx, n * sizeof(T));
    if (block == nullptr) {
      ZAQRecordAllocFailure(n * sizeof(T), nullptr, __builtin_return_address(0), allocator_);
      if (n == 0) return nullptr;
      throw ZAQBadAllocation();
    }
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { allocator_->free(allocator_->ctx, block); }

  const ZAQAllocator* record() const noexcept { return allocator_; }

  template <typename U>
  bool operator==(const StdAllocator<U>& other) const noexcept {
    return allocator_ == other.record();
  }

 private:
  const ZAQAllocator* allocator_;
};

// The engine's general string: a basic string whose heap form goes through the record.
using EngineString = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;
using EngineWString = std::basic_string<char16_t, std::char_traits<char16_t>, StdAllocator<char16_t>>;

// Frees a raw block through its record when the scope ends; release() disarms it.
class scope_free {
 public:
  scope_free(void* block, const ZAQAllocator* allocator) : block_(block), allocator_(allocator) {}
  scope_free(const scope_free&) = delete;
  scope_free& operator=(const scope_free&) = delete;
  virtual ~scope_free() {
    if (block_ != nullptr && allocator_ != nullptr) ZAQFree(allocator_, block_);
  }
  void* release() {
    void* b = block_;
    block_ = nullptr;
    return b;
  }
  void* get() const { return block_; }

 private:
  void* block_;
  const ZAQAllocator* allocator_;
};

// Owner of one raw block; the size is the user's to keep.
class ScopedBuffer {
 public:
  explicit ScopedBuffer(const ZAQAllocator* allocator) : allocator_(allocator) {}
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;
  ~ScopedBuffer() { Free(); }

  // Keeps the new block, or null on failure (with a ring entry).
  void* Allocate(size_t size);
  void Free();

  void* block() const { return block_; }
  uint64_t size() const { return size_; }
  void set_size(uint64_t size) { size_ = size; }

 private:
  const ZAQAllocator* allocator_;
  void* block_ = nullptr;
  uint64_t size_ = 0;
};

// Frees a block through the record that *allocator points to at the end of the scope.
class buffer_guard_release {
 public:
  buffer_guard_release(void* block, const ZAQAllocator* const* allocator)
      : block_(block), allocator_(allocator) {}
  buffer_guard_release(const buffer_guard_release&) = delete;
  buffer_guard_release& operator=(const buffer_guard_release&) = delete;
  ~buffer_guard_release() {
    if (block_ != nullptr) ZAQFree(*allocator_, block_);
  }
  void release() { block_ = nullptr; }

 private:
  void* block_;
  const ZAQAllocator* const* allocator_;
};
