// Any bytes as a version-2 reply, checked and parsed with and without a password, and as
// configuration pairs of both forms. Seeds: tests/data/kwy2_reply_corpus/.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "plugins/kwy/kwy2_client.h"
#include "plugins/kwy/kwy2_configure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto state = std::make_unique<Kwy2Client>();
  static auto reply = std::make_unique<Kwy2Reply>();
  static std::vector<kwy::Kwy2Pair> pairs(kwy::kMaxKwy2Pairs);
  state->client_id = 0x0A0B0C0D;
  // An exact copy: reads past the packet are caught.
  std::unique_ptr<uint8_t[]> packet(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(packet.get(), data, size);
  for (const char* password : {"", "secret"}) {
    std::memset(state->key, 0, sizeof state->key);
    std::memcpy(state->key, password, std::strlen(password));
    kwy::Kwy2ParseReply(state.get(), reply.get(), packet.get(), static_cast<int32_t>(size));
  }
  const char* text = reinterpret_cast<const char*>(packet.get());
  kwy::ReadKwy2TextPairs(text, size, pairs.data());
  kwy::ReadKwy2FilePairs(text, size, pairs.data());
  return 0;
}
