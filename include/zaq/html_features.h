// The HTML feature records that the filtration library fills while it extracts the text of an
// HTML part and that the engine's checks and rules read: tags with their attributes, syntax
// errors, special texts and invisible texts, behind writer and reader interfaces, and the
// factory that the engine hands to the filtration library to make them. Both libraries and
// every test double compile against this header, so the slot order of each class is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/interface.h"

namespace Features {

// An object with the record it was allocated on: the holder runs the virtual destructor and
// frees the block through the record. A null object means the creation failed.
template <typename T>
struct Held {
  T* object = nullptr;
  const ZAQAllocator* allocator = nullptr;
};

class IHtmlFeaturesReader;
class ITagInfoReader;
class IAttributeInfoReader;
class IErrorInfoReader;
class ISpecialTextReader;
class IInvisibleTextReader;
class IDataUrlFeatures;  // the engine's own, declared in its content model

// The special-text type of an HTML comment; other types are the filtration library's.
constexpr int kCommentType = 1;

// What the filtration library passes with each invisible text; copied as given.
struct InvisibleTextAttributes {
  uint8_t css_invisible;     // a style rule hides the text
  uint8_t text_size_tiny;
  float color_difference;    // how little the text colour differs from its background
  uint8_t tag_hidden;        // an attribute or tag hides the text
};
static_assert(offsetof(InvisibleTextAttributes, css_invisible) == 0);
static_assert(offsetof(InvisibleTextAttributes, text_size_tiny) == 1);
static_assert(offsetof(InvisibleTextAttributes, color_difference) == 4);
static_assert(offsetof(InvisibleTextAttributes, tag_hidden) == 8);
static_assert(sizeof(InvisibleTextAttributes) == 12);

// Iterators are plain records returned by value; GetNext asks the reader for its count anew
// on every call, returns the item at the position and moves on, or null at the end.
struct HtmlTagIterator {
  const IHtmlFeaturesReader* reader;
  uint64_t position;
  const ITagInfoReader* GetNext();
  void Reset() { position = 0; }
};
struct HtmlErrorIterator {
  const IHtmlFeaturesReader* reader;
  uint64_t position;
  const IErrorInfoReader* GetNext();
  void Reset() { position = 0; }
};
struct HtmlInvisibleTextIterator {
  const IHtmlFeaturesReader* reader;
  uint64_t position;
  const IInvisibleTextReader* GetNext();
  void Reset() { position = 0; }
};
struct HtmlAttributesIterator {
  const ITagInfoReader* reader;
  uint64_t position;
  const IAttributeInfoReader* GetNext();
  void Reset() { position = 0; }
};
// Steps over the special texts of other types.
struct HtmlSpecialTextIterator {
  int32_t type;
  const IHtmlFeaturesReader* reader;
  uint64_t position;
  const ISpecialTextReader* GetNext();
  void Reset() { position = 0; }
};
static_assert(sizeof(HtmlTagIterator) == 16 && offsetof(HtmlTagIterator, position) == 8);
static_assert(sizeof(HtmlErrorIterator) == 16 && offsetof(HtmlErrorIterator, position) == 8);
static_assert(sizeof(HtmlInvisibleTextIterator) == 16 &&
              offsetof(HtmlInvisibleTextIterator, position) == 8);
static_assert(sizeof(HtmlAttributesIterator) == 16 &&
              offsetof(HtmlAttributesIterator, position) == 8);
static_assert(sizeof(HtmlSpecialTextIterator) == 24 &&
              offsetof(HtmlSpecialTextIterator, reader) == 8 &&
              offsetof(HtmlSpecialTextIterator, position) == 16);

class IAttributeInfoReader {
 public:
  virtual ~IAttributeInfoReader() = default;
  virtual const char* GetName() const = 0;
  virtual const char* GetValue() const = 0;
};

class ITagInfoReader {
 public:
  virtual ~ITagInfoReader() = default;
  virtual const char* GetName() const = 0;
  virtual bool IsClosing() const = 0;
  virtual HtmlAttributesIterator GetAttributesIterator() const = 0;
  virtual uint64_t GetAttributesCount() const = 0;
  virtual const IAttributeInfoReader* GetTagAttribute(uint64_t index) const = 0;
};

class ITagInfoWriter {
 public:
  virtual ~ITagInfoWriter() = default;
  virtual void AddAttribute(const char* name, const char* value) = 0;
};

class IErrorInfoReader {
 public:
  virtual ~IErrorInfoReader() = default;
  virtual int64_t GetCode() const = 0;
  virtual const char* GetContext() const = 0;
};

class ISpecialTextReader {
 public:
  virtual ~ISpecialTextReader() = default;
  virtual int GetType() const = 0;
  virtual const char* GetText() const = 0;
};

class IInvisibleTextReader {
 public:
  virtual ~IInvisibleTextReader() = default;
  virtual bool IsTextSizeTiny() const = 0;
  virtual bool IsCssStyleInvisible() const = 0;
  virtual float GetColorDifference() const = 0;
  virtual bool IsTagHidden() const = 0;
  virtual const char* GetText() const = 0;
};

// An index not below the count gives null (logged at error level).
class IHtmlFeaturesReader : public INonCopyable {
 public:
  ~IHtmlFeaturesReader() override = default;
  virtual HtmlTagIterator GetTagIterator() const = 0;
  virtual HtmlErrorIterator GetErrorIterator() const = 0;
  virtual HtmlSpecialTextIterator GetSpecialTextIterator(int type) const = 0;
  virtual HtmlInvisibleTextIterator GetInvisibleTextIterator() const = 0;
  virtual const ITagInfoReader* GetTag(uint64_t index) const = 0;
  virtual uint64_t GetTagsCount() const = 0;
  virtual const IErrorInfoReader* GetError(uint64_t index) const = 0;
  virtual uint64_t GetErrorsCount() const = 0;
  virtual const ISpecialTextReader* GetSpecialTextReader(uint64_t index) const = 0;
  virtual uint64_t GetSpecialTextsCount() const = 0;
  virtual const IInvisibleTextReader* GetInvisibleTextReader(uint64_t index) const = 0;
  virtual uint64_t GetInvisibleTextsCount() const = 0;
};

// Texts are copied. A failed growth throws std::bad_alloc ("bad allocation") out of the call.
class IHtmlFeaturesWriter : public INonCopyable {
 public:
  ~IHtmlFeaturesWriter() override = default;
  // The writer of the appended tag stays valid while the features object lives.
  virtual ITagInfoWriter* AddTag(const char* name, bool closing) = 0;
  virtual void AddError(int code, const char* context) = 0;
  virtual void AddSpecialText(const char* text, int type) = 0;
  virtual void AddInvisibleText(const char* text, const InvisibleTextAttributes* attributes) = 0;
};

class IHtmlFeatures : public IHtmlFeaturesReader, public IHtmlFeaturesWriter {
 public:
  ~IHtmlFeatures() override = default;
};

class IFormatFeaturesFactory : public INonCopyable {
 public:
  ~IFormatFeaturesFactory() override = default;
  // A new empty object allocated on the record, held with it; a null object on no memory.
  virtual Held<IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator* allocator) = 0;
  virtual Held<IDataUrlFeatures> CreateDataUrlFeatures(const ZAQAllocator* allocator) = 0;
};

inline const ITagInfoReader* HtmlTagIterator::GetNext() {
  if (position >= reader->GetTagsCount()) return nullptr;
  return reader->GetTag(position++);
}
inline const IErrorInfoReader* HtmlErrorIterator::GetNext() {
  if (position >= reader->GetErrorsCount()) return nullptr;
  return reader->GetError(position++);
}
inline const IInvisibleTextReader* HtmlInvisibleTextIterator::GetNext() {
  if (position >= reader->GetInvisibleTextsCount()) return nullptr;
  return reader->GetInvisibleTextReader(position++);
}
inline const IAttributeInfoReader* HtmlAttributesIterator::GetNext() {
  if (position >= reader->GetAttributesCount()) return nullptr;
  return reader->GetTagAttribute(position++);
}
inline const ISpecialTextReader* HtmlSpecialTextIterator::GetNext() {
  const uint64_t count = reader->GetSpecialTextsCount();
  while (position < count) {
    const ISpecialTextReader* item = reader->GetSpecialTextReader(position);
    if (item != nullptr && item->GetType() == type) break;
    ++position;
  }
  if (position >= count) return nullptr;
  return reader->GetSpecialTextReader(position++);
}

}  // namespace Features

extern "C" {

// The caller's features slot of an extractor: the filtration library creates the features
// through the factory with the argument, stores the object in features (destroying one that
// is already there through allocator), and the caller takes it over with that record.
struct cf_html_features_slot {
  Features::IFormatFeaturesFactory* factory;
  const ZAQAllocator* argument;
  Features::IHtmlFeatures* features;
  const ZAQAllocator* allocator;
};

}  // extern "C"

static_assert(offsetof(cf_html_features_slot, argument) == 8);
static_assert(offsetof(cf_html_features_slot, features) == 16);
static_assert(offsetof(cf_html_features_slot, allocator) == 24);
static_assert(sizeof(cf_html_features_slot) == 32);
static_assert(sizeof(Features::Held<Features::IHtmlFeatures>) == 16);
