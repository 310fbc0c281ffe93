// Any bytes as a DNS reply: the message parser with the synchronous decoders, and the c-ares
// extractors of each type.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/core/memory.h"
#include "plugins/hostseek/async_resolver.h"
#include "plugins/hostseek/default_resolver.h"
#include "plugins/hostseek/rsv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  rsv_parse parse;
  if (rsv_initparse(&parse, data, size) == 0) {
    for (int section = 0; section < 4; ++section) {
      for (uint32_t i = 0; i < parse.counts[section]; ++i) {
        rsv_record record;
        if (rsv_parserr(&parse, section, i, &record) != 0) break;
      }
    }
  }
  if (size > 0) {
    char name[256];
    rsv_expand_name(data, data + size, data + (data[0] % size), name, sizeof(name));
  }
  const int32_t length = static_cast<int32_t>(size);
  ZAQDnsRequest request = {};
  hostseek::DecodeA(&request, 0, data, length);
  hostseek::DecodeNames(&request, 15, 0, data, length);
  hostseek::DecodeNames(&request, 12, 0, data, length);
  hostseek::DecodeTxt(&request, 0, data, length);
  if (request.text_length >= sizeof(request.text)) __builtin_trap();

  for (int type : {1, 12, 15, 16, 28}) {
    auto extractor = Hostseek::MakeAnswerExtractor(ZAQDefaultAllocator(), "fuzz.example", type);
    extractor->ParseDnsResponse(data, static_cast<int>(size));
    for (size_t i = 0; i < extractor->GetRecordsCount(); ++i) {
      volatile size_t n = std::strlen(extractor->GetRecord(i)->GetData());
      (void)n;
    }
  }
  return 0;
}
