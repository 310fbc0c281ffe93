#include "foundation/sync/mutex.h"

#include <cstdlib>
#include <new>

#include "foundation/core/memory.h"

ZAQMutexObject* mutex_create(const ZAQAllocator* allocator) {
  void* block = allocator != nullptr ? ZAQCalloc(allocator, sizeof(ZAQMutexObject))
                                     : std::calloc(1, sizeof(ZAQMutexObject));
  if (block == nullptr) return nullptr;
  auto* mutex = static_cast<ZAQMutexObject*>(block);
  mutex->allocator = allocator;
  mutex->handle = new (std::nothrow) zaq::os::RecursiveMutex();
  if (mutex->handle == nullptr) {
    if (allocator != nullptr) {
      ZAQFree(allocator, block);
    } else {
      std::free(block);
    }
    return nullptr;
  }
  return mutex;
}

void mutex_destroy(ZAQMutexObject* mutex) {
  if (mutex == nullptr) return;
  delete mutex->handle;
  if (mutex->allocator != nullptr) {
    ZAQFree(mutex->allocator, mutex);
  } else {
    std::free(mutex);
  }
}

bool mutex_lock(ZAQMutexObject* mutex, uint32_t timeout_ms) {
  if (mutex == nullptr || mutex->handle == nullptr) return false;
  return mutex->handle->Lock(timeout_ms);
}

void mutex_unlock(ZAQMutexObject* mutex) {
  if (mutex != nullptr && mutex->handle != nullptr) mutex->handle->Unlock();
}
