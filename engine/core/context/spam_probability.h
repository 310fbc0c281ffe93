// The host's spam probability for the next message and the shingle checksums given with it.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/memory.h"

namespace engine {

// The probability (255 while unset) and the ids given with it.
struct SpamProbabilityRecord {
  explicit SpamProbabilityRecord(const ZAQAllocator* allocator)
      : ids(StdAllocator<uint32_t>(allocator)) {}
  uint8_t probability = 255;
  std::vector<uint32_t, StdAllocator<uint32_t>> ids;
  void Reset() {
    probability = 255;
    ids.clear();
  }
};

}  // namespace engine
