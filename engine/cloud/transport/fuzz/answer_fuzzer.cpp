// The host's answer to a cloud request, from fuzzer bytes: the client decodes it and reads
// the integer answer and answer strings, as the rules would. Nothing in it may be read past
// its end or trusted for a length.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/cloud/transport/cloud_transport_client.h"
#include "foundation/core/memory.h"

namespace {

class AnswerOnlyClient final : public ZAQCloudTransportClientBase {
 public:
  AnswerOnlyClient() : ZAQCloudTransportClientBase(ZAQDefaultAllocator()) {}
  int32_t RequestFill(ZAQMsgCheckContext*) override { return 0; }
  int32_t NotifyFill(ZAQMsgCheckContext*, uint32_t, uint32_t, int32_t) override { return 0; }
  int32_t SetConfig(ZAQMsgCheckContext*) override { return 0; }
};

struct Input {
  const uint8_t* data;
  size_t size;
};

uint32_t Answer(void* user, const ZAQAllocator* allocator, uint32_t, const ZAQByteRange*,
                ZAQByteRange* response) {
  const Input* in = static_cast<const Input*>(user);
  void* block = ZAQRealloc(allocator, response->data, in->size + 1);
  if (block == nullptr) return 3;
  if (in->size > 0) std::memcpy(block, in->data, in->size);
  response->data = block;
  response->size = in->size;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  ZAQCloudTransportCallbacks callbacks{&Answer, nullptr, &in};
  AnswerOnlyClient client;
  if (client.SetRequestString("k", "v") != 0 || client.RequestSerialize() != 0) return 0;
  if (client.Send(&callbacks, 100) != 0) return 0;
  if (client.ResponseDeserialize() != 0) return 0;
  int32_t value = 0;
  client.GetAnswer1(&value);
  for (const char* key : {"answer1", "", "verdict"}) {
    if (const char* text = client.GetAnswerString(key)) {
      volatile size_t n = std::strlen(text);
      (void)n;
    }
  }
  // A notification string after an answer drops it.
  client.SetNotifyString("n", "1");
  return client.GetAnswerString("answer1") == nullptr ? 0 : 1;
}
