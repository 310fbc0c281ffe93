// Extraction through the loaded library, with the engine's calling order and flags: plain
// text, RTF and Word documents, real ones against reviewed goldens, and hostile ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/filtration/tests/extractor_fixture.h"
#include "plugins/filtration/tests/writer_only_features.h"
#include "zaq/html_features.h"

namespace {

using namespace extract_test;

const std::string kDataDir = FILTRATION_TEST_DATA_DIR;
const std::string kExcelDir = "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/";

Extraction Extract(const std::string& data, uint32_t flags = kFirstPass, uint32_t kinds = 0) {
  return Library::Get().Extract(data, flags, kinds);
}

// --- The framework --------------------------------------------------------------------------

TEST(ExtractorFramework, LibraryIsLoaded) { ASSERT_NE(nullptr, Library::Get().cf()); }

struct KindCase {
  const char* name;
  uint32_t kinds;
  uint32_t flags;
  std::string data;
  int16_t status;
  uint32_t kind;
};

std::string WordDocument(const std::string& text);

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
    EXPECT_EQ(0, x.final_status);
  }
}

TEST(ExtractorFramework, NothingToRunAndMissingExtractors) {
  CFLibraryInterface* cf = Library::Get().cf();
  Extraction out;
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

TEST(ExtractorFramework, TheUserValueLeadsTheRecord) {
  CFLibraryInterface* cf = Library::Get().cf();
  cf_text_extractor* e =
      cf->CreateExtractor(nullptr, Library::Get().context(), kMarkUrls, 1, 0x1234567890ull,
                          nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0x1234567890ull, CfExtractorHead(e)->user_value);
  // Without a sink the text is made and dropped.
  EXPECT_EQ(0, cf->RunExtractor(e, "see www.example.org", 19));
  ASSERT_NE(nullptr, CfExtractorHead(e)->marks);
  EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, nullptr, 0));
}

int16_t FailingSink(cf_text_extractor*, const char*, uint64_t) { return -12; }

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
  const std::string first = "abc www.one.example ";
  const std::string second = "{\\rtf1 x}";
  const std::string third = "http://two.example/";
  EXPECT_EQ(0, cf->RunExtractor(e, first.data(), first.size()));
  EXPECT_EQ(1u, cf->GetExtractorKind(e));
  EXPECT_EQ(0, cf->RunExtractor(e, second.data(), second.size()));
  EXPECT_EQ(8u, cf->GetExtractorKind(e));
  EXPECT_EQ(0, cf->RunExtractor(e, third.data(), third.size()));
  std::vector<cf_extractor_mark> marks;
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
  for (size_t i = 0; i + 1 < marks.size(); ++i) EXPECT_EQ(0, marks[i].flags);
  EXPECT_EQ(0x8000, marks.back().flags);
  EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, nullptr, 0));
}

// The HTML kind makes the part's feature records through the caller's factory; the slot
// then holds the new object (an old one is destroyed through the slot's allocator).
class CountingFeatures final : public extract_test::WriterOnlyFeatures {
 public:
  explicit CountingFeatures(int* alive) : alive_(alive) { ++*alive_; }
  ~CountingFeatures() override { --*alive_; }
  Features::ITagInfoWriter* AddTag(const char*, bool) override { return nullptr; }
  void AddError(int, const char*) override {}
  void AddSpecialText(const char*, int) override {}
  void AddInvisibleText(const char*, const Features::InvisibleTextAttributes*) override {}

 private:
  int* alive_;
};

class CountingFactory final : public Features::IFormatFeaturesFactory {
 public:
  Features::Held<Features::IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator* argument) override {
    ++calls;
    last_argument = argument;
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
  for (uint32_t kinds : {0u, 4u, 1u}) {
    cf_text_extractor* e =
        cf->CreateExtractor(nullptr, Library::Get().context(), kFirstPass, kinds, 0, &slot);
    ASSERT_NE(nullptr, e);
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
  ZAQDelete(slot.allocator, slot.features);
  EXPECT_EQ(0, factory.alive);
}

// --- Plain text ------------------------------------------------------------------------------

TEST(PlainText, UrlMarksAtTheirPositions) {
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
  EXPECT_EQ(0x8000, x.marks[3].flags);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, x.marks[i].flags);
  // Without the flag nothing is marked.
  EXPECT_TRUE(Extract(text, kConvert | kToUtf8).marks.empty());
}

TEST(PlainText, CyrillicCodePagesAreDetected) {
  const std::string expected = ReadFile(kDataDir + "/fortune_ru.utf8.txt");
  for (const char* cp : {"koi8-r", "ibm866", "windows-1251", "iso-8859-5"}) {
    SCOPED_TRACE(cp);
    Extraction x = Extract(ReadFile(kDataDir + "/fortune_ru." + cp + ".txt"));
    EXPECT_EQ(1u, x.kind);
    EXPECT_EQ(expected, x.text);
  }
}

TEST(PlainText, ConversionsByFlags) {
  const std::string koi = ReadFile(kDataDir + "/fortune_ru.koi8-r.txt");
  const std::string cp1251 = ReadFile(kDataDir + "/fortune_ru.windows-1251.txt");
  const std::string utf8 = ReadFile(kDataDir + "/fortune_ru.utf8.txt");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extraction x = Extract(c.data, c.flags, 1);
    EXPECT_EQ(c.expected, x.text);
  }
}

TEST(PlainText, OnlyTheFirstMebibyteIsTaken) {
  std::string text(3 * 1048576, 'a');
  for (size_t i = 0; i < text.size(); i += 64) text[i] = ' ';
  Extraction x = Extract(text, kFirstPass, 1);
  EXPECT_EQ(0, x.status);
  EXPECT_EQ(1048576u, x.text.size());
  EXPECT_EQ(text.substr(0, 1048576), x.text);
}

TEST(PlainText, SpreadsheetsArePassedOnToPlainText) {
  for (const char* name : {"AuthorK.xls", "AuthorK95.xls", "FmtTest.xls", "Rich.xls", "Test1904.xls",
                           "Test1904_95.xls", "Test95.xls", "Test95J.xls", "Test97.xls",
                           "Test97J.xls", "oem.xls"}) {
    SCOPED_TRACE(name);
    const std::string data = ReadFile(kExcelDir + name);
    ASSERT_GT(data.size(), 512u);
    Extraction x = Extract(data);
    EXPECT_EQ(1u, x.kind);
    EXPECT_EQ(0, x.status);
  }
}

// --- RTF -------------------------------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string data;
  std::string expected;
};

TEST(Rtf, ReaderCases) {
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
    EXPECT_EQ(8u, x.kind);
    EXPECT_EQ(0, x.status);
    EXPECT_EQ(c.expected, x.text);
  }
}

TEST(Rtf, DetectionWithinTheFirstKibibyte) {
  const std::string greeting = "Hello, see the attachment.\n";
  Extraction x = Extract(greeting + "{\\rtf1 Body}");
  EXPECT_EQ(8u, x.kind);
  EXPECT_EQ("Body", x.text);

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

TEST(Rtf, HostileNestingStaysFlat) {
  const std::string nested = "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100000, '}');
  Extraction x = Extract(nested);
  EXPECT_EQ(8u, x.kind);
  EXPECT_TRUE(x.text == "x") << x.text.size();
  // Groups beyond 40 are not counted: their closing braces close outer groups instead.
  std::string deep = "{\\rtf1 " + std::string(45, '{') + "{\\*\\skipped}" + "a";
  deep += std::string(45, '}') + "b}";
  EXPECT_TRUE(Extract(deep).text == "ab");
  // The text is never longer than the input.
  std::string symbols = "{\\rtf1 ";
  for (int i = 0; i < 20000; ++i) symbols += "\\tab\\'41{}";
  x = Extract(symbols);
  EXPECT_EQ(40000u, x.text.size());
}

// --- Word ------------------------------------------------------------------------------------

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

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
  std::string doc = Fib(0, 256, static_cast<uint32_t>(256 + text.size()));
  doc += std::string(128, 'x');
  return doc + text;
}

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
  doc += std::string(512 - 8, '\x01');
  doc += Fib(flags, 1024, static_cast<uint32_t>(1024 + text.size()));
  doc += std::string(1024 - 128, '\0');
  return doc + text + std::string(64, 'z');  // bytes after the text end are not text
}

TEST(Word, LineRules) {
  const TextCase cases[] = {
      {"cells a and b", "a\x07" "b\x07\x07", "a\tb\n"},
      {"a page break drops the line before it", "abc\x0C" "def\r", "def\n"},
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
  EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "three\n"}), x.chunks);
}

TEST(Word, CompoundFilesAndSixteenBitText) {
  Extraction x = Extract(CompoundDocument(Wide(u"\u041F\u0440\u0438\u0432\u0435\u0442 a\u0007b\u0007\u0007\r"), 0x1000));
  EXPECT_EQ(0x20u, x.kind);
  EXPECT_EQ(-6, x.status);
  EXPECT_EQ("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 a\tb\n", x.text);
  x = Extract(CompoundDocument("eight bit\r", 0));
  EXPECT_EQ("eight bit\n", x.text);
  // 0xFEFF and above drop the line.
  x = Extract(CompoundDocument(Wide(u"lost\uFFFFkept\r"), 0x1000));
  EXPECT_EQ("kept\n", x.text);
}

TEST(Word, FilesStartingWith31BE) {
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

TEST(Word, RealDocumentAgainstGolden) {
  Extraction x = Extract(ReadFile("/usr/share/clamav-testfiles/clam.ole.doc"));
  EXPECT_EQ(0x20u, x.kind);
  EXPECT_EQ(-6, x.status);
  EXPECT_EQ(ReadFile(kDataDir + "/clam.ole.golden.txt"), x.text);
}

TEST(Word, BrokenFiles) {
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

}  // namespace
