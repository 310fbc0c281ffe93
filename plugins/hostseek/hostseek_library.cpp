// The deliverable's entry: the loader exports, InitLibrary and the two interface objects.
#include <cstdlib>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "plugins/hostseek/async_resolver.h"
#include "plugins/hostseek/default_resolver.h"
#include "zaq/errors.h"
#include "zaq/hostseek.h"
#include "zaq/settings.h"

namespace hostseek {
namespace {

uint16_t PortSetting(const LoaderContext* context) {
  const char* text = GetLoaderSetting(context, ZAQ_SETTING_DNS_PORT);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) {
    ZAQLogWarning(u"%hs: %hs (%hs) is not a port, 53 is used", "hostseek", ZAQ_SETTING_DNS_PORT,
                  text);
    return 0;
  }
  return static_cast<uint16_t>(port);
}

rsv_config ConfigFrom(const LoaderContext* context) {
  rsv_config config = {};
  config.resolver_config_file = GetLoaderSetting(context, ZAQ_SETTING_RESOLVER_CONFIG_FILE);
  config.port = PortSetting(context);
  return config;
}

class HostSeekInterface final : public ZAQHostSeekInterface {
 public:
  using ZAQHostSeekInterface::ZAQHostSeekInterface;

  ZAQHostSeek* GetZAQHostSeek(const ZAQAllocator* allocator) override {
    auto* record = static_cast<ZAQHostSeek*>(ZAQCalloc(allocator, sizeof(ZAQHostSeek)));
    if (record != nullptr) record->run = &DefaultResolverRun;
    return record;
  }
  uint32_t ZAQHostSeekCreate(const ZAQAllocator* allocator, void** out) override {
    return CreateDefaultResolver(allocator, ConfigFrom(context_), out);
  }
  uint32_t ZAQDefaultResolverRun(void* resolver, ZAQDnsRequest* requests, uint32_t count,
                                 uint32_t timeout_ms) override {
    return DefaultResolverRun(resolver, requests, count, timeout_ms);
  }
  uint32_t ZAQHostSeekDestroy(void* resolver) override { return DestroyDefaultResolver(resolver); }
};

class HostSeekAsyncFactory final : public ZAQHostSeekAsyncFactory {
 public:
  using ZAQHostSeekAsyncFactory::ZAQHostSeekAsyncFactory;

  uint32_t CreateResolver(const ZAQAllocator* allocator, Hostseek::IResolver** out) override {
    const rsv_config rsv = ConfigFrom(context_);
    Hostseek::AsyncConfig config;
    config.resolver_config_file = rsv.resolver_config_file;
    config.port = rsv.port != 0 ? rsv.port : 53;
    const int32_t found = ReadResolverConfig(
        rsv.resolver_config_file != nullptr ? rsv.resolver_config_file : "/etc/resolv.conf",
        config.servers, 3);
    config.server_count = found > 0 ? found : 0;
    return Hostseek::CreateHostSeek(allocator, config, out);
  }
};

}  // namespace
}  // namespace hostseek

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdHostSeek)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdHostSeek) == nullptr) return false;
  return RegisterInterface<hostseek::HostSeekInterface>(context, kLibraryIdHostSeek,
                                                        kInterfaceIdHostSeek) &&
         RegisterInterface<hostseek::HostSeekAsyncFactory>(context, kLibraryIdHostSeek,
                                                           kInterfaceIdHostSeekAsyncFactory);
}
