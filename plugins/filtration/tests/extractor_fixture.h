// The filtration deliverable loaded with the code-page library, and one extraction the way the
// engine runs it: create, set the sink, run over the whole data, ask the kind, read the marks,
// destroy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "zaq/filtration.h"
#include "zaq/text_extractor.h"

namespace extract_test {

constexpr uint32_t kDetect = 0x10000;
constexpr uint32_t kConvert = 0x20000;
constexpr uint32_t kTrust = 0x40000;
constexpr uint32_t kMarkUrls = 0x80000;
constexpr uint32_t kToUtf8 = 0x200000;
constexpr uint32_t kNoDetection = 0x800000;
// The engine's first pass over a part without a trusted charset.
constexpr uint32_t kFirstPass = kConvert | kMarkUrls | kToUtf8 | kDetect;

struct Extraction {
  int16_t status = 0;         // of RunExtractor
  int16_t final_status = 0;   // of RunAndDestroyExtractor with null data
  uint32_t kind = 0;
  std::string text;
  std::vector<std::string> chunks;
  std::vector<cf_extractor_mark> marks;
};

inline int16_t CollectingSink(cf_text_extractor* extractor, const char* text, uint64_t length) {
  auto* out = reinterpret_cast<Extraction*>(CfExtractorHead(extractor)->user_value);
  if (text[length] != '\0') return -99;  // the text must be terminated
  out->text.append(text, length);
  out->chunks.emplace_back(text, length);
  return 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

class Library {
 public:
  static Library& Get() {
    static Library library;
    return library;
  }
  CFLibraryInterface* cf() const { return cf_; }
  LoaderContext* context() const { return context_.get(); }

  Extraction Extract(const std::string& data, uint32_t flags, uint32_t kinds = 0) const {
    Extraction out;
    cf_text_extractor* e = cf_->CreateExtractor(nullptr, context_.get(), flags, kinds,
                                                reinterpret_cast<uint64_t>(&out), nullptr);
    EXPECT_NE(nullptr, e);
    if (e == nullptr) return out;
    cf_->SetExtractorOption(e, CollectingSink);
    out.status = cf_->RunExtractor(e, data.data(), data.size());
    out.kind = cf_->GetExtractorKind(e);
    const cf_extractor_mark* mark = CfExtractorHead(e)->marks;
    while (mark != nullptr) {
      out.marks.push_back(*mark);
      if ((mark->flags & 0x8000) != 0) break;
      ++mark;
    }
    out.final_status = cf_->RunAndDestroyExtractor(e, nullptr, 0);
    return out;
  }

 private:
  Library() {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (context_ && context_.Load(kLibraryIdFiltration)) {
      cf_ = FindInterfaceAs<CFLibraryInterface>(context_.get(), kFiltrationInterfaceId);
    }
  }
  host::LoaderContextOwner context_;
  CFLibraryInterface* cf_ = nullptr;
};

}  // namespace extract_test
