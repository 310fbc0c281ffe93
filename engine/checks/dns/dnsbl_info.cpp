// The DNSBL information table: little-endian, every count, entry and zone offset checked
// against the table before it is used.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/checks/dns/dns_checker.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"

namespace {

constexpr uint64_t kHeaderSize = 32;
constexpr uint64_t kEntrySize = 14;

}  // namespace

uint32_t dns_checker_table_crc(const void* bytes, uint64_t size) {
  // The register from 0, not inverted: zlib's CRC-32 without its two inversions.
  return ~static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, static_cast<const Bytef*>(bytes), size));
}

dns_checker* dns_checker_load_dnsbl_info(const ZAQAllocator* allocator, const void* data, uint64_t size,
                                         int* error) {
  int local = 0;
  if (error == nullptr) error = &local;
  const auto* table = static_cast<const uint8_t*>(data);
  if (table == nullptr || size < 4) {
    *error = DNS_CHECKER_NO_MEMORY;
    return nullptr;
  }
  dns_checker* checker = dns_checker_create(allocator, error);
  if (checker == nullptr) return nullptr;
  auto refuse = [&](int code) -> dns_checker* {
    dns_checker_destroy(checker);
    *error = code;
    return nullptr;
  };
  if (dns_checker_table_crc(table + 4, size - 4) != zaq::ReadLE32(table)) return refuse(2);
  if (size < kHeaderSize) return refuse(DNS_CHECKER_NO_MEMORY);
  checker->flags = zaq::ReadLE32(table + 4);
  uint64_t counts[3];
  for (int list = 0; list < 3; ++list) {
    counts[list] = zaq::ReadLE64(table + 8 + 8 * list);
    checker->zone_index_counters[list] = static_cast<uint32_t>(counts[list]);
  }
  uint64_t at = kHeaderSize;
  // Every group takes at least 8 + 14 bytes: counts the rest cannot hold are refused first.
  const uint64_t room = (size - at) / (8 + kEntrySize);
  if (counts[0] > room || counts[1] > room || counts[2] > room || counts[0] + counts[1] + counts[2] > room) {
    return refuse(DNS_CHECKER_NO_MEMORY);
  }
  std::vector<dns_zone_entry, StdAllocator<dns_zone_entry>> entries{StdAllocator<dns_zone_entry>(allocator)};
  for (uint32_t list = 0; list < 3; ++list) {
    for (uint64_t g = 0; g < counts[list]; ++g) {
      if (size - at < 8) return refuse(DNS_CHECKER_NO_MEMORY);
      const uint64_t count = zaq::ReadLE64(table + at);
      at += 8;
      if (count == 0 || count > (size - at) / kEntrySize) return refuse(DNS_CHECKER_NO_MEMORY);
      try {
        entries.resize(static_cast<size_t>(count));
      } catch (...) {
        return refuse(DNS_CHECKER_NO_MEMORY);
      }
      for (uint64_t e = 0; e < count; ++e, at += kEntrySize) {
        const uint64_t offset = zaq::ReadLE64(table + at + 6);
        // The zone text must begin and end (with its NUL) inside the table, and be a zone name:
        // entries may share one text, and each takes a copy of it.
        const uint64_t reach = offset < size ? std::min(size - offset, kDnsCheckerMaxZoneName + 1) : 0;
        if (reach == 0 || std::memchr(table + offset, '\0', static_cast<size_t>(reach)) == nullptr) {
          return refuse(DNS_CHECKER_NO_MEMORY);
        }
        entries[e].weight = static_cast<int32_t>(zaq::ReadLE32(table + at));
        entries[e].flags = zaq::ReadLE16(table + at + 4);
        entries[e].zone = reinterpret_cast<const char*>(table + offset);
      }
      int added = 0;
      if (dns_checker_add_rbl_group(checker, entries.data(), count, list, true, &added) == nullptr) {
        return refuse(added);
      }
    }
  }
  return checker;
}
