// Any bytes as a reply datagram, checked with and without a password, and as a configuration
// text. Seeds: tests/data/reply_corpus/.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/kwy/kwy_config.h"
#include "plugins/kwy/kwy_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kPassword[32] = {'s', 'e', 'c', 'r', 'e', 't'};
  kwy::ParsedDatagram reply;
  for (const uint8_t* key : {static_cast<const uint8_t*>(nullptr), kPassword}) {
    if (kwy::ParseDatagram(data, size, key, &reply)) {
      volatile uint8_t sink = 0;
      for (size_t i = 0; i < reply.payload_size; ++i) sink = sink ^ reply.payload[i];
      (void)sink;
    }
  }
  kwy::KwyConfig config;
  std::string error;
  kwy::ParseKwyConfig(reinterpret_cast<const char*>(data), size, &config, &error);
  return 0;
}
