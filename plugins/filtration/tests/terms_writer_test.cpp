// The terms base writer on real term texts of five languages: what each addition returns,
// which records it stores and the shape of the keyword index it leaves, read back through the
// writer's arrays; the limits of a term and of the base; and the arrays' own rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_writer.h"
#include "plugins/filtration/tests/terms_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration::terms::FltTermsArray;
using filtration::terms::FltTermsBaseWR;
using filtration::terms::index_entry;
using filtration::terms::index_row_head;
using filtration::terms::term_row_head;
using filtration_test::TxMorph;
namespace t = filtration::terms;

// The writer with the number of terms added set from outside, to reach the id limit.
class Writer : public FltTermsBaseWR {
 public:
  using FltTermsBaseWR::FltTermsBaseWR;
  void SkipTerms(uint64_t n) { terms_added_ = n; }
};

cf_term_attributes Attrs(uint16_t category, uint16_t flags = 0x0F30, uint16_t lcid = 1049,
                         uint8_t weight = 10) {
  return cf_term_attributes{category, flags, lcid, 0, weight};
}

class TermsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    processor_ = filtration_test::MakeTermsProcessor(allocator_.record());
    ASSERT_NE(nullptr, processor_);
    writer_ = std::make_unique<Writer>(allocator_.record());
    ASSERT_EQ(0, writer_->Init(this, processor_));
  }
  void TearDown() override {
    writer_.reset();
    lp_destroy(processor_);
    EXPECT_EQ(0u, allocator_.live());
  }

  const term_row_head& Head(uint32_t row) {
    return *static_cast<const term_row_head*>(writer_->terms().Header(row));
  }
  std::vector<uint32_t> Words(uint32_t row) {
    const auto* w = static_cast<const uint32_t*>(writer_->terms().Elements(row));
    return std::vector<uint32_t>(w, w + writer_->terms().Count(row));
  }
  std::vector<index_entry> Entries(FltTermsArray& array, uint32_t row) {
    const auto* e = static_cast<const index_entry*>(array.Elements(row));
    return std::vector<index_entry>(e, e + array.Count(row));
  }
  std::vector<uint32_t> Set(uint32_t row) {
    const auto* m = static_cast<const uint32_t*>(writer_->sets().Elements(row));
    return std::vector<uint32_t>(m, m + writer_->sets().Count(row));
  }
  // The place where a row's words end: the reference found by walking the index.
  t::tidx_ref EndOf(uint32_t row) {
    const std::vector<uint32_t> words = Words(row);
    FltTermsArray* array = &writer_->roots();
    uint32_t node = t::LexTag(words[0]);
    for (size_t i = 0; i < words.size(); ++i) {
      t::tidx_ref found = 0;
      for (const index_entry& e : Entries(*array, node)) {
        if (e.key == t::LexKey(words[i])) found = e.reference;
      }
      if (found == 0) return 0;
      if (!t::tidx_is_index_ref(found)) return i + 1 == words.size() ? found : 0;
      array = &writer_->index();
      node = t::tidx_ref_value(found);
      if (i + 1 == words.size()) {
        return static_cast<const index_row_head*>(array->Header(node))->terms;
      }
    }
    return 0;
  }
  // Every index row keeps its entries sorted and unique, and every guard holds.
  void ExpectSoundArrays() {
    for (FltTermsArray* array : {&writer_->roots(), &writer_->index()}) {
      for (uint32_t row = 0; row < array->rows(); ++row) {
        const std::vector<index_entry> entries = Entries(*array, row);
        for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
        EXPECT_TRUE(array->GuardIntact(row));
      }
    }
    for (FltTermsArray* array : {&writer_->sets(), &writer_->terms()}) {
      for (uint32_t row = 0; row < array->rows(); ++row) EXPECT_TRUE(array->GuardIntact(row));
    }
  }

  TrackingAllocator allocator_;
  cf_lingproc* processor_ = nullptr;
  std::unique_ptr<Writer> writer_;
};

[[maybe_unused]] std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Words of real prose, letters only.
std::vector<std::string> ProseWords(const char* language) {
  const std::string text =
      ReadFile(std::string(FILTRATION_TEST_DATA_DIR) + "/prose_" + language + ".txt");
  EXPECT_FALSE(text.empty()) << "missing test material prose_" << language;
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalpha(c)) {
      word.push_back(ch);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

std::string Join(const std::vector<std::string>& words, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

TEST_F(TermsWriterTest, OutcomesOfTheSameWordsAndWhatEachStores) {
  const char* kTerm = "кушать хочется всегда";
  const char* kOther = "глас народа";
  struct Step {
    const char* what;
    cf_term_attributes attrs;
    const char* text;
    int code;
    uint32_t rows;  // term rows it adds
    bool alias;     // its records are alias records
  };
  const Step steps[] = {
      {"first", Attrs(1), kTerm, 0, 2, false},
      {"the same again", Attrs(1), kTerm, 3, 0, false},
      {"another weight", Attrs(1, 0x0F30, 1049, 20), kTerm, 4, 0, false},
      {"strict on the new one", Attrs(1, 0x1F30), kTerm, 5, 2, true},
      {"supplementary on the new one", Attrs(1, 0x2F30), kTerm, 5, 2, true},
      {"narrower in every relation", Attrs(1, 0x0122), kTerm, 4, 0, false},
      {"narrower where only", Attrs(1, 0x0130), kTerm, 0, 2, false},
      {"another category, morph dict", Attrs(2, 0x0F20), kTerm, 0, 2, false},
      {"another category, morph any", Attrs(3), kTerm, 0, 2, true},
      {"separators only", Attrs(1), ", . ; : -", 1, 0, false},
      {"narrow first", Attrs(4, 0x0122), kOther, 0, 2, false},
      {"wider after", Attrs(4), kOther, 5, 2, false},
  };
  std::vector<uint32_t> primaries;  // rows of kTerm's primary records, in order
  uint64_t added = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const uint32_t before = writer_->terms().rows();
    const uint32_t flags = lp_flags(processor_);
    EXPECT_EQ(step.code, writer_->Add(&step.attrs, step.text));
    EXPECT_EQ(flags, lp_flags(processor_));
    ASSERT_EQ(before + step.rows, writer_->terms().rows());
    if (step.rows == 0) {
      EXPECT_EQ(added, writer_->terms_added());
      continue;
    }
    ++added;
    EXPECT_EQ(added, writer_->terms_added());
    const term_row_head& primary = Head(before);
    const term_row_head& secondary = Head(before + 1);
    // The id counts stored terms only; both forms share it and the attributes.
    EXPECT_EQ(added, primary.id_word & t::kTermIdMask);
    EXPECT_EQ(0u, primary.id_word & (t::kSingleForm | t::kSecondaryForm));
    EXPECT_EQ(added | t::kSecondaryForm, secondary.id_word & ~t::kAliasRecord);
    EXPECT_EQ(0, std::memcmp(&step.attrs, &primary.attributes, 8));
    EXPECT_EQ(0, std::memcmp(&step.attrs, &secondary.attributes, 8));
    EXPECT_EQ(step.alias, (primary.id_word & t::kAliasRecord) != 0);
    // Only secondary records end where a secondary does: none is an alias's target.
    EXPECT_EQ(0u, secondary.id_word & t::kAliasRecord);
    if (step.alias) {
      // One word: the row of the earliest record with these words.
      EXPECT_EQ(std::vector<uint32_t>{0}, Words(before));
    } else {
      EXPECT_EQ(3u - (step.text == kOther ? 1 : 0), Words(before).size());
    }
    if (step.text == kTerm) primaries.push_back(before);
  }
  // All primary records of the same words end at one place: a set in order of addition.
  const t::tidx_ref end = EndOf(0);
  ASSERT_TRUE(t::tidx_is_set_ref(end));
  EXPECT_EQ(primaries, Set(t::tidx_ref_value(end)));
  // The secondary records (the common module's ids) end at another set.
  const t::tidx_ref second_end = EndOf(1);
  ASSERT_TRUE(t::tidx_is_set_ref(second_end));
  EXPECT_NE(end, second_end);
  ExpectSoundArrays();
}

TEST_F(TermsWriterTest, IndexShapeOfPrefixesSuffixesAndSingleForms) {
  // Numbers are read by one module only: single-form terms.
  const cf_term_attributes a = Attrs(1);
  ASSERT_EQ(0, writer_->Add(&a, "1999"));
  EXPECT_EQ(1u | t::kSingleForm, Head(0).id_word);
  EXPECT_EQ(1u, writer_->terms().rows());
  const uint32_t tag = t::LexTag(Words(0)[0]);
  // A lone word stays a final entry of its root: no index node.
  ASSERT_EQ(1u, writer_->roots().Count(tag));
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 0), Entries(writer_->roots(), tag)[0].reference);
  EXPECT_EQ(0u, writer_->index().rows());

  // A longer term through it turns the entry into a node carrying the shorter term.
  ASSERT_EQ(0, writer_->Add(&a, "1999 2001"));
  ASSERT_EQ(1u, writer_->index().rows());
  EXPECT_EQ(t::tidx_make_ref(t::kRefIndex, 0), Entries(writer_->roots(), tag)[0].reference);
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 0),
            static_cast<const index_row_head*>(writer_->index().Header(0))->terms);
  ASSERT_EQ(1u, writer_->index().Count(0));
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 1), Entries(writer_->index(), 0)[0].reference);

  // A suffix alone starts at the root; a three-word term makes a second node.
  ASSERT_EQ(0, writer_->Add(&a, "2001"));
  EXPECT_EQ(2u, writer_->roots().Count(tag));
  ASSERT_EQ(0, writer_->Add(&a, "1999 2001 1066"));
  EXPECT_EQ(2u, writer_->index().rows());
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 1),
            static_cast<const index_row_head*>(writer_->index().Header(1))->terms);
  ASSERT_EQ(0, writer_->Add(&a, "1999 1492"));
  EXPECT_EQ(2u, writer_->index().Count(0));
  // Every stored term is found where its words end.
  for (uint32_t row = 0; row < writer_->terms().rows(); ++row) {
    EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, row), EndOf(row)) << row;
  }
  // The same words in another category share the place.
  const cf_term_attributes b = Attrs(2, 0x0F00);
  ASSERT_EQ(0, writer_->Add(&b, "1999 2001"));
  ASSERT_TRUE(t::tidx_is_set_ref(EndOf(1)));
  EXPECT_EQ((std::vector<uint32_t>{1, 5}), Set(t::tidx_ref_value(EndOf(1))));
  ExpectSoundArrays();
}

TEST_F(TermsWriterTest, TermsOfFiveLanguagesUseTheirDictionaries) {
  struct Case {
    const char* language;
    uint16_t lcid;
    uint32_t expected_lcid;
  };
  const Case cases[] = {{"ru", 1049, 1049}, {"de", 1031, 1031}, {"es", 1034, 1034},
                        {"en", 1033, 1033}, {"fr", 1036, 1036}, {"ru", 0, 1049}};
  uint16_t category = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::vector<std::string> words = ProseWords(c.language);
    const uint32_t language_tag = lp_language_tag(processor_, c.expected_lcid);
    // The secondary language is 1033 from the first (Russian) case on.
    const uint32_t english_tag = lp_language_tag(processor_, 1033);
    // Phrases of three words from the prose; each is a stored term or a repeat.
    for (size_t i = 0; i + 3 <= words.size() && i < 60; i += 3) {
      const std::vector<std::string> phrase(words.begin() + i, words.begin() + i + 3);
      const cf_term_attributes attrs = Attrs(category, 0x0F30, c.lcid);
      const uint32_t before = writer_->terms().rows();
      const int r = writer_->Add(&attrs, Join(phrase, 3).c_str());
      ASSERT_TRUE(r == 0 || r == 3 || r == 5) << Join(phrase, 3) << " " << r;
      if (r == 3) continue;
      const term_row_head& head = Head(before);
      if ((head.id_word & t::kAliasRecord) != 0) continue;
      for (uint32_t id : Words(before)) {
        const uint32_t tag = t::LexTag(id);
        EXPECT_TRUE(tag == language_tag || tag == english_tag || tag <= 2) << std::hex << id;
      }
    }
    ++category;
  }
  ExpectSoundArrays();
  for (uint32_t row = 0; row < writer_->terms().rows(); ++row) {
    if ((Head(row).id_word & t::kAliasRecord) == 0) {
      EXPECT_NE(0u, EndOf(row)) << row;
    }
  }
}

TEST_F(TermsWriterTest, LimitsOfATermAndOfTheBase) {
  const std::vector<std::string> words = ProseWords("en");
  ASSERT_GE(words.size(), 256u);
  const cf_term_attributes attrs = Attrs(1, 0x0F30, 1033);
  EXPECT_EQ(-34, writer_->Add(&attrs, Join(words, 256).c_str()));
  EXPECT_EQ(0u, writer_->terms().rows());
  EXPECT_EQ(0, writer_->Add(&attrs, Join(words, 255).c_str()));
  EXPECT_EQ(255u, Words(0).size());
  // Punctuation between the words is not counted.
  std::string spaced;
  for (size_t i = 0; i < 255; ++i) spaced += words[i] + (i % 2 ? " , " : " - ");
  const cf_term_attributes other = Attrs(2, 0x0F20, 1033);
  EXPECT_EQ(0, writer_->Add(&other, spaced.c_str()));

  writer_->SkipTerms(0xFFFFFE);
  EXPECT_EQ(0, writer_->Add(&attrs, "a gift of a flower"));
  EXPECT_EQ(0xFFFFFFu, Head(writer_->terms().rows() - 2).id_word & t::kTermIdMask);
  const uint32_t rows = writer_->terms().rows();
  EXPECT_EQ(-34, writer_->Add(&attrs, "a long forgotten loved one"));
  EXPECT_EQ(rows, writer_->terms().rows());
}

TEST_F(TermsWriterTest, StatesAndArguments) {
  const cf_term_attributes attrs = Attrs(1);
  EXPECT_EQ(-22, writer_->Add(nullptr, "x"));
  EXPECT_EQ(-22, writer_->Add(&attrs, nullptr));
  writer_->set_status(FltTermsBaseWR::kPreparedFull);
  EXPECT_EQ(-100, writer_->Add(&attrs, "весь мир театр"));
  writer_->Reset();
  EXPECT_EQ(FltTermsBaseWR::kEmpty, writer_->status());
  EXPECT_EQ(-100, writer_->Add(&attrs, "весь мир театр"));
  EXPECT_EQ(-22, writer_->Init(nullptr, nullptr));
  EXPECT_EQ(0, writer_->Init(nullptr, processor_));
  EXPECT_EQ(16u, writer_->roots().rows());
  EXPECT_EQ(FltTermsBaseWR::kBuilding, writer_->status());
  EXPECT_EQ(0, writer_->Add(&attrs, "весь мир театр"));
  // A processor without data gives "invalid morph results".
  lp_settings settings;
  lp_init_default_config(&settings);
  cf_lingproc* empty = cf_lingproc_create(allocator_.record(), TxMorph::Context(), &settings);
  ASSERT_NE(nullptr, empty);
  Writer other(allocator_.record());
  ASSERT_EQ(0, other.Init(nullptr, empty));
  EXPECT_EQ(2, other.Add(&attrs, "весь мир театр"));
  other.Reset();
  lp_destroy(empty);
}

TEST_F(TermsWriterTest, RefusedAllocationsReturnNoMemoryAndLeakNothing) {
  const cf_term_attributes attrs = Attrs(1, 0x0F30, 1031);
  ASSERT_EQ(0, writer_->Add(&attrs, "Wissen Sie wo es zum Bahnhof geht"));
  bool done = false;
  for (int countdown = 0; countdown < 200 && !done; ++countdown) {
    const cf_term_attributes other = Attrs(static_cast<uint16_t>(2 + countdown), 0x0F30, 1031);
    allocator_.FailAfter(countdown);
    const int r = writer_->Add(&other, "Wissen Sie wo es zum Bahnhof geht heute");
    allocator_.FailAfter(-1);
    ASSERT_TRUE(r == 0 || r == -12 || r == 2) << countdown << " " << r;
    done = r == 0;
  }
  EXPECT_TRUE(done);
  ExpectSoundArrays();
}

TEST(TermsArrayTest, RowsGrowAndKeepTheirGuards) {
  TrackingAllocator allocator;
  {
    FltTermsArray array(allocator.record(), 8, 8);
    const index_row_head head{7, 9};
    uint32_t row = 99;
    ASSERT_EQ(0, array.AddRow(&head, &row));
    EXPECT_EQ(0u, row);
    EXPECT_EQ(1u, array.Capacity(0));
    EXPECT_EQ(0u, array.LastRow());
    const index_entry e[3] = {{1, 10}, {3, 30}, {5, 50}};
    EXPECT_EQ(-22, array.Insert(0, 1, e, 1));
    EXPECT_EQ(-22, array.Insert(1, 0, e, 1));
    ASSERT_EQ(0, array.Insert(0, 0, e, 3));
    const index_entry middle{2, 20};
    ASSERT_EQ(0, array.Insert(0, 1, &middle, 1));
    EXPECT_EQ(4u, array.Count(0));
    EXPECT_EQ(4u, array.Capacity(0));
    const auto* got = static_cast<const index_entry*>(array.Elements(0));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 5}),
              (std::vector<uint32_t>{got[0].key, got[1].key, got[2].key, got[3].key}));
    EXPECT_EQ(7u, static_cast<const index_row_head*>(array.Header(0))->terms);
    EXPECT_TRUE(array.GuardIntact(0));
    // A new row starts from the average size seen at inserts.
    ASSERT_EQ(0, array.AddRow(&head, &row));
    EXPECT_EQ(1u, row);
    EXPECT_EQ((3u + 4u) / 2 + 1, array.Capacity(1));
    for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(0, array.Append(1, &middle));
    EXPECT_EQ(64u, array.Capacity(1));
    EXPECT_TRUE(array.GuardIntact(1));
    // A write past the elements shows in the guard.
    auto* bytes = static_cast<uint8_t*>(array.Elements(1));
    bytes[40 * 8] ^= 1;
    EXPECT_FALSE(array.GuardIntact(1));
    array.Clear();
    EXPECT_EQ(0u, array.rows());
  }
  EXPECT_EQ(0u, allocator.live());
}

}  // namespace
