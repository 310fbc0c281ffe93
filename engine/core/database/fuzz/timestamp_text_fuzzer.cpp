// The information text comes from the rule database file: any bytes of any length.
#include <cstddef>
#include <cstdint>

#include "engine/core/database/database.h"
#include "foundation/core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  uint64_t value = 0;
  const uint32_t code =
      database::ParseTimestampText(reinterpret_cast<const char*>(data), size, &value);
  if (code != 0 && code != 2 && code != 3) __builtin_trap();
  return 0;
}
