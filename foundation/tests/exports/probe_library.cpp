// A small deliverable that uses the foundation internally and exports two functions.
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int ProbeLibraryId() { return 99; }

PROBE_EXPORT int ProbeDescribe(char* out, unsigned size) {
  char* copy = ZAQStrdup(nullptr, "probe");
  if (copy == nullptr || size < 6) {
    ZAQFree(nullptr, copy);
    return 3;
  }
  for (unsigned i = 0; i < 6; ++i) out[i] = copy[i];
  ZAQFree(nullptr, copy);
  ZAQLogWarning(u"ProbeDescribe: %hs", out);
  return 0;
}
