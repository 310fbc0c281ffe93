#include "foundation/platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "foundation/core/log.h"

namespace zaq::os {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

void FatalSyncError(const char* what) {
  ZAQLogError(u"Fatal synchronisation error: %hs", what);
  std::abort();
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

void Semaphore::Release(int32_t n) {
  if (n <= 0) FatalSyncError("semaphore released by a count below 1");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ + n > maximum_) FatalSyncError("semaphore released past its maximum");
    count_ += n;
  }
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
}

bool RecursiveMutex::Lock(uint32_t timeout_ms) {
  if (timeout_ms == kWaitForever) {
    mutex_.lock();
    return true;
  }
#if defined(__SANITIZE_THREAD__)
  // This toolchain's ThreadSanitizer does not see pthread_mutex_clocklock, which the
  // steady-clock wait uses, and then reports every unlock; its builds wait on the realtime
  // clock, whose lock it does see.
  return mutex_.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
#else
  return mutex_.try_lock_for(std::chrono::milliseconds(timeout_ms));
#endif
}

void RecursiveMutex::Unlock() { mutex_.unlock(); }

}  // namespace zaq::os
