// Test fixtures: an allocator record that keeps its live blocks, can refuse allocations from a
// chosen one on, and reports each free to an optional observer; and one that counts the bytes
// held through it and the most it held at once, for the tests and benchmarks of bounded memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "zaq/allocator.h"

class TrackingAllocator {
 public:
  TrackingAllocator() : record_{&Alloc, &Realloc, &Free, this} {}
  TrackingAllocator(const TrackingAllocator&) = delete;
  TrackingAllocator& operator=(const TrackingAllocator&) = delete;

  const ZAQAllocator* record() const { return &record_; }

  // The allocation (or reallocation) `countdown` calls from now fails, and every later one
  // while `sticky`; a negative countdown never fails.
  void FailAfter(int countdown, bool sticky = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    countdown_ = countdown;
    sticky_ = sticky;
  }
  size_t live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  bool owns(const void* block) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.count(block) != 0;
  }
  std::function<void(void*)> on_free;

 private:
  bool Refuse() {
    if (countdown_ < 0) return false;
    if (countdown_ == 0) {
      if (!sticky_) countdown_ = -1;
      return true;
    }
    --countdown_;
    return false;
  }
  static void* Alloc(void* ctx, size_t size) {
    auto* self = static_cast<TrackingAllocator*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->Refuse()) return nullptr;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) self->live_.insert(block);
    return block;
  }
  static void* Realloc(void* ctx, void* block, size_t size) {
    auto* self = static_cast<TrackingAllocator*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->Refuse()) return nullptr;
    void* moved = std::realloc(block, size != 0 ? size : 1);
    if (moved != nullptr) {
      self->live_.erase(block);
      self->live_.insert(moved);
    }
    return moved;
  }
  static void Free(void* ctx, void* block) {
    auto* self = static_cast<TrackingAllocator*>(ctx);
    if (block == nullptr) return;
    if (self->on_free) self->on_free(block);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->live_.erase(block);
    std::free(block);
  }

  ZAQAllocator record_;
  mutable std::mutex mutex_;
  std::set<const void*> live_;
  int countdown_ = -1;
  bool sticky_ = false;
};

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
  // Each block carries its size in front of it, so that a free knows what it gives back.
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
