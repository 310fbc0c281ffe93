// The records the adapter and the cloud update service exchange: the host's callbacks that
// resolve the update servers' names and report proxies, and the records those callbacks hand
// back to the service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/hostseek.h"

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

}  // extern "C"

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
