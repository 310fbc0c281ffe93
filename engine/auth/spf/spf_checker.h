// The SPF verdict of a sender, computed by libspf2 whose bottom DNS layer ("resolv") asks the
// session's asynchronous resolver and spends one time budget across all lookups of a check.
// Each check builds its own server and layers, so nothing is cached between messages.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/hostseek.h"

struct SPF_dns_server_struct;

namespace Spf {

// libspf2's verdicts, as the rules see them.
enum : uint32_t {
  kResultInvalid = 0,
  kResultNeutral = 1,
  kResultPass = 2,
  kResultFail = 3,
  kResultSoftfail = 4,
  kResultNone = 5,
  kResultTemperror = 6,
  kResultPermerror = 7,
};

// Record-set codes of the "resolv" layer (netdb's h_errno values).
enum : int { kDnsSuccess = 0, kDnsHostNotFound = 1, kDnsTryAgain = 2, kDnsNoData = 4 };

class SpfChecker {
 public:
  SpfChecker() = default;
  SpfChecker(const SpfChecker&) = delete;
  SpfChecker& operator=(const SpfChecker&) = delete;
  virtual ~SpfChecker() = default;
  // The verdict, or kResultInvalid after any failure (logged).
  virtual uint32_t Check(const char* ip, const char* mail_from, const char* helo, uint32_t budget_ms) = 0;
};

// 0 with *out made through the allocator (freed with ZAQDelete), 1 for a null argument, 3 when
// memory runs out, 16 for another failure.
uint32_t CreateSpfChecker(SpfChecker** out, Hostseek::IResolver* resolver, const ZAQAllocator* allocator);

// What one check carries down to the "resolv" layer.
struct CheckContext {
  Hostseek::IResolver* resolver;
  uint32_t budget_ms;
  bool ip6_client = false;
  bool bad_record = false;  // a fetched SPF record broke the grammar
};

// The verdict a libspf2 error code stands for where libspf2 gives none: a DNS failure is a
// temporary error, a record or macro error a permanent one, a failure of the check itself none.
uint32_t ResultOfError(int code);

// The bottom layer; null when memory runs out. Its hook points at a CheckContext that the
// caller owns and keeps alive while the layer is used.
SPF_dns_server_struct* SPF_dns_resolv_new(CheckContext* context);

}  // namespace Spf
