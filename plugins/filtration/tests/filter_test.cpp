// The filtration database built the way the cloud update service builds one (categories by
// path, terms, samples), saved final and editable, opened by path and over a storage, and the
// content check of real texts: categories with their reasons and rates, the statuses, the
// buffers and counters the filter keeps, and damaged databases.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codec/md5.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/database/filterdb.h"
#include "plugins/filtration/filter/content_filter.h"
#include "plugins/filtration/filter/fuz_checksums.h"
#include "plugins/filtration/filter/lemmatize.h"
#include "plugins/filtration/signatures/sigdb_internal.h"
#include "plugins/filtration/tests/storage_fixture.h"
#include "plugins/filtration/tests/terms_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration_test::TermAttrs;
using filtration_test::TxMorph;
namespace t = filtration::terms;

constexpr const char* kMoney = "Bank error in your favor.  Collect $200.";
constexpr const char* kTravel = "An exotic journey in downtown Newark is in your future.";

// Fortunes of Debian's fortunes-min, one text each.
std::vector<std::string> Fortunes() {
  std::ifstream in("/usr/share/games/fortunes/fortunes");
  std::vector<std::string> out;
  std::string line, text;
  while (std::getline(in, line)) {
    if (line == "%") {
      if (!text.empty()) out.push_back(text);
      text.clear();
    } else {
      text += line + "\n";
    }
  }
  return out;
}

int AddTermTo(cf_terms_base* terms, const cf_term_attributes& attrs, const char* text) {
  return wuq_terms_base_add(terms, &attrs, text);
}

cf_document Doc(const std::string& text) {
  return cf_document{text.data(), text.size(), nullptr, 0};
}
cf_document Doc(const char* text) { return cf_document{text, std::strlen(text), nullptr, 0}; }

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fortunes_ = Fortunes();
    ASSERT_GT(fortunes_.size(), 100u) << "fortunes-min is missing";
  }
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }

  // The category of a "/" path, made on the way.
  cf_category* Category(cf_catalogue* catalogue, const std::string& path, uint32_t threshold) {
    cf_category* parent = nullptr;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
      cf_category* found = parent == nullptr
                               ? cf_category_find_by_name(cf_catalogue_root(catalogue), part.c_str())
                               : cf_category_find_by_name(cf_category_first_child(parent),
                                                          part.c_str());
      if (found == nullptr) {
        cf_category_attrs attrs;
        cf_category_default_attrs(&attrs);
        attrs.name = part.c_str();
        attrs.threshold_percent = threshold;
        found = parent == nullptr ? cf_catalogue_add_top(catalogue, &attrs)
                                  : cf_category_add_child(parent, &attrs);
        EXPECT_NE(nullptr, found) << path;
        if (found == nullptr) return nullptr;
        cf_category_set_text(found, path.c_str());
      }
      parent = found;
    }
    return parent;
  }
  // A database in a new file: terms of money and travel, samples of wisdom.
  std::u16string Build(const std::string& name, int work_mode, uint32_t lp_flags = 0x7900,
                       int extra_categories = 0, uint16_t stray_category = 0) {
    const std::u16string path = dir_.Wide(name);
    fstorage* storage = fstorage_create(allocator_.record());
    const uint32_t project = filtration::kFilterDbProjectId;
    EXPECT_EQ(0, fstorage_connect(storage, path.c_str(), 770, 420, &project));
    cf_filterdb_options options;
    GetDefaultFilterDbOptions(&options);
    options.linguistic.flags = lp_flags;
    filterdb* db = filterdb_create(allocator_.record(), TxMorph::Context(), &options, storage);
    EXPECT_NE(nullptr, db);
    if (db == nullptr) return path;
    money_ = Category(db->catalogue, "Spam/Money", 95)->id;
    spam_ = Category(db->catalogue, "Spam", 95)->id;
    travel_ = Category(db->catalogue, "Ham/Travel", 95)->id;
    wisdom_ = Category(db->catalogue, "Ham/Wisdom", 50)->id;
    EXPECT_EQ(0, AddTermTo(db->terms, (TermAttrs(money_, 0x0F30, 1033, 50)), "bank error"));
    EXPECT_EQ(0, AddTermTo(db->terms, (TermAttrs(money_, 0x0F30, 1033, 30)), "your favor"));
    EXPECT_EQ(0, AddTermTo(db->terms, (TermAttrs(travel_, 0x1F30, 1033, 1)),
                                    "downtown Newark"));
    for (int i = 0; i < extra_categories; ++i) {
      const uint16_t id = Category(db->catalogue, "Many/" + std::to_string(i), 95)->id;
      EXPECT_EQ(0, AddTermTo(db->terms, (TermAttrs(id, 0x0F30, 1033, 1)),
                                      Word(i).c_str()));
    }
    // A term and a sample of a category the catalogue does not have.
    if (stray_category != 0) {
      EXPECT_EQ(0, AddTermTo(db->terms, TermAttrs(stray_category, 0x0F30, 1033, 10), "peanut butter"));
    }
    // Samples: three long fortunes in the wisdom category.
    for (int i = 0; i < 3; ++i) {
      const std::string& text = samples_[i] = LongFortune(i);
      lp_document document(allocator_.record());
      lp_result words(allocator_.record());
      EXPECT_EQ(0, lp_document_add(&document, text.data(), static_cast<int64_t>(text.size()), true));
      EXPECT_EQ(0, lp_process(db->linguistic, &document, &words));
      cf_fingerprint* f = sigdb_fingerprint(db->signatures, &words, 0);
      EXPECT_NE(nullptr, f);
      uint8_t id[16];
      MD5Digest(text.data(), static_cast<uint32_t>(text.size()), id);
      uint64_t index = 0;
      const uint16_t category = stray_category != 0 && i == 2 ? stray_category : wisdom_;
      EXPECT_EQ(0, sigdb_add_sample(db->signatures, f, category, id, &index));
      sigdb_free_fingerprint(db->signatures, f);
    }
    EXPECT_EQ(0, filterdb_save(db, work_mode));
    EXPECT_EQ(0, filterdb_close(db));
    EXPECT_EQ(0, fstorage_close(storage));
    fstorage_destroy(storage);
    return path;
  }
  // Three fortunes in a row: a text long enough for a fingerprint.
  std::string LongFortune(int n) {
    const size_t at = 40 + 3 * static_cast<size_t>(n);
    return fortunes_[at] + fortunes_[at + 1] + fortunes_[at + 2];
  }
  // Words for the extra categories: distinct, from the fortunes.
  std::string Word(int i) {
    if (words_.empty()) {
      std::set<std::string> seen;
      for (const std::string& f : fortunes_) {
        std::istringstream in(f);
        std::string w;
        while (in >> w) {
          bool letters = w.size() >= 5;
          for (char c : w) letters = letters && std::islower(static_cast<unsigned char>(c));
          if (letters && seen.insert(w).second) words_.push_back(w);
        }
      }
    }
    return words_[static_cast<size_t>(i)];
  }
  std::set<uint16_t> Categories(const cf_check_result* r) {
    std::set<uint16_t> out;
    for (uint64_t i = 0; i < r->count; ++i) out.insert(r->items[i].category_id);
    return out;
  }
  const cf_category_hit* HitOf(const cf_check_result* r, uint16_t id) {
    for (uint64_t i = 0; i < r->count; ++i) {
      if (r->items[i].category_id == id) return &r->items[i];
    }
    return nullptr;
  }

  TrackingAllocator allocator_;
  TempDir dir_;
  std::vector<std::string> fortunes_;
  std::vector<std::string> words_;
  std::string samples_[3];
  uint16_t money_ = 0, spam_ = 0, travel_ = 0, wisdom_ = 0;
};

TEST_F(FilterTest, FinalAndEditableDatabasesAndTheirOpens) {
  const std::u16string final_path = Build("final.fs", 1);
  const std::u16string editable_path = Build("editable.fs", 0);
  LogCapture capture{ZAQ_LOG_ERROR};
  // By path.
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), final_path.c_str());
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(nullptr, filter_open(allocator_.record(), TxMorph::Context(), editable_path.c_str()));
  EXPECT_TRUE(filtration_test::Logged(capture, u"invalid base mode"));
  EXPECT_EQ(0, filter_close(f));
  // Over a storage the caller opened, which the filter leaves open.
  for (const std::u16string* path : {&final_path, &editable_path}) {
    fstorage* storage = fstorage_create(allocator_.record());
    const uint32_t project = 2;
    ASSERT_EQ(0, fstorage_connect_shared(storage, path->c_str(), &project));
    EXPECT_TRUE(IsFilterDbStorage(storage));
    content_filter* g = filter_open_fs(allocator_.record(), TxMorph::Context(), storage);
    EXPECT_EQ(path == &final_path, g != nullptr);
    if (g != nullptr) {
      EXPECT_EQ(0u, g->database->flags & filtration::kFilterDbOwnsStorage);
      EXPECT_EQ(0, filter_close(g));
    }
    EXPECT_NE(FSTORAGE_MODE_NONE, storage->mode);
    fstorage_destroy(storage);
    // The merge opens take both work modes.
    filterdb* merge = filterdb_open_merge(allocator_.record(), TxMorph::Context(), path->c_str());
    ASSERT_NE(nullptr, merge);
    EXPECT_NE(0u, merge->flags & filtration::kFilterDbOwnsStorage);
    EXPECT_EQ(t::kBaseReadOnly, merge->terms->status);
    EXPECT_EQ(0, filterdb_close(merge));
  }
  EXPECT_EQ(nullptr, filter_open_fs(allocator_.record(), TxMorph::Context(), nullptr));
  EXPECT_TRUE(filtration_test::Logged(capture, u"filterdb_open_ro_check_fs error: invalid argument"));
  EXPECT_TRUE(filtration_test::Logged(capture, u"filter_open_fs: filterdb_open_ro_check_fs failed"));
}

TEST_F(FilterTest, ChecksOfRealTextsGiveTheirCategories) {
  const std::u16string path = Build("final.fs", 1);
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  struct Case {
    std::string subject;
    std::string body;
    std::vector<std::tuple<uint16_t*, int32_t, int32_t>> hits;  // category, reason, rate
  };
  const Case cases[] = {
      // 1.5 x 50 + 1.5 x 30 = 120 over limit 40: reason 3, rate 85, up to Spam.
      {"", kMoney, {{&money_, 3, 85}, {&spam_, 3, 85}}},
      {kMoney, "", {{&money_, 3, 85}, {&spam_, 3, 85}}},
      // One strict term of weight 1: reason 2 with a total of 1.5.
      {"", kTravel, {{&travel_, 2, 1}}},
      // A sample's own text: the signature decides (similarity 1 over a threshold of 50 %).
      {"", samples_[0], {{&wisdom_, 1, -1}}},
      {"", "Nothing of interest here at all, really.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const cf_document subject = Doc(c.subject);
    const cf_document body = Doc(c.body);
    cf_check_result* r = filter_check(f, &subject, &body, nullptr, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->status);
    EXPECT_NE(0, r->language);
    std::set<uint16_t> expected;
    for (const auto& [id, reason, rate] : c.hits) {
      expected.insert(*id);
      const cf_category_hit* hit = HitOf(r, *id);
      ASSERT_NE(nullptr, hit) << *id;
      EXPECT_EQ(reason, hit->reason);
      if (rate >= 0) {
        EXPECT_EQ(rate, hit->rate);
      }
    }
    const std::set<uint16_t> got = Categories(r);
    for (uint16_t id : expected) EXPECT_TRUE(got.count(id)) << id;
    if (expected.empty()) {
      EXPECT_TRUE(got.empty());
    }
    FreeCheckResult(r);
  }
  // The work list, the matched terms and the signature hits describe the last check.
  const cf_document money = Doc(kMoney);
  cf_check_result* r = filter_check(f, nullptr, &money, nullptr, 0);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2u, f->terms_found_count);
  EXPECT_EQ(1u, f->terms_result_count);
  EXPECT_EQ(8u, f->info_array[0].walked_positions);  // "$" is a word, "." is not
  cf_matched_terms* matched = wuq_terms_base_get_matched_terms(f->database->terms);
  ASSERT_NE(nullptr, matched);
  EXPECT_EQ(2u, matched->count);
  wuq_terms_base_free_matched_terms(matched);
  // Merge modes over a given result: 2 keeps, 1 adds.
  ASSERT_EQ(r, filter_check(f, nullptr, &money, r, 2));
  EXPECT_DOUBLE_EQ(120.0, HitOf(r, money_)->score);
  ASSERT_EQ(r, filter_check(f, nullptr, &money, r, 1));
  EXPECT_DOUBLE_EQ(240.0, HitOf(r, money_)->score);
  EXPECT_EQ(95, HitOf(r, money_)->rate);
  // An empty document keeps the given hits in modes 1 and 2.
  const cf_document empty{nullptr, 0, nullptr, 0};
  ASSERT_EQ(r, filter_check(f, nullptr, &empty, r, 1));
  EXPECT_EQ(0, r->status);
  EXPECT_DOUBLE_EQ(240.0, HitOf(r, money_)->score);
  FreeCheckResult(r);
  EXPECT_EQ(0, filter_close(f));
}

TEST_F(FilterTest, StatusesCountersAndGrowingBuffers) {
  const std::u16string path = Build("final.fs", 1, 0x7900, 300);
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  const cf_document money = Doc(kMoney);
  // No filter: the given result says so; nothing to return otherwise.
  cf_check_result* r = filter_check(f, nullptr, &money, nullptr, 0);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(r, filter_check(nullptr, nullptr, &money, r, 0));
  EXPECT_EQ(1, r->status);
  EXPECT_EQ(nullptr, filter_check(nullptr, nullptr, &money, nullptr, 0));
  // A foreign object: status 1, count 0, no language.
  content_filter foreign{};
  cf_check_result* other = filter_check(&foreign, nullptr, &money, nullptr, 0);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(1, other->status);
  EXPECT_EQ(0u, other->count);
  EXPECT_EQ(0, other->language);
  FreeCheckResult(other);
  // 300 categories found at once: the buffer grows to (300 / 128 + 5) x 128.
  std::string all;
  for (int i = 0; i < 300; ++i) all += Word(i) + " ";
  const cf_document many = Doc(all);
  ASSERT_EQ(r, filter_check(f, nullptr, &many, r, 0));
  EXPECT_EQ(0, r->status);
  EXPECT_EQ(300u, f->terms_result_count);
  EXPECT_EQ(896u, f->terms_result_capacity);
  EXPECT_EQ(896u, f->terms_found_capacity);
  EXPECT_EQ(300u, f->terms_found_count);
  // The counter goes round after 200 checks.
  const uint64_t before = f->check_counter;
  for (uint64_t i = before; i < 200; ++i) filter_check(f, nullptr, &money, r, 0);
  EXPECT_EQ(0u, f->check_counter);
  FreeCheckResult(r);
  EXPECT_EQ(0, filter_close(f));
  EXPECT_EQ(0, filter_close(nullptr));
}

// What a check found, for comparing checks.
std::vector<std::tuple<uint16_t, int32_t, double, int32_t>> Found(const cf_check_result* r) {
  std::vector<std::tuple<uint16_t, int32_t, double, int32_t>> out;
  for (uint64_t i = 0; i < r->count; ++i) {
    out.emplace_back(r->items[i].category_id, r->items[i].reason, r->items[i].score,
                     r->items[i].rate);
  }
  return out;
}

TEST_F(FilterTest, ChecksSurviveRefusedAllocations) {
  const std::u16string path = Build("final.fs", 1);
  // Mail-sized texts full of words the database does not know.
  std::string long_text;
  for (size_t i = 0; i < 40; ++i) long_text += fortunes_[fortunes_.size() / 2 + i];
  const std::string texts[] = {kMoney, kTravel, long_text, std::string(kMoney) + long_text};
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  std::vector<std::vector<std::tuple<uint16_t, int32_t, double, int32_t>>> expected;
  std::vector<int32_t> languages;
  cf_check_result* r = nullptr;
  for (const std::string& text : texts) {
    const cf_document body = Doc(text);
    r = filter_check(f, nullptr, &body, r, 0);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(0, r->status);
    expected.push_back(Found(r));
    languages.push_back(r->language);
  }
  EXPECT_FALSE(expected[0].empty());
  EXPECT_FALSE(expected[3].empty());
  // Every allocation refused: the document's token list cannot be made, and the given result
  // says so instead of reporting an empty document.
  allocator_.FailAfter(0, true);
  const cf_document travel = Doc(texts[1]);
  ASSERT_EQ(r, filter_check(f, nullptr, &travel, r, 0));
  EXPECT_EQ(5, r->status);
  EXPECT_EQ(0u, r->count);
  allocator_.FailAfter(-1);
  FreeCheckResult(r);
  EXPECT_EQ(0, filter_close(f));

  // A fresh filter whose first check of the long text meets a refused allocation: a result
  // with status 5 (2 when the signature lookup lost it), or none when the result itself could
  // not be made; the next check is whole.
  const cf_document body = Doc(texts[3]);
  for (int countdown = 0; countdown < 60; ++countdown) {
    SCOPED_TRACE(countdown);
    f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
    ASSERT_NE(nullptr, f);
    allocator_.FailAfter(countdown);
    r = filter_check(f, nullptr, &body, nullptr, 0);
    allocator_.FailAfter(-1);
    if (r != nullptr) {
      EXPECT_TRUE(r->status == 0 || r->status == 2 || r->status == 5) << r->status;
      FreeCheckResult(r);
    }
    r = filter_check(f, nullptr, &body, nullptr, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->status);
    EXPECT_EQ(expected[3], Found(r));
    FreeCheckResult(r);
    EXPECT_EQ(0, filter_close(f));
  }
}

TEST_F(FilterTest, HitsOfACategoryOutsideTheCatalogue) {
  const std::u16string path = Build("stray.fs", 1, 0x7900, 0, 999);
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  for (const std::string* text : {static_cast<const std::string*>(&samples_[2]),
                                  static_cast<const std::string*>(nullptr)}) {
    const std::string peanut = "After your lover has gone you will still have peanut butter!";
    const cf_document body = Doc(text != nullptr ? *text : peanut);
    cf_check_result* r = filter_check(f, nullptr, &body, nullptr, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(3, r->status);
    EXPECT_EQ(0u, r->count);
    FreeCheckResult(r);
  }
  // The next check is whole again.
  const cf_document money = Doc(kMoney);
  cf_check_result* r = filter_check(f, nullptr, &money, nullptr, 0);
  EXPECT_EQ(0, r->status);
  EXPECT_EQ(2u, r->count);
  FreeCheckResult(r);
  EXPECT_EQ(0, filter_close(f));
}

// Fortunes of four languages as terms and samples, then the subjects and bodies of the bundled
// messages and of Python's e-mail test messages checked against them.
TEST_F(FilterTest, MessagesAgainstFortunesOfFourLanguages) {
  struct Language {
    const char* path;
    uint16_t lcid;
    const char* category;
    std::vector<std::string> texts = {};
    uint16_t id = 0;
  };
  Language languages[] = {
      {"/usr/share/games/fortunes/ru/2001.03.u8", 1049, "Fortunes/ru"},
      {"/usr/share/games/fortunes/de/witze.u8", 1031, "Fortunes/de"},
      {"/usr/share/games/fortunes/es/refranes.fortunes.u8", 1034, "Fortunes/es"},
      {"/usr/share/games/fortunes/fortunes", 1033, "Fortunes/en"},
  };
  const std::u16string path = dir_.Wide("languages.fs");
  fstorage* storage = fstorage_create(allocator_.record());
  const uint32_t project = 2;
  ASSERT_EQ(0, fstorage_connect(storage, path.c_str(), 770, 420, &project));
  filterdb* db = filterdb_create(allocator_.record(), TxMorph::Context(), nullptr, storage);
  ASSERT_NE(nullptr, db);
  for (Language& l : languages) {
    std::ifstream in(l.path, std::ios::binary);
    ASSERT_TRUE(in) << l.path << " is missing";
    std::string line, text;
    while (std::getline(in, line) && l.texts.size() < 40) {
      if (line == "%") {
        if (text.size() > 40) l.texts.push_back(text);
        text.clear();
      } else {
        text += line + "\n";
      }
    }
    ASSERT_EQ(40u, l.texts.size()) << l.path;
    l.id = Category(db->catalogue, l.category, 60)->id;
    for (size_t i = 0; i < 20; ++i) {
      // The first three words of a fortune as a term; the fortune itself as a sample.
      std::istringstream words(l.texts[i]);
      std::string a, b, c;
      words >> a >> b >> c;
      const int r = AddTermTo(db->terms, TermAttrs(l.id, 0x0F30, l.lcid, 30), (a + " " + b + " " + c).c_str());
      EXPECT_TRUE(r >= 0) << a << " " << b << " " << c;
      lp_document document(allocator_.record());
      lp_result lemmas(allocator_.record());
      ASSERT_EQ(0, lp_document_add(&document, l.texts[i].data(),
                                   static_cast<int64_t>(l.texts[i].size()), true));
      ASSERT_EQ(0, lp_process(db->linguistic, &document, &lemmas));
      if (cf_fingerprint* f = sigdb_fingerprint(db->signatures, &lemmas, 0)) {
        uint8_t id[16];
        MD5Digest(l.texts[i].data(), static_cast<uint32_t>(l.texts[i].size()), id);
        uint64_t index = 0;
        EXPECT_EQ(0, sigdb_add_sample(db->signatures, f, l.id, id, &index));
        sigdb_free_fingerprint(db->signatures, f);
      }
    }
  }
  ASSERT_EQ(0, filterdb_save(db, 1));
  ASSERT_EQ(0, filterdb_close(db));
  ASSERT_EQ(0, fstorage_close(storage));
  fstorage_destroy(storage);

  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  // A fortune stored as a sample finds its language's category, by signature or by terms.
  for (const Language& l : languages) {
    SCOPED_TRACE(l.category);
    for (size_t i = 0; i < 20; i += 7) {
      const cf_document body = Doc(l.texts[i]);
      cf_check_result* r = filter_check(f, nullptr, &body, nullptr, 0);
      ASSERT_NE(nullptr, r);
      EXPECT_EQ(0, r->status);
      EXPECT_NE(nullptr, HitOf(r, l.id)) << l.texts[i];
      FreeCheckResult(r);
    }
  }
  // Messages: every check ends, with ordered hits and rates in range.
  std::vector<std::string> messages;
  for (const std::string& dir : {std::string(FILTRATION_TEST_DATA_DIR) + "/../../../../samples/messages",
                                std::string("/usr/lib/python3.11/test/test_email/data")}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".eml") || (name.starts_with("msg_") && name.ends_with(".txt"))) {
        messages.push_back(entry.path().string());
      }
    }
  }
  ASSERT_GT(messages.size(), 40u);
  cf_check_result* total = nullptr;
  for (const std::string& file : messages) {
    SCOPED_TRACE(file);
    const std::string text = filtration_test::ReadText(file);
    const size_t split = text.find("\n\n");
    const std::string head = text.substr(0, split);
    const std::string body_text = split == std::string::npos ? "" : text.substr(split + 2);
    std::string subject_text;
    const size_t at = head.find("\nSubject:");
    if (at != std::string::npos) subject_text = head.substr(at + 10, head.find('\n', at + 1) - at - 10);
    const cf_document subject = Doc(subject_text);
    const cf_document body = Doc(body_text);
    cf_check_result* r = filter_check(f, &subject, &body, nullptr, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->status);
    for (uint64_t i = 0; i < r->count; ++i) {
      EXPECT_GE(r->items[i].rate, 0);
      EXPECT_LE(r->items[i].rate, 95);
      if (i > 0) {
        EXPECT_LT(r->items[i - 1].category_id, r->items[i].category_id);
      }
    }
    // The message-level result adds up the parts.
    total = filter_check(f, &subject, &body, total, 1);
    FreeCheckResult(r);
  }
  ASSERT_NE(nullptr, total);
  EXPECT_EQ(0, total->status);
  FreeCheckResult(total);
  EXPECT_EQ(0, filter_close(f));
}

TEST_F(FilterTest, TheUtf8FlagOfADatabase) {
  for (uint32_t flags : {0x7900u, 0x3900u}) {
    const std::u16string path = Build(std::to_string(flags) + ".fs", 1, flags);
    content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(flags == 0x7900u, HasFilterOption4000(f));
    EXPECT_EQ(0, filter_close(f));
  }
}

TEST_F(FilterTest, DamagedDatabasesFailTheOpenOverAStorage) {
  const std::u16string path = Build("final.fs", 1);
  const std::vector<uint8_t> image = TempDir::Read(dir_.File("final.fs"));
  struct Case {
    uint32_t section;
    const char16_t* logged;
    int keep = 0;  // bytes of the section kept; 0 leaves the section out
  };
  const Case cases[] = {
      {0x1400030, u"fstorage_find_section error. Section id=1400030"},
      {0x1400030, u"fstorage section incorrect size", 13},
      {0x1400011, u"filterdb_open_ro_check_fs: cf_catalogue_open failed", 10},
      {0x1400020, u"filterdb_open_ro_check_fs: wuq_terms_base_open_fs failed", 191},
      {0x1400005, u"filterdb_open_ro_check_fs: sigdb_open failed", 20},
      {0x1400011, u"filterdb_open_ro_check_fs: cf_catalogue_open failed"},
      {0x1400020, u"filterdb_open_ro_check_fs: wuq_terms_base_open_fs failed"},
      {0x1400024, u"filterdb_open_ro_check_fs: wuq_terms_base_open_fs failed"},
      {0x1400000, u"filterdb_open_ro_check_fs: sigdb_open failed"},
      {0x15A0000, u"filterdb_open_ro_check_fs: lp_open_ro failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.section));
    // A copy of the database without one section, in a file the test opens.
    filtration_test::StorageFixture fs(allocator_.record());
    fstorage* source = fstorage_create(allocator_.record());
    const uint32_t project = 2;
    ASSERT_EQ(0, fstorage_connect_memory(source, image.data(), image.size(), &project));
    fstorage* copy = fs.Create();
    for (uint64_t i = 0; i < source->sections.number; ++i) {
      fstorage_section* s = source->sections.items[i];
      if (s == nullptr || (s->id == c.section && c.keep == 0)) continue;
      filtration_test::Bytes bytes = filtration_test::StorageFixture::Contents(source, s->id);
      if (s->id == c.section) bytes.resize(static_cast<size_t>(c.keep));
      filtration_test::StorageFixture::Put(copy, s->id, bytes);
    }
    fstorage_destroy(source);
    LogCapture capture{ZAQ_LOG_ERROR};
    EXPECT_EQ(nullptr, filter_open_fs(allocator_.record(), TxMorph::Context(), copy));
    EXPECT_TRUE(filtration_test::Logged(capture, c.logged));
    EXPECT_TRUE(filtration_test::Logged(capture, u"filter_open_fs: filterdb_open_ro_check_fs failed"));
  }
}

}  // namespace

namespace {

// The MD5 of some lines as md5sum gives it: 16 bytes.
std::vector<uint8_t> Md5sum(const TempDir& dir, const std::string& lines) {
  const std::string file = dir.File("lines.txt");
  std::ofstream(file, std::ios::binary) << lines;
  std::vector<uint8_t> digest;
  if (FILE* p = popen(("md5sum " + file).c_str(), "r")) {
    char hex[33] = {};
    if (std::fscanf(p, "%32s", hex) == 1) {
      for (int i = 0; i < 16; ++i) digest.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
    }
    pclose(p);
  }
  return digest;
}

std::vector<uint8_t> Record(const uint8_t* out, uint8_t kind) {
  EXPECT_EQ(kind, out[0]);
  return std::vector<uint8_t>(out + 1, out + 17);
}

TEST_F(FilterTest, WordChecksumsOfShortRealDocuments) {
  const std::u16string path = Build("final.fs", 1);
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  auto make = [&](const std::string& text, int flags, uint8_t* out, uint64_t capacity = 2) {
    return MakeFUZChecksums(f, nullptr, 0, text.data(), text.size(), flags, out, capacity);
  };
  // A word's folded id as text: its stem, without the ending.
  auto Stem = [&](const std::string& word) {
    char* text = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(0, cf_lemmatize_text(allocator_.record(), TxMorph::Context(), word.c_str(), &text,
                                   &length, false, true, true, 1033, 0));
    std::string stem = text != nullptr ? text : "";
    ZAQFree(allocator_.record(), text);
    return stem;
  };
  EXPECT_EQ("strang", Stem("strange"));
  uint8_t out[34] = {};
  // Kind 4: the content words' texts in order, each with a blank, then a line end; stop
  // words, punctuation and case are gone.
  const std::string visits =
      "A visit to a strange place will bring fresh work.  A visit to a fresh place will bring "
      "strange work.";
  ASSERT_EQ(1, make(visits, 6, out));  // every word twice: six frequency lines, too few
  EXPECT_EQ(Md5sum(dir_, "visit strange place bring fresh work visit fresh place bring strange "
                         "work \n"),
            Record(out, 4));
  // The same words in another order: another kind-4 record.
  const std::string reordered =
      "A fresh place will bring strange work to a visit.  A strange place will bring fresh "
      "work to a visit.";
  uint8_t other[34] = {};
  ASSERT_EQ(1, make(reordered, 2, other, 1));
  EXPECT_NE(Record(out, 4), Record(other, 4));

  // Kind 5: 20 distinct words, 8 of them twice: exactly those 8 lines (f = 100 is not below
  // D - r = 20); with only 5 twice there are 5 lines and no record.
  const std::vector<std::string> twenty = {
      "visit", "strange", "place", "bring", "fresh", "work",    "quick",   "brown",    "fox",
      "jumps", "lazy",    "dog",   "river", "bank",  "today", "avoid", "gunfire", "bathroom",
      "tonight", "error"};
  for (int repeated : {8, 5}) {
    SCOPED_TRACE(repeated);
    std::string text, lines;
    for (const std::string& w : twenty) text += w + " ";
    for (int i = 0; i < repeated; ++i) {
      text += twenty[static_cast<size_t>(i)] + " ";
      lines += Stem(twenty[static_cast<size_t>(i)]) + " 2\n";
    }
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(repeated == 8 ? 2 : 1, make(text, 6, out));
    if (repeated == 8) {
      EXPECT_EQ(Md5sum(dir_, lines), Record(out + 17, 5));
    }
  }
  // Occurrences all different: the word order does not change the kind-5 record.
  std::string rising, falling;
  for (int i = 0; i < 7; ++i) {
    for (int k = 0; k < i + 2; ++k) rising += twenty[static_cast<size_t>(i)] + " ";
  }
  for (int i = 6; i >= 0; --i) {
    for (int k = 0; k < i + 2; ++k) falling += twenty[static_cast<size_t>(i)] + " ";
  }
  uint8_t a[34] = {}, b[34] = {};
  ASSERT_EQ(2, make(rising, 6, a));
  ASSERT_EQ(2, make(falling, 6, b));
  EXPECT_NE(Record(a, 4), Record(b, 4));
  EXPECT_EQ(Record(a + 17, 5), Record(b + 17, 5));

  // A word of 512 bytes or more counts with its own text: two such words give two records.
  uint8_t long_a[34] = {}, long_b[34] = {};
  ASSERT_EQ(1, make(visits + " " + std::string(600, 'q') + "x", 2, long_a, 1));
  ASSERT_EQ(1, make(visits + " " + std::string(600, 'q') + "z", 2, long_b, 1));
  EXPECT_NE(Record(long_a, 4), Record(long_b, 4));

  // Refusals: flags, capacity, the buffer, too few content words, a foreign filter.
  struct Case {
    int flags;
    uint64_t capacity;
    int expected;
  };
  const Case cases[] = {{6, 1, -1}, {2, 1, 1}, {0, 2, -1}, {16, 2, -1}, {8, 1, 0}, {9, 1, -1},
                        {4, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, make(visits, c.flags, out, c.capacity)) << c.flags << " " << c.capacity;
  }
  EXPECT_EQ(-1, MakeFUZChecksums(f, nullptr, 0, visits.data(), visits.size(), 2, nullptr, 2));
  EXPECT_EQ(-1, make("visit strange place bring fresh work", 2, out));  // six content words
  content_filter foreign{};
  EXPECT_EQ(-1, MakeFUZChecksums(&foreign, nullptr, 0, visits.data(), visits.size(), 2, out, 2));
  EXPECT_EQ(0, filter_close(f));
}

// The work tables a long document grows do not stay with the database after its checksums,
// whether they are made (one record: the words come equally often, too few frequency lines)
// or refused (a long text of stop words has no content words).
TEST_F(FilterTest, WordChecksumsOfALongDocumentLeaveNoLongWorkTables) {
  const std::u16string path = Build("final.fs", 1);
  content_filter* f = filter_open(allocator_.record(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  std::string words, stop_words;
  for (int i = 0; i < 1500; ++i) {
    words += "visit strange place bring fresh work " + std::to_string(i) + " ";
    stop_words += "a to the ";
  }
  const struct {
    const std::string& text;
    int expected;
  } cases[] = {{words, 1}, {stop_words, -1}};
  for (const auto& c : cases) {
    uint8_t out[34] = {};
    EXPECT_EQ(c.expected, MakeFUZChecksums(f, nullptr, 0, c.text.data(), c.text.size(), 6, out, 2));
    const sigdb* sig = f->database->signatures;
    EXPECT_EQ(nullptr, sig->work.data) << c.expected;
    EXPECT_EQ(nullptr, sig->spare.data) << c.expected;
    EXPECT_EQ(nullptr, sig->sort_keys.data) << c.expected;
    EXPECT_LE(sig->classes.capacity, 2048u) << c.expected;
    EXPECT_LE(sig->distinct.capacity, 2048u) << c.expected;
  }
  EXPECT_EQ(0, filter_close(f));
}

}  // namespace
