// The text and dictionary sections of an image base come from a storage that another process
// publishes: record numbers and lengths of any value. Input: a 32-bit record number, a 32-bit
// split point, then the text section's bytes followed by the dictionary's.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/context/imq_check_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t n = 0;
  uint32_t split = 0;
  std::memcpy(&n, data, 4);
  std::memcpy(&split, data + 4, 4);
  const uint8_t* rest = data + 8;
  const uint64_t rest_size = size - 8;
  const uint64_t text_size = split <= rest_size ? split : rest_size;
  const uint8_t* record = nullptr;
  uint64_t bytes = 0;
  uint32_t units = 0;
  if (ImqSectionRecord(rest, text_size, n, 4, &record, &bytes, &units)) {
    if (record < rest || record + bytes > rest + text_size) __builtin_trap();
  }
  std::vector<uint8_t, StdAllocator<uint8_t>> terms{StdAllocator<uint8_t>(nullptr)};
  ImqGatherTerms(rest, text_size, rest + text_size, rest_size - text_size, n, terms);
  terms.clear();
  ImqGatherShapes(rest, text_size, rest + text_size, rest_size - text_size, n, terms);
  return 0;
}
