// The cloud update service's host-name and proxy callbacks over the host's forward resolver
// and both proxy settings providers, and the URL reader that turns the service's proxy
// question into the older provider's request. None of them throws to its caller.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zaq/ostrel.h"

namespace zaq_adapter {

// The parts of a URL; port is the text after the host's colon (digits).
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;  // an IPv6 address without its brackets
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
};

// The URL reader's refusal; what() is its text.
class UrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits a URL, a "host:port" or a plain host name. Throws UrlError.
UrlParts SplitUrl(std::string_view text);

// What OBXOstrelProxyCallback asks the older provider for: host and port of the server text
// (a leading "URL:" in any case skipped; port 0 when absent). Throws UrlError.
struct ProxyQuestion {
  std::string host;
  uint16_t port;
};
ProxyQuestion ProxyQuestionOf(std::string_view server_text);

// user_data: hostseek::IForwardResolver.
extern "C" uint32_t OBXOstrelResolveCallback(void* resolver, const char* host_name,
                                             uint32_t timeout_ms,
                                             const OstrelConsumerRecord* consumer);
// user_data: ps::IProxySettingsProvider (the time-out is not used).
extern "C" uint32_t OBXOstrelProxyCallback(void* provider, const char* server_text,
                                           uint32_t timeout_ms,
                                           const OstrelConsumerRecord* consumer);
// user_data: network_services::IProxySettingsProvider.
extern "C" uint32_t OBXOstrelProxyCallback2(void* provider, const char* server_text,
                                            uint32_t timeout_ms,
                                            const OstrelConsumerRecord* consumer);

}  // namespace zaq_adapter
