// Walking real documents through a stored terms base and scoring what is found: the weights
// of the tables, letter-case modes, separators inside a term, suffix terms, the swallow and
// same-span rules over a catalogue, the language pair of a document, and the matched terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/filtration/tests/terms_fixture.h"

namespace {

using filtration_test::TermAttrs;
using filtration_test::TermsFixture;
namespace t = filtration::terms;

// Catalogues are local to a test body, so this frees them before TearDown demands that the
// tracking allocator has no live blocks left.
struct CatalogueDeleter {
  void operator()(cf_catalogue* c) const { cf_catalogue_destroy(c); }
};
using CataloguePtr = std::unique_ptr<cf_catalogue, CatalogueDeleter>;

// Adds catalogues to the terms fixture. A test gives its terms the ids that MakeCatalogue recorded
// under readable names, then compares the categories hit with an expected set of those names.
class TermsMatchingTest : public TermsFixture {
 protected:
  // A catalogue: top-level categories by name, and children of the first one.
  CataloguePtr MakeCatalogue(const std::vector<std::string>& tops,
                             const std::vector<std::string>& children = {},
                             uint32_t top_flags = 0) {
    CataloguePtr c(cf_catalogue_create(allocator_.record(), "test"));
    EXPECT_NE(nullptr, c);
    // Children hang from the first top-level category, so a call that passes children must also
    // name at least one top; with none, this pointer stays null.
    cf_category* first = nullptr;
    for (const std::string& name : tops) {
      cf_category_attrs attrs;
      cf_category_default_attrs(&attrs);
      attrs.name = name.c_str();
      // The flags go to the top-level categories alone; the children below keep the default
      // attributes.
      attrs.flags = top_flags;
      cf_category* added = cf_catalogue_add_top(c.get(), &attrs);
      EXPECT_NE(nullptr, added) << name;
      // A name used again, even by a later catalogue of the same test, takes over the entry, so
      // Id() then answers for the newer category.
      ids_[name] = cf_category_id(added);
      if (first == nullptr) first = added;
    }
    for (const std::string& name : children) {
      cf_category_attrs attrs;
      cf_category_default_attrs(&attrs);
      attrs.name = name.c_str();
      cf_category* added = cf_category_add_child(first, &attrs);
      EXPECT_NE(nullptr, added) << name;
      ids_[name] = cf_category_id(added);
    }
    return c;
  }
  // at() throws on a name that was not added, where operator[] would quietly insert it with id 0
  // and let a mistyped name reach a term.
  uint16_t Id(const std::string& name) { return ids_.at(name); }
  // Reduces the hits to a set of ids, so comparisons ignore their order and say nothing about
  // scores or repeated categories.
  std::set<uint16_t> HitCategories(const std::vector<t::terms_category_hit>& hits) {
    std::set<uint16_t> out;
    for (const auto& h : hits) out.insert(h.category_id);
    return out;
  }

  // Outlives the catalogue that filled it. A test that builds a second catalogue clears the map
  // first, so names of the old one cannot be looked up by mistake.
  std::map<std::string, uint16_t> ids_;
};

// Two sentences of ten words, so 20 positions. "will bring" stands in both; "fresh place",
// "strange work" and "strange place" stand once each.
constexpr const char* kVisits =
    "A visit to a fresh place will bring strange work.\n"
    "A visit to a strange place will bring fresh work.";

TEST_F(TermsMatchingTest, TheTablesWeighTermsByOccurrencesLengthAndDocumentSize) {
  struct Point {
    double (*table)(double);
    double x;
    double y;
  };
  // The length factor is 1.0 at both 50 and 100, so the 20-word text below is not scaled down,
  // while 400 positions divide a score by 1.75. A word count of 0 gets the same factor as 1.
  const Point points[] = {
      {t::TermsLengthFactor, 50, 1.0},     {t::TermsLengthFactor, 100, 1.0},
      {t::TermsLengthFactor, 400, 1.75},   {t::TermsLengthFactor, 750, 2.5},
      {t::TermsLengthFactor, 10000, 4.0},  {t::TermsOccurrenceFactor, 1, 1.0},
      {t::TermsOccurrenceFactor, 2, 1.2},  {t::TermsOccurrenceFactor, 15, 2.5},
      {t::TermsWordsFactor, 1, 0.7},       {t::TermsWordsFactor, 2, 1.5},
      {t::TermsWordsFactor, 9, 3.0},       {t::TermsWordsFactor, 0, 0.7},
  };
  for (const Point& p : points) EXPECT_DOUBLE_EQ(p.y, p.table(p.x)) << p.x;

  // A two-word term of weight 10 found twice in a short text: 1.2 x 1.5 x 10.
  ASSERT_EQ(0, Add(TermAttrs(1, 0x0F30, 1033), "will bring"));
  ASSERT_EQ(0, Add(TermAttrs(2, 0x2F30, 1033, 20), "strange work"));  // supplementary
  ASSERT_EQ(0, Add(TermAttrs(2, 0x1F30, 1033, 5), "fresh place"));     // strict
  ASSERT_EQ(0, SaveAndOpen());
  auto doc = Doc("", kVisits);
  const auto hits = Check(*doc);
  // Three terms give two hits because the terms of category 2 share one hit, with the
  // supplementary weight kept apart from the score.
  ASSERT_EQ(2u, hits.size());
  EXPECT_EQ(1, hits[0].category_id);
  EXPECT_DOUBLE_EQ(18.0, hits[0].score);
  EXPECT_EQ(0, hits[0].strict_count);
  EXPECT_EQ(2, hits[1].category_id);
  // The strict term occurs once and has two words: 1.0 x 1.5 x 5 = 7.5. The supplementary term's
  // 1.0 x 1.5 x 20 = 30 goes to its own field and must not raise this score.
  EXPECT_DOUBLE_EQ(1.0 * 1.5 * 5, hits[1].score);
  EXPECT_DOUBLE_EQ(1.0 * 1.5 * 20, hits[1].supplementary);
  EXPECT_EQ(1, hits[1].strict_count);
  cf_document_summary summary{};
  const auto matched = MatchedTerms(&summary);
  // Twice ten words; the full stops are not counted.
  EXPECT_EQ(20u, summary.walked_positions);
  ASSERT_EQ(3u, matched.size());
  // Relies on the sort that MatchedTerms applies before copying the list, which puts the term of
  // category 1 last.
  EXPECT_EQ(1, matched[2].attributes.category_id);
  EXPECT_EQ(2u, matched[2].occurrences);
  EXPECT_DOUBLE_EQ(18.0, matched[2].weight);
  EXPECT_EQ(2u, matched[2].word_count);

  // The same term in a body of 400 positions of real prose: scores divided by 1.75.
  const std::string prose =
      filtration_test::ReadText(std::string(FILTRATION_TEST_DATA_DIR) + "/prose_en.txt");
  std::string body;
  int words = 0;
  std::string word;
  // The added space closes a word that runs up to the very end of the file; without it that word
  // would be dropped.
  for (char ch : prose + " ") {
    // The cast matters because isalpha is undefined for negative char values, which bytes above
    // 127 can be. Whatever is not a letter ends a word, so "don't" becomes "don" and "t".
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      word.push_back(ch);
    } else if (!word.empty()) {
      body += word + " ";
      word.clear();
      // Stopping at exactly 400 words makes the length factor the 1.75 tested above; the assertion
      // on walked_positions confirms that each word took one position.
      if (++words == 400) break;
    }
  }
  auto long_doc = Doc("", body);
  const auto long_hits = Check(*long_doc);
  const auto long_matched = MatchedTerms(&summary);
  EXPECT_EQ(400u, summary.walked_positions);
  for (const auto& m : long_matched) {
    // The words factor is fixed at 2 because the three stored terms have two words each. "will
    // bring" found once would weigh 1.0 x 1.5 x 10 / 1.75, about 8.57.
    const double w = t::TermsOccurrenceFactor(static_cast<double>(m.occurrences)) *
                     t::TermsWordsFactor(2) * m.attributes.weight;
    EXPECT_DOUBLE_EQ(w / 1.75, m.weight) << m.text;
  }
  // Without a match the loop above would have checked nothing and still passed.
  ASSERT_FALSE(long_matched.empty());
}

TEST_F(TermsMatchingTest, CapsModesAgainstTheWrittenFormsOfADocument) {
  // One top-level category per mode: no swallowing between them.
  const char* modes[] = {"any", "native", "first", "word", "all", "no"};
  auto catalogue = MakeCatalogue({"any", "native", "first", "word", "all", "no", "Native cap",
                                  "no letters", "morph none", "number morph none"});
  for (uint16_t mode = 0; mode < 6; ++mode) {
    // The mode sits in the low bits of the flags, from 0 to 5 in the order of modes[]. The same
    // words go into six categories, so the set of hits shows which modes accepted a spelling.
    ASSERT_EQ(0, Add(TermAttrs(Id(modes[mode]), 0x0F30 | mode, 1033), "peanut butter"));
  }
  // Mode 1, as for "native", but with a term written in capitals. The two differ on "Peanut
  // Butter", which this one accepts, and on "peanut butter", which it refuses; both accept the
  // text in full capitals.
  ASSERT_EQ(0, Add(TermAttrs(Id("Native cap"), 0x0F31, 1033), "Peanut Butter"));
  // Mode 4, as for "all": a term without letters has no case to fail on, so it must still be
  // found.
  ASSERT_EQ(0, Add(TermAttrs(Id("no letters"), 0x0F34, 1033), "1999"));
  // Morph none takes terms whose words have one form only: numbers, not dictionary words.
  ASSERT_EQ(0, Add(TermAttrs(Id("morph none"), 0x0F00, 1033), "peanut butter"));
  ASSERT_EQ(0, Add(TermAttrs(Id("number morph none"), 0x0F00, 1033), "1999"));
  ASSERT_EQ(0, SaveAndOpen());
  struct Case {
    const char* text;
    std::set<std::string> hit;
  };
  // The sets are compared for equality, so a mode left out must reject the text. "morph none"
  // appears in no case: its term is accepted by the base but must not match, even in lower case.
  const Case cases[] = {
      {"After your lover has gone you will still have PEANUT BUTTER!",
       {"any", "native", "all", "Native cap"}},
      {"After your lover has gone you will still have Peanut Butter!",
       {"any", "word", "Native cap"}},
      {"After your lover has gone you will still have Peanut butter!", {"any", "first"}},
      {"After your lover has gone you will still have peanut butter!",
       {"any", "native", "no"}},
      {"Bank error in your favor in 1999.", {"no letters", "number morph none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Doc("", c.text);
    std::set<uint16_t> expected;
    for (const std::string& name : c.hit) expected.insert(Id(name));
    EXPECT_EQ(expected, HitCategories(Check(*doc, catalogue.get())));
  }
}

TEST_F(TermsMatchingTest, SeparatorsSuffixesAndZones) {
  auto catalogue = MakeCatalogue({"long", "short", "url"});
  ASSERT_EQ(0, Add(TermAttrs(Id("long"), 0x0F30, 1033), "will bring strange work"));
  ASSERT_EQ(0, Add(TermAttrs(Id("short"), 0x0130, 1033), "strange work"));  // body only
  ASSERT_EQ(0, Add(TermAttrs(Id("url"), 0x0430, 1033), "fresh place"));     // URLs only
  ASSERT_EQ(0, SaveAndOpen());

  // The suffix is reported at the end of the longer term: both end on "work".
  auto doc = Doc("", "A visit to a fresh place will bring strange work.");
  // The categories are separate top-level ones, so the longer term does not swallow its suffix.
  // "fresh place" is in the text too, but its term needs a URL zone and stays out.
  EXPECT_EQ((std::set<uint16_t>{Id("long"), Id("short")}),
            HitCategories(Check(*doc, catalogue.get())));
  const auto matched = MatchedTerms();
  ASSERT_EQ(2u, matched.size());
  EXPECT_EQ(matched[0].last_position, matched[1].last_position);
  // The terms have four and two words, and 4 + 2 - 2 = 4. Using the sum keeps the check
  // independent of which term is listed first.
  EXPECT_EQ(4u, matched[1].word_count + matched[0].word_count - 2);

  // Separators between the words are stepped over without counting.
  auto separated = Doc("", "A visit ... will bring, strange - work.");
  EXPECT_EQ((std::set<uint16_t>{Id("long"), Id("short")}),
            HitCategories(Check(*separated, catalogue.get())));
  cf_document_summary summary{};
  MatchedTerms(&summary);
  // A, visit, will, bring, strange and work make six; the dots, comma and dash add nothing.
  EXPECT_EQ(6u, summary.walked_positions);

  // In the subject the body-only term is not accepted; a URL zone lets the URL term in.
  auto subject = Doc("A visit to a fresh place will bring strange work.", "");
  EXPECT_EQ((std::set<uint16_t>{Id("long")}), HitCategories(Check(*subject, catalogue.get())));
  const std::string body = "A visit to a fresh place will bring strange work.";
  // Document puts a newline between subject and body, so with an empty subject the body starts at
  // offset 1, hence the + 1. The length 11 covers "fresh place".
  auto with_url = Doc("", body, {cf_span{t::kZoneUrl, 0, body.find("fresh") + 1, 11}});
  EXPECT_EQ((std::set<uint16_t>{Id("long"), Id("short"), Id("url")}),
            HitCategories(Check(*with_url, catalogue.get())));
  // Without subject and body zones nothing is walked; a URL zone alone adds nothing.
  auto nothing = Doc("", "");
  EXPECT_TRUE(Check(*nothing, catalogue.get()).empty());
  // The previous walk matched three terms; none of them may linger after a document with no zones.
  EXPECT_TRUE(MatchedTerms().empty());
}

TEST_F(TermsMatchingTest, TheSwallowRuleFollowsTheCatalogue) {
  struct Case {
    const char* what;
    bool shared;  // both categories under one top category
    uint32_t flags;
    bool short_stays;
  };
  // The flag counts on a common ancestor. In the last case X and Y carry it themselves but share
  // no parent, so the short term stays.
  const Case cases[] = {
      {"common ancestor flagged", true, 0x10, false},
      {"common ancestor not flagged", true, 0, true},
      {"no common ancestor", false, 0x10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ids_.clear();
    auto catalogue = c.shared ? MakeCatalogue({"top"}, {"X", "Y"}, c.flags)
                              : MakeCatalogue({"X", "Y"}, {}, c.flags);
    // Each case needs a new base because the ids stored with the terms come from that case's
    // catalogue. The base goes before its storage, as in TearDown.
    wuq_terms_base_destroy(&base_);
    storage_.Release();
    ASSERT_EQ(0, wuq_terms_base_create_writable(allocator_.record(), &base_, processor_));
    ASSERT_EQ(0, Add(TermAttrs(Id("X"), 0x0F30, 1033), "bring strange work"));
    // "strange" stands in the middle of the longer term, so this covers a term inside another one,
    // not just a suffix.
    ASSERT_EQ(0, Add(TermAttrs(Id("Y"), 0x0F30, 1033), "strange"));
    ASSERT_EQ(0, SaveAndOpen());
    auto doc = Doc("", "A visit to a fresh place will bring strange work.");
    std::set<uint16_t> expected{Id("X")};
    if (c.short_stays) expected.insert(Id("Y"));
    EXPECT_EQ(expected, HitCategories(Check(*doc, catalogue.get())));
    // Without a catalogue the rule always holds.
    EXPECT_EQ((std::set<uint16_t>{Id("X")}), HitCategories(Check(*doc)));
  }
}

TEST_F(TermsMatchingTest, OfTwoTermsOnTheSameWordsTheNarrowerStays) {
  auto catalogue = MakeCatalogue({"top"}, {"everywhere", "body", "strict"}, 0x10);
  ASSERT_EQ(0, Add(TermAttrs(Id("everywhere"), 0x0F30, 1033), "strange place"));
  ASSERT_EQ(0, Add(TermAttrs(Id("body"), 0x0130, 1033), "strange place"));
  ASSERT_EQ(0, SaveAndOpen());
  auto doc = Doc("", kVisits);
  // Both terms match "strange place" in the body. 0x0130 admits fewer zones than 0x0F30, so the
  // body-only term wins under the flagged parent.
  EXPECT_EQ((std::set<uint16_t>{Id("body")}), HitCategories(Check(*doc, catalogue.get())));
  // With no category in common both stay.
  ids_.clear();
  // The base is not rebuilt, so its terms keep the ids of the first catalogue. "first" fills the
  // place "top" had, which makes "everywhere" and "body" come out with the ids already stored.
  auto apart = MakeCatalogue({"first", "everywhere", "body"});
  ASSERT_EQ(3, Id("body"));
  EXPECT_EQ(2u, Check(*doc, apart.get()).size());
  // A category the catalogue does not know fails the scoring.
  auto other = MakeCatalogue({"only"});
  int64_t code = 0;
  std::vector<t::terms_category_hit> hits(4);
  // Called directly because Check() treats a negative result as a test failure, and here the error
  // code is what is expected.
  code = wuq_terms_base_check(base_, hits.data(), 4, doc->get(), other.get());
  EXPECT_EQ(-14, code);
}

TEST_F(TermsMatchingTest, ARussianFirstPairStepsThePrimaryCursorWithTheEnglishForm) {
  ASSERT_EQ(0, Add(TermAttrs(1, 0x0F30, 1049), "привет hello"));
  const auto& terms = base_->writer.terms();
  ASSERT_GE(terms.rows(), 1u);
  ASSERT_EQ(2u, terms.Count(0));
  const auto* words = static_cast<const uint32_t*>(terms.Elements(0));
  // The ids are copied out before the base is saved and reopened, so the rest of the test does not
  // lean on the writer's rows.
  const uint32_t ru = words[0], en = words[1];
  ASSERT_EQ(lp_language_tag(processor_, 1049), t::LexTag(ru));
  ASSERT_EQ(lp_language_tag(processor_, 1033), t::LexTag(en));
  ASSERT_EQ(0, SaveAndOpen());
  // A document of two words: the Russian word with a common-module reading, then a word that
  // has an English form and a common reading no term has.
  const uint32_t common_ru = 0x00000077u, common_other = 0x00000078u;
  struct Case {
    uint32_t primary, secondary;
    bool found;
  };
  // The document's ids are the same in all three cases; the language pair alone decides. With
  // German or nothing as the secondary language, the English second word can no longer continue
  // the term.
  const Case cases[] = {{1049, 1033, true}, {1049, 1031, false}, {1049, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondary);
    lp_result result(allocator_.record());
    const uint32_t ids[] = {common_ru, ru, common_other, en};
    ASSERT_TRUE(result.ids.Append(ids, 4));
    // Each entry is a start in ids and a number of readings: the first word owns ids 0 and 1, the
    // second ids 2 and 3. In both, the reading the term needs comes second.
    const lp_token_entry entries[] = {{0, 2}, {2, 2}};
    ASSERT_TRUE(result.entries.Append(entries, 2));
    ASSERT_EQ(0u, result.marks.push_back(lp_mark_range{t::kZoneBody, 0, 0, 2}));
    result.primary_lcid = c.primary;
    result.secondary_lcid = c.secondary;
    std::vector<t::terms_category_hit> hits(4);
    EXPECT_EQ(c.found ? 1 : 0, wuq_terms_base_check(base_, hits.data(), 4, &result, nullptr));
    cf_document_summary summary{};
    MatchedTerms(&summary);
    // The summary must report the document's language pair even when no term was found.
    EXPECT_EQ(c.primary, summary.primary_lcid);
    EXPECT_EQ(c.secondary, summary.secondary_lcid);
    lp_result_destroy(&result);
  }
}

// Words that start no term are passed over quickly while no term is under way: a term must
// still be found wherever its first word stands among them, with its words as the only id or
// after a reading no term has, across separators, and not across a word that breaks it.
TEST_F(TermsMatchingTest, TermsAmongWordsThatStartNone) {
  ASSERT_EQ(0, Add(TermAttrs(1, 0x0F30, 1049), "привет hello"));
  const auto& terms = base_->writer.terms();
  ASSERT_GE(terms.rows(), 1u);
  ASSERT_EQ(2u, terms.Count(0));
  const auto* term_words = static_cast<const uint32_t*>(terms.Elements(0));
  const uint32_t ru = term_words[0], en = term_words[1];
  ASSERT_EQ(0, SaveAndOpen());
  const uint32_t other = 0x00000078u, more = 0x00000079u;
  // A symbol's id is the symbols tag above the character code. The comma is stepped over inside a
  // term, while the exclamation mark breaks it.
  const uint32_t comma = (t::kTagSymbols << t::kTagShift) | ',';
  const uint32_t bang = (t::kTagSymbols << t::kTagShift) | '!';
  using Word = std::vector<uint32_t>;
  struct Case {
    const char* name;
    std::vector<Word> words;
    // Counts categories hit, not occurrences, so a term found twice still gives 1.
    int64_t hits;
  } cases[] = {
      {"alone", {{ru}, {en}}, 1},
      {"after words of one and of two readings", {{other}, {more, other}, {bang}, {ru}, {en}}, 1},
      {"its first word after a reading no term has", {{other}, {other, ru}, {en}, {more}}, 1},
      {"after words of three and of four readings",
       {{other, more, other}, {more, other, more, other}, {ru}, {en}}, 1},
      {"its first word the last of three readings", {{other, more, ru}, {en}}, 1},
      {"its first word the last of four readings", {{more, other, more, ru}, {en}}, 1},
      {"across separators", {{comma}, {ru}, {comma}, {en}}, 1},
      {"broken by a word", {{other}, {ru}, {more}, {en}}, 0},
      {"broken by a symbol that is no separator", {{ru}, {bang}, {en}}, 0},
      {"twice among others", {{ru}, {en}, {other}, {more}, {ru}, {comma}, {en}}, 1},
      {"its words the wrong way round", {{en}, {ru}, {other}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lp_result result(allocator_.record());
    for (const Word& w : c.words) {
      // Built before the ids are appended, while count() is still the index of this word's first
      // reading. For {other}, {other, ru} the second entry is {1, 2}; after the append it would
      // point past its own ids.
      const lp_token_entry entry{result.ids.count(), static_cast<uint16_t>(w.size())};
      ASSERT_TRUE(result.ids.Append(w.data(), w.size()));
      ASSERT_TRUE(result.entries.Append(&entry, 1));
    }
    ASSERT_EQ(0u, result.marks.push_back(
                      lp_mark_range{t::kZoneBody, 0, 0, result.entries.count()}));
    result.primary_lcid = 1049;
    result.secondary_lcid = 1033;
    std::vector<t::terms_category_hit> hits(4);
    EXPECT_EQ(c.hits, wuq_terms_base_check(base_, hits.data(), 4, &result, nullptr));
    lp_result_destroy(&result);
  }
}

TEST_F(TermsMatchingTest, PythonsTestMessagesAgainstTermsOfTheirOwnText) {
  // Terms of three words from every other line of the messages' bodies; each message then
  // finds at least its own terms, none outside its text.
  const std::string dir = "/usr/lib/python3.11/test/test_email/data/";
  std::vector<std::string> bodies;
  for (const char* name : {"msg_01.txt", "msg_02.txt", "msg_07.txt", "msg_15.txt"}) {
    const std::string text = filtration_test::ReadText(dir + name);
    ASSERT_FALSE(text.empty()) << "libpython3.11-testsuite is missing: " << name;
    bodies.push_back(text.substr(text.find("\n\n") + 2));
  }
  uint16_t category = 1;
  std::vector<std::pair<uint16_t, size_t>> owners;  // category, body
  for (size_t b = 0; b < bodies.size(); ++b) {
    std::istringstream lines(bodies[b]);
    std::string line;
    int n = 0;
    // Takes the first three words of successive lines until the body has given six terms. Shorter
    // lines are skipped, and a term the base refuses is not counted.
    while (std::getline(lines, line) && n < 6) {
      std::istringstream words(line);
      std::string w1, w2, w3;
      if (!(words >> w1 >> w2 >> w3)) continue;
      const std::string term = w1 + " " + w2 + " " + w3;
      const int r = Add(TermAttrs(category, 0x0F30, 1033), term.c_str());
      if (r == 0) {
        owners.emplace_back(category, b);
        // Advances only when a term was accepted, so each stored term has a category of its own
        // and a hit can be traced back to one body.
        ++category;
        ++n;
      }
    }
  }
  // Four bodies can give up to 24 terms. This guards against a run in which nearly all were
  // refused and the loops below prove little; 24 also fits the 64 hits Check() has room for.
  ASSERT_GT(owners.size(), 8u);
  ASSERT_EQ(0, SaveAndOpen());
  for (size_t b = 0; b < bodies.size(); ++b) {
    SCOPED_TRACE(b);
    auto doc = Doc("", bodies[b]);
    const std::set<uint16_t> hit = HitCategories(Check(*doc));
    for (const auto& [cat, owner] : owners) {
      // A hit from another body's term is let through, since two messages may contain the same
      // three words.
      if (owner == b) {
        EXPECT_TRUE(hit.count(cat)) << cat;
      }
    }
    const auto matched = MatchedTerms();
    for (const auto& m : matched) {
      // The reported text joins its words with single spaces, so three words mean two spaces. An
      // empty text would pass for one word, which is why emptiness is checked separately.
      EXPECT_EQ(m.word_count, 1u + std::count(m.text.begin(), m.text.end(), ' ')) << m.text;
      EXPECT_FALSE(m.text.empty());
    }
  }
}

}  // namespace
