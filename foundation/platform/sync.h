// The kernel objects of the locks: a counting semaphore, an auto-reset event and a recursive
// mutex with a time-out. Waits and signals that fail end the process: with valid objects they
// cannot fail, and going on would break mutual exclusion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zaq::os {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum) : count_(initial), maximum_(maximum) {}
  void Wait();
  // Adds n (> 0); passing the maximum is fatal.
  void Release(int32_t n);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_;
  int64_t maximum_;
};

// Signalled until one waiter takes it.
class AutoResetEvent {
 public:
  void Wait();
  void Set();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The owner may take it again; it counts its takes.
class RecursiveMutex {
 public:
  // true once held; false when the time-out (ms) passed first.
  bool Lock(uint32_t timeout_ms);
  void Unlock();

 private:
  std::recursive_timed_mutex mutex_;
};

// The kernel's number of the calling thread (never 0).
uint64_t CurrentThreadId();

[[noreturn]] void FatalSyncError(const char* what);

}  // namespace zaq::os
