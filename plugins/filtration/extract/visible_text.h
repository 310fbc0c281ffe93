// The reader that turns the scanner's reports into the text a reader of the page sees, with
// position marks for titles, headings, meta texts, form values and link URLs; hidden text goes
// to invisible-text records and comments to special-text records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/mime/url_finder.h"
#include "foundation/containers/array.h"
#include "foundation/strings/testring.h"
#include "plugins/filtration/extract/css_style.h"
#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/extract/html_scanner.h"

namespace filtration {

// Mark codes of HTML text.
constexpr uint16_t kMarkTitle = 3;
constexpr uint16_t kMarkDescription = 5;
constexpr uint16_t kMarkKeywords = 6;
constexpr uint16_t kMarkAuthor = 7;
constexpr uint16_t kMarkBrace = 8;
constexpr uint16_t kMarkFormField = 0x50;

// Mode bits of the reader.
constexpr uint32_t kModeDecodePercent = 0x1;
constexpr uint32_t kModeNoBraces = 0x2;

// Whether the data from position (within 16 KiB of begin) looks like HTML.
bool DetectHtml(const char* begin, const char* position, const char* end);

}  // namespace filtration

namespace wuq {

class CommentTextReader {
 public:
  CommentTextReader(const ZAQAllocator* allocator, Features::IHtmlFeaturesWriter* writer)
      : writer_(writer), text_(allocator) {}
  void Add(const char* text, size_t length);
  // Writes the pending comment as one special text.
  void Flush();

 private:
  Features::IHtmlFeaturesWriter* writer_;
  TEStringA text_;
};

class VisibleTextReader final : public HtmlReader {
 public:
  VisibleTextReader(const ZAQAllocator* allocator, cf_text_extractor* extractor, int16_t charset,
                    Features::IHtmlFeaturesWriter* writer, EventHandler* errors, uint32_t mode);
  ~VisibleTextReader() override;

  void OnTag(const char* name, const HtmlAttribute* attributes, size_t count) override;
  void OnCloseTag(const char* name) override;
  void OnChar(char byte, int kind) override;
  void OnText(const char* text, size_t length, int kind) override;
  // Writes the deferred table text out.
  void Finish();
  // The end of the document: the deferred text, the pending comment and invisible texts.
  void Close();

 private:
  struct DeferredMark {
    int32_t code;
    uint64_t offset;
  };

  void Lower(const char* name);
  void Mark(uint16_t code);
  void Chars(const char* text, size_t length);
  void Visible(const char* text, size_t length);
  void Direct(char c);
  void Defer(char c);
  void WriteLink(const char* url, size_t length);
  void WriteDecoded(unsigned value);
  void Links(const HtmlAttribute* attributes, size_t count);
  void FormField(uint16_t code, const filtration::css_style& style, const HtmlAttribute* attributes,
                 size_t count);

  const ZAQAllocator* allocator_;
  cf_text_extractor* extractor_;
  int16_t charset_;
  filtration::StyleRules css_;
  filtration::ElementStack stack_;
  EventHandler* errors_;
  uint32_t flags_ = 0x1;
  uint32_t mode_;
  TEStringA deferred_;
  jusk::array<DeferredMark> deferred_marks_;
  TEStringA style_text_;
  TEStringA lowered_;
  InvisibleTextReader invisible_;
  CommentTextReader comments_;
  UrlFinder urls_;
  bool closed_ = false;
};

}  // namespace wuq
