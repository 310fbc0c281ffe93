#include "plugins/kwy/kwy_resolve.h"

#include <cstring>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/hostseek.h"

ZAQ_SOURCE_VERSION("kwy/kwy_client_info", 3);

namespace kwy {
namespace {

constexpr uint32_t kResolveTimeoutMs = 12000;

}  // namespace

uint32_t KwyClientInfoManager::resolve(const char* name) const {
  ZAQDnsRequest request{};
  request.kind = 0;
  request.status = 2;
  std::strncpy(request.name, name, 255);
  uint32_t result = 1;
  ZAQHostSeek* resolver = callbacks_ != nullptr ? callbacks_->resolver : nullptr;
  if (resolver == nullptr || resolver->run == nullptr) {
    ZAQLogError(u"ZAQHostSeekRunWrapper failed: resolve is NULL");
    ZAQ_ERROR_INDICATION();
  } else {
    result = resolver->run(resolver->user_data, &request, 1, kResolveTimeoutMs);
    if (result != 0) ZAQLogError(u"ZAQHostSeekRunWrapper failed: ResolveCb result = [%d]", result);
  }
  if (result == 0 && request.status == 0) {
    uint32_t address;
    std::memcpy(&address, request.ipv4, sizeof address);
    return address;
  }
  ZAQLogError(u"KwyClientInfoManager::resolve -- ZAQHostSeekRunWrapper failed [%d,%d]", result,
              request.status);
  return 0;
}

}  // namespace kwy
