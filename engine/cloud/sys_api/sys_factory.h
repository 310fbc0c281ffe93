// The platform layer's objects over POSIX. Named objects live in the per-user folder that
// the factory was made with (zaq/named_objects.h); what the callers address as UDP
// 127.0.0.1:12345 is the folder's command socket, every other address plain UDP.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cloud/sys_api/sys_api.h"
#include "foundation/platform/named_objects.h"

namespace ostrel::sys_api {

using TickSource = uint32_t (*)();

class CommonSock {
 public:
  virtual ~CommonSock() = default;

 protected:
  uint64_t m_socket = static_cast<uint64_t>(-1);  // the UDP descriptor
};

class SystemSpecificSocket : public IUdpSocket, protected CommonSock {
 public:
  SystemSpecificSocket(const ZAQAllocator* allocator, const std::string& folder);
  ~SystemSpecificSocket() override;

  uint32_t Bind(uint16_t port, uint32_t address) override;
  uint32_t SendTo(const Buffer& buffer, uint32_t address, uint16_t port) override;
  uint32_t Receive(uint32_t timeout_ms, Buffer& buffer, uint32_t* address,
                   uint16_t* port) override;
  uint32_t Close() override;
  virtual void LogError(const char* text);
  virtual uint32_t WaitForData(uint32_t timeout_ms);

  // The kernel's word on who sent the last datagram of the command channel.
  const zaq::os::SenderCredentials& LastSender() const { return m_last_sender; }

 private:
  int ReceivingDescriptor() const;

  const ZAQAllocator* m_allocator;
  uint16_t m_port = 0;
  bool m_closed = false;
  int m_stop = -1;           // eventfd, signalled by Close
  int m_command = -1;        // the bound command socket
  int m_command_sender = -1;
  std::string m_folder;
  zaq::os::SenderCredentials m_last_sender;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_receivers = 0;  // Receive calls using the descriptors now
};

// A mutex owned by a thread, taken again by its owner.
class ThreadMutex {
 public:
  // true once held; false on time-out.
  bool Lock(uint32_t timeout_ms);
  // false when the caller does not hold it.
  bool Unlock();

 private:
  std::mutex m_mutex;
  std::condition_variable m_free;
  std::thread::id m_owner;
  uint32_t m_count = 0;
};

template <typename I>
class WinLockImpl : public I {
 public:
  WinLockImpl(const ZAQAllocator* allocator, const std::string& folder)
      : m_allocator(allocator), m_folder(folder) {}
  ~WinLockImpl() override;

  uint32_t Lock() override { return Wait(kInfinite); }
  uint32_t TryLock() override { return Wait(0); }
  uint32_t Unlock() override;
  uint32_t Close() override { return 0; }
  virtual uint32_t CreateMutex();
  virtual uint32_t Wait(uint32_t timeout_ms);

 protected:
  const ZAQAllocator* m_allocator;
  char16_t* m_name = nullptr;  // null for the in-process lock
  int m_handle = -1;           // the named mutex's descriptor
  ThreadMutex m_local;         // the in-process lock
  std::string m_folder;
};

using WinLock = WinLockImpl<ILock>;

class WinInterprocLockImpl : public WinLockImpl<IInterprocessLock> {
 public:
  WinInterprocLockImpl(const ZAQAllocator* allocator, const std::string& folder,
                       const char* name);
  uint32_t Create() override { return Attach(true); }
  uint32_t Open() override { return Attach(false); }
  uint32_t Reserved() override { return 0; }
  uint32_t CreateMutex() override { return Create(); }

 private:
  uint32_t Attach(bool create);

  std::string m_narrow_name;  // the name at the OS call
};

// A manual-reset stop event and an auto-reset signal event.
struct WaitableHandles {
  explicit WaitableHandles(const ZAQAllocator* a) : allocator(a) {}
  const ZAQAllocator* allocator;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool signalled = false;
};

class EventImpl : public IEvent {
 public:
  explicit EventImpl(const ZAQAllocator* allocator) : m_handles(allocator) {}
  uint32_t Wait(uint32_t timeout_ms) override;
  uint32_t Interrupt() override;
  uint32_t Set() override;

 private:
  WaitableHandles m_handles;
};

class SleepImpl : public ISleep {
 public:
  explicit SleepImpl(const ZAQAllocator* allocator) : m_handles(allocator) {}
  uint32_t Sleep(uint32_t timeout_ms) override;
  uint32_t Interrupt() override;

 private:
  WaitableHandles m_handles;
};

class MeasureImpl : public IMeasure {
 public:
  explicit MeasureImpl(TickSource tick) : m_tick(tick) {}
  uint32_t Start() override { return m_start = m_tick(); }
  uint32_t Elapsed() override { return m_tick() - m_start; }

 private:
  TickSource m_tick;
  uint32_t m_start = 0;
};

class ResolverImpl : public IResolver {
 public:
  explicit ResolverImpl(const ZAQAllocator* allocator) : m_allocator(allocator) {}
  uint32_t Resolve(const char* name, uint32_t* address, uint32_t timeout_ms) override;

 private:
  const ZAQAllocator* m_allocator;
};

// The engine's factory has no host or proxy resolver: these do nothing.
class HostResolver : public IHostResolver {
 public:
  uint32_t Resolve(const char*, uint32_t, IHostConsumer*) override { return 0; }
};
class ProxyResolver : public IProxyResolver {
 public:
  uint32_t Resolve(const char*, uint32_t, IProxyConsumer*) override { return 0; }
};

class WindowsShMemRegion : public IShmemRegion {
 public:
  WindowsShMemRegion(const ZAQAllocator* allocator, const std::string& folder);
  ~WindowsShMemRegion() override;

  uint32_t Create(const char* name, uint64_t size) override;
  uint32_t Open(const char* name) override;
  uint32_t TryOpen(const char* name) override;
  uint32_t Remove() override;
  uint32_t Write(uint64_t offset, const Buffer& buffer) override;
  uint32_t Read(uint64_t offset, ConstBuffer* out) override;
  uint32_t Close() override;
  uint32_t Copy(uint64_t offset, void* out, uint64_t length) override;
  uint32_t OpenForReading(const char* name) override;
  uint32_t TryOpenForReading(const char* name) override;

  uint64_t size() const { return m_size; }

 private:
  uint32_t TryOpenMapping(const char* name, bool writable);
  uint32_t OpenMapping(const char* name, bool writable);
  uint32_t SetRegionName(const char* name);
  std::string ObjectName() const;

  const ZAQAllocator* m_allocator;
  TEString<char16_t> m_name;  // "Local\" and the given name
  zaq::os::SharedMapping m_mapping;
  uint8_t* m_view = nullptr;  // 8 bytes after the mapping's start
  uint64_t m_size = 0xA00000;
  std::string m_folder;
};

class CommonSysFactoryImpl : public ISysFactory {
 public:
  CommonSysFactoryImpl(const ZAQAllocator* allocator, const std::string& folder);

  void CreateResolver(IResolver** out) override;
  void CreateHostResolver(IHostResolver** out) override;
  void CreateProxyResolver(IProxyResolver** out) override;
  void CreateUdpSocket(IUdpSocket** out) override;
  void CreateMeasure(IMeasure** out) override;
  void CreateShmemRegion(IShmemRegion** out) override;
  void CreateLock(ILock** out) override;
  void CreateEvent(IEvent** out) override;
  void CreateInterprocessLock(const char* name, IInterprocessLock** out) override;
  void CreateSleep(ISleep** out) override;
  void DestroyResolver(IResolver*& object) override;
  void DestroyHostResolver(IHostResolver*& object) override;
  void DestroyProxyResolver(IProxyResolver*& object) override;
  void DestroyUdpSocket(IUdpSocket*& object) override;
  void DestroyMeasure(IMeasure*& object) override;
  void DestroyShmemRegion(IShmemRegion*& object) override;
  void DestroyLock(ILock*& object) override;
  void DestroyEvent(IEvent*& object) override;
  void DestroyInterprocessLock(IInterprocessLock*& object) override;
  void DestroySleep(ISleep*& object) override;

  const ZAQAllocator* allocator() const { return m_allocator; }
  const std::string& folder() const { return m_folder; }
  // The file names of the folder's objects, sorted (the service retires dead bases from it):
  // 0, or 1 when the folder cannot be read or is not the caller's alone.
  uint32_t ListNamedObjects(std::vector<std::string>* names) const;
  // The clock of the measures made from now on (tests wrap it).
  void SetTickSource(TickSource tick) { m_tick = tick; }

 protected:
  const ZAQAllocator* m_allocator;
  std::string m_folder;
  TickSource m_tick;
};

class SysFactoryImpl : public CommonSysFactoryImpl {
 public:
  // folder: the per-user folder of the named objects, a setting value; null or empty for
  // the default.
  SysFactoryImpl(const ZAQAllocator* allocator, const char* folder);
};

}  // namespace ostrel::sys_api
