// Plain text: any data is taken as text, converted to the wanted charset and its URLs marked.
#pragma once

#include "engine/mime/url_finder.h"
#include "plugins/filtration/extract/extractor.h"

namespace filtration {

// The most a plain text gives; the rest of the data is skipped.
constexpr uint64_t kPlainTextLimit = 1048576;

class PlainTextParser final : public TExtractorProc {
 public:
  explicit PlainTextParser(const ZAQAllocator* allocator);
  uint32_t GetKind() const override { return kKindText; }
  bool Detect() override { return extractor_ != nullptr && extractor_->data_begin != nullptr; }
  int16_t Parse() override;

 private:
  void Convert(const char* text, uint64_t length);
  void TakeCopy(const char* text, uint64_t length);

  UrlFinder urls_;
};

}  // namespace filtration
