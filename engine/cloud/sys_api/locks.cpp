// Locks, events, sleeps and the resolver. Waits run on the monotonic clock.
#include <cerrno>
#include <chrono>

#include <arpa/inet.h>

#include "engine/cloud/sys_api/sys_factory.h"
#include "foundation/core/log.h"
#include "foundation/platform/datagram.h"

namespace ostrel::sys_api {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on cv until ready() holds or the time passed; true when ready.
template <typename Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeout_ms,
             Ready ready) {
  if (timeout_ms == kInfinite) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout_ms), ready);
}

void LogApiFailure(const ZAQAllocator* allocator, const char* api, int32_t code) {
  LogStream(allocator, ZAQ_LOG_ERROR) << api << " failed:" << "(" << code << ")";
}

std::string Narrow(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text < 0x80 ? *text : '?'));
  return out;
}

}  // namespace

bool ThreadMutex::Lock(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::thread::id self = std::this_thread::get_id();
  if (m_count != 0 && m_owner == self) {
    ++m_count;
    return true;
  }
  if (!WaitFor(m_free, lock, timeout_ms, [this] { return m_count == 0; })) return false;
  m_owner = self;
  m_count = 1;
  return true;
}

bool ThreadMutex::Unlock() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_count == 0 || m_owner != std::this_thread::get_id()) return false;
  if (--m_count == 0) {
    m_owner = std::thread::id();
    m_free.notify_one();
  }
  return true;
}

template <typename I>
WinLockImpl<I>::~WinLockImpl() {
  zaq::os::CloseNamedMutex(m_handle);
  ZAQFree(m_allocator, m_name);
}

template <typename I>
uint32_t WinLockImpl<I>::CreateMutex() {
  // The in-process mutex exists with the object.
  return CodeOk;
}

template <typename I>
uint32_t WinLockImpl<I>::Wait(uint32_t timeout_ms) {
  if (m_name == nullptr) return m_local.Lock(timeout_ms) ? CodeOk : CodeTimeout;
  const int rc = zaq::os::LockNamedMutex(m_handle, timeout_ms);
  switch (rc) {
    case zaq::os::kMutexTaken:
      return CodeOk;
    case zaq::os::kMutexTimeout:
      return CodeTimeout;
    case zaq::os::kMutexAbandoned:
      LogStream(m_allocator, ZAQ_LOG_ERROR)
          << "Acquire lock: Mutex abandoned '" << static_cast<int32_t>(m_handle) << "'";
      return CodeError;
    default:
      LogApiFailure(m_allocator, "WaitForMultipleObjects", errno);
      return CodeError;
  }
}

template <typename I>
uint32_t WinLockImpl<I>::Unlock() {
  const bool released =
      m_name == nullptr ? m_local.Unlock() : zaq::os::UnlockNamedMutex(m_handle) == 0;
  if (!released) {
    LogApiFailure(m_allocator, "ReleaseMutex", m_name == nullptr ? EPERM : errno);
    return CodeError;
  }
  return CodeOk;
}

template class WinLockImpl<ILock>;
template class WinLockImpl<IInterprocessLock>;

WinInterprocLockImpl::WinInterprocLockImpl(const ZAQAllocator* allocator,
                                           const std::string& folder, const char* name)
    : WinLockImpl<IInterprocessLock>(allocator, folder) {
  if (name != nullptr) m_name = ZAQMultiByteToWideDup(allocator, name);
  m_narrow_name = Narrow(m_name);
}

uint32_t WinInterprocLockImpl::Attach(bool create) {
  // Asked again at every check while no service runs: the name is narrowed once.
  const std::string& name = m_narrow_name;
  const char* api = create ? "CreateMutex" : "OpenMutex";
  // A lock made or opened again lets go of the handle it had.
  zaq::os::CloseNamedMutex(m_handle);
  m_handle = m_name == nullptr           ? -1
             : create                    ? zaq::os::CreateNamedMutex(m_folder, name)
                                         : zaq::os::OpenNamedMutex(m_folder, name);
  if (m_handle < 0) {
    // A missing mutex is what an absent service looks like: only debug for Open.
    LogStream(m_allocator, create ? ZAQ_LOG_ERROR : ZAQ_LOG_DEBUG)
        << api << " '" << name.c_str() << "', failed:"
        << static_cast<int32_t>(m_name != nullptr ? errno : EINVAL);
    return CodeError;
  }
  LogStream(m_allocator, ZAQ_LOG_FLOOD) << api << " name='" << name.c_str() << "', id="
                                        << static_cast<int32_t>(m_handle);
  return CodeOk;
}

uint32_t EventImpl::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(m_handles.mutex);
  const bool ended = WaitFor(m_handles.changed, lock, timeout_ms,
                             [this] { return m_handles.stopped || m_handles.signalled; });
  if (!ended) return CodeTimeout;
  if (m_handles.stopped) {
    lock.unlock();
    LogStream(m_handles.allocator, ZAQ_LOG_NOTICE) << "Event wait: lock has been interrupted.";
    return CodeInterrupted;
  }
  m_handles.signalled = false;
  return CodeOk;
}

uint32_t EventImpl::Interrupt() {
  std::lock_guard<std::mutex> lock(m_handles.mutex);
  m_handles.stopped = true;
  m_handles.changed.notify_all();
  return CodeOk;
}

uint32_t EventImpl::Set() {
  std::lock_guard<std::mutex> lock(m_handles.mutex);
  m_handles.signalled = true;
  m_handles.changed.notify_all();
  return CodeOk;
}

uint32_t SleepImpl::Sleep(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(m_handles.mutex);
  return WaitFor(m_handles.changed, lock, timeout_ms, [this] { return m_handles.stopped; })
             ? CodeInterrupted
             : CodeTimeout;
}

uint32_t SleepImpl::Interrupt() {
  std::lock_guard<std::mutex> lock(m_handles.mutex);
  m_handles.stopped = true;
  m_handles.changed.notify_all();
  return CodeOk;
}

uint32_t ResolverImpl::Resolve(const char* name, uint32_t* address, uint32_t) {
  if (address == nullptr) return CodeError;
  *address = 0;
  if (ParseDottedQuad(name, address)) return CodeOk;
  uint32_t network = 0;
  if (name != nullptr && zaq::os::FirstHostAddress(name, &network)) {
    *address = ntohl(network);
    return CodeOk;
  }
  LogStream(m_allocator, ZAQ_LOG_ERROR) << "ResolveName2Ip failed: name='"
                                        << (name != nullptr ? name : "") << "',result=" << 1u;
  return CodeError;
}

}  // namespace ostrel::sys_api
