// Server names of the version-1 client, resolved through the caller's resolver record.
#pragma once

#include <cstdint>

#include "zaq/check_callbacks.h"

namespace kwy {

class KwyClientInfoManager {
 public:
  explicit KwyClientInfoManager(const ZAQCheckCallbacks* callbacks) : callbacks_(callbacks) {}
  // The IPv4 address in network order, 0 when it cannot be had (logged).
  uint32_t resolve(const char* name) const;

 private:
  const ZAQCheckCallbacks* callbacks_;
};

}  // namespace kwy
