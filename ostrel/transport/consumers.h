// The receivers of the host's answers: addresses of an update server's name and the proxies
// to reach it through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zaq/ostrel.h"

namespace ostrel::sys_api {

class IHostConsumer {
 public:
  virtual ~IHostConsumer() = default;
  // 0 when taken.
  virtual uint32_t OnAddress(const char* address) = 0;
};

class IProxyConsumer {
 public:
  virtual ~IProxyConsumer() = default;
  virtual uint32_t OnProxy(const OstrelProxyInfo* proxy) = 0;
};

}  // namespace ostrel::sys_api

namespace ostrel {

// libcurl's proxy authentication masks.
enum : uint32_t {
  kProxyAuthNone = 0,
  kProxyAuthBasic = 1,
  kProxyAuthNtlm = 8,
  kProxyAuthAny = 0xFFFFFFEFu,
};

uint32_t ProxyAuthMask(int32_t auth_type);

// One way to the server; an empty host is the direct connection.
struct ProxyEntry {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  uint32_t auth = kProxyAuthNone;
};

class HostConsumer : public sys_api::IHostConsumer {
 public:
  uint32_t OnAddress(const char* address) override;
  std::vector<std::string> addresses;
};

class ProxyConsumer : public sys_api::IProxyConsumer {
 public:
  uint32_t OnProxy(const OstrelProxyInfo* proxy) override;
  std::vector<ProxyEntry> proxies;
};

}  // namespace ostrel
