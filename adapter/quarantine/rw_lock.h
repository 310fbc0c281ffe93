// The quarantine's reader-writer lock (writer-preferring; waiters are handed the lock by the
// releasing thread through two counting semaphores), the Windows error mapping to framework
// result codes, and the semaphore and file handle wrappers over the portable layer.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/platform/fs.h"
#include "foundation/platform/sync.h"
#include "zaq/obx/interfaces.h"

namespace zaq_adapter {

// Framework result code of a Windows error code.
obx::result_t Win32ErrorToResult(uint32_t code);
// The Windows error code of the same meaning as a system error number.
uint32_t ErrnoToWin32(int error_number);
// Win32ErrorToResult(ErrnoToWin32(errno)).
obx::result_t LastErrorResult();

using SemaphoreHandle = zaq::os::Semaphore*;
constexpr int kInvalidFile = -1;

// 0, or the mapped failure; the place must be empty.
obx::result_t CreateSemaphoreHandle(SemaphoreHandle* place);
void CloseSemaphoreHandle(SemaphoreHandle* place);
// Opens without following a final link; the place must hold kInvalidFile.
obx::result_t OpenFileHandle(int* place, const char16_t* path, zaq::os::Access access,
                             zaq::os::Creation creation);
void CloseFileHandle(int* place);

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;
  ~RWLock() { Destroy(); }

  obx::result_t Init();
  // True: the caller must wait on readers() (shared) or writers() (exclusive); it holds the
  // lock once the wait returns.
  bool AcquireShared();
  bool AcquireExclusive();
  uint32_t Release();
  // Closes both semaphores; true when the lock was still held.
  bool Close();
  void Destroy();

  // Acquire and wait.
  void LockShared();
  void LockExclusive();

  SemaphoreHandle readers() const { return readers_; }
  SemaphoreHandle writers() const { return writers_; }
  int32_t count() const;
  int32_t waiting_readers() const;
  int32_t waiting_writers() const;
  uint64_t owner() const;

 private:
  mutable std::mutex section_;
  SemaphoreHandle readers_ = nullptr;
  SemaphoreHandle writers_ = nullptr;
  int32_t waiting_readers_ = 0;
  int32_t waiting_writers_ = 0;
  int32_t count_ = 0;
  uint64_t owner_ = kNoOwner;

  static constexpr uint64_t kNoOwner = 0xFFFFFFFF;
};

class SharedLock {
 public:
  explicit SharedLock(RWLock& lock) : lock_(lock) { lock_.LockShared(); }
  ~SharedLock() { lock_.Release(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  RWLock& lock_;
};

class ExclusiveLock {
 public:
  explicit ExclusiveLock(RWLock& lock) : lock_(lock) { lock_.LockExclusive(); }
  ~ExclusiveLock() { lock_.Release(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  RWLock& lock_;
};

}  // namespace zaq_adapter
