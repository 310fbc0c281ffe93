// The per-category bookkeeping of the content check: the rate curve, the work list over a
// catalogue, the decision, the merge into a check result, the category order of the sorts, the
// array operations; and the database's configuration section and the lemmatised text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/database/filterdb_config.h"
#include "plugins/filtration/filter/lemmatize.h"
#include "plugins/filtration/filter/results.h"
#include "plugins/filtration/tests/storage_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration::RateCurve;
using filtration::RateOf;

struct CatalogueDeleter {
  void operator()(cf_catalogue* c) const { cf_catalogue_destroy(c); }
};
using CataloguePtr = std::unique_ptr<cf_catalogue, CatalogueDeleter>;

// A stamp as the sorts read it: a content filter whose database holds the catalogue.
struct Stamp {
  explicit Stamp(cf_catalogue* catalogue) {
    std::memset(&db, 0, sizeof db);
    std::memset(&filter, 0, sizeof filter);
    db.catalogue = catalogue;
    filter.database = reinterpret_cast<filterdb*>(&db);
  }
  const content_filter* get() const { return reinterpret_cast<const content_filter*>(&filter); }
  cf_filterdb_head db;
  cf_content_filter_head filter;
};

class ResultsTest : public ::testing::Test {
 protected:
  // top (limit 40) > {b, a (limit 40) > {a1}}, and other (hidden) at the top level.
  void SetUp() override {
    catalogue_.reset(cf_catalogue_create(allocator_.record(), "test"));
    auto attrs = [](const char* name, uint32_t limit, uint32_t threshold, uint32_t flags = 0) {
      cf_category_attrs a;
      cf_category_default_attrs(&a);
      a.name = name;
      a.limit = limit;
      a.threshold_percent = threshold;
      a.flags = flags;
      return a;
    };
    auto top = attrs("top", 40, 95);
    cf_category* t = cf_catalogue_add_top(catalogue_.get(), &top);
    auto b = attrs("b", 30, 0);
    auto a = attrs("a", 40, 50);
    auto a1 = attrs("a1", 60, 95);
    auto other = attrs("other", 10, 95, 1);
    ids_["top"] = t->id;
    ids_["b"] = cf_category_add_child(t, &b)->id;
    cf_category* ca = cf_category_add_child(t, &a);
    ids_["a"] = ca->id;
    ids_["a1"] = cf_category_add_child(ca, &a1)->id;
    ids_["other"] = cf_catalogue_add_top(catalogue_.get(), &other)->id;
    list_ = work_list_create(allocator_.record(), catalogue_.get());
    ASSERT_NE(nullptr, list_);
  }
  void TearDown() override {
    work_list_free(list_);
    catalogue_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }
  cf_category_result& R(const char* name) {
    return *work_list_record(list_, cf_catalogue_find(catalogue_.get(), ids_.at(name)));
  }
  // Adds a term hit to a category and its ancestors as the check does.
  void Hit(const char* name, double score, double supplementary, int32_t strict) {
    cf_category* c = cf_catalogue_find(catalogue_.get(), ids_.at(name));
    cf_category_result& r = *work_list_record(list_, c);
    r.last_strict_count = strict;
    r.last_score = score;
    r.last_supplementary_score = supplementary;
    for (; c != nullptr; c = cf_category_parent(c)) {
      cf_category_result& x = *work_list_record(list_, c);
      x.total += score;
      x.supplementary_sum += supplementary;
      x.strict_count_sum += strict;
      x.state = filtration::kResultTouched;
    }
  }
  cf_check_result* NewResult() {
    auto* r = static_cast<cf_check_result*>(ZAQMalloc(allocator_.record(), sizeof(cf_check_result)));
    std::memset(r, 0, sizeof *r);
    r->allocator = allocator_.record();
    return r;
  }
  void Free(cf_check_result* r) {
    ZAQFree(r->allocator, r->items);
    ZAQFree(r->allocator, r);
  }

  TrackingAllocator allocator_;
  CataloguePtr catalogue_;
  std::map<std::string, uint16_t> ids_;
  cf_work_list* list_ = nullptr;
};

TEST(RateCurveTest, TheCurveAndTheRate) {
  const std::pair<int, double> points[] = {{0, 0.0},    {1, 5.0},    {30, 4.0},    {60, 2.5},
                                           {61, 2.4875}, {100, 2.0}, {101, 1.995}, {200, 1.5},
                                           {500, 1.5},   {2, 5.0 - 1.0 / 29}};
  for (const auto& [n, k] : points) EXPECT_NEAR(k, RateCurve(n), 1e-12) << n;
  EXPECT_EQ(85, RateOf(120, 40, 1e-10));
  EXPECT_EQ(95, RateOf(1000, 40, 1e-10));
  EXPECT_EQ(0, RateOf(1000, 0, 1e-10));
  EXPECT_EQ(50, RateOf(2.5 * 1, 1, 1e-10));  // 2.5 / 5 x 100
}

TEST_F(ResultsTest, TheWorkListHoldsEveryReachableCategoryInIdOrder) {
  ASSERT_EQ(5u, list_->count);
  for (uint64_t i = 1; i < list_->count; ++i) {
    EXPECT_LT(list_->items[i - 1].category_id, list_->items[i].category_id);
  }
  EXPECT_EQ(40, R("a").limit);
  EXPECT_DOUBLE_EQ(0.5, R("a").signature_threshold);
  for (uint64_t i = 0; i < list_->count; ++i) {
    EXPECT_EQ(i + 1, cf_catalogue_find(catalogue_.get(), list_->items[i].category_id)->user_word);
  }
  // A second list over the same catalogue is the same list.
  cf_work_list* again = work_list_create(allocator_.record(), catalogue_.get());
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(list_->count, again->count);
  work_list_free(again);
  // Reset keeps id, limit and threshold only.
  R("a").total = 3;
  R("a").state = 2;
  ASSERT_EQ(0, work_list_reset(list_));
  EXPECT_EQ(0.0, R("a").total);
  EXPECT_EQ(0u, R("a").state);
  EXPECT_EQ(40, R("a").limit);
  EXPECT_EQ(-1, work_list_reset(nullptr));
  // No catalogue: an empty list.
  cf_work_list* empty = work_list_create(allocator_.record(), nullptr);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, empty->count);
  work_list_free(empty);
}

TEST_F(ResultsTest, TheDecisionOfEachCategory) {
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, double, double, int>> hits;
    std::map<std::string, std::pair<uint32_t, int>> expected;  // state, reason
  };
  const Case cases[] = {
      {"one strict term: reason 2 up the chain, total 0",
       {{"a1", 0, 0, 1}},
       {{"a1", {2, 2}}, {"a", {2, 2}}, {"top", {2, 2}}}},
      {"threshold 0 is reached by a signature score of 0",
       {{"b", 1, 0, 0}, {"a", 0, 0, 1}},
       {{"b", {2, 1}}, {"top", {2, 2}}}},
      {"a top category does not add its supplementary sum; a child does",
       {{"a", 10, 50, 0}, {"b", 41, 0, 0}},
       {{"top", {2, 3}}, {"a", {2, 3}}}},
      {"the children of a negative category are negative",
       {{"a1", 10, 0, 0}},
       {{"top", {3, 0}}, {"a", {3, 0}}, {"a1", {3, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, work_list_reset(list_));
    for (const auto& [name, score, supp, strict] : c.hits) Hit(name, score, supp, strict);
    ASSERT_EQ(0, work_list_decide(list_));
    for (const auto& [name, want] : c.expected) {
      EXPECT_EQ(want.first, R(name.c_str()).state) << name;
      EXPECT_EQ(want.second, R(name.c_str()).reason) << name;
    }
  }
  // The root with total 10 and supplementary 50 alone: negative, the sum not added.
  ASSERT_EQ(0, work_list_reset(list_));
  R("top").total = 10;
  R("top").supplementary_sum = 50;
  R("top").state = 1;
  ASSERT_EQ(0, work_list_decide(list_));
  EXPECT_EQ(3u, R("top").state);
  EXPECT_EQ(10.0, R("top").total);
  // Rates: limit 40, total 120.
  ASSERT_EQ(0, work_list_reset(list_));
  Hit("a", 120, 0, 0);
  ASSERT_EQ(0, work_list_decide(list_));
  EXPECT_EQ(85, R("a").rate);
  EXPECT_EQ(85, R("top").rate);
  EXPECT_EQ(-1, work_list_decide(nullptr));
}

TEST_F(ResultsTest, MergingWorkListsIntoACheckResult) {
  cf_check_result* h = NewResult();
  // An empty work list leaves the result, also in mode 0.
  cf_work_list* empty = work_list_create(allocator_.record(), nullptr);
  h->items = static_cast<cf_category_hit*>(ZAQMalloc(allocator_.record(), sizeof(cf_category_hit)));
  h->items[0] = cf_category_hit{7, 1, 1.0, 1, nullptr};
  h->count = h->capacity = 1;
  EXPECT_EQ(0, MergeCheckResult(empty, h, 0));
  EXPECT_EQ(1u, h->count);
  work_list_free(empty);

  Hit("a", 120, 0, 0);
  Hit("b", 0, 0, 1);
  R("other").state = 2;  // hidden: never reported
  ASSERT_EQ(0, work_list_decide(list_));
  ASSERT_EQ(0, MergeCheckResult(list_, h, 0));
  ASSERT_EQ(3u, h->count);  // top, b, a
  EXPECT_EQ(16u, h->capacity);
  for (uint64_t i = 0; i < h->count; ++i) EXPECT_NE(ids_["other"], h->items[i].category_id);
  EXPECT_EQ(ids_["top"], h->items[0].category_id);
  EXPECT_DOUBLE_EQ(120.0, h->items[2].score);
  EXPECT_EQ(85, h->items[2].rate);
  // Mode 2 keeps the larger score and reason; mode 1 adds and recomputes the rate.
  ASSERT_EQ(0, MergeCheckResult(list_, h, 2));
  ASSERT_EQ(3u, h->count);
  EXPECT_DOUBLE_EQ(120.0, h->items[2].score);
  ASSERT_EQ(0, MergeCheckResult(list_, h, 1));
  EXPECT_DOUBLE_EQ(240.0, h->items[2].score);
  EXPECT_EQ(95, h->items[2].rate);
  // A category of the result the list does not have stays in its place.
  h->items[1].category_id = static_cast<uint16_t>(ids_["b"]);
  cf_category_hit extra{static_cast<uint16_t>(ids_["other"] + 10), 3, 5.0, 3, nullptr};
  h->items[h->count++] = extra;
  ASSERT_EQ(0, MergeCheckResult(list_, h, 1));
  EXPECT_EQ(4u, h->count);
  EXPECT_EQ(extra.category_id, h->items[3].category_id);
  // A record of a category the catalogue lost: -1.
  list_->items[0].category_id = 999;
  EXPECT_EQ(-1, MergeCheckResult(list_, h, 1));
  list_->items[0].category_id = static_cast<uint16_t>(ids_["top"]);
  Free(h);
}

TEST_F(ResultsTest, SortsFilterAndCopies) {
  Stamp stamp(catalogue_.get());
  // Depth first, siblings by name: other, top, a, a1, b.
  for (uint64_t i = 0; i < list_->count; ++i) list_->items[i].state = 2;
  SortResults(stamp.get(), list_);
  std::vector<uint16_t> order;
  for (uint64_t i = 0; i < list_->count; ++i) order.push_back(list_->items[i].category_id);
  EXPECT_EQ((std::vector<uint16_t>{ids_["other"], ids_["top"], ids_["a"], ids_["a1"], ids_["b"]}),
            order);
  EXPECT_EQ(stamp.get(), list_->items[0].stamp);
  // States first.
  list_->items[4].state = 0;
  SortResults(stamp.get(), list_);
  EXPECT_EQ(ids_["b"], list_->items[0].category_id);
  EXPECT_EQ(ids_["other"], list_->items[1].category_id);

  cf_result_container* copy = CopyResults(list_);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(list_->count, copy->capacity);
  EXPECT_EQ(0, std::memcmp(list_->items, copy->items, list_->count * sizeof(cf_category_result)));
  // Compact keeps the touched ones in order; weak ones go, a signature score of 0.7 stays.
  const uint32_t states[] = {0, 2, 0, 3, 1};
  for (uint64_t i = 0; i < 5; ++i) {
    copy->items[i] = cf_category_result{};
    copy->items[i].category_id = static_cast<uint16_t>(i + 1);
    copy->items[i].state = states[i];
  }
  EXPECT_EQ(3u, CompactResults(copy));
  EXPECT_EQ(2, copy->items[0].category_id);
  EXPECT_EQ(4, copy->items[1].category_id);
  copy->items[0].signature_score = 0.7;
  copy->items[2].last_supplementary_score = 0.5;
  EXPECT_EQ(2u, FilterWeakResults(copy));
  EXPECT_EQ(2, copy->items[0].category_id);
  EXPECT_EQ(5, copy->items[1].category_id);
  EXPECT_EQ(0, FreeResults(copy));
  EXPECT_EQ(0, FreeResults(nullptr));
  EXPECT_EQ(0u, CompactResults(nullptr));
  EXPECT_EQ(nullptr, CopyResults(nullptr));

  // The hits of a result sort by category order only.
  cf_check_result* h = NewResult();
  h->items = static_cast<cf_category_hit*>(ZAQMalloc(allocator_.record(), 3 * sizeof(cf_category_hit)));
  h->items[0] = cf_category_hit{ids_["b"], 1, 0, 0, nullptr};
  h->items[1] = cf_category_hit{ids_["a1"], 1, 0, 0, nullptr};
  h->items[2] = cf_category_hit{999, 1, 0, 0, nullptr};  // unknown: first
  h->count = h->capacity = 3;
  SortCategoryHits(stamp.get(), h);
  EXPECT_EQ(999, h->items[0].category_id);
  EXPECT_EQ(ids_["a1"], h->items[1].category_id);
  EXPECT_EQ(ids_["b"], h->items[2].category_id);
  Free(h);
}

// The order keys follow edits of the catalogue: a category added after a sort takes its
// place by name in the next one.
TEST_F(ResultsTest, SortsFollowCategoriesAddedLater) {
  Stamp stamp(catalogue_.get());
  auto sorted = [&](std::vector<uint16_t> ids) {
    cf_check_result* h = NewResult();
    h->items = static_cast<cf_category_hit*>(ZAQMalloc(allocator_.record(), ids.size() * sizeof(cf_category_hit)));
    for (size_t i = 0; i < ids.size(); ++i) h->items[i] = cf_category_hit{ids[i], 1, 0, 0, nullptr};
    h->count = h->capacity = ids.size();
    SortCategoryHits(stamp.get(), h);
    std::vector<uint16_t> out;
    for (uint64_t i = 0; i < h->count; ++i) out.push_back(h->items[i].category_id);
    Free(h);
    return out;
  };
  EXPECT_EQ(sorted({ids_["b"], ids_["top"]}), (std::vector<uint16_t>{ids_["top"], ids_["b"]}));
  cf_category_attrs attrs;
  cf_category_default_attrs(&attrs);
  attrs.name = "aardvark";
  const uint16_t first = cf_catalogue_add_top(catalogue_.get(), &attrs)->id;
  attrs.name = "ab";
  const uint16_t under_a = cf_category_add_child(cf_catalogue_find(catalogue_.get(), ids_["a"]), &attrs)->id;
  EXPECT_EQ(sorted({ids_["b"], under_a, ids_["a1"], ids_["other"], first, ids_["top"], ids_["a"]}),
            (std::vector<uint16_t>{first, ids_["other"], ids_["top"], ids_["a"], ids_["a1"], under_a, ids_["b"]}));
}

TEST_F(ResultsTest, CategoryWeightAgainstTheThresholdsUpTheChain) {
  struct Case {
    const char* category;
    double weight;
    int expected;
  };
  // Thresholds: top 95 %, a 50 %, a1 95 %, b 0 %.
  const Case cases[] = {{"a1", 0.95, 1}, {"a1", 0.94, 0}, {"a", 0.6, 0}, {"b", 0.0, 0},
                        {"b", 0.95, 1},  {"top", 1.0, 1}};
  for (const Case& c : cases) {
    const cf_category_weight record{ids_.at(c.category), c.weight};
    EXPECT_EQ(c.expected, CheckCategoryWeight(catalogue_.get(), &record))
        << c.category << " " << c.weight;
  }
  const cf_category_weight unknown{999, 1.0};
  EXPECT_EQ(0, CheckCategoryWeight(catalogue_.get(), &unknown));
  EXPECT_EQ(0, CheckCategoryWeight(nullptr, &unknown));
  const cf_category_weight nan{ids_.at("b"), std::nan("")};
  EXPECT_EQ(0, CheckCategoryWeight(catalogue_.get(), &nan));
}

TEST(FilterDbConfigTest, TheConfigurationSection) {
  TrackingAllocator allocator;
  {
    filtration_test::StorageFixture fs(allocator.record());
    fstorage* storage = fs.Create();
    ASSERT_NE(nullptr, storage);
    EXPECT_FALSE(IsFilterDbStorage(storage));
    EXPECT_EQ(FSTORAGE_ERROR_NOSECTION, storage->last_error);
    fstorage_section* section = fstorage_section_create(storage, 0x1400030);
    ASSERT_NE(nullptr, section);
    struct Case {
      double threshold;
      uint64_t limit;
      uint16_t stored_threshold;
      double loaded;
      uint64_t loaded_limit;
    };
    const Case cases[] = {{12.0, 0x8000, 10000, 10.0, 0x8000},
                          {0.2, 0x123456789ull, 200, 0.2, 0x23456789},
                          {-1.0, 0, 0, 0.0, 0}};
    for (const Case& c : cases) {
      const filterdb_config config{1, 2, 0x40004, c.threshold, c.limit};
      ASSERT_EQ(0, filterdb_config_save(section, &config));
      const filtration_test::Bytes bytes =
          filtration_test::StorageFixture::Contents(storage, 0x1400030);
      ASSERT_EQ(14u, bytes.size());
      EXPECT_EQ(2, bytes[0]);
      EXPECT_EQ(0, bytes[1]);
      EXPECT_EQ(2, bytes[3]);
      EXPECT_EQ(0x04, bytes[5]);
      EXPECT_EQ(0x04, bytes[7]);
      EXPECT_EQ(c.stored_threshold, bytes[8] << 8 | bytes[9]);
      filterdb_config loaded{};
      ASSERT_EQ(0, filterdb_config_load(section, &loaded));
      EXPECT_EQ(1u, loaded.work_mode);
      EXPECT_EQ(2, loaded.format);
      EXPECT_EQ(0x40004u, loaded.flags);
      EXPECT_DOUBLE_EQ(c.loaded, loaded.duplicate_threshold);
      EXPECT_EQ(c.loaded_limit, loaded.document_size_limit);
    }
    EXPECT_TRUE(IsFilterDbStorage(storage));
    // 20 bytes load from the first 14; 13 do not; an unknown mode does not.
    filtration_test::Bytes bytes = filtration_test::StorageFixture::Contents(storage, 0x1400030);
    bytes.resize(20, 0xEE);
    bytes[0] = 1;
    filtration_test::StorageFixture::Put(storage, 0x1400030, bytes);
    filterdb_config loaded{};
    ASSERT_EQ(0, filterdb_config_load(section, &loaded));
    EXPECT_EQ(0u, loaded.work_mode);
    bytes.resize(13);
    filtration_test::StorageFixture::Put(storage, 0x1400030, bytes);
    EXPECT_EQ(-1, filterdb_config_load(section, &loaded));
    bytes.resize(14);
    bytes[0] = 3;
    filtration_test::StorageFixture::Put(storage, 0x1400030, bytes);
    EXPECT_EQ(-1, filterdb_config_load(section, &loaded));
    EXPECT_EQ(-1, filterdb_config_load(section, nullptr));
    // A closed storage is no database.
    fstorage* closed = fstorage_create(allocator.record());
    EXPECT_FALSE(IsFilterDbStorage(closed));
    EXPECT_EQ(FSTORAGE_ERROR_INVALID_MODE, closed->last_error);
    fstorage_destroy(closed);
  }
  cf_filterdb_options options;
  GetDefaultFilterDbOptions(&options);
  EXPECT_EQ(0x8000u, options.document_size_limit);
  EXPECT_EQ(10.0, options.duplicate_threshold);
  EXPECT_EQ(0x7900u, options.linguistic.flags);
  EXPECT_EQ(5000u, options.linguistic.max_tokens);
  EXPECT_EQ(50u, options.signatures.window);
  EXPECT_STREQ("CF Catalogue", options.catalogue_name);
  EXPECT_EQ(0u, allocator.live());
}

TEST(LemmatizeTextTest, WordsOfATextAsTheProcessorReadsThem) {
  TrackingAllocator allocator;
  struct Case {
    const char* text;
    int lcid;
    bool alternatives;
    const char* expected;
  };
  const Case cases[] = {
      {"Hello, world!", 1033, false, "hello world !"},
      {"Hello, world!", 1041, false, "hello world !"},
      {"Hello, world!", 1033, true, nullptr},
      {"", 1049, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* out = nullptr;
    uint64_t length = 99;
    ASSERT_EQ(0, cf_lemmatize_text(allocator.record(), filtration_test::TxMorph::Context(), c.text,
                                   &out, &length, c.alternatives, true, true, c.lcid, 0));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(std::strlen(out), length);
    if (c.expected != nullptr) {
      EXPECT_STREQ(c.expected, out);
    } else {
      EXPECT_NE(nullptr, std::strchr(out, '/')) << out;
    }
    ZAQFree(allocator.record(), out);
  }
  char* out = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(1, cf_lemmatize_text(allocator.record(), filtration_test::TxMorph::Context(), nullptr,
                                 &out, &length, false, false, true, 1033, 0));
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("", out);
  ZAQFree(allocator.record(), out);
  EXPECT_EQ(0u, allocator.live());
}

}  // namespace
