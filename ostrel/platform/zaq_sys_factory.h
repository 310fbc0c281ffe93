// The service's platform factory: the engine's platform objects, with name resolution and
// proxies taken from the host's callbacks where the host gave them.
#pragma once

#include <cstdint>

#include "engine/cloud/sys_api/sys_factory.h"
#include "zaq/hostseek.h"
#include "zaq/loader.h"
#include "zaq/ostrel.h"

namespace ostrel {

// One IPv4 address of a name through a resolver record: the host's, or the resolver
// library's synchronous one made through the loader context.
class ZaqResolverImpl : public sys_api::IResolver {
 public:
  ZaqResolverImpl(LoaderContext* context, const ZAQAllocator* allocator, ZAQHostSeek* record);
  ~ZaqResolverImpl() override;
  ZaqResolverImpl(const ZaqResolverImpl&) = delete;
  ZaqResolverImpl& operator=(const ZaqResolverImpl&) = delete;

  // *address in host order; 0, or 1.
  uint32_t Resolve(const char* name, uint32_t* address, uint32_t timeout_ms) override;

 private:
  const ZAQAllocator* m_allocator;
  ZAQHostSeek* m_record = nullptr;  // in use
  ZAQHostSeek* m_made = nullptr;    // made here, released here
  LoaderContext* m_context;
};

class ZaqHostResolver : public sys_api::IHostResolver {
 public:
  explicit ZaqHostResolver(const OstrelCallback& callback) : m_callback(callback) {}
  uint32_t Resolve(const char* host, uint32_t timeout_ms,
                   sys_api::IHostConsumer* consumer) override;

 private:
  OstrelCallback m_callback;
};

class ZaqProxyResolver : public sys_api::IProxyResolver {
 public:
  explicit ZaqProxyResolver(const OstrelCallback& callback) : m_callback(callback) {}
  // endpoint: "host:port".
  uint32_t Resolve(const char* endpoint, uint32_t timeout_ms,
                   sys_api::IProxyConsumer* consumer) override;

 private:
  OstrelCallback m_callback;
};

class ZaqSysFactoryImpl : public sys_api::SysFactoryImpl {
 public:
  // callbacks: copied; null for none. folder: the per-user folder of the named objects.
  ZaqSysFactoryImpl(const ZAQAllocator* allocator, LoaderContext* context,
                    const OstrelHostCallbacks* callbacks, const char* folder = nullptr);

  void CreateResolver(sys_api::IResolver** out) override;
  void CreateHostResolver(sys_api::IHostResolver** out) override;
  void CreateProxyResolver(sys_api::IProxyResolver** out) override;

 private:
  bool m_has_callbacks = false;
  OstrelHostCallbacks m_callbacks{};
  LoaderContext* m_context;
};

}  // namespace ostrel
