// Arbitrary DNSBL information tables; the CRC is made to match so the reading goes past it
// when the first byte is odd. Loaded tables build requests for a message (an IPv4 and an
// IPv6 address, a domain and an IPv4 URL host) and read answers of every kind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/checks/dns/dns_checker.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> table(data, data + size);
  if (size >= 4 && (data[0] & 1) != 0) {
    zaq::WriteLE32(table.data(), dns_checker_table_crc(table.data() + 4, table.size() - 4));
  }
  int error = 0;
  dns_checker* checker = dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), table.data(), table.size(), &error);
  if (checker == nullptr) return 0;
  static DNSCheckerRuntimeInfo info;
  info = DNSCheckerRuntimeInfo{};
  info.addresses[0] = DNSCheckerAddress{{1, 2, 3, 4}, 32};
  info.address_count = 1;
  info.addresses6[0] = DNSCheckerAddress6{{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0};
  info.address6_count = 1;
  info.domains[0] = DNSCheckerDomain{"example.com", 0};
  info.domains[1] = DNSCheckerDomain{"198.51.100.23", 0};
  info.domain_count = 2;
  if (dns_checker_set_runtime_info(checker, &info, &error) != nullptr) {
    dns_request_set set{};
    if (dns_checker_ctx_init(checker, 0x1FF, &set, &error) != nullptr) {
      static const uint8_t kAnswers[4][4] = {{127, 0, 0, 2}, {127, 255, 255, 254}, {1, 2, 3, 4}, {0, 0, 0, 0}};
      for (uint32_t i = 0; i < set.count; ++i) {
        set.requests[i].status = static_cast<int32_t>(i % 3);
        std::memcpy(set.requests[i].ipv4, kAnswers[(i / 3) % 4], 4);
      }
      dns_checker_run(checker, &set);
    }
  }
  dns_checker_destroy(checker);
  return 0;
}
