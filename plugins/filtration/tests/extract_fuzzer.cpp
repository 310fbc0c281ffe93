// One document parser of the text extractor over arbitrary bytes, run the way the library's
// RunExtractor runs it: created for one kind (EXTRACT_FUZZ_KINDS), the first byte choosing the
// flags, run over the rest (twice, so that a kept parser sees further data), then destroyed.
// With TXMORPH_LIBRARY_PATH the code-page library is loaded, so that conversions run.
#include <cstddef>
#include <cstdint>

#include "plugins/filtration/extract/extractor.h"

#ifdef TXMORPH_LIBRARY_PATH
#include "plugins/filtration/tests/txmorph_context.h"
#endif

namespace {

LoaderContext* Context() {
#ifdef TXMORPH_LIBRARY_PATH
  return filtration_test::TxMorph::Context();
#else
  return nullptr;
#endif
}

int16_t DropText(cf_text_extractor*, const char* text, uint64_t length) {
  return text[length] == '\0' ? 0 : -12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = (static_cast<uint32_t>(data[0]) << 16) & 0xEF0000;
  cf_text_extractor* e = nullptr;
  try {
    e = filtration::CreateTextExtractor(nullptr, Context(), flags, EXTRACT_FUZZ_KINDS, 0, nullptr);
    e->sink = DropText;
    const char* text = reinterpret_cast<const char*>(data + 1);
    filtration::RunTextExtractor(e, text, size - 1);
    filtration::RunTextExtractor(e, text, (size - 1) / 2);
  } catch (...) {
  }
  filtration::DestroyTextExtractor(e);
  return 0;
}
