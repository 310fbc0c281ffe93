// Any bytes through the extended signatures of every frame; the first byte picks the
// decoder's signature so that each of GIF, JPEG and PNG is reached from short inputs.
#include <cstdint>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/imq/pipeline/extended.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t kHeads[4][10] = {{'G', 'I', 'F', '8', '9', 'a'},
                                        {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'},
                                        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                                        {}};
  static const size_t kHeadSizes[4] = {6, 10, 8, 0};
  const int kind = data[0] & 3;
  std::vector<uint8_t> bytes(kHeads[kind], kHeads[kind] + kHeadSizes[kind]);
  bytes.insert(bytes.end(), data + 1, data + size);
  void* frames = nullptr;
  uint64_t count = 0;
  imq::GetExtendedSignature(ZAQDefaultAllocator(), bytes.data(), bytes.size(), &frames, &count);
  imq::FreeExtendedFrames(ZAQDefaultAllocator(), static_cast<IMQExtendedFrame*>(frames), count);
  return 0;
}
