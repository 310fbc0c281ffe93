// Any bytes through the image pipeline with every shape signature on; the first byte picks
// the decoder's signature so that each of GIF, JPEG and PNG is reached from short inputs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/pipeline/pipeline.h"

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
  static IMQLibrary* library = imq::CreateLibrary(ZAQDefaultAllocator());
  static IMQConfig* config = [] {
    IMQConfig* c = imq::CreateConfig(ZAQDefaultAllocator());
    for (int field : {kImqMakeSignature10, kImqMakeSignature11, kImqMakeSignature12, kImqMakeSignature13}) {
      c->field(field) = 1;
    }
    return c;
  }();
  int status = 0;
  IMQData* result = imq::IMQDataCreate(ZAQDefaultAllocator(), bytes.data(), bytes.size(), library, config, &status);
  imq::FreeData(ZAQDefaultAllocator(), result);
  return 0;
}
