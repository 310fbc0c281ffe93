// Test fixture: an allocator record over malloc that can fail chosen requests and keeps
// count of the blocks it has handed out, so tests can show that a failed operation leaks
// nothing and that every block goes back through the record that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "zaq/allocator.h"

class FailingAllocator {
 public:
  FailingAllocator() : record_{&Alloc, &Realloc, &Free, this} {}
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  const ZAQAllocator* record() const { return &record_; }
  operator const ZAQAllocator*() const { return &record_; }

  // Fails the nth request from now (1 = the next one), alloc and realloc alike; 0 disarms.
  void FailNth(uint64_t n) {
    fail_at_ = n == 0 ? 0 : requests_ + n;
    fail_from_ = 0;
  }
  // Fails every request from the nth one from now on.
  void FailFrom(uint64_t n) {
    fail_from_ = n == 0 ? 0 : requests_ + n;
    fail_at_ = 0;
  }
  void Disarm() { fail_at_ = fail_from_ = 0; }

  uint64_t requests() const { return requests_; }
  uint64_t failures() const { return failures_; }
  size_t live_blocks() const { return live_.size(); }
  size_t live_bytes() const {
    size_t total = 0;
    for (const auto& [block, size] : live_) total += size;
    return total;
  }
  // The size of a live block, or 0 for a block this record did not hand out.
  size_t size_of(const void* block) const {
    auto it = live_.find(const_cast<void*>(block));
    return it == live_.end() ? 0 : it->second;
  }
  // Frees of blocks this record never handed out (or freed twice).
  uint64_t foreign_frees() const { return foreign_frees_; }

 private:
  bool ShouldFail() {
    ++requests_;
    bool fail =
        (fail_at_ != 0 && requests_ == fail_at_) || (fail_from_ != 0 && requests_ >= fail_from_);
    if (fail) ++failures_;
    return fail;
  }

  static void* Alloc(void* ctx, size_t size) {
    auto* self = static_cast<FailingAllocator*>(ctx);
    if (self->ShouldFail()) return nullptr;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) self->live_[block] = size;
    return block;
  }
  static void* Realloc(void* ctx, void* block, size_t size) {
    auto* self = static_cast<FailingAllocator*>(ctx);
    if (block == nullptr) return Alloc(ctx, size);
    if (self->ShouldFail()) return nullptr;
    auto it = self->live_.find(block);
    if (it == self->live_.end()) {
      ++self->foreign_frees_;
      return nullptr;
    }
    void* moved = std::realloc(block, size != 0 ? size : 1);
    if (moved == nullptr) return nullptr;
    self->live_.erase(it);
    self->live_[moved] = size;
    return moved;
  }
  static void Free(void* ctx, void* block) {
    auto* self = static_cast<FailingAllocator*>(ctx);
    if (block == nullptr) return;
    auto it = self->live_.find(block);
    if (it == self->live_.end()) {
      ++self->foreign_frees_;
      return;
    }
    self->live_.erase(it);
    std::free(block);
  }

  ZAQAllocator record_;
  uint64_t requests_ = 0;
  uint64_t failures_ = 0;
  uint64_t fail_at_ = 0;
  uint64_t fail_from_ = 0;
  uint64_t foreign_frees_ = 0;
  std::unordered_map<void*, size_t> live_;
};
