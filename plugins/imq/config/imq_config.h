// The image configuration: defaults and the big-endian "IMQP" blob.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/imq.h"

namespace imq {

constexpr uint64_t kConfigFailure = UINT64_MAX;

void SetConfigDefaults(IMQConfig* config);
IMQConfig* CreateConfig(const ZAQAllocator* allocator);
void DestroyConfig(const ZAQAllocator* allocator, IMQConfig* config);
uint64_t SerializeIMQConfig(const IMQConfig* config, void* buffer, uint64_t size);
uint64_t DeserializeIMQConfig(IMQConfig* config, const void* buffer, uint64_t size);
uint64_t ProcessIMQConfig(IMQConfig* config, void* buffer, uint64_t size, int direction);

}  // namespace imq
