// Saving a terms base and reading it back: the bytes of both stored forms, the cross
// references of the keyword automaton, record padding, the states of a save, and a compact
// base carried term by term into a new base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/tests/log_capture.h"
#include "plugins/filtration/tests/terms_fixture.h"

namespace {

using filtration_test::Bytes;
using filtration_test::TermAttrs;
using filtration_test::TermsFixture;
namespace t = filtration::terms;

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t U64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
  return v;
}
uint32_t BE32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
                                  uint32_t{b[at + 2]} << 8 | b[at + 3]
                            : 0;
}

// An index node of the stored full form.
struct Node {
  uint32_t terms;
  uint32_t cross;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
};
Node ReadNode(const Bytes& section, uint32_t offset) {
  Node n{U32(section, offset + 4), U32(section, offset + 8), {}};
  for (uint32_t i = 0; i < U32(section, offset); ++i) {
    n.entries.emplace_back(U32(section, offset + 12 + 8 * i), U32(section, offset + 16 + 8 * i));
  }
  return n;
}

class TermsSavingTest : public TermsFixture {
 protected:
  // The word keys of a text as the base's writer lemmatises it (a single-form term).
  std::vector<uint32_t> Keys(const char* text) {
    wuq_terms_base* scratch = nullptr;
    EXPECT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &scratch, processor_));
    const cf_term_attributes a = TermAttrs(1);
    EXPECT_EQ(0, wuq_terms_base_add(scratch, &a, text));
    const auto& terms = scratch->writer.terms();
    const auto* w = static_cast<const uint32_t*>(terms.Elements(0));
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < terms.Count(0); ++i) keys.push_back(t::LexKey(w[i]));
    wuq_terms_base_destroy(&scratch);
    return keys;
  }
  Node Root(const Bytes& header, const Bytes& roots, uint32_t tag) {
    return ReadNode(roots, static_cast<uint32_t>(U64(header, 32 + 8 * tag)));
  }
  // The reference an entry of a node gives for a key.
  static uint32_t Lookup(const Node& node, uint32_t key) {
    for (const auto& [k, r] : node.entries) {
      if (k == key) return r;
    }
    return 0;
  }
};

TEST_F(TermsSavingTest, AnEmptyBaseHasSixteenPaddedRootsAndTheFixedTables) {
  ASSERT_EQ(0, SaveAndOpen());
  const Bytes header = Section(t::kHeaderSection);
  ASSERT_EQ(192u, header.size());
  EXPECT_EQ(0x67AD01B5u, U32(header, 0));
  EXPECT_EQ(1u, U32(header, 4));
  EXPECT_EQ(1u, U32(header, 8));
  EXPECT_EQ(1u, U32(header, 12));
  EXPECT_EQ(1u, U32(header, 16));
  EXPECT_EQ(0, header[20]);
  EXPECT_EQ(0u, U64(header, 24));
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(32u * k, U64(header, 32 + 8 * k)) << k;
  for (size_t at = 160; at < 192; at += 8) EXPECT_EQ(0u, U64(header, at)) << at;
  // Each empty root is 12 bytes and 20 of padding.
  const Bytes roots = Section(t::kRootsSection);
  ASSERT_EQ(512u, roots.size());
  EXPECT_EQ(Bytes(512, 0), roots);
  EXPECT_TRUE(Section(t::kIndexSection).empty());
  EXPECT_TRUE(Section(t::kSetsSection).empty());
  EXPECT_TRUE(Section(t::kTermsSection).empty());
  const Bytes separators = Section(t::kSeparatorSection);
  ASSERT_EQ(256u, separators.size());
  EXPECT_EQ(0, std::memcmp(t::kSeparatorTable.flags, separators.data(), 256));
  EXPECT_EQ(1, separators[','] + separators[' '] + separators[187] - 2);
  EXPECT_EQ(0, separators['a'] + separators['0'] + separators[128]);
  EXPECT_EQ(t::kBaseReadOnly, base_->status);
  EXPECT_EQ(t::FltTermsBaseRO::kOpenFull, base_->reader.status());
}

TEST_F(TermsSavingTest, RootsRecordsAndPaddingAsStored) {
  // Five one-word terms of the number module share its root: 12 + 5 x 8 = 52, padded to 64.
  const char* numbers[] = {"1999", "2001", "1066", "1492", "1789"};
  for (const char* n : numbers) ASSERT_EQ(0, Add(TermAttrs(1), n));
  // A three-word term: 16 + 3 x 4 = 28 bytes and 4 of padding with A = 8.
  ASSERT_EQ(0, Add(TermAttrs(2, 0x0F00, 1033, 7), "1999 1066 1492"));
  ASSERT_EQ(0, SaveAndOpen(0, 8));
  const Bytes header = Section(t::kHeaderSection);
  const Bytes roots = Section(t::kRootsSection);
  EXPECT_EQ(8u, U64(header, 24));
  const uint32_t tag = t::LexTag(Keys("1999")[0]);
  ASSERT_EQ(2u, tag);
  EXPECT_EQ(0u, U64(header, 32 + 8 * 0));
  EXPECT_EQ(32u, U64(header, 32 + 8 * 1));
  EXPECT_EQ(64u, U64(header, 32 + 8 * 2));
  EXPECT_EQ(128u, U64(header, 32 + 8 * 3));  // root 2 takes 64 bytes
  EXPECT_EQ(128u + 13 * 32, roots.size());
  const Node root = Root(header, roots, tag);
  ASSERT_EQ(5u, root.entries.size());
  for (size_t i = 1; i < root.entries.size(); ++i) {
    EXPECT_LT(root.entries[i - 1].first, root.entries[i].first);
  }
  EXPECT_EQ(Bytes(12, 0), Bytes(roots.begin() + 64 + 52, roots.begin() + 128));

  // Term records: 20 bytes for a one-word term (padded to 24), 28 + 4 for the long one.
  const Bytes terms = Section(t::kTermsSection);
  ASSERT_EQ(5u * 24 + 32, terms.size());
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(1u, U32(terms, 24 * i));
    EXPECT_EQ((i + 1) | t::kSingleForm, U32(terms, 24 * i + 4));
    EXPECT_EQ(Keys(numbers[i])[0], t::LexKey(U32(terms, 24 * i + 16)));
    EXPECT_EQ(0u, U32(terms, 24 * i + 20));
  }
  EXPECT_EQ(3u, U32(terms, 120));
  EXPECT_EQ(6u | t::kSingleForm, U32(terms, 124));
  const cf_term_attributes stored = [&] {
    cf_term_attributes a;
    std::memcpy(&a, terms.data() + 128, 8);
    return a;
  }();
  EXPECT_EQ(2, stored.category_id);
  EXPECT_EQ(0x0F00, stored.flags);
  EXPECT_EQ(1033, stored.lcid);
  EXPECT_EQ(7, stored.weight);
  EXPECT_EQ(Bytes(4, 0), Bytes(terms.begin() + 148, terms.end()));
  // The index node of "1999" holds its own term and the path on; "1066" goes on to "1492".
  const uint32_t r1999 = Lookup(root, Keys("1999")[0]);
  ASSERT_TRUE(t::tidx_is_index_ref(r1999));
  const Bytes index = Section(t::kIndexSection);
  const Node n1999 = ReadNode(index, t::tidx_ref_value(r1999));
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 0), n1999.terms);
  // Offsets are multiples of 8 in the index too.
  EXPECT_EQ(0u, t::tidx_ref_value(r1999) % 8);
  EXPECT_EQ(0u, index.size() % 8);
  // The header counts what memory held.
  // Five nodes: 1999, 1999 1066, the end of the long term, and 1066 and 1492 alone, which
  // the cross references turned into nodes.
  EXPECT_EQ(5u, U64(header, 160));
  EXPECT_EQ(0u, U64(header, 168));
  EXPECT_EQ(6u, U64(header, 176));
  EXPECT_EQ(6u, U64(header, 184));
}

TEST_F(TermsSavingTest, ASuffixTermGetsTheCrossReferenceOfTheLongerPath) {
  ASSERT_EQ(0, Add(TermAttrs(1), "20 30"));
  ASSERT_EQ(0, Add(TermAttrs(2), "10 20 30 40"));
  ASSERT_EQ(0, SaveAndOpen());
  const Bytes header = Section(t::kHeaderSection);
  const Bytes roots = Section(t::kRootsSection);
  const Bytes index = Section(t::kIndexSection);
  const std::vector<uint32_t> k = Keys("10 20 30 40");
  const Node root = Root(header, roots, t::LexTag(k[0]));
  // Down the long path: 10 -> 20 -> 30 (node) -> 40 (the long term).
  const Node n10 = ReadNode(index, t::tidx_ref_value(Lookup(root, k[0])));
  const Node n20 = ReadNode(index, t::tidx_ref_value(Lookup(n10, k[1])));
  const uint32_t r30 = Lookup(n20, k[2]);
  ASSERT_TRUE(t::tidx_is_index_ref(r30));
  const Node n30 = ReadNode(index, t::tidx_ref_value(r30));
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 24), Lookup(n30, k[3]));  // after the 24-byte one
  // The short path: 20 -> 30, whose final entry became a node holding "20 30".
  const Node s20 = ReadNode(index, t::tidx_ref_value(Lookup(root, k[1])));
  const uint32_t s30 = Lookup(s20, k[2]);
  ASSERT_TRUE(t::tidx_is_index_ref(s30));
  const Node short_end = ReadNode(index, t::tidx_ref_value(s30));
  EXPECT_EQ(t::tidx_make_ref(t::kRefTerm, 0), short_end.terms);
  EXPECT_TRUE(short_end.entries.empty());
  // "10 20 30" falls back to "20 30", "10 20" to "20".
  EXPECT_EQ(s30, n30.cross);
  EXPECT_EQ(Lookup(root, k[1]), n20.cross);
  EXPECT_EQ(0u, n10.cross);
  EXPECT_EQ(0u, s20.cross);
  EXPECT_EQ(5u, U64(header, 160));
  EXPECT_EQ(5u * 12 + 4 * 8, index.size());  // four entries in all
}

TEST_F(TermsSavingTest, TheCompactFormKeepsPrimaryAndAliasRecordsOnly) {
  // Two-form terms of real prose: each has a secondary record in memory.
  ASSERT_EQ(0, Add(TermAttrs(1), "кушать хочется всегда"));
  ASSERT_EQ(0, Add(TermAttrs(3), "кушать хочется всегда"));  // an alias of the first
  ASSERT_EQ(0, Add(TermAttrs(2, 0x0F00, 1033), "1999 2001"));
  ASSERT_EQ(5u, base_->writer.terms().rows());
  ASSERT_EQ(0, SaveAndOpen(1));
  EXPECT_EQ(t::FltTermsBaseRO::kOpenCompact, base_->reader.status());
  const Bytes header = Section(t::kHeaderSection);
  EXPECT_EQ(1, header[20]);
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(0u, U64(header, 32 + 8 * k));
  EXPECT_EQ(5u, U64(header, 176));  // secondaries counted, though not written
  EXPECT_EQ(3u, U64(header, 184));
  for (uint32_t id : {t::kRootsSection, t::kIndexSection, t::kSetsSection,
                      t::kSeparatorSection}) {
    EXPECT_EQ(nullptr, fstorage_get_section(storage_.get(), id)) << std::hex << id;
  }
  // Records of 13 + 4n bytes, big-endian: three words, an alias of one word, two words.
  const Bytes terms = Section(t::kTermsSection);
  ASSERT_EQ((13u + 12) + (13 + 4) + (13 + 8), terms.size());
  EXPECT_EQ(3, terms[0]);
  EXPECT_EQ(1u, BE32(terms, 1));
  EXPECT_EQ(0x00, terms[5]);
  EXPECT_EQ(0x01, terms[6]);  // category 1, big-endian
  EXPECT_EQ(0x0F, terms[7]);
  EXPECT_EQ(0x30, terms[8]);
  EXPECT_EQ(0x04, terms[9]);  // 1049 = 0x0419
  EXPECT_EQ(0x19, terms[10]);
  EXPECT_EQ(10, terms[12]);
  EXPECT_EQ(1, terms[25]);
  EXPECT_EQ(2u | t::kAliasRecord, BE32(terms, 26));
  EXPECT_EQ(0u, BE32(terms, 38));  // the alias names the first record's offset
  EXPECT_EQ(2, terms[42]);
  EXPECT_EQ(3u | t::kSingleForm, BE32(terms, 43));
  // The compact base cannot be walked, but its terms come back, aliases resolved.
  auto doc = Doc("", "кушать хочется всегда");
  std::vector<t::terms_category_hit> hits(4);
  EXPECT_EQ(-100, wuq_terms_base_check(base_, hits.data(), 4, doc->get(), nullptr));
  EXPECT_EQ(nullptr, wuq_terms_base_get_matched_terms(base_));
}

struct Collected {
  std::vector<std::pair<cf_term_attributes, std::string>> terms;
  int stop_after = -1;
};
int Collect(const cf_term_attributes* attributes, const char* text, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->terms.emplace_back(*attributes, text);
  return c->stop_after >= 0 && static_cast<int>(c->terms.size()) >= c->stop_after;
}

TEST_F(TermsSavingTest, BothFormsEnumerateTheirTermsAndTheyReAddIntoANewBase) {
  const std::string prose =
      filtration_test::ReadText(std::string(FILTRATION_TEST_DATA_DIR) + "/prose_ru.txt");
  ASSERT_FALSE(prose.empty());
  // Phrases of the prose as terms of three categories, and aliases and numbers.
  std::vector<std::string> phrases;
  std::istringstream words(prose);
  std::string word, phrase;
  int n = 0;
  while (words >> word && phrases.size() < 40) {
    phrase += (phrase.empty() ? "" : " ") + word;
    if (++n == 3) {
      phrases.push_back(phrase);
      phrase.clear();
      n = 0;
    }
  }
  int stored = 0;
  for (size_t i = 0; i < phrases.size(); ++i) {
    const int r = Add(TermAttrs(static_cast<uint16_t>(1 + i % 3)), phrases[i].c_str());
    ASSERT_TRUE(r == 0 || r == 1 || r == 3 || r == 5) << phrases[i] << " " << r;
    stored += r == 0 || r == 5;
  }
  ASSERT_EQ(0, Add(TermAttrs(9), phrases[0].c_str()));
  ++stored;
  ASSERT_EQ(0, Add(TermAttrs(9, 0x0F00, 1033), "1999 2001"));
  ++stored;

  for (uint32_t compact : {0u, 1u}) {
    SCOPED_TRACE(compact ? "compact" : "full");
    wuq_terms_base_destroy(&base_);
    ASSERT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &base_, processor_));
    for (size_t i = 0; i < phrases.size(); ++i) {
      Add(TermAttrs(static_cast<uint16_t>(1 + i % 3)), phrases[i].c_str());
    }
    Add(TermAttrs(9), phrases[0].c_str());
    Add(TermAttrs(9, 0x0F00, 1033), "1999 2001");
    ASSERT_EQ(0, SaveAndOpen(compact));
    Collected first;
    const t::terms_merge_context context{Collect, &first};
    ASSERT_EQ(0, wuq_terms_base_enumerate(base_, &context));
    ASSERT_EQ(static_cast<size_t>(stored), first.terms.size());
    // Every term re-added into a new base is stored again with its attributes.
    wuq_terms_base* copy = nullptr;
    ASSERT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &copy, processor_));
    for (const auto& [attributes, text] : first.terms) {
      const int r = wuq_terms_base_add(copy, &attributes, text.c_str());
      EXPECT_TRUE(r == 0 || r == 5) << text << " " << r;
    }
    EXPECT_EQ(static_cast<uint64_t>(stored), copy->writer.terms_added());
    EXPECT_EQ(base_->reader.header().terms_added, copy->writer.terms_added());
    wuq_terms_base_destroy(&copy);
    // The receiver stops the enumeration: -4, and the object is failed.
    Collected some;
    some.stop_after = 2;
    const t::terms_merge_context stop{Collect, &some};
    EXPECT_EQ(-4, wuq_terms_base_enumerate(base_, &stop));
    EXPECT_EQ(2u, some.terms.size());
    EXPECT_EQ(t::kBaseFailed, base_->status);
    storage_.Release();
  }
}

TEST_F(TermsSavingTest, ABaseIsSavedOnceAndABadAlignmentFailsTheStream) {
  ASSERT_EQ(0, Add(TermAttrs(1), "1999 2001"));
  LogCapture capture{ZAQ_LOG_ERROR};
  // Alignment 40 passes the preparation; the serialisation refuses it.
  EXPECT_EQ(-104, Save(0, 40));
  EXPECT_EQ(t::kBaseFailed, base_->status);
  EXPECT_EQ(t::FltTermsBaseWR::kPreparedFull, base_->writer.status());
  EXPECT_EQ(-1, base_->writer.pending_streams());
  EXPECT_TRUE(filtration_test::Logged(capture, u"on_write_terms: error serializing"));
  // Nothing more can be added or saved.
  EXPECT_EQ(-100, Add(TermAttrs(1), "1066"));
  const t::terms_save_options options{0, 0, 0, 0};
  EXPECT_EQ(-100, base_->writer.PrepareSave(storage_.get(), &options));
  EXPECT_EQ(-100, wuq_terms_base_start_writing(base_, processor_));

  // After a successful save the object stays writable, the writer refuses.
  wuq_terms_base_destroy(&base_);
  ASSERT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &base_, processor_));
  ASSERT_EQ(0, Add(TermAttrs(1), "1999 2001"));
  ASSERT_EQ(0, Save(0, 0, 0));
  EXPECT_EQ(t::kBaseWritable, base_->status);
  EXPECT_EQ(0, base_->writer.pending_streams());
  EXPECT_EQ(-100, Add(TermAttrs(1), "1066"));
  EXPECT_TRUE(filtration_test::Logged(capture, u"FltTermsBaseWR::Add: wrong status (2)"));
  EXPECT_EQ(-100, base_->writer.PrepareSave(storage_.get(), &options));
  EXPECT_EQ(-100, wuq_terms_base_save_fs(base_, &options));
  EXPECT_EQ(-100, wuq_terms_base_attach_fs(base_, storage_.get(), false));  // still attached
  // A storage open for reading only is refused before anything is prepared.
  wuq_terms_base_destroy(&base_);
  ASSERT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &base_, processor_));
  ASSERT_EQ(0, Add(TermAttrs(1), "1999 2001"));
  fstorage* read_only = storage_.Reopen(filtration_test::Reopen::kMemory);
  ASSERT_NE(nullptr, read_only);
  EXPECT_EQ(-100, base_->writer.PrepareSave(read_only, &options));
  EXPECT_EQ(-22, base_->writer.PrepareSave(nullptr, &options));
  EXPECT_EQ(t::FltTermsBaseWR::kBuilding, base_->writer.status());
}

TEST_F(TermsSavingTest, ARowLeftByAFailedAddFailsThePreparation) {
  ASSERT_EQ(0, Add(TermAttrs(1), "1999 2001"));
  // An index entry naming a term row that was never stored.
  auto& roots = base_->writer.roots();
  auto* entries = static_cast<t::index_entry*>(roots.Elements(2));
  const t::index_entry dangling{entries[0].key + 1, t::tidx_make_ref(t::kRefTerm, 7)};
  ASSERT_EQ(0, roots.Insert(2, 1, &dangling, 1));
  LogCapture capture{ZAQ_LOG_ERROR};
  EXPECT_EQ(-14, Save());
  EXPECT_EQ(t::FltTermsBaseWR::kFailed, base_->writer.status());
  EXPECT_TRUE(filtration_test::Logged(capture, u"FltTermsBaseWR::PrepareIndex: null reference"));
}

}  // namespace
