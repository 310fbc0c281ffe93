// A document of arbitrary bytes through the intake and the processor: the input gives the
// processor's form (UTF-8 or single-byte, CJK splitting, the apostrophe option), a subject
// and a body with their spans; every id of the result is then named.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/document/document_intake.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

LoaderContext* TxMorph() { return filtration_test::TxMorph::Context(); }

// Processors of the eight forms, made afresh now and then so that the words the inputs add
// to their dictionaries stay few.
cf_lingproc* Processor(int form) {
  static cf_lingproc* processors[8] = {};
  static unsigned uses[8] = {};
  if (processors[form] != nullptr && ++uses[form] % 512 == 0) {
    lp_destroy(processors[form]);
    processors[form] = nullptr;
  }
  if (processors[form] == nullptr) {
    lp_settings settings;
    lp_init_default_config(&settings);
    cf_lingproc* p = cf_lingproc_create(nullptr, TxMorph(), &settings);
    lp_create_config config{};
    config.module_selection = 2;
    config.utf8 = (form & 1) != 0;
    config.cjk_split = (form & 2) != 0;
    config.charset_options = (form & 4) != 0 ? 1 : 0;
    const int32_t all[] = {kLpAllLanguages};
    if (p != nullptr && lp_create(p, &config, all) != 0) {
      lp_destroy(p);
      p = nullptr;
    }
    processors[form] = p;
  }
  return processors[form];
}

cf_span SpanAt(const uint8_t* p) {
  return cf_span{p[0], 0, static_cast<uint64_t>(p[1] | p[2] << 8),
                 static_cast<uint64_t>(p[3] | p[4] << 8)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  // {form, subject length (2 bytes), subject span count, body span count, spans of 5 bytes,
  // subject, body}
  if (size < 5) return 0;
  cf_lingproc* p = Processor(data[0] & 7);
  if (p == nullptr) return 0;
  lp_set_flags(p, (lp_flags(p) & (kLpUtf8 | kLpSplitCjk)) | 0x3900 | (data[0] & 0x30) << 6);
  size_t pos = 5;
  std::vector<cf_span> spans;
  const size_t span_count = data[3] + data[4];
  for (size_t i = 0; i < span_count && pos + 5 <= size; ++i, pos += 5) {
    spans.push_back(SpanAt(data + pos));
  }
  const size_t subject_spans = std::min<size_t>(data[3], spans.size());
  const size_t rest = size - pos;
  const size_t subject_length = std::min<size_t>(data[1] | data[2] << 8, rest);
  const auto* text = reinterpret_cast<const char*>(data + pos);
  const cf_document subject{text, subject_length, spans.data(), subject_spans};
  const cf_document body{text + subject_length, rest - subject_length,
                         spans.data() + subject_spans, spans.size() - subject_spans};
  cf_document_store store(nullptr, (data[0] & 0x80) != 0 ? 64 : kCfDefaultDocumentSizeLimit);
  if (cf_document_intake(&store, &subject, &body, (data[0] & 0x40) != 0) != 0) return 0;
  lp_result result;
  if (lp_process(p, &store.document, &result) == 0) {
    char word[1100];
    for (uint64_t i = 0; i < result.ids.count(); ++i) {
      lp_id_to_text(p, result.id_data()[i], word, sizeof word);
    }
  }
  return 0;
}
