// Reference-counted holders of shared objects and blocks. A holder lives in the same
// allocator record as what it holds; the counts are plain integers (one thread at a time).
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace jusk {

// How a held object goes: its virtual destructor, then a free through the holder's record.
// Records with a destroy function of their own specialise this.
template <typename T>
struct SharedHolderTraits {
  static void Destroy(const ZAQAllocator* allocator, T* object) { ZAQDelete(allocator, object); }
};

template <typename T>
struct SharedHolder {
  const ZAQAllocator* allocator;
  int32_t refs;
  T* object;

  // A holder with count 1. If it cannot be made the object is destroyed (the caller loses
  // it) and ZAQErrorException(3) is thrown.
  static SharedHolder* Create(const ZAQAllocator* allocator, T* object) {
    allocator = ZAQResolveAllocator(allocator);
    try {
      return new (allocator) SharedHolder{allocator, 1, object};
    } catch (...) {
      if (object != nullptr) SharedHolderTraits<T>::Destroy(allocator, object);
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }

  // Drops one reference; the last one destroys the object and frees the holder. The
  // caller's pointer is cleared in every case.
  static void Release(SharedHolder** holder) {
    if (holder == nullptr) return;
    SharedHolder* h = *holder;
    *holder = nullptr;
    if (h == nullptr) return;
    if (--h->refs > 0) return;
    const ZAQAllocator* allocator = h->allocator;
    if (h->object != nullptr) SharedHolderTraits<T>::Destroy(allocator, h->object);
    ZAQFree(allocator, h);
  }

  SharedHolder* AddRef() {
    ++refs;
    return this;
  }
};

// The header values' and image checks' name for the same holder.
template <typename T>
using SharedRef = SharedHolder<T>;

// One reference to a holder, for arrays and maps: copying a reference counts it; a null
// reference cannot be copied (ZAQErrorException(3)).
template <typename T>
class SharedHandle {
 public:
  SharedHandle() = default;
  // Adopts a reference the caller owns.
  explicit SharedHandle(SharedHolder<T>* holder) : m_holder(holder) {}
  // Makes a holder for object (see SharedHolder::Create).
  static SharedHandle Make(const ZAQAllocator* allocator, T* object) {
    return SharedHandle(SharedHolder<T>::Create(allocator, object));
  }
  SharedHandle(const SharedHandle& other) : m_holder(other.m_holder) {
    if (m_holder == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    m_holder->AddRef();
  }
  SharedHandle(SharedHandle&& other) noexcept : m_holder(std::exchange(other.m_holder, nullptr)) {}
  SharedHandle& operator=(const SharedHandle& other) {
    if (this != &other) {
      SharedHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SharedHandle& operator=(SharedHandle&& other) noexcept {
    if (this != &other) {
      SharedHolder<T>::Release(&m_holder);
      m_holder = std::exchange(other.m_holder, nullptr);
    }
    return *this;
  }
  ~SharedHandle() { SharedHolder<T>::Release(&m_holder); }

  T* get() const { return m_holder != nullptr ? m_holder->object : nullptr; }
  T* operator->() const { return get(); }
  SharedHolder<T>* holder() const { return m_holder; }
  int32_t use_count() const { return m_holder != nullptr ? m_holder->refs : 0; }
  explicit operator bool() const { return get() != nullptr; }
  void reset() { SharedHolder<T>::Release(&m_holder); }

 private:
  SharedHolder<T>* m_holder = nullptr;
};

// A holder of a raw block freed through the holder's record.
struct SharedBuffer {
  const ZAQAllocator* allocator;
  int32_t refs;
  void* block;

  // As SharedHolder::Create: on failure the block is freed and ZAQErrorException(3) thrown.
  static SharedBuffer* Create(const ZAQAllocator* allocator, void* block) {
    allocator = ZAQResolveAllocator(allocator);
    try {
      return new (allocator) SharedBuffer{allocator, 1, block};
    } catch (...) {
      if (block != nullptr) ZAQFree(allocator, block);
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }

  static void Release(SharedBuffer** holder) {
    if (holder == nullptr) return;
    SharedBuffer* h = *holder;
    *holder = nullptr;
    if (h == nullptr) return;
    if (--h->refs > 0) return;
    const ZAQAllocator* allocator = h->allocator;
    if (h->block != nullptr) ZAQFree(allocator, h->block);
    ZAQFree(allocator, h);
  }

  // A holder without a block takes the block; otherwise a new holder with the same record
  // replaces it and the old one is released. On failure the block is freed, the old holder
  // stays and ZAQErrorException(3) is thrown.
  static void Reset(SharedBuffer** holder, void* block) {
    SharedBuffer* h = *holder;
    if (h != nullptr && h->block == nullptr) {
      h->block = block;
      return;
    }
    SharedBuffer* fresh = Create(h != nullptr ? h->allocator : nullptr, block);
    Release(holder);
    *holder = fresh;
  }

  SharedBuffer* AddRef() {
    ++refs;
    return this;
  }
};

}  // namespace jusk
