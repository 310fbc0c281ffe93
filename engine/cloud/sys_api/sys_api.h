// The cloud side's platform layer: a factory of sockets, locks, events, sleeps, tick
// measures, resolvers and shared-memory regions, shared by the engine's client of the cloud
// update service and by the service itself. Every object is made by a Create operation of
// the factory and released by its Destroy operation, through the factory's allocator.
// Results: 0 done, 1 failed (logged), 2 time-out, 3 interrupted by the stop event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/strings/testring.h"
#include "zaq/allocator.h"

namespace ostrel::sys_api {

enum : uint32_t { CodeOk = 0, CodeError = 1, CodeTimeout = 2, CodeInterrupted = 3 };
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Bytes handed in: data and length. For Receive the length is the capacity on entry and the
// received count on return.
struct Buffer {
  void* data;
  uint64_t length;
};
// Bytes handed out by Read: a pointer into the view and the bytes to the payload's end.
struct ConstBuffer {
  const uint8_t* data;
  uint64_t length;
};

class IUdpSocket {
 public:
  virtual ~IUdpSocket() = default;
  // Port in host order, address in network order.
  virtual uint32_t Bind(uint16_t port, uint32_t address) = 0;
  // Address and port in host order; the whole buffer in one datagram.
  virtual uint32_t SendTo(const Buffer& buffer, uint32_t address, uint16_t port) = 0;
  virtual uint32_t Receive(uint32_t timeout_ms, Buffer& buffer, uint32_t* address,
                           uint16_t* port) = 0;
  // Ends a Receive that waits on another thread; idempotent.
  virtual uint32_t Close() = 0;
};

class ILock {
 public:
  virtual ~ILock() = default;
  virtual uint32_t Lock() = 0;
  virtual uint32_t TryLock() = 0;
  virtual uint32_t Unlock() = 0;
  virtual uint32_t Close() = 0;
};

class IInterprocessLock : public ILock {
 public:
  virtual uint32_t Create() = 0;
  virtual uint32_t Open() = 0;
  virtual uint32_t Reserved() = 0;  // no effect, 0
};

class IEvent {
 public:
  virtual ~IEvent() = default;
  virtual uint32_t Wait(uint32_t timeout_ms) = 0;
  virtual uint32_t Interrupt() = 0;
  virtual uint32_t Set() = 0;
};

class ISleep {
 public:
  virtual ~ISleep() = default;
  virtual uint32_t Sleep(uint32_t timeout_ms) = 0;
  virtual uint32_t Interrupt() = 0;
};

class IMeasure {
 public:
  virtual ~IMeasure() = default;
  virtual uint32_t Start() = 0;
  virtual uint32_t Elapsed() = 0;
};

class IResolver {
 public:
  // Resolve comes before the destructor in this interface's slots.
  virtual uint32_t Resolve(const char* name, uint32_t* address, uint32_t timeout_ms) = 0;
  virtual ~IResolver() = default;
};

// The service's consumers of host and proxy answers.
class IHostConsumer;
class IProxyConsumer;

class IHostResolver {
 public:
  virtual ~IHostResolver() = default;
  virtual uint32_t Resolve(const char* host, uint32_t timeout_ms, IHostConsumer* consumer) = 0;
};

class IProxyResolver {
 public:
  virtual ~IProxyResolver() = default;
  virtual uint32_t Resolve(const char* endpoint, uint32_t timeout_ms,
                           IProxyConsumer* consumer) = 0;
};

class IShmemRegion {
 public:
  virtual ~IShmemRegion() = default;
  virtual uint32_t Create(const char* name, uint64_t size) = 0;
  virtual uint32_t Open(const char* name) = 0;
  virtual uint32_t TryOpen(const char* name) = 0;
  // Removes the named object; mappings of it stay valid. The service retires old bases so.
  virtual uint32_t Remove() = 0;
  virtual uint32_t Write(uint64_t offset, const Buffer& buffer) = 0;
  virtual uint32_t Read(uint64_t offset, ConstBuffer* out) = 0;
  virtual uint32_t Close() = 0;
  // Copies payload bytes out: 0, or 1 when they pass the payload or cannot be read. A region
  // over a named object reads them past its mapping, so that a reader of a few headers of a
  // large region maps no pages; this form copies from the view.
  virtual uint32_t Copy(uint64_t offset, void* out, uint64_t length) {
    ConstBuffer view{nullptr, 0};
    if (Read(offset, &view) != CodeOk || length > view.length || (out == nullptr && length != 0)) {
      return CodeError;
    }
    if (length != 0) std::memcpy(out, view.data, static_cast<size_t>(length));
    return CodeOk;
  }
  // Open and TryOpen for a region this object only reads: the object is opened and mapped
  // for reading only, so that no store of this process reaches what the others read; Write
  // then fails.
  virtual uint32_t OpenForReading(const char* name) = 0;
  virtual uint32_t TryOpenForReading(const char* name) = 0;
};

class ISysFactory {
 public:
  virtual ~ISysFactory() = default;                                    // 0
  virtual void CreateResolver(IResolver** out) = 0;                    // 1
  virtual void CreateHostResolver(IHostResolver** out) = 0;            // 2
  virtual void CreateProxyResolver(IProxyResolver** out) = 0;          // 3
  virtual void CreateUdpSocket(IUdpSocket** out) = 0;                  // 4
  virtual void CreateMeasure(IMeasure** out) = 0;                      // 5
  virtual void CreateShmemRegion(IShmemRegion** out) = 0;              // 6
  virtual void CreateLock(ILock** out) = 0;                            // 7
  virtual void CreateEvent(IEvent** out) = 0;                          // 8
  virtual void CreateInterprocessLock(const char* name, IInterprocessLock** out) = 0;  // 9
  virtual void CreateSleep(ISleep** out) = 0;                          // 10
  virtual void DestroyResolver(IResolver*& object) = 0;                // 11
  virtual void DestroyHostResolver(IHostResolver*& object) = 0;        // 12
  virtual void DestroyProxyResolver(IProxyResolver*& object) = 0;      // 13
  virtual void DestroyUdpSocket(IUdpSocket*& object) = 0;              // 14
  virtual void DestroyMeasure(IMeasure*& object) = 0;                  // 15
  virtual void DestroyShmemRegion(IShmemRegion*& object) = 0;          // 16
  virtual void DestroyLock(ILock*& object) = 0;                        // 17
  virtual void DestroyEvent(IEvent*& object) = 0;                      // 18
  virtual void DestroyInterprocessLock(IInterprocessLock*& object) = 0;  // 19
  virtual void DestroySleep(ISleep*& object) = 0;                      // 20
};

// One log line built piece by piece, logged at its level when the stream goes.
class LogStream {
 public:
  LogStream(const ZAQAllocator* allocator, int32_t level);
  // Builds its text only and logs nothing (summaries that are logged elsewhere).
  explicit LogStream(const ZAQAllocator* allocator);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  LogStream& operator<<(const char* text);
  LogStream& operator<<(const char16_t* text);
  LogStream& operator<<(uint32_t value);
  LogStream& operator<<(int32_t value);
  LogStream& operator<<(uint64_t value);
  LogStream& operator<<(int64_t value);
  // The next number only is written in hex.
  LogStream& Hex();
  // "%I64d", or "0x%016I64x" when the hex switch is set (the switch is used up).
  LogStream& AppendSigned(int64_t value);
  // The text so far as UTF-8; throws ZAQErrorException 3 on no memory.
  TEString<char> ToNarrow() const;

 private:
  void AppendFormatted(const char16_t* format, ...);
  bool m_enabled;
  bool m_log_at_end = true;
  bool m_hex = false;
  int32_t m_level;
  TEString<char16_t> m_text;
};

// Locks for its scope; the lock's answer is not looked at.
class ScopedLock {
 public:
  explicit ScopedLock(ILock* lock) : m_lock(lock) {
    if (m_lock != nullptr) m_lock->Lock();
  }
  ~ScopedLock() {
    if (m_lock != nullptr) m_lock->Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  ILock* m_lock;
};

// "OstrelBase" followed by the milliseconds in decimal. Throws ZAQErrorException 3 on no
// memory.
void MakeBaseRegionName(uint64_t milliseconds, TEString<char>& out);

// Four groups of 1 to 3 digits, each at most 255; after the fourth a "." ends the text.
// The first group is the most significant byte of *out (host order).
bool ParseDottedQuad(const char* text, uint32_t* out);

}  // namespace ostrel::sys_api
