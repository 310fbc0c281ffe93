// SPF records from DNS are outside input: the fuzzer's bytes are the TXT record of the
// sender's domain (and of every name the record makes libspf2 ask), checked end to end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/auth/spf/spf_checker.h"
#include "engine/auth/spf/tests/zone_resolver.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace {

spf_test::Answer Answer(void* data, const std::string&, const std::string& type) {
  const std::string& record = *static_cast<const std::string*>(data);
  if (type == "A") return spf_test::Answer{Hostseek::kDnsOk, {"192.0.2.1"}};
  return spf_test::Answer{Hostseek::kDnsOk, {record}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  std::string record(reinterpret_cast<const char*>(data), size);
  if (record.find('\0') != std::string::npos) record.resize(record.find('\0'));
  spf_test::ZoneResolver resolver(Answer, &record);
  Spf::SpfChecker* checker = nullptr;
  if (Spf::CreateSpfChecker(&checker, &resolver, ZAQDefaultAllocator()) != 0) return 0;
  checker->Check("192.0.2.7", "user@example.com", "mail.example.com", 1000);
  ZAQDelete(ZAQDefaultAllocator(), checker);
  return 0;
}
