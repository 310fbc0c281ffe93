// The reader-writer lock of the libraries: any number of readers or one writer. Uncontended
// sections touch only the interlocked counters; the kernel objects are used under contention.
// Not re-entrant.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "foundation/platform/sync.h"
#include "zaq/allocator.h"

namespace mt {

class ReadWriteLock {
 public:
  ReadWriteLock();  // throws std::bad_alloc when a kernel object cannot be made
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void EnterShared();
  void LeaveShared();
  void EnterExclusive();
  void LeaveExclusive();

  // For inspection in tests.
  int32_t readers() const { return readers_.load(); }
  int32_t departing() const { return departing_.load(); }
  int32_t writers_gate() const { return writers_gate_.load(); }

 private:
  // INT_MAX, less 1 per reader inside or waiting, less INT_MAX while a writer is inside or
  // waiting for the readers that were inside when it came.
  std::atomic<int32_t> readers_{INT_MAX};
  std::atomic<int32_t> departing_{0};
  std::atomic<int32_t> writers_gate_{1};
  zaq::os::Semaphore* writers_semaphore_ = nullptr;
  zaq::os::AutoResetEvent* writer_event_ = nullptr;
  zaq::os::Semaphore* readers_semaphore_ = nullptr;
};

// The owner of one lock, allocated through a record. Throws ZAQErrorException(3).
class ReadWriteLockHolder {
 public:
  explicit ReadWriteLockHolder(const ZAQAllocator* allocator);
  ~ReadWriteLockHolder();
  ReadWriteLockHolder(const ReadWriteLockHolder&) = delete;
  ReadWriteLockHolder& operator=(const ReadWriteLockHolder&) = delete;

  ReadWriteLock& lock() const { return *cell_->lock; }

 private:
  struct Cell {
    ReadWriteLock* lock;
    const ZAQAllocator* allocator;
  };
  Cell* cell_ = nullptr;
};

class ReadSLock {
 public:
  explicit ReadSLock(ReadWriteLockHolder& holder) : holder_(holder) {
    holder_.lock().EnterShared();
  }
  virtual ~ReadSLock() { holder_.lock().LeaveShared(); }
  ReadSLock(const ReadSLock&) = delete;
  ReadSLock& operator=(const ReadSLock&) = delete;

 private:
  ReadWriteLockHolder& holder_;
};

class WriteSLock {
 public:
  explicit WriteSLock(ReadWriteLockHolder& holder) : holder_(holder) {
    holder_.lock().EnterExclusive();
  }
  virtual ~WriteSLock() { holder_.lock().LeaveExclusive(); }
  WriteSLock(const WriteSLock&) = delete;
  WriteSLock& operator=(const WriteSLock&) = delete;

 private:
  ReadWriteLockHolder& holder_;
};

}  // namespace mt
