// A features object for tests, fuzzers and benchmarks that only watch what the library writes:
// the reader half answers empty.
#pragma once

#include "zaq/html_features.h"

namespace extract_test {

// Gives a caller that reads features back nothing to visit, while overriding none of the
// interface's writing side. Counts are 0 and lookups return null for whatever index is passed, so
// the two agree with each other. The iterators are built from this object and position 0, the
// special-text one also from the requested type, which has no influence on the empty answer. No
// state is held here.
class WriterOnlyFeatures : public Features::IHtmlFeatures {
 public:
  Features::HtmlTagIterator GetTagIterator() const override { return {this, 0}; }
  Features::HtmlErrorIterator GetErrorIterator() const override { return {this, 0}; }
  Features::HtmlSpecialTextIterator GetSpecialTextIterator(int type) const override {
    return {type, this, 0};
  }
  Features::HtmlInvisibleTextIterator GetInvisibleTextIterator() const override {
    return {this, 0};
  }
  const Features::ITagInfoReader* GetTag(uint64_t) const override { return nullptr; }
  uint64_t GetTagsCount() const override { return 0; }
  const Features::IErrorInfoReader* GetError(uint64_t) const override { return nullptr; }
  uint64_t GetErrorsCount() const override { return 0; }
  const Features::ISpecialTextReader* GetSpecialTextReader(uint64_t) const override {
    return nullptr;
  }
  uint64_t GetSpecialTextsCount() const override { return 0; }
  const Features::IInvisibleTextReader* GetInvisibleTextReader(uint64_t) const override {
    return nullptr;
  }
  uint64_t GetInvisibleTextsCount() const override { return 0; }
};

}  // namespace extract_test
