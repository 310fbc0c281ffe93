#include "foundation/sync/rwlock.h"

#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace mt {

ReadWriteLock::ReadWriteLock() {
  writers_semaphore_ = new (std::nothrow) zaq::os::Semaphore(0, INT_MAX);
  writer_event_ = new (std::nothrow) zaq::os::AutoResetEvent();
  readers_semaphore_ = new (std::nothrow) zaq::os::Semaphore(0, INT_MAX);
  if (writers_semaphore_ == nullptr || writer_event_ == nullptr ||
      readers_semaphore_ == nullptr) {
    delete writers_semaphore_;
    delete writer_event_;
    delete readers_semaphore_;
    throw std::bad_alloc();
  }
}

ReadWriteLock::~ReadWriteLock() {
  delete writers_semaphore_;
  delete readers_semaphore_;
  delete writer_event_;
}

void ReadWriteLock::EnterShared() {
  if (readers_.fetch_sub(1) - 1 < 0) readers_semaphore_->Wait();
}

void ReadWriteLock::LeaveShared() {
  if (readers_.fetch_add(1) < 0) {
    if (departing_.fetch_sub(1) - 1 == 0) writer_event_->Set();
  }
}

void ReadWriteLock::EnterExclusive() {
  if (writers_gate_.fetch_sub(1) - 1 < 0) writers_semaphore_->Wait();
  int32_t previous = readers_.fetch_sub(INT_MAX);
  if (previous != INT_MAX) {
    int32_t inside = INT_MAX - previous;
    if (departing_.fetch_add(inside) + inside != 0) writer_event_->Wait();
  }
}

void ReadWriteLock::LeaveExclusive() {
  int32_t previous = readers_.fetch_add(INT_MAX);
  if (previous < 0) readers_semaphore_->Release(-previous);
  if (writers_gate_.fetch_add(1) < 0) writers_semaphore_->Release(1);
}

ReadWriteLockHolder::ReadWriteLockHolder(const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  cell_ = static_cast<Cell*>(ZAQCalloc(allocator, sizeof(Cell)));
  if (cell_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  cell_->allocator = allocator;
  try {
    cell_->lock = new (allocator) ReadWriteLock();
  } catch (...) {
    ZAQFree(allocator, cell_);
    cell_ = nullptr;
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

ReadWriteLockHolder::~ReadWriteLockHolder() {
  if (cell_ == nullptr) return;
  const ZAQAllocator* allocator = cell_->allocator;
  ZAQDelete(allocator, cell_->lock);
  ZAQFree(allocator, cell_);
}

}  // namespace mt
