// The terms base object's states, the library's term operations 42 to 45 through the loaded
// deliverable, and damaged stored sections, each failing with its code.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/tests/terms_fixture.h"
#include "zaq/filtration.h"

namespace {

using filtration_test::Bytes;
using filtration_test::StorageFixture;
using filtration_test::TermAttrs;
using filtration_test::TermsFixture;
namespace t = filtration::terms;

// The tests start with the fixture's base_ already made and open for writing, which is why they
// can add terms at once.
class TermsBaseTest : public TermsFixture {};

TEST_F(TermsBaseTest, TheObjectsStates) {
  // Creating into an occupied place leaves it; no place is refused.
  wuq_terms_base* kept = base_;
  // The place already holds the fixture's object, so the call must refuse and not overwrite the
  // pointer, which would lose that object.
  EXPECT_EQ(-100, wuq_terms_base_create(allocator_.record(), &base_));
  EXPECT_EQ(kept, base_);
  EXPECT_EQ(-22, wuq_terms_base_create(allocator_.record(), nullptr));
  // kept is occupied as well, yet the null last argument decides the code: -22, not the -100
  // above.
  EXPECT_EQ(-22, wuq_terms_base_create_writable(allocator_.record(), &kept, nullptr));
  EXPECT_EQ(-22, wuq_terms_base_close(nullptr));
  wuq_terms_base* none = nullptr;
  // A pointer to a null object is refused with the same code as a null pointer.
  EXPECT_EQ(-22, wuq_terms_base_close(&none));

  // Writable: terms go in; nothing is walked or matched yet.
  EXPECT_EQ(t::kBaseWritable, base_->status);
  EXPECT_EQ(-22, wuq_terms_base_add(base_, nullptr, "x"));
  EXPECT_EQ(-22, wuq_terms_base_add(nullptr, nullptr, "x"));
  const cf_term_attributes a = TermAttrs(1, 0x0F30, 1033);
  EXPECT_EQ(-22, wuq_terms_base_add(base_, &a, nullptr));
  ASSERT_EQ(0, Add(a, "peanut butter"));
  // Before any check there is no list at all, unlike the empty list that a check without matches
  // gives further down.
  EXPECT_EQ(nullptr, wuq_terms_base_get_matched_terms(base_));
  const t::terms_save_options options{0, 0, 0, 512000};
  EXPECT_EQ(-100, wuq_terms_base_save_fs(base_, &options));  // no storage attached
  auto doc = Doc("", "Bank error in your favor.");
  std::vector<t::terms_category_hit> hits(4);
  // A writable base cannot be checked, so the state gives -100. The next call has the same state
  // but a null document, and -22 shows that arguments are judged before the state.
  EXPECT_EQ(-100, wuq_terms_base_check(base_, hits.data(), 4, doc->get(), nullptr));
  EXPECT_EQ(-22, wuq_terms_base_check(base_, hits.data(), 4, nullptr, nullptr));

  // Read-only: no more terms; a check without matches gives an empty list.
  ASSERT_EQ(0, SaveAndOpen());
  EXPECT_EQ(t::kBaseReadOnly, base_->status);
  EXPECT_EQ(-100, Add(a, "strange work"));
  EXPECT_EQ(-100, wuq_terms_base_attach_fs(base_, storage_.get(), false));
  EXPECT_TRUE(Check(*doc).empty());
  cf_matched_terms* list = wuq_terms_base_get_matched_terms(base_);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0u, list->count);
  EXPECT_EQ(nullptr, list->items);
  EXPECT_EQ(allocator_.record(), list->allocator);
  // One position for each word of "Bank error in your favor.", counted although none of them
  // matched.
  EXPECT_EQ(5u, list->summary.walked_positions);
  wuq_terms_base_free_matched_terms(list);

  // A storage without a terms base fails the open and the object.
  StorageFixture empty(allocator_.record());
  ASSERT_NE(nullptr, empty.Create());
  // The base was open and usable before this call; a failed open does not fall back to it but
  // leaves the object failed.
  EXPECT_EQ(-104, wuq_terms_base_open_fs(base_, processor_, empty.get()));
  EXPECT_EQ(t::kBaseFailed, base_->status);
  EXPECT_EQ(-22, wuq_terms_base_open_fs(base_, nullptr, storage_.get()));
  // A null storage gives -100, as saving without an attached storage does, whereas a null
  // processor gives -22.
  EXPECT_EQ(-100, wuq_terms_base_open_fs(base_, processor_, nullptr));
  // Starting to write again resets it; closing destroys it and clears the place.
  ASSERT_EQ(0, wuq_terms_base_start_writing(base_, processor_));
  EXPECT_EQ(t::kBaseWritable, base_->status);
  EXPECT_EQ(0, wuq_terms_base_close(&base_));
  EXPECT_EQ(nullptr, base_);
}

// One object walks the base it has open now, whatever it walked before: the first words of
// its terms are not those of the base it had.
TEST_F(TermsBaseTest, AnotherBaseOpenedInTheSameObjectWalksItsOwnTerms) {
  // Holds the terms of both bases, so a walk that still used the first base's words would report
  // category 1 in the second half.
  auto doc = Doc("", "Peanut butter and strange work, then strange work again.");
  ASSERT_EQ(0, Add(TermAttrs(1, 0x0F30, 1033), "peanut butter"));
  ASSERT_EQ(0, SaveAndOpen());
  std::vector<t::terms_category_hit> hits = Check(*doc);
  ASSERT_EQ(1u, hits.size());
  EXPECT_EQ(1, hits[0].category_id);

  // Turns the read-only object back into a writable one without closing it; the reuse of one
  // object is the point of the test.
  ASSERT_EQ(0, wuq_terms_base_start_writing(base_, processor_));
  ASSERT_EQ(0, Add(TermAttrs(2, 0x0F30, 1033), "strange work"));
  // A storage of its own for the second base, so the first base's storage is not written over.
  StorageFixture second(allocator_.record());
  ASSERT_NE(nullptr, second.Create());
  ASSERT_EQ(0, wuq_terms_base_attach_fs(base_, second.get(), false));
  const t::terms_save_options options{0, 0, 0, 512000};
  ASSERT_EQ(0, wuq_terms_base_save_fs(base_, &options));
  // Reopen closes and destroys the storage that was attached for the save, so from here on only
  // the returned pointer may be used.
  fstorage* storage = second.Reopen(filtration_test::Reopen::kReadOnly);
  ASSERT_NE(nullptr, storage);
  ASSERT_EQ(0, wuq_terms_base_open_fs(base_, processor_, storage));
  hits = Check(*doc);
  ASSERT_EQ(1u, hits.size());
  EXPECT_EQ(2, hits[0].category_id);
  // "strange work" stands twice in the text: one hit for its category, but two occurrences in its
  // matched term.
  EXPECT_EQ(2u, MatchedTerms()[0].occurrences);
  // base_ is a fixture member and outlives the local second, whose storage it has open, so it is
  // reset before that storage is destroyed.
  wuq_terms_base_reset(base_);
}

TEST_F(TermsBaseTest, MatchedTermsSortByTextRegardlessOfCaseThenByAttributes) {
  // The list is built by hand, without a walk. The list, its items and their texts come from the
  // one allocator they record, because the library's own free call takes the whole structure at
  // the end.
  auto* list = static_cast<cf_matched_terms*>(ZAQMalloc(allocator_.record(), sizeof(cf_matched_terms)));
  std::memset(list, 0, sizeof *list);
  list->allocator = allocator_.record();
  struct Row {
    const char* text;
    uint16_t category;
    uint16_t flags;
    uint8_t weight;
  };
  // The rows are out of order on purpose, and two of them differ in weight alone.
  const Row rows[] = {
      {"peanut butter", 3, 0x0F30, 10}, {"Peanut Butter", 2, 0x0F30, 10},
      {"bank error", 1, 0x0F30, 10},    {"peanut butter", 2, 0x0F00, 10},
      {"peanut butter", 2, 0x0130, 10}, {"peanut butter", 2, 0x0130, 5},
      {"peanut butter", 2, 0x1130, 1},  {nullptr, 1, 0, 1},
  };
  const size_t n = std::size(rows);
  list->items = static_cast<cf_matched_term*>(
      ZAQMalloc(allocator_.record(), n * sizeof(cf_matched_term)));
  // Zeroed first, so the row without a text keeps a null text pointer.
  std::memset(list->items, 0, n * sizeof(cf_matched_term));
  list->count = list->capacity = n;
  for (size_t i = 0; i < n; ++i) {
    cf_matched_term& m = list->items[i];
    m.attributes = TermAttrs(rows[i].category, rows[i].flags, 1033, rows[i].weight);
    if (rows[i].text != nullptr) {
      // 32 bytes hold every text here: the longest, "peanut butter", needs 14 with its terminator.
      m.text = static_cast<char*>(ZAQMalloc(allocator_.record(), 32));
      std::strcpy(m.text, rows[i].text);
    }
    m.allocator = allocator_.record();
  }
  // The "Peanut Butter" row must land among the lower-case rows of category 2. A plain byte
  // comparison would put it first of all, since 'P' sorts before 'b'.
  wuq_terms_base_sort_matched_terms(list);
  // Text, category, where, strict, then morph none last and the weight.
  const std::vector<std::pair<uint16_t, uint16_t>> order = {
      {1, 0x0F30}, {2, 0x0130}, {2, 0x0130}, {2, 0x1130}, {2, 0x0F30},
      {2, 0x0F00}, {3, 0x0F30}, {1, 0}};
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(order[i], std::make_pair(list->items[i].attributes.category_id,
                                       list->items[i].attributes.flags))
        << i;
  }
  // Items 1 and 2 share text, category and flags 0x0130, so only the weight orders them: 5 comes
  // before 10, although the rows gave 10 first. The 0x1130 row follows both despite its weight of
  // 1, so strict counts before weight.
  EXPECT_EQ(5, list->items[1].attributes.weight);
  // An item without a text sorts behind all the others, even with category 1.
  EXPECT_EQ(nullptr, list->items[n - 1].text);
  wuq_terms_base_free_matched_terms(list);
}

// The deliverable's term operations on objects made by this test's copy of the library code:
// both copies compile from one source, the way the engine hands the database's object over.
TEST_F(TermsBaseTest, TheLibrarysTermOperations) {
  // Tells the loader where both libraries lie; the test then asks for the filtration one and takes
  // its interface by id.
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  host::LoaderContextOwner context{host::MakeLoaderContext(allocator_.record(), settings)};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
  ASSERT_NE(nullptr, cf);

  const cf_term_attributes a = TermAttrs(1, 0x0F30, 1033);
  EXPECT_EQ(-22, cf->AddTerm(nullptr, &a, "strange work"));
  EXPECT_EQ(-22, cf->AddTerm(base_, &a, nullptr));
  EXPECT_EQ(0, cf->AddTerm(base_, &a, "strange work"));
  // Repeating both attributes and text gives 3, a positive code apart from the negative errors.
  // The same words under category 2 below are a new term and give 0.
  EXPECT_EQ(3, cf->AddTerm(base_, &a, "strange work"));
  const cf_term_attributes b = TermAttrs(2, 0x0F30, 1033, 20);
  EXPECT_EQ(0, cf->AddTerm(base_, &b, "Strange Work"));
  EXPECT_EQ(0, cf->AddTerm(base_, &b, "fresh place"));
  EXPECT_EQ(0, cf->AddTerm(base_, &a, "bring"));
  EXPECT_EQ(nullptr, cf->GetMatchedTerms(base_));  // nothing walked yet
  ASSERT_EQ(0, SaveAndOpen());
  // SaveAndOpen left the base read-only, so the library refuses the term with the same -100 as the
  // direct call.
  EXPECT_EQ(-100, cf->AddTerm(base_, &a, "bank error"));

  auto doc = Doc("", "A visit to a fresh place will bring strange work.");
  // Four terms match, but hits are counted by category: "strange work" and "bring" belong to 1,
  // "Strange Work" and "fresh place" to 2.
  ASSERT_EQ(2u, Check(*doc).size());
  cf_matched_terms* list = cf->GetMatchedTerms(base_);
  ASSERT_NE(nullptr, list);
  // The texts are read by index below, so the sort must come first. The two "strange work" entries
  // tie on text and are then ordered by category, 1 before 2.
  cf->SortMatchedTerms(list);
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < list->count; ++i) texts.emplace_back(list->items[i].text);
  // The same words in two categories are one place; the case of a term's text is its own.
  ASSERT_EQ(4u, list->count);
  EXPECT_EQ("bring", texts[0]);
  EXPECT_EQ("fresh place", texts[1]);
  EXPECT_EQ(1, list->items[2].attributes.category_id);
  EXPECT_EQ(2, list->items[3].attributes.category_id);
  EXPECT_EQ(0, strcasecmp(texts[2].c_str(), texts[3].c_str()));
  // The sentence has ten words, hence ten walked positions.
  EXPECT_EQ(10u, list->summary.walked_positions);
  EXPECT_EQ(9u, list->items[3].last_position);
  cf->FreeMatchedTerms(list);
  // Null is accepted: freeing and sorting do nothing, and asking a null base for its matches gives
  // null.
  cf->FreeMatchedTerms(nullptr);
  cf->SortMatchedTerms(nullptr);
  EXPECT_EQ(nullptr, cf->GetMatchedTerms(nullptr));
}

// --- Damaged sections ---------------------------------------------------------------------

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  // Copied byte by byte, since the offset need not be aligned for a uint32_t. There is no bounds
  // check: at + 4 must lie within the section.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Overwrites four bytes in place and never grows the section, so the caller must keep at + 4
// within its size.
void Put32(Bytes* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

// Saves one small base, keeps its sections as bytes, and lets a test change a copy of them.
// OpenAndWalk writes such a copy into a fresh storage and puts it through open, check and
// enumerate, so the fixture's own base is never touched.
class TermsDamageTest : public TermsFixture {
 protected:
  using Sections = std::map<uint32_t, Bytes>;

  void SetUp() override {
    TermsFixture::SetUp();
    // The order of these four terms fixes the layout of the terms section, on which the byte
    // offsets in the damage cases depend. "20 30" also lies inside "10 20 30 40", so the two terms
    // overlap in the walked text.
    ASSERT_EQ(0, Add(TermAttrs(1, 0x0F30, 1033), "20 30"));
    ASSERT_EQ(0, Add(TermAttrs(2, 0x0F30, 1033), "10 20 30 40"));
    ASSERT_EQ(0, Add(TermAttrs(3, 0x0F30, 1033), "20 30"));  // an alias of the first
    ASSERT_EQ(0, Add(TermAttrs(4, 0x0F30, 1033), "20 30"));  // and another
    ASSERT_EQ(0, SaveAndOpen());
    for (uint32_t id : {t::kHeaderSection, t::kRootsSection, t::kIndexSection, t::kSetsSection,
                        t::kTermsSection, t::kSeparatorSection}) {
      pristine_[id] = Section(id);
    }
  }
  // Opens a copy of the sections, changed, and walks a document through them.
  int OpenAndWalk(const Sections& sections, int* open_code) {
    // Declared before the base, so the storage is still there when the base is closed at the end.
    StorageFixture fs(allocator_.record());
    fstorage* storage = fs.Create();
    EXPECT_NE(nullptr, storage);
    // A section erased from the map is simply not written, which is how the cases make one
    // missing.
    for (const auto& [id, bytes] : sections) StorageFixture::Put(storage, id, bytes);
    wuq_terms_base* base = nullptr;
    EXPECT_EQ(0, wuq_terms_base_create(allocator_.record(), &base));
    *open_code = wuq_terms_base_open_fs(base, processor_, storage);
    // Stays 0 when the open fails, so cases that fail there expect a walk of 0. Otherwise it is
    // the number of category hits or a negative code.
    int walk = 0;
    if (*open_code == 0) {
      auto doc = Doc("", "10 20 30 40");
      std::vector<t::terms_category_hit> hits(8);
      walk = static_cast<int>(
          wuq_terms_base_check(base, hits.data(), hits.size(), doc->get(), nullptr));
      // A list is demanded only after a check that succeeded.
      if (walk >= 0) {
        cf_matched_terms* list = wuq_terms_base_get_matched_terms(base);
        EXPECT_NE(nullptr, list);
        wuq_terms_base_free_matched_terms(list);
      }
      int enumerated = 0;
      const t::terms_merge_context context{
          [](const cf_term_attributes*, const char*, void* user) {
            ++*static_cast<int*>(user);
            return 0;
          },
          &enumerated};
      // Reads the stored terms a second way, without a document. Its code is reported only when
      // the check succeeded, so an error from the check is not replaced.
      const int e = wuq_terms_base_enumerate(base, &context);
      if (walk >= 0 && e != 0) walk = e;
    }
    wuq_terms_base_close(&base);
    return walk;
  }
  // Offsets of the nodes of the stored index, in order.
  std::vector<uint32_t> NodeOffsets() {
    std::vector<uint32_t> out;
    const Bytes& index = pristine_[t::kIndexSection];
    // A node is a 12-byte head, whose first field is its entry count, and 8 bytes for each entry:
    // one with 2 entries takes 12 + 16 = 28 bytes. The steps rely on intact counts, so only the
    // undamaged index is walked.
    for (uint32_t at = 0; at < index.size(); at += 12 + 8 * U32(index, at)) out.push_back(at);
    return out;
  }

  Sections pristine_;
};

TEST_F(TermsDamageTest, DamagedSectionsFailWithTheirCodes) {
  int open = 0;
  // The undamaged sections must work first, or the failures below would prove nothing. The
  // document is the long term itself, so only its category 2 is hit and the result is 1.
  ASSERT_EQ(1, OpenAndWalk(pristine_, &open));  // the long term swallows the others
  ASSERT_EQ(0, open);
  const std::vector<uint32_t> nodes = NodeOffsets();
  // Pins the index layout that the cases below patch by node offset.
  ASSERT_EQ(5u, nodes.size());
  const uint32_t roots_size = static_cast<uint32_t>(pristine_[t::kRootsSection].size());
  const uint32_t index_size = static_cast<uint32_t>(pristine_[t::kIndexSection].size());
  const uint32_t terms_size = static_cast<uint32_t>(pristine_[t::kTermsSection].size());

  // One kind of damage with the code expected from the open and from the walk. Rows with zones
  // leave the sections alone and give the document bad spans instead.
  struct Case {
    const char* what;
    std::function<void(Sections*)> damage;
    int open;
    int walk;
    std::vector<cf_span> zones = {};
  };
  // What the open can see fails there: -104 for a section missing or too short, -101 for wrong
  // contents. Damage inside the index, sets or terms passes the open with 0 and gives -14 once the
  // walk follows it.
  const std::vector<Case> cases = {
      {"a 191-byte header", [](Sections* s) { (*s)[t::kHeaderSection].resize(191); }, -104, 0},
      {"no header", [](Sections* s) { s->erase(t::kHeaderSection); }, -104, 0},
      {"a wrong magic", [](Sections* s) { Put32(&(*s)[t::kHeaderSection], 0, 0x67AD01B6); },
       -101, 0},
      {"full form version 2", [](Sections* s) { Put32(&(*s)[t::kHeaderSection], 4, 2); }, -101,
       0},
      {"no index section", [](Sections* s) { s->erase(t::kIndexSection); }, -104, 0},
      {"a separator table of 255 bytes",
       [](Sections* s) { (*s)[t::kSeparatorSection].resize(255); }, -104, 0},
      {"a root past the roots section",
       [&](Sections* s) { Put32(&(*s)[t::kHeaderSection], 32 + 8 * 2, roots_size - 8); }, -101,
       0},
      {"a root entry count past the section",
       [](Sections* s) { Put32(&(*s)[t::kRootsSection], 64, 100); }, -101, 0},
      {"an index reference past the index",
       [&](Sections* s) {
         // The root at 64 has a 16-byte head that starts with its entry count, then 8-byte entries
         // that start with a reference. All are patched, so it does not matter which word the walk
         // takes. The new target starts inside the index but leaves 4 bytes, too few for a 12-byte
         // node head.
         Bytes& roots = (*s)[t::kRootsSection];
         for (uint32_t i = 0; i < U32(roots, 64); ++i) {
           Put32(&roots, 64 + 16 + 8 * i, t::tidx_make_ref(t::kRefIndex, index_size - 4));
         }
       },
       0, -14},
      {"a term reference past the terms",
       [&](Sections* s) {
         // The field at +4 refers to a node's terms, and nodes where it is 0 are left as they are.
         // The new offset equals the section's size, the first one that is out of range.
         Bytes& index = (*s)[t::kIndexSection];
         for (uint32_t at : nodes) {
           if (U32(index, at + 4) != 0) Put32(&index, at + 4, t::tidx_make_ref(t::kRefTerm, terms_size));
         }
       },
       0, -14},
      {"a set count past the sets",
       [](Sections* s) { Put32(&(*s)[t::kSetsSection], 0, 1000); }, 0, -14},
      {"a cross-reference loop",
       [&](Sections* s) {
         // The field at +8 is the cross reference. Each node is pointed at the next and the last
         // at the first, 0 to 1 to 2 to 3 to 4 and back to 0, so following them never ends unless
         // the walk notices.
         Bytes& index = (*s)[t::kIndexSection];
         for (size_t i = 0; i < nodes.size(); ++i) {
           Put32(&index, nodes[i] + 8,
                 t::tidx_make_ref(t::kRefIndex, nodes[(i + 1) % nodes.size()]));
         }
       },
       0, -14},
      {"a cross reference to a term",
       [&](Sections* s) { Put32(&(*s)[t::kIndexSection], nodes[0] + 8, t::kRefTerm); }, 0, -14},
      {"an alias to an alias",
       [](Sections* s) {
         // The first alias starts at 24 + 32 = 56 and the second at 56 + 20 = 76. The second's
         // target field, 16 bytes in at 92, is set to 56, so it names the first alias and not a
         // full term.
         Bytes& terms = (*s)[t::kTermsSection];
         // Records: "20 30" (24 bytes), the long term (32), then the two aliases (20 each).
         Put32(&terms, 56 + 20 + 16, 56);
       },
       0, -14},
      {"a term of no words", [](Sections* s) { Put32(&(*s)[t::kTermsSection], 0, 0); }, 0, -14},
      {"a term of 256 words", [](Sections* s) { Put32(&(*s)[t::kTermsSection], 0, 256); }, 0,
       -14},
      {"a subject zone not at 0", [](Sections*) {}, 0, -14,
       {cf_span{t::kZoneSubject, 0, 3, 3}, cf_span{t::kZoneBody, 0, 6, 5}}},
      {"two body zones", [](Sections*) {}, 0, -14,
       {cf_span{t::kZoneBody, 0, 0, 5}, cf_span{t::kZoneBody, 0, 6, 5}}},
      {"a body not where the subject ends", [](Sections*) {}, 0, -14,
       {cf_span{t::kZoneSubject, 0, 0, 3}, cf_span{t::kZoneBody, 0, 6, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so no change carries over to the next.
    Sections sections = pristine_;
    c.damage(&sections);
    if (!c.zones.empty()) {
      // The zones need a document of their own text: walk "10 20 30 40" as given.
      StorageFixture fs(allocator_.record());
      fstorage* storage = fs.Create();
      for (const auto& [id, bytes] : sections) StorageFixture::Put(storage, id, bytes);
      wuq_terms_base* base = nullptr;
      ASSERT_EQ(0, wuq_terms_base_create(allocator_.record(), &base));
      // The sections of these cases are intact, so the open must succeed and the failure can only
      // come from the zones.
      ASSERT_EQ(0, wuq_terms_base_open_fs(base, processor_, storage));
      lp_document document(allocator_.record());
      lp_result result(allocator_.record());
      ASSERT_EQ(0, lp_document_add(&document, "10 20 30 40", -1, false));
      // The spans are added before lp_process so that they are part of what it processes. In the
      // last case the subject covers 0 to 3 and the body starts at 6, which leaves a gap.
      for (const cf_span& z : c.zones) document.spans.push_back(z);
      ASSERT_EQ(0, lp_process(processor_, &document, &result));
      std::vector<t::terms_category_hit> hits(8);
      EXPECT_EQ(c.walk, wuq_terms_base_check(base, hits.data(), 8, &result, nullptr));
      // A refused document must not leave candidates in the matcher for a later walk to find.
      EXPECT_EQ(0u, base->matcher.candidate_count());
      wuq_terms_base_close(&base);
      continue;
    }
    // Must run before the next line, since it fills open. A walk of 0 alone could also mean a text
    // without hits; the open code tells the two apart.
    EXPECT_EQ(c.walk, OpenAndWalk(sections, &open));
    EXPECT_EQ(c.open, open);
  }
}

}  // namespace
