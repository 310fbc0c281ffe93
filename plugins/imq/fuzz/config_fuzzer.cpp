// Any bytes read as an "IMQP" blob, then written back.
#include <cstdint>

#include "plugins/imq/config/imq_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IMQConfig config;
  imq::SetConfigDefaults(&config);
  if (imq::DeserializeIMQConfig(&config, data, size) == imq::kConfigFailure) return 0;
  uint8_t out[176];
  imq::SerializeIMQConfig(&config, out, sizeof(out));
  return 0;
}
