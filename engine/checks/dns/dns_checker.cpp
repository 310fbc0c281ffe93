#include "engine/checks/dns/dns_checker.h"

#include <cstdio>
#include <cstring>

#include "foundation/codec/ipaddr.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/mpool/mpool.h"

ZAQ_SOURCE_VERSION("engine/checks/dns/dns-checker.cpp", 1);

namespace {

constexpr size_t kFirstChunk = 8192;
constexpr char kPoolName[] = "dns_checker memory pool";
constexpr size_t kNameField = sizeof(ZAQDnsRequest::name);

void* Zeroed(mpool* pool, size_t size) {
  void* block = mpool_alloc(pool, size == 0 ? 1 : size);
  if (block != nullptr) std::memset(block, 0, size == 0 ? 1 : size);
  return block;
}

char* CopyText(mpool* pool, const char* text, size_t length) {
  auto* copy = static_cast<char*>(mpool_alloc(pool, length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

bool IsAddressList(uint32_t list) { return list == 0 || list == 3; }

// A new group of copies of the entries, linked into the list; null when memory runs out.
dns_zone_group* AddGroup(dns_checker* checker, const dns_zone_entry* entries, uint64_t count, uint32_t list,
                         bool append) {
  auto* group = static_cast<dns_zone_group*>(Zeroed(checker->pool, sizeof(dns_zone_group)));
  if (group == nullptr) return nullptr;
  if (count > 0) {
    group->entries = static_cast<dns_zone_entry*>(Zeroed(checker->pool, sizeof(dns_zone_entry) * count));
    if (group->entries == nullptr) return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) {
    group->entries[i].flags = entries[i].flags;
    group->entries[i].weight = entries[i].weight;
    const char* zone = entries[i].zone != nullptr ? entries[i].zone : "";
    group->entries[i].zone = CopyText(checker->pool, zone, std::strlen(zone));
    if (group->entries[i].zone == nullptr) return nullptr;
  }
  group->entry_count = count;
  group->id = static_cast<int32_t>(checker->group_counters[list]++);
  if (checker->tails[list] == nullptr) checker->tails[list] = &checker->heads[list];
  if (append) {
    *checker->tails[list] = group;
    checker->tails[list] = &group->next;
  } else {
    group->next = checker->heads[list];
    checker->heads[list] = group;
    if (group->next == nullptr) checker->tails[list] = &group->next;
  }
  return group;
}

// The MAIL FROM domain: after the first '@', up to a '"' or else a '>'.
bool MailFromDomain(const char* mail_from, const char** domain, size_t* length) {
  if (mail_from == nullptr) return false;
  const char* at = std::strchr(mail_from, '@');
  const char* start = at != nullptr ? at + 1 : mail_from;
  const char* end = std::strchr(start, '"');
  if (end == nullptr) end = std::strchr(start, '>');
  if (end == nullptr) end = start + std::strlen(start);
  *domain = start;
  *length = static_cast<size_t>(end - start);
  return IsValidHostName(start, *length);
}

// The dotted-quad text of an IPv4 URL host, as its four octets.
bool DottedQuad(const char* text, size_t length, unsigned octets[4]) {
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && (i >= length || text[i++] != '.')) return false;
    unsigned value = 0;
    size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    octets[k] = value;
  }
  return i == length;
}

// The query prefix of an address: its octets reversed, or its 32 nibbles reversed for IPv6
// (RFC 5782), each followed by a dot.
size_t AddressPrefix(const DNSCheckerRuntimeInfo* info, uint64_t item, char* out, size_t capacity) {
  if (item < info->address_count) {
    const uint8_t* a = info->addresses[item].ipv4;
    return static_cast<size_t>(std::snprintf(out, capacity, "%d.%d.%d.%d.", a[3], a[2], a[1], a[0]));
  }
  static const char kHex[] = "0123456789abcdef";
  const uint8_t* a = info->addresses6[item - info->address_count].ipv6;
  size_t n = 0;
  for (int i = 15; i >= 0 && n + 4 < capacity; --i) {
    out[n++] = kHex[a[i] & 0xF];
    out[n++] = '.';
    out[n++] = kHex[a[i] >> 4];
    out[n++] = '.';
  }
  out[n] = '\0';
  return n;
}

// A URL domain's query prefix: the domain and a dot; an IPv4 host with its octets reversed.
size_t DomainPrefix(const DNSCheckerDomain& d, char* out, size_t capacity) {
  const size_t length = static_cast<size_t>(d.length);
  unsigned o[4];
  if (DottedQuad(d.text, length, o)) {
    return static_cast<size_t>(std::snprintf(out, capacity, "%u.%u.%u.%u.", o[3], o[2], o[1], o[0]));
  }
  if (length + 1 >= capacity) return capacity;  // cannot fit any zone
  std::memcpy(out, d.text, length);
  out[length] = '.';
  return length + 1;
}

// name + "." + zone into the request's name field; false when it would not fit.
bool ZoneName(char* out, const char* prefix, size_t prefix_length, const char* zone) {
  const size_t zone_length = std::strlen(zone);
  if (prefix_length + zone_length > kNameField - 1) return false;
  std::memcpy(out, prefix, prefix_length);
  std::memcpy(out + prefix_length, zone, zone_length);
  out[prefix_length + zone_length] = '\0';
  return true;
}

}  // namespace

dns_checker* dns_checker_create(const ZAQAllocator* allocator, int* error) {
  allocator = ZAQResolveAllocator(allocator);
  mpool* pool = mpool_create(allocator, kFirstChunk, kPoolName);
  if (pool == nullptr) {
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return nullptr;
  }
  auto* checker = static_cast<dns_checker*>(Zeroed(pool, sizeof(dns_checker)));
  if (checker == nullptr) {
    mpool_destroy(pool);
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return nullptr;
  }
  checker->pool = pool;
  checker->allocator = allocator;
  for (int i = 0; i < kDnsCheckerLists; ++i) checker->tails[i] = &checker->heads[i];
  return checker;
}

dns_checker* dns_checker_clone(const ZAQAllocator* allocator, const dns_checker* source, int* error) {
  dns_checker* copy = dns_checker_create(allocator, error);
  if (copy == nullptr || source == nullptr) return copy;
  copy->flags = source->flags;
  for (int list = 0; list < kDnsCheckerLists; ++list) {
    copy->zone_index_counters[list] = source->zone_index_counters[list];
    for (const dns_zone_group* g = source->heads[list]; g != nullptr; g = g->next) {
      dns_zone_group* made = AddGroup(copy, g->entries, g->entry_count, static_cast<uint32_t>(list), true);
      if (made == nullptr) {
        dns_checker_destroy(copy);
        SetError(error, DNS_CHECKER_NO_MEMORY);
        return nullptr;
      }
      made->id = g->id;
    }
    copy->group_counters[list] = source->group_counters[list];
  }
  return copy;
}

void dns_checker_destroy(dns_checker* checker) {
  if (checker != nullptr) mpool_destroy(checker->pool);
}

dns_checker* dns_checker_add_rbl_group(dns_checker* checker, const dns_zone_entry* entries, uint64_t count,
                                       uint32_t list, bool append, int* error) {
  if (checker == nullptr || list >= kDnsCheckerLists) {
    SetError(error, DNS_CHECKER_UNKNOWN_LIST);
    return nullptr;
  }
  if ((count > 0 && entries == nullptr) || AddGroup(checker, entries, count, list, append) == nullptr) {
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return nullptr;
  }
  return checker;
}

int32_t dns_checker_add_user_rbl(dns_checker* checker, const dns_zone_entry* entries, uint64_t count,
                                 uint32_t kind, int* error) {
  const uint32_t list = kind == DNS_CHECKER_USER_SURBL ? 4 : 3;
  if (checker == nullptr) {
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return -1;
  }
  checker->flags |= kDnsCheckerListFlags[list];
  if ((count > 0 && entries == nullptr) || AddGroup(checker, entries, count, list, true) == nullptr) {
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return -1;
  }
  return static_cast<int32_t>(checker->zone_index_counters[list]++);
}

const dns_zone_entry* dns_checker_get_rbl_group(const dns_checker* checker, uint32_t list, uint64_t position,
                                                uint64_t* entry_count, int* error) {
  if (checker == nullptr || list > 2) {
    SetError(error, DNS_CHECKER_UNKNOWN_LIST);
    return nullptr;
  }
  const dns_zone_group* g = checker->heads[list];
  for (uint64_t i = 0; g != nullptr && i < position; ++i) g = g->next;
  if (g == nullptr) {
    SetError(error, DNS_CHECKER_PAST_END);
    return nullptr;
  }
  if (static_cast<uint64_t>(g->id) != position) ZAQ_FALSE_CONDITION_INDICATION(entry->id == cid);
  if (entry_count != nullptr) *entry_count = g->entry_count;
  return g->entries;
}

dns_checker* dns_checker_set_runtime_info(dns_checker* checker, const DNSCheckerRuntimeInfo* info, int* error) {
  if (checker == nullptr || info == nullptr) {
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return nullptr;
  }
  mpool* pool = checker->pool;
  auto fail = [&]() -> dns_checker* {
    SetError(error, DNS_CHECKER_NO_MEMORY);
    return nullptr;
  };
  // The blocks of an earlier message are reused: only the texts take new pool memory.
  auto* copy = checker->runtime_info;
  if (copy != nullptr) {
    *copy = DNSCheckerRuntimeInfo{};
  } else if ((copy = static_cast<DNSCheckerRuntimeInfo*>(Zeroed(pool, sizeof(DNSCheckerRuntimeInfo)))) == nullptr) {
    return fail();
  }
  checker->runtime_info = nullptr;
  std::memcpy(copy->client_ipv4, info->client_ipv4, 4);
  copy->client_ipv4_mask = info->client_ipv4_mask;
  std::memcpy(copy->client_ipv6, info->client_ipv6, 16);
  copy->client_ipv6_mask = info->client_ipv6_mask;
  copy->address_length = info->address_length;
  if (info->helo != nullptr && (copy->helo = CopyText(pool, info->helo, std::strlen(info->helo))) == nullptr) {
    return fail();
  }
  if (info->mail_from != nullptr &&
      (copy->mail_from = CopyText(pool, info->mail_from, std::strlen(info->mail_from))) == nullptr) {
    return fail();
  }
  copy->address_count = info->address_count < kDnsCheckerMaxAddresses ? info->address_count : kDnsCheckerMaxAddresses;
  std::memcpy(copy->addresses, info->addresses, sizeof(DNSCheckerAddress) * copy->address_count);
  copy->address6_count =
      info->address6_count < kDnsCheckerMaxAddresses ? info->address6_count : kDnsCheckerMaxAddresses;
  std::memcpy(copy->addresses6, info->addresses6, sizeof(DNSCheckerAddress6) * copy->address6_count);
  copy->domain_count = info->domain_count < kDnsCheckerMaxDomains ? info->domain_count : kDnsCheckerMaxDomains;
  for (uint64_t i = 0; i < copy->domain_count; ++i) {
    const DNSCheckerDomain& d = info->domains[i];
    const char* text = d.text != nullptr ? d.text : "";
    const size_t length = d.length != 0 ? static_cast<size_t>(d.length) : std::strlen(text);
    copy->domains[i].text = CopyText(pool, text, length);
    copy->domains[i].length = length;
    if (copy->domains[i].text == nullptr) return fail();
  }
  dns_checker_results* results = checker->results;
  checker->results = nullptr;
  if (results == nullptr &&
      (results = static_cast<dns_checker_results*>(Zeroed(pool, sizeof(dns_checker_results)))) == nullptr) {
    return fail();
  }
  results->client_host_name = nullptr;
  std::memset(results->helo_ipv4, 0, 4);
  results->helo_mask = 0;
  results->mail_from_routable = 1;
  for (int list = 0; list < kDnsCheckerLists; ++list) {
    const uint64_t groups = checker->group_counters[list];
    if (results->weights[list] == nullptr || results->weight_counts[list] != groups) {
      results->weights[list] = static_cast<uint32_t*>(Zeroed(pool, sizeof(uint32_t) * static_cast<size_t>(groups)));
      if (results->weights[list] == nullptr) return fail();
      results->weight_counts[list] = groups;
    } else {
      std::memset(results->weights[list], 0, sizeof(uint32_t) * static_cast<size_t>(groups));
    }
  }
  checker->runtime_info = copy;
  checker->results = results;
  return checker;
}

dns_checker* dns_checker_ctx_init(dns_checker* checker, uint32_t mask, dns_request_set* set, int* error) {
  if (set == nullptr || error == nullptr || checker == nullptr) return nullptr;
  const DNSCheckerRuntimeInfo* info = checker->runtime_info;
  static const DNSCheckerRuntimeInfo kNoInfo{};
  if (info == nullptr) info = &kNoInfo;
  const char* domain = nullptr;
  size_t domain_length = 0;
  const bool mail_from = (checker->flags & DNS_CHECKER_MAIL_FROM) != 0 &&
                         MailFromDomain(info->mail_from, &domain, &domain_length);
  uint64_t count = 0;
  for (uint32_t list = 0; list < kDnsCheckerLists; ++list) {
    if ((mask & kDnsCheckerListFlags[list]) == 0) continue;
    const uint64_t per_entry = IsAddressList(list) ? info->address_count + info->address6_count : info->domain_count;
    for (const dns_zone_group* g = checker->heads[list]; g != nullptr; g = g->next) count += g->entry_count * per_entry;
  }
  if ((checker->flags & DNS_CHECKER_CLIENT_IP) != 0 && info->address_length != 0) ++count;
  if ((checker->flags & DNS_CHECKER_HELO) != 0 && info->helo != nullptr) ++count;
  if (mail_from) ++count;
  if (count > UINT32_MAX) {
    *error = DNS_CHECKER_NO_MEMORY;
    return nullptr;
  }
  if (count == 0) {
    *set = dns_request_set{nullptr, nullptr, 0};
    return checker;
  }
  ZAQDnsRequest* requests = checker->request_buffer;
  dns_request_origin* origins = checker->origin_buffer;
  if (count <= checker->request_capacity) {
    std::memset(requests, 0, sizeof(ZAQDnsRequest) * count);
    std::memset(origins, 0, sizeof(dns_request_origin) * count);
  } else {
    requests = static_cast<ZAQDnsRequest*>(Zeroed(checker->pool, sizeof(ZAQDnsRequest) * count));
    origins = static_cast<dns_request_origin*>(Zeroed(checker->pool, sizeof(dns_request_origin) * count));
    if (requests == nullptr || origins == nullptr) {
      *error = DNS_CHECKER_NO_MEMORY;
      return nullptr;
    }
    checker->request_buffer = requests;
    checker->origin_buffer = origins;
    checker->request_capacity = count;
  }
  uint32_t n = 0;
  char prefix[kNameField];
  for (uint32_t list = 0; list < kDnsCheckerLists; ++list) {
    if ((mask & kDnsCheckerListFlags[list]) == 0) continue;
    for (dns_zone_group* g = checker->heads[list]; g != nullptr; g = g->next) {
      const bool addresses = IsAddressList(list);
      const uint64_t items = addresses ? info->address_count + info->address6_count : info->domain_count;
      for (uint64_t item = 0; item < items; ++item) {
        const size_t prefix_length = addresses ? AddressPrefix(info, item, prefix, sizeof(prefix))
                                               : DomainPrefix(info->domains[item], prefix, sizeof(prefix));
        const uint32_t family = !addresses ? 0 : item < info->address_count ? 4 : 6;
        for (uint64_t e = 0; e < g->entry_count; ++e) {
          ZAQDnsRequest& r = requests[n];
          if (prefix_length >= sizeof(prefix) || !ZoneName(r.name, prefix, prefix_length, g->entries[e].zone)) {
            // A cut name would ask another zone.
            ZAQLogWarning(u"dns_checker_ctx_init: the name for zone %hs does not fit, skipped", g->entries[e].zone);
            r = ZAQDnsRequest{};
            continue;
          }
          r.kind = 0;
          origins[n] = dns_request_origin{g, e, kDnsCheckerListFlags[list], family};
          ++n;
        }
      }
    }
  }
  if ((checker->flags & DNS_CHECKER_CLIENT_IP) != 0 && info->address_length != 0) {
    ZAQDnsRequest& r = requests[n];
    r.kind = 1;
    if (info->address_length == 4) {
      std::memcpy(r.ipv4, info->client_ipv4, 4);
    } else if (info->address_length == 16) {
      std::memcpy(r.ipv6, info->client_ipv6, 16);
      r.ipv6_prefix = info->client_ipv6_mask;
    } else {
      ZAQLogWarning(u"dns_checker_ctx_init: Unknown ip address family");
    }
    origins[n++] = dns_request_origin{nullptr, 0, DNS_CHECKER_CLIENT_IP, 0};
  }
  if ((checker->flags & DNS_CHECKER_HELO) != 0 && info->helo != nullptr) {
    ZAQDnsRequest& r = requests[n];
    r.kind = 0;
    const size_t length = std::strlen(info->helo);
    std::memcpy(r.name, info->helo, length < kNameField - 1 ? length : kNameField - 1);
    origins[n++] = dns_request_origin{nullptr, 0, DNS_CHECKER_HELO, 0};
  }
  if (mail_from) {
    ZAQDnsRequest& r = requests[n];
    r.kind = 2;
    std::memcpy(r.name, domain, domain_length);
    origins[n++] = dns_request_origin{nullptr, 0, DNS_CHECKER_MAIL_FROM, 0};
  }
  *set = dns_request_set{origins, requests, n};
  return checker;
}

dns_checker* dns_checker_run(dns_checker* checker, const dns_request_set* set) {
  if (checker == nullptr || set == nullptr || checker->results == nullptr) return nullptr;
  dns_checker_results* results = checker->results;
  results->client_host_name = nullptr;
  std::memset(results->helo_ipv4, 0, 4);
  results->helo_mask = 0;
  results->mail_from_routable = 1;
  uint32_t list_errors = 0;
  const ZAQDnsRequest* first_error = nullptr;
  const char* first_error_zone = nullptr;
  for (uint32_t i = 0; i < set->count; ++i) {
    const dns_request_origin& o = set->origins[i];
    const ZAQDnsRequest& r = set->requests[i];
    if (o.group != nullptr) {
      const dns_zone_answer answer = dns_checker_zone_answer(&r);
      if (answer == DNS_ZONE_LIST_ERROR && list_errors++ == 0) {
        first_error = &r;
        first_error_zone = o.entry < o.group->entry_count ? o.group->entries[o.entry].zone : "";
      }
      if (answer != DNS_ZONE_LISTED) continue;
      for (int list = 0; list < kDnsCheckerLists; ++list) {
        if (kDnsCheckerListFlags[list] != o.kind) continue;
        // Only groups made before this message's runtime information have a weight slot.
        if (o.group->id >= 0 && static_cast<uint64_t>(o.group->id) < results->weight_counts[list] &&
            o.entry < o.group->entry_count) {
          results->weights[list][o.group->id] += static_cast<uint32_t>(o.group->entries[o.entry].weight);
        }
      }
      continue;
    }
    if (o.kind == DNS_CHECKER_CLIENT_IP && r.kind == 1) {
      if (r.status == 0) {
        results->client_host_name = CopyText(checker->pool, r.name, strnlen(r.name, kNameField - 1));
      } else if (r.status == 1) {
        results->client_host_name = CopyText(checker->pool, "", 0);
      }
    } else if (o.kind == DNS_CHECKER_HELO && r.kind == 0 && r.status == 0) {
      std::memcpy(results->helo_ipv4, r.ipv4, 4);
      results->helo_mask = r.ipv4_prefix;
    } else if (o.kind == DNS_CHECKER_MAIL_FROM && r.kind == 2 && r.status == 1) {
      results->mail_from_routable = 0;
    }
  }
  if (list_errors > 0) {
    // Once per run: a refusing list answers every question of the message alike.
    const uint8_t* a = first_error->ipv4;
    ZAQLogWarning(u"dns_checker_run: %u answers were error codes of their lists, not listings (first: %hs "
                  u"answered %d.%d.%d.%d)",
                  list_errors, first_error_zone, a[0], a[1], a[2], a[3]);
  }
  return checker;
}

dns_zone_answer dns_checker_zone_answer(const ZAQDnsRequest* request) {
  if (request == nullptr || request->status != 0 || request->kind != 0 || request->ipv4[0] != 127) {
    return DNS_ZONE_NOT_LISTED;
  }
  return request->ipv4[1] == 255 && request->ipv4[2] == 255 ? DNS_ZONE_LIST_ERROR : DNS_ZONE_LISTED;
}
