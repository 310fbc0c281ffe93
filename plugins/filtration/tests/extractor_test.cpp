// Extraction through the loaded library, with the engine's calling order and flags: plain
// text, RTF and Word documents, real ones against reviewed goldens, and hostile ones.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/filtration/tests/extractor_fixture.h"
#include "plugins/filtration/tests/writer_only_features.h"
#include "zaq/html_features.h"

namespace {

using namespace extract_test;

const std::string kDataDir = FILTRATION_TEST_DATA_DIR;
const std::string kExcelDir = "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/";

// With the defaults every parser is on offer: kinds 0 is read as no restriction, not as no kinds.
// Tests that must keep the RTF and Word parsers away from their bytes pass kinds 1 for plain text
// alone.
Extraction Extract(const std::string& data, uint32_t flags = kFirstPass, uint32_t kinds = 0) {
  return Library::Get().Extract(data, flags, kinds);
}

// --- The framework --------------------------------------------------------------------------

TEST(ExtractorFramework, LibraryIsLoaded) { ASSERT_NE(nullptr, Library::Get().cf()); }

// One row pairs a kinds mask and run flags with the status of the run and the parser that took the
// data. A kind of 0 means that no parser claimed it, and then the status is -35.
struct KindCase {
  const char* name;
  uint32_t kinds;
  uint32_t flags;
  std::string data;
  int16_t status;
  uint32_t kind;
};

// Declared ahead because the framework tests need a Word sample, while its builder sits with the
// other Word helpers further down.
std::string WordDocument(const std::string& text);

// The mask bits are 1 for plain text, 4 for HTML, 8 for RTF and 0x20 for Word. Without detection
// nobody looks at the data and the highest kind wins: 0x29 holds 1, 8 and 0x20, so Word gets
// "plain text", finds no text in it and returns -35 although a kind is set. With 0x09 the RTF
// parser gets the same bytes and returns 0. Word's -6 means it reached the end of its text, so it
// is no failure.
TEST(ExtractorFramework, ParserSlotsByKinds) {
  const std::string rtf = "{\\rtf1 Hi}";
  const std::string doc = WordDocument("Hi there\r");
  const KindCase cases[] = {
      {"all kinds take RTF", 0, kFirstPass, rtf, 0, 8},
      {"all kinds take Word", 0, kFirstPass, doc, -6, 0x20},
      {"all kinds take plain text", 0, kFirstPass, "plain", 0, 1},
      {"plain text only takes RTF as text", 1, kFirstPass, rtf, 0, 1},
      {"RTF only refuses plain text", 8, kFirstPass, "plain", -35, 0},
      {"Word only refuses RTF", 0x20, kFirstPass, rtf, -35, 0},
      {"kinds without parsers", 0x12, kFirstPass, "plain", -35, 0},
      {"HTML alone without detection takes any data", 4, kFirstPass | kNoDetection, "plain", 0, 4},
      {"HTML alone refuses plain text", 4, kFirstPass, "plain", -35, 0},
      {"no detection takes the last parser", 0x29, kNoDetection, "plain text", -35, 0x20},
      {"no detection over RTF and text", 0x09, kNoDetection, "plain text", 0, 8},
      {"bits above 0x3F are ignored", 0x100 | 1, kFirstPass, "plain", 0, 1},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(c.data, c.flags, c.kinds);
    EXPECT_EQ(c.status, x.status);
    EXPECT_EQ(c.kind, x.kind);
    // The closing status stays 0 in every row, also where the run itself gave -35 or -6, so
    // callers have to look at the run's own status.
    EXPECT_EQ(0, x.final_status);
  }
}

// Empty or null data gives -35 before any parser is chosen, so the kind stays 0 and no mark list
// appears. The closing call treats the same empty input as simply nothing more to do and returns
// 0. For a null extractor the two calls have different codes, -22 when closing and -13 when
// running.
TEST(ExtractorFramework, NothingToRunAndMissingExtractors) {
  CFLibraryInterface* cf = Library::Get().cf();
  Extraction out;
  // The user value carries the address of out, which is how the sink finds the place to collect
  // into. So out has to stay alive until the closing call has returned, since that call may still
  // deliver text.
  cf_text_extractor* e = cf->CreateExtractor(nullptr, Library::Get().context(), kFirstPass, 0,
                                             reinterpret_cast<uint64_t>(&out), nullptr);
  ASSERT_NE(nullptr, e);
  cf->SetExtractorOption(e, CollectingSink);
  EXPECT_EQ(-35, cf->RunExtractor(e, "text", 0));
  EXPECT_EQ(-35, cf->RunExtractor(e, nullptr, 4));
  EXPECT_EQ(0u, cf->GetExtractorKind(e));
  EXPECT_EQ(nullptr, CfExtractorHead(e)->marks);
  EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, "text", 0));
  EXPECT_TRUE(out.text.empty());
  EXPECT_EQ(-22, cf->RunAndDestroyExtractor(nullptr, "text", 4));
  EXPECT_EQ(-13, cf->RunExtractor(nullptr, "text", 4));
  cf->SetExtractorOption(nullptr, CollectingSink);  // ignored
}

// The value needs more than 32 bits: cut to 32 it would read 0x34567890 and the comparison would
// fail. This matters because other tests pass pointers through the same field.
TEST(ExtractorFramework, TheUserValueLeadsTheRecord) {
  CFLibraryInterface* cf = Library::Get().cf();
  cf_text_extractor* e =
      cf->CreateExtractor(nullptr, Library::Get().context(), kMarkUrls, 1, 0x1234567890ull,
                          nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0x1234567890ull, CfExtractorHead(e)->user_value);
  // Without a sink the text is made and dropped.
  EXPECT_EQ(0, cf->RunExtractor(e, "see www.example.org", 19));
  // Marks are recorded while the text is parsed, whether or not a sink is set. They belong to the
  // extractor, so they are looked at before the closing call destroys it.
  ASSERT_NE(nullptr, CfExtractorHead(e)->marks);
  EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, nullptr, 0));
}

// Returns -12, a code that no other case here expects, so seeing it as the run's status shows that
// it came from the sink unchanged.
int16_t FailingSink(cf_text_extractor*, const char*, uint64_t) { return -12; }

// Both parsers have to hand the sink's code through. The closing call then returns 0, so a failed
// delivery is reported once, by the run in which it happened, and does not stick to the extractor.
TEST(ExtractorFramework, SinkFailureIsTheStatus) {
  CFLibraryInterface* cf = Library::Get().cf();
  for (const std::string& data : {std::string("plain"), std::string("{\\rtf1 x}")}) {
    cf_text_extractor* e =
        cf->CreateExtractor(nullptr, Library::Get().context(), kFirstPass, 0, 0, nullptr);
    ASSERT_NE(nullptr, e);
    cf->SetExtractorOption(e, FailingSink);
    EXPECT_EQ(-12, cf->RunExtractor(e, data.data(), data.size()));
    EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, nullptr, 0));
  }
}

// Without URL marking the chosen parser stays; with it every run chooses again, and the marks
// of later runs count from the text delivered before.
TEST(ExtractorFramework, RunsShareMarksAndPositions) {
  CFLibraryInterface* cf = Library::Get().cf();
  Extraction out;
  cf_text_extractor* e = cf->CreateExtractor(nullptr, Library::Get().context(), kMarkUrls, 0,
                                             reinterpret_cast<uint64_t>(&out), nullptr);
  ASSERT_NE(nullptr, e);
  cf->SetExtractorOption(e, CollectingSink);
  // The first text has 20 bytes, with its URL from 4 to 19. The RTF adds one byte, so the third
  // text starts at 21 and its 19-byte URL ends at 40. The four marks must therefore be 4, 19, 21
  // and 40; positions counted per run would give 0 and 19 for the last two.
  const std::string first = "abc www.one.example ";
  const std::string second = "{\\rtf1 x}";
  const std::string third = "http://two.example/";
  EXPECT_EQ(0, cf->RunExtractor(e, first.data(), first.size()));
  EXPECT_EQ(1u, cf->GetExtractorKind(e));
  EXPECT_EQ(0, cf->RunExtractor(e, second.data(), second.size()));
  EXPECT_EQ(8u, cf->GetExtractorKind(e));
  EXPECT_EQ(0, cf->RunExtractor(e, third.data(), third.size()));
  std::vector<cf_extractor_mark> marks;
  // The end bit sits on the last real mark and not on an extra closing entry, so each mark is
  // copied before its flag is tested. Testing first would lose the last one. The copies stay valid
  // after later runs or the closing call.
  for (const cf_extractor_mark* m = CfExtractorHead(e)->marks;; ++m) {
    marks.push_back(*m);
    if (m->flags & 0x8000) break;
  }
  ASSERT_EQ(4u, marks.size());
  EXPECT_EQ(4u, CfExtractorHead(e)->mark_count);
  const size_t third_start = first.size() + 1;  // the RTF gave "x"
  EXPECT_EQ(out.text, first + "x" + third);
  EXPECT_EQ(4u, uint64_t{marks[0].position});
  EXPECT_EQ(19u, uint64_t{marks[1].position});
  EXPECT_EQ(third_start, uint64_t{marks[2].position});
  EXPECT_EQ(third_start + third.size(), uint64_t{marks[3].position});
  // A list that ended after the first run had the bit on its second mark. Appending later marks
  // has to clear it there, or a reader would stop after two of the four.
  for (size_t i = 0; i + 1 < marks.size(); ++i) EXPECT_EQ(0, marks[i].flags);
  EXPECT_EQ(0x8000, marks.back().flags);
  EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, nullptr, 0));
}

// The HTML kind makes the part's feature records through the caller's factory; the slot
// then holds the new object (an old one is destroyed through the slot's allocator).
class CountingFeatures final : public extract_test::WriterOnlyFeatures {
 public:
  // The counter lives in the factory, and each object adds one when made and takes one away when
  // destroyed. The factory therefore has to outlive every object it made, including one still held
  // by a slot.
  explicit CountingFeatures(int* alive) : alive_(alive) { ++*alive_; }
  ~CountingFeatures() override { --*alive_; }
  Features::ITagInfoWriter* AddTag(const char*, bool) override { return nullptr; }
  void AddError(int, const char*) override {}
  void AddSpecialText(const char*, int) override {}
  void AddInvisibleText(const char*, const Features::InvisibleTextAttributes*) override {}

 private:
  int* alive_;
};

// Stands in for the caller's side of the HTML kind and records what the library asks of it. An
// object is returned together with the allocator it came from, because whoever drops it later must
// free it through that same allocator.
class CountingFactory final : public Features::IFormatFeaturesFactory {
 public:
  Features::Held<Features::IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator* argument) override {
    // Counted before the failure check, so an attempt that makes nothing is still a call.
    ++calls;
    last_argument = argument;
    // An empty result is how a factory reports that it could not make the records.
    if (fail) return {};
    return {new (ZAQDefaultAllocator()) CountingFeatures(&alive), ZAQDefaultAllocator()};
  }
  Features::Held<Features::IDataUrlFeatures> CreateDataUrlFeatures(const ZAQAllocator*) override {
    return {};
  }
  int calls = 0;
  int alive = 0;
  bool fail = false;
  const ZAQAllocator* last_argument = nullptr;
};

TEST(ExtractorFramework, HtmlKindMakesTheFeatureRecords) {
  CFLibraryInterface* cf = Library::Get().cf();
  CountingFactory factory;
  const ZAQAllocator* part = reinterpret_cast<const ZAQAllocator*>(&factory);  // any value
  cf_html_features_slot slot{&factory, part, nullptr, nullptr};
  // Kinds 0 and 4 include HTML and each make one object, while kinds 1 makes none: two calls in
  // all. The order matters for the count of living objects, as the second creation has to find the
  // first object in the slot and destroy it.
  for (uint32_t kinds : {0u, 4u, 1u}) {
    cf_text_extractor* e =
        cf->CreateExtractor(nullptr, Library::Get().context(), kFirstPass, kinds, 0, &slot);
    ASSERT_NE(nullptr, e);
    // The closing call returns 0 even for kinds 4, where the HTML parser refuses plain text and a
    // plain run would give -35.
    EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, "text", 4));
  }
  EXPECT_EQ(2, factory.calls);  // kinds 1 asks for no HTML
  EXPECT_EQ(part, factory.last_argument);
  EXPECT_EQ(1, factory.alive);  // the first object was replaced and destroyed
  ASSERT_NE(nullptr, slot.features);
  EXPECT_EQ(ZAQDefaultAllocator(), slot.allocator);
  // A factory that cannot make the records fails the creation.
  factory.fail = true;
  EXPECT_EQ(nullptr,
            cf->CreateExtractor(nullptr, Library::Get().context(), kFirstPass, 0, 0, &slot));
  // The slot outlives the extractors, so its object is still there after they are gone and the
  // test has to free it. A count of 0 afterwards rules out both a leak, which would leave it above
  // 0, and a second destruction, which would take it below.
  ZAQDelete(slot.allocator, slot.features);
  EXPECT_EQ(0, factory.alive);
}

// --- Plain text ------------------------------------------------------------------------------

TEST(PlainText, UrlMarksAtTheirPositions) {
  // The first URL covers bytes 6 to 29 and the second 38 to 56, the end of the text. The comma
  // after "now" is outside both, but the full stop after the second URL counts as part of it. Code
  // 9 opens a URL and 0x8009 closes it, so marks come in pairs.
  const std::string text = "Visit http://spam.example/buy now, or www.other.example.";
  Extraction x = Extract(text);
  EXPECT_EQ(text, x.text);
  ASSERT_EQ(4u, x.marks.size());
  EXPECT_EQ(9, x.marks[0].code);
  EXPECT_EQ(0x8009, x.marks[1].code);
  EXPECT_EQ("http://spam.example/buy",
            text.substr(x.marks[0].position, x.marks[1].position - x.marks[0].position));
  EXPECT_EQ(9, x.marks[2].code);
  EXPECT_EQ("www.other.example.",
            text.substr(x.marks[2].position, x.marks[3].position - x.marks[2].position));
  // The end bit in flags is a separate thing from the 0x8000 in a closing code: mark 1 has code
  // 0x8009 too, yet its flags are 0.
  EXPECT_EQ(0x8000, x.marks[3].flags);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, x.marks[i].flags);
  // Without the flag nothing is marked.
  EXPECT_TRUE(Extract(text, kConvert | kToUtf8).marks.empty());
}

// All four files hold the same text, so one UTF-8 file serves as the answer for each. A wrong
// guess among these code pages would still produce letters, just other ones, which is why the
// whole text is compared and not only the status.
TEST(PlainText, CyrillicCodePagesAreDetected) {
  const std::string expected = ReadFile(kDataDir + "/fortune_ru.utf8.txt");
  for (const char* cp : {"koi8-r", "ibm866", "windows-1251", "iso-8859-5"}) {
    SCOPED_TRACE(cp);
    Extraction x = Extract(ReadFile(kDataDir + "/fortune_ru." + cp + ".txt"));
    EXPECT_EQ(1u, x.kind);
    EXPECT_EQ(expected, x.text);
  }
}

// Python's CJK codec texts (Debian's libpython3.11-testsuite) in a part that names no charset:
// each comes out as Python's codec reads it. Left out: texts without 8-bit bytes (HZ,
// ISO-2022), code pages the converter lacks (Johab, Big5-HKSCS, JIS X 0213), and the lines of
// Python's own Hangul make-up sequences in the EUC-KR text, which no other decoder reads.
TEST(PlainText, UndeclaredDoubleByteTextAsPythonReadsIt) {
  const std::string folder = "/usr/lib/python3.11/test/cjkencodings/";
  const struct {
    const char* file;
    bool drop_makeup_lines;
  } cases[] = {
      {"gb2312", false}, {"gbk", false},    {"gb18030", false}, {"big5", false},
      {"shift_jis", false}, {"euc_jp", false}, {"euc_kr", true}, {"cp949", false},
  };
  // Cuts a text into lines that keep their newline, so joining them gives the text back. For
  // "a\nb" the first end is 2; for the second line find gives npos, which min brings down to 2,
  // and adding 1 gives 3, the size. Empty text never enters the loop, so size() - 1 cannot wrap
  // around.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
      out.push_back(text.substr(start, end - start));
      start = end;
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string encoded = ReadFile(folder + c.file + ".txt");
    std::string utf8 = ReadFile(folder + c.file + "-utf8.txt");
    ASSERT_FALSE(encoded.empty()) << "installed by scripts/setup";
    if (c.drop_makeup_lines) {
      // The two files match line by line, not byte by byte, so a line is dropped from both by its
      // index. The sizes are compared first because the loop indexes the UTF-8 lines with the
      // count of the encoded ones.
      const std::vector<std::string> in = lines(encoded), out = lines(utf8);
      ASSERT_EQ(in.size(), out.size());
      encoded.clear();
      utf8.clear();
      for (size_t i = 0; i < in.size(); ++i) {
        if (in[i].find("\xA4\xD4") != std::string::npos) continue;
        encoded += in[i];
        utf8 += out[i];
      }
    }
    // Only plain text is allowed, so no other parser can claim the bytes and the result depends on
    // the charset detection alone.
    EXPECT_EQ(utf8, Extract(encoded, kFirstPass, 1).text);
  }
}

TEST(PlainText, ConversionsByFlags) {
  const std::string koi = ReadFile(kDataDir + "/fortune_ru.koi8-r.txt");
  const std::string cp1251 = ReadFile(kDataDir + "/fortune_ru.windows-1251.txt");
  const std::string utf8 = ReadFile(kDataDir + "/fortune_ru.utf8.txt");
  // The low bits of flags carry the part's charset number: 13 goes with koi8-r in these rows, 12
  // with ibm866 and 21 with UTF-7. Rows holding a NUL byte give their length, since a literal
  // would otherwise end there. The ibm866 row shows three control bytes changing places: 0x1A
  // becomes 0x1C, 0x1C becomes 0x7F and 0x7F becomes 0x1A.
  struct Case {
    const char* name;
    std::string data;
    uint32_t flags;
    std::string expected;
  } cases[] = {
      {"trusted koi8-r to windows-1251", koi, 13 | kConvert | kTrust | kDetect, cp1251},
      {"trusted koi8-r to UTF-8", koi, 13 | kConvert | kTrust | kDetect | kToUtf8, utf8},
      {"no charset given: detected", koi, kConvert | kTrust | kDetect | kToUtf8, utf8},
      {"no detection: windows-1251 assumed", cp1251, kConvert | kToUtf8, utf8},
      {"without conversion the bytes stay", koi, 13 | kDetect | kToUtf8, koi},
      // koi8-r's box-drawing bytes 0x81 and 0x85.
      {"koi8-r fix-ups", std::string("a\x85z\x81", 4), 13 | kConvert | kTrust,
       std::string("a-z\xA6", 4)},
      // ASCII goes through unchanged only where no charset reads it otherwise.
      {"ASCII stays", std::string("plain\x01 text\0", 12), kConvert | kDetect | kToUtf8,
       std::string("plain\x01 text\0", 12)},
      {"ASCII with UTF-7's byte-order mark", "+/v8-+BB8EQAQ4BDIENQRC-", kConvert | kDetect | kToUtf8,
       "\xEF\xBB\xBF\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ASCII of a UTF-7 part", "Hi +BB8EQAQ4BDIENQRC-", 21 | kConvert | kTrust | kToUtf8,
       "Hi \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ibm866 control bytes", "ctl\x1A\x1C\x7F", 12 | kConvert | kTrust | kToUtf8,
       "ctl\x1C\x7F\x1A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(c.data, c.flags, 1);
    EXPECT_EQ(c.expected, x.text);
  }
}

TEST(PlainText, OnlyTheFirstMebibyteIsTaken) {
  std::string text(3 * 1048576, 'a');
  // A space every 64 bytes makes this ordinary short words instead of one word of three mebibytes.
  for (size_t i = 0; i < text.size(); i += 64) text[i] = ' ';
  Extraction x = Extract(text, kFirstPass, 1);
  // Cutting the text is not an error: the status is 0 and the caller only sees a shorter text,
  // here a third of the input.
  EXPECT_EQ(0, x.status);
  EXPECT_EQ(1048576u, x.text.size());
  EXPECT_EQ(text.substr(0, 1048576), x.text);
}

// With all kinds on offer, a workbook reaches plain text only if the Word parser declines it.
// Files that share Word's container but hold no Word document must therefore not be claimed on
// their signature alone.
TEST(PlainText, SpreadsheetsArePassedOnToPlainText) {
  for (const char* name : {"AuthorK.xls", "AuthorK95.xls", "FmtTest.xls", "Rich.xls", "Test1904.xls",
                           "Test1904_95.xls", "Test95.xls", "Test95J.xls", "Test97.xls",
                           "Test97J.xls", "oem.xls"}) {
    SCOPED_TRACE(name);
    const std::string data = ReadFile(kExcelDir + name);
    // More than the 512 bytes of a compound file's header, so a missing or cut sample fails here
    // and not in a confusing way below.
    ASSERT_GT(data.size(), 512u);
    Extraction x = Extract(data);
    EXPECT_EQ(1u, x.kind);
    EXPECT_EQ(0, x.status);
  }
}

// --- RTF -------------------------------------------------------------------------------------

struct TextCase {
  const char* name;
  // Strings with a length, because some rows contain NUL bytes that a C string would end at.
  std::string data;
  std::string expected;
};

TEST(Rtf, ReaderCases) {
  // Some literals are split, as in "\xB7" "b", because a hex escape takes every hex digit that
  // follows and would swallow the letter. In the heading rows \s255 and \s250 put a newline before
  // the paragraph and \s249 does not. A style sheet that names a heading replaces the default
  // number of that heading.
  const TextCase cases[] = {
      {"font table, paragraph", "{\\rtf1{\\fonttbl{\\f0 Arial;}}Hi\\par World}", "Hi\nWorld"},
      // \uN gives its character and skips \ucN fallback characters (1 by default, per group).
      {"unicode character", "{\\rtf1 \\u1055?\\u1088?\\u1080?}", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"negative unit and a hex fallback", "{\\rtf1 a\\u-3913\\'3fb}", "a\xEF\x82\xB7" "b"},
      {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
      {"two fallback bytes", "{\\rtf1\\uc2 \\u1055\\'cf\\'ef x}", "\xD0\x9F x"},
      {"no fallback", "{\\rtf1\\uc0 \\u1055 x}", "\xD0\x9Fx"},
      {"fallback count ends with its group",
       "{\\rtf1{\\uc0 \\u1055}\\u1088?y}", "\xD0\x9F\xD1\x80y"},
      {"unicode beside windows-1251 bytes", "{\\rtf1 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2 \\u1084?\\u1080?\\u1088?}",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80"},
      {"a NUL byte is nothing", std::string("{\\rtf1 a\0b\\'00c}", 16), "abc"},
      // Escaped and 8-bit bytes in the document's code page, or in that of their font.
      {"ansicpg", "{\\rtf1\\ansi\\ansicpg1250 \\'b3\\'f3d\\'9f}", "\xC5\x82\xC3\xB3" "d\xC5\xBA"},
      {"8-bit bytes under ansi", "{\\rtf1\\ansi caf\xE9}", "caf\xC3\xA9"},
      {"font charsets, restored with their group",
       "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fcharset0 Arial;}{\\f1\\fcharset204 Arial Cyr;}}"
       "\\f0 caf\\'e9 {\\f1 \\'cf\\'f0\\'e8} caf\\'e9}",
       "caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8 caf\xC3\xA9"},
      {"a font table without inner groups",
       "{\\rtf1\\ansi{\\fonttbl\\f0\\fcharset161 Greek;}\\f0 \\'e1\\'e2}", "\xCE\xB1\xCE\xB2"},
      {"plain returns to the default font",
       "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fcharset238 A;}{\\f1\\fcharset0 B;}}\\f1\\'b3\\plain\\'b3}",
       "\xC2\xB3\xC5\x82"},
      {"a double-byte code page", "{\\rtf1\\ansi\\ansicpg936 \\'c4\\'e3\\'ba\\'c3}",
       "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"code page bytes beside unicode", "{\\rtf1\\ansi\\ansicpg1250 \\'b3\\u1055?\\'b3}",
       "\xC5\x82\xD0\x9F\xC5\x82"},

      {"style 3 is heading 1",
       "{\\rtf1{\\stylesheet{\\s0 Normal;}{\\s3\\sbasedon0 heading 1;}}{\\s3 Title\\par}Body}",
       "\nTitle\nBody"},
      {"style names ignore case and nested groups",
       "{\\rtf1{\\stylesheet{\\s7{\\*\\keycode x}\\b HEADING 2;}}\\s7 T\\par\\s254 U\\par}",
       "\nT\nU\n"},  // heading 2 is style 7 now, no longer 254
      {"default heading numbers", "{\\rtf1\\s255 A\\par\\s250 B\\par\\s249 C\\par}",
       "\nA\n\nB\nC\n"},
      {"a heading is not entered twice", "{\\rtf1\\s255\\s255 A\\par}", "\nA\n"},
      {"escaped symbols", "{\\rtf1 a\\\\b\\{c\\}d}", "a\\b{c}d"},
      {"hex escapes", "{\\rtf1 \\'41\\'zz\\'4}", "A"},
      {"destinations are skipped", "{\\rtf1 A{\\*\\generator Foo;}{\\info{\\title T}}B}", "AB"},
      {"pictures and colour tables", "{\\rtf1{\\colortbl;\\red0;}X{\\pict 0102}Y}", "XY"},
      {"tables and symbols",
       "{\\rtf1 a\\cell b\\cell\\row c\\tab d\\line e\\bullet\\endash\\emdash}",
       "a\tb\t\nc\td\ne\xC2\xB7--"},
      {"line breaks are dropped and end words", "{\\rtf1 A\r\nB\\line\r\nC\\pa\nr D}", "AB\nCr D"},
      {"formatting words", "{\\rtf1\\b bold\\b0  \\i\\ul x\\plain\\v  hidden}", "bold x hidden"},
      {"a word of 39 letters has no effect",
       "{\\rtf1 a\\parparparparparparparparparparparparpar b}", "ab"},
      {"a word of 38 letters acts when known", "{\\rtf1 a\\par12345 b}", "a\nb"},
      {"parameters of 40 digits", "{\\rtf1 a\\par-1234567890123456789012345678901234567890 b}",
       "a\nb"},
      {"unbalanced braces", "}}}{\\rtf1 a}}}{{b", "ab"},
      {"backslash at the end", "{\\rtf1 a\\", "a"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(c.data, kFirstPass, 0);
    // All kinds are allowed, so each row also checks detection, even the one where stray closing
    // braces come before "{\rtf".
    EXPECT_EQ(8u, x.kind);
    EXPECT_EQ(0, x.status);
    EXPECT_EQ(c.expected, x.text);
  }
}

// Whatever stands before "{\rtf" is not text: the greeting is dropped from the result. If the
// opening is not found in time, the whole input goes to plain text instead, with braces and
// control words left in it.
TEST(Rtf, DetectionWithinTheFirstKibibyte) {
  const std::string greeting = "Hello, see the attachment.\n";
  Extraction x = Extract(greeting + "{\\rtf1 Body}");
  EXPECT_EQ(8u, x.kind);
  EXPECT_EQ("Body", x.text);

  // The limit applies to the end of the five bytes "{\rtf": after 1020 spaces they end at 1025 and
  // are missed, after 1019 they end at 1024 and are found.
  const std::string late = std::string(1020, ' ') + "{\\rtf1 Body}";
  x = Extract(late);
  EXPECT_EQ(1u, x.kind);
  EXPECT_EQ(late, x.text);

  // The five bytes end exactly at the limit.
  const std::string edge = std::string(1019, ' ') + "{\\rtf1 Body}";
  EXPECT_EQ(8u, Extract(edge).kind);

  // A brace that does not begin "{\rtf" is passed over.
  x = Extract("{x} {\\rtf1 Y}");
  EXPECT_EQ(8u, x.kind);
  EXPECT_EQ("Y", x.text);
}

TEST(Rtf, RealDocumentsAgainstGoldens) {
  const struct {
    const char* path;
    const char* golden;
  } documents[] = {
      {"/usr/share/doc/librtf-writer-perl/examples/la_dame.rtf", "la_dame.golden.txt"},
      {"/usr/share/clamav-testfiles/clam.exe.rtf", "clam.exe.rtf.golden.txt"},
      // Cyrillic letters written as \u escapes, with "?" fallbacks.
      {FILTRATION_TEST_DATA_DIR "/fortunes_lo.rtf", "fortunes_lo.rtf.golden.txt"},
      {FILTRATION_TEST_DATA_DIR "/fortunes_pandoc.rtf", "fortunes_pandoc.rtf.golden.txt"},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.path);
    Extraction x = Extract(ReadFile(d.path));
    EXPECT_EQ(8u, x.kind);
    EXPECT_EQ(0, x.status);
    EXPECT_EQ(ReadFile(kDataDir + "/" + d.golden), x.text);
  }
}

// The depth is under the sender's control, so the reader must neither recurse nor store something
// for each brace without a limit. 100000 levels have to give the same text as one.
TEST(Rtf, HostileNestingStaysFlat) {
  const std::string nested = "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100000, '}');
  Extraction x = Extract(nested);
  EXPECT_EQ(8u, x.kind);
  // Compared inside EXPECT_TRUE so that a failure prints only the size and not a text that may be
  // huge.
  EXPECT_TRUE(x.text == "x") << x.text.size();
  // Groups beyond 40 are not counted: their closing braces close outer groups instead.
  std::string deep = "{\\rtf1 " + std::string(45, '{') + "{\\*\\skipped}" + "a";
  // The group with the skipped destination opens past the counted depth. Its skipping has to end
  // at its own closing brace all the same, or "a" would vanish. The 45 braces that follow may then
  // close more groups than are still counted, and "b" must survive that as well.
  deep += std::string(45, '}') + "b}";
  EXPECT_TRUE(Extract(deep).text == "ab");
  // The text is never longer than the input.
  std::string symbols = "{\\rtf1 ";
  // Each round is 10 bytes of input and gives 2 bytes of text, a tab and an "A"; the empty group
  // gives nothing. 20000 rounds make the 40000 bytes expected below.
  for (int i = 0; i < 20000; ++i) symbols += "\\tab\\'41{}";
  x = Extract(symbols);
  EXPECT_EQ(40000u, x.text.size());
}

// --- Word ------------------------------------------------------------------------------------

void Put16(std::string& s, size_t at, uint16_t v) {
  // Low byte first, as Word and compound files store numbers. The bytes overwrite what is there
  // and the string does not grow, so it must already reach past at + 1.
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Builds the 128 bytes the reader needs to recognise a document: the signature 0xA5EC, the flags
// at 10 and the text range at 24 and 28. The range is counted from the start of the FIB, not of
// the file, and its end is the first byte after the text.
std::string Fib(uint16_t flags, uint32_t fc_min, uint32_t fc_mac) {
  std::string fib(128, '\0');
  fib[0] = static_cast<char>(0xEC);
  fib[1] = static_cast<char>(0xA5);
  Put16(fib, 10, flags);
  Put32(fib, 24, fc_min);
  Put32(fib, 28, fc_mac);
  return fib;
}

// A document with its FIB at 0 and 8-bit text at 256.
std::string WordDocument(const std::string& text) {
  // The 128-byte FIB and 128 bytes of "x" put the text at 256. A reader that starts too early
  // shows some of the "x" bytes. For the nine bytes of "Hi there\r" the range is 256 to 265.
  std::string doc = Fib(0, 256, static_cast<uint32_t>(256 + text.size()));
  doc += std::string(128, 'x');
  return doc + text;
}

// Gives the UTF-16LE bytes of the text. Units are copied as they are, so lone surrogates and
// 0xFFFF reach the reader unchanged.
std::string Wide(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// A compound file with the FIB in the block at 512 and the text at 512 + fcMin.
std::string CompoundDocument(const std::string& text, uint16_t flags) {
  std::string doc("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Only the signature is real; the remaining header bytes are 0x01 and lead to no usable
  // directory. That sends the reader to its other way in, looking for a FIB at the start of a
  // block.
  doc += std::string(512 - 8, '\x01');
  // The 128 bytes of the FIB and 896 zeros make up the 1024 of fcMin, so the text lies at 512 +
  // 1024 = 1536 in the file.
  doc += Fib(flags, 1024, static_cast<uint32_t>(1024 + text.size()));
  doc += std::string(1024 - 128, '\0');
  return doc + text + std::string(64, 'z');  // bytes after the text end are not text
}

// A single 0x07 ends a cell and becomes a tab, and two in a row end the table row, so the last
// cell gets a newline and no tab. A line needs at least one character to be kept: "\r" alone gives
// nothing, "x\r" gives a line. Text that stops without a mark is still delivered, without a
// newline being added.
TEST(Word, LineRules) {
  const TextCase cases[] = {
      {"cells a and b", "a\x07" "b\x07\x07", "a\tb\n"},
      {"a page break ends the line", "abc\x0C" "def\r", "abc\ndef\n"},
      {"a one-character paragraph is kept", "x\r", "x\n"},
      {"an empty paragraph is dropped", "\rnext\r", "next\n"},
      {"symbols", "a\x1E" "b\x1F" "c\x02" "d\x0B", "a-b\xC2\xAD" "cd\n"},
      {"windows-1251 bytes", "\xC0\xE1\r", "\xD0\x90\xD0\xB1\n"},
      {"text without a paragraph mark", "tail", "tail"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(WordDocument(c.data));
    EXPECT_EQ(0x20u, x.kind);
    EXPECT_EQ(-6, x.status);
    EXPECT_EQ(0, x.final_status);
    EXPECT_EQ(c.expected, x.text);
  }
}

TEST(Word, EachLineIsOneChunk) {
  Extraction x = Extract(WordDocument("one\rtwo\r\rthree\r"));
  // Four paragraph marks give three chunks: the empty paragraph causes no call to the sink at all.
  EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "three\n"}), x.chunks);
}

TEST(Word, CompoundFilesAndSixteenBitText) {
  Extraction x = Extract(CompoundDocument(Wide(u"\u041F\u0440\u0438\u0432\u0435\u0442 a\u0007b\u0007\u0007\r"), 0x1000));
  // The flag 0x1000 says that the text is 16-bit. The same builder with flags 0 is read byte by
  // byte, and in both cases the "z" bytes after fcMac must stay out.
  EXPECT_EQ(0x20u, x.kind);
  EXPECT_EQ(-6, x.status);
  EXPECT_EQ("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 a\tb\n", x.text);
  x = Extract(CompoundDocument("eight bit\r", 0));
  EXPECT_EQ("eight bit\n", x.text);
  // Non-characters are dropped, the line around them kept.
  x = Extract(CompoundDocument(Wide(u"not\uFFFFlost\r"), 0x1000));
  EXPECT_EQ("notlost\n", x.text);
}

TEST(Word, FilesStartingWith31BE) {
  // The length is given because of the NUL bytes: 4 bytes of header, 6 of "first\r" and 7 of
  // "second\r". There is no text range in such a file, so everything after the first 4 bytes is
  // text.
  Extraction x = Extract(std::string("\x31\xBE\0\0first\rsecond\r", 17));
  EXPECT_EQ(0x20u, x.kind);
  EXPECT_EQ(0, x.status);  // read to the end: never finished
  EXPECT_EQ("first\nsecond\n", x.text);
}

TEST(Word, CyrillicDocumentWithHeadingsAndATable) {
  Extraction x = Extract(ReadFile(kDataDir + "/fortunes_lo.doc"));
  EXPECT_EQ(0x20u, x.kind);
  EXPECT_EQ(-6, x.status);
  EXPECT_EQ(ReadFile(kDataDir + "/fortunes_lo.doc.golden.txt"), x.text);
  ASSERT_FALSE(x.chunks.empty());
  EXPECT_EQ("\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xBD\t\xD0\xB4\xD0\xB2\xD0\xB0\n", x.chunks.back());  // one row
}

// The words of a text as a multiset: runs of ASCII letters and digits and of non-ASCII bytes,
// lower-cased; every other byte separates.
std::map<std::string, size_t> Words(const std::string& text) {
  std::map<std::string, size_t> words;
  std::string word;
  // The mark's three bytes are above 0x7F and would stick to the first word, which then would not
  // match the same word in a text without a mark.
  const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a byte-order mark
  // The added space ends the last word, which otherwise would never be counted.
  for (char ch : text.substr(start) + " ") {
    // isalnum and tolower are defined only for unsigned char values, and a plain char may be
    // negative here.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c)) {
      word += static_cast<char>(std::tolower(c));
    } else if (!word.empty()) {
      ++words[word];
      word.clear();
    }
  }
  return words;
}

// The share of the reference's words that the text has too.
double Overlap(const std::string& text, const std::string& reference) {
  // Counts matter, order does not. With the reference "a a b" and the text "a b c", "a" is shared
  // once and "b" once, so the share is 2 of 3. Extra words in the text cost nothing, and an empty
  // reference counts as fully covered.
  const std::map<std::string, size_t> ours = Words(text);
  size_t total = 0;
  size_t shared = 0;
  for (const auto& [word, count] : Words(reference)) {
    total += count;
    auto it = ours.find(word);
    if (it != ours.end()) shared += std::min(count, it->second);
  }
  return total == 0 ? 1.0 : static_cast<double>(shared) / static_cast<double>(total);
}

size_t WordCount(const std::string& text) {
  size_t n = 0;
  for (const auto& [word, count] : Words(text)) n += count;
  return n;
}

std::string ReadMaybeGzipped(const std::string& path) {
  // The length is tested first, since path.size() - 3 would wrap around for a shorter path.
  if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return ReadFile(path);
  std::string out;
  gzFile in = gzopen(path.c_str(), "rb");
  EXPECT_NE(nullptr, in) << path;
  // The failure is already recorded; the empty string then stops the calling test at its check for
  // data.
  if (in == nullptr) return out;
  char buffer[65536];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(in);
  return out;
}

// Word documents of Debian packages, against LibreOffice's text export of each (made by
// tools/word_overlap.py --golden-dir): at least 0.9 of its words. A large document is held to
// the number of words the export has instead of a golden.
TEST(Word, DebianDocumentsAgainstLibreOffice) {
  // Each row is checked in one of three ways. With a golden file the shared words are measured;
  // without one, a words value of 0 means that no word at all may come out, and another value is
  // the least number accepted.
  const struct Case {
    const char* path;
    const char* golden;  // beside the tests in data/converted/, or null
    size_t words;        // with no golden: at least this many words
  } cases[] = {
      {"/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/doc.doc", "doc.doc.txt", 0},
      {"/usr/share/gocode/src/github.com/rclone/rclone/backend/drive/test/files/example2.doc",
       "example2.doc.txt", 0},
      {"/usr/libexec/installed-tests/libgdata/test.doc", "test.doc.txt", 0},
      {"/usr/share/doc/fonts-sil-abyssinica/documentation/AbyssinicaSILTypeSample.doc.gz",
       "AbyssinicaSILTypeSample.doc.txt", 0},
      // 31151 words in LibreOffice's export, 663 of them the numbers it gives list items
      {"/usr/share/doc/geotranz-doc/CCA_Test_Procedures.doc.gz", nullptr, 30000},
      // an embedded package and nothing else: no text at all
      {"/usr/share/clamav-testfiles/clam.ole.doc", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string data = ReadMaybeGzipped(c.path);
    ASSERT_FALSE(data.empty());
    Extraction x = Extract(data);
    EXPECT_EQ(0x20u, x.kind);
    EXPECT_EQ(-6, x.status);
    EXPECT_EQ(0, x.final_status);
    if (c.golden != nullptr) {
      EXPECT_LE(0.9, Overlap(x.text, ReadFile(kDataDir + "/converted/" + c.golden)));
    } else if (c.words == 0) {
      EXPECT_EQ(0u, WordCount(x.text));
    } else {
      // The export's 31151 words less its 663 list numbers leave 30488, a little above the 30000
      // asked for.
      EXPECT_LE(c.words, WordCount(x.text));
    }
  }
}

// RTF manuals of Debian packages: at least 0.9 of the words of LibreOffice's text export
// (counted by tools/word_overlap.py, in brackets). The German manual's umlauts are escaped
// bytes, converted as the detected charset like the rest of the text.
TEST(Rtf, DebianManualsKeepTheirWords) {
  // The limits are 0.9 of the bracketed counts, rounded up: 5564 gives 5007.6 and so 5008. A count
  // says nothing about what the words are, so one row also looks for a word with an umlaut. The
  // spaces around it make sure that it was not broken apart.
  const struct Case {
    const char* path;
    size_t words;
    const char* word;  // one that must come out whole, or null
  } cases[] = {
      {"/usr/share/doc/muttprint/manual/manual-en.rtf.gz", 5008, nullptr},  // [5564]
      // Its umlauts are escaped bytes of \ansi, windows-1252.
      {"/usr/share/doc/muttprint/manual/manual-de.rtf.gz", 4825, " k\xC3\xB6nnen "},  // [5361]
      {"/usr/share/doc/cxref/examples/cxref.c.rtf", 1927, nullptr},         // [2141]
      {"/usr/share/doc/cxref/README.c.rtf.gz", 387, nullptr},               // [430]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string data = ReadMaybeGzipped(c.path);
    ASSERT_FALSE(data.empty());
    Extraction x = Extract(data);
    EXPECT_EQ(8u, x.kind);
    EXPECT_LE(c.words, WordCount(x.text));
    if (c.word != nullptr) {
      EXPECT_NE(std::string::npos, x.text.find(c.word));
    }
  }
}

// Data that cannot be shown to be Word has to fall through to plain text, kind 1, and not be lost.
// Word claims a file only when the whole FIB is there, fcMin is at least 128 and the text start
// lies inside the data. Once claimed, a file without readable text gives -35. One that is cut in
// its text gives 0, since the end named by fcMac was never reached.
TEST(Word, BrokenFiles) {
  // The cuts below follow this layout: header to 512, FIB to 640, zeros to 1536, then the text.
  // Cutting at 572 breaks the FIB, at 1012 the text start is missing, and at 1538 two letters of
  // the text remain.
  const std::string doc = CompoundDocument("text\r", 0);
  struct Case {
    const char* name;
    std::string data;
    int16_t status;
    uint32_t kind;
  } cases[] = {
      {"encrypted: claimed without text", WordDocument("x") .replace(10, 2, "\x00\x01", 2), -35,
       0x20},
      {"fcMin below 128 is not Word", Fib(0, 64, 100) + "text text", 0, 1},
      {"fcMac below fcMin: no text", Fib(0, 200, 150) + std::string(200, 'a'), -35, 0x20},
      {"a truncated FIB", Fib(0, 256, 300).substr(0, 100), 0, 1},
      {"the text start beyond the data", Fib(0, 100000, 100010) + "abc", 0, 1},
      {"a compound file cut inside a block", doc.substr(0, 512 + 60), 0, 1},
      {"a compound file cut before its FIB", doc.substr(0, 300), 0, 1},
      {"a compound file cut in the skip", doc.substr(0, 512 + 500), 0, 1},
      {"a compound file cut in its text", doc.substr(0, 512 + 1024 + 2), 0, 0x20},
      {"three bytes", "\x31\xBE\x00", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(c.data);
    EXPECT_EQ(c.status, x.status);
    EXPECT_EQ(c.kind, x.kind);
    EXPECT_EQ(0, x.final_status);
  }
}

// --- Word documents in compound files ---------------------------------------------------------

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
// Serves both as an empty link in a directory entry and as the mark of a free place in the FAT and
// in the header's list of FAT sectors.
constexpr uint32_t kNoStream = 0xFFFFFFFF;

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  Put32(s, 0, v);
  return s;
}

// A compound file of 512-byte sectors with the named streams; streams below 4096 bytes live
// in the mini stream, as writers put them. `loop_first_stream` makes the first regular
// stream's chain point back at its own start.
std::string Compound(const std::vector<std::pair<std::string, std::string>>& streams,
                     bool loop_first_stream = false) {
  // The two lists grow together: fat[i] says which sector follows sector i. Anything that adds a
  // sector has to go through chain, or the indexes drift apart.
  std::vector<std::string> sectors;
  std::vector<uint32_t> fat;
  // Lays data out in consecutive sectors and returns the first one. 1200 bytes in an empty file
  // take sectors 0 to 2, with the FAT entries 1, 2 and the end mark. Empty data gets no sector,
  // and its start is the end mark itself.
  auto chain = [&](const std::string& data) -> uint32_t {
    if (data.empty()) return kEndOfChain;
    const uint32_t start = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += 512) {
      std::string sector = data.substr(at, 512);
      sector.resize(512, '\0');
      sectors.push_back(sector);
      // The sector has just been added, so the size of the list is already the index of the next
      // one.
      fat.push_back(at + 512 < data.size() ? static_cast<uint32_t>(sectors.size()) : kEndOfChain);
    }
    return start;
  };
  std::string mini;
  std::vector<uint32_t> mini_fat;
  std::vector<std::pair<uint32_t, uint32_t>> where;  // start and size of each stream
  for (const auto& [name, data] : streams) {
    // The size decides where a stream lives, and readers make the same test against the 4096 in
    // the header, so the two values must agree.
    if (data.size() < 4096) {
      const uint32_t start = static_cast<uint32_t>(mini.size() / 64);
      for (size_t at = 0; at < data.size(); at += 64) {
        // The entry is worked out before it is added, so size() + 1 is the index of the next small
        // sector. A stream of 100 bytes takes two of them: the first entry points at the second,
        // and the second ends the chain.
        mini_fat.push_back(at + 64 < data.size() ? static_cast<uint32_t>(mini_fat.size() + 1)
                                                 : kEndOfChain);
      }
      mini += data;
      // Rounded up to whole units of 64 bytes, so that the next stream's start, the size divided
      // by 64, comes out exact.
      mini.resize((mini.size() + 63) / 64 * 64, '\0');
      where.push_back({start, static_cast<uint32_t>(data.size())});
    } else {
      where.push_back({chain(data), static_cast<uint32_t>(data.size())});
    }
  }
  if (loop_first_stream) {
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].second.size() >= 4096) {
        // The second sector names the first as its successor. A stream of 4096 bytes or more has
        // at least eight sectors, so the second one exists. A reader that follows the chain
        // without a bound would never get out.
        fat[where[i].first + 1] = where[i].first;
        break;
      }
    }
  }
  std::string mini_fat_bytes;
  for (uint32_t v : mini_fat) mini_fat_bytes += Le32(v);
  // These two chains come after the streams, when their contents are complete, and before the
  // directory, whose root entry records where the mini stream starts and how long it is.
  const uint32_t mini_fat_start = chain(mini_fat_bytes);
  const uint32_t mini_start = chain(mini);
  auto entry = [](const std::string& name, uint8_t type, uint32_t start, uint32_t size) {
    std::string e(128, '\0');
    for (size_t i = 0; i < name.size(); ++i) e[2 * i] = name[i];
    // The stored length is in bytes and includes the closing zero: "WordDocument" has 12
    // characters and gives 26. The name itself is 16-bit, with the high bytes left at zero.
    Put16(e, 64, static_cast<uint16_t>((name.size() + 1) * 2));
    e[66] = static_cast<char>(type);
    // All three links are empty, even the root's link to its children. These files can only be
    // read by going through the entries one after another, not by walking the tree.
    Put32(e, 68, kNoStream);
    Put32(e, 72, kNoStream);
    Put32(e, 76, kNoStream);
    Put32(e, 116, start);
    Put32(e, 120, size);
    return e;
  };
  std::string directory = entry("Root Entry", 5, mini_start, static_cast<uint32_t>(mini.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    directory += entry(streams[i].first, 2, where[i].first, where[i].second);
  }
  const uint32_t directory_start = chain(directory);
  // The FAT must describe its own sectors too, so its size depends on itself. One FAT sector holds
  // 128 entries: 127 other sectors still fit with one, 128 need two.
  uint32_t fat_sectors = 1;
  while ((sectors.size() + fat_sectors) > fat_sectors * 128u) ++fat_sectors;
  // From here on no chain may be added, because the FAT is placed right behind the last sector and
  // its start is now fixed.
  const uint32_t fat_start = static_cast<uint32_t>(sectors.size());
  // Sectors that hold the FAT are marked as such in the FAT; the rest of its last sector is filled
  // with free entries.
  for (uint32_t i = 0; i < fat_sectors; ++i) fat.push_back(0xFFFFFFFD);
  fat.resize(fat_sectors * 128u, kNoStream);
  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  Put16(header, 0x18, 0x3E);
  Put16(header, 0x1A, 3);
  Put16(header, 0x1C, 0xFFFE);
  // Sizes are stored as powers of two: 9 for sectors of 512 bytes and, in the next field, 6 for
  // small sectors of 64.
  Put16(header, 0x1E, 9);
  Put16(header, 0x20, 6);
  Put32(header, 0x2C, fat_sectors);
  Put32(header, 0x30, directory_start);
  Put32(header, 0x38, 4096);
  Put32(header, 0x3C, mini_fat_start);
  Put32(header, 0x40, mini_fat_bytes.empty() ? 0 : static_cast<uint32_t>((mini_fat_bytes.size() + 511) / 512));
  Put32(header, 0x44, kEndOfChain);
  // The header has room for 109 FAT sectors, so no further list is needed and the field before
  // says that there is none.
  for (uint32_t i = 0; i < 109; ++i) Put32(header, 0x4C + 4 * i, i < fat_sectors ? fat_start + i : kNoStream);
  std::string out = header;
  // Sector 0 follows the header directly and the FAT comes last, which is the order the numbers
  // above were worked out for.
  for (const std::string& s : sectors) out += s;
  std::string fat_bytes;
  for (uint32_t v : fat) fat_bytes += Le32(v);
  return out + fat_bytes;
}

// One piece of a Word 97 document: its text, 8-bit (compressed) or 16-bit, and where in the
// WordDocument stream it lies.
struct Piece {
  std::string bytes;  // as stored: 8-bit bytes or UTF-16LE units
  bool compressed;
  uint32_t fc;  // byte offset in the stream
};

struct WordFile {
  // The defaults let most rows give only their pieces. The values after them go by position:
  // {{Narrow(...)}, 5} limits the document to 5 characters, and a fourth value of 0 moves the
  // piece table to the stream 0Table.
  WordFile(std::vector<Piece> p, uint32_t main = 0, uint32_t notes = 0, uint16_t f = 0x0200,
           std::string clx = "", bool l = false)
      : pieces(std::move(p)), main_characters(main), note_characters(notes), flags(f),
        clx_override(std::move(clx)), loop(l) {}
  std::vector<Piece> pieces;
  uint32_t main_characters;  // ccpText; 0: every character of the pieces
  uint32_t note_characters;  // ccpFtn
  uint16_t flags;            // 0x0200: the table stream is 1Table
  std::string clx_override;  // a piece table of the test's own instead of the pieces'
  bool loop;                 // the WordDocument stream's sector chain loops
};

// Positions in a piece table count 16-bit units, so a surrogate pair counts as two.
uint32_t Characters(const Piece& p) {
  return static_cast<uint32_t>(p.compressed ? p.bytes.size() : p.bytes.size() / 2);
}

std::string Build(const WordFile& w) {
  // At least 4096 bytes keep this stream out of the mini stream, so it has sectors of its own and
  // a chain that can be made to loop. The FIB fields are written after the pieces and reach to
  // byte 426, so a piece has to lie beyond that.
  std::string document(4096, '\0');
  for (const Piece& p : w.pieces) {
    if (document.size() < p.fc + p.bytes.size()) document.resize(p.fc + p.bytes.size(), '\0');
    document.replace(p.fc, p.bytes.size(), p.bytes);
  }
  document[0] = static_cast<char>(0xEC);
  document[1] = static_cast<char>(0xA5);
  Put16(document, 2, 0xC1);
  Put16(document, 10, w.flags);
  // These counts let a reader step through the FIB: 14 values of 2 bytes after offset 34 lead to
  // 62, and 22 values of 4 bytes after 64 lead to 152. The 93 pairs counted there start at 154.
  Put16(document, 32, 14);
  Put16(document, 62, 22);
  uint32_t total = 0;
  for (const Piece& p : w.pieces) total += Characters(p);
  // By default the count covers every character of the pieces. A test gives its own number to make
  // the document end before the pieces do, or to claim more than they hold.
  Put32(document, 64 + 12, w.main_characters != 0 ? w.main_characters : total);
  Put32(document, 64 + 16, w.note_characters);
  // The text range of the first piece, which readers without the piece table take.
  if (!w.pieces.empty()) {
    // Without this range the files with a damaged piece table would have no text to fall back on.
    Put32(document, 24, w.pieces[0].fc);
    Put32(document, 28, w.pieces[0].fc + static_cast<uint32_t>(w.pieces[0].bytes.size()));
  }
  Put16(document, 152, 93);
  std::string clx = w.clx_override;
  if (clx.empty()) {
    std::string cps;
    std::string pcds;
    uint32_t cp = 0;
    for (const Piece& p : w.pieces) {
      // Positions are running totals, one more than there are pieces. Pieces of 7, 6 and 6
      // characters give 0, 7, 13 and 19, and the reader gets each length as the difference of two
      // neighbours.
      cps += Le32(cp);
      cp += Characters(p);
      // A compressed piece stores twice its offset with bit 30 set: 2000 becomes 0x40000FA0. A
      // 16-bit piece stores the offset as it is. The two zero bytes on each side fill the entry to
      // 8 bytes.
      pcds += std::string(2, '\0') + Le32(p.compressed ? (p.fc * 2) | 0x40000000 : p.fc) +
              std::string(2, '\0');
    }
    cps += Le32(cp);
    // a property run first, which the reader steps over
    clx = std::string("\x01\x02\x00\xAA\xBB", 5) + "\x02" + Le32(static_cast<uint32_t>(cps.size() + pcds.size())) + cps + pcds;
  }
  // The 16 bytes in front make sure that the reader uses the offset from the FIB and does not
  // simply start at the beginning of the table stream.
  const std::string table = std::string(16, 'T') + clx;
  // Pair 33 of the FIB holds the offset and the length of the piece table data.
  Put32(document, 154 + 33 * 8, 16);
  Put32(document, 154 + 33 * 8 + 4, static_cast<uint32_t>(clx.size()));
  const char* table_name = (w.flags & 0x0200) != 0 ? "1Table" : "0Table";
  // The document goes first so that it is the regular stream whose chain is bent when a loop is
  // asked for.
  return Compound({{"WordDocument", document}, {table_name, table}}, w.loop);
}

Piece Narrow(const std::string& text, uint32_t fc) { return {text, true, fc}; }
// The form in which a compressed piece's offset is stored, for tables written by hand, where Build
// does not convert it.
uint32_t Compressed(uint32_t fc) { return fc * 2 | 0x40000000; }

// A piece table of the test's own: the character positions and each piece's stored fc.
std::string Clx(const std::vector<uint32_t>& cps, const std::vector<uint32_t>& fcs) {
  // Nothing is checked here, so a test can write positions that go backwards or pieces that point
  // outside the stream.
  std::string table;
  for (uint32_t cp : cps) table += Le32(cp);
  for (uint32_t fc : fcs) table += std::string(2, '\0') + Le32(fc) + std::string(2, '\0');
  return "\x02" + Le32(static_cast<uint32_t>(table.size())) + table;
}
Piece Units(const std::u16string& text, uint32_t fc) { return {Wide(text), false, fc}; }

// Lines are not bound to pieces: "first " and "third\r" are stored apart, one 8-bit and one
// 16-bit, and still form one line. 8-bit pieces are read as windows-1252 here, while 8-bit text
// found without a piece table is read as windows-1251. The character count cuts inside a piece
// too: with 5, only "kept\r" of the longer piece is text.
TEST(WordCompound, TextInPieceOrder) {
  const struct Case {
    const char* name;
    WordFile file;
    std::string expected;
  } cases[] = {
      {"a fast-saved file keeps its pieces out of stream order",
       {{Units(u"second\r", 3000), Narrow("first ", 2000), Units(u"third\r", 1200)}},
       "second\nfirst third\n"},
      {"compressed pieces are windows-1252",
       {{Narrow("\x93quoted\x94 caf\xE9\r", 2000)}},
       "\xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9\n"},
      {"16-bit pieces", {{Units(u"\u041F\u0440\u0438\u0432\u0435\u0442\r", 2000)}},
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
      {"the table stream 0Table", {{Narrow("zero table\r", 2000)}, 0, 0, 0}, "zero table\n"},
      {"footnotes follow the main text",
       {{Narrow("main\x02\rthe note\r", 2000)}, 6, 10}, "main\nthe note\n"},
      {"characters beyond the document's count are not text",
       {{Narrow("kept\rjunk after the end", 2000)}, 5}, "kept\n"},
      {"a table row", {{Narrow("a\x07" "b\x07\x07", 2000)}}, "a\tb\n"},
      {"page and column breaks end lines", {{Narrow("one\x0Ctwo\x0Ethree\r", 2000)}},
       "one\ntwo\nthree\n"},
      {"picture and object anchors have no text", {{Narrow("a\x01" "b\x08" "c\r", 2000)}}, "abc\n"},
      {"a lone surrogate is dropped, a pair kept",
       {{Units(u"x\xD800y\xD83D\xDE00z\r", 2000)}}, "xy\xF0\x9F\x98\x80z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(Build(c.file));
    EXPECT_EQ(0x20u, x.kind);
    EXPECT_EQ(-6, x.status);
    EXPECT_EQ(0, x.final_status);
    EXPECT_EQ(c.expected, x.text);
  }
}

// 0x13 opens a field, 0x14 separates its code from its result and 0x15 closes it. Text is shown
// only when no enclosing field is still in its code: "today" is a result, but it stands in the
// code of IF, so only "yes" is left. A paragraph end stops an open code, so a missing 0x15 cannot
// hide the rest of the document.
TEST(WordCompound, FieldsShowTheirResults) {
  const TextCase cases[] = {
      {"a link shows its text", "see \x13 HYPERLINK \"http://x.test/\" \x14the site\x15 now\r",
       "see the site now\n"},
      {"a field in a field's code is code", "\x13 IF \x13 DATE \x14today\x15 = 1 \x14yes\x15\r",
       "yes\n"},
      {"a field in a result is shown", "\x13 A \x14[\x13 B \x14inner\x15]\x15\r", "[inner]\n"},
      {"a field without result shows nothing", "\x13 TOC \\o \x15" "after\r", "after\n"},
      {"an unterminated code ends at its paragraph", "\x13 EMBED junk\rvisible\r", "visible\n"},
      {"stray separators and ends are dropped", "a\x14" "b\x15" "c\r", "abc\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(Build({{Narrow(c.data, 2000)}}));
    EXPECT_EQ(c.expected, x.text);
  }
  // Fields nested deeper than the reader tracks: the codes of the deepest may show, but every
  // field still ends and the next paragraph is plain text.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\x13 A \x14";
  deep += "deep";
  for (int i = 0; i < 100; ++i) deep += "\x15";
  Extraction x = Extract(Build({{Narrow(deep + "\rnext\r", 2000)}}));
  // Looked for as a part of the text, since some field codes may stand before it on the same line.
  // The last chunk is compared in full, because by then all 100 fields have to be closed.
  EXPECT_NE(std::string::npos, x.text.find("deep\n"));
  ASSERT_FALSE(x.chunks.empty());
  EXPECT_EQ("next\n", x.chunks.back());
}

TEST(WordCompound, HostileFiles) {
  // A correct table for the two characters at 2000, placed behind a broken beginning in two of the
  // rows. Those rows must still give the text, and through the FIB's range.
  const std::string one_piece = Clx({0, 2}, {Compressed(2000)});
  const struct Case {
    const char* name;
    WordFile file;
    std::string expected;
  } cases[] = {
      {"a piece beyond the stream is cut",
       {{Narrow("kept\r", 2000)}, 9, 0, 0x0200, Clx({0, 5, 9}, {Compressed(2000), 0x3FFFFFF0})},
       "kept\n"},
      {"a piece running off the stream keeps what is inside",
       {{Narrow("tail", 4092)}, 100, 0, 0x0200, Clx({0, 100}, {Compressed(4092)})}, "tail"},
      {"positions going back end the table",
       {{Narrow("a\r", 2000)}, 0, 0, 0x0200, Clx({0, 2, 1}, {Compressed(2000), Compressed(2000)})},
       "a\n"},
      {"a piece table longer than its CLX: the FIB's text range",
       {{Narrow("x\r", 2000)}, 0, 0, 0x0200, "\x02" + Le32(0xFFFFFF00) + one_piece}, "x\n"},
      {"a property run past the CLX: the FIB's text range",
       {{Narrow("y\r", 2000)}, 0, 0, 0x0200, std::string("\x01\xFF\x7F", 3) + one_piece}, "y\n"},
      {"a sector chain that loops", {{Narrow("looped\r", 1000)}, 0, 0, 0x0200, "", true},
       "looped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(Build(c.file));
    // The damage never shows in the status: each file is still claimed and ends with -6. For
    // instance, a piece said to have 100 characters at 4092 in a stream of 4096 bytes gives just
    // the 4 that exist.
    EXPECT_EQ(0x20u, x.kind);
    EXPECT_EQ(-6, x.status);
    EXPECT_EQ(0, x.final_status);
    EXPECT_EQ(c.expected, x.text);
  }
  // An encrypted document is claimed and gives no text.
  Extraction x = Extract(Build({{Narrow("secret\r", 2000)}, 0, 0, 0x0300}));
  EXPECT_EQ(0x20u, x.kind);
  // The flags 0x0300 are the usual 0x0200 for the table stream and 0x0100 for encryption. The
  // document is well formed otherwise, so it is this bit alone that keeps its text back.
  EXPECT_EQ(-35, x.status);
  EXPECT_EQ("", x.text);
}

TEST(WordCompound, CompoundFilesWithoutAReadableWordStream) {
  // An other application's compound file is not Word.
  Extraction x = Extract(Compound({{"Workbook", std::string(5000, 'w')}}));
  // Only Word is ruled out; which of the other kinds takes the file is left open.
  EXPECT_NE(0x20u, x.kind);
  EXPECT_EQ(0, x.final_status);
  // With its directory beyond the data the FIB is looked for block by block, and the text
  // read from the FIB's text start.
  std::string broken = Build({{Narrow("text\r", 2000)}});
  // Overwrites the directory's start in the header with a sector far past the end. The document
  // stream was laid out first and without gaps, so its FIB is at 512 and its text at 512 + 2000,
  // where the search by blocks can find them.
  Put32(broken, 0x30, 0x00FFFFFF);
  x = Extract(broken);
  EXPECT_EQ(0x20u, x.kind);
  EXPECT_EQ("text\n", x.text);
}

}  // namespace
