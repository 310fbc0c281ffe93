/*
 * Runs a function on its own thread and lets the starter wait until that function reports it is
 * running. Start creates the thread, the thread enters Run, and SignalStarted sets the event that
 * Start waits on. Destruction waits for the thread, but a derived class must already have joined
 * it by then, since Run uses the derived object.
 */
#include "ostrel/runnable.h"

#include <exception>
#include <system_error>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace ostrel {

namespace mt {

thread_impl::thread_impl(const ZAQAllocator* allocator, std::function<void()> body) {
  (void)allocator;
  try {
    m_thread = std::thread([body = std::move(body)] {
      // An exception that left a std::thread function would terminate the process, so it is caught
      // inside the body.
      try {
        body();
      } catch (const ZAQErrorException& e) {
        ZAQLogError(u"Ostrel thread ended by an error exception, code %d", e.code());
      } catch (const std::exception& e) {
        ZAQLogError(u"Ostrel thread ended by a std exception %hs", e.what());
      } catch (...) {
        ZAQLogError(u"Ostrel thread ended by an unknown exception");
      }
    });
  } catch (const std::system_error&) {
    throw ZAQErrorException(3);
  } catch (const std::bad_alloc&) {
    throw ZAQErrorException(3);
  }
}

// A thread still running is waited for: its body uses the object that owns it.
thread_impl::~thread_impl() { join(); }

void thread_impl::join() {
  // A second call finds nothing joinable and returns; a call from the thread itself returns too,
  // as it would wait for its own end.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace mt

RunnableThread::RunnableThread(const ZAQAllocator* allocator)
    : m_allocator(ZAQResolveAllocator(allocator)) {
  m_thread_factory = new (m_allocator) sys_api::SysFactoryImpl(m_allocator, nullptr);
  m_thread_factory->CreateEvent(&m_start_event);
  if (m_start_event == nullptr) {
    // The destructor does not run when a constructor throws, so the factory is released by hand.
    ZAQDelete(m_allocator, m_thread_factory);
    throw ZAQErrorException(3);
  }
}

RunnableThread::~RunnableThread() {
  // The thread goes first, since its body may still set the event; the event goes before the
  // factory that made it.
  ZAQDelete(m_allocator, m_thread);
  m_thread_factory->DestroyEvent(m_start_event);
  ZAQDelete(m_allocator, m_thread_factory);
}

uint32_t RunnableThread::Start() {
  if (m_thread != nullptr) {
    // A restart waits for the earlier thread to end.
    ZAQDelete(m_allocator, m_thread);
    m_thread = nullptr;
  }
  try {
    m_thread = new (m_allocator) mt::thread_impl(m_allocator, [this] { Run(); });
  } catch (const ZAQErrorException&) {
    m_thread = nullptr;
    return 1;
  }
  // On a timeout the thread is kept and may still be running.
  return m_start_event->Wait(kStartWaitMs);
}

void RunnableThread::Join() {
  if (m_thread != nullptr) m_thread->join();
}

void RunnableThread::SignalStarted() { m_start_event->Set(); }

}  // namespace ostrel
