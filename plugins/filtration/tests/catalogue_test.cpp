// The catalogue of categories: built from category paths of real prose the way the cloud
// update service builds one, saved, opened again and walked the way the engine resolves a
// rule's category path; the limits of its records; damaged stored sections; and the merge.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/library/filtration_interface.h"
#include "plugins/filtration/tests/storage_fixture.h"

namespace {

using filtration_test::Bytes;
using filtration_test::Reopen;
using filtration_test::StorageFixture;

constexpr uint32_t kNames = filtration::kCatalogueNameSection;
constexpr uint32_t kRecords = filtration::kCatalogueSection;

// A file that can't be opened gives an empty string rather than an error, so PathsOf checks for
// empty text to notice missing material. The binary mode keeps the bytes as stored, which the
// search for "\n%\n" relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first words of each fortune of a file as a "/"-separated path of up to depth names.
std::vector<std::string> PathsOf(const std::string& path, size_t depth) {
  // Texts are separated by a line holding only "%". Within each text, runs of word bytes become
  // names until depth is reached, so "Der Zug, der hält" with depth 3 gives "Der/Zug/der". A text
  // without word bytes gives no path, and equal paths are kept as often as they occur.
  const std::string text = ReadFile(path);
  EXPECT_FALSE(text.empty()) << "missing test material " << path;
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < text.size()) {
    // The last text has no separator after it, so its end is the end of the file. Adding 3 to that
    // end below then moves at past the text and stops the outer loop.
    size_t end = text.find("\n%\n", at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words;
    std::string word;
    for (size_t i = at; i < end && words.size() < depth; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Bytes from 0x80 up count as word bytes, which keeps multi-byte UTF-8 letters such as "ö"
      // in one piece. The cast to unsigned char also matters for isalnum, whose behaviour is
      // undefined for negative values other than EOF.
      if (c >= 0x80 || std::isalnum(c)) {
        word.push_back(static_cast<char>(c));
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    // A word that runs right up to the separator meets no other byte that would push it in the
    // loop, so it is pushed here.
    if (!word.empty() && words.size() < depth) words.push_back(word);
    if (!words.empty()) {
      std::string joined = words[0];
      for (size_t w = 1; w < words.size(); ++w) joined += "/" + words[w];
      paths.push_back(joined);
    }
    at = end + 3;
  }
  return paths;
}

// An empty path gives no parts at all, which makes AddPath return null for it.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream s(path);
  std::string part;
  while (std::getline(s, part, '/')) parts.push_back(part);
  return parts;
}

// The attributes only point at the given strings, so these must outlive every use of the result.
cf_category_attrs Attrs(const char* name, const char* text = nullptr) {
  cf_category_attrs attrs;
  cf_category_default_attrs(&attrs);
  attrs.name = name;
  attrs.text = text;
  return attrs;
}

const cf_category_attrs* AttrsPtr(const char* name) {
  // One static object serves every call, so the next call overwrites what an earlier pointer
  // shows. Use the result inside the same expression, and never hold two of them at once.
  static cf_category_attrs attrs;
  attrs = Attrs(name);
  return &attrs;
}

// The library's interface object, as the engine and the cloud update service call it.
CFLibraryInterface& Cf() {
  static filtration::FiltrationInterface cf(ZAQDefaultAllocator(), nullptr);
  return cf;
}

// Finds or adds each component of a path the way the cloud update service does; a new leaf
// takes the path as its text.
cf_category* AddPath(cf_catalogue* catalogue, const std::string& path) {
  // On an empty catalogue "A/B" adds A as a top category and B as its child. A following "A/C"
  // finds A, sees that B already starts the chain of children, and adds C as a sibling of B.
  CFLibraryInterface& cf = Cf();
  cf_category* parent = nullptr;
  cf_category* found = nullptr;
  bool added = false;
  for (const std::string& name : Split(path)) {
    cf_category* first = parent == nullptr ? cf.GetCatalogueRoot(catalogue)
                                           : cf.GetFirstChildCategory2(parent);
    // A null first means the level has no categories yet, so there is no chain to search.
    found = first != nullptr ? cf.FindCategoryByName(first, name.c_str()) : nullptr;
    added = found == nullptr;
    if (added) {
      cf_category_attrs attrs;
      cf.GetDefaultCategoryAttrs(&attrs);
      attrs.name = name.c_str();
      if (parent == nullptr) {
        found = cf.AddTopCategory(catalogue, &attrs);
      } else if (cf_category* child = cf.GetFirstChildCategory2(parent)) {
        found = cf.AddSiblingCategory(child, &attrs);
      } else {
        found = cf.AddChildCategory(parent, &attrs);
      }
      if (found == nullptr) return nullptr;
    }
    parent = found;
  }
  // After the loop, added speaks of the last component alone. A path whose leaf already exists,
  // even if only as the inner part of a longer path, therefore leaves the text of that category
  // unchanged.
  if (added) {
    EXPECT_EQ(0, cf.SetCategoryText(found, path.c_str()));
  }
  return found;
}

// The engine's walk: sibling chains by next and name, descending by first child.
uint16_t Resolve(cf_catalogue* catalogue, const std::string& path) {
  // Returns 0 when a component isn't found, which no category can be mistaken for because ids
  // start at 1. In kThree below, "Stadt/Bahnhof" matches category 1, descends to its first child 2
  // and returns 2.
  CFLibraryInterface& cf = Cf();
  cf_category* c = cf.GetCatalogueRoot(catalogue);
  const std::vector<std::string> parts = Split(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    while (c != nullptr && parts[i] != cf.GetCategoryName(c)) c = cf.GetNextCategory(c);
    if (c == nullptr) return 0;
    // The step down happens only between components, so that after the last one c still stands on
    // the matched category and not on its child.
    if (i + 1 < parts.size()) c = cf.GetFirstChildCategory(c);
  }
  return cf.GetCategoryId(c);
}

// The path of a category through its parents.
std::string PathOf(cf_category* c) {
  // The category must not be null: its name would be null as well, and a std::string can't be
  // built from that.
  CFLibraryInterface& cf = Cf();
  std::string path = cf.GetCategoryName(c);
  for (cf_category* p = cf.GetParentCategory(c); p != nullptr; p = cf.GetParentCategory(p)) {
    path = std::string(cf.GetCategoryName(p)) + "/" + path;
  }
  return path;
}

// Lets the tests leave early through a failed ASSERT without leaking, which would otherwise add a
// second failure in TearDown.
struct CatalogueDeleter {
  void operator()(cf_catalogue* c) const { cf_catalogue_destroy(c); }
};
using CataloguePtr = std::unique_ptr<cf_catalogue, CatalogueDeleter>;

// Catalogues get their memory from the fixture's tracking allocator. The locals of a test are gone
// before TearDown runs, so a block still live there was leaked by the code under test, also on its
// refusal paths.
class CatalogueTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }

  // A refused open arrives as an empty pointer, which the tests compare with nullptr directly.
  CataloguePtr Open(fstorage* storage, int read_only = 0) {
    return CataloguePtr(cf_catalogue_open(allocator_.record(), storage, read_only));
  }
  CataloguePtr Make(const char* name = "CF Catalogue") {
    return CataloguePtr(cf_catalogue_create(allocator_.record(), name));
  }
  // Saves into a new file and opens it again in the given way.
  CataloguePtr RoundTrip(cf_catalogue* catalogue, StorageFixture* fs, int read_only = 0,
                         Reopen how = Reopen::kReadOnly) {
    // Callers declare the storage fixture before the catalogue they receive, so the catalogue is
    // destroyed first. Keep that order in new tests.
    fstorage* storage = fs->Create();
    EXPECT_NE(nullptr, storage);
    EXPECT_EQ(0, cf_catalogue_save(catalogue, storage));
    // The pointer from Create is replaced here and must not be used after the file has been
    // reopened.
    storage = fs->Reopen(how);
    EXPECT_NE(nullptr, storage);
    return Open(storage, read_only);
  }

  TrackingAllocator allocator_;
};

// The paths keep the order of their files and may repeat, which also exercises the finding of
// existing categories. The test's own prose gives up to 3 levels and the installed fortune files
// up to 4. A missing file is reported as a failure by PathsOf, but the others are still read.
std::vector<std::string> RealPaths() {
  std::vector<std::string> paths;
  const std::string data = FILTRATION_TEST_DATA_DIR;
  for (const char* language : {"ru", "de", "es", "en", "fr"}) {
    for (const std::string& p : PathsOf(data + "/prose_" + language + ".txt", 3)) {
      paths.push_back(p);
    }
  }
  for (const char* file : {"/usr/share/games/fortunes/de/bahnhof.u8",
                           "/usr/share/games/fortunes/es/amistad.fortunes.u8",
                           "/usr/share/games/fortunes/ru/fidelity.u8",
                           "/usr/share/games/fortunes/fortunes"}) {
    for (const std::string& p : PathsOf(file, 4)) paths.push_back(p);
  }
  return paths;
}

// --- Building, saving and walking ---------------------------------------------------------------

TEST_F(CatalogueTest, PathsOfRealProseBuiltSavedAndWalkedReadOnly) {
  const std::vector<std::string> paths = RealPaths();
  ASSERT_GT(paths.size(), 200u);
  CataloguePtr catalogue = Make("Prosa");
  // Serves as the independent model of the tree: its size must equal the number of categories, and
  // its texts are what each category must hold.
  std::map<std::string, std::string> texts;  // every category's path -> its text
  for (const std::string& path : paths) {
    std::string prefix;
    for (const std::string& part : Split(path)) {
      // Every prefix is a category of its own, so "A/B/C" enters "A", "A/B" and "A/B/C". As
      // emplace keeps an existing entry, a text recorded earlier isn't lost.
      prefix += (prefix.empty() ? "" : "/") + part;
      texts.emplace(prefix, "");
    }
    // Must be worked out before AddPath, after which every path resolves. If "A/B/C" came first
    // and "A/B" follows, "A/B" is already known as an inner category, so AddPath sets no text and
    // the model keeps "".
    const bool known = !texts[path].empty() || Resolve(catalogue.get(), path) != 0;
    ASSERT_NE(nullptr, AddPath(catalogue.get(), path)) << path;
    if (!known) texts[path] = path;
  }
  ASSERT_EQ(texts.size(), catalogue->count);

  for (Reopen how : {Reopen::kReadOnly, Reopen::kMapped, Reopen::kMemory}) {
    SCOPED_TRACE(filtration_test::ReopenName(how));
    StorageFixture fs(allocator_.record());
    CataloguePtr opened = RoundTrip(catalogue.get(), &fs, 1, how);
    ASSERT_NE(nullptr, opened);
    EXPECT_STREQ("Prosa", opened->name);
    ASSERT_EQ(texts.size(), opened->count);
    for (const auto& [path, text] : texts) {
      const uint16_t id = Resolve(opened.get(), path);
      ASSERT_NE(0, id) << path;
      // Saving must keep the ids and not merely the tree, since the same path has to give the same
      // id in both catalogues.
      EXPECT_EQ(Resolve(catalogue.get(), path), id);
      cf_category* c = cf_catalogue_find(opened.get(), id);
      EXPECT_EQ(path, PathOf(c));
      const char* stored = Cf().GetCategoryText(c);
      // A category without a text reads back as null, which is treated as equal to the empty
      // string in the model.
      EXPECT_EQ(text, stored != nullptr ? stored : "") << path;
      // AddPath overrides only the name, so all the remaining values must be the defaults after
      // the round trip.
      EXPECT_EQ(0, Cf().GetCategoryFlag(c));
      EXPECT_EQ(40, Cf().GetCategoryParam(c));
      EXPECT_EQ(95, Cf().GetCategoryThreshold(c));
      EXPECT_EQ(0x0F30, c->default_terms.flags);
      EXPECT_EQ(1049, c->default_terms.lcid);
      EXPECT_EQ(10, c->default_terms.weight);
    }
    // Covers a path that can't be resolved in full, for which the walk answers 0.
    EXPECT_EQ(0, Resolve(opened.get(), "Bahnhof/unbekannt"));
    // Read-only: no new category anywhere, texts still change.
    cf_category* root = Cf().GetCatalogueRoot(opened.get());
    const cf_category_attrs attrs = Attrs("neu");
    EXPECT_EQ(nullptr, Cf().AddTopCategory(opened.get(), &attrs));
    EXPECT_EQ(nullptr, Cf().AddChildCategory(root, &attrs));
    EXPECT_EQ(nullptr, Cf().AddSiblingCategory(root, &attrs));
    // The change is made in the opened catalogue and works for all three ways of reopening.
    // Passing null afterwards removes the text again.
    EXPECT_EQ(0, Cf().SetCategoryText(root, "ein anderer Text"));
    EXPECT_STREQ("ein anderer Text", Cf().GetCategoryText(root));
    EXPECT_EQ(0, Cf().SetCategoryText(root, nullptr));
    EXPECT_EQ(nullptr, Cf().GetCategoryText(root));
  }
}

TEST_F(CatalogueTest, SiblingNamesAreUniquePerChain) {
  CataloguePtr catalogue = Make();
  // Two tops and two attribute sets are enough to offer each name both where it is taken and where
  // it is free.
  const cf_category_attrs bahnhof = Attrs("Bahnhof"), stadt = Attrs("Stadt");
  cf_category* a = cf_catalogue_add_top(catalogue.get(), &bahnhof);
  cf_category* b = cf_catalogue_add_top(catalogue.get(), &stadt);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(nullptr, cf_catalogue_add_top(catalogue.get(), &bahnhof));
  EXPECT_EQ(nullptr, cf_category_add_sibling(b, &bahnhof));
  // The same name under another parent is another category.
  cf_category* child = cf_category_add_child(b, &bahnhof);
  ASSERT_NE(nullptr, child);
  // A child belongs to another chain than its parent, so "Bahnhof" is free below "Stadt" although
  // a top category already has it. The second attempt below the same parent is refused.
  EXPECT_EQ(b->id, cf_category_parent(child)->id);
  EXPECT_EQ(nullptr, cf_category_add_child(b, &bahnhof));
  cf_category* sibling = cf_category_add_sibling(child, &stadt);
  ASSERT_NE(nullptr, sibling);
  EXPECT_EQ(b->id, sibling->parent_id);
  // The search covers the whole chain from its start, whichever member is given.
  EXPECT_EQ(child, cf_category_find_by_name(sibling, "Bahnhof"));
  EXPECT_EQ(a, cf_category_find_by_name(b, "Bahnhof"));
  EXPECT_EQ(nullptr, cf_category_find_by_name(a, "Gleis"));
  // Ids follow the largest; a name is required.
  EXPECT_EQ(1, a->id);
  // The ids run a 1, b 2, child 3, sibling 4. The three refused additions in between used up no
  // id.
  EXPECT_EQ(4, sibling->id);
  cf_category_attrs unnamed = Attrs(nullptr);
  EXPECT_EQ(nullptr, cf_catalogue_add_top(catalogue.get(), &unnamed));
  EXPECT_EQ(nullptr, cf_catalogue_add_top(catalogue.get(), nullptr));
}

TEST_F(CatalogueTest, NullCategoriesGiveTheirMarks) {
  CFLibraryInterface& cf = Cf();
  // Numbers answer -1 for a null category, so that a real 0 can still be told apart. The id
  // answers 0 instead, which is no valid id, and pointers answer null.
  EXPECT_EQ(-1, cf.GetCategoryFlag(nullptr));
  EXPECT_EQ(-1, cf.GetCategoryParam(nullptr));
  EXPECT_EQ(-1, cf.GetCategoryThreshold(nullptr));
  EXPECT_EQ(0, cf.GetCategoryId(nullptr));
  EXPECT_EQ(nullptr, cf.GetCategoryName(nullptr));
  EXPECT_EQ(nullptr, cf.GetCategoryText(nullptr));
  EXPECT_EQ(nullptr, cf.GetParentCategory(nullptr));
  EXPECT_EQ(nullptr, cf.GetNextCategory(nullptr));
  EXPECT_EQ(nullptr, cf.GetFirstChildCategory(nullptr));
  EXPECT_EQ(nullptr, cf.GetFirstChildCategory2(nullptr));
  EXPECT_EQ(nullptr, cf.GetCatalogueRoot(nullptr));
  EXPECT_EQ(nullptr, cf.AddTopCategory(nullptr, nullptr));
  EXPECT_EQ(nullptr, cf.AddChildCategory(nullptr, nullptr));
  EXPECT_EQ(nullptr, cf.FindCategoryByName(nullptr, "x"));
  EXPECT_EQ(-1, cf.SetCategoryText(nullptr, "x"));
  cf_category_attrs attrs;
  // The pattern makes a field that the defaults fail to set show up as 0xAB bytes instead of
  // passing by chance as zero.
  std::memset(&attrs, 0xAB, sizeof attrs);
  cf.GetDefaultCategoryAttrs(&attrs);
  EXPECT_EQ(nullptr, attrs.name);
  EXPECT_EQ(nullptr, attrs.text);
  EXPECT_EQ(0u, attrs.flags);
  EXPECT_EQ(40u, attrs.limit);
  EXPECT_EQ(95u, attrs.threshold_percent);
  const cf_term_attributes defaults{0, 0x0F30, 1049, 0, 10};
  // The 8 bytes cover the whole set of term attributes as a record stores it: three 16-bit values
  // and two single bytes.
  EXPECT_EQ(0, std::memcmp(&defaults, &attrs.default_terms, 8));
  EXPECT_EQ(-1, cf_category_flag(nullptr));
  EXPECT_EQ(-1, cf_category_param(nullptr));
  EXPECT_EQ(-1, cf_category_threshold(nullptr));
  EXPECT_EQ(0, cf_category_id(nullptr));
  EXPECT_EQ(nullptr, cf_category_name(nullptr));
  EXPECT_EQ(nullptr, cf_category_text(nullptr));
  EXPECT_EQ(nullptr, cf_category_parent(nullptr));
  EXPECT_EQ(nullptr, cf_category_next(nullptr));
  EXPECT_EQ(nullptr, cf_category_first_child(nullptr));
  EXPECT_EQ(-1, cf_category_set_text(nullptr, "x"));
  CataloguePtr empty = Make(nullptr);
  EXPECT_EQ(nullptr, cf_catalogue_root(empty.get()));
}

TEST_F(CatalogueTest, FlagWordKeepsItsBitsAndReportsTheHiddenOne) {
  CataloguePtr catalogue = Make();
  cf_category_attrs attrs = Attrs("Höhle", "");
  // Two bits are set so that the round trip can show both sides: the accessor answers 1, while the
  // stored word must still be 0x11 and not be reduced to that answer.
  attrs.flags = 0x11;
  attrs.limit = 7;
  attrs.threshold_percent = 100;
  // Every value differs from its default, so a field dropped while saving or opening can't go
  // unnoticed behind the default.
  attrs.default_terms = {3, 0x1234, 1031, 0x41, 200};
  ASSERT_NE(nullptr, cf_catalogue_add_top(catalogue.get(), &attrs));
  StorageFixture fs(allocator_.record());
  CataloguePtr opened = RoundTrip(catalogue.get(), &fs);
  ASSERT_NE(nullptr, opened);
  EXPECT_STREQ("CF Catalogue", opened->name);
  cf_category* c = cf_catalogue_root(opened.get());
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, cf_category_flag(c));
  EXPECT_EQ(0x11u, c->flags);
  EXPECT_EQ(7, cf_category_param(c));
  EXPECT_EQ(100, cf_category_threshold(c));
  EXPECT_EQ(0, std::memcmp(&attrs.default_terms, &c->default_terms, 8));
  // An empty text is stored with length 0 and reads back as no text.
  EXPECT_EQ(nullptr, cf_category_text(c));
}

TEST_F(CatalogueTest, LongNamesAndTextsAreCutTo10000Bytes) {
  // One byte over the limit is enough to show the cut. Name and text are checked together because
  // they share one record: 32 + 10000 + 10000 = 20032 bytes still fits its 16-bit length.
  const std::string name(10001, 'n'), text(10001, 't');
  CataloguePtr catalogue = Make(nullptr);
  const cf_category_attrs attrs = Attrs(name.c_str(), text.c_str());
  ASSERT_NE(nullptr, cf_catalogue_add_top(catalogue.get(), &attrs));
  StorageFixture fs(allocator_.record());
  CataloguePtr opened = RoundTrip(catalogue.get(), &fs);
  ASSERT_NE(nullptr, opened);
  EXPECT_EQ(nullptr, opened->name);
  cf_category* c = cf_catalogue_root(opened.get());
  EXPECT_EQ(name.substr(0, 10000), cf_category_name(c));
  EXPECT_EQ(text.substr(0, 10000), cf_category_text(c));
}

TEST_F(CatalogueTest, SixtyFiveThousandCategoriesDeepAndNoMore) {
  CataloguePtr catalogue = Make();
  // The same name works on every level because each category here is the only member of its chain.
  const cf_category_attrs attrs = Attrs("Stufe");
  cf_category* c = cf_catalogue_add_top(catalogue.get(), &attrs);
  // One long line of children: the open's parent pass must not recurse.
  for (int i = 1; i < 65535; ++i) {
    ASSERT_NE(nullptr, c = cf_category_add_child(c, &attrs)) << i;
  }
  // Ids are 16 bits wide and follow the largest one, so the 65535th category takes the last
  // possible id and any further addition must fail.
  EXPECT_EQ(65535, c->id);
  EXPECT_EQ(nullptr, cf_category_add_child(c, &attrs));
  // A name not used before makes sure that the refusal comes from the limit and not from a
  // duplicate among the top categories.
  EXPECT_EQ(nullptr, cf_catalogue_add_top(catalogue.get(), AttrsPtr("andere")));
  StorageFixture fs(allocator_.record());
  CataloguePtr opened = RoundTrip(catalogue.get(), &fs);
  ASSERT_NE(nullptr, opened);
  ASSERT_EQ(65535u, opened->count);
  EXPECT_EQ(65534, cf_category_parent(cf_catalogue_find(opened.get(), 65535))->id);
  EXPECT_EQ(nullptr, cf_catalogue_add_top(opened.get(), &attrs));
}

TEST_F(CatalogueTest, CreateHookFillsTheUserWordAndMayRefuse) {
  // Declared before the catalogue because the destroy hook still writes to it while the catalogue
  // is being destroyed.
  struct Calls {
    std::vector<uint16_t> created, destroyed;
    bool refuse = false;
  } calls;
  CataloguePtr catalogue = Make();
  cf_catalogue_set_hooks(
      catalogue.get(),
      [](cf_category* c, void* user) -> uint64_t {
        auto* k = static_cast<Calls*>(user);
        // A word of 0 from the create hook refuses the category, so a hook that accepts must
        // return something else. Here id 1 gives 1001.
        if (k->refuse) return 0;
        k->created.push_back(c->id);
        return 1000u + c->id;
      },
      [](cf_category* c, uint64_t word, void* user) {
        // The destroy hook must be handed the same word that the create hook returned for this
        // category.
        EXPECT_EQ(1000u + c->id, word);
        static_cast<Calls*>(user)->destroyed.push_back(c->id);
      },
      &calls);
  cf_category* a = cf_catalogue_add_top(catalogue.get(), AttrsPtr("Brot"));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1001u, a->user_word);
  calls.refuse = true;
  EXPECT_EQ(nullptr, cf_category_add_child(a, AttrsPtr("Krume")));
  // A refusal must leave no trace: the count stays 1 and the parent has no link to a child that
  // was never made.
  EXPECT_EQ(1u, catalogue->count);
  EXPECT_EQ(0, a->first_child_id);
  calls.refuse = false;
  ASSERT_NE(nullptr, cf_category_add_child(a, AttrsPtr("Krume")));
  // Destroys the catalogue now, so that the destroy calls can be checked. Both lists read 1, 2:
  // the refused child was not recorded, and its id 2 went to the later one.
  catalogue.reset();
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), calls.created);
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), calls.destroyed);
}

TEST_F(CatalogueTest, RefusedAllocationsLeaveTheCatalogueAsItWas) {
  CataloguePtr catalogue = Make();
  ASSERT_NE(nullptr, cf_catalogue_add_top(catalogue.get(), AttrsPtr("Brot")));
  // Each round lets the add get further before an allocation is refused, until one succeeds. If
  // none of the four rounds does, the count is still 1 and the last check fails.
  for (int countdown = 0; countdown < 4; ++countdown) {
    allocator_.FailAfter(countdown);
    const cf_category_attrs wine = Attrs("Wein", "rot");
    cf_category* c = cf_catalogue_add_top(catalogue.get(), &wine);
    // Turns the refusals off again before anything else runs, so that they strike the add alone.
    allocator_.FailAfter(-1);
    if (c != nullptr) break;
    EXPECT_EQ(1u, catalogue->count) << countdown;
    // The new category must not be linked into the chain before all its memory is there; otherwise
    // the root would point to an id that doesn't exist.
    EXPECT_EQ(0, cf_catalogue_root(catalogue.get())->next_sibling_id);
  }
  EXPECT_EQ(2u, catalogue->count);
}

TEST_F(CatalogueTest, SaveNeedsAWritableStorageWithoutTheSections) {
  CataloguePtr catalogue = Make();
  StorageFixture fs(allocator_.record());
  fstorage* storage = fs.Create();
  ASSERT_EQ(0, cf_catalogue_save(catalogue.get(), storage));
  // The sections exist from the first save, and a save doesn't replace them.
  EXPECT_EQ(-1, cf_catalogue_save(catalogue.get(), storage));
  storage = fs.Reopen(Reopen::kReadOnly);
  EXPECT_EQ(-1, cf_catalogue_save(catalogue.get(), storage));
  CataloguePtr opened = Open(storage);
  ASSERT_NE(nullptr, opened);
  // A catalogue without categories is valid: it saves, opens with a count of 0 and has no root.
  EXPECT_EQ(0u, opened->count);
  EXPECT_EQ(nullptr, cf_catalogue_root(opened.get()));
}

// --- Damaged sections ---------------------------------------------------------------------------

void Add16(Bytes* b, uint16_t v) {
  // Stored numbers have their high byte first, so 0x0F30 becomes 0F 30. Add32 builds on this, and
  // 65536 becomes 00 01 00 00.
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void Add32(Bytes* b, uint32_t v) {
  Add16(b, static_cast<uint16_t>(v >> 16));
  Add16(b, static_cast<uint16_t>(v));
}

struct Rec {
  // The links hold ids, with 0 for none.
  uint16_t id, next, child;
  std::string name, text;
  // Extra bytes after the known parts, counted in the record's length so that the record stays
  // well formed.
  uint16_t surplus = 0;
  // Falsifies the stored length without adding or removing a byte, which is how the tests make a
  // record that disagrees with its contents.
  int length_delta = 0;
};

// The fixed parts take 32 bytes: length 2, id 2, three 32-bit values 12, two links 4, the lengths
// of text and name 4, and the term attributes 8. The length counts itself, so "Stadt" with the
// text "eine fremde" gives 32 + 11 + 5 = 48.
Bytes Record(const Rec& r) {
  Bytes b;
  Add16(&b, static_cast<uint16_t>(32 + r.text.size() + r.name.size() + r.surplus +
                                  r.length_delta));
  Add16(&b, r.id);
  Add32(&b, 0);
  Add32(&b, 40);
  Add32(&b, 95);
  Add16(&b, r.next);
  Add16(&b, r.child);
  Add16(&b, static_cast<uint16_t>(r.text.size()));
  b.insert(b.end(), r.text.begin(), r.text.end());
  Add16(&b, static_cast<uint16_t>(r.name.size()));
  b.insert(b.end(), r.name.begin(), r.name.end());
  Add16(&b, 0);
  Add16(&b, 0x0F30);
  Add16(&b, 1049);
  b.push_back(0);
  b.push_back(10);
  b.insert(b.end(), r.surplus, 0xEE);
  return b;
}

// The root and the count are given apart from the records so that a test can make them disagree.
// The head is 8 bytes, followed by an extension that starts with the root (2 bytes) and the count
// (4 bytes), hence the usual size of 6.
Bytes Section(uint16_t root, uint32_t count, const std::vector<Rec>& records,
              uint16_t extension = 6) {
  Bytes b = {'C', 'A', 'T', '1'};
  Add16(&b, 1);
  Add16(&b, extension);
  Add16(&b, root);
  Add32(&b, count);
  // Pads a longer extension with zeros, or cuts a shorter one. With 5 the section loses the last
  // byte of the count.
  b.resize(8 + extension, 0);
  for (const Rec& r : records) {
    const Bytes rec = Record(r);
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

// With an empty name this is exactly the 8-byte head, the smallest section that opens.
Bytes NameSection(const std::string& name) {
  Bytes b = {'C', 'C', 'C', '1'};
  Add16(&b, 1);
  Add16(&b, static_cast<uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// Stadt (1) has the child Bahnhof (2) and the sibling Höhle (3). The tests copy this sound tree
// and alter one thing, so each refusal has a single cause.
const std::vector<Rec> kThree = {{1, 3, 2, "Stadt", "eine fremde"}, {2, 0, 0, "Bahnhof", ""},
                                 {3, 0, 0, "Höhle", "dunkel"}};

TEST_F(CatalogueTest, WellFormedHandMadeSectionsOpen) {
  struct Case {
    const char* what;
    Bytes names, records;
    const char* path;
    uint16_t id;
  };
  std::vector<Rec> surplus = kThree;
  // Höhle stands behind the lengthened record, so it can be reached only if the reader moves on by
  // the stored length and not by the sum of the parts.
  surplus[1].surplus = 9;
  const std::vector<Case> cases = {
      {"three", NameSection("Bahnhof"), Section(1, 3, kThree), "Stadt/Bahnhof", 2},
      {"surplus record bytes are skipped", NameSection(""), Section(1, 3, surplus), "Höhle", 3},
      {"a longer header extension", NameSection("x"), Section(1, 3, kThree, 40), "Höhle", 3},
      {"the largest id 65535", NameSection("x"),
       Section(1, 2, {{1, 65535, 0, "a", ""}, {65535, 0, 0, "b", ""}}), "b", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageFixture fs(allocator_.record());
    fstorage* storage = fs.Create();
    StorageFixture::Put(storage, kNames, c.names);
    StorageFixture::Put(storage, kRecords, c.records);
    CataloguePtr opened = Open(storage);
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(c.id, Resolve(opened.get(), c.path));
    EXPECT_EQ(c.path, PathOf(cf_catalogue_find(opened.get(), c.id)));
  }
  // After the largest id 65535 no category can be added.
  StorageFixture fs(allocator_.record());
  fstorage* storage = fs.Create();
  StorageFixture::Put(storage, kNames, NameSection("x"));
  StorageFixture::Put(storage, kRecords,
                      Section(1, 2, {{1, 65535, 0, "a", ""}, {65535, 0, 0, "b", ""}}));
  CataloguePtr opened = Open(storage);
  ASSERT_NE(nullptr, opened);
  // Only two categories exist, but the next id would be 65536. What counts is the largest id, not
  // the number of categories.
  EXPECT_EQ(nullptr, cf_catalogue_add_top(opened.get(), AttrsPtr("c")));
  EXPECT_EQ(nullptr, cf_category_add_child(cf_catalogue_root(opened.get()), AttrsPtr("c")));
}

// Each case must be refused by the open itself. TearDown adds a second check: whatever a refused
// open had already allocated must have been released.
TEST_F(CatalogueTest, DamagedSectionsAreRefused) {
  struct Case {
    const char* what;
    Bytes names, records;
  };
  std::vector<Rec> empty_name = kThree;
  empty_name[2].name.clear();
  std::vector<Rec> past_end = kThree;
  // The last record takes 44 bytes and now claims 45, one more than the section holds.
  past_end[2].length_delta = 1;
  std::vector<Rec> too_short = kThree;
  // The middle record claims 38 bytes, while its fixed parts and the 7-byte name need 39.
  too_short[1].length_delta = -1;
  std::vector<Rec> sibling_loop = kThree;
  // Makes the chain 1, 3, 1 and so on. The child loop below does the same downwards, from 1 to 2
  // and back to 1.
  sibling_loop[2].next = 1;
  std::vector<Rec> child_loop = kThree;
  child_loop[1].child = 1;
  std::vector<Rec> twice = kThree;
  twice[1].next = 3;  // 3 is a sibling of 1 and of 2
  std::vector<Rec> dangling_child = kThree;
  dangling_child[1].child = 9;
  std::vector<Rec> dangling_sibling = kThree;
  dangling_sibling[2].next = 4;
  std::vector<Rec> descending = kThree;
  // The ids now run 1, 3, 2. Both links of record 1 still lead to existing records, so the order
  // is the only thing wrong.
  std::swap(descending[1].id, descending[2].id);
  std::vector<Rec> zero_id = kThree;
  zero_id[0].id = 0;
  Bytes bad_magic = Section(1, 3, kThree);
  bad_magic[3] = '2';
  Bytes bad_name_magic = NameSection("x");
  bad_name_magic[0] = 'c';
  Bytes bad_name_version = NameSection("x");
  bad_name_version[5] = 2;
  Bytes long_name = NameSection("x");
  // The name claims 5 bytes although only one follows.
  long_name[7] = 5;
  const Bytes good = Section(1, 3, kThree);
  Bytes short_names = NameSection("x");
  short_names.resize(7);
  Bytes long_extension = Section(1, 0, {});
  // The section ends after a 6-byte extension, one byte short of the 7 claimed here.
  long_extension[7] = 7;
  std::vector<Case> cases;
  auto add = [&](const char* what, const Bytes& names, const Bytes& records) {
    cases.push_back(Case{what, names, records});
  };
  add("records shorter than 8 bytes", NameSection("x"), Bytes(good.begin(), good.begin() + 7));
  add("names shorter than 8 bytes", short_names, good);
  add("bad records magic", NameSection("x"), bad_magic);
  add("bad names magic", bad_name_magic, good);
  add("names version 2", bad_name_version, good);
  add("name past the end", long_name, good);
  add("count over 65535", NameSection("x"), Section(1, 65536, kThree));
  add("count beyond the records", NameSection("x"), Section(1, 4, kThree));
  add("extension of 5", NameSection("x"), Section(1, 3, kThree, 5));
  add("extension past the end", NameSection("x"), long_extension);
  add("a record past the end", NameSection("x"), Section(1, 3, past_end));
  add("a record shorter than its parts", NameSection("x"), Section(1, 3, too_short));
  add("an empty name", NameSection("x"), Section(1, 3, empty_name));
  add("a sibling loop", NameSection("x"), Section(1, 3, sibling_loop));
  add("a child loop", NameSection("x"), Section(1, 3, child_loop));
  add("a category reached twice", NameSection("x"), Section(1, 3, twice));
  add("a child that does not exist", NameSection("x"), Section(1, 3, dangling_child));
  add("a sibling that does not exist", NameSection("x"), Section(1, 3, dangling_sibling));
  add("a root that does not exist", NameSection("x"), Section(7, 3, kThree));
  add("descending ids", NameSection("x"), Section(1, 3, descending));
  add("id 0", NameSection("x"), Section(1, 3, zero_id));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageFixture fs(allocator_.record());
    fstorage* storage = fs.Create();
    StorageFixture::Put(storage, kNames, c.names);
    StorageFixture::Put(storage, kRecords, c.records);
    EXPECT_EQ(nullptr, Open(storage));
  }
  // Missing sections set the storage's last error.
  StorageFixture fs(allocator_.record());
  fstorage* storage = fs.Create();
  // First both sections are missing, then only the records.
  EXPECT_EQ(nullptr, Open(storage));
  EXPECT_EQ(FSTORAGE_ERROR_NOSECTION, storage->last_error.load());
  StorageFixture::Put(storage, kNames, NameSection("x"));
  // Cleared so that the error left by the first open can't satisfy the second check.
  storage->last_error = 0;
  EXPECT_EQ(nullptr, Open(storage));
  EXPECT_EQ(FSTORAGE_ERROR_NOSECTION, storage->last_error.load());
}

// --- Merge --------------------------------------------------------------------------------------

struct Reported {
  // Collects what the merge reports, and holds the answer the callback gives: 0 lets the merge go
  // on, anything else stops it.
  std::vector<std::string> names;
  int answer = 0;
};

// Finds its Reported through the user pointer of the record, which every test using this callback
// must set. The name is copied into a std::string, so it stays valid after the call.
int OnMessage(cf_compile_error* record, const cf_compile_message* message) {
  auto* reported = static_cast<Reported*>(record->user);
  EXPECT_EQ(9u, message->code);
  EXPECT_EQ(2u, message->kind);
  EXPECT_EQ(2, message->detail);
  EXPECT_EQ(0u, message->line);
  reported->names.push_back(message->text);
  return reported->answer;
}

// Every category of a catalogue by path, with its limit.
std::map<std::string, uint32_t> Tree(cf_catalogue* catalogue) {
  // Keyed by path and not by id, so two catalogues compare equal even if their ids were given out
  // differently.
  std::map<std::string, uint32_t> tree;
  for (uint64_t i = 0; i < catalogue->count; ++i) {
    tree[PathOf(catalogue->items[i])] = catalogue->items[i]->limit;
  }
  return tree;
}

TEST_F(CatalogueTest, MergeCopiesMapsAndReportsDifferences) {
  std::vector<std::string> paths = RealPaths();
  // Relies on there being at least 120 paths. With fewer, resize would append empty ones, for
  // which AddPath returns null, and the test would fail.
  paths.resize(120);
  CataloguePtr src = Make();
  for (const std::string& p : paths) ASSERT_NE(nullptr, AddPath(src.get(), p));
  Reported reported;
  // Zeroed at the start, so the later check for code 0 shows that the merge wrote no message into
  // the record.
  cf_compile_error error{};
  error.user = &reported;
  error.on_message = OnMessage;

  auto check_map = [&](cf_catalogue* dst, const cf_category_id_map& map) {
    // One entry for each source category, no more and no fewer. Ids may differ between the two
    // trees, so each pair is compared by its path.
    ASSERT_EQ(src->count, map.count);
    for (uint64_t i = 0; i < src->count; ++i) {
      const cf_category* s = src->items[i];
      const uint16_t d = cf_id_map_lookup(&map, s->id);
      ASSERT_NE(0, d);
      EXPECT_EQ(PathOf(const_cast<cf_category*>(s)), PathOf(cf_catalogue_find(dst, d)));
    }
  };

  // Into an empty catalogue: the whole tree, every id mapped.
  CataloguePtr empty = Make();
  cf_category_id_map map;
  cf_id_map_init(&map, allocator_.record());
  ASSERT_EQ(0, cf_catalogue_merge(empty.get(), src.get(), &map, &error));
  EXPECT_EQ(Tree(src.get()), Tree(empty.get()));
  check_map(empty.get(), map);
  cf_id_map_free(&map);

  // Into itself and into an equal tree: identity or equal paths, nothing reported.
  cf_id_map_init(&map, allocator_.record());
  ASSERT_EQ(0, cf_catalogue_merge(src.get(), src.get(), &map, &error));
  // Merged into itself, each category is its own counterpart, so source and destination ids must
  // be the same.
  for (uint64_t i = 0; i < map.count; ++i) EXPECT_EQ(map.items[i].source, map.items[i].destination);
  check_map(src.get(), map);
  cf_id_map_free(&map);
  cf_id_map_init(&map, allocator_.record());
  ASSERT_EQ(0, cf_catalogue_merge(empty.get(), src.get(), &map, &error));
  check_map(empty.get(), map);
  cf_id_map_free(&map);
  EXPECT_TRUE(reported.names.empty());
  // The second merge into an equal tree must find every category and add none.
  EXPECT_EQ(src->count, empty->count);

  // A differing limit: reported once, Dst's value kept, the merge goes on.
  cf_category* changed = cf_catalogue_find(empty.get(), src->items[5]->id);
  // Changed directly in the destination, from the default 40, so exactly one category differs
  // between the trees.
  changed->limit = 77;
  const std::string name = changed->name;
  ASSERT_EQ(0, cf_catalogue_merge(empty.get(), src.get(), nullptr, &error));
  // Nothing but the changed category may be reported, and the callback's 0 lets the merge return
  // success.
  EXPECT_EQ(std::vector<std::string>{name}, reported.names);
  EXPECT_EQ(77u, changed->limit);
  EXPECT_EQ(0u, error.message.code);

  // A callback answering non-zero stops the merge with the message in the record.
  reported = Reported{{}, 1};
  cf_category_attrs extra = Attrs("Zusatz");
  // Added to the source alone, so the final merge has something left to bring over once it is no
  // longer stopped.
  ASSERT_NE(nullptr, cf_catalogue_add_top(src.get(), &extra));
  const uint64_t before = empty->count;
  EXPECT_EQ(-1, cf_catalogue_merge(empty.get(), src.get(), nullptr, &error));
  EXPECT_EQ(1u, reported.names.size());
  EXPECT_EQ(9u, error.message.code);
  EXPECT_EQ(2u, error.message.kind);
  EXPECT_EQ(2, error.message.detail);
  EXPECT_EQ(name, error.message.text);
  // The stopped merge may have added the one new category or not, depending on whether it came
  // before the differing one. Either is accepted.
  EXPECT_LE(empty->count, before + 1);
  // Without a callback differences are not reported and the merge completes.
  EXPECT_EQ(0, cf_catalogue_merge(empty.get(), src.get(), nullptr, nullptr));
  EXPECT_NE(0, Resolve(empty.get(), "Zusatz"));
}

TEST_F(CatalogueTest, MergedNamesAreCutInTheMessage) {
  const std::string name(600, 'N');
  CataloguePtr a = Make(), b = Make();
  cf_category_attrs attrs = Attrs(name.c_str());
  ASSERT_NE(nullptr, cf_catalogue_add_top(a.get(), &attrs));
  // The same name with a threshold of 50 instead of 95 makes the two categories counterparts that
  // differ, which is what triggers the message.
  attrs.threshold_percent = 50;
  ASSERT_NE(nullptr, cf_catalogue_add_top(b.get(), &attrs));
  // The answer 1 stops the merge, and only then does the message stay in the record to be read
  // afterwards.
  Reported reported{{}, 1};
  cf_compile_error error{};
  error.user = &reported;
  error.on_message = OnMessage;
  EXPECT_EQ(-1, cf_catalogue_merge(a.get(), b.get(), nullptr, &error));
  // The message holds the first 511 of the 600 bytes; the category's own name isn't limited by
  // this.
  EXPECT_EQ(name.substr(0, 511), error.message.text);
}

}  // namespace
