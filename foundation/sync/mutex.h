// The plain mutex object shared by the storages of all libraries: an unnamed mutex that the
// holding thread may take again (each take needs its release), and the allocator that made it.
#pragma once

#include <cstdint>

#include "foundation/platform/sync.h"
#include "zaq/allocator.h"

struct ZAQMutexObject {
  zaq::os::RecursiveMutex* handle;
  const ZAQAllocator* allocator;  // null: the C heap
};

constexpr uint32_t kZAQWaitForever = zaq::os::kWaitForever;

// allocator null: the C heap. Null on failure.
ZAQMutexObject* mutex_create(const ZAQAllocator* allocator);
void mutex_destroy(ZAQMutexObject* mutex);
// true once held; false on time-out or a null object.
bool mutex_lock(ZAQMutexObject* mutex, uint32_t timeout_ms);
void mutex_unlock(ZAQMutexObject* mutex);

namespace mt {

class MutexGuard {
 public:
  MutexGuard(ZAQMutexObject& mutex, uint32_t timeout_ms)
      : mutex_(mutex), held_(mutex_lock(&mutex, timeout_ms)) {}
  ~MutexGuard() { Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  bool held() const { return held_; }
  void Unlock() {
    if (held_) {
      mutex_unlock(&mutex_);
      held_ = false;
    }
  }

 private:
  ZAQMutexObject& mutex_;
  bool held_;
};

}  // namespace mt
