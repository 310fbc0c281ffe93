// The three builds of a filtration database: a tree of source files compiled into a file whose
// check puts each sample into its category, a build into the caller's storage, merges of
// compiled databases, adding to an existing file, and builds that fail leaving nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/platform/utf.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/filtration/compiler/build_drivers.h"
#include "plugins/filtration/compiler/compile_texts.h"
#include "plugins/filtration/compiler/xml_compiler.h"
#include "plugins/filtration/database/filterdb_config.h"
#include "plugins/filtration/filter/content_filter.h"
#include "plugins/filtration/tests/compile_fixture.h"
#include "plugins/filtration/tests/terms_fixture.h"

namespace filtration_test {
namespace {

namespace fs = std::filesystem;
using namespace filtration;

// The mail samples are not in the repository's test data but come from an installed Python test
// suite, so the test that uses them asserts that this folder exists before it copies anything.
constexpr const char* kMailFolder = "/usr/lib/python3.11/test/test_email/data";



// Reads in binary, so before-and-after comparisons are of exact bytes. A file that cannot be
// opened gives an empty string and no failure.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// A term copied out of an open database. The text is held by value, so it stays readable after the
// database is closed.
struct Term {
  std::string text;
  cf_term_attributes attributes;
};

// Gives each test a temporary folder, a counting allocator and an error record. Files and Buffers
// build a database in the folder, Open reads back what a built file holds, and Check runs a
// document through an open filter. File names are relative to the folder throughout.
class BuildTest : public ::testing::Test {
 protected:
  // Every block taken from the allocator must be back by now, so a test has to close each database
  // and filter it opens. Objects local to the test body are already destroyed at this point, while
  // the fixture's members are not.
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }

  const ZAQAllocator* A() { return allocator_.record(); }
  std::string Path(const std::string& name) { return (fs::path(dir_.path()) / name).string(); }
  std::u16string Wide(const std::string& name) { return ZAQToUtf16(Path(name)); }
  // Creates missing parent folders first, since an output stream would not create them and the
  // write would be lost without a failure.
  void Write(const std::string& name, const std::string& text) {
    const fs::path p = fs::path(dir_.path()) / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // build that follows sees the whole file.
    std::ofstream(p, std::ios::binary) << text;
  }

  // Builds from files named relative to the test folder, each paired with its source kind, and
  // returns the build's code. Details of a failure are left in record_.
  uint32_t Files(const std::string& out, const std::vector<std::pair<std::string, int>>& sources,
                 uint32_t flags = kCfBuildUtf8) {
    std::vector<std::u16string> paths;
    // All paths are stored before the first c_str() is taken. Growing the vector moves its
    // strings, and a short string keeps its characters inside itself, so pointers taken in this
    // loop could dangle.
    for (const auto& s : sources) paths.push_back(Wide(s.first));
    std::vector<cf_source_file> files;
    for (size_t i = 0; i < sources.size(); ++i) {
      files.push_back({paths[i].c_str(), sources[i].second, nullptr});
    }
    const cf_build_options options{flags, 0.0};
    const std::u16string target = Wide(out);
    return CompileFilesToFile(A(), TxMorph::Context(), target.c_str(), &options, &record_,
                              files.data(), static_cast<int>(files.size()));
  }
  // The same build from memory. The sources only point at their bytes, so the caller's strings
  // must live until this returns.
  uint32_t Buffers(const std::string& out, const std::vector<cf_source_buffer>& sources,
                   uint32_t flags = kCfBuildUtf8) {
    const cf_build_options options{flags, 0.0};
    const std::u16string target = Wide(out);
    return CompileToFile(A(), TxMorph::Context(), target.c_str(), &options, &record_,
                         sources.data(), static_cast<int>(sources.size()));
  }
  // Borrows the text and does not copy it. Passing a temporary works only when the build is part
  // of the same full expression, as in Buffers(name, {Xml(Doc(...))}).
  static cf_source_buffer Xml(const std::string& text) {
    return {text.data(), text.size(), kCfSourceXml, nullptr};
  }

  // The categories and terms of a built file, through the merge open.
  struct Contents {
    std::vector<std::string> categories;  // "parent/child" names
    std::vector<Term> terms;
    uint64_t samples = 0;
    uint32_t flags = 0;
  };
  // Reads everything into plain values and closes the database before returning, so a test can
  // compare the contents without holding the file open. If the file does not open, the test is
  // marked failed and the result is empty.
  Contents Open(const std::string& name) {
    Contents out;
    const std::u16string path = Wide(name);
    filterdb* db = filterdb_open_merge(A(), TxMorph::Context(), path.c_str());
    EXPECT_NE(nullptr, db);
    if (db == nullptr) return out;
    for (uint64_t i = 0; i < db->catalogue->count; ++i) {
      cf_category* c = db->catalogue->items[i];
      std::string full = c->name;
      // Climbs to the top and puts each parent's name in front: for De the text goes from "De" to
      // "Lang/De". A top-level category such as Lang has no parent here and keeps its bare name.
      for (cf_category* p = cf_category_parent(c); p != nullptr; p = cf_category_parent(p)) {
        full = std::string(p->name) + "/" + full;
      }
      out.categories.push_back(full);
    }
    // Sorting makes the result independent of the catalogue's order, so the lists the tests expect
    // must be written in sorted order too.
    std::sort(out.categories.begin(), out.categories.end());
    // The vector reaches the callback through the user pointer. The text is copied into a
    // std::string there because the database is closed before Open returns.
    const t::terms_merge_context context{
        [](const cf_term_attributes* a, const char* text, void* user) {
          static_cast<std::vector<Term>*>(user)->push_back({text, *a});
          return 0;
        },
        &out.terms};
    EXPECT_EQ(0, wuq_terms_base_enumerate(db->terms, &context));
    out.samples = sigdb_sample_count(db->signatures);
    out.flags = db->flags;
    filterdb_close(db);
    return out;
  }

  // The positive categories' names of a check.
  std::set<std::string> Check(content_filter* f, const std::string& subject,
                              const std::string& body) {
    const cf_document s{subject.data(), subject.size(), nullptr, 0};
    const cf_document b{body.data(), body.size(), nullptr, 0};
    cf_check_result* r = filter_check(f, &s, &b, nullptr, 0);
    std::set<std::string> out;
    EXPECT_NE(nullptr, r);
    if (r == nullptr) return out;
    for (uint64_t i = 0; i < r->count; ++i) {
      // The result carries ids only, so the name comes from the catalogue of the filter's own
      // database. An id that is not found there is left out of the set.
      cf_category* c = cf_catalogue_find(f->database->catalogue, r->items[i].category_id);
      if (c != nullptr) out.insert(c->name);
    }
    FreeCheckResult(r);
    return out;
  }

  TrackingAllocator allocator_;
  // Keeps its message and callbacks from one build to the next. Tests clear it before a build
  // whose record they examine, so that an old message cannot satisfy the expectation.
  cf_compile_error record_{};
  TempDir dir_;
};

// Compiles a main file that pulls in two others by ref. File names and masks in a referenced file
// are relative to that file: "de/Sayings-DE-1.txt" in lang/de.xml means lang/de/Sayings-DE-1.txt.
// That is why the samples are copied under lang before the build.
TEST_F(BuildTest, FilesToFileGivesADatabaseThatClassifiesItsSamples) {
  ASSERT_TRUE(fs::exists(kMailFolder)) << "libpython3.11-testsuite is missing";
  fs::copy(FILTRATION_TEST_DATA_DIR "/compiler", dir_.path(), fs::copy_options::recursive);
  fs::create_directories(Path("mail"));
  // Four messages are copied under lower-case names, while the mask in main.xml is
  // "mail/MSG_0?.txt". The sample count below is reached only if masks ignore case.
  for (const char* m : {"msg_01.txt", "msg_02.txt", "msg_03.txt", "msg_05.txt"}) {
    fs::copy_file(std::string(kMailFolder) + "/" + m, Path(std::string("mail/") + m));
  }
  fs::create_directories(Path("lang/xml"));
  fs::copy_file(Path("samples/sayings-es-1.txt"), Path("lang/sayings-es-1.txt"));
  fs::copy_file(Path("samples/xml/sample-1.xml"), Path("lang/xml/sample-1.xml"));
  // Held in a variable because the same text is compiled as the Spam sample and later checked as a
  // body.
  const std::string spam = Words("offer", 80);
  Write("main.xml",
        Doc("<Category ID=\"Spam\" title=\"Junk\"><Terms lang=\"en\" strict=\"true\">"
            "<Term text=\"free money\"/></Terms>"
            "<Samples lang=\"en\"><Sample><Subject>s</Subject><Body>" + spam +
            "</Body></Sample></Samples></Category>\n"
            "<Category ID=\"Lang\"><Category ref=\"lang/de.xml\"/>"
            "<Category ID=\"Es\"><Samples ref=\"lang/es.xml\"/></Category></Category>\n"
            "<Category ID=\"Ru\"><Terms lang=\"ru\" strict=\"true\">"
            "<TermsText text=\"terms.koi8-r.txt\" encoding=\"koi8-r\"/></Terms></Category>\n"
            "<Category ID=\"Mail\" difflimit=\"85\"><Samples type=\"text/x-outlook-plain\" lang=\"en\" "
            "encoding=\"us-ascii\"><SampleFile fmask=\"mail/MSG_0?.txt\"/></Samples>"
            "</Category>\n"));
  Write("lang/de.xml", "<Category xmlns=\"" + kNs + "\" ID=\"De\"><Samples type=\"text/plain\" "
                       "encoding=\"utf-8\" lang=\"de\"><SampleFile fname=\"de/Sayings-DE-1.txt\"/>"
                       "</Samples></Category>");
  fs::create_directories(Path("lang/de"));
  fs::copy_file(Path("samples/Sayings-DE-1.txt"), Path("lang/de/Sayings-DE-1.txt"));
  // No language: the check's detection takes these sayings for French with Spanish, and a
  // sample lemmatised as Spanish alone would not meet its own text.
  Write("lang/es.xml", "<Samples xmlns=\"" + kNs + "\" encoding=\"utf-8\">"
                       "<SampleFile fmask=\"*.txt\" type=\"text/plain\"/>"
                       "<SampleFile fmask=\"xml/*.xml\" type=\"text/xml\"/></Samples>");
  ASSERT_EQ(0u, Files("out.fs", {{"main.xml", kCfSourceXml}})) << Format(record_.message);
  const Contents c = Open("out.fs");
  EXPECT_EQ((std::vector<std::string>{"Lang", "Lang/De", "Lang/Es", "Mail", "Ru", "Spam"}),
            c.categories);
  // Eight samples: one inline in Spam, one file in De, one text and one XML file in Es, and the
  // four messages in Mail.
  EXPECT_EQ(1u + 1 + 1 + 1 + 4, c.samples);

  const std::u16string path = Wide("out.fs");
  content_filter* f = filter_open(A(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(Check(f, "s", spam).count("Spam"));
  // This body can only be caught by the term "free money", as it has nothing of the long sample
  // text; the check before it uses the sample itself.
  EXPECT_TRUE(Check(f, "", "Get free money today").count("Spam"));
  // The term list was declared as koi8-r while this body is UTF-8, so a match needs the list to
  // have been converted when it was compiled.
  EXPECT_TRUE(Check(f, "", "земной шар").count("Ru"));
  EXPECT_TRUE(Check(f, "", Read(Path("samples/Sayings-DE-1.txt"))).count("De"));
  EXPECT_TRUE(Check(f, "", Read(Path("samples/sayings-es-1.txt"))).count("Es"));
  const std::string xml = Read(Path("samples/xml/sample-1.xml"));
  for (const char* m : {"msg_01.txt", "msg_05.txt"}) {
    SCOPED_TRACE(m);
    const std::string text = Read(Path(std::string("mail/") + m));
    // Mail was compiled from whole message files, but a check takes subject and body apart. The
    // message is therefore split before it is checked, and the pieces are passed with their
    // lengths.
    cf_sample_text_split split{};
    ASSERT_NE(nullptr, cf_split_sample_text(text.data(), text.size(), 0, &split));
    EXPECT_TRUE(Check(f, std::string(split.subject, split.subject_length),
                      std::string(split.body, split.body_length))
                    .count("Mail"));
  }
  EXPECT_EQ(0, filter_close(f));
}

// Builds into a storage the test owns, then reopens it read-only and filters over it, so the
// filter sees what was stored.
TEST_F(BuildTest, CompileIntoTheCallersStorageThenFilterOverIt) {
  const std::string body = Words("storage", 70);
  const std::string xml = Doc("<Category ID=\"A\"><Terms><Term text=\"кошки\" lang=\"ru\" "
                              "strict=\"true\"/></Terms><Samples lang=\"en\"><Sample><Body>" +
                              body + "</Body></Sample></Samples></Category>\n");
  StorageFixture storage(A());
  fstorage* s = storage.Create();
  ASSERT_NE(nullptr, s);
  const cf_source_buffer sources[] = {Xml(xml)};
  // Each extra option is looked for again in the opened database: the kept texts as a database
  // flag and a sample store, the linguistic flag in the processor's flags.
  const cf_build_options options{kCfBuildUtf8 | kCfBuildKeepSampleTexts |
                                     kCfBuildLinguisticFlag10000,
                                 0.0};
  ASSERT_EQ(0u, cfdata_compile(A(), TxMorph::Context(), s, &options, &record_, sources, 1))
      << Format(record_.message);
  content_filter* f = filter_open_fs(A(), TxMorph::Context(), storage.Reopen(Reopen::kReadOnly));
  ASSERT_NE(nullptr, f);
  EXPECT_NE(0u, f->database->flags & kFilterDbKeepSampleTexts);
  ASSERT_NE(nullptr, f->database->samples);
  const char* text = nullptr;
  // The source has a single sample, so it is number 0, and its stored text must equal the body as
  // it was written in the XML.
  EXPECT_EQ(0, samples_db_lookup(f->database->samples, 0, &text));
  EXPECT_EQ(body, text);
  EXPECT_NE(0u, lp_flags(f->database->linguistic) & 0x10000u);
  // The body is matched through the sample and the single word through the term, which shows that
  // both parts of the database were stored.
  EXPECT_TRUE(Check(f, "", body).count("A"));
  EXPECT_TRUE(Check(f, "", "кошки").count("A"));
  EXPECT_EQ(0, filter_close(f));

  // Bad arguments.
  record_ = {};
  // No sources at all is a bad argument, code 2, and the record says so with kind 0. The call
  // below adds a null storage and a null record: the code still comes back when there is no record
  // to fill.
  EXPECT_EQ(2u, cfdata_compile(A(), TxMorph::Context(), s, &options, &record_, sources, 0));
  EXPECT_EQ(2u, record_.message.code);
  EXPECT_EQ(0u, record_.message.kind);
  EXPECT_EQ(2u, cfdata_compile(A(), TxMorph::Context(), nullptr, &options, nullptr, sources, 1));
}

// Covers a compiled database as the only source, as a source next to XML, as one cancelled midway,
// and as one that cannot be opened. In the mixed merge Shared exists in both sources, so the
// image's terms and samples must end up under the merged file's ids and not under their old ones.
TEST_F(BuildTest, MergesCompiledDatabasesThroughTheIdMap) {
  // B: an editable image whose categories come in another order, one with other attributes.
  ASSERT_EQ(0u, Buffers("b.fs", {Xml(Doc("<Category ID=\"Other\"><Terms><Term text=\"bravo\"/>"
                                         "</Terms></Category>\n<Category ID=\"Shared\" "
                                         "rellimit=\"5\"><Terms><Term text=\"alpha\"/></Terms>"
                                         "<Samples lang=\"en\"><Sample><Body>" +
                                         Words("merge", 70) + "</Body></Sample></Samples>"
                                         "</Category>\n"))},
                        kCfBuildUtf8 | kCfBuildEditable | kCfBuildKeepSampleTexts))
      << Format(record_.message);
  ASSERT_EQ(0u, Files("a.fs", {{"b.fs", kCfSourceCompiled}})) << Format(record_.message);
  // The same database is used twice: as a file just above, and here as bytes for a memory source.
  const std::string image = Read(Path("b.fs"));

  std::vector<cf_compile_message> conflicts;
  record_ = {};
  record_.user = &conflicts;
  // Collects each message through the record's user pointer and returns 0. The cancel callback
  // further down returns 1, which stops its build.
  record_.on_message = [](cf_compile_error* r, const cf_compile_message* m) {
    static_cast<std::vector<cf_compile_message>*>(r->user)->push_back(*m);
    return 0;
  };
  // Shared has no rellimit here but rellimit 5 in the image. That difference is the one conflict
  // expected below.
  const std::string own = Doc("<Category ID=\"Shared\"><Terms><Term text=\"charlie\"/></Terms>"
                              "</Category>\n");
  const cf_source_buffer sources[] = {Xml(own), {image.data(), image.size(), kCfSourceCompiled,
                                                 nullptr}};
  // The build still returns 0: differing attributes are reported as a message and do not fail the
  // merge.
  ASSERT_EQ(0u, Buffers("merged.fs", {sources[0], sources[1]})) << Format(record_.message);
  ASSERT_EQ(1u, conflicts.size());
  EXPECT_EQ(kKindCatalogue, conflicts[0].kind);
  EXPECT_EQ(2, conflicts[0].detail);

  const Contents c = Open("merged.fs");
  EXPECT_EQ((std::vector<std::string>{"Other", "Shared"}), c.categories);
  EXPECT_EQ(1u, c.samples);
  const std::u16string path = Wide("merged.fs");
  // Opened a second time because the category ids are needed, and Contents keeps only names. Ids
  // from this open can be compared with those in c.terms since both come from the same file.
  filterdb* db = filterdb_open_merge(A(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, db);
  cf_category* shared = cf_category_find_by_name(cf_catalogue_root(db->catalogue), "Shared");
  cf_category* other = cf_category_find_by_name(cf_catalogue_root(db->catalogue), "Other");
  ASSERT_TRUE(shared != nullptr && other != nullptr);
  for (const Term& t : c.terms) {
    SCOPED_TRACE(t.text);
    // bravo belongs to Other. alpha from the image and charlie from the XML both belong to Shared,
    // though they came from different sources.
    EXPECT_EQ(t.text == "bravo" ? other->id : shared->id, t.attributes.category_id);
  }
  EXPECT_EQ(3u, c.terms.size());
  sigdb_docinfo info{};
  ASSERT_TRUE(sigdb_sample(db->signatures, 0, &info));
  EXPECT_EQ(shared->id, info.category_id);
  filterdb_close(db);

  // The cancel callback stops the merge of the terms.
  record_ = {};
  // Asks to cancel the first time it is called. The build then ends with code 8, names the
  // compiled source it was working on, and leaves no output file.
  record_.on_cancel = [](cf_compile_error*) { return 1; };
  EXPECT_EQ(8u, Files("cancelled.fs", {{"b.fs", kCfSourceCompiled}}));
  EXPECT_EQ(kKindTerms, record_.message.kind);
  // Read after Files has destroyed its own path strings, so the record must not merely point at
  // the caller's path.
  EXPECT_EQ(Wide("b.fs"), std::u16string(record_.message.file_name));
  EXPECT_FALSE(fs::exists(Path("cancelled.fs")));

  // A file that is no database: code 4 with its name.
  Write("junk.fs", "not a database");
  record_ = {};
  EXPECT_EQ(4u, Files("x.fs", {{"junk.fs", kCfSourceCompiled}}));
  EXPECT_EQ(0u, record_.message.kind);
  EXPECT_EQ(Wide("junk.fs"), std::u16string(record_.message.file_name));
  EXPECT_FALSE(fs::exists(Path("x.fs")));
}

// Adds XML to a finished database. The addition takes effect as a whole or not at all, so the
// file's bytes are compared around a failing build before a good one is tried.
TEST_F(BuildTest, AddingToAnExistingFile) {
  ASSERT_EQ(0u, Buffers("db.fs", {Xml(Doc("<Category ID=\"First\"><Terms><Term text=\"alpha\"/>"
                                          "</Terms><Samples lang=\"en\"><Sample><Body>" +
                                          Words("first", 70) + "</Body></Sample></Samples>"
                                          "</Category>\n"))}))
      << Format(record_.message);
  Write("more.xml", Doc("<Category ID=\"First\"><Terms><Term text=\"beta\"/></Terms></Category>\n"
                        "<Category ID=\"Second\"><Samples lang=\"en\"><Sample><Body>" +
                        Words("second", 70) + "</Body></Sample></Samples></Category>\n"));
  const std::string before = Read(Path("db.fs"));

  // A failing source leaves the file as it was.
  Write("bad.xml", Doc("<Category ID=\"Third\"><Term/></Category>\n"));
  // The first source is good and the second has a term without text. Code 9 for the pair means
  // that nothing of the good source may remain in the file either.
  EXPECT_EQ(9u, Files("db.fs", {{"more.xml", kCfSourceXml}, {"bad.xml", kCfSourceXml}},
                      kCfBuildUtf8 | kCfBuildAddToFile));
  EXPECT_TRUE(before == Read(Path("db.fs")));
  // The folder should hold db.fs, more.xml and bad.xml, so 3 - 2 = 1. A working file left behind
  // would make it 2.
  EXPECT_EQ(1u, std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()) - 2);

  record_ = {};
  ASSERT_EQ(0u, Files("db.fs", {{"more.xml", kCfSourceXml}}, kCfBuildUtf8 | kCfBuildAddToFile))
      << Format(record_.message);
  const Contents c = Open("db.fs");
  EXPECT_EQ((std::vector<std::string>{"First", "Second"}), c.categories);
  // alpha was there and beta is added to the existing First, which appears once in the list above.
  // The two samples are First's old one and Second's new one.
  EXPECT_EQ(2u, c.terms.size());
  EXPECT_EQ(2u, c.samples);
  const std::u16string path = Wide("db.fs");
  content_filter* f = filter_open(A(), TxMorph::Context(), path.c_str());
  ASSERT_NE(nullptr, f);
  // The sample compiled in the first build must still be recognised after the file has been added
  // to.
  EXPECT_TRUE(Check(f, "", Words("first", 70)).count("First"));
  EXPECT_TRUE(Check(f, "", Words("second", 70)).count("Second"));
  EXPECT_EQ(0, filter_close(f));

  // An editable file, a missing file and a file that is no database are not added to.
  ASSERT_EQ(0u, Buffers("editable.fs", {Xml(Doc("<Category ID=\"E\"><Terms><Term text=\"e\"/>"
                                                "</Terms></Category>\n"))},
                        kCfBuildUtf8 | kCfBuildEditable));
  Write("junk.fs", "junk");
  for (const char* name : {"editable.fs", "missing.fs", "junk.fs"}) {
    SCOPED_TRACE(name);
    // Decides what "unchanged" means for this name: missing.fs must not be created, and the other
    // two must keep their bytes.
    const bool existed = fs::exists(Path(name));
    const std::string old = existed ? Read(Path(name)) : "";
    record_ = {};
    EXPECT_EQ(4u, Files(name, {{"more.xml", kCfSourceXml}}, kCfBuildUtf8 | kCfBuildAddToFile));
    // The record names the target here, not the source: it is the file being added to that was
    // refused.
    EXPECT_EQ(Wide(name), std::u16string(record_.message.file_name));
    EXPECT_EQ(existed, fs::exists(Path(name)));
    if (existed) {
      EXPECT_TRUE(old == Read(Path(name)));
    }
    EXPECT_FALSE(fs::exists(Path(std::string(name) + ".update")));
  }
}

// Without the add option a failed build removes the output even if a file was there before, unlike
// a failed addition, which keeps it.
TEST_F(BuildTest, FailedBuildsLeaveNoFile) {
  const std::string good = Doc("<Category ID=\"A\"><Terms><Term text=\"x\"/></Terms></Category>\n");
  const std::string cut = "<CFDoc";
  // Kind 2 is neither of the two kinds the other tests use, XML and compiled, and is refused as a
  // bad argument.
  const cf_source_buffer other_kind{good.data(), good.size(), 2, nullptr};
  struct Case {
    const char* name;
    std::vector<cf_source_buffer> sources;
    uint32_t code;
  };
  // In the first two cases a good source precedes the bad one, so the failure has to discard a
  // build that also had valid input. The sources point into the strings above, which must outlive
  // the loop.
  const Case cases[] = {
      {"a source of kind 2", {Xml(good), other_kind}, 2},
      {"an XML error", {Xml(good), Xml(cut)}, 9},
      {"a bad image", {{"junk", 4, kCfSourceCompiled, nullptr}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the failing build of the previous case has removed it.
    Write("out.fs", "an old file");
    record_ = {};
    EXPECT_EQ(c.code, Buffers("out.fs", c.sources));
    EXPECT_EQ(c.code, record_.message.code);
    EXPECT_FALSE(fs::exists(Path("out.fs")));
  }
  record_ = {};
  EXPECT_EQ(2u, Buffers("out.fs", {}));
  EXPECT_EQ(2u, record_.message.code);
  const std::u16string bad = Wide("no/such/folder/out.fs");
  const cf_source_buffer one[] = {Xml(good)};
  record_ = {};
  // Called directly because Buffers always passes options. Null options do not count as a bad
  // argument: the code is 3, for the target that cannot be created, and not 2.
  EXPECT_EQ(3u, CompileToFile(A(), TxMorph::Context(), bad.c_str(), nullptr, &record_, one, 1));
  EXPECT_EQ(bad, std::u16string(record_.message.file_name));
}

// Both builds are given the same option and the same XML, but only the one from memory marks its
// database as keeping sample texts.
TEST_F(BuildTest, KeepingSampleTextsIsForTheBufferBuilds) {
  const std::string xml = Doc("<Category ID=\"A\"><Samples lang=\"en\"><Sample><Body>" +
                              Words("texts", 70) + "</Body></Sample></Samples></Category>\n");
  Write("a.xml", xml);
  ASSERT_EQ(0u, Buffers("buffers.fs", {Xml(xml)}, kCfBuildUtf8 | kCfBuildKeepSampleTexts));
  ASSERT_EQ(0u, Files("files.fs", {{"a.xml", kCfSourceXml}}, kCfBuildUtf8 | kCfBuildKeepSampleTexts));
  EXPECT_NE(0u, Open("buffers.fs").flags & kFilterDbKeepSampleTexts);
  EXPECT_EQ(0u, Open("files.fs").flags & kFilterDbKeepSampleTexts);
  // Option 0x02 and 0x04 are kept in the configuration.
  ASSERT_EQ(0u, Buffers("flags.fs", {Xml(xml)}, kCfBuildUtf8 | 0x02 | 0x04));
  // 0x30000 is two bits, 0x10000 and 0x20000, and the comparison needs both of them set.
  EXPECT_EQ(0x30000u, Open("flags.fs").flags & 0x30000u);
}

}  // namespace
}  // namespace filtration_test
