// The DNS checker: the block-list zones a session asks, the requests of one message built
// from its addresses, HELO, MAIL FROM and URL domains, and the weights read from the answers.
// A checker and everything it points to live in one memory pool.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/hostseek.h"

struct mpool;

// Kinds: list index and flag bit (also the selection-mask bit and the request origin).
enum : uint32_t {
  DNS_CHECKER_CLIENT_IP = 1,
  DNS_CHECKER_HELO = 2,
  DNS_CHECKER_MAIL_FROM = 4,
  DNS_CHECKER_DNSBL = 8,
  DNS_CHECKER_SURBL = 0x10,
  DNS_CHECKER_SPF = 0x20,
  DNS_CHECKER_OWN_SURBL = 0x40,
  DNS_CHECKER_USER_DNSBL = 0x80,
  DNS_CHECKER_USER_SURBL = 0x100,
};
constexpr int kDnsCheckerLists = 5;
constexpr uint32_t kDnsCheckerListFlags[kDnsCheckerLists] = {DNS_CHECKER_DNSBL, DNS_CHECKER_SURBL,
                                                              DNS_CHECKER_OWN_SURBL, DNS_CHECKER_USER_DNSBL,
                                                              DNS_CHECKER_USER_SURBL};

// Error codes of the out arguments.
enum : int { DNS_CHECKER_PAST_END = 1, DNS_CHECKER_UNKNOWN_LIST = 2, DNS_CHECKER_NO_MEMORY = 3 };

struct dns_zone_entry {
  uint16_t flags;  // carried from the information table, not interpreted
  int32_t weight;
  const char* zone;
};
static_assert(sizeof(dns_zone_entry) == 16);

struct dns_zone_group {
  int32_t id;
  uint64_t entry_count;
  dns_zone_entry* entries;
  dns_zone_group* next;
};

// The longest zone name: a query name of 255 bytes holds nothing longer.
constexpr uint64_t kDnsCheckerMaxZoneName = 255;

constexpr uint32_t kDnsCheckerMaxAddresses = 1001;
constexpr uint32_t kDnsCheckerMaxDomains = 1024;

struct DNSCheckerAddress {
  uint8_t ipv4[4];  // network order
  uint8_t mask;
};

struct DNSCheckerAddress6 {
  uint8_t ipv6[16];  // network order
  uint8_t mask;
};

struct DNSCheckerDomain {
  const char* text;
  uint64_t length;  // 0: the whole text
};

struct DNSCheckerRuntimeInfo {
  uint8_t client_ipv4[4];
  uint8_t client_ipv4_mask;
  uint8_t client_ipv6[16];
  uint8_t client_ipv6_mask;
  uint64_t address_length;  // 4, 16, or 0 for no client address to resolve
  const char* helo;
  const char* mail_from;
  DNSCheckerAddress addresses[kDnsCheckerMaxAddresses];
  uint64_t address_count;
  DNSCheckerDomain domains[kDnsCheckerMaxDomains];
  uint64_t domain_count;
  // The IPv6 addresses (Received headers, client), asked of the DNSBL zones in nibble form.
  DNSCheckerAddress6 addresses6[kDnsCheckerMaxAddresses];
  uint64_t address6_count;
};

struct dns_checker_results {
  char* client_host_name;  // null before resolution; "" when the PTR found nothing
  uint8_t helo_ipv4[4];
  uint8_t helo_mask;
  int32_t mail_from_routable;
  uint32_t* weights[kDnsCheckerLists];  // per list, indexed by group id
  uint64_t weight_counts[kDnsCheckerLists];  // the groups each array was made for
};

struct dns_request_origin {
  dns_zone_group* group;  // null for the envelope requests
  uint64_t entry;
  uint32_t kind;
  uint32_t family;  // DNSBL requests: 4 or 6, the address asked about; 0 otherwise
};

struct dns_request_set {
  dns_request_origin* origins;
  ZAQDnsRequest* requests;
  uint32_t count;
};

struct dns_checker {
  uint32_t flags;
  uint64_t group_counters[kDnsCheckerLists];
  dns_zone_group* heads[kDnsCheckerLists];
  dns_zone_group** tails[kDnsCheckerLists];
  mpool* pool;
  uint32_t zone_index_counters[kDnsCheckerLists];
  DNSCheckerRuntimeInfo* runtime_info;
  dns_checker_results* results;
  uint32_t state;
  const ZAQAllocator* allocator;
  // Kept for the next message's requests, so that rechecks do not grow the pool.
  ZAQDnsRequest* request_buffer;
  dns_request_origin* origin_buffer;
  uint64_t request_capacity;
};

dns_checker* dns_checker_create(const ZAQAllocator* allocator, int* error);
dns_checker* dns_checker_clone(const ZAQAllocator* allocator, const dns_checker* source, int* error);
void dns_checker_destroy(dns_checker* checker);
dns_checker* dns_checker_add_rbl_group(dns_checker* checker, const dns_zone_entry* entries, uint64_t count,
                                       uint32_t list, bool append, int* error);
// kind: DNS_CHECKER_USER_DNSBL or DNS_CHECKER_USER_SURBL; the group's zone index, or -1.
int32_t dns_checker_add_user_rbl(dns_checker* checker, const dns_zone_entry* entries, uint64_t count,
                                 uint32_t kind, int* error);
const dns_zone_entry* dns_checker_get_rbl_group(const dns_checker* checker, uint32_t list, uint64_t position,
                                                uint64_t* entry_count, int* error);
dns_checker* dns_checker_set_runtime_info(dns_checker* checker, const DNSCheckerRuntimeInfo* info, int* error);
dns_checker* dns_checker_ctx_init(dns_checker* checker, uint32_t mask, dns_request_set* set, int* error);
dns_checker* dns_checker_run(dns_checker* checker, const dns_request_set* set);

// What the answer to a zone's A request says (RFC 5782): an address in 127.0.0.0/8 lists,
// except the list's own error codes in 127.255.255.0/24 (a refused or over-limit query);
// any other address (a wildcarding resolver's, say) and every failed request list nothing.
enum dns_zone_answer { DNS_ZONE_NOT_LISTED, DNS_ZONE_LISTED, DNS_ZONE_LIST_ERROR };
dns_zone_answer dns_checker_zone_answer(const ZAQDnsRequest* request);

// The default zones from a little-endian table guarded by a CRC (2 a CRC mismatch, 3 a short
// or malformed table or no memory).
dns_checker* dns_checker_load_dnsbl_info(const ZAQAllocator* allocator, const void* table, uint64_t size,
                                         int* error);
// Reflected CRC-32 (0xEDB88320), initial value 0, no final inversion.
uint32_t dns_checker_table_crc(const void* bytes, uint64_t size);
