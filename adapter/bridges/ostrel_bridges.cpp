// The update service's host callbacks: addresses from the host's forward resolver, proxies
// from whichever proxy settings provider the host has. Passwords go to the consumer only.
#include "adapter/bridges/ostrel_bridges.h"

#include <cctype>
#include <exception>
#include <string>

#include "adapter/bridges/bridges.h"
#include "foundation/obx/object.h"
#include "foundation/platform/utf.h"
#include "zaq/obx/services.h"

namespace zaq_adapter {
namespace {

constexpr std::string_view kDelimiters = ":?/@#";

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

void SplitPathQueryFragment(std::string_view tail, UrlParts* parts) {
  const size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    parts->fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  const size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    parts->query = tail.substr(question + 1);
    tail = tail.substr(0, question);
  }
  parts->path = tail;
}

void SplitAuthority(std::string_view rest, UrlParts* parts) {
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  SplitPathQueryFragment(end == std::string_view::npos ? std::string_view() : rest.substr(end),
                         parts);
  bool user_info = false;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    user_info = true;
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    parts->user = info.substr(0, colon);
    if (colon != std::string_view::npos) {
      parts->password = info.substr(colon + 1);
      if (parts->user.empty()) {
        throw UrlError("URL string can not contain password without a user name");
      }
    }
    authority = authority.substr(at + 1);
  }
  bool port_colon = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      throw UrlError("Host name is specified the IPv6 address, which is not closed by ']'");
    }
    parts->host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw UrlError("URL port is not a decimal number");
      port_colon = true;
      parts->port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    parts->host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_colon = true;
      parts->port = authority.substr(colon + 1);
    }
  }
  if (port_colon && parts->port.empty() && parts->scheme.empty()) {
    throw UrlError("If URL without scheme contains a colon after host it must contain a port after colon");
  }
  if (parts->host.empty()) {
    if (user_info) {
      throw UrlError("URL string con not contain user information without a host name or address");
    }
    if (!parts->port.empty()) {
      throw UrlError("URL string can not contain port without a host name or address");
    }
  }
  if (!AllDigits(parts->port)) throw UrlError("URL port is not a decimal number");
}

// The check-result failure of a host operation: logged at level 2, 33.
uint32_t HostOperationFailed() noexcept {
  LogThroughCallback(2, "CheckResultFailedException");
  return kBridgeHostFailed;
}

uint32_t CaughtException(const char* name, const std::exception& e) noexcept {
  try {
    LogThroughCallback(2, (std::string("Exception in (") + name + "), content (" + e.what() + ")").c_str());
  } catch (...) {
  }
  return kBridgeNoMemory;
}

template <typename Entry>
uint32_t HandProxies(const obx::types::vector_t<Entry>& proxies,
                     const OstrelConsumerRecord* consumer) {
  for (const Entry& entry : proxies) {
    std::string host = ZAQToUtf8(std::u16string_view(entry.host.c_str(), entry.host.size()));
    std::string user = ZAQToUtf8(std::u16string_view(entry.user.c_str(), entry.user.size()));
    std::string password =
        ZAQToUtf8(std::u16string_view(entry.password.c_str(), entry.password.size()));
    OstrelProxyInfo info{host.data(), entry.port, user.data(), password.data(),
                         entry.authentication};
    const uint32_t answer = consumer->function(consumer->consumer, &info);
    // The password's copy is cleared before its memory goes back.
    for (char& c : password) c = 0;
    if (answer != 0) return answer;
  }
  return kBridgeOk;
}

}  // namespace

UrlParts SplitUrl(std::string_view text) {
  UrlParts parts;
  constexpr std::string_view kMailto = "mailto:";
  if (text.substr(0, kMailto.size()) == kMailto) {
    parts.scheme = "mailto";
    parts.path = text.substr(kMailto.size());
    return parts;
  }
  std::string_view rest = text;
  const size_t first = text.find_first_of(kDelimiters);
  if (first != std::string_view::npos && text[first] == ':') {
    if (text.substr(first + 1, 2) == "//") {
      parts.scheme = text.substr(0, first);
      rest = text.substr(first + 3);
      if (rest.empty()) throw UrlError("No authority information or path present after URL scheme");
      SplitAuthority(rest, &parts);
      return parts;
    }
    const size_t next = text.find_first_of(kDelimiters, first + 1);
    const std::string_view after =
        text.substr(first + 1, next == std::string_view::npos ? std::string_view::npos : next - first - 1);
    // An at sign before the path means user information: "user:password@host" is no scheme.
    const size_t end = text.find_first_of("/?#", first + 1);
    const size_t at = text.find('@', first + 1);
    const bool user_info = at != std::string_view::npos && at < end;
    if (!AllDigits(after) && !user_info && ValidScheme(text.substr(0, first))) {
      parts.scheme = text.substr(0, first);
      rest = text.substr(first + 1);
      if (rest.empty()) throw UrlError("No authority information or path present after URL scheme");
      SplitPathQueryFragment(rest, &parts);
      return parts;
    }
  }
  SplitAuthority(rest, &parts);
  return parts;
}

ProxyQuestion ProxyQuestionOf(std::string_view server_text) {
  if (server_text.size() >= 4 && std::toupper(static_cast<unsigned char>(server_text[0])) == 'U' &&
      std::toupper(static_cast<unsigned char>(server_text[1])) == 'R' &&
      std::toupper(static_cast<unsigned char>(server_text[2])) == 'L' && server_text[3] == ':') {
    server_text.remove_prefix(4);
  }
  const UrlParts parts = SplitUrl(server_text);
  uint32_t port = 0;
  for (char c : parts.port) {
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 0xFFFF) throw UrlError("URL port is out of range");
  }
  return {parts.host, static_cast<uint16_t>(port)};
}

extern "C" uint32_t OBXOstrelResolveCallback(void* user_data, const char* host_name,
                                             uint32_t timeout_ms,
                                             const OstrelConsumerRecord* consumer) {
  auto* resolver = static_cast<hostseek::IForwardResolver*>(user_data);
  if (resolver == nullptr || host_name == nullptr || consumer == nullptr ||
      consumer->function == nullptr) {
    return kBridgeMissing;
  }
  try {
    const obx::Ptr<hostseek::IForwardResolver> held(resolver);
    obx::Ptr<hostseek::IForwardResolverTimeout> timeout;
    if (obx::Succeeded(resolver->QueryInterface(hostseek::IForwardResolverTimeout::iid, timeout.put())) &&
        timeout) {
      if (obx::Failed(timeout->SetTimeout(&timeout_ms))) return HostOperationFailed();
    }
    const obx::types::wstring_t name(ZAQToUtf16(host_name).c_str());
    obx::types::vector_t<obx::types::wstring_t> addresses;
    if (obx::Failed(resolver->Resolve(name, 0, &addresses))) return HostOperationFailed();
    for (const obx::types::wstring_t& address : addresses) {
      const std::string text = ZAQToUtf8(std::u16string_view(address.c_str(), address.size()));
      if (const uint32_t answer = consumer->function(consumer->consumer, text.c_str()); answer != 0) {
        return answer;
      }
    }
    return kBridgeOk;
  } catch (const std::exception& e) {
    return CaughtException("zaq_engine::OBXOstrelResolveCallback", e);
  } catch (...) {
    return kBridgeNoMemory;
  }
}

extern "C" uint32_t OBXOstrelProxyCallback(void* user_data, const char* server_text, uint32_t,
                                           const OstrelConsumerRecord* consumer) {
  auto* provider = static_cast<ps::IProxySettingsProvider*>(user_data);
  if (provider == nullptr || server_text == nullptr || consumer == nullptr ||
      consumer->function == nullptr) {
    return kBridgeMissing;
  }
  try {
    const obx::Ptr<ps::IProxySettingsProvider> held(provider);
    ProxyQuestion question;
    try {
      question = ProxyQuestionOf(server_text);
    } catch (const UrlError& e) {
      LogThroughCallback(2, e.what());
      return HostOperationFailed();
    }
    const ps::ProxyRequest request{obx::types::wstring_t(ZAQToUtf16(question.host).c_str()),
                                   question.port};
    obx::types::vector_t<ps::ProxyEntry> proxies;
    if (obx::Failed(provider->GetProxies(&request, 1, &proxies))) return HostOperationFailed();
    return HandProxies(proxies, consumer);
  } catch (const std::exception& e) {
    return CaughtException("zaq_engine::OBXOstrelProxyCallback", e);
  } catch (...) {
    return kBridgeNoMemory;
  }
}

extern "C" uint32_t OBXOstrelProxyCallback2(void* user_data, const char* server_text,
                                            uint32_t timeout_ms,
                                            const OstrelConsumerRecord* consumer) {
  auto* provider = static_cast<network_services::IProxySettingsProvider*>(user_data);
  if (provider == nullptr || server_text == nullptr || consumer == nullptr ||
      consumer->function == nullptr) {
    return kBridgeMissing;
  }
  try {
    const obx::Ptr<network_services::IProxySettingsProvider> held(provider);
    const obx::types::wstring_t server(ZAQToUtf16(server_text).c_str());
    obx::types::vector_t<network_services::ProxyEntry> proxies;
    if (obx::Failed(provider->GetProxies(server, 1, timeout_ms, &proxies))) {
      return HostOperationFailed();
    }
    return HandProxies(proxies, consumer);
  } catch (const std::exception& e) {
    return CaughtException("zaq_engine::OBXOstrelProxyCallback2", e);
  } catch (...) {
    return kBridgeNoMemory;
  }
}

}  // namespace zaq_adapter
