// The MIME parser from hostile bytes (seeds: corpus/parser; each input starts with two seed
// bytes for the chunk sizes) fed in chunkings chosen by the input: the dump and the fields
// must not depend on the chunking, and the tree must be walkable and destroyed cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/mime/tests/mime_tree_dump.h"
#include "foundation/core/log.h"

namespace {

// The dump and every field of every entity, bytes and all: a whole line is read apart from
// one cut between chunks.
std::string ParseAndList(const std::string& message, const std::vector<size_t>& cuts) {
  MimeParser parser(nullptr);
  PutInChunks(parser, message, cuts);
  std::string out = DumpMimeTree(parser);
  WalkMimeTree(parser.get_root_entity(), [&](MimeEntity* e, int) {
    const char* value = nullptr;
    for (int i = 0; const char* name = e->fields().at(i, &value, nullptr); ++i) {
      out.append(name, std::strlen(name) + 1);
      out.append(value, std::strlen(value) + 1);
    }
    out += '\n';
  });
  return out;
}

}  // namespace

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
  const std::string whole = ParseAndList(message, {});
  const std::string chunked = ParseAndList(message, cuts);
  if (whole != chunked) abort();
  return 0;
}
