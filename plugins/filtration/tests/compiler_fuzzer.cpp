// XML sources of arbitrary bytes compiled into a fresh catalogue, terms base and signature
// database: the first byte picks the text mode and the database flags, the rest is the source.
#include <cstdint>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/compiler/xml_compiler.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

LoaderContext* TxMorph() { return filtration_test::TxMorph::Context(); }

// One processor per text mode, made afresh now and then so that the dictionaries stay small.
cf_lingproc* Processor(bool utf8) {
  static cf_lingproc* processors[2] = {};
  static unsigned uses[2] = {};
  const int form = utf8 ? 1 : 0;
  if (processors[form] != nullptr && ++uses[form] % 256 == 0) {
    lp_destroy(processors[form]);
    processors[form] = nullptr;
  }
  if (processors[form] == nullptr) {
    lp_settings settings;
    lp_init_default_config(&settings);
    settings.flags = utf8 ? 0x7900 : 0x3900;
    cf_lingproc* p = cf_lingproc_create(nullptr, TxMorph(), &settings);
    lp_create_config config{};
    config.module_selection = 2;
    config.utf8 = utf8;
    const int32_t all[] = {kLpAllLanguages};
    if (p != nullptr && lp_create(p, &config, all) != 0) {
      lp_destroy(p);
      p = nullptr;
    }
    processors[form] = p;
  }
  return processors[form];
}

int Answer(cf_compile_error* record, const cf_compile_message*) {
  return record->user != nullptr ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool utf8 = (mode & 1) != 0;
  cf_lingproc* processor = Processor(utf8);
  if (processor == nullptr) return 0;
  cf_catalogue* catalogue = cf_catalogue_create(nullptr, "fuzz");
  cf_compile_install_hooks(catalogue);
  wuq_terms_base* terms = nullptr;
  wuq_terms_base_create_writable(nullptr, &terms, processor);
  sigdb* signatures = sigdb_create(nullptr, TxMorph(), nullptr, processor);
  cf_sample_store* samples = samples_db_create(nullptr);
  uint32_t flags = 0;
  if (mode & 2) flags |= filtration::kDbFlagCheckDuplicates;
  if (mode & 4) flags |= filtration::kDbFlagKeepSampleTexts;
  const cf_compile_target target{nullptr,    TxMorph(), processor, signatures, catalogue,
                                 terms,      samples,   flags,     0.5,        4096};
  cf_compile_error record{};
  record.user = (mode & 8) != 0 ? &record : nullptr;
  record.on_message = Answer;
  const cf_source_buffer source{data + 1, size - 1, 0, nullptr};
  cf_compile_xml_text(&target, &source, &record, utf8);
  samples_db_destroy(samples);
  sigdb_destroy(signatures);
  wuq_terms_base_destroy(&terms);
  cf_catalogue_destroy(catalogue);
  return 0;
}
