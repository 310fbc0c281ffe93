// Prints the text the extractor gives for a file, with the engine's first-pass flags: the
// input of tools/word_overlap.py.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "zaq/filtration.h"
#include "zaq/text_extractor.h"

namespace {

int16_t PrintingSink(cf_text_extractor* extractor, const char* text, uint64_t length) {
  auto* out = reinterpret_cast<std::string*>(CfExtractorHead(extractor)->user_value);
  out->append(text, length);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream data;
  data << in.rdbuf();
  const std::string bytes = data.str();
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  host::LoaderContextOwner context(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  if (!context || !context.Load(kLibraryIdFiltration)) return 1;
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
  if (cf == nullptr) return 1;
  std::string text;
  // The engine's first pass: convert, mark URLs, UTF-8, detect the charset.
  const uint32_t flags = 0x20000 | 0x80000 | 0x200000 | 0x10000;
  cf_text_extractor* e = cf->CreateExtractor(nullptr, context.get(), flags, 0,
                                             reinterpret_cast<uint64_t>(&text), nullptr);
  if (e == nullptr) return 1;
  cf->SetExtractorOption(e, PrintingSink);
  const int16_t status = cf->RunExtractor(e, bytes.data(), bytes.size());
  const uint32_t kind = cf->GetExtractorKind(e);
  cf->RunAndDestroyExtractor(e, nullptr, 0);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fprintf(stderr, "kind %u status %d\n", kind, status);
  return 0;
}
