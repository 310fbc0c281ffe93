// The byte-level HTML scanner: one forgiving pass that reports tags, closing tags and text
// bytes to a reader and irregularities as numbered errors, with the readers that turn those
// reports into the part's feature records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/strings/testring.h"
#include "plugins/filtration/extract/css_style.h"
#include "zaq/allocator.h"
#include "zaq/html_features.h"
#include "zaq/interface.h"
#include "zaq/txmorph.h"

namespace filtration {

// Error codes handed to the features writer.
constexpr int kHtmlLtInTag = 1;
constexpr int kHtmlGtInText = 2;
constexpr int kHtmlSlashInClosingName = 3;
constexpr int kHtmlOpenQuoteAtEnd = 4;
constexpr int kHtmlOpenTagAtEnd = 5;
constexpr int kHtmlSpaceAfterLtSlash = 6;
constexpr int kHtmlEmptyTag = 7;
constexpr int kHtmlNulByte = 8;
constexpr int kHtmlByteOrderMark = 9;
constexpr int kHtmlTableStructure = 16;

// Text-byte kinds of OnChar.
constexpr int kCharText = 0;
constexpr int kCharComment = 1;
constexpr int kCharEntity = 2;

// The most an entity text holds, "&" not counted.
constexpr size_t kEntityLimit = 10;

// The 191 entity names in their fixed order (detection reads them too).
extern const size_t kEntityCount;
const char* EntityName(size_t index);

// Entity name to its UTF-8 replacement, exact bytes.
class EntityTable {
 public:
  EntityTable();
  // The one table of the process, made at first use: it never changes afterwards.
  static const EntityTable& Shared();
  // The replacement, or null.
  const char* Find(const char* name, size_t length) const;

 private:
  struct Row {
    const char* name;
    size_t length;
    const char* replacement;
  };
  Row rows_[200];
  size_t count_ = 0;
};

// Empties a text and keeps its room (Clear gives it back): the scanner and readers empty
// their texts on every tag.
inline void Empty(TEStringA& text) {
  if (text.Truncate(0) != ZAQ_OK) text.Clear();
}

// Decodes "&name" or "&#number" (no ";") into out; false when it does not decode.
bool DecodeEntity(const EntityTable& table, txmorph_interface* txmorph, const char* text,
                  size_t length, TEStringA* out);

}  // namespace filtration

namespace wuq {

using HtmlAttribute = filtration::StyleAttribute;

class HtmlReader : public INonCopyable {
 public:
  ~HtmlReader() override = default;
  virtual void OnTag(const char* name, const HtmlAttribute* attributes, size_t count) = 0;
  virtual void OnCloseTag(const char* name) = 0;
  virtual void OnChar(char byte, int kind) = 0;
  // A run of bytes of one kind: the same as OnChar for each, in one call.
  virtual void OnText(const char* text, size_t length, int kind) {
    for (size_t i = 0; i < length; ++i) OnChar(text[i], kind);
  }
};

class CompositeReader final : public HtmlReader {
 public:
  explicit CompositeReader(const ZAQAllocator* allocator) : readers_(allocator) {}
  void Add(HtmlReader* reader);
  void OnTag(const char* name, const HtmlAttribute* attributes, size_t count) override;
  void OnCloseTag(const char* name) override;
  void OnChar(char byte, int kind) override;
  void OnText(const char* text, size_t length, int kind) override;

 private:
  jusk::array<HtmlReader*> readers_;
};

class TagsReader final : public HtmlReader {
 public:
  explicit TagsReader(Features::IHtmlFeaturesWriter* writer) : writer_(writer) {}
  void OnTag(const char* name, const HtmlAttribute* attributes, size_t count) override;
  void OnCloseTag(const char* name) override;
  void OnChar(char, int) override {}
  void OnText(const char*, size_t, int) override {}

 private:
  Features::IHtmlFeaturesWriter* writer_;
};

class EventHandler : public INonCopyable {
 public:
  ~EventHandler() override = default;
  virtual void OnMarkupError(int code, const char* name, const HtmlAttribute* attributes,
                             size_t count) = 0;
  virtual void OnTextError(int code, const char* text) = 0;
  virtual void OnError(int code) = 0;
};

class ErrorsReader final : public EventHandler {
 public:
  ErrorsReader(Features::IHtmlFeaturesWriter* writer, const ZAQAllocator* allocator)
      : writer_(writer), context_(allocator) {}
  void OnMarkupError(int code, const char* name, const HtmlAttribute* attributes,
                     size_t count) override;
  void OnTextError(int code, const char* text) override;
  void OnError(int code) override;

 private:
  Features::IHtmlFeaturesWriter* writer_;
  TEStringA context_;
};

// One pass over the text; never fails on the bytes (only on memory).
class HtmlScanner {
 public:
  HtmlScanner(const ZAQAllocator* allocator, const filtration::EntityTable& entities,
              txmorph_interface* txmorph, HtmlReader* handler, EventHandler* errors);
  void Run(const char* text, size_t length);

 private:
  size_t Attributes(const char* text, size_t i, size_t end);
  size_t Comment(const char* text, size_t i, size_t end);
  size_t Entity(const char* text, size_t i, size_t end);
  size_t SkipScript(const char* text, size_t i, size_t end);
  void EmitTag();
  void MarkupError(int code);
  void AppendAttribute(const TEStringA& name, const TEStringA& value);

  const ZAQAllocator* allocator_;
  const filtration::EntityTable& entities_;
  txmorph_interface* txmorph_;
  HtmlReader* handler_;
  EventHandler* errors_;
  TEStringA name_;
  // Attribute texts, each NUL-terminated, and their offsets; resolved into pointers per call.
  TEStringA pool_;
  jusk::array<uint64_t> offsets_;
  jusk::array<HtmlAttribute> resolved_;
  TEStringA decoded_;
  // The attribute being read, kept from list to list with their room.
  TEStringA attribute_name_;
  TEStringA attribute_value_;
  TEStringA entity_;
};

}  // namespace wuq
