// The MIME parser from hostile bytes fed in chunkings chosen by the input: the dump must
// not depend on the chunking, and the tree must be walkable and destroyed cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/mime/tests/mime_tree_dump.h"
#include "foundation/core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxInput = 1 << 16;
  if (size < 2 || size > kMaxInput) return 0;
  ZAQLogSetCallback(nullptr);
  // The first two bytes seed the chunk sizes; the rest is the message.
  uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  const std::string message(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<size_t> cuts;
  for (size_t at = 0; at < message.size();) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 64;
    cuts.push_back(at);
  }
  const std::string whole = ParseAndDump(message, {});
  const std::string chunked = ParseAndDump(message, cuts);
  if (whole != chunked) abort();
  return 0;
}
