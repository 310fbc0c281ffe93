#include "engine/content/html_features.h"

#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "foundation/core/log.h"

namespace Features {
namespace {

template <typename T>
using PoolVector = std::vector<T, StdAllocator<T>>;
// Tags and items live in deques so that a returned writer or reader stays valid while more
// items are added.
template <typename T>
using PoolDeque = std::deque<T, StdAllocator<T>>;

// A deque made at the first item: the library's deque takes a block and its map as soon as
// it is made, which most of these lists (and every list of a document without HTML) never
// need.
template <typename T>
class LazyDeque {
 public:
  explicit LazyDeque(const StdAllocator<T>& allocator) : allocator_(allocator) {}
  size_t size() const { return items_.has_value() ? items_->size() : 0; }
  const T& operator[](size_t index) const { return (*items_)[index]; }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (!items_.has_value()) items_.emplace(allocator_);
    return items_->emplace_back(std::forward<Args>(args)...);
  }

 private:
  StdAllocator<T> allocator_;
  std::optional<PoolDeque<T>> items_;
};

// A null text is kept as an empty one.
EngineString Copy(const char* text, const ZAQAllocator* allocator) {
  return EngineString(text != nullptr ? text : "", StdAllocator<char>(allocator));
}

void LogIndex(const char* operation) { ZAQLogError(u"%hs", operation); }

class AttributeInfo final : public IAttributeInfoReader {
 public:
  AttributeInfo(const char* name, const char* value, const ZAQAllocator* allocator)
      : name_(Copy(name, allocator)), value_(Copy(value, allocator)) {}
  const char* GetName() const override { return name_.c_str(); }
  const char* GetValue() const override { return value_.c_str(); }

 private:
  EngineString name_;
  EngineString value_;
};

class TagInfo final : public ITagInfoReader, public ITagInfoWriter {
 public:
  TagInfo(const char* name, bool closing, const ZAQAllocator* allocator)
      : allocator_(allocator),
        closing_(closing),
        name_(Copy(name, allocator)),
        attributes_(StdAllocator<AttributeInfo>(allocator)) {}

  const char* GetName() const override { return name_.c_str(); }
  bool IsClosing() const override { return closing_; }
  HtmlAttributesIterator GetAttributesIterator() const override { return {this, 0}; }
  uint64_t GetAttributesCount() const override { return attributes_.size(); }
  const IAttributeInfoReader* GetTagAttribute(uint64_t index) const override {
    if (index >= attributes_.size()) {
      LogIndex("Features::ITagInfoReader::GetTagAttribute");
      return nullptr;
    }
    return &attributes_[index];
  }
  void AddAttribute(const char* name, const char* value) override {
    attributes_.emplace_back(name, value, allocator_);
  }

 private:
  const ZAQAllocator* allocator_;
  bool closing_;
  EngineString name_;
  // A vector, not a deque: a deque takes a block even for a tag without attributes, which
  // most tags are; the parser adds a tag's attributes before anyone reads them.
  PoolVector<AttributeInfo> attributes_;
};

class ErrorInfo final : public IErrorInfoReader {
 public:
  ErrorInfo(int code, const char* context, const ZAQAllocator* allocator)
      : code_(code), context_(Copy(context, allocator)) {}
  int64_t GetCode() const override { return code_; }
  const char* GetContext() const override { return context_.c_str(); }

 private:
  int64_t code_;
  EngineString context_;
};

class TextInfo final : public ISpecialTextReader {
 public:
  TextInfo(int type, const char* text, const ZAQAllocator* allocator)
      : type_(type), text_(Copy(text, allocator)) {}
  int GetType() const override { return type_; }
  const char* GetText() const override { return text_.c_str(); }

 private:
  int32_t type_;
  EngineString text_;
};

class InvisibleTextInfo final : public IInvisibleTextReader {
 public:
  InvisibleTextInfo(const char* text, const InvisibleTextAttributes& attributes,
                    const ZAQAllocator* allocator)
      : attributes_(attributes), text_(Copy(text, allocator)) {}
  bool IsTextSizeTiny() const override { return attributes_.text_size_tiny != 0; }
  bool IsCssStyleInvisible() const override { return attributes_.css_invisible != 0; }
  float GetColorDifference() const override { return attributes_.color_difference; }
  bool IsTagHidden() const override { return attributes_.tag_hidden != 0; }
  const char* GetText() const override { return text_.c_str(); }

 private:
  InvisibleTextAttributes attributes_;
  EngineString text_;
};

template <typename Item, typename Base>
const Base* ItemAt(const LazyDeque<Item>& items, uint64_t index, const char* operation) {
  if (index >= items.size()) {
    LogIndex(operation);
    return nullptr;
  }
  return &items[index];
}

class HtmlFeatures final : public IHtmlFeatures {
 public:
  explicit HtmlFeatures(const ZAQAllocator* allocator)
      : allocator_(allocator),
        tags_(StdAllocator<TagInfo>(allocator)),
        errors_(StdAllocator<ErrorInfo>(allocator)),
        special_texts_(StdAllocator<TextInfo>(allocator)),
        invisible_texts_(StdAllocator<InvisibleTextInfo>(allocator)) {}
  ~HtmlFeatures() override = default;

  HtmlTagIterator GetTagIterator() const override { return {this, 0}; }
  HtmlErrorIterator GetErrorIterator() const override { return {this, 0}; }
  HtmlSpecialTextIterator GetSpecialTextIterator(int type) const override {
    return {type, this, 0};
  }
  HtmlInvisibleTextIterator GetInvisibleTextIterator() const override { return {this, 0}; }

  const ITagInfoReader* GetTag(uint64_t index) const override {
    return ItemAt<TagInfo, ITagInfoReader>(tags_, index, "Features::ITagInfoReader::GetTag");
  }
  uint64_t GetTagsCount() const override { return tags_.size(); }
  const IErrorInfoReader* GetError(uint64_t index) const override {
    return ItemAt<ErrorInfo, IErrorInfoReader>(errors_, index,
                                               "Features::IErrorInfoReader::GetError");
  }
  uint64_t GetErrorsCount() const override { return errors_.size(); }
  const ISpecialTextReader* GetSpecialTextReader(uint64_t index) const override {
    return ItemAt<TextInfo, ISpecialTextReader>(
        special_texts_, index, "Features::ISpecialTextReader::GetSpecialTextReader");
  }
  uint64_t GetSpecialTextsCount() const override { return special_texts_.size(); }
  const IInvisibleTextReader* GetInvisibleTextReader(uint64_t index) const override {
    return ItemAt<InvisibleTextInfo, IInvisibleTextReader>(
        invisible_texts_, index, "Features::ISpecialTextReader::GetInvisibleTextReader");
  }
  uint64_t GetInvisibleTextsCount() const override { return invisible_texts_.size(); }

  ITagInfoWriter* AddTag(const char* name, bool closing) override {
    return &tags_.emplace_back(name, closing, allocator_);
  }
  void AddError(int code, const char* context) override {
    errors_.emplace_back(code, context, allocator_);
  }
  void AddSpecialText(const char* text, int type) override {
    special_texts_.emplace_back(type, text, allocator_);
  }
  void AddInvisibleText(const char* text, const InvisibleTextAttributes* attributes) override {
    // A missing record reads as a text with no attribute set.
    const InvisibleTextAttributes none{};
    invisible_texts_.emplace_back(text, attributes != nullptr ? *attributes : none, allocator_);
  }

 private:
  const ZAQAllocator* allocator_;
  LazyDeque<TagInfo> tags_;
  LazyDeque<ErrorInfo> errors_;
  LazyDeque<TextInfo> special_texts_;
  LazyDeque<InvisibleTextInfo> invisible_texts_;
};

// Null object on no memory; the constructors themselves allocate nothing.
template <typename Interface, typename Object>
Held<Interface> MakeHeld(const ZAQAllocator* allocator) {
  const ZAQAllocator* record = ZAQResolveAllocator(allocator);
  void* block = ZAQMalloc(record, sizeof(Object));
  if (block == nullptr) return {nullptr, record};
  return {new (block) Object(record), record};
}

class FormatFeaturesFactory final : public IFormatFeaturesFactory {
 public:
  explicit FormatFeaturesFactory(const ZAQAllocator*) {}
  Held<IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator* allocator) override {
    return MakeHeld<IHtmlFeatures, HtmlFeatures>(allocator);
  }
  Held<IDataUrlFeatures> CreateDataUrlFeatures(const ZAQAllocator* allocator) override {
    return MakeHeld<IDataUrlFeatures, DataUrlFeatures>(allocator);
  }
};

}  // namespace

DataUrlFeatures::DataUrlFeatures(const ZAQAllocator* allocator)
    : allocator_(allocator), records_(StdAllocator<wuq::DataURL_RecordPtr>(allocator)) {}

wuq::DataURL_Record* DataUrlFeatures::GetDataUrl(uint64_t index) const {
  return index < records_.size() ? records_[index].get() : nullptr;
}

uint64_t DataUrlFeatures::GetDataUrlsCount() const { return records_.size(); }

int DataUrlFeatures::AddDataUrl(wuq::DataURL_RecordPtr record) {
  if (!record) return 1;
  try {
    records_.push_back(std::move(record));
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Std exception caught:%hs", "Features::DataUrlFeatures::AddDataUrl",
                e.what());
    return 3;
  }
  return 0;
}

Held<IFormatFeaturesFactory> CreateFormatFeaturesFactory(const ZAQAllocator* allocator) {
  return MakeHeld<IFormatFeaturesFactory, FormatFeaturesFactory>(allocator);
}

}  // namespace Features
