// A host allocator over the heap that refuses its Nth call and every later one, for runs
// that fail each allocation in turn.
#pragma once

#include <cstdlib>
#include <mutex>

#include "foundation/obx/object.h"
#include "zaq/obx/interfaces.h"

namespace {

// Heap blocks; the call numbered `fail_at` (from 1) and every later one are refused while set.
class FailingAllocator : public obx::IAllocator {
 public:
  using Interfaces = obx::InterfaceList<obx::IAllocator>;
  virtual ~FailingAllocator() = default;
  obx::result_t Allocate(size_t size, void** out) override {
    if (Refuse()) return obx::errors::kOutOfMemory;
    *out = std::malloc(size != 0 ? size : 1);
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_;
    return obx::errors::kOk;
  }
  obx::result_t Reallocate(void* block, size_t size, void** out) override {
    if (Refuse()) return obx::errors::kOutOfMemory;
    *out = std::realloc(block, size != 0 ? size : 1);
    if (block == nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++live_;
    }
    return obx::errors::kOk;
  }
  obx::result_t Free(void* block) override {
    if (block == nullptr) return obx::errors::kOk;
    std::free(block);
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
    return obx::errors::kOk;
  }
  void FailAt(long call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_ = 0;
    fail_at_ = call;
  }
  long live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }
  long calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  bool Refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    return fail_at_ != 0 && calls_ >= fail_at_;
  }
  std::mutex mutex_;
  long live_ = 0;
  long calls_ = 0;
  long fail_at_ = 0;
};

}  // namespace
