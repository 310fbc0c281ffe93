/*
 * Builds the service's three resolvers and carries each lookup between the engine's interfaces and
 * the host's callbacks. The factory copies the host's callback record, and each Create method then
 * picks the host's entry when it can be used, or else a default: the resolver library's record for
 * plain names, the base factory's object for the other two. Host and proxy results do not come
 * back as return values: the callback gets a record of a plain function and an opaque pointer, and
 * the two Consume functions turn that back into a call on the consumer object.
 */
#include "ostrel/platform/zaq_sys_factory.h"

#include <cstring>
#include <new>

#include "engine/checks/dns/default_hostseek.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "ostrel/transport/consumers.h"
#include "ostrel/transport/names.h"

namespace ostrel {

ZaqResolverImpl::ZaqResolverImpl(LoaderContext* context, const ZAQAllocator* allocator,
                                 ZAQHostSeek* record)
    : m_allocator(ZAQResolveAllocator(allocator)), m_context(context) {
  // A host record is borrowed: m_made stays null, so the destructor leaves the record alone, and
  // the host must keep it alive as long as this object.
  if (record != nullptr) {
    m_record = record;
    return;
  }
  uint32_t code = CreateDefaultHostSeekWrapper(m_context, m_allocator, &m_made);
  if (code != 0) {
    ZAQLogError(u"CreateDefaultHostSeekWrapper failed: %u", code);
    // The constructor does not throw here. With both pointers null the destructor has nothing to
    // release, and Resolve still answers dotted quads but fails for names.
    m_made = nullptr;
  }
  m_record = m_made;
}

ZaqResolverImpl::~ZaqResolverImpl() {
  if (m_made == nullptr) return;
  uint32_t code = DestroyDefaultHostSeekWrapper(m_context, m_allocator, m_made);
  if (code != 0) {
    ZAQLogError(u"~ZaqResolverImpl, DestroyDefaultHostSeekWrapper result=%u", code);
  }
}

uint32_t ZaqResolverImpl::Resolve(const char* name, uint32_t* address, uint32_t timeout_ms) {
  if (address == nullptr) return sys_api::CodeError;
  *address = 0;
  if (IsDottedQuad(name)) {
    sys_api::ParseDottedQuad(name, address);
    return sys_api::CodeOk;
  }
  if (m_record == nullptr || m_record->run == nullptr) {
    ZAQLogError(u"ZaqResolver: no resolver found");
    return sys_api::CodeError;
  }
  ZAQDnsRequest request{};
  request.kind = 0;
  // A name longer than the field is cut to its size less one byte, which leaves room for the
  // terminator; a null name gives length 0.
  size_t length = name != nullptr ? strnlen(name, sizeof(request.name) - 1) : 0;
  if (length != 0) std::memcpy(request.name, name, length);
  request.name[length] = '\0';
  request.text_length = length;
  uint32_t code = m_record->run(m_record->user_data, &request, 1, timeout_ms);
  if (code != 0) {
    ZAQLogError(u"ZAQHostSeekRunWrapper failed: ResolveCb result = [%d]", code);
    return sys_api::CodeError;
  }
  if (request.status != 0) return sys_api::CodeError;
  *address = static_cast<uint32_t>(request.ipv4[0]) << 24 |
             static_cast<uint32_t>(request.ipv4[1]) << 16 |
             static_cast<uint32_t>(request.ipv4[2]) << 8 | request.ipv4[3];
  return sys_api::CodeOk;
}

namespace {

// Codes for the callback: 1 for a missing pointer, 31 when the consumer answers non-zero, else 0.
uint32_t ConsumeAddress(void* consumer, const void* item) {
  if (consumer == nullptr || item == nullptr) return 1;
  return static_cast<sys_api::IHostConsumer*>(consumer)->OnAddress(
             static_cast<const char*>(item)) != 0
             ? 31
             : 0;
}

uint32_t ConsumeProxy(void* consumer, const void* item) {
  if (consumer == nullptr || item == nullptr) return 1;
  // The consumer sees a local copy, so its changes do not reach the host's record, and the pointer
  // is good only during the call.
  OstrelProxyInfo copy = *static_cast<const OstrelProxyInfo*>(item);
  return static_cast<sys_api::IProxyConsumer*>(consumer)->OnProxy(&copy) != 0 ? 31 : 0;
}

}  // namespace

uint32_t ZaqHostResolver::Resolve(const char* host, uint32_t timeout_ms,
                                  sys_api::IHostConsumer* consumer) {
  // The record lives in this stack frame, so the callback must deliver its addresses before it
  // returns and must not keep the pointer.
  OstrelConsumerRecord record{&ConsumeAddress, consumer};
  return m_callback.function(m_callback.user_data, host, timeout_ms, &record) != 0
             ? sys_api::CodeError
             : sys_api::CodeOk;
}

uint32_t ZaqProxyResolver::Resolve(const char* endpoint, uint32_t timeout_ms,
                                   sys_api::IProxyConsumer* consumer) {
  OstrelConsumerRecord record{&ConsumeProxy, consumer};
  return m_callback.function(m_callback.user_data, endpoint, timeout_ms, &record) != 0
             ? sys_api::CodeError
             : sys_api::CodeOk;
}

ZaqSysFactoryImpl::ZaqSysFactoryImpl(const ZAQAllocator* allocator, LoaderContext* context,
                                     const OstrelHostCallbacks* callbacks, const char* folder)
    : SysFactoryImpl(allocator, folder), m_context(context) {
  if (callbacks != nullptr) {
    m_has_callbacks = true;
    // Only the outer record is copied. The records its pointers lead to must still exist when a
    // Create method reads them.
    m_callbacks = *callbacks;
  }
}

namespace {

// Turns the two expected failures into a null result; any other exception passes through to the
// caller.
template <typename T, typename... Args>
T* MakeObject(const ZAQAllocator* allocator, Args&&... args) {
  try {
    return new (allocator) T(std::forward<Args>(args)...);
  } catch (const ZAQErrorException&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// An entry with a null function counts as absent, so the default is used instead of calling
// through null.
bool Usable(const OstrelCallback* callback) {
  return callback != nullptr && callback->function != nullptr;
}

}  // namespace

void ZaqSysFactoryImpl::CreateResolver(sys_api::IResolver** out) {
  // A null record makes ZaqResolverImpl build and own the library's default one.
  ZAQHostSeek* record = m_has_callbacks ? m_callbacks.resolver : nullptr;
  *out = MakeObject<ZaqResolverImpl>(m_allocator, m_context, m_allocator, record);
}

void ZaqSysFactoryImpl::CreateHostResolver(sys_api::IHostResolver** out) {
  if (m_has_callbacks && Usable(m_callbacks.host_name)) {
    *out = MakeObject<ZaqHostResolver>(m_allocator, *m_callbacks.host_name);
  } else {
    SysFactoryImpl::CreateHostResolver(out);
  }
}

void ZaqSysFactoryImpl::CreateProxyResolver(sys_api::IProxyResolver** out) {
  if (m_has_callbacks && Usable(m_callbacks.proxy)) {
    *out = MakeObject<ZaqProxyResolver>(m_allocator, *m_callbacks.proxy);
  } else {
    SysFactoryImpl::CreateProxyResolver(out);
  }
}

}  // namespace ostrel
