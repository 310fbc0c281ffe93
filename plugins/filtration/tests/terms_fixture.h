// Test fixture of the terms base: a processor with the bundled dictionaries of five languages,
// a writable base in a file storage, saving and reopening it, and documents lemmatised by the
// same processor with their subject and body zones.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_base.h"
#include "plugins/filtration/tests/storage_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace filtration_test {

namespace t = filtration::terms;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a captured line holds the text.
inline bool Logged(LogCapture& capture, const std::u16string& text) {
  for (const CapturedLine& line : capture.lines()) {
    if (line.text.find(text) != std::u16string::npos) return true;
  }
  return false;
}

inline cf_term_attributes TermAttrs(uint16_t category, uint16_t flags = 0x0F30,
                                    uint16_t lcid = 1049, uint8_t weight = 10) {
  return cf_term_attributes{category, flags, lcid, 0, weight};
}

// The processor of the terms tests: UTF-8, language detection, the dictionaries of all five
// languages and the common module. Null on failure.
inline cf_lingproc* MakeTermsProcessor(const ZAQAllocator* allocator) {
  lp_settings settings;
  lp_init_default_config(&settings);
  settings.flags = 0x7900;
  cf_lingproc* processor = cf_lingproc_create(allocator, TxMorph::Context(), &settings);
  if (processor == nullptr) return nullptr;
  lp_create_config config{};
  config.module_selection = 2;
  config.utf8 = true;
  const int32_t all[] = {kLpAllLanguages};
  if (lp_create(processor, &config, all) != 0) {
    lp_destroy(processor);
    return nullptr;
  }
  return processor;
}

// A lemmatised document: the subject and the body laid end to end, each marked as its zone.
class Document {
 public:
  Document(const ZAQAllocator* allocator, cf_lingproc* processor, const std::string& subject,
           const std::string& body, std::vector<cf_span> extra = {})
      : document_(allocator), result_(allocator) {
    text_ = subject + "\n" + body;
    EXPECT_EQ(0, lp_document_add(&document_, text_.data(), static_cast<int64_t>(text_.size()),
                                 false));
    if (!subject.empty()) {
      document_.spans.push_back(cf_span{t::kZoneSubject, 0, 0, subject.size()});
    }
    if (!body.empty()) {
      document_.spans.push_back(cf_span{t::kZoneBody, 0, subject.size(), body.size() + 1});
    }
    for (const cf_span& span : extra) document_.spans.push_back(span);
    EXPECT_EQ(0, lp_process(processor, &document_, &result_));
  }
  const lp_result* get() const { return &result_; }
  lp_result* mutable_result() { return &result_; }

 private:
  std::string text_;
  lp_document document_;
  lp_result result_;
};

class TermsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    processor_ = MakeTermsProcessor(allocator_.record());
    ASSERT_NE(nullptr, processor_);
    ASSERT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &base_, processor_));
  }
  void TearDown() override {
    wuq_terms_base_destroy(&base_);
    storage_.Release();
    lp_destroy(processor_);
    EXPECT_EQ(0u, allocator_.live());
  }

  int Add(const cf_term_attributes& attrs, const char* text) {
    return wuq_terms_base_add(base_, &attrs, text);
  }
  // Saves the writable base into a new file and opens it again read-only.
  int Save(uint32_t compact = 0, uint64_t alignment = 0, uint64_t buffer = 512000) {
    fstorage* storage = storage_.Create();
    EXPECT_NE(nullptr, storage);
    if (storage == nullptr) return -1;
    EXPECT_EQ(0, wuq_terms_base_attach_fs(base_, storage, false));
    const t::terms_save_options options{compact, alignment, 0, buffer};
    return wuq_terms_base_save_fs(base_, &options);
  }
  fstorage* Reopen() { return storage_.Reopen(Reopen::kReadOnly); }
  int SaveAndOpen(uint32_t compact = 0, uint64_t alignment = 0) {
    if (const int r = Save(compact, alignment); r != 0) return r;
    fstorage* storage = Reopen();
    EXPECT_NE(nullptr, storage);
    return wuq_terms_base_open_fs(base_, processor_, storage);
  }
  Bytes Section(uint32_t id) { return StorageFixture::Contents(storage_.get(), id); }

  std::unique_ptr<Document> Doc(const std::string& subject, const std::string& body,
                                std::vector<cf_span> extra = {}) {
    return std::make_unique<Document>(allocator_.record(), processor_, subject, body, extra);
  }
  // Walks and scores a document: the category hits, or none on a failed walk.
  std::vector<t::terms_category_hit> Check(const Document& doc,
                                           const cf_catalogue* catalogue = nullptr,
                                           int64_t* code = nullptr) {
    std::vector<t::terms_category_hit> hits(64);
    const int64_t n = wuq_terms_base_check(base_, hits.data(), hits.size(), doc.get(), catalogue);
    if (code != nullptr) *code = n;
    EXPECT_GE(n, 0);
    hits.resize(n < 0 ? 0 : static_cast<size_t>(std::min<int64_t>(n, 64)));
    return hits;
  }
  struct Matched {
    std::string text;
    cf_term_attributes attributes;
    uint64_t occurrences;
    double weight;
    uint64_t last_position;
    uint64_t word_count;
  };
  std::vector<Matched> MatchedTerms(cf_document_summary* summary = nullptr) {
    std::vector<Matched> out;
    cf_matched_terms* list = wuq_terms_base_get_matched_terms(base_);
    EXPECT_NE(nullptr, list);
    if (list == nullptr) return out;
    wuq_terms_base_sort_matched_terms(list);
    for (uint64_t i = 0; i < list->count; ++i) {
      const cf_matched_term& m = list->items[i];
      out.push_back({m.text, m.attributes, m.occurrences, m.weight, m.last_position,
                     m.word_count});
    }
    if (summary != nullptr) *summary = list->summary;
    wuq_terms_base_free_matched_terms(list);
    return out;
  }

  TrackingAllocator allocator_;
  cf_lingproc* processor_ = nullptr;
  wuq_terms_base* base_ = nullptr;
  StorageFixture storage_{allocator_.record()};
};

}  // namespace filtration_test
