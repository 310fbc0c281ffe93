// The thread part that the transport, the compiler and the command listener share: Start
// returns once the new thread has said it entered its loop, or after 5 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "engine/cloud/sys_api/sys_factory.h"
#include "ostrel/modules.h"

namespace ostrel {

namespace mt {

// One operating-system thread running a function. A body's exception is logged and ends the
// thread, never the process.
class thread_impl {
 public:
  // Throws ZAQErrorException 3 when the thread cannot be made.
  thread_impl(const ZAQAllocator* allocator, std::function<void()> body);
  ~thread_impl();
  thread_impl(const thread_impl&) = delete;
  thread_impl& operator=(const thread_impl&) = delete;

  void join();

 private:
  std::thread m_thread;
};

}  // namespace mt

class RunnableThread : public IRunnable {
 public:
  constexpr static uint32_t kStartWaitMs = 5000;

  // Throws ZAQErrorException 3 when its platform factory or start event cannot be made.
  explicit RunnableThread(const ZAQAllocator* allocator);
  ~RunnableThread() override;
  RunnableThread(const RunnableThread&) = delete;
  RunnableThread& operator=(const RunnableThread&) = delete;

  // 0 started, 1 no thread, 2 the body did not signal in time, 3 interrupted.
  uint32_t Start() override;
  void Join() override;

 protected:
  // The body calls it when it enters its loop.
  void SignalStarted();

  const ZAQAllocator* m_allocator;

 private:
  sys_api::SysFactoryImpl* m_thread_factory = nullptr;
  sys_api::IEvent* m_start_event = nullptr;
  mt::thread_impl* m_thread = nullptr;
};

}  // namespace ostrel
