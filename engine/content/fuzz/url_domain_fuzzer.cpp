// ExtractDomainFromUrl over any bytes, the first byte choosing small output capacities.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/content/url_domain.h"
#include "foundation/core/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t domain_capacity = data[0] & 0x3F;
  const uint64_t host_capacity = (data[0] >> 2) & 0x3F;
  std::vector<char> domain(domain_capacity + 1), host(host_capacity + 1);
  const uint64_t n = ExtractDomainFromUrl(ZAQDefaultAllocator(), static_cast<txmorph_interface*>(nullptr),
                                          reinterpret_cast<const char*>(data + 1), size - 1,
                                          domain.data(), domain_capacity, host.data(),
                                          host_capacity);
  if (n != 0 && (n >= domain_capacity || strlen(domain.data()) != n)) __builtin_trap();
  return 0;
}
