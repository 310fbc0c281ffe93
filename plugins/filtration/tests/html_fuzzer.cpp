// HTML through the loaded library's RunExtractor, with a features object that keeps what it
// is given: the first byte chooses the flags (charset id and the high bits), the rest is the
// part, run once as a whole and once as its first half.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "zaq/filtration.h"
#include "plugins/filtration/tests/writer_only_features.h"
#include "zaq/html_features.h"
#include "zaq/text_extractor.h"

namespace {

class KeepingFeatures final : public extract_test::WriterOnlyFeatures {
 public:
  struct Tag final : Features::ITagInfoWriter {
    std::string text;
    void AddAttribute(const char* name, const char* value) override {
      text.append(name).append(value);
    }
  };
  Features::ITagInfoWriter* AddTag(const char* name, bool) override {
    tags.emplace_back();
    tags.back().text = name;
    return &tags.back();
  }
  void AddError(int, const char* context) override { texts.append(context); }
  void AddSpecialText(const char* text, int) override { texts.append(text); }
  void AddInvisibleText(const char* text, const Features::InvisibleTextAttributes*) override {
    texts.append(text);
  }
  std::deque<Tag> tags;
  std::string texts;
};

class Factory final : public Features::IFormatFeaturesFactory {
 public:
  Features::Held<Features::IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator*) override {
    return {new (ZAQDefaultAllocator()) KeepingFeatures, ZAQDefaultAllocator()};
  }
  Features::Held<Features::IDataUrlFeatures> CreateDataUrlFeatures(const ZAQAllocator*) override {
    return {};
  }
};

struct Loaded {
  host::LoaderContextOwner context;
  CFLibraryInterface* cf = nullptr;
  Loaded() {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (context && context.Load(kLibraryIdFiltration)) {
      cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
    }
  }
};

int16_t DropText(cf_text_extractor*, const char* text, uint64_t length) {
  return text[length] == '\0' ? 0 : -12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loaded loaded;
  if (loaded.cf == nullptr || size == 0) return 0;
  // Charset ids 0, 4, 5, 13 or 22; the conversion, detection, brace and no-detection bits.
  static const uint32_t kCharsets[] = {0, 4, 5, 13, 22, 22, 22, 22};
  const uint32_t flags = kCharsets[data[0] & 7] | ((data[0] & 0x08) ? 0x10000 : 0) |
                         ((data[0] & 0x10) ? 0x40000 : 0) | ((data[0] & 0x20) ? 0x400000 : 0) |
                         ((data[0] & 0x40) ? 0x800000 : 0) | ((data[0] & 0x80) ? 0x80000 : 0) |
                         0x220000;
  Factory factory;
  cf_html_features_slot slot{&factory, nullptr, nullptr, nullptr};
  cf_text_extractor* e =
      loaded.cf->CreateExtractor(nullptr, loaded.context.get(), flags, 4, 0, &slot);
  if (e != nullptr) {
    loaded.cf->SetExtractorOption(e, DropText);
    const char* text = reinterpret_cast<const char*>(data + 1);
    loaded.cf->RunExtractor(e, text, size - 1);
    loaded.cf->RunAndDestroyExtractor(e, text, (size - 1) / 2);
  }
  if (slot.features != nullptr) ZAQDelete(slot.allocator, slot.features);
  return 0;
}
