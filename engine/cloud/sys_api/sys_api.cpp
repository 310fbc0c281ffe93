#include <cstdarg>

#include "engine/cloud/sys_api/sys_factory.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/format.h"
#include "foundation/platform/utf.h"

namespace ostrel::sys_api {

LogStream::LogStream(const ZAQAllocator* allocator, int32_t level)
    : m_enabled(ZAQLogEnabled(level)), m_level(level), m_text(allocator) {}

LogStream::LogStream(const ZAQAllocator* allocator)
    : m_enabled(true), m_log_at_end(false), m_level(0), m_text(allocator) {}

LogStream::~LogStream() {
  if (m_enabled && m_log_at_end) ZAQLog(m_level, u"%s", m_text.c_str());
}

LogStream& LogStream::operator<<(const char* text) {
  if (!m_enabled || text == nullptr) return *this;
  AppendFormatted(u"%hs", text);
  return *this;
}

LogStream& LogStream::operator<<(const char16_t* text) {
  if (m_enabled && text != nullptr) m_text.Append(text);
  return *this;
}

LogStream& LogStream::operator<<(uint32_t value) {
  if (m_enabled) AppendFormatted(m_hex ? u"0x%08x" : u"%u", value);
  m_hex = false;
  return *this;
}

LogStream& LogStream::operator<<(int32_t value) {
  if (m_enabled) AppendFormatted(m_hex ? u"0x%08x" : u"%d", value);
  m_hex = false;
  return *this;
}

LogStream& LogStream::operator<<(uint64_t value) {
  if (m_enabled) AppendFormatted(m_hex ? u"0x%016I64x" : u"%I64u", value);
  m_hex = false;
  return *this;
}

LogStream& LogStream::operator<<(int64_t value) { return AppendSigned(value); }

LogStream& LogStream::AppendSigned(int64_t value) {
  if (m_enabled) AppendFormatted(m_hex ? u"0x%016I64x" : u"%I64d", value);
  m_hex = false;
  return *this;
}

TEString<char> LogStream::ToNarrow() const {
  std::string narrow = ZAQToUtf8(m_text.view());
  TEString<char> out(m_text.allocator());
  if (out.Set(narrow.c_str(), static_cast<int64_t>(narrow.size())) != 0) {
    throw ZAQErrorException(3);
  }
  return out;
}

LogStream& LogStream::Hex() {
  m_hex = true;
  return *this;
}

void LogStream::AppendFormatted(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string piece = ZAQFormatV(format, args);
  va_end(args);
  m_text.Append(piece.c_str(), static_cast<int64_t>(piece.size()));
}

void MakeBaseRegionName(uint64_t milliseconds, TEString<char>& out) {
  if (!out.Reserve(32)) {
    ZAQLogError(u"MakeBaseRegionName: no memory");
    throw ZAQErrorException(3);
  }
  std::string name = ZAQFormat("%s%llu", "OstrelBase", static_cast<unsigned long long>(milliseconds));
  if (out.Set(name.c_str(), static_cast<int64_t>(name.size())) != 0) throw ZAQErrorException(3);
}

bool ParseDottedQuad(const char* text, uint32_t* out) {
  if (text == nullptr) return false;
  uint32_t value = 0;
  const char* p = text;
  for (int group = 0; group < 4; ++group) {
    uint32_t number = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (++digits > 3) return false;
      number = number * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    if (digits == 0 || number > 255) return false;
    value = value << 8 | number;
    if (group < 3) {
      if (*p != '.') return false;
      ++p;
    } else if (*p != '\0' && *p != '.') {
      return false;
    }
  }
  if (out != nullptr) *out = value;
  return true;
}

namespace {

template <typename T, typename... Args>
T* Make(const ZAQAllocator* allocator, Args&&... args) {
  try {
    return new (allocator) T(std::forward<Args>(args)...);
  } catch (const ZAQErrorException&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T>
void Destroy(const ZAQAllocator* allocator, T*& object) {
  if (object == nullptr) return;
  ZAQDelete(allocator, object);
  object = nullptr;
}

}  // namespace

CommonSysFactoryImpl::CommonSysFactoryImpl(const ZAQAllocator* allocator,
                                           const std::string& folder)
    : m_allocator(ZAQResolveAllocator(allocator)), m_folder(folder), m_tick(&ZAQGetTickCount) {}

uint32_t CommonSysFactoryImpl::ListNamedObjects(std::vector<std::string>* names) const {
  return zaq::os::ListNamedObjects(m_folder, names) == 0 ? CodeOk : CodeError;
}

void CommonSysFactoryImpl::CreateResolver(IResolver** out) {
  *out = Make<ResolverImpl>(m_allocator, m_allocator);
}
void CommonSysFactoryImpl::CreateHostResolver(IHostResolver** out) {
  *out = Make<HostResolver>(m_allocator);
}
void CommonSysFactoryImpl::CreateProxyResolver(IProxyResolver** out) {
  *out = Make<ProxyResolver>(m_allocator);
}
void CommonSysFactoryImpl::CreateUdpSocket(IUdpSocket** out) {
  *out = Make<SystemSpecificSocket>(m_allocator, m_allocator, m_folder);
}
void CommonSysFactoryImpl::CreateMeasure(IMeasure** out) {
  *out = Make<MeasureImpl>(m_allocator, m_tick);
}
void CommonSysFactoryImpl::CreateShmemRegion(IShmemRegion** out) {
  *out = Make<WindowsShMemRegion>(m_allocator, m_allocator, m_folder);
}
void CommonSysFactoryImpl::CreateLock(ILock** out) {
  *out = Make<WinLock>(m_allocator, m_allocator, m_folder);
}
void CommonSysFactoryImpl::CreateEvent(IEvent** out) {
  *out = Make<EventImpl>(m_allocator, m_allocator);
}
void CommonSysFactoryImpl::CreateInterprocessLock(const char* name, IInterprocessLock** out) {
  *out = Make<WinInterprocLockImpl>(m_allocator, m_allocator, m_folder, name);
}
void CommonSysFactoryImpl::CreateSleep(ISleep** out) {
  // A sleep without its handles would not wait: no memory is raised.
  *out = new (m_allocator) SleepImpl(m_allocator);
}
void CommonSysFactoryImpl::DestroyResolver(IResolver*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyHostResolver(IHostResolver*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyProxyResolver(IProxyResolver*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyUdpSocket(IUdpSocket*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyMeasure(IMeasure*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyShmemRegion(IShmemRegion*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyLock(ILock*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyEvent(IEvent*& o) { Destroy(m_allocator, o); }
void CommonSysFactoryImpl::DestroyInterprocessLock(IInterprocessLock*& o) {
  Destroy(m_allocator, o);
}
void CommonSysFactoryImpl::DestroySleep(ISleep*& o) { Destroy(m_allocator, o); }

SysFactoryImpl::SysFactoryImpl(const ZAQAllocator* allocator, const char* folder)
    : CommonSysFactoryImpl(allocator, zaq::os::NamedObjectFolder(folder)) {}

}  // namespace ostrel::sys_api
