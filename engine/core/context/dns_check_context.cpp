#include "engine/core/context/dns_check_context.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/auth/spf/spf_checker.h"
#include "engine/lists/list_interface.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/dns_check_context.cpp", 1);

namespace {

constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr size_t kMaxLine = 510;
constexpr uint32_t kUserDnsblList = 3;
constexpr uint32_t kUserSurblList = 4;

const char* OriginName(uint32_t kind) {
  switch (kind) {
    case DNS_CHECKER_CLIENT_IP: return "IP_FROM_RESOLVE";
    case DNS_CHECKER_HELO: return "HELO_RESOLVE";
    case DNS_CHECKER_MAIL_FROM: return "MAIL_FROM_RESOLVE";
    case DNS_CHECKER_DNSBL: return "RBL_RESOLVE";
    case DNS_CHECKER_SURBL: return "SURBL_RESOLVE";
    case DNS_CHECKER_SPF: return "SPF_RESOLVE";
    case DNS_CHECKER_OWN_SURBL: return "ZAQ_SURBL_RESOLVE";
    case DNS_CHECKER_USER_DNSBL: return "USER_RBL_RESOLVE";
    case DNS_CHECKER_USER_SURBL: return "USER_SURBL_RESOLVE";
    default: return "UNKNOWN";
  }
}

const char* KindName(int32_t kind) {
  static const char* const kNames[] = {"ZAQ_DNS_REQ_A", "ZAQ_DNS_REQ_PTR", "ZAQ_DNS_REQ_MX", "ZAQ_DNS_REQ_TXT",
                                       "ZAQ_DNS_REQ_SPF"};
  return kind >= 0 && kind < 5 ? kNames[kind] : "UNKNOWN";
}

const char* StatusName(int32_t status) {
  return status == 0 ? "ZAQ_DNS_RESP_OK" : status == 1 ? "ZAQ_DNS_RESP_HOST_NOT_FOUND" : "ZAQ_DNS_RESP_ERROR";
}

bool AnyByte(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

}  // namespace

DNSCheckContext::Switches DNSCheckContext::SwitchesOf(const ZAQCheckConfig& c) {
  return Switches{c.use_DNS != 0,
                  c.use_SPF != 0,
                  c.use_SURBL != 0,
                  c.use_SURBL_default_list != 0,
                  c.use_DNSBL != 0,
                  c.use_DNSBL_default_list != 0,
                  c.DNS_timeout_in_ms == 0 ? kDefaultTimeoutMs : c.DNS_timeout_in_ms};
}

DNSCheckContext::DNSCheckContext(LoaderContext* context, const ZAQAllocator* allocator,
                                 ZAQHostSeek* resolver, Hostseek::IResolver* async_resolver,
                                 dns_checker* source_checker, const ZAQEnvelope* envelope,
                                 const Switches& switches)
    : m_dns_envelope(envelope),
      m_resolver(resolver),
      m_async_resolver(async_resolver),
      m_dns_source(source_checker),
      m_switches(switches),
      m_result_lines(StdAllocator<Line>(ZAQResolveAllocator(allocator))),
      m_error_lines(StdAllocator<Line>(ZAQResolveAllocator(allocator))) {
  ProvideServices(context, allocator, nullptr);
  if (m_switches.use_DNS && (allocator == nullptr || resolver == nullptr || context == nullptr)) {
    m_switches.use_DNS = false;
    return;
  }
  if (!m_switches.use_DNS) return;
  if (envelope == nullptr) ZAQLogDebug(u"DNSCheckContext: No envelope");
  if (m_switches.timeout_ms == 0) m_switches.timeout_ms = kDefaultTimeoutMs;
  if (CloneSource(u"DNSCheckContext: clone failed")) UpdateSpfChecker();
}

DNSCheckContext::~DNSCheckContext() {
  dns_checker_destroy(m_default);
  dns_checker_destroy(m_user);
  DestroySpfChecker();
}

bool DNSCheckContext::CloneSource(const char16_t* failure) {
  int error = 0;
  m_default = dns_checker_clone(m_allocator, m_dns_source, &error);
  if (m_default != nullptr) return true;
  m_switches.use_DNS = false;
  ZAQLogError(failure);
  return false;
}

void DNSCheckContext::DestroySpfChecker() {
  if (m_spf != nullptr) ZAQDelete(ZAQResolveAllocator(m_allocator), m_spf);
  m_spf = nullptr;
}

void DNSCheckContext::UpdateSpfChecker() {
  if (m_switches.use_DNS && m_switches.use_SPF && m_async_resolver != nullptr) {
    Spf::SpfChecker* made = nullptr;
    if (uint32_t code = Spf::CreateSpfChecker(&made, m_async_resolver, ZAQResolveAllocator(m_allocator));
        code != 0) {
      ZAQLogError(u"CreateSpfChecker failed code %d", static_cast<int>(code));
      return;
    }
    DestroySpfChecker();
    m_spf = made;
  } else {
    DestroySpfChecker();
  }
}

void DNSCheckContext::DNSReconfigure(const ZAQCheckConfig& config) {
  m_switches.use_DNS = config.use_DNS != 0;
  m_switches.use_SPF = config.use_SPF != 0;
  if (m_switches.use_DNS && (m_allocator == nullptr || m_resolver == nullptr || m_loader_context == nullptr)) {
    m_switches.use_DNS = false;
  }
  UpdateSpfChecker();
  m_switches.use_SURBL = config.use_SURBL != 0;
  m_switches.use_SURBL_default_list = config.use_SURBL_default_list != 0;
  m_switches.use_DNSBL = config.use_DNSBL != 0;
  m_switches.use_DNSBL_default_list = config.use_DNSBL_default_list != 0;
  m_switches.timeout_ms = config.DNS_timeout_in_ms == 0 ? kDefaultTimeoutMs : config.DNS_timeout_in_ms;
  if (!m_switches.use_DNS) return;
  if (m_dns_envelope == nullptr) ZAQLogDebug(u"DNSReconfigure: No envelope");
  if (m_default == nullptr && CloneSource(u"DNSReconfigure: clone failed")) UpdateSpfChecker();
}

void DNSCheckContext::MarkDNSNotRun() {
  m_default_done = false;
  m_user_done = false;
  m_runtime_filled = false;
}

void DNSCheckContext::ReplaceUserChecker(dns_checker* checker) {
  dns_checker_destroy(m_user);
  m_user = checker;
  m_user_done = false;
  m_user_dnsbl_index = -1;
  m_user_surbl_index = -1;
}

// ---- hooks: the defaults answer that DNS cannot work ----

int32_t DNSCheckContext::SetIpFromResolvedName(const char*) { return ZAQ_ERROR_DNS_INIT; }
int32_t DNSCheckContext::FillDNSCheckerRuntimeInfo() { return ZAQ_ERROR_DNS_INIT; }
int32_t DNSCheckContext::SetDNSCheckerRuntimeInfo(dns_checker*) { return ZAQ_ERROR_DNS_INIT; }
bool DNSCheckContext::HasDNSWork() { return false; }

// ---- user lists ----

uint32_t DNSCheckContext::AddZAQDNSBLList(const ZAQDNSBLListImpl_* list, dns_checker* checker, int32_t* out_index) {
  return AddUserList(list, checker, out_index, false);
}

uint32_t DNSCheckContext::AddZAQSURBLList(const ZAQDNSBLListImpl_* list, dns_checker* checker, int32_t* out_index) {
  return AddUserList(list, checker, out_index, true);
}

uint32_t DNSCheckContext::AddUserList(const ZAQDNSBLListImpl_* handle, dns_checker* checker, int32_t* out_index,
                                      bool surbl) {
  const char* name = surbl ? "AddZAQSURBLList" : "AddZAQDNSBLList";
  if (handle == nullptr || checker == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (!m_switches.use_DNS) return 0;
  const lists::ZAQDNSBLListImpl* list = lists::DNSBLListOf(handle);
  if (list == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  lists::ZAQDNSBLListIteration it;
  uint8_t found = 0;
  uint32_t code = list->GetFirst(&it, &found);
  if (code == 2) {
    ZAQLogDebug(u"%hs: User list is empty", name);
    return 0;
  }
  if (code != 0 || found == 0) {
    ZAQLogError(u"%hs: GetFirst() error = %d. List not used", name, static_cast<int>(code));
    return code != 0 ? code : ZAQ_ERROR_INVALID_DATA;
  }
  uint64_t count = 0;
  while (found != 0) {
    ++count;
    if ((code = list->GetNext(&it, &found)) != 0) {
      ZAQLogError(u"%hs: GetNext() error = %d. List not used", name, static_cast<int>(code));
      return code;
    }
  }
  const ZAQAllocator* allocator = ZAQResolveAllocator(m_allocator);
  auto* entries = static_cast<dns_zone_entry*>(ZAQMalloc(allocator, sizeof(dns_zone_entry) * count));
  if (entries == nullptr) return ZAQ_ERROR_NO_MEMORY;
  std::memset(entries, 0, sizeof(dns_zone_entry) * count);
  code = list->GetFirst(&it, &found);
  uint64_t copied = 0;
  while (code == 0 && found != 0 && copied < count) {
    entries[copied++] = dns_zone_entry{0, static_cast<int32_t>(it.weight), it.zone};
    code = list->GetNext(&it, &found);
  }
  if (code != 0) {
    const dns_zone_entry& last = entries[copied > 0 ? copied - 1 : 0];
    if (surbl) {
      ZAQLogError(u"%hs: GetNext() error = %d. List copied (not used) partly (%d entries)", name,
                  static_cast<int>(code), static_cast<int>(copied));
    } else {
      ZAQLogError(u"%hs: GetNext() error = %d. List copied (not used) partly (%d entries). Last(%hs, %d)", name,
                  static_cast<int>(code), static_cast<int>(copied), last.zone != nullptr ? last.zone : "",
                  static_cast<int>(last.weight));
    }
    ZAQFree(allocator, entries);
    return code;
  }
  int error = 0;
  const int32_t index = dns_checker_add_user_rbl(checker, entries, copied,
                                                 surbl ? DNS_CHECKER_USER_SURBL : DNS_CHECKER_USER_DNSBL, &error);
  ZAQFree(allocator, entries);
  if (index < 0) {
    ZAQLogError(u"%hs: dns_checker_add_user_rbl error = %d", name, error);
    return static_cast<uint32_t>(error != 0 ? error : static_cast<int>(ZAQ_ERROR_NO_MEMORY));
  }
  ZAQLogDebug(surbl ? u"%hs: SURBL was added. cid = %d. Entry count = %d"
                    : u"%hs: RBL was added. cid = %d. Entry count = %d",
              name, static_cast<int>(index), static_cast<int>(copied));
  if (out_index != nullptr) *out_index = index;
  return 0;
}

// ---- the batch ----

int32_t DNSCheckContext::Prepare(dns_checker* checker, uint32_t mask, dns_request_set* set) {
  if (int32_t code = SetDNSCheckerRuntimeInfo(checker); code != 0) {
    ZAQLogError(u"CallDNSChecker: SetDNSCheckerRuntimeInfo error (%i)", static_cast<int>(code));
    return code;
  }
  int error = 0;
  if (dns_checker_ctx_init(checker, mask, set, &error) == nullptr) {
    if (error == 0) error = ZAQ_ERROR_INVALID_ARGUMENT;
    ZAQLogError(u"CallDNSChecker: dns_checker_ctx_init error (%i)", error);
    return error;
  }
  return 0;
}

uint32_t DNSCheckContext::ZAQHostSeekRunWrapper(dns_checker* checker, ZAQHostSeek* resolver, uint64_t timeout_ms,
                                                ZAQDnsRequest* requests, uint32_t count) {
  if (checker == nullptr || resolver == nullptr || resolver->run == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (count == 0) return 0;
  const uint32_t timeout = timeout_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(timeout_ms);
  if (uint32_t result = resolver->run(resolver->user_data, requests, count, timeout); result != 0) {
    // A failed run may leave statuses it never wrote (0, "answered", from the zeroed
    // requests): none of its answers is believed, each request is a failed one.
    ZAQLogError(u"ZAQHostSeekRunWrapper failed: ResolveCb result = [%d]", static_cast<int>(result));
    for (uint32_t i = 0; i < count; ++i) requests[i].status = 2;
  }
  return 0;
}

void DNSCheckContext::LogRequests(const ZAQDnsRequest* requests, uint32_t count) const {
  if (!ZAQLogEnabled(ZAQ_LOG_DEBUG)) return;
  for (uint32_t i = 0; i < count; ++i) {
    const ZAQDnsRequest& r = requests[i];
    char ip[80];
    if (AnyByte(r.ipv6, 16)) {
      const uint8_t* b = r.ipv6;
      std::snprintf(ip, sizeof ip, "IPv6 %d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d", b[0], b[1], b[2], b[3],
                    b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    } else {
      std::snprintf(ip, sizeof ip, "IPv4 %d.%d.%d.%d", r.ipv4[0], r.ipv4[1], r.ipv4[2], r.ipv4[3]);
    }
    char line[400];
    std::snprintf(line, sizeof line, "%s: DNS request: name = %.*s, type = %d, ip = %s",
                  "DNSCheckContext::CallDNSChecker", static_cast<int>(strnlen(r.name, sizeof r.name)), r.name,
                  static_cast<int>(r.kind), ip);
    ZAQLogDebug(u"%hs", line);
  }
}

void DNSCheckContext::BuildLines(const ZAQDnsRequest* requests, const dns_request_origin* origins, uint32_t count,
                                 uint32_t default_count) {
  for (uint32_t i = 0; i < count; ++i) {
    const ZAQDnsRequest& r = requests[i];
    const uint32_t kind = origins[i].kind;
    const bool is_default = i < default_count;
    const size_t name_length = strnlen(r.name, sizeof r.name);
    const bool listed = (kind == DNS_CHECKER_DNSBL || kind == DNS_CHECKER_USER_DNSBL) &&
                        dns_checker_zone_answer(&r) == DNS_ZONE_LISTED;
    if (listed && origins[i].family == 6 && name_length > 64) {
      // 32 reversed nibbles, then the zone.
      uint8_t address[16] = {};
      for (int k = 0; k < 32; ++k) {
        const char c = r.name[2 * k];
        const int nibble = c >= 'a' ? c - 'a' + 10 : c - '0';
        address[15 - k / 2] |= static_cast<uint8_t>(k % 2 == 0 ? nibble : nibble << 4);
      }
      char text[64] = {};
      inet_ntop6(address, text, sizeof text);
      char line[kMaxLine + 64];
      const int n = std::snprintf(line, sizeof line, "%s in %s %s", text, is_default ? "(default)" : "(user)",
                                  r.name + 64);
      m_result_lines.emplace_back(line, static_cast<size_t>(n) < kMaxLine ? static_cast<size_t>(n) : kMaxLine,
                                  m_result_lines.get_allocator());
    } else if (listed && name_length > 11) {
      // "d.c.b.a.zone": the address reversed, then the zone.
      const char* dots[4] = {};
      int found = 0;
      for (size_t p = 0; p < name_length && found < 4; ++p) {
        if (r.name[p] == '.') dots[found++] = r.name + p;
      }
      if (found == 4) {
        const char* o = r.name;
        char line[kMaxLine + 64];
        const int n = std::snprintf(line, sizeof line, "%.*s.%.*s.%.*s.%.*s. in %s %.*s",
                                    static_cast<int>(dots[3] - dots[2] - 1), dots[2] + 1,
                                    static_cast<int>(dots[2] - dots[1] - 1), dots[1] + 1,
                                    static_cast<int>(dots[1] - dots[0] - 1), dots[0] + 1,
                                    static_cast<int>(dots[0] - o), o, is_default ? "(default)" : "(user)",
                                    static_cast<int>(r.name + name_length - dots[3] - 1), dots[3] + 1);
        m_result_lines.emplace_back(line, static_cast<size_t>(n) < kMaxLine ? static_cast<size_t>(n) : kMaxLine,
                                    m_result_lines.get_allocator());
      }
    }
    if (r.status == 2) {
      char line[600];
      if (!AnyByte(r.ipv6, 16)) {
        std::snprintf(line, sizeof line,
                      "name=%.*s, ip=%d.%d.%d.%d, response_status=%s, request_type=%s, req_dns_type=%s",
                      static_cast<int>(name_length), r.name, r.ipv4[0], r.ipv4[1], r.ipv4[2], r.ipv4[3],
                      StatusName(r.status), OriginName(kind), KindName(r.kind));
      } else {
        const uint8_t* b = r.ipv6;
        std::snprintf(line, sizeof line,
                      "name=%.*s, ipv6=%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x, "
                      "response_status=%s, request_type=%s, req_dns_type=%s",
                      static_cast<int>(name_length), r.name, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8],
                      b[9], b[10], b[11], b[12], b[13], b[14], b[15], StatusName(r.status), OriginName(kind),
                      KindName(r.kind));
      }
      m_error_lines.emplace_back(line, m_error_lines.get_allocator());
    }
  }
}

int32_t DNSCheckContext::CallDNSCheckerFini(dns_checker* checker, const dns_request_set* set) {
  if (dns_checker_run(checker, set) == nullptr) {
    ZAQLogError(u"CallDNSChecker: dns_checker_run error (%i)", ZAQ_ERROR_INVALID_ARGUMENT);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if ((checker->flags & DNS_CHECKER_CLIENT_IP) != 0) {
    const char* name = checker->results != nullptr ? checker->results->client_host_name : nullptr;
    ZAQLogDebug(u"CallDNSChecker: ADD IP_FROM_RESOLVE: %hs", name != nullptr ? name : "(null)");
    if (name != nullptr) {
      ZAQLogFlood(u"Msg attribute ip_from_resolved_name = %hs", name);
      SetIpFromResolvedName(name);
    }
  }
  return 0;
}

int32_t DNSCheckContext::CallDNSChecker() {
  if (!m_switches.use_DNS) {
    ZAQLogDebug(u"CallDNSChecker: dns disabled");
    return ZAQ_ERROR_DNS_INIT;
  }
  if (!HasDNSWork()) return ZAQ_ERROR_DNS_INIT;
  if (int32_t code = FillDNSCheckerRuntimeInfo(); code != 0) {
    ZAQLogError(u"CallDNSChecker: FillDNSCheckerRuntimeInfo error (%i)", static_cast<int>(code));
    return code;
  }
  const bool run_default = !m_default_done && m_default != nullptr;
  const bool run_user = !m_user_done && m_user != nullptr;
  if (!run_default && !run_user) return 0;
  dns_request_set default_set{}, user_set{};
  if (run_default) {
    uint32_t mask = m_switches.use_SPF ? static_cast<uint32_t>(DNS_CHECKER_SPF) : 0u;
    if (m_switches.use_SURBL_default_list) mask |= DNS_CHECKER_SURBL | DNS_CHECKER_OWN_SURBL;
    if (m_switches.use_DNSBL_default_list) mask |= DNS_CHECKER_DNSBL;
    if (int32_t code = Prepare(m_default, mask, &default_set); code != 0) return code;
  }
  if (run_user) {
    uint32_t mask = m_switches.use_SURBL ? static_cast<uint32_t>(DNS_CHECKER_USER_SURBL) : 0u;
    if (m_switches.use_DNSBL) mask |= DNS_CHECKER_USER_DNSBL;
    if (int32_t code = Prepare(m_user, mask, &user_set); code != 0) return code;
  }
  const ZAQAllocator* allocator = ZAQResolveAllocator(m_allocator);
  const uint32_t count = default_set.count + user_set.count;
  ZAQDnsRequest* batch = nullptr;
  dns_request_origin* origins = nullptr;
  ZAQDnsRequest* combined = nullptr;
  auto release = [&] {
    ZAQFree(allocator, combined);
    ZAQFree(allocator, origins);
  };
  if (count > 0) {
    origins = static_cast<dns_request_origin*>(ZAQMalloc(allocator, sizeof(dns_request_origin) * count));
    if (origins == nullptr) return ZAQ_ERROR_NO_MEMORY;
    if (default_set.count > 0) std::memcpy(origins, default_set.origins, sizeof(dns_request_origin) * default_set.count);
    if (user_set.count > 0) {
      std::memcpy(origins + default_set.count, user_set.origins, sizeof(dns_request_origin) * user_set.count);
    }
  }
  try {
    if (run_default && run_user) {
      m_result_lines.clear();
      m_error_lines.clear();
      if (count > 0) {
        combined = static_cast<ZAQDnsRequest*>(ZAQMalloc(allocator, sizeof(ZAQDnsRequest) * count));
        if (combined == nullptr) {
          release();
          return ZAQ_ERROR_NO_MEMORY;
        }
        if (default_set.count > 0) std::memcpy(combined, default_set.requests, sizeof(ZAQDnsRequest) * default_set.count);
        if (user_set.count > 0) {
          std::memcpy(combined + default_set.count, user_set.requests, sizeof(ZAQDnsRequest) * user_set.count);
        }
      }
      batch = combined;
    } else if (run_default) {
      if (m_user == nullptr) {
        m_result_lines.clear();
        m_error_lines.clear();
      }
      batch = default_set.requests;
    } else {
      batch = user_set.requests;
    }
    ZAQLogDebug(u"CallDNSChecker: REQUESTS");
    LogRequests(batch, count);
    ZAQLogDebug(u"CallDNSChecker: END OF REQUESTS");
    ZAQLogFlood(u"CallDNSChecker: resolving with timeout %u", m_switches.timeout_ms);
    if (uint32_t code = ZAQHostSeekRunWrapper(run_default ? m_default : m_user, m_resolver, m_switches.timeout_ms,
                                              batch, count);
        code != 0) {
      release();
      return static_cast<int32_t>(code);
    }
    ZAQLogDebug(u"CallDNSChecker: RESPONSES");
    LogRequests(batch, count);
    BuildLines(batch, origins, count, run_default ? default_set.count : 0);
    ZAQLogDebug(u"CallDNSChecker: END OF RESPONSES");
  } catch (const std::bad_alloc&) {
    release();
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (combined != nullptr) {
    // Each checker reads the answers from its own requests.
    if (default_set.count > 0) std::memcpy(default_set.requests, combined, sizeof(ZAQDnsRequest) * default_set.count);
    if (user_set.count > 0) {
      std::memcpy(user_set.requests, combined + default_set.count, sizeof(ZAQDnsRequest) * user_set.count);
    }
  }
  if (run_default) {
    if (int32_t code = CallDNSCheckerFini(m_default, &default_set); code != 0) {
      ZAQLogError(u"CallDNSChecker: CallDNSCheckerFini error (%i)", static_cast<int>(code));
      release();
      return code;
    }
    m_default_done = true;
  }
  if (run_user) {
    if (int32_t code = CallDNSCheckerFini(m_user, &user_set); code != 0) {
      ZAQLogError(u"CallDNSChecker: CallDNSCheckerFini error (%i)", static_cast<int>(code));
      release();
      return code;
    }
    m_user_done = true;
  }
  release();
  return 0;
}

// ---- what the rules read ----

int32_t DNSCheckContext::Weight(const dns_checker* checker, uint32_t list, int32_t index,
                                const char16_t* message) const {
  const uint32_t given = checker->zone_index_counters[list];
  if (index < 0 || (given > 0 && static_cast<uint32_t>(index) >= given)) {
    ZAQLogWarning(message, 1);
    return -1;
  }
  if (checker->heads[list] == nullptr) return -1;
  const dns_checker_results* results = checker->results;
  if (results == nullptr || static_cast<uint64_t>(index) >= results->weight_counts[list]) return -1;
  return static_cast<int32_t>(results->weights[list][index]);
}

int32_t DNSCheckContext::DNSChecker_DNSBLResult(int32_t index) {
  if (CallDNSChecker() != 0) return -1;
  return Weight(m_default, 0, index, u"dns_checker_get_rbl_weight error (%i)");
}

int32_t DNSCheckContext::DNSChecker_SURBLResult(int32_t index) {
  if (CallDNSChecker() != 0) return -1;
  return Weight(m_default, 1, index, u"dns_checker_get_surbl_weight error (%i)");
}

int32_t DNSCheckContext::DNSChecker_ZAQSURBLResult(int32_t index) {
  if (CallDNSChecker() != 0) return -1;
  return Weight(m_default, 2, index, u"dns_checker_get_zaq_surbl_weight error (%i)");
}

int32_t DNSCheckContext::DNSChecker_UserDNSBLResult() {
  if (CallDNSChecker() != 0) return -1;
  if (m_user == nullptr || m_user_dnsbl_index < 0) return 0;
  return Weight(m_user, kUserDnsblList, m_user_dnsbl_index, u"dns_checker_get_rbl_weight error (%i)");
}

int32_t DNSCheckContext::DNSChecker_UserSURBLResult() {
  if (CallDNSChecker() != 0) return -1;
  if (m_user == nullptr || m_user_surbl_index < 0) return 0;
  return Weight(m_user, kUserSurblList, m_user_surbl_index, u"dns_checker_get_surbl_weight error (%i)");
}

bool DNSCheckContext::DNSChecker_IsMailFromRoutable() {
  if (!m_switches.use_DNS) return true;
  if (CallDNSChecker() != 0) return false;
  const dns_checker_results* results = m_default != nullptr ? m_default->results : nullptr;
  return results == nullptr || results->mail_from_routable != 0;
}

bool DNSCheckContext::DNSChecker_IPFromNotInDNS() {
  if (CallDNSChecker() != 0) return false;
  const dns_checker_results* results = m_default != nullptr ? m_default->results : nullptr;
  if (results == nullptr || results->client_host_name == nullptr) return false;
  return results->client_host_name[0] == '\0';
}

uint32_t DNSCheckContext::ResolveSpf(const char* client_address, const char* mail_from, const char* helo_name,
                                     uint32_t budget_ms) {
  if (m_spf == nullptr) return 0;
  return m_spf->Check(client_address, mail_from, helo_name, budget_ms);
}

const char* DNSCheckContext::LineAt(const Lines& lines, int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= lines.size()) return nullptr;
  return lines[static_cast<size_t>(index)].c_str();
}

int32_t DNSCheckContext::GetDNSBLResultCount() {
  return m_switches.use_DNS ? static_cast<int32_t>(m_result_lines.size()) : 0;
}
const char* DNSCheckContext::GetDNSBLResult(int32_t index) { return LineAt(m_result_lines, index); }
int32_t DNSCheckContext::GetDNSErrorsCount() {
  return m_switches.use_DNS ? static_cast<int32_t>(m_error_lines.size()) : 0;
}
const char* DNSCheckContext::GetDNSError(int32_t index) { return LineAt(m_error_lines, index); }
