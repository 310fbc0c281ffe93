// Test fixture: an allocator record that counts the bytes held through it and the most it
// held at once, for the tests that promise bounded memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zaq/allocator.h"

namespace imq::testing {

class PeakAllocator {
 public:
  PeakAllocator() : record_{&Alloc, &Realloc, &Free, this} {}
  PeakAllocator(const PeakAllocator&) = delete;
  PeakAllocator& operator=(const PeakAllocator&) = delete;

  const ZAQAllocator* record() const { return &record_; }
  size_t live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }
  size_t peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  void ResetPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = live_;
  }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static void* Alloc(void* ctx, size_t size) { return Realloc(ctx, nullptr, size); }
  static void* Realloc(void* ctx, void* block, size_t size) {
    auto* self = static_cast<PeakAllocator*>(ctx);
    char* base = block != nullptr ? static_cast<char*>(block) - kHeader : nullptr;
    size_t old = 0;
    if (base != nullptr) std::memcpy(&old, base, sizeof(old));
    char* grown = static_cast<char*>(std::realloc(base, size + kHeader));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof(size));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->live_ = self->live_ - old + size;
    if (self->live_ > self->peak_) self->peak_ = self->live_;
    return grown + kHeader;
  }
  static void Free(void* ctx, void* block) {
    if (block == nullptr) return;
    auto* self = static_cast<PeakAllocator*>(ctx);
    char* base = static_cast<char*>(block) - kHeader;
    size_t size = 0;
    std::memcpy(&size, base, sizeof(size));
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->live_ -= size;
    }
    std::free(base);
  }

  ZAQAllocator record_;
  mutable std::mutex mutex_;
  size_t live_ = 0;
  size_t peak_ = 0;
};

}  // namespace imq::testing
