// The XML source compiler over a catalogue, a terms base, a signature database and a sample
// text store of the test's own: the format's elements and values, references, encodings,
// the errors with their records and texts.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/platform/syserror.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/filtration/compiler/compile_texts.h"
#include "plugins/filtration/compiler/xml_compiler.h"
#include "plugins/filtration/tests/compile_fixture.h"
#include "plugins/filtration/tests/terms_fixture.h"

namespace filtration_test {
namespace {

namespace fs = std::filesystem;
using namespace filtration;



// Runs XML documents through the compiler's text and file entry points and checks what arrives in
// the stores behind them. The fixture creates a processor, catalogue, terms base, signature
// database and sample store, and passes them to the compiler as one target together with a shared
// error record. Tests then read the catalogue and databases directly, while terms are saved,
// reopened and enumerated into a list. Teardown destroys the stores before it checks that the
// tracking allocator holds nothing. The closing test needs no stores: it formats records it fills
// by hand.
struct Term {
  std::string text;
  cf_term_attributes attributes;
};


// Some tests call TearDown and SetUp themselves inside a loop to get empty stores for each case.
// The calls must stay paired: the framework's own TearDown closes the last set, and a second SetUp
// without a TearDown would overwrite pointers that still own memory.
class CompilerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(true); }
  // The allocator count is read after Close, so anything a compile left allocated fails the test
  // that caused it, including tests whose document ends in an error.
  void TearDown() override {
    Close();
    EXPECT_EQ(0u, allocator_.live());
  }

  // The parts of a database; utf8 picks the processor's text mode.
  void Open(bool utf8) {
    // The processor is made first because the terms base and the signature database receive it at
    // creation. The ASSERT macros return from Open only, so a test that calls SetUp itself goes on
    // running after a failure here.
    const ZAQAllocator* a = allocator_.record();
    processor_ = utf8 ? MakeTermsProcessor(a) : MakeSingleByteProcessor(a);
    ASSERT_NE(nullptr, processor_);
    catalogue_ = cf_catalogue_create(a, "test");
    ASSERT_NE(nullptr, catalogue_);
    cf_compile_install_hooks(catalogue_);
    ASSERT_EQ(0, wuq_terms_base_create_writable(a, &terms_, processor_));
    signatures_ = sigdb_create(a, TxMorph::Context(), nullptr, processor_);
    ASSERT_NE(nullptr, signatures_);
    samples_ = samples_db_create(a);
    ASSERT_NE(nullptr, samples_);
    // Initialised by position, so the values must follow the order in which the struct declares
    // its fields. It copies the raw store pointers and therefore has to be filled after they
    // exist, again at each reopening. Assigning the whole struct also puts back flags or a
    // duplicate threshold that a test has changed.
    target_ = {a,         TxMorph::Context(), processor_, signatures_, catalogue_, terms_,
               samples_, 0,                  1000.0,     32768};
    // Kept so that Compile and CompileFile ask for the same text mode the processor was built for.
    utf8_ = utf8;
  }
  // The terms base and the signature database were created with the processor, so it is destroyed
  // after them. The storage is released once the terms base is gone, since Terms may have left the
  // base open on it.
  void Close() {
    samples_db_destroy(samples_);
    samples_ = nullptr;
    sigdb_destroy(signatures_);
    signatures_ = nullptr;
    wuq_terms_base_destroy(&terms_);
    cf_catalogue_destroy(catalogue_);
    catalogue_ = nullptr;
    storage_.Release();
    lp_destroy(processor_);
    processor_ = nullptr;
  }
  // Construction takes two steps: cf_lingproc_create makes the object from the settings, lp_create
  // then configures it. If the second step fails, the object from the first must be destroyed
  // here, because the caller sees only null and could not free it. The defaults are filled in
  // before the flags are set, or they would overwrite them.
  static cf_lingproc* MakeSingleByteProcessor(const ZAQAllocator* allocator) {
    lp_settings settings;
    lp_init_default_config(&settings);
    settings.flags = 0x3900;
    cf_lingproc* processor = cf_lingproc_create(allocator, TxMorph::Context(), &settings);
    if (processor == nullptr) return nullptr;
    lp_create_config config{};
    config.module_selection = 2;
    const int32_t all[] = {kLpAllLanguages};
    if (lp_create(processor, &config, all) != 0) {
      lp_destroy(processor);
      return nullptr;
    }
    return processor;
  }

  // Returns 0 on success and otherwise the same code that is left in record_.message. The source
  // refers to the caller's bytes without copying them, so the string must live until the call
  // returns; a temporary passed as the argument does.
  uint32_t Compile(const std::string& xml) {
    const cf_source_buffer source{xml.data(), xml.size(), kCfSourceXml, nullptr};
    return cf_compile_xml_text(&target_, &source, &record_, utf8_);
  }
  // Unlike a text in memory, a file gives the compiler a folder, and relative references in the
  // document are resolved against it. Tests about references therefore write their documents to
  // disk first.
  uint32_t CompileFile(const std::string& path) {
    const std::u16string wide = ZAQToUtf16(path);
    return cf_compile_xml_file(&target_, wide.c_str(), &record_, utf8_);
  }
  // Missing parent folders are created, so a name such as "terms/ru.xml" works at once. Binary
  // mode keeps the bytes exact, which matters for line and column checks and for charsets. An
  // existing file is truncated, and the temporary stream is closed at the end of the statement, so
  // the compiler can read the file straight away.
  void Write(const std::string& name, const std::string& text) {
    const fs::path p = fs::path(dir_.path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Path(const std::string& name) { return (fs::path(dir_.path()) / name).string(); }
  // The data folder's files under the temporary folder.
  void CopyData() {
    // The target folder already exists, so the contents of the data folder land directly in it:
    // its samples folder becomes Path("samples"), with no "compiler" level between.
    fs::copy(FILTRATION_TEST_DATA_DIR "/compiler", dir_.path(), fs::copy_options::recursive);
  }

  // The terms base saved, read back and listed, in the base's order.
  std::vector<Term> Terms() {
    // The order is fixed: create a storage, attach the base, save, then open the base again from a
    // read-only view of what was saved. The list thus shows what survives saving, not just what is
    // in memory. Tests call this once for a set of stores, after their last compile.
    fstorage* storage = storage_.Create();
    EXPECT_NE(nullptr, storage);
    EXPECT_EQ(0, wuq_terms_base_attach_fs(terms_, storage, false));
    const t::terms_save_options options{0, 0, 0, 512000};
    EXPECT_EQ(0, wuq_terms_base_save_fs(terms_, &options));
    EXPECT_EQ(0, wuq_terms_base_open_fs(terms_, processor_, storage_.Reopen(Reopen::kReadOnly)));
    std::vector<Term> out;
    // The lambda captures nothing, so it converts to a plain function pointer, and the result
    // vector reaches it through the user argument. Text and attributes are copied into the vector
    // because the callback gets them only as pointers.
    const t::terms_merge_context context{
        [](const cf_term_attributes* a, const char* text, void* user) {
          static_cast<std::vector<Term>*>(user)->push_back({text, *a});
          return 0;
        },
        &out};
    EXPECT_EQ(0, wuq_terms_base_enumerate(terms_, &context));
    return out;
  }

  // The lookup starts from the first category of a level, which for the top level is the
  // catalogue's root. An empty catalogue has no root, and null is returned without a lookup.
  cf_category* Top(const char* name) {
    cf_category* root = cf_catalogue_root(catalogue_);
    return root != nullptr ? cf_category_find_by_name(root, name) : nullptr;
  }
  // The same lookup one level down, starting from the parent's first child. A null parent or one
  // without children gives null, so calls can be chained on the result of Top.
  cf_category* Child(cf_category* parent, const char* name) {
    cf_category* first = parent != nullptr ? cf_category_first_child(parent) : nullptr;
    return first != nullptr ? cf_category_find_by_name(first, name) : nullptr;
  }

  // Has to be declared before storage_, whose initialiser below already asks it for its record.
  // Members are destroyed in reverse order, so it also outlives the storage.
  TrackingAllocator allocator_;
  cf_lingproc* processor_ = nullptr;
  cf_catalogue* catalogue_ = nullptr;
  wuq_terms_base* terms_ = nullptr;
  sigdb* signatures_ = nullptr;
  cf_sample_store* samples_ = nullptr;
  cf_compile_target target_{};
  // Carries traffic both ways: tests put user, on_message and on_file_start in, and the compiler
  // leaves its message here. Assigning {} therefore removes the callbacks along with the old
  // message. Opening the fixture again does not reset it.
  cf_compile_error record_{};
  bool utf8_ = true;
  StorageFixture storage_{allocator_.record()};
  TempDir dir_;
};

// Warnings seen, and the answer given to them.
struct Messages {
  // Static, so that it fits the record's callback pointer; the object is found through
  // record->user, which must be set together with on_message. The message is copied because the
  // list is examined after the compile has returned.
  static int Collect(cf_compile_error* record, const cf_compile_message* m) {
    Messages* self = static_cast<Messages*>(record->user);
    self->seen.push_back(*m);
    return self->answer;
  }
  std::vector<cf_compile_message> seen;
  // 0 accepts the warning and lets the compile go on; a nonzero answer ends it as an error.
  int answer = 0;
};

// Apart from the id, the text and the language, the document leaves everything to defaults, so
// this test pins them down: limit 40, threshold 95 percent, weight 10. The language "en" becomes
// the Windows language id 1033 and sets bit 0x01 in the term's mask.
TEST_F(CompilerTest, MinimalDocumentGivesOneCategoryAndTerm) {
  ASSERT_EQ(0u, Compile(Doc("<Category ID=\"Spam\"><Terms><Term text=\"free money\" lang=\"en\"/>"
                            "</Terms></Category>\n")));
  cf_category* spam = Top("Spam");
  ASSERT_NE(nullptr, spam);
  // No sibling and no parent: the wrapper element that Doc puts around the content must not become
  // a category itself.
  EXPECT_EQ(nullptr, cf_category_next(spam));
  EXPECT_EQ(nullptr, cf_category_parent(spam));
  EXPECT_EQ(40u, spam->limit);
  EXPECT_EQ(95u, spam->threshold_percent);
  EXPECT_EQ(0x10u, spam->flags);  // swallow by default
  const std::vector<Term> terms = Terms();
  ASSERT_EQ(1u, terms.size());
  EXPECT_EQ("free money", terms[0].text);
  const cf_term_attributes& a = terms[0].attributes;
  EXPECT_EQ(cf_category_id(spam), a.category_id);
  EXPECT_EQ(0x0F30, a.flags);
  EXPECT_EQ(1033, a.lcid);
  EXPECT_EQ(0x01, a.mask);
  EXPECT_EQ(10, a.weight);
  EXPECT_EQ(0u, record_.message.code);
}

// Term attributes over the category's defaults: {terms attributes, term attributes, flags,
// lcid, mask, weight}.
TEST_F(CompilerTest, TermAttributesStartFromTheCategoryDefaults) {
  struct Case {
    const char* terms;
    const char* term;
    uint16_t flags;
    uint16_t lcid;
    uint8_t mask;
    uint8_t weight;
  };
  // The mask shows which attributes the document gave, whether on Terms or on Term: lang adds
  // 0x01, where 0x10, weight 0x40. In the last row 0x29 is 0x01 for lang plus the 0x28 that morph
  // and caps give in the row before. Weights follow C prefixes, so "0x10" is 16 and "010" is 8.
  // Without lang the id is 1049, Russian.
  const Case cases[] = {
      {"", "weight=\"0x10\"", 0x0F30, 1049, 0x40, 16},
      {"", "weight=\"010\"", 0x0F30, 1049, 0x40, 8},
      {"where=\"url\"", "", 0x0430, 1049, 0x10, 10},
      {"where=\"url\"", "where=\"subject,body\"", 0x0F30, 1049, 0x10, 10},
      {"", "where=\"subject\"", 0x0230, 1049, 0x10, 10},
      {"", "strict=\"true\" suppl=\"maybe\"", 0x1F30, 1049, 0x02, 10},
      {"suppl=\"true\"", "", 0x2F30, 1049, 0x04, 10},
      {"", "morph=\"none\" caps=\"all\"", 0x0F04, 1049, 0x28, 10},
      {"lang=\"de\" morph=\"dict\"", "caps=\"first\"", 0x0F22, 1031, 0x29, 10},
  };
  int n = 0;
  std::string inner;
  for (const Case& c : cases) {
    // One document holds all the rows. Each gets its own category, c0, c1 and so on, so that its
    // Terms defaults reach no other row, and its own word, wa, wb and so on, so that none is
    // dropped as a duplicate. The single letter limits the table to 26 rows.
    inner += "<Category ID=\"c" + std::to_string(n) + "\"><Terms " + c.terms + "><Term text=\"w" +
             std::string(1, static_cast<char>('a' + n)) + "\" " + c.term + "/></Terms></Category>\n";
    ++n;
  }
  ASSERT_EQ(0u, Compile(Doc(inner))) << Format(record_.message);
  std::vector<Term> terms = Terms();
  ASSERT_EQ(std::size(cases), terms.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string text = "w" + std::string(1, static_cast<char>('a' + i));
    // The list comes in the terms base's order, not the document's, so each row is found by its
    // word.
    auto at = std::find_if(terms.begin(), terms.end(), [&](const Term& t) { return t.text == text; });
    ASSERT_NE(terms.end(), at) << text;
    SCOPED_TRACE(text);
    EXPECT_EQ(cases[i].flags, at->attributes.flags);
    EXPECT_EQ(cases[i].lcid, at->attributes.lcid);
    EXPECT_EQ(cases[i].mask, at->attributes.mask);
    EXPECT_EQ(cases[i].weight, at->attributes.weight);
    EXPECT_EQ(cf_category_id(Top(("c" + std::to_string(i)).c_str())), at->attributes.category_id);
  }
}

// One wrong document each: the record it leaves and the text that describes it.
TEST_F(CompilerTest, ErrorsOfTheFormat) {
  // For kind 6 the detail is one of the compiler's own negative codes; for kind 7 it is Expat's
  // error number. Lines count from 1 and columns from 0, and both point at the start of the
  // offending tag for kind 6.
  struct Case {
    const char* name;
    std::string xml;
    uint32_t code;
    uint32_t kind;
    int32_t detail;
    uint32_t line;
    uint32_t column;
    const char* text;
  };
  const std::string c = "<Category ID=\"A\">\n";
  const Case cases[] = {
      {"weight 0", Doc(c + "<Terms><Term text=\"x\" weight=\"0\"/></Terms></Category>\n"), 9, 6, -4,
       4, 7, "Invalid attribute value (line 4)"},
      {"weight 256", Doc(c + "<Terms><Term text=\"x\" weight=\"256\"/></Terms></Category>\n"), 9, 6,
       -4, 4, 7, "Invalid attribute value (line 4)"},
      {"suppl without strict", Doc(c + "<Terms><Term text=\"x\" strict=\"false\" suppl=\"maybe\"/>"
                                       "</Terms></Category>\n"),
       9, 6, -4, 4, 7, "Invalid attribute value (line 4)"},
      {"unknown language", Doc(c + "<Terms lang=\"xx\"/></Category>\n"), 9, 6, -4, 4, 0,
       "Invalid attribute value (line 4)"},
      {"repeated id", Doc(c + "<Terms><Term text=\"x\"/></Terms></Category>\n" + c +
                          "<Terms><Term text=\"y\"/></Terms></Category>\n"),
       9, 6, -7, 5, 0, "Repeated category id (line 5)"},
      {"no id", Doc("<Category title=\"t\"/>\n"), 9, 6, -6, 3, 0, "Missing category id (line 3)"},
      {"ref with a title", Doc("<Category ref=\"more.xml\" title=\"t\"/>\n"), 9, 6, -5, 3, 0,
       "Invalid reference (line 3)"},
      {"term without text", Doc(c + "<Terms><Term lang=\"en\"/></Terms></Category>\n"), 9, 6, -8, 4,
       7, "Missing 'text' attribute (line 4)"},
      {"unknown attribute", Doc(c + "<Terms colour=\"red\"/></Category>\n"), 9, 6, -3, 4, 0,
       "Invalid attribute (line 4)"},
      {"unknown tag", Doc(c + "<Phrase/></Category>\n"), 9, 6, -1, 4, 0, "Unknown tag (line 4)"},
      {"tag of another namespace",
       Doc(c + "<x:Terms xmlns:x=\"urn:other\"/></Category>\n"), 9, 6, -1, 4, 0,
       "Unknown tag (line 4)"},
      {"term outside terms", Doc(c + "<Term text=\"x\"/></Category>\n"), 9, 6, -2, 4, 0,
       "Unexpected tag (line 4)"},
      {"second terms", Doc(c + "<Terms/>\n<Terms/></Category>\n"), 9, 6, -2, 5, 0,
       "Unexpected tag (line 5)"},
      {"category at the root", "<Category xmlns=\"" + kNs + "\" ID=\"A\"/>", 9, 6, -2, 1, 0,
       "Unexpected tag (line 1)"},
      {"both fname and fmask", Doc(c + "<Samples><SampleFile fname=\"a\" fmask=\"*\"/></Samples>"
                                       "</Category>\n"),
       9, 6, -4, 4, 9, "Invalid attribute value (line 4)"},
      {"neither fname nor fmask", Doc(c + "<Samples><SampleFile/></Samples></Category>\n"), 9, 6,
       -4, 4, 9, "Invalid attribute value (line 4)"},
      {"bad sample id", Doc(c + "<Samples><Sample id=\"0123\"/></Samples></Category>\n"), 9, 6, -4,
       4, 9, "Invalid attribute value (line 4)"},
      {"bad sample type", Doc(c + "<Samples type=\"text/html\"/></Category>\n"), 9, 6, -4, 4, 0,
       "Invalid attribute value (line 4)"},
      {"unknown sample charset", Doc(c + "<Samples encoding=\"no-such\"/></Category>\n"), 9, 6, -4,
       4, 0, "Invalid attribute value (line 4)"},
      {"difflimit above 100", Doc("<Category ID=\"A\" difflimit=\"101\"/>\n"), 9, 6, -4, 3, 0,
       "Invalid attribute value (line 3)"},
      {"hidden maybe", Doc("<Category ID=\"A\" hidden=\"maybe\"/>\n"), 9, 6, -4, 3, 0,
       "Invalid attribute value (line 3)"},
      {"malformed XML", Doc(c + "<Terms></Category>\n"), 9, 7, XML_ERROR_TAG_MISMATCH, 4, 9,
       "mismatched tag (line 4)"},
      {"unknown document encoding", Doc("", "x-no-such"), 9, 7, XML_ERROR_UNKNOWN_ENCODING, 1, 30,
       "unknown encoding (line 1)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each document starts with empty stores, so nothing kept from the one before can affect it,
    // and closing them checks that the failed compile freed its memory. The record is not cleared,
    // which means each compile has to replace the previous case's message completely.
    TearDown();
    SetUp();
    EXPECT_EQ(k.code, Compile(k.xml));
    const cf_compile_message& m = record_.message;
    EXPECT_EQ(k.code, m.code);
    EXPECT_EQ(k.kind, m.kind);
    EXPECT_EQ(k.detail, m.detail);
    EXPECT_EQ(k.line, m.line);
    EXPECT_EQ(k.column, m.column);
    EXPECT_EQ(k.text, Format(m));
  }
}

// An error stops the work but undoes nothing. The term "one" before the bad weight stays in the
// base, while "three" after it and the whole category B never get in.
TEST_F(CompilerTest, NothingIsCompiledAfterTheFirstError) {
  EXPECT_EQ(9u, Compile(Doc("<Category ID=\"A\"><Terms><Term text=\"one\"/><Term weight=\"0\" "
                            "text=\"two\"/><Term text=\"three\"/></Terms></Category>\n"
                            "<Category ID=\"B\"/>\n")));
  EXPECT_EQ(-4, record_.message.detail);
  EXPECT_EQ(nullptr, Top("B"));
  const std::vector<Term> terms = Terms();
  ASSERT_EQ(1u, terms.size());
  EXPECT_EQ("one", terms[0].text);
}

// An id repeated within one document is an error, but the same id in a later document continues
// the existing category. The second document here replaces both limits and adds a term; the title
// stays "First", and the subcategories of the first document remain.
TEST_F(CompilerTest, CategoriesOfTwoDocumentsAreOne) {
  ASSERT_EQ(0u, Compile(Doc("<Category ID=\"A\" title=\"First\"><Category ID=\"B\" "
                            "hidden=\"true\"><Category ID=\"C\"><Terms><Term text=\"x\"/></Terms>"
                            "</Category></Category></Category>\n")));
  ASSERT_EQ(0u, Compile(Doc("<Category ID=\"A\" title=\"Second\" rellimit=\"7\" "
                            "difflimit=\"50\" swallow=\"false\"><Terms><Term text=\"y\"/></Terms>"
                            "</Category>\n")));
  cf_category* a = Top("A");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(nullptr, cf_category_next(a));
  EXPECT_STREQ("First", cf_category_text(a));
  EXPECT_EQ(7u, a->limit);
  EXPECT_EQ(50u, a->threshold_percent);
  // Bit 0x10 is the default swallow setting. It is missing here because the second document says
  // swallow="false", while B below still has it.
  EXPECT_EQ(0x2Cu, a->flags);
  cf_category* b = Child(a, "B");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0x13u, b->flags);
  cf_category* c = Child(b, "C");
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0x11u, c->flags & 0x11u);  // found under a hidden category
  EXPECT_EQ(2u, Terms().size());
}

TEST_F(CompilerTest, WarningsGoToTheCallback) {
  Messages messages;
  record_.user = &messages;
  record_.on_message = Messages::Collect;
  ASSERT_EQ(0u, Compile(Doc("<Category ID=\"Empty\"/>\n<Category ID=\"OnlyTerms\"><Terms/>"
                            "</Category>\n<Category ID=\"T\"><Terms><Term text=\"same\"/>"
                            "<Term text=\"same\"/>\n<Term text=\"inactive\" active=\"yes\"/>"
                            "<Term text=\"active\" active=\"no\"/></Terms></Category>\n")));
  ASSERT_EQ(3u, messages.seen.size());
  EXPECT_EQ(1, messages.seen[0].detail);
  EXPECT_EQ(3u, messages.seen[0].line);
  EXPECT_EQ(1, messages.seen[1].detail);
  EXPECT_EQ(4u, messages.seen[1].line);
  EXPECT_EQ(3, messages.seen[2].detail);
  EXPECT_STREQ("same", messages.seen[2].text);
  EXPECT_EQ("Duplicated terms ('same', line 5)", Format(messages.seen[2], false));
  EXPECT_EQ(0u, record_.message.code);
  std::vector<std::string> texts;
  for (const Term& t : Terms()) texts.push_back(t.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ((std::vector<std::string>{"active", "same"}), texts);
}

// A refused warning is handled like an error of the format: the compile returns 9 with kind 6, and
// the record keeps the warning's positive detail. Category B is empty too and would have warned,
// so a single message shows that reading stopped at the first.
TEST_F(CompilerTest, AWarningTheCallbackRefusesEndsTheDocument) {
  Messages messages;
  messages.answer = 1;
  record_.user = &messages;
  record_.on_message = Messages::Collect;
  EXPECT_EQ(9u, Compile(Doc("<Category ID=\"Empty\"/>\n<Category ID=\"B\"/>\n")));
  EXPECT_EQ(1u, messages.seen.size());
  EXPECT_EQ(1, record_.message.detail);
  EXPECT_EQ(6u, record_.message.kind);
  EXPECT_EQ(nullptr, Top("B"));
}


// Collects bytes in bits and emits a character for every six. "hello" has 40 bits: six characters
// use 36, the remaining 4 are shifted left by 2 to fill a seventh, and one "=" brings the length
// to 8. An empty input gives an empty string.
std::string Base64(const std::string& in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  // Unsigned, because a signed char of 0x80 or above would be sign-extended and its upper ones
  // would overwrite the bits still waiting in the accumulator.
  for (unsigned char c : in) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST_F(CompilerTest, SamplesAreAddedWithTheirAttributesAndTexts) {
  // Must be set before the compile, since the lookups at the end read the texts back from the
  // sample store.
  target_.flags = kDbFlagKeepSampleTexts;
  const std::string body = Words("first", 60);
  const std::string xml = Doc(
      "<Category ID=\"S\"><Samples lang=\"en\"><Sample id=\"00112233445566778899AABBCCDDEEFF\" "
      "transfer_encoding=\"base64\"><Subject>  " +
      Base64("hello") + "</Subject><Body>\n " + Base64(body) +
      "</Body></Sample><Sample><Body>" + Words("second", 60) + "</Body></Sample>"
      "<Sample><Subject>only a subject</Subject></Sample></Samples></Category>\n");
  ASSERT_EQ(0u, Compile(xml)) << Format(record_.message);
  // Three samples are given and two counted: the one with a subject but no body adds nothing and
  // causes no error.
  ASSERT_EQ(2u, sigdb_sample_count(signatures_));
  sigdb_docinfo info{};
  ASSERT_TRUE(sigdb_sample(signatures_, 0, &info));
  EXPECT_EQ(cf_category_id(Top("S")), info.category_id);
  EXPECT_EQ(0x00, info.sample_id[0]);
  EXPECT_EQ(0x11, info.sample_id[1]);
  EXPECT_EQ(0xFF, info.sample_id[15]);
  EXPECT_EQ(1033u, info.language);
  const char* text = nullptr;
  // The sample store is asked by the same index as the signature database. The stored text is the
  // decoded body alone, without the subject, and the line break and space in front of the base64
  // data have not disturbed it.
  ASSERT_EQ(0, samples_db_lookup(samples_, 0, &text));
  EXPECT_EQ(body, text);
  ASSERT_EQ(0, samples_db_lookup(samples_, 1, &text));
  EXPECT_EQ(Words("second", 60), text);
}

// The second of two identical samples is skipped silently: the compile still returns 0, and only
// the count shows that it was left out.
TEST_F(CompilerTest, DuplicateSamplesAreLeftOutWhenAsked) {
  target_.flags = kDbFlagCheckDuplicates;
  target_.duplicate_threshold = 0.9;
  const std::string sample = "<Sample><Body>" + Words("same", 60) + "</Body></Sample>";
  ASSERT_EQ(0u, Compile(Doc("<Category ID=\"S\"><Samples lang=\"en\">" + sample + sample +
                            "</Samples></Category>\n")));
  EXPECT_EQ(1u, sigdb_sample_count(signatures_));
}

// A tree of files: references, term files in three charsets and sample files.
TEST_F(CompilerTest, ReferencesAndFilesResolveInTheirFolders) {
  CopyData();
  Write("main.xml", Doc("<Category ID=\"Ru\"><Terms ref=\"terms/ru.xml\"/></Category>\n"
                        "<Category ref=\"more/de.xml\"/>\n"
                        "<Category ID=\"Es\"><Samples ref=\"es-samples.xml\"/></Category>\n"));
  // The text names are relative to the folder of this file, not to that of main.xml, so the copies
  // below go into terms. The file cp1251.txt is listed without an encoding and so covers the
  // default for term files.
  Write("terms/ru.xml",
        "<Terms xmlns=\"" + kNs + "\" lang=\"ru\"><TermsText text=\"koi8.txt\" "
        "encoding=\"koi8-r\"/><TermsText text=\"cp1251.txt\"/><TermsText text=\"utf8.txt\" "
        "encoding=\"utf-8\" weight=\"20\"/></Terms>");
  fs::copy_file(Path("terms.koi8-r.txt"), Path("terms/koi8.txt"));
  fs::copy_file(Path("terms.windows-1251.txt"), Path("terms/cp1251.txt"));
  fs::copy_file(Path("terms.utf-8.txt"), Path("terms/utf8.txt"));
  // The mask differs in letter case from both files it has to find, Sayings-DE-1.txt and
  // sayings-de-2.txt, so the match must ignore case even where the file system does not.
  Write("more/de.xml", "<?xml version=\"1.0\"?><Category xmlns=\"" + kNs + "\" ID=\"De\">"
                       "<Samples type=\"text/plain\" encoding=\"utf-8\" lang=\"de\">"
                       "<SampleFile fmask=\"s/SAYINGS-de-*.TXT\"/></Samples></Category>");
  fs::create_directories(Path("more/s"));
  fs::copy_file(Path("samples/Sayings-DE-1.txt"), Path("more/s/Sayings-DE-1.txt"));
  fs::copy_file(Path("samples/sayings-de-2.txt"), Path("more/s/sayings-de-2.txt"));
  Write("es-samples.xml",
        "<Samples xmlns=\"" + kNs + "\" encoding=\"utf-8\" lang=\"es\">"
        "<SampleFile fname=\"samples/sayings-es-1.txt\" type=\"text/plain\"/>"
        "<SampleFile fmask=\"samples/xml/*.xml\" type=\"text/xml\"/></Samples>");
  std::vector<std::u16string> started;
  struct Starts {
    static void On(cf_compile_error* r, const char16_t* path) {
      static_cast<std::vector<std::u16string>*>(r->user)->push_back(path);
    }
  };
  record_.user = &started;
  record_.on_file_start = Starts::On;
  ASSERT_EQ(0u, CompileFile(Path("main.xml"))) << Format(record_.message);
  // The callback reports XML files only: main.xml, ru.xml, de.xml and es-samples.xml make four,
  // and the two XML samples bring it to six. The plain text files of terms and samples are read
  // without a call.
  ASSERT_EQ(6u, started.size());
  EXPECT_EQ(ZAQToUtf16(Path("main.xml")), started[0]);
  EXPECT_EQ(ZAQToUtf16(Path("samples/xml/sample-2.xml")), started[5]);

  cf_category* ru = Top("Ru");
  cf_category* de = Top("De");
  cf_category* es = Top("Es");
  ASSERT_TRUE(ru != nullptr && de != nullptr && es != nullptr);
  // Two sayings files, one plain Spanish file and two XML samples.
  ASSERT_EQ(5u, sigdb_sample_count(signatures_));
  std::vector<uint64_t> categories;
  for (uint64_t i = 0; i < 5; ++i) {
    sigdb_docinfo info{};
    ASSERT_TRUE(sigdb_sample(signatures_, i, &info));
    categories.push_back(info.category_id);
  }
  // Samples are numbered in the order they were compiled, so the two German ones come before the
  // three Spanish ones.
  EXPECT_EQ((std::vector<uint64_t>{de->id, de->id, es->id, es->id, es->id}), categories);
  // The same five phrases from each of the three charsets: the UTF-8 copies differ by weight.
  const std::vector<Term> terms = Terms();
  int heavy = 0;
  for (const Term& t : terms) {
    EXPECT_EQ(ru->id, t.attributes.category_id);
    EXPECT_EQ(1049, t.attributes.lcid);
    if (t.attributes.weight == 20) ++heavy;
  }
  EXPECT_GE(terms.size(), 5u);
  EXPECT_TRUE(std::any_of(terms.begin(), terms.end(),
                          [](const Term& t) { return t.text.find("земной") != std::string::npos; }));
  EXPECT_EQ(0, heavy);  // repeated terms keep the first attributes
}

TEST_F(CompilerTest, ReferencesLeavingTheFolderAreRefused) {
  Write("inside/secret.xml", "<Category xmlns=\"" + kNs + "\" ID=\"Leak\"/>");
  Write("inside/self.xml", Doc("<Category ref=\"self.xml\"/>\n"));
  Write("inside/a.xml", Doc("<Category ref=\"b.xml\"/>\n"));
  // Together with a.xml this forms a loop of two files. The reference is written "./a.xml", so the
  // loop has to be noticed although the spelling differs from the name the file was opened by.
  Write("inside/b.xml", "<Category xmlns=\"" + kNs + "\" ref=\"./a.xml\"/>");
  // Parent steps, absolute paths, backslashes and drive letters are tried on the different
  // elements that take a file name. The form of the path decides, not where it leads:
  // "../inside/secret.xml" names an existing file in the document's own folder and is still
  // refused.
  const struct {
    const char* value;
    const char* attribute;
  } refused[] = {
      {"../x", "<Category ref=\"%\"/>"},
      {"/etc/passwd", "<Category ref=\"%\"/>"},
      {"a\\..\\..\\b", "<Category ref=\"%\"/>"},
      {"C:\\boot.ini", "<Category ref=\"%\"/>"},
      {"../inside/secret.xml", "<Category ID=\"A\"><Terms><TermsText text=\"%\"/></Terms></Category>"},
      {"/etc/*", "<Category ID=\"A\"><Samples><SampleFile fmask=\"%\"/></Samples></Category>"},
      {"../*.xml", "<Category ID=\"A\"><Samples><SampleFile fname=\"%\"/></Samples></Category>"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.value);
    std::string element = r.attribute;
    element.replace(element.find('%'), 1, r.value);
    Write("inside/main.xml", Doc(element + "\n"));
    // The stores stay open through the loop, so only the record is cleared; category A from an
    // earlier document is simply continued by the next.
    record_ = {};
    EXPECT_EQ(9u, CompileFile(Path("inside/main.xml")));
    EXPECT_EQ(-5, record_.message.detail);
    EXPECT_EQ(3u, record_.message.line);
  }
  // A file that refers to itself, directly or through another, ends with the same detail as a
  // refused path instead of being opened again and again.
  for (const char* name : {"inside/self.xml", "inside/a.xml"}) {
    SCOPED_TRACE(name);
    record_ = {};
    EXPECT_EQ(9u, CompileFile(Path(name)));
    EXPECT_EQ(6u, record_.message.kind);
    EXPECT_EQ(-5, record_.message.detail);
  }
  EXPECT_EQ(nullptr, Top("Leak"));
  // A text in memory has no folder to resolve against.
  record_ = {};
  EXPECT_EQ(9u, Compile(Doc("<Category ref=\"inside/secret.xml\"/>\n")));
  EXPECT_EQ(-5, record_.message.detail);
}

// For kind 1 the detail is the system's error number, not one of the format's negative codes. The
// record names the file that could not be opened with its full path, which here is the term file
// and not the document that refers to it.
TEST_F(CompilerTest, MissingFilesAreSystemErrors) {
  Write("main.xml", Doc("<Category ID=\"A\"><Terms><TermsText text=\"none.txt\"/></Terms>"
                        "</Category>\n"));
  EXPECT_EQ(4u, CompileFile(Path("main.xml")));
  EXPECT_EQ(1u, record_.message.kind);
  EXPECT_EQ(ENOENT, record_.message.detail);
  EXPECT_EQ(ZAQToUtf16(Path("none.txt")), std::u16string(record_.message.file_name));
  EXPECT_EQ("Couldn't open file " + Path("none.txt") + " (" +
                ZAQToUtf8(ZAQSystemErrorText(ENOENT)) + ")",
            Format(record_.message));
  record_ = {};
  EXPECT_EQ(4u, CompileFile(Path("missing.xml")));
  EXPECT_EQ(ENOENT, record_.message.detail);
}

// Documents in single-byte charsets, read through the code-point maps.
TEST_F(CompilerTest, SingleByteDocumentEncodings) {
  const std::string title = "Спам";
  for (const char* charset : {"windows-1251", "koi8-r", "ibm866", "iso-8859-5", "x-mac-cyrillic"}) {
    SCOPED_TRACE(charset);
    TearDown();
    SetUp();
    txmorph_interface* tx = TxMorph::Interface();
    ASSERT_NE(nullptr, tx);
    txmorph_convert_request r;
    tx->init_request(&r);
    // The text is built in UTF-8 while its declaration already names the target charset. The
    // declaration becomes true only with the conversion below, so this string must not be compiled
    // itself.
    const std::string utf8 = Doc("<Category ID=\"A\" title=\"" + title + "\"><Terms>"
                                 "<Term text=\"кошки\"/></Terms></Category>\n", charset);
    r.src = utf8.data();
    r.src_len = utf8.size();
    r.src_charset_id = TXM_CHARSET_UTF_8;
    r.dst_charset_id = tx->charset_id(charset);
    r.allocator = ZAQDefaultAllocator();
    r.flags = TXM_NO_TERMINATOR;
    uint64_t written = 0;
    r.written_out = &written;
    tx->convert(&r);
    ASSERT_EQ(TXM_OK, r.error);
    // The converter allocated the output with the allocator set in the request, so it is copied by
    // its written length and then freed with that same allocator before the request is released.
    const std::string encoded(r.dst, written);
    ZAQFree(ZAQDefaultAllocator(), r.dst);
    tx->free_request(&r);
    ASSERT_EQ(0u, Compile(encoded)) << Format(record_.message);
    ASSERT_NE(nullptr, Top("A"));
    EXPECT_STREQ(title.c_str(), cf_category_text(Top("A")));
    const std::vector<Term> terms = Terms();
    ASSERT_EQ(1u, terms.size());
    EXPECT_EQ("кошки", terms[0].text);
  }
}

// Without the UTF-8 option texts become windows-1251 or windows-1252.
class SingleByteCompilerTest : public CompilerTest {
 protected:
  void SetUp() override { Open(false); }
};

TEST_F(SingleByteCompilerTest, UtfEightDocumentsConvertTheirTexts) {
  const std::string xml =
      Doc("<Category ID=\"A\" title=\"Спам\"><Terms><Term text=\"кошки\"/>"
          "<Term text=\"Straße\" lang=\"de\"/><Term text=\"кот\" lang=\"de\"/></Terms>"
          "<Samples lang=\"ru\"><Sample><Body>кириллица " + Words("x", 60) +
          "</Body></Sample><Sample><Body>" + Words("latin", 60) + "</Body></Sample></Samples>"
          "</Category>\n");
  // The compile succeeds although some content is left out: text that has no form in the charset
  // chosen for it is skipped, not reported as an error.
  ASSERT_EQ(0u, Compile(xml)) << Format(record_.message);
  // These bytes are "Спам" in windows-1251, one byte for each letter instead of the two that UTF-8
  // needs.
  EXPECT_STREQ("\xD1\xEF\xE0\xEC", cf_category_text(Top("A")));
  // The Cyrillic sample is dropped, the Latin one kept.
  EXPECT_EQ(1u, sigdb_sample_count(signatures_));
  std::vector<std::string> texts;
  for (const Term& t : Terms()) texts.push_back(t.text);
  // String comparison treats bytes as unsigned, so "S", 0x53, sorts before 0xEA, the first byte of
  // the Russian word. In the expected list the literal after \xDF is split, because a following
  // "e" would be taken as another hex digit.
  std::sort(texts.begin(), texts.end());
  // "кот" under German is left out; "Straße" becomes windows-1252.
  EXPECT_EQ((std::vector<std::string>{"Stra\xDF" "e", "\xEA\xEE\xF8\xEA\xE8"}), texts);
}

TEST(CompileTexts, FormatsEveryKindOfRecord) {
  auto message = [](uint32_t code, uint32_t kind, int32_t detail, uint32_t line,
                    const char* file, const char* text) {
    // Zeroing the whole record also terminates the file name: the copy below writes no terminator
    // and relies on the zeros behind it, so a name must be shorter than the array.
    cf_compile_message m{};
    m.code = code;
    m.kind = kind;
    m.detail = detail;
    m.line = line;
    const std::u16string wide = ZAQToUtf16(file);
    std::copy(wide.begin(), wide.end(), m.file_name);
    std::strcpy(m.text, text);
    return m;
  };
  // A line of 0 leaves out the line part, and an empty text or file name leaves out its own. For
  // codes 7 and 8 the kind picks the module: 3 is sigdb, 4 terms and 6 xml_parser, with "unknown"
  // for a number such as 9. Detail 0 gives the general text of the code, "Invalid data" for 9.
  const struct {
    cf_compile_message m;
    bool with_name;
    std::string text;
  } cases[] = {
      {message(9, 6, -6, 12, "a.xml", ""), true, "File a.xml: Missing category id (line 12)"},
      {message(9, 6, -6, 12, "a.xml", ""), false, "Missing category id (line 12)"},
      {message(9, 6, 3, 0, "", "w"), true, "Duplicated terms ('w')"},
      {message(9, 6, 0, 0, "", ""), true, "Invalid data"},
      {message(9, 7, XML_ERROR_SYNTAX, 2, "", ""), true, "syntax error (line 2)"},
      {message(4, 1, 2, 0, "", ""), true, "Couldn't open file (" + ZAQToUtf8(ZAQSystemErrorText(2)) + ")"},
      {message(6, 0, 0, 0, "d.fs", ""), true, "Couldn't save file d.fs"},
      {message(8, 3, 0, 0, "d.fs", ""), true, "File d.fs: Data processing failed (module: sigdb)"},
      {message(8, 4, 0, 0, "d.fs", ""), false, "Data processing failed (module: terms)"},
      {message(2, 0, 0, 0, "", ""), true, "Invalid function argument"},
      {message(7, 6, 0, 0, "", ""), true, "No memory (module: xml_parser)"},
      {message(10, 2, 0, 0, "", ""), true, "Data export is prohibited"},
      {message(55, 9, 0, 0, "", ""), true, "Unknown error (module: unknown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, Format(c.m, c.with_name));

  // Filled with a letter beforehand, so that reading back an empty string proves the terminator
  // was written even when there is room for nothing else.
  char16_t small[1] = {u'x'};
  const cf_compile_message m = message(9, 6, -6, 12, "a.xml", "");
  EXPECT_EQ(u"", std::u16string(cf_format_compile_error(&m, small, 1, true)));
  // Eight units hold seven characters and the terminator, so the text is cut to "File a." and
  // still ends properly.
  char16_t cut[8];
  EXPECT_EQ(u"File a.", std::u16string(cf_format_compile_error(&m, cut, 8, true)));
  EXPECT_EQ(u"", std::u16string(cf_format_compile_error(nullptr, cut, 8, true)));
  // The sign of the detail selects the table: positive numbers are warnings, negative ones errors.
  // An unknown number gets a general text, and 0 gives null, so a caller must check before using
  // the result.
  EXPECT_STREQ("Unknown warning", cf_compile_message_text(99));
  EXPECT_STREQ("Unknown error", cf_compile_message_text(-99));
  EXPECT_EQ(nullptr, cf_compile_message_text(0));
  EXPECT_STREQ("Internal error", cf_build_error_text(100));
}

}  // namespace
}  // namespace filtration_test
