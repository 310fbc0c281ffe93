// The records the adapter and the cloud update service exchange: the host's callbacks that
// resolve the update servers' names and report proxies, the records those callbacks hand back
// to the service, the handle of a started service and the service's interface object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/hostseek.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

namespace obx {
class IServiceLocator;
}
namespace ostrel {
class IChannel;
class IServerBasesHandler;
class IDbHandler;
class IHeartBeat;
class IOstrelFactory;
class ZaqSysFactoryImpl;
}  // namespace ostrel

extern "C" {

// Called once per item the host found (an address text, or an OstrelProxyInfo*); the host
// stops at the first non-zero answer.
typedef uint32_t (*OstrelConsumeFunction)(void* consumer, const void* item);

struct OstrelConsumerRecord {
  OstrelConsumeFunction function;
  void* consumer;
};

// A host callback: the name to resolve (or "host:port" for proxies), the time-out in
// milliseconds and the consumer of the answers. 0 on success.
typedef uint32_t (*OstrelCallbackFunction)(void* user_data, const char* text, uint32_t timeout_ms,
                                           const OstrelConsumerRecord* consumer);

struct OstrelCallback {
  OstrelCallbackFunction function;
  void* user_data;
};

// One proxy: user and password may be null. Authentication: 0 any, 1 basic, 2 NTLM, other
// values none.
struct OstrelProxyInfo {
  char* host;
  uint16_t port;
  char* user;
  char* password;
  int32_t auth_type;
};

// What the host lends the service for as long as it runs; every pointer may be null.
struct OstrelHostCallbacks {
  void* log_callback;  // not used by the service; the adapter installs it in the context
  ZAQHostSeek* resolver;
  OstrelCallback* host_name;
  OstrelCallback* proxy;
};

// A configuration blob: a Config command or a ClientConfig base item, encoded.
struct OstrelConfigBlob {
  const uint8_t* data;
  uint64_t size;
};

}  // extern "C"

// The modules of a running service; the allocator is set once all four are configured.
struct OstrelModuleBlock {
  const ZAQAllocator* allocator;
  ostrel::IChannel* transport;
  ostrel::IServerBasesHandler* compiler;
  ostrel::IDbHandler* data_manager;
  ostrel::IHeartBeat* heartbeat;
};

// The handle of a started service. The adapter reads its first field to find the loader
// context, and in it the interface object.
struct OstrelContext {
  LoaderContext* context;
  const ZAQAllocator* allocator;
  OstrelModuleBlock modules;
  ostrel::IOstrelFactory* factory;
  uint8_t factory_given;  // 1: the caller's, 0: made by the start
  const uint8_t* config;  // the start configuration's copy, or null
  uint64_t config_size;
  ostrel::ZaqSysFactoryImpl* platform;
  OstrelHostCallbacks callbacks;  // all null when the caller gave none
};

// Results: 0, 1 bad argument (also data that is not one whole operation), 3 no memory, 16
// internal, 28 engine version unreadable, 31 the service's own failure, 32 a module refused.
class OstrelInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~OstrelInterface() override = default;

  // factory: null for the service's own; callbacks, configuration and timestamp may be null.
  // *out receives the handle at once, also when the start fails.
  virtual uint32_t OstrelStart(obx::IServiceLocator* locator, ostrel::IOstrelFactory* factory,
                               OstrelContext** out, const OstrelHostCallbacks* callbacks,
                               const char16_t* data_directory,
                               const OstrelConfigBlob* configuration,
                               const uint64_t* offline_timestamp) = 0;               // 3
  virtual uint32_t OstrelStop(OstrelContext* context) = 0;                            // 4
  virtual uint32_t OstrelNeedRestart(OstrelContext* context, const char16_t* database_path,
                                     bool* need) = 0;                                 // 5
  virtual uint32_t OstrelIsStarted(const void* reserved, bool* started) = 0;          // 6
  virtual uint32_t OstrelVerifyData(const uint8_t* data, uint64_t size, bool* valid) = 0;  // 7
};

static_assert(sizeof(OstrelConfigBlob) == 16);
static_assert(sizeof(OstrelModuleBlock) == 40);
static_assert(offsetof(OstrelContext, context) == 0);
static_assert(offsetof(OstrelContext, allocator) == 8);
static_assert(offsetof(OstrelContext, modules) == 16);
static_assert(offsetof(OstrelContext, factory) == 56);
static_assert(offsetof(OstrelContext, factory_given) == 64);
static_assert(offsetof(OstrelContext, config) == 72);
static_assert(offsetof(OstrelContext, config_size) == 80);
static_assert(offsetof(OstrelContext, platform) == 88);
static_assert(offsetof(OstrelContext, callbacks) == 96);
static_assert(sizeof(OstrelContext) == 128);

static_assert(sizeof(OstrelConsumerRecord) == 16);
static_assert(sizeof(OstrelCallback) == 16);
static_assert(offsetof(OstrelProxyInfo, port) == 8);
static_assert(offsetof(OstrelProxyInfo, user) == 16);
static_assert(offsetof(OstrelProxyInfo, password) == 24);
static_assert(offsetof(OstrelProxyInfo, auth_type) == 32);
static_assert(sizeof(OstrelProxyInfo) == 40);
static_assert(sizeof(OstrelHostCallbacks) == 32);
static_assert(offsetof(OstrelHostCallbacks, resolver) == 8);
static_assert(offsetof(OstrelHostCallbacks, host_name) == 16);
static_assert(offsetof(OstrelHostCallbacks, proxy) == 24);
