// HTML extraction through the loaded library into a features object of the test's own: the
// scanner's cases, the visible text with its marks, the records, hostile input and real pages.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/filtration/tests/extractor_fixture.h"
#include "plugins/filtration/tests/writer_only_features.h"
#include "zaq/html_features.h"

namespace {

using namespace extract_test;

// Feeds HTML strings and files to the extractor and compares what comes out with expected text.
// ExtractHtml is the common path: it passes a RecordingFactory in a slot, the library has it
// create a RecordingFeatures and writes tags, errors, comments and hidden text there, while the
// visible text goes through CollectingSink into an Extraction. All of it is copied into an Html
// before the features object is freed, so the checks work on values they own. Most tests are
// tables of cases run through that helper; the last ones read real messages and pages from disk.
constexpr uint32_t kUtf8 = 22;
// With this flag a link's address is written without braces, and the code 8 marks that cover the
// braces go with them; the code 9 mark on the address stays.
constexpr uint32_t kNoBraces = 0x400000;
// Passed as the kinds to extract; the same number comes back from GetExtractorKind for HTML.
constexpr uint32_t kHtmlOnly = 4;

// Records every writer call as text.
class RecordingFeatures final : public extract_test::WriterOnlyFeatures {
 public:
  struct Tag final : Features::ITagInfoWriter {
    std::string text;
    void AddAttribute(const char* name, const char* value) override {
      // An attribute without a value still gets its equals sign, so "checked" is recorded as "
      // checked=".
      text += std::string(" ") + name + "=" + value;
    }
  };

  Features::ITagInfoWriter* AddTag(const char* name, bool closing) override {
    // The throw comes before the tag is stored, so a tag counted from 0 at fail_at_tag leaves no
    // record, and the ones before it stay.
    if (fail_at_tag >= 0 && static_cast<int>(tags.size()) == fail_at_tag) throw std::bad_alloc();
    tags.emplace_back();
    tags.back().text = (closing ? "/" : "") + std::string(name);
    // The caller adds attributes through this pointer after the call returns, so it must stay
    // valid while later tags are added.
    return &tags.back();
  }
  void AddError(int code, const char* context) override {
    errors += std::to_string(code) + ":" + context + "|";
  }
  void AddSpecialText(const char* text, int type) override {
    comments.push_back(std::to_string(type) + ":" + text);
  }
  void AddInvisibleText(const char* text, const Features::InvisibleTextAttributes* a) override {
    // The suffixes come in a fixed order, so text hidden in two ways has one expected spelling.
    // Text hidden by its colour gets no suffix.
    invisible.push_back(std::string(text) + (a->tag_hidden ? " [tag]" : "") +
                        (a->css_invisible ? " [css]" : "") + (a->text_size_tiny ? " [tiny]" : ""));
  }

  // A deque, because emplace_back leaves its elements where they are; a vector would move them and
  // break the pointers AddTag has given out.
  std::deque<Tag> tags;
  int fail_at_tag = -1;  // the engine's writer throws when memory runs out
  std::string errors;
  std::vector<std::string> comments;
  std::vector<std::string> invisible;
};

class RecordingFactory final : public Features::IFormatFeaturesFactory {
 public:
  Features::Held<Features::IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator*) override {
    auto* features = new (ZAQDefaultAllocator()) RecordingFeatures;
    features->fail_at_tag = fail_at_tag;
    // The allocator travels with the object, so that whoever frees it uses the one it was made
    // with.
    return {features, ZAQDefaultAllocator()};
  }
  // Copied into each features object created, since the test has no access to that object before
  // the parse starts.
  int fail_at_tag = -1;
  Features::Held<Features::IDataUrlFeatures> CreateDataUrlFeatures(const ZAQAllocator*) override {
    return {};
  }
};

// The result of one extraction, with nothing in it pointing into the extractor or the features
// object.
struct Html {
  Extraction x;
  std::string tags;  // "a href=x,/a"
  std::string errors;
  std::vector<std::string> comments;
  std::vector<std::string> invisible;
  std::string Span(uint16_t code) const {  // the text of the first span of the code
    for (size_t i = 0; i < x.marks.size(); ++i) {
      if (x.marks[i].code != code) continue;
      for (size_t j = i + 1; j < x.marks.size(); ++j) {
        // A span ends at the next mark with the same code plus 0x8000. For "{x}link" with 9@1 and
        // 8009@2, Span(9) is the one byte from position 1, "x".
        if (x.marks[j].code == (code | 0x8000)) {
          return x.text.substr(x.marks[i].position, x.marks[j].position - x.marks[i].position);
        }
      }
    }
    // Not an empty string, so a missing span and an empty one can be told apart.
    return "<no span>";
  }
  std::string Marks() const {
    std::string out;
    for (const cf_extractor_mark& m : x.marks) {
      // Eight hex digits, twenty decimal digits, the @, the space and the terminator make 31
      // bytes, so the longest mark fits.
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%x@%llu ", m.code,
                    static_cast<unsigned long long>(m.position));
      out += buffer;
    }
    return out;
  }
};

Html ExtractHtml(const std::string& data, uint32_t flags = kUtf8 | kNoDetection,
                 uint32_t kinds = kHtmlOnly, int fail_at_tag = -1) {
  RecordingFactory factory;
  factory.fail_at_tag = fail_at_tag;
  // The factory goes in through the first field; the created object and its allocator are read
  // back from the slot after the run.
  cf_html_features_slot slot{&factory, nullptr, nullptr, nullptr};
  CFLibraryInterface* cf = Library::Get().cf();
  Html out;
  // The address of out.x is handed over as a number for the sink, so out must stay in place until
  // the extractor is destroyed below.
  cf_text_extractor* e = cf->CreateExtractor(nullptr, Library::Get().context(), flags, kinds,
                                             reinterpret_cast<uint64_t>(&out.x), &slot);
  EXPECT_NE(nullptr, e);
  // EXPECT_NE records the failure but goes on, so the null pointer needs its own return.
  if (e == nullptr) return out;
  cf->SetExtractorOption(e, CollectingSink);
  out.x.status = cf->RunExtractor(e, data.data(), data.size());
  out.x.kind = cf->GetExtractorKind(e);
  // The marks are reached through the extractor, so they are copied before the call that destroys
  // it. The array has no count: its last element carries flag 0x8000 and is itself a mark to keep.
  for (const cf_extractor_mark* m = CfExtractorHead(e)->marks; m != nullptr; ++m) {
    out.x.marks.push_back(*m);
    if ((m->flags & 0x8000) != 0) break;
  }
  // Ends the input with an empty piece and destroys the extractor; e must not be used after this.
  out.x.final_status = cf->RunAndDestroyExtractor(e, nullptr, 0);
  // The cast holds because RecordingFactory creates no other type. The pointer is still null if
  // the library never asked for a features object.
  auto* features = static_cast<RecordingFeatures*>(slot.features);
  if (features != nullptr) {
    for (const RecordingFeatures::Tag& t : features->tags) {
      out.tags += (out.tags.empty() ? "" : ",") + t.text;
    }
    out.errors = features->errors;
    out.comments = features->comments;
    out.invisible = features->invisible;
    // Done last, since the lists above are copied out of this object.
    ZAQDelete(slot.allocator, slot.features);
  }
  return out;
}

// Errors are written as "code:context|" one after another, and tags are joined by commas in the
// order they were added.
struct ScanCase {
  const char* name;
  std::string html;
  std::string text;
  std::string errors;
  std::string tags;
};

TEST(HtmlScanner, Cases) {
  // A tag cut by another < is recorded if it already has an attribute: "<a b<i>" gives "a b=,i",
  // but "<p<b>x" gives just "b". A tag still open at the end of the input is not recorded at all.
  // Character numbers keep their low 16 bits, so 1F600 becomes F600, which is EF 98 80 in UTF-8.
  // Inputs with a NUL byte give their length, because a plain literal would stop at that byte.
  const ScanCase cases[] = {
      {"greater-than in text", "a>b", "a>b", "2:|", ""},
      {"a tag cut by another", "<p<b>x", "x", "1:p|", "b"},
      {"a quote open to the end", "<a href='x", "", "4:|5:a href x|", ""},
      {"space after the slash", "</ p>", "", "6:|7:|", ""},
      {"empty tag", "a<>b", "ab", "7:|", ""},
      {"empty closing tag", "a</>b", "ab", "7:|", ""},
      {"slash in a closing name", "</a/b>", "", "3:a|", "/ab"},
      {"lt inside a tag", "<a b<i>", "", "1:a b |", "a b=,i"},
      {"amp", "&amp;", "&", "", ""},
      {"AMP", "&AMP;", "&", "", ""},
      {"decimal 65", "&#65;", "A", "", ""},
      {"hex 65", "&#x41;", "A", "", ""},
      {"amp without semicolon", "&amp x", "& x", "", ""},
      {"unknown entity", "&foo;x", "&foox", "", ""},
      {"zero does not decode", "&#0;", "&#0", "", ""},
      {"entity cut by a tag", "&lt<b>", "<", "", "b"},
      {"entity longer than ten bytes", "&abcdefghijkl;", "&abcdefghijkl;", "", ""},
      {"nbsp is a space", "a&nbsp;&nbsp;b", "a b", "", ""},
      {"shy is nothing", "a&shy;b", "ab", "", ""},
      {"above U+FFFF keeps 16 bits", "&#x1F600;", "\xEF\x98\x80", "", ""},
      {"entity at the end is dropped", "a&am", "a", "", ""},
      {"script", "<SCRIPT>a<b</Script >c", "c", "", "SCRIPT,/script"},
      {"script never closed", "x<script>var a='</scrip>';", "x", "", "script"},
      {"comment bytes", "<!--a-->b", "b", "", ""},
      {"declaration", "<!DOCTYPE html>x", "x", "", ""},
      {"byte-order marks inside", "a\xEF\xBB\xBF" "b\xEF\xBB\xBF", "ab", "9:|", ""},
      {"NUL bytes", std::string("a\0b", 3), "ab", "8:|", ""},
      {"attributes", "<a href=x title='y z' checked b=\"&lt;\">",
       "{x}", "", "a href=x title=y z checked= b=<"},
      // A slash ends the name; one not before ">" separates attributes.
      {"self-closing", "<br/>x<img src=''/>", "x{}", "", "br,img src="},
      {"self-closing break between words", "cheap<br/>pills<hr/>now", "cheap pills now", "", "br,hr"},
      {"slash between attributes", "<a/href=x title=y>", "{x}", "", "a href=x title=y"},
      {"unclosed tag", "<p class=a", "", "5:p class a|", ""},
      {"value bytes around breaks and entities", "<a title=\"a\r\nb&amp;c\" x-y_z=d&lt;e>", "",
       "", "a title=ab&c x-y_z=d<e"},
      {"unquoted value ended by a tag", "<a href=x<b>", "{x}", "1:a href x|", "a href=x,b"},
      // Stops past the first sixteen bytes of a run.
      {"long run with an entity and a tag", "0123456789abcdefghij&amp;klmnopqrstuvwxyz0123456789<b>x",
       "0123456789abcdefghij&klmnopqrstuvwxyz0123456789x", "", "b"},
      {"long run with a NUL and a stray gt", std::string("0123456789abcdefgh\0ij>k", 23),
       "0123456789abcdefghij>k", "8:|2:|", ""},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Html h = ExtractHtml(c.html);
    EXPECT_EQ(0, h.x.status);
    // Detection is off, so even an input with no tags, such as "a>b", comes back as HTML.
    EXPECT_EQ(4u, h.x.kind);
    EXPECT_EQ(c.text, h.x.text);
    EXPECT_EQ(c.errors, h.errors);
    EXPECT_EQ(c.tags, h.tags);
  }
}

TEST(HtmlScanner, Comments) {
  // A record holds what follows "<!" up to the closing "-->", so the opening dashes stay in it:
  // "<!--a-->" gives "--a". Dashes inside do not end it unless > follows directly, as "--!x"
  // shows.
  const struct {
    const char* html;
    std::vector<std::string> comments;
  } cases[] = {
      {"<!--a-->b", {"1:--a"}},
      {"<!--a--><!--b-->", {"1:--a--b"}},  // no text between: one record
      {"<!--a-- b-->", {"1:--a-- b"}},
      {"<!--a--!x-->", {"1:--a--!x"}},
      {"<!---->", {"1:--"}},
      {"<!-->x", {}},
      {"<!--abc", {"1:--abc"}},  // unclosed: to the end
      {"<!DOCTYPE html>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(c.comments, ExtractHtml(c.html).comments);
  }
}

TEST(HtmlScanner, OnlyTheFirstMebibyteIsScanned) {
  // Without markup or blanks each scanned byte gives one byte of text, so the text size is the
  // number of bytes scanned: half of the two mebibytes put in.
  const Html h = ExtractHtml(std::string(2 * 1048576, 'x'));
  EXPECT_EQ(1048576u, h.x.text.size());
}

// The marks are in the form that Html::Marks prints, code in hex and position in decimal, with a
// space after each.
struct TextCase {
  const char* name;
  std::string html;
  uint32_t flags;
  std::string text;
  std::string marks;
  std::string errors;
};

TEST(VisibleText, Cases) {
  const uint32_t f = kUtf8 | kNoDetection;
  // Text in a table but outside its cells is put after the rows, and its marks move with it: the
  // title's T lands at position 8, behind "\n\n c \n\n ", hence 3@8 8003@9. In the address
  // "%41%4g%4%", %41 gives A, %4 before g gives a space, g stays, %4 before % gives another space
  // and the last % is dropped, so four bytes lie between 9@1 and 8009@5.
  const TextCase cases[] = {
      {"line break", "a<br>b", f, "a b", "", ""},
      {"paragraphs", "<p>a</p><p>b</p>", f, "a\n b\n", "", ""},
      // The line feed of a row comes before the row is checked.
      {"tr outside a table", "<tr>x", f, "\nx", "", "16:|"},
      {"td outside a row", "<table><td>x</td></table>", f, "\n \n x ", "", "16:|16:|"},
      {"text before the first cell", "<table>pre<tr><td>cell</td></tr></table>", f,
       "\n\n cell \n\n pre ", "", ""},
      {"link", "<a href=x>link</a>", f, "{x}link",
       "8@0 8008@1 9@1 8009@2 8@2 8008@3 ", ""},
      {"link without braces", "<a href=x>link</a>", f | kNoBraces, "xlink", "9@0 8009@1 ", ""},
      {"fragment and image data are no links", "<a href=' #top'>a</a><img src='data:image/png'>",
       f, "a", "", ""},
      // One digit before a non-digit gives a control byte, written as a space.
      {"percent escapes", "<a href='%41%4g%4%'>", f, "{A g }",
       "8@0 8008@1 9@1 8009@5 8@5 8008@6 ", ""},
      {"escapes between runs", "<a href='ab%41cd%zzef%4'>", f, "{abAcdzzef}",
       "8@0 8008@1 9@1 8009@10 8@10 8008@11 ", ""},
      {"hidden input", "a<input type=hidden value=abc>b", f, "a b", "50@2 8050@2 ", ""},
      {"visible input", "<input value=abc>", f, "abc ", "50@0 8050@3 ", ""},
      {"meta description", "<meta name=Description content=x>", f, "x", "5@0 8005@1 ", ""},
      {"meta keywords", "<META NAME=keywords CONTENT='k'>", f, "k", "6@0 8006@1 ", ""},
      {"title", "<title>T</title>", f, "T ", "3@0 8003@1 ", ""},
      {"heading", "x<h1>H</h1>y", f, "x H y", "101@2 8101@3 ", ""},
      {"cells get tabs", "<table><tr><td>a<td>b</table>", f, "\n\n a  b\n ", "", ""},
      {"textarea", "<textarea>t</textarea>", f, "t ", "50@0 8050@1 ", ""},
      {"marks in a deferred text", "<table><title>T</title><tr><td>c</td></tr></table>", f,
       "\n\n c \n\n T ", "3@8 8003@9 ", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Html h = ExtractHtml(c.html, c.flags);
    EXPECT_EQ(c.text, h.x.text);
    EXPECT_EQ(c.marks, h.Marks());
    EXPECT_EQ(c.errors, h.errors);
  }
}

TEST(VisibleText, HiddenTexts) {
  // Hidden text must be missing from the visible text and present in the records, so both are
  // compared. Text split by a tag inside the hidden element comes as one record, "x y". The two
  // style sheet cases hide text by a rule, one on the element name and one on a class.
  const struct {
    const char* name;
    const char* html;
    std::string text;
    std::vector<std::string> invisible;
  } cases[] = {
      {"hidden input", "a<input type=hidden value=abc>b", "a b", {"abc [tag]"}},
      {"white on white", "<font color=white>gone</font> here", "here", {"gone"}},
      {"display none", "<span style='display:none'>x <b>y</b></span>z", "z", {"x y [css]"}},
      {"tiny font", "<span style='font-size:1px'>t</span>", "", {"t [tiny]"}},
      {"a style sheet inside a comment",
       "<style><!-- p {color: #ffffff} --></style><p>hide</p>", "\n", {"hide"}},
      {"class rule", "<style>.c{color:white}</style><p class=c>c</p><p>v</p>", "\nv\n", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Html h = ExtractHtml(c.html);
    EXPECT_EQ(c.text, h.x.text);
    EXPECT_EQ(c.invisible, h.invisible);
  }
}

// Deep pages: void elements take no place on the element stack, and hidden text stays hidden
// below hundreds of elements never closed.
TEST(VisibleText, HiddenTextBelowManyOpenElements) {
  std::string voids, opens;
  // Sixteen hundred elements that have no closing tag; if each took a place on the stack, the
  // hidden span would start that deep.
  for (int i = 0; i < 400; ++i) voids += "<meta name=x><input type=text><img src=''><br/>";
  // These are never closed, so three thousand elements are really open when the hidden span
  // starts.
  for (int i = 0; i < 3000; ++i) opens += "<span>";
  const std::string hidden = "<span style='display:none'>buried words</span>shown";
  // The third case adds closing tags for elements that were never opened, which must not disturb
  // the open spans.
  struct Case {
    const char* name;
    std::string html;
  } const cases[] = {
      {"after many void elements", voids + hidden},
      {"below many open elements", opens + hidden},
      {"below open elements of one name closed by others", opens + "</b></i></u>" + hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Html h = ExtractHtml(c.html);
    // The whole list is compared, so the buried words must come as exactly one record, and none of
    // the following text may be in it.
    EXPECT_EQ(std::vector<std::string>{"buried words [css]"}, h.invisible);
    EXPECT_EQ(std::string::npos, h.x.text.find("buried")) << h.x.text.substr(0, 200);
    // The text after the closing tag must be visible again, which shows that the close ended the
    // hidden span and not one of the elements around it.
    EXPECT_NE(std::string::npos, h.x.text.find("shown"));
  }
}

// Runs of text much longer than the reader hands on at once: spaces collapse, hidden text,
// marks, comments and style sheets carry across the boundaries.
TEST(VisibleText, LongRuns) {
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  const std::string spaces(600, ' ');
  // In the first case the blanks are bytes 255 to 260, so they lie across byte 256 and must still
  // become one space. The link's address is 17 bytes and 300 more, so its mark runs from 1 to 318.
  // The deferred title follows 8 bytes of rows and 300 of text, which puts it at 308. A link in
  // hidden text shows its address in the visible text as well as in the hidden record.
  const struct {
    const char* name;
    std::string html;
    std::string text;
    std::string marks;
    std::vector<std::string> comments;
    std::vector<std::string> invisible;
  } cases[] = {
      {"spaces around the 256th byte", std::string(254, 'a') + " \t\x01\n  " + b,
       std::string(254, 'a') + " " + b, "", {}, {}},
      {"a long run of spaces", "x" + spaces + "y", "x y", "", {}, {}},
      {"long hidden text", "<font color=white>" + a + "  " + b + "</font>z", "z", "", {},
       {a + " " + b}},
      {"a long link in hidden text", "<font color=white><a href='http://x.example/" + a +
       "'>t</a></font>", "{http://x.example/" + a + "} ", "8@0 8008@1 9@1 8009@318 8@318 8008@319 ",
       {}, {"{http://x.example/" + a + "}t"}},
      {"a mark after a long deferred text",
       "<table>" + a + "<title>T</title><tr><td>c</td></tr></table>",
       "\n\n c \n\n " + a + "T ", "3@308 8003@309 ", {}, {}},
      {"a long comment", "<!--" + a + "-" + b + "-->x", "x", "", {"1:--" + a + "-" + b}, {}},
      {"a long style sheet", "<style><!--" + spaces +
       "p {color: #ffffff} --></style><p>hide</p>", "\n", "", {}, {"hide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Html h = ExtractHtml(c.html);
    EXPECT_EQ(c.text, h.x.text);
    EXPECT_EQ(c.marks, h.Marks());
    EXPECT_EQ(c.comments, h.comments);
    EXPECT_EQ(c.invisible, h.invisible);
  }
}

// Blanks and control bytes at every offset of runs long enough to go sixteen bytes at a time:
// each run of them is one blank, none at the start.
TEST(VisibleText, BlanksAndControlBytesAtEveryOffset) {
  const auto collapsed = [](const std::string& in) {
    std::string out;
    // Starting as if a blank came before drops leading blanks; a blank at the end would be kept as
    // one space.
    bool blank = true;
    for (const char c : in) {
      // Compared as unsigned, so the bytes of a UTF-8 letter, which are above 0x7F, count as text
      // and not as control bytes.
      if (static_cast<unsigned char>(c) > 0x20) {
        out += c;
        blank = false;
      } else if (!blank) {
        out += ' ';
        blank = true;
      }
    }
    return out;
  };
  for (const char* gap : {" ", "  ", "\x01", "\t ", " \n", "\x1f\x1f"}) {
    // Forty offsets reach past two blocks of sixteen bytes. At 26 the gap splits the two bytes of
    // the accented letter, and at 28 and 29 it joins the space already there.
    for (size_t at = 0; at < 40; ++at) {
      // The literal is split after \xa9 because c is a hex digit and would be read as part of the
      // escape.
      std::string text = std::string(24, 'a') + "b\xc3\xa9" "c " + std::string(24, 'd');
      text.insert(at, gap);
      SCOPED_TRACE(at);
      EXPECT_EQ(collapsed(text), ExtractHtml(text).x.text);
    }
  }
}

TEST(HtmlDetection, PointsDecide) {
  // Kind 4 is HTML and kind 1 is the answer when the points do not suffice. One p element is too
  // little inside html and body, but enough with an attribute. Twelve entities without a tag do
  // not make a text HTML.
  const struct {
    const char* data;
    uint32_t kind;
  } cases[] = {
      {"<html><body><p>Hello</p><br><p>x</p></body></html>", 4},
      {"<html><body><p>Hello</p></body></html>", 1},  // html and body are not counted
      {"<p class=\"x\">a</p>", 4},
      {"Hello world, 3 < 4 and 5 > 2.", 1},
      {"<b>bold</b> only", 1},  // b is not one of the counted tags
      {"&amp;&lt;&gt;&quot;&#65;&#x41;&nbsp;&copy;&reg;&euro;&trade;&hellip;", 1},
      {"<br><br><br><br>", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Here detection is left on and no kind is asked for, unlike the helper's defaults, so the
    // answer is the library's own.
    EXPECT_EQ(c.kind, ExtractHtml(c.data, kFirstPass, 0).x.kind);
  }
}

TEST(HtmlParse, ConversionFromTheDeclaredCharset) {
  // windows-1251 when the part names no charset.
  const Html h = ExtractHtml("<p>\xcf\xf0\xe8\xe2\xe5\xf2</p>", kConvert | kNoDetection);
  // Six single bytes become twelve bytes of UTF-8, and the closing p adds the line feed.
  EXPECT_EQ("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n", h.x.text);
  // Double-byte text in the code page its bytes pair up as.
  const Html gb = ExtractHtml("<p>"
                              "\xC4\xFA\xBA\xC3\xA3\xAC\xBB\xB6\xD3\xAD\xB9\xE2\xC1\xD9\xA3\xA1\xB1\xBE\xB5\xEA"
                              "\xBD\xF1\xCC\xEC\xCC\xD8\xBC\xDB\xD3\xC5\xBB\xDD\xA3\xAC\xBB\xFA\xBB\xE1\xC4\xD1"
                              "\xB5\xC3\xA3\xAC\xC7\xEB\xBE\xA1\xBF\xEC\xC1\xAA\xCF\xB5\xCE\xD2\xC3\xC7\xA1\xA3"
                              "</p>",
                              kConvert | kNoDetection);
  // The sixty bytes pair up into thirty characters of three UTF-8 bytes each; C4 FA, for one,
  // becomes E6 82 A8. Read one byte at a time they would give sixty characters.
  EXPECT_EQ("\xE6\x82\xA8\xE5\xA5\xBD\xEF\xBC\x8C\xE6\xAC\xA2\xE8\xBF\x8E\xE5\x85\x89\xE4\xB8"
            "\xB4\xEF\xBC\x81\xE6\x9C\xAC\xE5\xBA\x97\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x89\xB9\xE4"
            "\xBB\xB7\xE4\xBC\x98\xE6\x83\xA0\xEF\xBC\x8C\xE6\x9C\xBA\xE4\xBC\x9A\xE9\x9A\xBE"
            "\xE5\xBE\x97\xEF\xBC\x8C\xE8\xAF\xB7\xE5\xB0\xBD\xE5\xBF\xAB\xE8\x81\x94\xE7\xB3"
            "\xBB\xE6\x88\x91\xE4\xBB\xAC\xE3\x80\x82"
            "\n",
            gb.x.text);
}

TEST(HtmlHostile, NoCrashNoHang) {
  std::string nested;
  // Thirteen bytes each, 650000 in all, which keeps "deep" inside the first mebibyte; with many
  // more elements the last word would not be scanned.
  for (int i = 0; i < 50000; ++i) nested += "<div class=c>";
  nested += "deep";
  std::string entities;
  for (int i = 0; i < 100000; ++i) entities += "&amp;&#65;&bogus;";
  std::string marks;
  for (int i = 0; i < 100000; ++i) marks += "\xEF\xBB\xBF";
  std::string tables;
  // Each round opens a table and a row without closing them, so text and title marks are put off
  // at ever deeper levels.
  for (int i = 0; i < 50000; ++i) tables += "<table><title>t</title>x<tr>";
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"nested elements", nested},
      {"entity flood", entities},
      {"runs of byte-order marks", marks},
      {"unclosed comment", "<!--" + std::string(100000, 'a')},
      {"unclosed script", "<script>" + std::string(100000, '<')},
      {"unclosed quote", "<a href=\"" + std::string(100000, 'x')},
      {"NUL bytes", std::string(100000, '\0')},
      {"deferred marks", tables},
      {"lone lt", std::string(100000, '<')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Html h = ExtractHtml(c.html);
    EXPECT_EQ(0, h.x.status);
    // A loose upper bound of twice the scanned size, to catch text that grows out of proportion to
    // its input.
    EXPECT_LE(h.x.text.size(), 2u * 1048576u);
  }
  // Each call here is a new parse. The text needs at least four bytes, or the position wraps and
  // substr throws.
  EXPECT_EQ("deep", ExtractHtml(nested).x.text.substr(ExtractHtml(nested).x.text.size() - 4));
  // One error stands for the whole run of a hundred thousand marks, so the error list does not
  // grow with the input.
  EXPECT_EQ("9:|", ExtractHtml(marks).errors);
  EXPECT_EQ("", ExtractHtml(marks).x.text);
}

// A writer that runs out of memory ends the parse: nothing leaves the library, the records
// written so far stay, and the text of the failed parse is not handed on.
TEST(HtmlHostile, WriterOutOfMemory) {
  // Tag 2, counted from 0, is the second opening p. The two tags before it are recorded and the
  // writer throws on the third, yet the run still returns status 0.
  const Html h = ExtractHtml("<p>a</p><p>b</p>", kUtf8 | kNoDetection, kHtmlOnly, 2);
  EXPECT_EQ(0, h.x.status);
  EXPECT_EQ("p,/p", h.tags);
  EXPECT_EQ("", h.x.text);
  // The same input without the failure gives its full text afterwards, so the failed parse has
  // left nothing behind that harms the next one.
  EXPECT_EQ("a\n b\n", ExtractHtml("<p>a</p><p>b</p>").x.text);
}

// --- Real material ---------------------------------------------------------------------------

// The body of the text/html part whose header is the nth one, quoted-printable decoded.
std::string HtmlPart(const std::string& message, int nth = 0) {
  size_t at = std::string::npos;
  for (int i = 0; i <= nth; ++i) {
    // The first round searches from the start, later ones from one byte past the last hit, so that
    // nth counts from 0.
    at = message.find("Content-Type: text/html", at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) at = message.find("Content-type: text/html");
    if (at == std::string::npos) return {};
  }
  // The blank line is looked for as two line feeds, so the message must have bare line feeds, not
  // carriage returns. The headers are taken from the content type on; an encoding named before it
  // is not seen.
  const size_t header_end = message.find("\n\n", at);
  if (header_end == std::string::npos) return {};
  const std::string headers = message.substr(at, header_end - at);
  // The part ends at the next line that starts with two dashes, or at the end of the message if
  // there is none.
  const size_t end = message.find("\n--", header_end + 2);
  std::string body = message.substr(header_end + 2, end == std::string::npos
                                                        ? std::string::npos
                                                        : end - header_end - 2);
  // The first letter is left out of the search, so one string matches both "Quoted-" and
  // "quoted-"; the second is for all capitals. Other encodings are returned as they stand.
  if (headers.find("uoted-") == std::string::npos && headers.find("UOTED-") == std::string::npos) {
    return body;
  }
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // An equals sign at the end of a line is a soft break: both bytes vanish and the lines join.
    if (body[i] == '=' && i + 1 < body.size() && body[i + 1] == '\n') {
      ++i;
    } else if (body[i] == '=' && i + 2 < body.size() && std::isxdigit(body[i + 1]) &&
               std::isxdigit(body[i + 2])) {
      // "=41" gives A. The two digits are skipped here and the equals sign by the loop; an equals
      // sign without two hex digits after it is copied unchanged.
      out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += body[i];
    }
  }
  return out;
}

// The parts are HTML by their headers, so detection is not asked.
TEST(HtmlRealParts, PythonEmailMessages) {
  const std::string dir = "/usr/lib/python3.11/test/test_email/data/";
  // The same first byte, A1, is read in two code pages: as windows-1252 it becomes C2 A1, and as
  // windows-1251 D0 8E. The nth of 1 takes the second HTML part of its message.
  const struct {
    const char* file;
    int nth;
    uint32_t charset;
    const char* text;
    const char* tags;
  } cases[] = {
      {"msg_15.txt", 0, 0, "Some removed HTML Some removed text. ",
       "HTML,HEAD,TITLE,/TITLE,/HEAD,BODY,/BODY,/HTML"},
      // windows-1252 as declared and trusted; without a charset windows-1251 is taken.
      {"msg_10.txt", 0, 5 | kTrust, "\xC2\xA1This is a Quoted Printable encoded message! ", ""},
      {"msg_10.txt", 0, 0, "\xD0\x8EThis is a Quoted Printable encoded message! ", ""},
      {"msg_40.txt", 1, 0, "", "html,/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string html = HtmlPart(ReadFile(dir + c.file), c.nth);
    // HtmlPart returns an empty string when it finds no part, so the test stops here instead of
    // comparing the results of an empty page.
    ASSERT_FALSE(html.empty());
    const Html h = ExtractHtml(html, kFirstPass | kNoDetection | c.charset, kHtmlOnly);
    EXPECT_EQ(0, h.x.status);
    EXPECT_EQ(c.text, h.x.text);
    EXPECT_EQ(c.tags, h.tags);
  }
  const Html removed = ExtractHtml(HtmlPart(ReadFile(dir + "msg_15.txt")), kUtf8 | kNoDetection);
  // The title's span ends before the body text, which the full text above shows right after it.
  EXPECT_EQ("Some removed HTML", removed.Span(3));
}

TEST(HtmlRealParts, BundledPrizeMessage) {
  const std::string html = HtmlPart(ReadFile(FILTRATION_TEST_DATA_DIR
                                             "/../../../../samples/messages/own-html-only-prize.eml"));
  // No kind is given and detection is on, so the part has to be recognised as HTML by its content.
  const Html h = ExtractHtml(html, kFirstPass, 0);
  EXPECT_EQ(4u, h.x.kind);
  EXPECT_NE(std::string::npos, h.x.text.find("CONGRATULATIONS! You have been selected"));
  // The address behind the shown text appears first, in braces.
  EXPECT_NE(std::string::npos,
            h.x.text.find("{http://203.0.113.77/claim.php?id=8812}http://www.yourbank.example.net/secure"));
  // The first address span holds the address without its braces, and it is the real target, not
  // the address shown to the reader.
  EXPECT_EQ("http://203.0.113.77/claim.php?id=8812", h.Span(9));
  EXPECT_NE(std::string::npos, h.tags.find("a href=http://claim.prizes.example.com/unsubscribe"));
  EXPECT_EQ("", h.errors);
}

TEST(HtmlRealParts, ClamAvPageAndSpamAssassinSamples) {
  const Html clam = ExtractHtml(ReadFile("/usr/share/clamav-testfiles/clam.exe.html"), kFirstPass, 0);
  EXPECT_EQ(4u, clam.x.kind);
  // The data URL of an executable is a link, not an image: it is written between braces.
  EXPECT_EQ(0u, clam.Span(9).rfind("data:application/octet-stream;base64,TVpQ", 0));
  // Whole messages, read as HTML because detection is off and HTML is the one kind allowed. Just
  // success and some text are asked of them.
  for (const char* file : {"sample-nonspam.txt", "sample-spam.txt"}) {
    SCOPED_TRACE(file);
    const Html h =
        ExtractHtml(ReadFile(std::string("/usr/share/doc/spamassassin/examples/") + file),
                    kFirstPass | kNoDetection, kHtmlOnly);
    EXPECT_EQ(0, h.x.status);
    EXPECT_FALSE(h.x.text.empty());
  }
}

TEST(HtmlRealParts, PythonLibraryReference) {
  const std::string dir = "/usr/share/doc/python3.11/html/library/";
  // Stops the test at once if the pages are not installed, before the loop reports a row of
  // failures for each.
  ASSERT_TRUE(std::filesystem::exists(dir + "html.parser.html"));
  for (const char* page : {"html.parser.html", "email.html", "string.html"}) {
    SCOPED_TRACE(page);
    const Html h = ExtractHtml(ReadFile(dir + page), kFirstPass, 0);
    EXPECT_EQ(4u, h.x.kind);
    EXPECT_EQ(0, h.x.status);
    const std::string title = h.Span(3);
    EXPECT_NE(std::string::npos, title.find("Python 3.11")) << title;
    EXPECT_EQ(std::string::npos, h.x.text.find("<span class=")) << "tags stay out of the text";
    // The closing html tag comes at the end of a page, so its record shows that the scan went
    // through the page and did not stop part of the way.
    EXPECT_NE(std::string::npos, h.tags.find("/html"));
  }
}

}  // namespace
