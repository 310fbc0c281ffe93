// The message check context's DNS hooks: the runtime information of the DNS checkers (client
// address, Received addresses, HELO, MAIL FROM, URL host names), the resolved client name as
// an attribute, and the user DNS checker made from the host's lists.
#include <cstdio>
#include <cstring>

#include "engine/content/url_domain.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "zaq/engine_interface.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/msg_dns.cpp", 1);

namespace {

constexpr char kFill[] = "ZAQMsgCheckContext::FillDNSCheckerRuntimeInfo";
constexpr size_t kHostBuffer = 1025;

uint32_t HostOrderOf(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The addresses that are never a sender's: 0/32, 255.255.255.255, 127/8, 10/8, 172.16/12,
// 192.168/16.
bool IsPublicV4(uint32_t a) {
  return !(a == 0 || a == 0xFFFFFFFFu || (a >> 24) == 127 || (a >> 24) == 10 || (a & 0xFFF00000u) == 0xAC100000u ||
           (a & 0xFFFF0000u) == 0xC0A80000u);
}

bool IsDottedQuad(const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 15) return false;
  int dots = 0, digits = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

}  // namespace

int32_t ZAQMsgCheckContext::SetIpFromResolvedName(const char* name) {
  return SetAttribute("ip_from_resolved_name", name != nullptr ? name : "") ? 0 : static_cast<int32_t>(ZAQ_ERROR_INTERNAL);
}

int32_t ZAQMsgCheckContext::SetDNSCheckerRuntimeInfo(dns_checker* checker) {
  int error = 0;
  if (dns_checker_set_runtime_info(checker, &runtime_info(), &error) == nullptr) {
    return error != 0 ? error : static_cast<int>(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  return 0;
}

int32_t ZAQMsgCheckContext::FillDNSCheckerRuntimeInfo() {
  if (runtime_filled()) return 0;
  if (!use_DNS()) {
    ZAQLogDebug(u"%hs: We don't use DNS library", kFill);
    return ZAQ_ERROR_DNS_INIT;
  }
  DNSCheckerRuntimeInfo& info = runtime_info();
  info = DNSCheckerRuntimeInfo{};
  if (uint32_t n = GetIPS(); n != 0) {
    ZAQLogError(u"%hs: GetIPS error (%i)", kFill, static_cast<int>(n));
    return static_cast<int32_t>(n);
  }
  if (m_envelope == nullptr) ZAQLogDebug(u"%hs: No envelope", kFill);

  char text[160];
  if (m_client.kind == 4) {
    const uint8_t b[4] = {m_client.v4.p1, m_client.v4.p2, m_client.v4.p3, m_client.v4.p4};
    std::snprintf(text, sizeof text, "%s ip_from : IPv4 %d.%d.%d.%d", kFill, b[0], b[1], b[2], b[3]);
    ZAQLogDebug(u"%hs", text);
    std::memcpy(info.client_ipv4, b, 4);
    info.client_ipv4_mask = m_client.v4.mask;
    info.address_length = 4;
  } else if (m_client.kind == 16) {
    const uint8_t* b = m_client.v6;
    std::snprintf(text, sizeof text, "%s ip_from : IPv6 %d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d", kFill, b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    ZAQLogDebug(u"%hs", text);
    std::memcpy(info.client_ipv6, b, 16);
    info.address_length = 16;
  }

  // The Received addresses, then the envelope's when it is public and none of them.
  const uint8_t* envelope_ip = nullptr;
  uint8_t envelope_bytes[4] = {};
  if (m_envelope != nullptr) {
    const ZAQIPAddress& e = m_envelope->client_address;
    envelope_bytes[0] = e.p1, envelope_bytes[1] = e.p2, envelope_bytes[2] = e.p3, envelope_bytes[3] = e.p4;
    envelope_ip = envelope_bytes;
  }
  bool matched = false;
  for (uint32_t k = 0; k < m_ip_count && info.address_count < kDnsCheckerMaxAddresses; ++k) {
    const uint8_t* r = m_ips.data() + static_cast<size_t>(k) * 5;
    info.addresses[info.address_count++] = DNSCheckerAddress{{r[0], r[1], r[2], r[3]}, r[4]};
    if (envelope_ip != nullptr) {
      const uint8_t env_shift = m_envelope->client_address.mask;
      const uint32_t shift = (r[4] > env_shift ? r[4] : env_shift) % 32;
      if ((HostOrderOf(r) >> shift) == (HostOrderOf(envelope_ip) >> shift)) matched = true;
    }
  }
  if (envelope_ip != nullptr && IsPublicV4(HostOrderOf(envelope_ip)) && !matched &&
      info.address_count < kDnsCheckerMaxAddresses) {
    info.addresses[info.address_count++] =
        DNSCheckerAddress{{envelope_ip[0], envelope_ip[1], envelope_ip[2], envelope_ip[3]}, m_envelope->client_address.mask};
  }
  // The IPv6 Received addresses, then the client's when it is IPv6 and none of them.
  const auto& ips6 = received_ipv6();
  for (size_t at = 0; at + 16 <= ips6.size() && info.address6_count < kDnsCheckerMaxAddresses; at += 16) {
    DNSCheckerAddress6& a = info.addresses6[info.address6_count++];
    std::memcpy(a.ipv6, ips6.data() + at, 16);
    a.mask = 0;
  }
  if (m_client.kind == 16 && info.address6_count < kDnsCheckerMaxAddresses) {
    bool listed = false;
    for (uint64_t i = 0; i < info.address6_count && !listed; ++i) {
      listed = std::memcmp(info.addresses6[i].ipv6, m_client.v6, 16) == 0;
    }
    if (!listed) {
      DNSCheckerAddress6& a = info.addresses6[info.address6_count++];
      std::memcpy(a.ipv6, m_client.v6, 16);
      a.mask = 0;
    }
  }

  if (m_envelope != nullptr) {
    const char* helo = m_envelope->helo_name;
    if (helo != nullptr && (IsDottedQuad(helo) || IsValidHostName(helo, std::strlen(helo)))) {
      ZAQLogDebug(u"%hs: Helo: %hs", kFill, helo);
      info.helo = helo;
    }
    if (m_envelope->mail_from != nullptr) {
      ZAQLogDebug(u"%hs: Mail From: %hs", kFill, m_envelope->mail_from);
      info.mail_from = m_envelope->mail_from;
    }
  }
  if (!switches().use_DNSBL_default_list) {
    ZAQLogDebug(u"%hs: not use default dnsbl list", kFill);
  } else {
    ZAQLogDebug(u"%hs: using default dnsbl list", kFill);
  }

  // Without the code-page plug-in the host bytes are taken as they are.
  txmorph_interface* txmorph =
      m_loader_context != nullptr ? FindInterfaceAs<txmorph_interface>(m_loader_context, kInterfaceIdTxMorph) : nullptr;
  if (GetMsgUrlsCountWithoutDups() > 0) {
    MsgUrlsIteratorStart(true);
    size_t used = 0;
    char domain[kHostBuffer];
    char host[kHostBuffer];
    for (uint32_t n = 0; n < kDnsCheckerMaxDomains && info.domain_count < kDnsCheckerMaxDomains; ++n) {
      size_t length = 0;
      const char* url = GetMsgUrl(&length);
      if (url == nullptr) break;
      ZAQLogFlood(u"%hs: extracting domain from: %.*hs", kFill, static_cast<int>(length), url);
      // The registered domain is what a URL list lists: a subdomain (or a host made up for
      // one message) is found under it. An IPv4 host comes back whole.
      const uint64_t found = ExtractDomainFromUrl(m_allocator, txmorph, url, length, domain, sizeof domain, host,
                                                  sizeof host);
      if (found == 0 || found >= sizeof domain) continue;
      const size_t domain_length = static_cast<size_t>(found);
      if (used + domain_length > sizeof m_dns_names) {
        ZAQLogDebug(u"%hs: can't add domain, needed=%d, free=%d", kFill, static_cast<int>(domain_length),
                    static_cast<int>(sizeof m_dns_names - used));
        break;
      }
      bool known = false;
      for (uint64_t i = 0; i < info.domain_count && !known; ++i) {
        known = info.domains[i].length == domain_length && std::memcmp(info.domains[i].text, domain, domain_length) == 0;
      }
      if (known) continue;
      std::memcpy(m_dns_names + used, domain, domain_length);
      info.domains[info.domain_count++] = DNSCheckerDomain{m_dns_names + used, domain_length};
      used += domain_length;
      ZAQLogDebug(u"%hs: adding full domain: (%u) %.*hs", kFill, static_cast<unsigned>(domain_length),
                  static_cast<int>(domain_length), domain);
    }
    MsgUrlsIteratorStart(true);
  }
  set_runtime_filled();
  return 0;
}

uint32_t ZAQMsgCheckContext::CreateDnsCheckerContext(const ZAQBWLists* lists) {
  ReplaceUserChecker(nullptr);
  if (lists == nullptr || (lists->dnsbl == nullptr && lists->surbl == nullptr)) return 0;
  int error = 0;
  dns_checker* checker = dns_checker_create(dns_allocator(), &error);
  if (checker == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(498);
    return ZAQ_ERROR_NO_MEMORY;
  }
  ReplaceUserChecker(checker);
  if (lists->dnsbl != nullptr) {
    if (uint32_t n = AddZAQDNSBLList(lists->dnsbl, checker, user_dnsbl_index()); n != 0) {
      ZAQ_ERROR_INDICATION_LINE(506);
      return n;
    }
  }
  if (lists->surbl != nullptr) {
    if (uint32_t n = AddZAQSURBLList(lists->surbl, checker, user_surbl_index()); n != 0) {
      ZAQ_ERROR_INDICATION_LINE(514);
      return n;
    }
  }
  return 0;
}
