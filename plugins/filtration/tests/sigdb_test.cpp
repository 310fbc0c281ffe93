// The signature database over real prose: samples saved and reopened in both forms, near-
// duplicate lookups, the fingerprint rules on crafted word lists, merges, the sample-text
// store and damaged sections.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codec/md5.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/signatures/sample_texts.h"
#include "plugins/filtration/signatures/sigdb.h"
#include "plugins/filtration/signatures/sigdb_internal.h"
#include "plugins/filtration/tests/fingerprint_reference.h"
#include "plugins/filtration/tests/storage_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration_test::Bytes;
using filtration_test::Reopen;
using filtration_test::StorageFixture;
using filtration_test::TxMorph;
using namespace filtration;

// One-entry language list given both to lp_create and to lp_word_lookup, so a word looked up by
// hand in a test is sought in the same languages the processor was created for.
constexpr int32_t kAll[] = {kLpAllLanguages};

// The sayings of a fortune file, each with at least min_words words.
std::vector<std::string> Sayings(const std::string& path, size_t limit, size_t min_words = 12) {
  // An unreadable file fails the test but does not stop it here, because a gtest ASSERT cannot be
  // used in a function that returns a value. The caller then gets an empty list, which is why the
  // fixture asserts the sizes it needs.
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path << " (fortunes-ru and fortunes-de come from scripts/setup)";
  std::vector<std::string> out;
  std::string line, current;
  // Ends the saying gathered so far. The text is cleared whether or not it was long enough,
  // otherwise a short saying would run into the next one and the two would be counted as one.
  auto flush = [&] {
    std::istringstream words(current);
    size_t n = 0;
    for (std::string w; words >> w;) ++n;
    if (n >= min_words) out.push_back(current);
    current.clear();
  };
  // The limit is tested before the read, so no further line is taken once enough sayings are held.
  while (out.size() < limit && std::getline(in, line)) {
    if (line == "%") {
      flush();
    } else {
      current += line + "\n";
    }
  }
  // The last saying may have no "%" line after it. If the file does end in "%", the pending text
  // is empty, counts 0 words and is dropped by any min_words above 0.
  if (out.size() < limit) flush();
  return out;
}

// Opened in binary mode so that CRLF pairs reach the tests unchanged; the message test looks for
// them to find the end of the headers. A missing file gives a failed expectation and an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A text with its third and sixth words replaced by others.
std::string NearDuplicate(const std::string& text) {
  // The word is picked by its position modulo 6 and only positions 2 and 5 are replaced, so "a b c
  // d e f g" becomes "a b Laterne d e Spaziergang g ". All runs of white space, line ends
  // included, turn into one space, and a text of fewer than six words gets fewer replacements.
  static const char* const kOthers[] = {"Zwischenzeit", "Feldweg", "Laterne", "Backofen",
                                        "Gewitter", "Spaziergang"};
  std::istringstream in(text);
  std::string out;
  int i = 0;
  for (std::string w; in >> w; ++i) out += (i == 2 || i == 5 ? std::string(kOthers[i % 6]) : w) + " ";
  return out;
}

// Lets a unique_ptr own a database. Databases held in a test body are gone before TearDown counts
// the live blocks, and a null result of a failed open or create is not passed to sigdb_destroy.
struct DbDeleter {
  void operator()(sigdb* db) const { sigdb_destroy(db); }
};
using DbPtr = std::unique_ptr<sigdb, DbDeleter>;

// The samples and postings of a database, for comparisons.
struct Contents {
  // The raw bytes of each sample record in index order, so two databases compare equal only if
  // their samples have the same numbers too.
  std::vector<std::vector<uint8_t>> samples;
  // For each word id, as the database compares it, the pairs that sigdb_postings reports, in the
  // order it reports them. A different order of the same pairs counts as a difference.
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> postings;
  bool operator==(const Contents&) const = default;
};

// Base of the database tests. Processors, word lists and the fingerprints made through Print
// belong to the fixture, which releases them in TearDown and then requires that the tracking
// allocator holds nothing. Whatever a test makes by calling the library directly, it must release
// itself.
class SigdbTest : public ::testing::Test {
 protected:
  // The count of live blocks has to come last, after everything the fixture owns is gone; a block
  // still alive at that point is a leak in the library or in the test. Tests may already have
  // emptied some of these lists, which does no harm because each is cleared when its contents are
  // freed.
  void TearDown() override {
    FreePrints();
    results_.clear();
    for (cf_lingproc* p : processors_) lp_destroy(p);
    processors_.clear();
    EXPECT_EQ(0u, allocator_.live());
  }

  // Makes a processor that lives until TearDown. The result is null if cf_lingproc_create fails,
  // so callers assert on it before use.
  cf_lingproc* Processor() {
    lp_settings settings;
    lp_init_default_config(&settings);
    settings.flags = 0x7900;
    cf_lingproc* p = cf_lingproc_create(allocator_.record(), TxMorph::Context(), &settings);
    if (p == nullptr) return nullptr;
    // Recorded before lp_create runs, so a processor whose creation fails halfway is still
    // destroyed with the others.
    processors_.push_back(p);
    lp_create_config config{};
    config.module_selection = 2;
    config.utf8 = true;
    EXPECT_EQ(0, lp_create(p, &config, kAll));
    return p;
  }

  // The word list of a text; the first subject_length bytes are the subject.
  lp_result* Words(cf_lingproc* p, const std::string& text, uint64_t subject_length = 0) {
    // The list is held through a unique_ptr, so the raw pointer returned below stays valid while
    // later calls make the vector grow. It ends at results_.clear() or TearDown.
    results_.push_back(std::make_unique<lp_result>(allocator_.record()));
    lp_document document(allocator_.record());
    EXPECT_EQ(0, lp_document_add(&document, text.data(), static_cast<int64_t>(text.size()), true));
    if (subject_length > 0) {
      // Kind 2 marks the subject, here as a byte range from the start of the text. For "Angebot
      // 12345 ..." a length of 13 covers both words: 7 letters, a space and 5 digits. With length
      // 0 no span is added and the document has no subject.
      EXPECT_EQ(0, document.spans.push_back(cf_span{2, 0, 0, subject_length}));
    }
    EXPECT_EQ(0, lp_process(p, &document, results_.back().get()));
    return results_.back().get();
  }

  // A word list of given ids, one per word.
  lp_result* Crafted(const std::vector<uint32_t>& ids) {
    results_.push_back(std::make_unique<lp_result>(allocator_.record()));
    lp_result* r = results_.back().get();
    // Entry i points at id i and spans one id, so three ids give the entries {0,1}, {1,1} and
    // {2,1}. No marks are set, which means a crafted list has no subject.
    for (uint64_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(r->ids.Append(&ids[i], 1));
      const lp_token_entry e{i, 1};
      EXPECT_TRUE(r->entries.Append(&e, 1));
    }
    return r;
  }

  // Makes a fingerprint that the fixture frees. It must not also be given to
  // sigdb_free_fingerprint, as FreePrints would then free it a second time. A null result, the
  // answer for too few content words, is returned but not recorded.
  cf_fingerprint* Print(sigdb* db, const lp_result* words, uint32_t flags = 0) {
    cf_fingerprint* f = sigdb_fingerprint(db, words, flags);
    if (f != nullptr) prints_.push_back(f);
    return f;
  }

  // The 16 bytes serve as the sample's id, which the lookup tests compare with the sample_id of a
  // hit to tell which text was found.
  static std::vector<uint8_t> Md5(const std::string& text) {
    std::vector<uint8_t> digest(16);
    MD5Digest(text.data(), static_cast<uint32_t>(text.size()), digest.data());
    return digest;
  }

  // Adds a text as a sample: its index, or -1 without a fingerprint.
  int64_t Add(sigdb* db, cf_lingproc* p, const std::string& text, uint64_t category) {
    cf_fingerprint* f = Print(db, Words(p, text));
    if (f == nullptr) return -1;
    uint64_t index = 0;
    // The digest is a temporary that lives until the end of this full expression, so its pointer
    // is good for the call but must not be kept by the caller afterwards.
    EXPECT_EQ(0, sigdb_add_sample(db, f, category, Md5(text).data(), &index));
    return static_cast<int64_t>(index);
  }

  // Takes a database apart into comparable values: first every sample record, then the postings of
  // every word. It reads the database's internals to learn which words exist, as sigdb_postings
  // has to be asked for one id at a time.
  static Contents Read(const sigdb* db) {
    Contents c;
    for (uint64_t i = 0; i < sigdb_sample_count(db); ++i) {
      sigdb_docinfo d;
      EXPECT_TRUE(sigdb_sample(db, i, &d));
      const auto* b = reinterpret_cast<const uint8_t*>(&d);
      c.samples.emplace_back(b, b + sizeof d);
    }
    // Every word of every sample: the ids come from the postings of the index and the tree.
    // Keyed as compared: a tree node may hold another spelling of a stored record's id.
    std::set<uint32_t> ids;
    // A word may be in the index, in the tree or in both. Gathering the ids in a set first means
    // each word is queried once, so its postings are not collected twice.
    for (uint64_t i = 0; i < db->index_count; ++i) {
      ids.insert(CompareKey(db, ReadIndexRecord(db->index, i).id));
    }
    // Words added since the database was opened or created are found here. Without this loop a
    // database that has grown would compare equal to one lacking those words.
    for (uint64_t i = 0; i < db->tree.nodes; ++i) {
      ids.insert(CompareKey(db, db->tree.Node(static_cast<int32_t>(i)).key));
    }
    for (uint32_t id : ids) {
      auto& list = c.postings[id];
      // A lambda without captures converts to the plain function pointer the call takes, so the
      // list to fill travels through the user pointer. The list was created just before, so a word
      // without postings still shows up, with an empty list.
      sigdb_postings(db, id, [](uint64_t s, uint64_t o, void* u) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(u)->push_back({s, o});
      }, &list);
    }
    return c;
  }

  // Fingerprints outlive their databases here: freed through the allocator they share.
  void FreePrints() {
    // The two arrays are freed before the record that points to them. This bypasses
    // sigdb_free_fingerprint, which needs a database, and so depends on the fingerprint being
    // exactly these three blocks.
    for (cf_fingerprint* f : prints_) {
      ZAQFree(allocator_.record(), f->word_entries);
      ZAQFree(allocator_.record(), f->numbers);
      ZAQFree(allocator_.record(), f);
    }
    // Without this, the next call, at the latest the one in TearDown, would free the same
    // fingerprints again.
    prints_.clear();
  }

  // Declared first and so destroyed last: the members below hold memory that came from it.
  TrackingAllocator allocator_;
  // Processors to destroy at the end of the test. One obtained by other means than Processor(),
  // such as lp_open, has to be added by hand.
  std::vector<cf_lingproc*> processors_;
  // Word lists handed out by Words and Crafted; clearing this invalidates the pointers those
  // methods returned.
  std::vector<std::unique_ptr<lp_result>> results_;
  // Fingerprints made through Print, freed by FreePrints without regard to whether their database
  // still exists.
  std::vector<cf_fingerprint*> prints_;
};

const std::string kFortunes = "/usr/share/games/fortunes/";

TEST_F(SigdbTest, DefaultStopWordsComeFromTheProcessor) {
  EXPECT_EQ(442u, DefaultStopWordCount());
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  // Filling the default stop words runs the processor inside sigdb_create; the comparison after
  // the create shows that its flags are back to what the caller had set.
  const uint32_t flags = lp_flags(p);
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, p));
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(flags, lp_flags(p));
  // The list has 442 words, but this asks for 400 or more entries, leaving room for a count of ids
  // that is not the same as the count of words.
  EXPECT_GE(sigdb_stop_word_count(db.get()), 400u);
  for (const char* word : {"the", "without", "которыми", "я"}) {
    uint32_t ids[16];
    // The length -1 means a zero-terminated word. Of the ids returned, the test asks for the first
    // to be a stop word.
    const int n = lp_word_lookup(p, ids, 16, word, -1, kAll);
    ASSERT_GT(n, 0) << word;
    EXPECT_TRUE(sigdb_is_stop_word(db.get(), ids[0])) << word;
  }
  // The defaults used when no configuration is passed. Other tests here build on them: six words
  // are too few because min_words is 7.
  const sigdb_config* c = sigdb_configuration(db.get());
  EXPECT_EQ(7u, c->min_words);
  EXPECT_EQ(50u, c->window);
  EXPECT_DOUBLE_EQ(0.2, c->power);
  EXPECT_DOUBLE_EQ(0.2, c->tolerance1);
}

TEST_F(SigdbTest, StopMembershipIgnoresOnlyTheCaseBits) {
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  // Three ids with different top digits, 3, 0 and 2. The probe 0x3C001234 is the first with
  // 0x0C000000 set and must match, and 0x04000077 is the second with bit 26 set. 0x30041234
  // differs from the first in bit 18, which is not ignored for such an id, and 0x20000006 is
  // simply another number.
  const uint32_t stop[] = {0x30001234u, 0x00000077u, 0x20000005u};
  ASSERT_EQ(0, sigdb_add_stop_words(db.get(), stop, 3));
  EXPECT_TRUE(sigdb_is_stop_word(db.get(), 0x30001234u));
  EXPECT_TRUE(sigdb_is_stop_word(db.get(), 0x3C001234u));   // bits 26 and 27
  EXPECT_FALSE(sigdb_is_stop_word(db.get(), 0x30041234u));  // bit 18 of a tag-3 id
  EXPECT_TRUE(sigdb_is_stop_word(db.get(), 0x04000077u));
  EXPECT_FALSE(sigdb_is_stop_word(db.get(), 0x20000006u));
}

// Adds real Russian and German prose to the base fixture: 40 sayings of each language, all
// processed by one shared processor so that their word ids agree across databases.
class SigdbRealTest : public SigdbTest {
 protected:
  // An assertion that fails here keeps the test body from running, so the tests may index both
  // lists up to 39. The minimum of 25 words leaves most sayings well above the 7 content words a
  // fingerprint needs once stop words are set aside.
  void SetUp() override {
    p_ = Processor();
    ASSERT_NE(nullptr, p_);
    ru_ = Sayings(kFortunes + "ru/love", 40, 25);
    de_ = Sayings(kFortunes + "de/witze", 40, 25);
    ASSERT_EQ(40u, ru_.size());
    ASSERT_EQ(40u, de_.size());
  }

  // Russian sayings in categories 1-4, German ones in 5-8.
  DbPtr Built() {
    DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, p_));
    // The two languages alternate in sample order. Number 6, for example, goes to category 3 in
    // Russian and 7 in German. The result of Add is ignored, as a saying without a fingerprint
    // just does not become a sample; tests therefore take the count from the database instead of
    // assuming 80.
    for (size_t i = 0; i < 40; ++i) {
      Add(db.get(), p_, ru_[i], 1 + i % 4);
      Add(db.get(), p_, de_[i], 5 + i % 4);
    }
    return db;
  }

  cf_lingproc* p_ = nullptr;
  std::vector<std::string> ru_, de_;
};

TEST_F(SigdbRealTest, NearDuplicatesHitTheirSampleAndUnrelatedTextsNothing) {
  DbPtr db = Built();
  ASSERT_GT(sigdb_sample_count(db.get()), 60u);
  int checked = 0;
  // Steps of 3 against categories that repeat every 4 reach all four categories of each language:
  // i = 0, 3, 6, 9 gives remainders 0, 3, 2, 1.
  for (size_t i = 0; i < 40; i += 3) {
    for (const std::string* text : {&ru_[i], &de_[i]}) {
      cf_fingerprint* f = Print(db.get(), Words(p_, NearDuplicate(*text)));
      // Replacing two words can leave too few content words, in which case there is nothing to
      // look up. The counter after the loop makes sure this does not skip nearly everything.
      if (f == nullptr) continue;
      cf_signature_hits* hits = sigdb_lookup(db.get(), f, nullptr);
      ASSERT_NE(nullptr, hits);
      // The same rule as in Built, so for i = 3 the German text is expected in category 5 + 3 = 8.
      const uint64_t category = (text == &ru_[i] ? 1 : 5) + i % 4;
      const cf_signature_hit* best = nullptr;
      for (uint64_t h = 0; h < hits->count; ++h) {
        // Hits come in strictly rising category order, which also proves that no category appears
        // twice. Since the order says nothing about similarity, the best hit has to be searched
        // for.
        if (h > 0) {
          EXPECT_LT(hits->items[h - 1].category_id, hits->items[h].category_id);
        }
        if (best == nullptr || hits->items[h].similarity > best->similarity) best = &hits->items[h];
      }
      EXPECT_NE(nullptr, best) << *text;
      if (best != nullptr) {
        EXPECT_EQ(category, best->category_id) << *text;
        // The digest is of the unchanged saying, not of the altered text that was looked up: the
        // hit must name the stored original.
        EXPECT_EQ(0, std::memcmp(Md5(*text).data(), best->sample_id, 16));
        // Two words were replaced, so the match may not be reported as perfect.
        EXPECT_LT(best->similarity, 1.0);
      }
      cf_signature_hits_free(hits);
      ++checked;
    }
  }
  // Guards against a run in which almost every text was skipped and the loop proved nothing.
  EXPECT_GT(checked, 10);
  const std::string unrelated = ReadFile(FILTRATION_TEST_DATA_DIR "/prose_en.txt");
  cf_fingerprint* f = Print(db.get(), Words(p_, unrelated));
  ASSERT_NE(nullptr, f);
  cf_signature_hits* hits = sigdb_lookup(db.get(), f, nullptr);
  ASSERT_NE(nullptr, hits);
  // Finding nothing gives an empty list, not a null pointer; null is left for failure. The list
  // has its room for 100 hits even then and must still be freed.
  EXPECT_EQ(0u, hits->count);
  EXPECT_EQ(100u, hits->capacity);
  cf_signature_hits_free(hits);
}

TEST_F(SigdbRealTest, BothFormsReopenWithTheSameSamplesAndPostings) {
  DbPtr db = Built();
  const Contents built = Read(db.get());
  StorageFixture fs(allocator_.record());
  ASSERT_NE(nullptr, fs.Create());
  ASSERT_EQ(0, sigdb_save(db.get(), fs.get(), kSigFormPortable));
  // The native index must not appear in a portable base, where the postings are stored in the
  // streamed section instead.
  EXPECT_EQ(nullptr, fstorage_get_section(fs.get(), kSigIndexSection));
  fstorage* s = fs.Reopen(Reopen::kReadOnly);
  DbPtr portable(sigdb_open(allocator_.record(), nullptr, s, kSigReadOnly, p_));
  ASSERT_NE(nullptr, portable);
  EXPECT_TRUE(built == Read(portable.get()));
  // Portable samples have to be converted on opening, so they live in memory of the database's
  // own.
  EXPECT_FALSE(sigdb_samples_in_place(portable.get()));

  // Native: used in place until the first sample is added.
  StorageFixture native(allocator_.record());
  ASSERT_NE(nullptr, native.Create());
  // Saved from the database just read from the portable form, not from the built one. Comparing
  // the result with the built contents therefore checks both conversions in a row.
  ASSERT_EQ(0, sigdb_save(portable.get(), native.get(), kSigFormNative));
  // Each pass adds a sample but does not save, so the next one finds the stored base unchanged.
  // The database also ends with its pass, before the storage whose bytes it uses in place is
  // reopened.
  for (Reopen how : {Reopen::kMapped, Reopen::kMemory, Reopen::kReadWrite}) {
    fstorage* n = native.Reopen(how);
    ASSERT_NE(nullptr, n);
    DbPtr in_place(sigdb_open(allocator_.record(), nullptr, n, kSigWritable, p_));
    ASSERT_NE(nullptr, in_place) << filtration_test::ReopenName(how);
    EXPECT_TRUE(built == Read(in_place.get()));
    EXPECT_TRUE(sigdb_samples_in_place(in_place.get()));
    // Zero means that no sample memory has been allocated while the stored records are used
    // directly.
    EXPECT_EQ(0u, sigdb_samples_capacity(in_place.get()));
    const uint64_t count = sigdb_sample_count(in_place.get());
    ASSERT_GE(Add(in_place.get(), p_, ru_[0], 9), 0);
    EXPECT_FALSE(sigdb_samples_in_place(in_place.get()));
    // The first added sample moves the records into owned memory, sized to the next multiple of
    // 512 above the old count: 80 samples give room for 512, and exactly 512 would give 1024. That
    // leaves space for the new sample in either case.
    EXPECT_EQ((count / 512 + 1) * 512, sigdb_samples_capacity(in_place.get()));
    EXPECT_EQ(count + 1, sigdb_sample_count(in_place.get()));
    FreePrints();
  }

  // A portable save over native sections removes them, and the open reads the new index.
  fstorage* n = native.get();
  ASSERT_NE(nullptr, fstorage_get_section(n, kSigIndexSection));
  DbPtr grown(sigdb_open(allocator_.record(), nullptr, n, kSigWritable, p_));
  ASSERT_NE(nullptr, grown);
  ASSERT_GE(Add(grown.get(), p_, de_[1], 9), 0);
  // Taken before the save, so it holds the added sample and serves as the reference for the
  // reopened base.
  const Contents more = Read(grown.get());
  ASSERT_EQ(0, sigdb_save(grown.get(), n, kSigFormPortable));
  // Closed before the storage beneath it is reopened, since an opened database may still be using
  // sections of it.
  grown.reset();
  FreePrints();
  // Were the old native sections left beside the new streamed one, the next open could pick up an
  // index without the added sample.
  EXPECT_EQ(nullptr, fstorage_get_section(n, kSigIndexSection));
  EXPECT_EQ(nullptr, fstorage_get_section(n, kSigPostingsSection));
  n = native.Reopen(Reopen::kReadOnly);
  DbPtr again(sigdb_open(allocator_.record(), nullptr, n, kSigReadOnly, p_));
  ASSERT_NE(nullptr, again);
  EXPECT_TRUE(more == Read(again.get()));
  EXPECT_EQ(-1, sigdb_add_sample(again.get(), nullptr, 1, nullptr, nullptr));
}

TEST_F(SigdbRealTest, MergeRenumbersCategoriesAndReidentifiesWords) {
  // The destination's dictionaries learn other words first: the same words get other ids.
  cf_lingproc* other = Processor();
  ASSERT_NE(nullptr, other);
  DbPtr dst(sigdb_create(allocator_.record(), nullptr, nullptr, other));
  // Sayings 20 to 39 are processed first, so this processor has numbered many words before it
  // meets those of sayings 0 to 9, which the source database holds.
  for (size_t i = 20; i < 40; ++i) {
    Add(dst.get(), other, ru_[i], 7);
    Add(dst.get(), other, de_[i], 7);
  }
  const uint64_t before = sigdb_sample_count(dst.get());
  DbPtr src(sigdb_create(allocator_.record(), nullptr, nullptr, p_));
  // Categories 1 and 2 alternate, which the map further down turns into 11 and 12.
  for (size_t i = 0; i < 10; ++i) Add(src.get(), p_, ru_[i], 1 + i % 2);
  {
    // Checks the premise of the test: a word of at least 12 bytes, six Cyrillic letters in UTF-8,
    // must have different ids in the two processors. If the ids agreed, a merge that copied them
    // unchanged would pass as well.
    std::istringstream in(ru_[0]);
    std::string word;
    while (in >> word && word.size() < 12) {
    }
    uint32_t a[16], b[16];
    ASSERT_GT(lp_word_lookup(p_, a, 16, word.data(), -1, kAll), 0);
    ASSERT_GT(lp_word_lookup(other, b, 16, word.data(), -1, kAll), 0);
    EXPECT_NE(a[0] & kWordIdMask, b[0] & kWordIdMask) << word;
  }
  cf_category_id_map map;
  cf_id_map_init(&map, allocator_.record());
  ASSERT_EQ(0, cf_id_map_add(&map, 1, 11));
  ASSERT_EQ(0, cf_id_map_add(&map, 2, 12));
  // Sorted after the last addition and before the merge looks categories up in it.
  cf_id_map_sort(&map);
  ASSERT_EQ(0, sigdb_merge(dst.get(), src.get(), &map));
  cf_id_map_free(&map);
  // No sample may be dropped or joined with another, even though the two databases hold texts of
  // the same collection.
  EXPECT_EQ(before + sigdb_sample_count(src.get()), sigdb_sample_count(dst.get()));
  // The merged samples are found through the destination's own word ids.
  for (size_t i = 0; i < 10; ++i) {
    // Processed with the destination's processor, whose ids the merged postings must now use. With
    // the source's ids left in place these lookups would miss or hit the wrong words.
    cf_fingerprint* f = Print(dst.get(), Words(other, ru_[i]));
    ASSERT_NE(nullptr, f);
    cf_signature_hits* hits = sigdb_lookup(dst.get(), f, nullptr);
    ASSERT_NE(nullptr, hits);
    // More than one hit is allowed, because the destination's own samples in category 7 may also
    // resemble the text.
    ASSERT_GE(hits->count, 1u) << ru_[i];
    const cf_signature_hit* best = &hits->items[0];
    for (uint64_t h = 1; h < hits->count; ++h) {
      if (hits->items[h].similarity > best->similarity) best = &hits->items[h];
    }
    // Source category 1 + i % 2 through the map: for i = 3 that is category 2, now 12, which
    // equals 11 + 1.
    EXPECT_EQ(11 + i % 2, best->category_id);
    // The text is the very one that was stored, so the similarity is 1 apart from rounding.
    EXPECT_NEAR(1.0, best->similarity, 1e-9);
    EXPECT_EQ(0, std::memcmp(Md5(ru_[i]).data(), best->sample_id, 16));
    cf_signature_hits_free(hits);
  }
}

TEST_F(SigdbTest, MergeKeepsTheSampleLimit) {
  // Destinations of 65530 and 65525 samples, as native sections.
  for (const auto& [count, result] : {std::pair{65530u, -1}, std::pair{65525u, 0}}) {
    StorageFixture fs(allocator_.record());
    ASSERT_NE(nullptr, fs.Create());
    DbPtr empty(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
    // An empty database is saved first to provide the other sections an open needs; then its
    // samples section is replaced.
    ASSERT_EQ(0, sigdb_save(empty.get(), fs.get(), kSigFormNative));
    // A 12-byte header followed by 64 bytes for each sample, all zero except the count. Building
    // the section directly avoids adding some 65000 samples one by one.
    Bytes samples(12 + 64 * uint64_t{count});
    // The count is big-endian in bytes 8 to 11. 65530 is 0xFFFA, so byte 10 gets 0xFF and byte 11
    // gets 0xFA; both counts fit in these two bytes.
    samples[11] = static_cast<uint8_t>(count);
    samples[10] = static_cast<uint8_t>(count >> 8);
    StorageFixture::Put(fs.get(), kSigSamplesSection, samples);
    DbPtr dst(sigdb_open(allocator_.record(), nullptr, fs.get(), kSigWritable, nullptr));
    ASSERT_NE(nullptr, dst);
    ASSERT_EQ(count, sigdb_sample_count(dst.get()));
    DbPtr src(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 8; ++i) ids.push_back(0x30000100u + i);
    cf_fingerprint* f = Print(src.get(), Crafted(ids));
    ASSERT_NE(nullptr, f);
    // The same fingerprint is added ten times. Equal samples are not joined, so the source really
    // holds ten.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, sigdb_add_sample(src.get(), f, 3, nullptr, nullptr));
    EXPECT_EQ(result, sigdb_merge(dst.get(), src.get(), nullptr)) << count;
    // A refused merge must leave the destination as it was, with no part of the source already
    // added.
    EXPECT_EQ(result == 0 ? 65535u : count, sigdb_sample_count(dst.get()));
    FreePrints();
  }
}

// --- Fingerprint rules on crafted word lists ----------------------------------------------

std::vector<uint32_t> Ids(uint32_t first, uint32_t n) {
  std::vector<uint32_t> ids;
  // Ids(1, 3) gives 0x30000001 to 0x30000003. The tests rely on the top digit: 3 counts as a word,
  // 2 as a number and 1 as punctuation.
  for (uint32_t i = 0; i < n; ++i) ids.push_back(0x30000000u + first + i);
  return ids;
}

TEST_F(SigdbTest, FingerprintKeepsTheWindowShare) {
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  std::vector<uint32_t> ids = Ids(1, 180);
  // Twenty numbers join the 180 words, giving 200 different ids that occur once each.
  for (uint32_t i = 0; i < 20; ++i) ids.push_back(0x20000000u + 1000 + i);
  cf_fingerprint* f = Print(db.get(), Crafted(ids));
  ASSERT_NE(nullptr, f);
  // The fingerprint keeps 91 of the 180 words and 9 of the 20 numbers, 100 entries in all. The
  // totals below it still describe the whole document: 200 words, 200 of them distinct.
  EXPECT_EQ(91u, f->word_count);
  EXPECT_EQ(9u, f->number_count);
  EXPECT_EQ(200u, f->distinct);
  EXPECT_EQ(200u, f->words);
  EXPECT_DOUBLE_EQ(100.0, f->norm);
  // With this flag nothing is cut, so all 180 words and all 20 numbers are present.
  cf_fingerprint* all = Print(db.get(), Crafted(ids), kFingerprintKeepAll);
  ASSERT_NE(nullptr, all);
  EXPECT_EQ(180u, all->word_count);
  EXPECT_EQ(20u, all->number_count);
  // Too few content words give no fingerprint.
  EXPECT_EQ(nullptr, sigdb_fingerprint(db.get(), Crafted(Ids(1, 6)), 0));
}

TEST_F(SigdbTest, PlaceholdersAbsorbMissingWords) {
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  std::vector<uint32_t> sample = Ids(1, 10);
  for (char c : {'<', '?', '?', '?', '>'}) sample.push_back(0x10000000u | static_cast<uint8_t>(c));
  cf_fingerprint* s = Print(db.get(), Crafted(sample));
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(3u, s->placeholders);
  EXPECT_EQ(10u, s->words);
  // Three words more than the sample: inside tolerance only through the placeholders. A
  // lookup before the sample comes makes the lookup's per-sample data, which the add extends.
  ASSERT_EQ(0, sigdb_add_sample(db.get(), Print(db.get(), Crafted(Ids(100, 12))), 5, nullptr,
                                nullptr));
  // Words 1 to 13 are the sample's ten and three more, exactly as many as its placeholders can
  // stand for.
  cf_fingerprint* d = Print(db.get(), Crafted(Ids(1, 13)));
  ASSERT_NE(nullptr, d);
  cf_signature_hits* hits = sigdb_lookup(db.get(), d, nullptr);
  ASSERT_NE(nullptr, hits);
  // The only sample so far has words 100 to 111 and shares none with the document.
  EXPECT_EQ(0u, hits->count);
  ASSERT_EQ(0, sigdb_add_sample(db.get(), s, 4, nullptr, nullptr));
  // The old list is handed back for reuse and the returned pointer replaces it, so one variable is
  // followed through three lookups and freed once at the end.
  hits = sigdb_lookup(db.get(), d, hits);
  ASSERT_NE(nullptr, hits);
  ASSERT_EQ(1u, hits->count);
  EXPECT_EQ(4u, hits->items[0].category_id);
  // The three extra words cost nothing: they are taken up by the placeholders and do not lower the
  // similarity.
  EXPECT_NEAR(1.0, hits->items[0].similarity, 1e-9);
  // The same sample without placeholders misses.
  DbPtr plain(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  ASSERT_EQ(0, sigdb_add_sample(plain.get(), Print(plain.get(), Crafted(Ids(1, 10))), 4,
                                nullptr, nullptr));
  hits = sigdb_lookup(plain.get(), d, hits);
  ASSERT_NE(nullptr, hits);
  // The reused list still held one hit from the lookup before; a count of 0 shows that it is
  // emptied before it is filled.
  EXPECT_EQ(0u, hits->count);
  cf_signature_hits_free(hits);
}

TEST_F(SigdbTest, TwiceTheWordsFailTheTolerance) {
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  ASSERT_EQ(0, sigdb_add_sample(db.get(), Print(db.get(), Crafted(Ids(1, 10))), 1, nullptr,
                                nullptr));
  std::vector<uint32_t> twice = Ids(1, 10);
  twice.insert(twice.end(), twice.begin(), twice.end());
  // The document holds the sample's ten ids twice each, 20 words against 10. The sets of words are
  // equal, so only the difference in length can make it miss.
  cf_signature_hits* hits = sigdb_lookup(db.get(), Print(db.get(), Crafted(twice)), nullptr);
  ASSERT_NE(nullptr, hits);
  EXPECT_EQ(0u, hits->count);
  // The control: with the right length the same database gives a hit, so the miss above was not
  // caused by the sample itself.
  hits = sigdb_lookup(db.get(), Print(db.get(), Crafted(Ids(1, 10))), hits);
  ASSERT_NE(nullptr, hits);
  EXPECT_EQ(1u, hits->count);
  cf_signature_hits_free(hits);
}

TEST_F(SigdbTest, OneHitPerCategoryTheBestOne) {
  // Samples sharing 7 and 9 of the document's 10 words, alone and together.
  const std::vector<uint32_t> doc = Ids(1, 10);
  // Both samples are filled up to ten words, weak with three foreign ones and strong with one.
  // Their lengths thus equal the document's and the overlap alone decides the similarity.
  std::vector<uint32_t> weak = Ids(1, 7), strong = Ids(1, 9);
  for (uint32_t id : Ids(500, 3)) weak.push_back(id);
  strong.push_back(0x30000600u);
  // Builds a database of the given samples, all in category 2, looks the document up and expects a
  // single hit. It returns that hit's similarity, or -1 without one, and stores the index of the
  // sample that won.
  auto similarity = [&](const std::vector<std::vector<uint32_t>>& samples, uint64_t* index) {
    DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
    for (const auto& s : samples) {
      EXPECT_EQ(0, sigdb_add_sample(db.get(), Print(db.get(), Crafted(s)), 2, nullptr, nullptr));
    }
    cf_signature_hits* hits = sigdb_lookup(db.get(), Print(db.get(), Crafted(doc)), nullptr);
    EXPECT_NE(nullptr, hits);
    EXPECT_EQ(1u, hits->count);
    const double v = hits->count == 1 ? hits->items[0].similarity : -1;
    if (index != nullptr && hits->count == 1) *index = hits->items[0].sample_index;
    cf_signature_hits_free(hits);
    FreePrints();
    return v;
  };
  const double a = similarity({weak}, nullptr), b = similarity({strong}, nullptr);
  EXPECT_LT(a, b);
  // No sample has index 9, so a lookup that left it unset would fail the comparison below.
  uint64_t index = 9;
  // The winning sample is number 1 here and number 0 when the order is reversed, while the
  // similarity is the same. The category's hit is therefore chosen by similarity and not by which
  // sample was added first or last.
  EXPECT_DOUBLE_EQ(b, similarity({weak, strong}, &index));
  EXPECT_EQ(1u, index);
  EXPECT_DOUBLE_EQ(b, similarity({strong, weak}, &index));
  EXPECT_EQ(0u, index);
}

TEST_F(SigdbTest, SerialisedFingerprints) {
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  // Read as a stored fingerprint and not as text: first 12 words and 3 distinct ones, then pairs
  // of an id and its occurrences. Word 7 comes 4 times and number 99 twice. The last pair has a
  // word where the occurrences should be and gives no entry.
  const std::vector<uint32_t> written = {0x20000000u + 12, 0x20000000u + 3,  0x30000007u,
                                         0x20000000u + 4,  0x20000000u + 99, 0x20000000u + 2,
                                         0x30000008u,      0x30000009u};
  cf_fingerprint* f = Print(db.get(), Crafted(written), kFingerprintSerialised);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(12u, f->words);
  // Taken from the list as written, not counted from the two entries that were read.
  EXPECT_EQ(3u, f->distinct);
  ASSERT_EQ(1u, f->word_count);
  EXPECT_EQ(0x30000007u, f->word_entries[0].id);
  EXPECT_EQ(4u, f->word_entries[0].occurrences);
  ASSERT_EQ(1u, f->number_count);
  EXPECT_EQ(2u, f->numbers[0].occurrences);
  // The list has to begin with numbers, so one that begins with a word is no stored fingerprint
  // and gives null.
  EXPECT_EQ(nullptr, sigdb_fingerprint(db.get(), Crafted({0x30000007u, 0x20000001u}),
                                       kFingerprintSerialised));
}

TEST_F(SigdbTest, JunkWords) {
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  // Nine ordinary words. With one more word under test, 9 entries mean that it was dropped as junk
  // and 10 that it was kept.
  const std::string body = "Sonne Mond Sterne leuchten hell ueber Berlin heute Nacht";
  struct Case {
    const char* name;
    std::string text;
    uint64_t subject;
    // Bit n turns on test n, so 0x2 is test 1, 0x4 is test 2 and 0x8 is test 3. A mask of 0 stands
    // for all tests, which is why switching them off takes a value of its own.
    uint32_t mask;
    uint64_t entries;  // of the 9 ordinary words and the one under test
  } cases[] = {
      {"consonants, all tests", body + " qwrtzk", 0, 0, 9},
      {"consonants, no tests", body + " qwrtzk", 0, kSigNoJunkTests, 10},
      {"consonants, test 3 only", body + " qwrtzk", 0, 0x8, 9},
      {"consonants, test 1 only", body + " qwrtzk", 0, 0x2, 10},
      // Six Cyrillic consonants of test 1 with no four of test 2 in a row.
      {"Cyrillic consonants, test 1 only", body + " вздрст", 0, 0x2, 9},
      {"Cyrillic consonants, test 2 only", body + " вздрст", 0, 0x4, 10},
      {"subject-final number", "Angebot 12345 " + body, 13, 0, 10},
      {"subject-final number", "Angebot 12345 " + body, 13, kSigNoJunkTests, 11},
      {"number inside the body", body + " 12345", 0, 0, 10},
      {"a long word", body + " " + std::string(31, 'e'), 0, 0, 9},
  };
  for (const Case& c : cases) {
    sigdb_config config{};
    config.junk_mask = c.mask;
    // Keeps the minimum of content words from rejecting a document, so that the junk tests alone
    // decide the count.
    config.min_words = 1;
    DbPtr db(sigdb_create(allocator_.record(), nullptr, &config, p));
    // All entries are kept, otherwise the window share could drop some and the count would no
    // longer show what the junk tests did.
    cf_fingerprint* f = Print(db.get(), Words(p, c.text, c.subject), kFingerprintKeepAll);
    ASSERT_NE(nullptr, f) << c.name;
    EXPECT_EQ(c.entries, f->word_count + f->number_count) << c.name << " mask " << c.mask;
    FreePrints();
  }
}

// Which number words end the subject when the subject marks are several, overlap, touch,
// are empty or run past the last word: the fingerprint must agree with the plain way, which
// asks every word on its own.
TEST_F(SigdbTest, SubjectFinalNumbersUnderEveryShapeOfSubjectMarks) {
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  // Words 0-9: numbers at 1, 3, 6 and 9.
  const std::string text = "Angebot 12345 Sonne 77 Mond Sterne 2024 leuchten hell 9";
  // Added to a first word of 9, this count wraps round to 8. The case fails if the end of a mark
  // is computed without minding the overflow.
  constexpr uint64_t kPast = ~uint64_t{0};
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> subject;  // first word, word count
  } cases[] = {
      {"none", {}},
      {"ends on a number", {{0, 2}}},
      {"ends on a word", {{0, 3}}},
      {"two apart", {{0, 2}, {3, 1}}},
      {"two touching", {{0, 2}, {2, 2}}},
      {"overlapping", {{0, 4}, {1, 1}}},
      {"empty then real", {{5, 0}, {0, 4}}},
      {"past the last word", {{8, 5}}},
      {"from a number to the end and beyond", {{9, kPast}}},
      {"starting past the end", {{12, 3}, {0, 2}}},
      {"many", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}},
  };
  sigdb_config config{};
  config.min_words = 1;
  DbPtr db(sigdb_create(allocator_.record(), nullptr, &config, p));
  ASSERT_NE(nullptr, db);
  for (const Case& c : cases) {
    lp_result* words = Words(p, text);
    // The marks in the cases are given as word numbers, so they mean what their names say only if
    // the text splits into exactly these ten words.
    ASSERT_EQ(10u, words->entries.count());
    // The marks are replaced by hand-made ones that no real document would easily produce. They
    // count words, unlike the spans of a document, which count bytes.
    words->marks.clear();
    for (const auto& [first, count] : c.subject) {
      ASSERT_EQ(0, words->marks.push_back(lp_mark_range{2, 0, first, count}));
    }
    cf_fingerprint* f = sigdb_fingerprint(db.get(), words, kFingerprintKeepAll);
    EXPECT_TRUE(filtration_test::Plain(f) ==
                filtration_test::ReferenceFingerprint(db.get(), words, kFingerprintKeepAll))
        << c.name;
    sigdb_free_fingerprint(db.get(), f);
  }
}

// The bundled sample messages, raw (headers, MIME parts, encoded bodies and HTML): their
// subjects and bodies fingerprinted under several configurations must give what the plain
// word-by-word way gives, bit for bit.
TEST_F(SigdbTest, FingerprintsMatchThePlainWayOverTheSampleMessages) {
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ZAQ_SAMPLE_MESSAGES_DIR)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  // A directory is listed in no fixed order. Processor and databases carry state from message to
  // message, so a sorted order makes a failure repeatable.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 30u) << ZAQ_SAMPLE_MESSAGES_DIR;
  std::vector<std::pair<std::string, uint64_t>> texts;
  for (const auto& file : files) {
    const std::string raw = ReadFile(file.string());
    // Headers end at the first empty line, looked for with CRLF line ends first and then with
    // plain ones.
    size_t split = raw.find("\r\n\r\n");
    if (split == std::string::npos) split = raw.find("\n\n");
    std::string subject;
    const size_t at = raw.find("\nSubject:");
    if (at != std::string::npos && at < split) {
      // "\nSubject:" is 9 characters long, so the value starts at at + 9 and runs to the end of
      // that line. The leading line end keeps the name from matching inside another header, and
      // the test against split keeps a match in the body out.
      subject = raw.substr(at + 9, raw.find('\n', at + 1) - at - 9);
    }
    const std::string body = split == std::string::npos ? raw : raw.substr(split);
    // The subject length is in bytes and leaves out the line end after it. Each message adds two
    // texts, this one and the next, which the failure message below relies on.
    texts.emplace_back(subject + "\n" + body, subject.size());
    // The subject alone ends in its last word: the subject-final number test sees it.
    texts.emplace_back(subject + " 2024", subject.size() + 5);
  }
  // Words and numbers that come more often than most do, among others that come as often
  // as each other.
  std::string repeated = "\n";
  for (int i = 0; i < 150; ++i) {
    repeated += i % 2 ? "offer 700 " : "cheap ";
    if (i % 3 == 0) repeated += "watches 12 ";
    if (i % 40 == 0) repeated += "now today here ";
  }
  texts.emplace_back(repeated, 0);
  // A name for the extra text, so that t / 2 in the failure message stays within the list for the
  // last index too.
  files.push_back("(repeated words)");
  struct Config {
    const char* name;
    uint32_t flags;
    uint32_t junk_mask;
    uint32_t min_words;
  } configs[] = {
      {"defaults (ids folded)", 0, 0, 0},
      {"exact ids", kSigExactIds, 0, 0},
      {"no junk tests", 0, kSigNoJunkTests, 1},
      {"tests 3 and 7", 0, 0x88, 1},
      {"tests 1, 2, 4, 5 and 6, exact ids", kSigExactIds, 0x76, 1},
  };
  uint64_t made = 0;
  for (const Config& c : configs) {
    sigdb_config config{};
    config.flags = c.flags;
    config.junk_mask = c.junk_mask;
    config.min_words = c.min_words;
    DbPtr db(sigdb_create(allocator_.record(), nullptr, &config, p));
    ASSERT_NE(nullptr, db);
    // The same database read-only, its work tables kept from message to message.
    StorageFixture fs(allocator_.record());
    ASSERT_NE(nullptr, fs.Create());
    ASSERT_EQ(0, sigdb_save(db.get(), fs.get(), kSigFormNative));
    DbPtr read_only(sigdb_open(allocator_.record(), nullptr, fs.Reopen(Reopen::kReadOnly),
                               kSigReadOnly, p));
    ASSERT_NE(nullptr, read_only);
    for (size_t t = 0; t < texts.size(); ++t) {
      const lp_result* words = Words(p, texts[t].first, texts[t].second);
      for (uint32_t flags : {0u, kFingerprintKeepAll}) {
        // Computed once from the created database. The read-only copy has to give the same result,
        // although it was opened from saved sections.
        const filtration_test::PlainFingerprint expected =
            filtration_test::ReferenceFingerprint(db.get(), words, flags);
        for (sigdb* d : {db.get(), read_only.get()}) {
          cf_fingerprint* f = sigdb_fingerprint(d, words, flags);
          EXPECT_TRUE(filtration_test::Plain(f) == expected)
              << c.name << ", " << files[t / 2].filename() << (t % 2 ? " (subject)" : "")
              << ", flags " << flags << (d == db.get() ? "" : ", read-only");
          made += f != nullptr;
          // Freed through the database that made it, since these fingerprints are not recorded in
          // the fixture.
          sigdb_free_fingerprint(d, f);
        }
      }
    }
    // Word lists of all messages would otherwise pile up through the five configurations. No
    // pointer to them is used after this.
    results_.clear();
  }
  // Two missing fingerprints also compare equal. This makes sure that real ones were compared, on
  // average more than one for each text file and configuration.
  EXPECT_GT(made, 5 * files.size());
}

// An open database keeps its work tables from message to message; a stop word added to it must
// still count from the next fingerprint on, not be taken for the content word it was.
TEST_F(SigdbTest, AStopWordAddedToAnOpenDatabaseCountsFromTheNextFingerprint) {
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  sigdb_config config{};
  config.min_words = 1;
  DbPtr created(sigdb_create(allocator_.record(), nullptr, &config, p));
  ASSERT_NE(nullptr, created);
  StorageFixture fs(allocator_.record());
  ASSERT_NE(nullptr, fs.Create());
  ASSERT_EQ(0, sigdb_save(created.get(), fs.get(), kSigFormNative));
  DbPtr db(sigdb_open(allocator_.record(), nullptr, fs.Reopen(Reopen::kReadOnly), kSigReadOnly,
                      p));
  ASSERT_NE(nullptr, db);
  const std::string text = "sunflowers bloom brightly along quiet rivers";
  // The first run fills the work tables with the class of every word, which is what could be out
  // of date later.
  cf_fingerprint* before = sigdb_fingerprint(db.get(), Words(p, text), 0);
  ASSERT_NE(nullptr, before);
  ASSERT_GT(before->word_count, 0u);
  // The id of "sunflowers", the first word. An entry refers to its ids by position, hence the two
  // steps; processing the same text again gives the same ids, so the two lists may be mixed.
  const uint32_t id = Words(p, text)->id_data()[Words(p, text)->entry_data()[0].first_id];
  // Copied out because the fingerprint is freed before the comparison.
  const uint64_t words_before = before->words, entries_before = before->word_count;
  sigdb_free_fingerprint(db.get(), before);

  // A database opened read-only still accepts stop words in memory, though it takes no samples.
  ASSERT_EQ(0, sigdb_add_stop_words(db.get(), &id, 1));
  const lp_result* words = Words(p, text);
  cf_fingerprint* after = sigdb_fingerprint(db.get(), words, 0);
  ASSERT_NE(nullptr, after);
  EXPECT_TRUE(filtration_test::Plain(after) ==
              filtration_test::ReferenceFingerprint(db.get(), words, 0));
  EXPECT_EQ(words_before, after->words);  // a stop word still counts
  EXPECT_EQ(entries_before - 1, after->word_count);
  sigdb_free_fingerprint(db.get(), after);
}

// A read-only processor numbers the words it does not hold anew at every run: the same id
// names another word in the next message, whose class must not be the one the last message's
// word had (a junk word there must not hide a content word here, nor the other way round),
// with held and unheld words mixed and a stop word added between two messages.
TEST_F(SigdbTest, WordsARunNumbersAreClassedByTheirOwnText) {
  cf_lingproc* made = Processor();
  ASSERT_NE(nullptr, made);
  const std::string body = "Sonne Mond Sterne leuchten hell ueber Berlin heute Nacht";
  const std::string prose = ReadFile(FILTRATION_TEST_DATA_DIR "/prose_en.txt");
  ASSERT_GT(prose.size(), 3000u);
  // Run only for their effect: the processor learns these words and keeps them when it is saved.
  // The second half of the prose, "qwrtzk" and "banana" are left for the read-only processor to
  // number anew.
  Words(made, body);
  Words(made, prose.substr(0, prose.size() / 2));
  sigdb_config config{};
  config.min_words = 1;
  DbPtr created(sigdb_create(allocator_.record(), nullptr, &config, made));
  ASSERT_NE(nullptr, created);
  StorageFixture words_fs(allocator_.record());
  ASSERT_NE(nullptr, words_fs.Create());
  ASSERT_EQ(0, lp_save(made, words_fs.get(), false, false));
  cf_lingproc* p =
      lp_open(allocator_.record(), TxMorph::Context(), words_fs.Reopen(Reopen::kMemory), kLpReadOnly);
  ASSERT_NE(nullptr, p);
  // Opened by hand and not through Processor(), so it has to be registered for TearDown to destroy
  // it.
  processors_.push_back(p);
  StorageFixture fs(allocator_.record());
  ASSERT_NE(nullptr, fs.Create());
  ASSERT_EQ(0, sigdb_save(created.get(), fs.get(), kSigFormNative));
  DbPtr db(sigdb_open(allocator_.record(), nullptr, fs.Reopen(Reopen::kReadOnly), kSigReadOnly, p));
  ASSERT_NE(nullptr, db);
  DbPtr plain(sigdb_open(allocator_.record(), nullptr, fs.Reopen(Reopen::kReadOnly), kSigReadOnly, p));
  ASSERT_NE(nullptr, plain);
  // Compares one message's fingerprint from db, which carries its tables from call to call, with
  // the plain way run on a second database. Returns the number of word entries, or 0 after a
  // reported failure, since an ASSERT cannot be used where a value is returned.
  auto expect_plain = [&](const std::string& text, const std::string& label) -> uint64_t {
    const lp_result* words = Words(p, text);
    cf_fingerprint* f = sigdb_fingerprint(db.get(), words, 0);
    if (f == nullptr) {
      ADD_FAILURE() << "no fingerprint: " << label;
      return 0;
    }
    EXPECT_TRUE(filtration_test::Plain(f) == filtration_test::ReferenceFingerprint(plain.get(), words, 0))
        << label;
    const uint64_t entries = f->word_count;
    sigdb_free_fingerprint(db.get(), f);
    return entries;
  };
  // Each pair: the word not held of one message, then that of the next one in its place.
  const std::pair<const char*, const char*> pairs[] = {{"qwrtzk", "banana"}, {"banana", "qwrtzk"}};
  for (const auto& [first, next] : pairs) {
    const std::string label = std::string(first) + " then " + next;
    expect_plain(body + " " + first, label);
    // The nine words of the body are kept in both cases. "banana" makes 10, while "qwrtzk" is junk
    // and leaves 9.
    EXPECT_EQ(std::string(next) == "banana" ? 10u : 9u, expect_plain(body + " " + next, label)) << label;
  }
  // Held and unheld words mixed, message after message, and a stop word added between two.
  for (size_t at = 0, n = 0; at + 600 <= prose.size(); at += 500, ++n) {
    // With more than 3000 bytes of prose there are at least five messages, so the stop word is
    // added at the fourth and messages follow both before and after it.
    if (n == 3) {
      const lp_result* words = Words(p, body);
      // The id of "Sonne", which starts every message of this loop. It goes into both databases,
      // as the reference has to know it as well.
      const uint32_t id = words->id_data()[words->entry_data()[0].first_id];
      ASSERT_EQ(0, sigdb_add_stop_words(db.get(), &id, 1));
      ASSERT_EQ(0, sigdb_add_stop_words(plain.get(), &id, 1));
    }
    expect_plain(body + " " + prose.substr(at, 600) + (n % 2 ? " qwrtzk" : " banana"),
                 "prose at " + std::to_string(at));
  }
}

// Documents of more distinct words than the work tables kept between documents hold, with
// words of every length the junk tests treat apart (up to the longest, and past it in
// Cyrillic), must give the plain way's fingerprints too; so must the documents after them,
// once those tables went.
TEST_F(SigdbTest, LongDocumentsMatchThePlainWay) {
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  std::string text;
  for (const char* file : {"ru/love", "de/witze", "fortunes"}) {
    for (const std::string& saying : Sayings(kFortunes + file, 400, 5)) text += saying;
  }
  // Each length is tried with one repeated letter and with a word ending in "xyz". For 31 these
  // are 31 times 'e', and 28 times 'a' plus three letters, so the lengths around each limit of the
  // junk tests are met exactly.
  for (int n : {15, 16, 17, 24, 29, 30, 31, 32, 33, 40}) {
    text.append(1, ' ').append(static_cast<size_t>(n), 'e').append(1, ' ');
    text.append(static_cast<size_t>(n) - 3, 'a').append("xyz");
  }
  text += " достопримечательностямиииии ааааааааааааааааааааааааааааааааааа";
  std::string short_text = "Sonne Mond Sterne leuchten hell ueber Berlin heute Nacht 12";
  struct Config {
    const char* name;
    uint32_t flags;
    uint32_t junk_mask;
  } configs[] = {{"defaults", 0, 0}, {"exact ids", kSigExactIds, 0}, {"tests 0 and 3", 0, 0x9}};
  for (const Config& c : configs) {
    sigdb_config config{};
    config.flags = c.flags;
    config.junk_mask = c.junk_mask;
    DbPtr db(sigdb_create(allocator_.record(), nullptr, &config, p));
    ASSERT_NE(nullptr, db);
    // The short text runs right after the long one, when the tables have just been dropped, and
    // the long one then has to outgrow them once more.
    for (const std::string* t : {&text, &short_text, &text}) {
      const lp_result* words = Words(p, *t);
      for (uint32_t flags : {0u, kFingerprintKeepAll}) {
        cf_fingerprint* f = sigdb_fingerprint(db.get(), words, flags);
        EXPECT_TRUE(filtration_test::Plain(f) ==
                    filtration_test::ReferenceFingerprint(db.get(), words, flags))
            << c.name << ", " << (t == &text ? "long" : "short") << ", flags " << flags;
        if (t == &text && f != nullptr) {
          // Confirms that the text really is a long one; with fewer distinct words the test would
          // pass without reaching the case it is for.
          EXPECT_GT(f->distinct, 1100u) << c.name;
        }
        sigdb_free_fingerprint(db.get(), f);
      }
    }
    results_.clear();
  }
}

// A document of few words gets a fingerprint exactly when it has the minimum of content words,
// stop words, punctuation and junk words aside.
TEST_F(SigdbTest, AShortDocumentNeedsTheMinimumOfContentWords) {
  cf_lingproc* p = Processor();
  ASSERT_NE(nullptr, p);
  DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, p));  // a minimum of 7
  ASSERT_NE(nullptr, db);
  // The first text has seven content words. The others have six: one simply lacks "tonight", one
  // adds "the" twice and punctuation, and one adds a junk word, none of which may make up the
  // missing seventh.
  const struct {
    const char* text;
    bool made;
  } cases[] = {
      {"sunflowers bloom softly along quiet rivers tonight", true},
      {"sunflowers bloom softly along quiet rivers", false},
      {"the sunflowers bloom softly, along the quiet rivers!", false},
      {"sunflowers bloom softly along quiet rivers qwrtzk", false},
  };
  for (const auto& c : cases) {
    const lp_result* words = Words(p, c.text);
    cf_fingerprint* f = sigdb_fingerprint(db.get(), words, 0);
    EXPECT_EQ(c.made, f != nullptr) << c.text;
    // Compared even when no fingerprint was made, as the plain way must then refuse the document
    // too.
    EXPECT_TRUE(filtration_test::Plain(f) == filtration_test::ReferenceFingerprint(db.get(), words, 0))
        << c.text;
    sigdb_free_fingerprint(db.get(), f);
  }
}

// --- Sections -----------------------------------------------------------------------------

Bytes Be32(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) {
    // Highest byte first, so 2 becomes 00 00 00 02.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  return out;
}

TEST_F(SigdbTest, TheStoredPowerIsNotUsed) {
  StorageFixture fs(allocator_.record());
  ASSERT_NE(nullptr, fs.Create());
  DbPtr empty(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  ASSERT_EQ(0, sigdb_save(empty.get(), fs.get(), kSigFormNative));
  // Eleven values, starting with version 2. Spread and tolerances are stored in thousandths: 1500
  // is read as 1.5, 300 as 0.3 and 250 as 0.25.
  StorageFixture::Put(fs.get(), kSigConfigSection,
                      Be32({2, 1, 9, 99, 40, 300000, 1500, 1000, 300, 250, 0x80000000u}));
  DbPtr db(sigdb_open(allocator_.record(), nullptr, fs.get(), kSigReadOnly, nullptr));
  ASSERT_NE(nullptr, db);
  const sigdb_config* c = sigdb_configuration(db.get());
  // The default value, whatever the section says, while the checks after it show that the other
  // settings did come from the section.
  EXPECT_DOUBLE_EQ(0.2, c->power);
  EXPECT_EQ(1u, c->flags);
  EXPECT_EQ(9u, c->min_words);
  EXPECT_EQ(40u, c->window);
  EXPECT_DOUBLE_EQ(1.5, c->spread);
  EXPECT_DOUBLE_EQ(0.3, c->tolerance1);
  EXPECT_DOUBLE_EQ(0.25, c->tolerance2);
  EXPECT_EQ(0x80000000u, c->junk_mask);
}

TEST_F(SigdbTest, BigEndianStopDictionary) {
  StorageFixture fs(allocator_.record());
  ASSERT_NE(nullptr, fs.Create());
  DbPtr empty(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
  ASSERT_EQ(0, sigdb_save(empty.get(), fs.get(), kSigFormPortable));
  // The letters "SD1" and the form byte 1, under which the count and the ids that follow are
  // big-endian. The ids stand from high to low, the order the search expects.
  Bytes stop = {'S', 'D', '1', 1};
  for (uint8_t b : Be32({2, 0x30000009u, 0x20000001u})) stop.push_back(b);
  StorageFixture::Put(fs.get(), kSigStopSection, stop);
  DbPtr db(sigdb_open(allocator_.record(), nullptr, fs.get(), kSigReadOnly, nullptr));
  ASSERT_NE(nullptr, db);
  EXPECT_TRUE(sigdb_is_stop_word(db.get(), 0x30000009u));
  EXPECT_TRUE(sigdb_is_stop_word(db.get(), 0x20000001u));
  EXPECT_EQ(2u, sigdb_stop_word_count(db.get()));
}

// A stop section out of the dictionary order is used as it stands: membership answers as the
// search over it does, which misses some of its ids.
TEST_F(SigdbTest, AStopSectionOutOfOrderAnswersAsItsSearch) {
  // Ids an update chose to share one slot of the stop table's hash, and ids of neighbouring
  // slots, in the dictionary's order.
  auto crowded = [](bool same_slot) {
    // Must be the same hash the stop table uses. The product wraps at 32 bits and the shift leaves
    // its top 13 bits, a slot from 0 to 8191; with another hash the ids would spread out and the
    // crowded cases would test nothing special.
    auto slot = [](uint32_t id) { return static_cast<uint32_t>(id * 0x85EBCA77u) >> 19 & 8191u; };
    std::vector<uint32_t> ids;
    const uint32_t home = slot(0x20000001u);
    for (uint32_t id = 0x20000001u; ids.size() < 80 && id < 0x23000000u; ++id) {
      const uint32_t s = slot(id);
      // Either every id that falls into the home slot, or one id for each slot in turn: the first
      // for home, the next for home + 1 and so on, until there are 80. The first id tried
      // satisfies both rules.
      if (same_slot ? s == home : (s >= home && s < home + 80 && s - home == ids.size())) ids.push_back(id);
    }
    // From high to low by the folded id, and by the full id where the folded ones are equal.
    // Unsorted ids would turn these into cases of a damaged order.
    std::sort(ids.begin(), ids.end(), [](uint32_t a, uint32_t b) {
      const uint32_t fa = FoldWordId(a), fb = FoldWordId(b);
      return fa != fb ? fa > fb : a > b;
    });
    return ids;
  };
  const struct {
    const char* name;
    std::vector<uint32_t> ids;
    // In the last case a search that meets 0x30000009 goes on to its right for anything smaller,
    // but 0x20000001 stands to its left and is missed.
    uint32_t missed;  // held, yet not found by the search; 0 for none
  } cases[] = {
      {"crowded into one slot", crowded(true), 0},
      {"crowded into neighbouring slots", crowded(false), 0},
      {"in order", {0x40000003u, 0x30000009u, 0x20000005u, 0x20000001u}, 0},
      {"ascending", {0x20000001u, 0x30000009u}, 0x20000001u},
      {"one out of place", {0x40000003u, 0x20000001u, 0x30000009u, 0x20000005u}, 0x20000001u},
  };
  for (const auto& c : cases) {
    StorageFixture fs(allocator_.record());
    ASSERT_NE(nullptr, fs.Create());
    DbPtr empty(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
    ASSERT_EQ(0, sigdb_save(empty.get(), fs.get(), kSigFormNative));
    Bytes stop = {'S', 'D', '1', 1};
    // The count comes first, then the ids in the order of the case, which is left as it is even
    // when it is wrong.
    std::vector<uint32_t> words = {static_cast<uint32_t>(c.ids.size())};
    words.insert(words.end(), c.ids.begin(), c.ids.end());
    for (uint32_t w : words) {
      for (int shift = 24; shift >= 0; shift -= 8) stop.push_back(static_cast<uint8_t>(w >> shift));
    }
    StorageFixture::Put(fs.get(), kSigStopSection, stop);
    DbPtr db(sigdb_open(allocator_.record(), nullptr, fs.get(), kSigReadOnly, nullptr));
    ASSERT_NE(nullptr, db) << c.name;
    std::vector<uint32_t> probes = c.ids;
    // Beside each id, the same one with both case bits set, which should be treated alike, and its
    // two neighbours, most of which are not in the list.
    for (uint32_t id : c.ids) probes.insert(probes.end(), {id | 0x0C000000u, id + 1, id - 1});
    for (uint32_t id : probes) {
      // Hits and misses must both agree with the plain search over the same ids, so a faster table
      // may not find more than the search would.
      EXPECT_EQ(filtration_test::reference::SearchStop(db->stop, id),
                sigdb_is_stop_word(db.get(), id))
          << c.name << ", id " << std::hex << id;
    }
    if (c.missed != 0) {
      EXPECT_FALSE(sigdb_is_stop_word(db.get(), c.missed)) << c.name;
    }
    for (uint32_t id : c.ids) {
      if (id != c.missed) {
        EXPECT_TRUE(sigdb_is_stop_word(db.get(), id)) << c.name << std::hex << id;
      }
    }
  }
}

TEST_F(SigdbTest, DamagedSectionsAreRefused) {
  // A database of two samples over words 1-8 in both forms.
  auto make = [&](StorageFixture& fs, int form) {
    EXPECT_NE(nullptr, fs.Create());
    DbPtr db(sigdb_create(allocator_.record(), nullptr, nullptr, nullptr));
    cf_fingerprint* f = Print(db.get(), Crafted(Ids(1, 8)));
    EXPECT_EQ(0, sigdb_add_sample(db.get(), f, 1, nullptr, nullptr));
    EXPECT_EQ(0, sigdb_add_sample(db.get(), f, 2, nullptr, nullptr));
    EXPECT_EQ(0, sigdb_save(db.get(), fs.get(), form));
    FreePrints();
  };
  struct Case {
    const char* name;
    int form;
    uint32_t section;
    // Changes a copy of a sound section in place. For instance, setting byte 11 of the samples to
    // 3 claims three samples where two are stored, and 43 bytes is one less than the eleven values
    // of a configuration take.
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"configuration version 1", 0, kSigConfigSection, [](Bytes& b) { b[3] = 1; }},
      {"configuration of 43 bytes", 0, kSigConfigSection, [](Bytes& b) { b.resize(43); }},
      {"SD1 form 2", 0, kSigStopSection, [](Bytes& b) { b[3] = 2; }},
      {"SD1 count past the end", 1, kSigStopSection, [](Bytes& b) { b[4] = 0x7F; }},
      {"postings past the end", 0, kSigIndexSection, [](Bytes& b) { b[4] = 0xFF; }},
      {"posting count past the end", 0, kSigIndexSection, [](Bytes& b) { b[19] = 0x01; }},
      {"sample index out of range", 0, kSigPostingsSection, [](Bytes& b) { b[0] = 2; }},
      {"streamed sample out of range", 1, kSigStreamedIndexSection,
       [](Bytes& b) { b[7] = 5; }},
      {"streamed entry cut off", 1, kSigStreamedIndexSection, [](Bytes& b) { b.pop_back(); }},
      {"samples past the end", 0, kSigSamplesSection, [](Bytes& b) { b[11] = 3; }},
      {"portable samples past the end", 1, kSigSamplesSection, [](Bytes& b) { b[11] = 3; }},
      {"native samples in a portable base", 1, kSigSamplesSection, [](Bytes& b) { b[3] = 0; }},
      {"samples header cut", 0, kSigSamplesSection, [](Bytes& b) { b.resize(8); }},
  };
  for (const Case& c : cases) {
    StorageFixture fs(allocator_.record());
    make(fs, c.form);
    Bytes bytes = StorageFixture::Contents(fs.get(), c.section);
    // Several changes write to fixed positions, so an absent section must stop the test here.
    ASSERT_FALSE(bytes.empty()) << c.name;
    {
      // Shows that the base opens before the damage, so the refusal afterwards is due to that one
      // change. The inner scope closes this database before the section it may be using is
      // replaced.
      DbPtr sound(sigdb_open(allocator_.record(), nullptr, fs.get(), kSigReadOnly, nullptr));
      ASSERT_NE(nullptr, sound) << c.name;
    }
    c.damage(bytes);
    StorageFixture::Put(fs.get(), c.section, bytes);
    // Null is expected, so nothing takes ownership. What a failed open had allocated must be
    // released by then, which the count in TearDown checks.
    EXPECT_EQ(nullptr, sigdb_open(allocator_.record(), nullptr, fs.get(), kSigReadOnly, nullptr))
        << c.name;
  }
  // A missing section fails with the storage's -3.
  StorageFixture fs(allocator_.record());
  make(fs, 0);
  // The absent section is told apart from a damaged one by the error left in the storage.
  ASSERT_EQ(0, fstorage_remove_section(fs.get(), kSigStopSection));
  EXPECT_EQ(nullptr, sigdb_open(allocator_.record(), nullptr, fs.get(), kSigReadOnly, nullptr));
  EXPECT_EQ(FSTORAGE_ERROR_NOSECTION, fs.get()->last_error.load());
}

// --- Sample texts -------------------------------------------------------------------------

TEST_F(SigdbTest, SampleTextsSaveLoadAndLookUp) {
  StorageFixture fs(allocator_.record());
  ASSERT_NE(nullptr, fs.Create());
  cf_sample_store* store = samples_db_create(allocator_.record());
  ASSERT_NE(nullptr, store);
  const char* out = nullptr;
  EXPECT_EQ(kSampleTextNotFound, samples_db_lookup(store, 7, &out));
  EXPECT_EQ(kSampleTextOk, samples_db_add(store, 7, "seven", 5));
  EXPECT_EQ(kSampleTextOk, samples_db_add(store, 23, "twenty-three", 12));
  // A second text under a key replaces the first, as the lookup after the reload confirms.
  EXPECT_EQ(kSampleTextOk, samples_db_add(store, 7, "sieben", 6));
  EXPECT_EQ(kSampleTextBadArgument, samples_db_add(nullptr, 1, "x", 1));
  EXPECT_EQ(kSampleTextBadArgument, samples_db_lookup(store, 7, nullptr));
  // Far longer than the other texts, and stored under a key above 32767, which would turn negative
  // in a signed 16-bit field.
  const std::string big(5000, 'x');
  EXPECT_EQ(kSampleTextOk, samples_db_add(store, 40000, big.data(), big.size()));
  EXPECT_EQ(kSampleTextOk, samples_db_save_fs(store, fs.get()));
  samples_db_destroy(store);

  fstorage* s = fs.Reopen(Reopen::kMapped);
  store = samples_db_load(allocator_.record(), s);
  ASSERT_NE(nullptr, store);
  // A mapped storage cannot be written, and the save has to say so with its own code.
  EXPECT_EQ(kSampleTextNotWritable, samples_db_save_fs(store, s));
  EXPECT_EQ(kSampleTextOk, samples_db_lookup(store, 7, &out));
  EXPECT_STREQ("sieben", out);
  EXPECT_EQ(kSampleTextOk, samples_db_lookup(store, 23, &out));
  EXPECT_STREQ("twenty-three", out);
  EXPECT_EQ(kSampleTextOk, samples_db_lookup(store, 40000, &out));
  // The text belongs to the store, so it is compared before the store is destroyed.
  EXPECT_EQ(big, out);
  EXPECT_EQ(kSampleTextNotFound, samples_db_lookup(store, 8, &out));
  samples_db_destroy(store);

  // An unterminated text, a text past the end, another version: refused.
  Bytes good = StorageFixture::Contents(s, kSampleTextsSection);
  // The plus sign turns each lambda into a plain function pointer; without it the four would have
  // different types and could not share one list.
  for (auto damage : {+[](Bytes& b) { b.back() = 'x'; }, +[](Bytes& b) { b.pop_back(); },
                      +[](Bytes& b) { b[0] = 2; }, +[](Bytes& b) { b[6 + 4] = 0xFF; }}) {
    s = fs.Reopen(Reopen::kReadWrite);
    // A fresh copy for each change, so that every refusal is caused by one kind of damage.
    Bytes bad = good;
    damage(bad);
    StorageFixture::Put(s, kSampleTextsSection, bad);
    EXPECT_EQ(nullptr, samples_db_load(allocator_.record(), s));
  }
}

TEST(SampleTextSplit, ReadsTheListedHeaders) {
  cf_sample_text_split split;
  const std::string text = "Subject:  Hello \r\nTo: someone\n\nBody";
  ASSERT_NE(nullptr, cf_split_sample_text(text.data(), text.size(), 0, &split));
  // The two spaces before the subject and the space and CR after it are trimmed.
  EXPECT_EQ("Hello", std::string(split.subject, split.subject_length));
  // The headers end after the line end of the last one, so the line end of the empty line is still
  // part of the body.
  EXPECT_EQ("\nBody", std::string(split.body, split.body_length));
  // With this selector no headers are read and the whole text is the body, while the value 1
  // further down is refused.
  ASSERT_NE(nullptr, cf_split_sample_text(text.data(), text.size(), 5, &split));
  EXPECT_EQ(0u, split.subject_length);
  EXPECT_EQ(text.size(), split.body_length);
  EXPECT_EQ(nullptr, cf_split_sample_text(text.data(), text.size(), 1, &split));

  // Python's e-mail test messages: their From, To and Subject lines, then the body.
  int read = 0;
  for (int n = 1; n <= 46; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "/usr/lib/python3.11/test/test_email/data/msg_%02d.txt", n);
    const std::string message = ReadFile(name);
    const size_t end = message.find("\n\n");
    // A message without an empty line has no body to compare and is left out of the count.
    if (end == std::string::npos) continue;
    std::string headers, subject;
    std::istringstream in(message.substr(0, end));
    for (std::string line; std::getline(in, line);) {
      for (const char* h : {"From:", "To:", "Subject:"}) {
        // Searching backwards from position 0 can match only at the start of the line. Other
        // headers and continuation lines are dropped, and the line end that getline removed is put
        // back.
        if (line.rfind(h, 0) == 0) headers += line + "\n";
      }
      if (line.rfind("Subject:", 0) == 0) subject = line.substr(8);
    }
    while (!subject.empty() && subject.front() == ' ') subject.erase(0, 1);
    while (!subject.empty() && (subject.back() == ' ' || subject.back() == '\r')) subject.pop_back();
    // Starting at the second of the two line ends keeps the empty line: "Subject: A\n" is followed
    // by "\nBody", the layout the split expects.
    const std::string sample = headers + message.substr(end + 1);
    ASSERT_NE(nullptr, cf_split_sample_text(sample.data(), sample.size(), 0, &split));
    EXPECT_EQ(subject, std::string(split.subject, split.subject_length)) << name;
    EXPECT_EQ(message.substr(end + 1), std::string(split.body, split.body_length)) << name;
    ++read;
  }
  // Ensures that enough of the 46 messages had a body and were really compared.
  EXPECT_GT(read, 30);
}

}  // namespace
