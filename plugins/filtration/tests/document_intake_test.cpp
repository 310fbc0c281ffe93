// The intake of subject and body into the document store, the word list's keep limits, and
// the spans as the processor turns them into token ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/document/document_intake.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

struct Span {
  uint16_t kind;
  uint64_t offset, length;
  bool operator==(const Span&) const = default;
};

std::vector<Span> SpansOf(const cf_document_store& store) {
  std::vector<Span> out;
  for (const cf_span& s : store.document.spans) {
    EXPECT_EQ(0, s.flags);
    out.push_back({s.kind, s.offset, s.length});
  }
  return out;
}

std::string TextOf(const cf_document_store& store) {
  std::string out;
  for (const lp_fragment* f : store.document.fragments) out.append(f->text, f->length);
  return out;
}

class DocumentIntakeTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }
  TrackingAllocator allocator_;
};

TEST_F(DocumentIntakeTest, SpansAreCutLaidEndToEndAndSorted) {
  const std::string long_subject(40000, 's');
  const std::string body(100, 'b');
  const cf_span body_spans[] = {{5, 0, 20, 30}, {9, 3, 0, 10}, {9, 0, 0, 100}};
  const cf_span same_offset[] = {{4, 0, 2, 5}, {3, 0, 2, 10}, {2, 0, 2, 10}, {1, 0, 2, 10}};
  const struct {
    const char* name;
    cf_document subject;
    cf_document body;
    std::vector<Span> spans;
    size_t text_length;
  } cases[] = {
      {"subject over the limit",
       {long_subject.data(), long_subject.size(), nullptr, 0},
       {body.data(), body.size(), nullptr, 0},
       {{2, 0, 32768}, {1, 32768, 0}},
       32768},
      {"body spans shifted and sorted",
       {"0123456789", 10, nullptr, 0},
       {body.data(), body.size(), body_spans, 3},
       {{2, 0, 10}, {1, 10, 100}, {9, 10, 100}, {9, 10, 10}, {5, 30, 30}},
       110},
      {"same offsets: longer first, then the smaller kind",
       {"subject", 7, same_offset, 4},
       {nullptr, 0, nullptr, 0},
       {{2, 0, 7}, {1, 2, 10}, {2, 2, 10}, {3, 2, 10}, {4, 2, 5}},
       7},
      {"body only", {nullptr, 5, nullptr, 0}, {"body", 4, nullptr, 0}, {{1, 0, 4}}, 4},
      {"neither", {nullptr, 0, nullptr, 0}, {"", 0, nullptr, 0}, {}, 0},
  };
  cf_document_store store(allocator_.record());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, cf_document_intake(&store, &c.subject, &c.body, true));
    EXPECT_EQ(c.spans, SpansOf(store));
    EXPECT_EQ(c.text_length, TextOf(store).size());
    EXPECT_EQ(0, store.document.tokenized);
  }
  ASSERT_EQ(0, cf_document_intake(&store, nullptr, nullptr, false));
  EXPECT_TRUE(store.document.fragments.empty());
  EXPECT_TRUE(store.document.spans.empty());
}

TEST_F(DocumentIntakeTest, SubjectIsBorrowedUnlessCopiedAndTheBodyAlwaysCopied) {
  cf_document_store store(allocator_.record(), 10);
  std::string subject = "Subject";
  std::string body = "Body text that runs past the limit";
  const cf_document s{subject.data(), subject.size(), nullptr, 0};
  const cf_document b{body.data(), body.size(), nullptr, 0};
  for (bool copy : {false, true}) {
    ASSERT_EQ(0, cf_document_intake(&store, &s, &b, copy));
    ASSERT_EQ(2u, store.document.fragments.size());
    EXPECT_EQ(copy, store.document.fragments[0]->text != subject.data());
    EXPECT_NE(body.data(), store.document.fragments[1]->text);
    EXPECT_EQ("SubjectBod", TextOf(store));
  }
}

TEST_F(DocumentIntakeTest, NoMemoryEndsTheIntakeWithOne) {
  FailingAllocator failing;
  const std::string body(5000, 'x');
  std::vector<cf_span> spans(40, cf_span{5, 0, 1, 1});
  const cf_document b{body.data(), body.size(), spans.data(), spans.size()};
  for (uint64_t n = 1; n <= 2; ++n) {
    cf_document_store store(failing.record());
    failing.FailNth(n);
    EXPECT_EQ(1, cf_document_intake(&store, nullptr, &b, true)) << n;
    failing.Disarm();
  }
}

TEST_F(DocumentIntakeTest, WordListKeepsItsStorageUpToTheLimits) {
  const struct {
    uint64_t ids, entries;
    bool keeps_ids, keeps_entries;
  } cases[] = {
      {24576, 2048, false, true},
      {20480, 10240, true, true},
      {100, 12288, true, false},
  };
  for (const auto& c : cases) {
    lp_result result(allocator_.record());
    EXPECT_EQ(nullptr, result.ids.data());
    EXPECT_EQ(0u, allocator_.live());
    ASSERT_TRUE(result.ids.Reserve(c.ids));
    ASSERT_TRUE(result.entries.Reserve(c.entries));
    // Growth rounds up to the steps.
    EXPECT_EQ(0u, result.ids.capacity() % kLpIdStep);
    EXPECT_EQ(0u, result.entries.capacity() % kLpEntryStep);
    ASSERT_TRUE(result.ids.Append(nullptr, 3));
    result.primary_lcid = 1049;
    lp_result_reset(&result);
    EXPECT_EQ(0u, result.ids.count());
    EXPECT_EQ(0u, result.primary_lcid);
    EXPECT_EQ(c.keeps_ids, result.ids.capacity() != 0) << c.ids;
    EXPECT_EQ(c.keeps_entries, result.entries.capacity() != 0) << c.entries;
    lp_result_destroy(&result);
    EXPECT_EQ(0u, result.ids.capacity());
    EXPECT_EQ(0u, allocator_.live());
  }
}

// Copied fragments live in pages of 4096 bytes, or a multiple for a larger one, and a reset
// keeps every page for the next document.
TEST_F(DocumentIntakeTest, FragmentPagesAreReusedAfterAReset) {
  lp_document document(allocator_.record());
  EXPECT_EQ(nullptr, document.pool.first);
  ASSERT_EQ(0, lp_document_add(&document, "first", -1, true));
  ASSERT_EQ(0, lp_document_add(&document, "second", 6, true));
  const lp_page* page = document.pool.first;
  ASSERT_NE(nullptr, page);
  EXPECT_EQ(nullptr, page->next);
  EXPECT_EQ(4096u - 39, document.pool.usable);
  const std::string big(10000, 'b');
  ASSERT_EQ(0, lp_document_add(&document, big.c_str(), -1, true));
  ASSERT_NE(nullptr, page->next);
  EXPECT_EQ(12288u - 39, page->next->usable);
  const size_t blocks = allocator_.live();
  // A referenced fragment points at the caller's text.
  ASSERT_EQ(0, lp_document_add(&document, big.c_str(), 3, false));
  EXPECT_EQ(big.c_str(), document.fragments[3]->text);
  EXPECT_EQ(3u, document.fragments[3]->length);

  ASSERT_EQ(0, lp_document_reset(&document, big.c_str()));
  EXPECT_EQ(page, document.pool.first);
  EXPECT_EQ(4096u - 39 + 12288u - 39, document.pool.usable);
  EXPECT_LE(allocator_.live(), blocks);
  ASSERT_EQ(1u, document.fragments.size());
  EXPECT_EQ(big, std::string(document.fragments[0]->text, document.fragments[0]->length));
  EXPECT_EQ(-22, lp_document_add(&document, nullptr, 0, true));
}

// The spans of an intake become ranges of the tokens that start inside them.
TEST_F(DocumentIntakeTest, SpansBecomeTokenRanges) {
  lp_settings settings;
  lp_init_default_config(&settings);
  settings.flags = 0;
  cf_lingproc* p =
      cf_lingproc_create(allocator_.record(), filtration_test::TxMorph::Context(), &settings);
  lp_create_config config{};
  config.module_selection = 2;
  config.utf8 = true;
  const int32_t all[] = {kLpAllLanguages};
  ASSERT_EQ(0, lp_create(p, &config, all));

  const std::string body = "see http://example.org now";
  const cf_span url[] = {{kCfSpanUrl, 0, 4, 18}, {7, 0, 26, 5}};
  const cf_document subject{"Hello there", 11, nullptr, 0};
  const cf_document b{body.data(), body.size(), url, 2};
  cf_document_store store(allocator_.record());
  ASSERT_EQ(0, cf_document_intake(&store, &subject, &b, false));
  lp_result result(allocator_.record());
  ASSERT_EQ(0, lp_process(p, &store.document, &result));
  // Hello there | see http : / / example . org now
  ASSERT_EQ(11u, result.entries.count());
  std::vector<std::vector<uint64_t>> ranges;
  for (const lp_mark_range& m : result.marks) {
    ranges.push_back({m.kind, m.first_token, m.token_count});
  }
  const std::vector<std::vector<uint64_t>> expected = {{2, 0, 2}, {1, 2, 9}, {9, 3, 7}};
  EXPECT_EQ(expected, ranges);
  lp_destroy(p);
}

}  // namespace
