#include "plugins/imq/config/imq_config.h"

#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/osr/osr.h"

namespace imq {
namespace {

// Field number at each position of the blob.
constexpr int kSerialOrder[42] = {35, 34, 36, 23, 0,  1,  2,  3,  4,  5,  6,  8,  9,  13,
                                  37, 7,  10, 11, 12, 24, 25, 14, 15, 16, 17, 18, 27, 28,
                                  29, 26, 30, 31, 32, 33, 19, 20, 21, 22, 38, 39, 40, 41};
constexpr uint32_t kVersion = 3;

}  // namespace

void SetConfigDefaults(IMQConfig* config) {
  std::memset(config, 0, sizeof(*config));
  osr_config_defaults(config);
  static constexpr int32_t kTail[19] = {0, 1, 1, 1, 1, 15, 15, 1, 15, 15, 1, 5, 0, 6000, 0, 1, 5, 102400, 5};
  for (int i = 0; i < 19; ++i) config->field(23 + i) = kTail[i];
}

IMQConfig* CreateConfig(const ZAQAllocator* allocator) {
  auto* config = static_cast<IMQConfig*>(ZAQCalloc(allocator, sizeof(IMQConfig)));
  if (config != nullptr) SetConfigDefaults(config);
  return config;
}

void DestroyConfig(const ZAQAllocator* allocator, IMQConfig* config) {
  if (config != nullptr) ZAQFree(allocator, config);
}

uint64_t SerializeIMQConfig(const IMQConfig* config, void* buffer, uint64_t size) {
  if (config == nullptr || buffer == nullptr || size < kImqConfigBlobSize) {
    ZAQLogError(u"%hs. Invalid arguments", "SerializeIMQConfig");
    return kConfigFailure;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, "IMQP", 4);
  zaq::WriteBE32(out + 4, kVersion);
  for (int p = 0; p < 42; ++p) zaq::WriteBE32(out + 8 + 4 * p, static_cast<uint32_t>(config->field(kSerialOrder[p])));
  return kImqConfigBlobSize;
}

uint64_t DeserializeIMQConfig(IMQConfig* config, const void* buffer, uint64_t size) {
  if (config == nullptr || buffer == nullptr || size < kImqConfigBlobSize) {
    ZAQLogError(u"%hs. Invalid arguments", "DeserializeIMQConfig");
    return kConfigFailure;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (std::memcmp(in, "IMQP", 4) != 0) {
    ZAQLogError(u"%hs. Incorrect imq magic number", "DeserializeIMQConfig");
    return kConfigFailure;
  }
  // The version is not checked: older blobs share the layout.
  for (int p = 0; p < 42; ++p) config->field(kSerialOrder[p]) = static_cast<int32_t>(zaq::ReadBE32(in + 8 + 4 * p));
  return kImqConfigBlobSize;
}

uint64_t ProcessIMQConfig(IMQConfig* config, void* buffer, uint64_t size, int direction) {
  return direction == 1 ? SerializeIMQConfig(config, buffer, size) : DeserializeIMQConfig(config, buffer, size);
}

}  // namespace imq
