// HTML parts: recognised by their markup, converted to UTF-8 and scanned once; the visible
// text goes to the sink, tags, errors, comments and hidden texts to the part's feature records.
#pragma once

#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/extract/html_scanner.h"

namespace filtration {

// The most of the converted text that is scanned; the rest is ignored.
constexpr uint64_t kHtmlScanLimit = 1048576;

class HtmlParser final : public TExtractorProc {
 public:
  // Throws ZAQErrorException(1) without the code-page library.
  HtmlParser(const ZAQAllocator* allocator, txmorph_interface* txmorph);
  uint32_t GetKind() const override { return kKindHtml; }
  bool Detect() override;
  int16_t Parse() override;

 private:
  void ByteOrderMarks(const char* text, uint64_t length, Features::IHtmlFeaturesWriter* writer,
                      int16_t charset, uint32_t mode);
  void DelegateParse(const char* text, uint64_t length, Features::IHtmlFeaturesWriter* writer,
                     wuq::ErrorsReader* errors, int16_t charset, uint32_t mode);

  txmorph_interface* txmorph_;
  const EntityTable& entities_;
};

}  // namespace filtration
