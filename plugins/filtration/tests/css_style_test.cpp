// The style engine of HTML parts: colour values and differences, font-size classes, style
// rules and computed styles, the element stack and the reader of invisible text.
#include "plugins/filtration/extract/css_style.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/core/errors.h"

namespace {

using filtration::css_style;
using filtration::ElementStack;
using filtration::StyleAttribute;
using filtration::StyleRules;

TEST(Colour, Values) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"#fff", 0xFFFFFF},         {"#FeFeFe", 0xFEFEFE},     {"#fff0", 0xFFF0},
      {"#", 0},                   {"#zz1", 0x000011},        {"#1234567", 0x123456},
      {"  red", 0xFF0000},        {"RED", 0xFF0000},         {"LightGrey", 0xD3D3D3},
      {"rgb(255, 0, 10)", 0xFF000A}, {"RGB( 300 ,1px,1)", 0xFF0101}, {"rgb(1,2", 1},
      {"rgb(", 0xB0},         {"transparent", 0x00A000}, {"feldspar", 0xD19275},
      {"lightslateblue", 0x8470FF}, {"violetred", 0xD02090}, {"yellowgreen", 0x9ACD32},
      {"aliceblue", 0xF0F8FF},    {"", 0x1000000},           {"   ", 0x1000000},
      {"white ", 0xE0},  // not a name: read as hex digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, filtration::ColourValue(c.text));
  }
  EXPECT_EQ(0x1000000, filtration::ColourValue(nullptr));
  EXPECT_EQ(0xFF0000, filtration::ColourValue("red;junk", 3));
}

TEST(Colour, LabValues) {
  const struct {
    int32_t colour;
    double l, a, b;
  } cases[] = {
      {0xFFFFFF, 100.0, 0.0, 0.0},
      {0x000000, 0.0, 0.0, 0.0},
      {0xFF0000, 53.24, 80.09, 67.20},
      {0x0000FF, 32.30, 79.19, -107.86},
      {0x1000000, 0.0, 0.0, 0.0},  // not given: black
  };
  for (const auto& c : cases) {
    const filtration::LabColour lab = filtration::ColourToLab(c.colour);
    EXPECT_NEAR(c.l, lab.l, 0.05) << c.colour;
    EXPECT_NEAR(c.a, lab.a, 0.05) << c.colour;
    EXPECT_NEAR(c.b, lab.b, 0.1) << c.colour;
  }
}

// The published CIEDE2000 test pairs (Sharma, Wu and Dalal 2005).
TEST(Colour, Differences) {
  const struct {
    filtration::LabColour x, y;
    double de2000;
  } cases[] = {
      {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
      {{50, 3.1571, -77.2803}, {50, 0, -82.7485}, 2.8615},
      {{50, 2.8361, -74.0200}, {50, 0, -82.7485}, 3.4412},
      {{50, 0, 0}, {50, -1, 2}, 2.3669},
      {{50, 2.49, -0.001}, {50, -2.49, 0.0009}, 7.1792},
      {{50, 2.49, -0.001}, {50, -2.49, 0.0011}, 7.2195},
      {{50, -0.001, 2.49}, {50, 0.0009, -2.49}, 4.8045},
      {{50, -0.001, 2.49}, {50, 0.0011, -2.49}, 4.7461},
      {{50, 2.5, 0}, {50, 0, -2.5}, 4.3065},
      {{50, 2.5, 0}, {73, 25, -18}, 27.1492},
      {{50, 2.5, 0}, {61, -5, 29}, 22.8977},
      {{50, 2.5, 0}, {56, -27, -3}, 31.9030},
      {{50, 2.5, 0}, {58, 24, 15}, 19.4535},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.de2000, filtration::DeltaE2000(c.x, c.y), 5e-5) << c.de2000;
    EXPECT_NEAR(c.de2000, filtration::DeltaE2000(c.y, c.x), 5e-5) << c.de2000;
    const double dl = c.x.l - c.y.l, da = c.x.a - c.y.a, db = c.x.b - c.y.b;
    EXPECT_DOUBLE_EQ(std::sqrt(dl * dl + da * da + db * db), filtration::DeltaE76(c.x, c.y));
  }
  EXPECT_EQ(0.0, filtration::ColourDifference(0xFFFFFF, 0xFFFFFF, 0));
  EXPECT_EQ(0.0, filtration::ColourDifference(0xFFFFFF, 0xFFFFFF, 1));
  EXPECT_NEAR(22.360679774997898, filtration::visible_color_difference, 1e-12);
  EXPECT_NEAR(33.54101966249685, filtration::cie76_trust_limit, 1e-12);
}

// Pairs of colours with the L*a*b* values of the conversion and scikit-image's differences of
// them (tools/make_colour_goldens.py).
TEST(Colour, DifferencesMatchScikitImage) {
  std::ifstream in(FILTRATION_TEST_DATA_DIR "/colour_differences.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string background, colour;
    filtration::LabColour x{}, y{};
    double de76 = 0, de2000 = 0;
    fields >> background >> colour >> x.l >> x.a >> x.b >> y.l >> y.a >> y.b >> de76 >> de2000;
    ASSERT_FALSE(fields.fail()) << line;
    const int32_t bg = static_cast<int32_t>(std::stol(background, nullptr, 16));
    const int32_t fg = static_cast<int32_t>(std::stol(colour, nullptr, 16));
    SCOPED_TRACE(line);
    const filtration::LabColour lx = filtration::ColourToLab(bg);
    EXPECT_NEAR(x.l, lx.l, 1e-9);
    EXPECT_NEAR(x.a, lx.a, 1e-9);
    EXPECT_NEAR(x.b, lx.b, 1e-9);
    EXPECT_NEAR(de76, filtration::DeltaE76(x, y), 1e-9);
    EXPECT_NEAR(de2000, filtration::DeltaE2000(x, y), 1e-9);
    EXPECT_NEAR(de76, filtration::ColourDifference(bg, fg, 0), 1e-8);
    EXPECT_NEAR(de2000, filtration::ColourDifference(bg, fg, 1), 1e-8);
    ++rows;
  }
  EXPECT_EQ(20, rows);
}

TEST(Styles, FontSizeClasses) {
  const struct {
    const char* value;
    uint32_t cls;
  } cases[] = {
      {"xx-small", 0x20}, {"X-SMALL", 0x20}, {"small", 0x30}, {"1px", 0x10},   {"5pt", 0x10},
      {"5.5pt", 0x20},    {"10", 0x20},      {"10.01px", 0x30}, {"0", 0x10},   {"0.001em", 0x10},
      {"2mm", 0x10},      {"4MM", 0x20},     {"5mm", 0x30},   {"0.2cm", 0x10}, {"0.4cm", 0x20},
      {"1cm", 0x30},      {"3em", 0x30},     {"3%", 0x30},    {"-1px", 0x30},  {".5px", 0x30},
      {"12pt !important", 0x30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.cls, filtration::FontSizeClass(c.value, std::strlen(c.value)));
  }
}

TEST(Styles, CommentsAreBlanked) {
  std::string text = "a{color:red} // line\nb /* x */ c <!-- d --> e /* open";
  filtration::CleanStyleText(text.data(), text.size());
  EXPECT_EQ("a{color:red}         b         c            e        ", text);
}

TEST(Styles, Declarations) {
  const struct {
    const char* text;
    int32_t color, background;
    uint32_t flags;
  } cases[] = {
      {"color: red; background-color: #000", 0xFF0000, 0, 0},
      {" COLOR :blue ;display:none", 0x0000FF, 0x1000000, 1},
      {"background: none repeat", 0x1000000, 0xFFFFFF, 0},
      {"visibility: collapse; font-size: 1px", 0x1000000, 0x1000000, 0x11},
      {"visibility: hidden !important", 0x1000000, 0x1000000, 0},
      {"display:block; z-index: 3; position: absolute; overflow: hidden", 0x1000000, 0x1000000, 0},
      {"color: red; broken here; display: none", 0xFF0000, 0x1000000, 0},  // stops at "broken"
      {";;color:red;;", 0xFF0000, 0x1000000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    css_style style;
    filtration::ParseDeclarations(c.text, std::strlen(c.text), &style);
    EXPECT_EQ(c.color, style.color);
    EXPECT_EQ(c.background, style.background);
    EXPECT_EQ(c.flags, style.flags);
  }
}

TEST(Styles, RulesAndComputedStyles) {
  StyleRules rules(nullptr);
  const std::string sheet =
      "P { color: white }\n"
      ".c { color: #ffffff; } div.c { color: red }\n"
      "#x { display: none } span#y { color: blue } *#z { color: green }\n"
      "a:hover, h1 , H2 { background: black }\n"
      "em {} i { unknown: 1 }\n"
      "p { display: none }";  // updates the p rule
  rules.Parse(sheet.data(), sheet.size());
  EXPECT_EQ(8u, rules.size());  // p .c div.c #x span#y *#z h1 h2
  const struct {
    const char* name;
    const char *tag, *cls, *style, *id;
    int32_t color, background;
    uint32_t flags;
  } cases[] = {
      {"tag rule", "p", nullptr, nullptr, nullptr, 0xFFFFFF, 0x1000000, 1},
      {"the tag rule does not apply with a class", "p", "other", nullptr, nullptr, 0x1000000,
       0x1000000, 0},
      {"class rule", "p", "c", nullptr, nullptr, 0xFFFFFF, 0x1000000, 0},
      {"tag and class rule first", "div", "C", nullptr, nullptr, 0xFF0000, 0x1000000, 0},
      {"style attribute merges", "p", "c", "background: red; display: none", nullptr, 0xFFFFFF,
       0xFF0000, 1},
      {"id rule replaces all", "div", nullptr, "display: block; color: red", "x", 0x1000000,
       0x1000000, 1},
      {"tag and id rule", "SPAN", nullptr, nullptr, "y", 0x0000FF, 0x1000000, 0},
      {"star id rule", "b", nullptr, nullptr, "z", 0x008000, 0x1000000, 0},
      {"selector lists", "h2", nullptr, nullptr, nullptr, 0x1000000, 0, 0},
      {"pseudo classes are skipped", "a", nullptr, nullptr, nullptr, 0x1000000, 0x1000000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const css_style s = rules.Compute(c.tag, c.cls, c.style, c.id);
    EXPECT_EQ(c.color, s.color);
    EXPECT_EQ(c.background, s.background);
    EXPECT_EQ(c.flags, s.flags);
  }
  EXPECT_EQ(nullptr, rules.Find("a:hover", 7));
  EXPECT_NE(nullptr, rules.Find("H1", 2));
}

// A megabyte of rules, many repeated: stored without a quadratic scan.
TEST(Styles, ManyRules) {
  std::string sheet;
  for (int i = 0; sheet.size() < 1048576; ++i) {
    sheet += ".c" + std::to_string(i % 3000) + ", #i" + std::to_string(i) + " { color: #" +
             std::to_string(100000 + i % 900000) + " }\n";
  }
  StyleRules rules(nullptr);
  rules.Parse(sheet.data(), sheet.size());
  EXPECT_GT(rules.size(), 20000u);
  EXPECT_NE(nullptr, rules.Find(".C2999", 6));
  EXPECT_NE(nullptr, rules.Find("#i0", 3));
  EXPECT_EQ(nullptr, rules.Find(".c3000", 6));
  // A later sheet adds to the store and is found too.
  rules.Parse("zz { color: red }", 17);
  ASSERT_NE(nullptr, rules.Find("ZZ", 2));
  EXPECT_EQ(0xFF0000, rules.Find("zz", 2)->color);
}

// --- The element stack and the invisible-text reader ----------------------------------------

class RecordingWriter final : public Features::IHtmlFeaturesWriter {
 public:
  struct Text {
    std::string text;
    Features::InvisibleTextAttributes state;
  };
  Features::ITagInfoWriter* AddTag(const char*, bool) override { return nullptr; }
  void AddError(int, const char*) override {}
  void AddSpecialText(const char*, int) override {}
  void AddInvisibleText(const char* text, const Features::InvisibleTextAttributes* a) override {
    texts.push_back({text, *a});
  }
  std::vector<Text> texts;
};

// A page read the way the visible-text reader drives the engine: elements pushed with their
// computed styles, the bytes of each text checked under the top frame.
class Page {
 public:
  Page() : stack_(nullptr), reader_(nullptr, &writer_), rules_(nullptr) {}

  void Sheet(const std::string& text) { rules_.Parse(text.data(), text.size()); }
  void Open(const char* name, std::vector<StyleAttribute> attributes = {}, bool hidden = false) {
    const char* cls = filtration::FindAttribute(attributes.data(), attributes.size(), "class");
    const char* style = filtration::FindAttribute(attributes.data(), attributes.size(), "style");
    const char* id = filtration::FindAttribute(attributes.data(), attributes.size(), "id");
    const css_style computed = rules_.Compute(name, cls, style, id);
    stack_.Push(name, attributes.data(), attributes.size(), computed, hidden);
  }
  void Close(const char* name) { stack_.PopTo(name); }
  std::string Text(const std::string& text) {
    std::string visible;
    for (char c : text) {
      if (!reader_.Check(c, stack_.top())) visible += c;
    }
    return visible;
  }
  std::vector<RecordingWriter::Text> End() {
    reader_.Flush();
    return writer_.texts;
  }
  ElementStack& stack() { return stack_; }

 private:
  RecordingWriter writer_;
  ElementStack stack_;
  wuq::InvisibleTextReader reader_;
  StyleRules rules_;
};

TEST(InvisibleText, WhiteOnWhite) {
  Page page;
  EXPECT_EQ("seen ", page.Text("seen "));
  page.Open("font", {{"COLOR", "white"}});
  EXPECT_EQ("", page.Text("  hidden\n\ttext  "));
  page.Close("FONT");
  EXPECT_EQ(" back", page.Text(" back"));
  const auto texts = page.End();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("hidden text", texts[0].text);
  EXPECT_EQ(0.0f, texts[0].state.color_difference);
  EXPECT_EQ(0, texts[0].state.css_invisible);
}

TEST(InvisibleText, NearWhiteIsJudgedByCiede2000) {
  const double cie76 = filtration::ColourDifference(0xFFFFFF, 0xFEFEFE, 0);
  EXPECT_LT(cie76, filtration::cie76_trust_limit);
  Page page;
  page.Open("font", {{"color", "#fefefe"}});
  EXPECT_EQ("", page.Text("almost"));
  const auto texts = page.End();
  ASSERT_EQ(1u, texts.size());
  const float expected = static_cast<float>(filtration::ColourDifference(0xFFFFFF, 0xFEFEFE, 1));
  EXPECT_EQ(expected, texts[0].state.color_difference);
  EXPECT_LT(texts[0].state.color_difference, 1.0f);
  // Grey on white is far enough apart.
  Page grey;
  grey.Open("font", {{"color", "#777777"}});
  EXPECT_EQ("grey", grey.Text("grey"));
  EXPECT_TRUE(grey.End().empty());
}

TEST(InvisibleText, DisplayAndVisibilityHideNestedText) {
  for (const char* style : {"display:none", "visibility:hidden", "VISIBILITY: Collapse"}) {
    SCOPED_TRACE(style);
    Page page;
    page.Open("div", {{"style", style}});
    EXPECT_EQ("", page.Text("outer "));
    page.Open("b", {{"style", "display:block"}});
    EXPECT_EQ("", page.Text("inner"));
    page.Close("div");
    EXPECT_EQ("after", page.Text("after"));
    const auto texts = page.End();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("outer inner", texts[0].text);
    EXPECT_EQ(1, texts[0].state.css_invisible);
  }
}

TEST(InvisibleText, TinyAndSmallSizes) {
  Page page;
  page.Open("span", {{"style", "font-size:1px"}});
  EXPECT_EQ("", page.Text("tiny"));
  page.Close("span");
  page.Open("span", {{"style", "font-size:x-small"}});
  EXPECT_EQ("small", page.Text("small"));
  page.Close("span");
  page.Open("font", {{"size", "1"}});
  EXPECT_EQ(2, page.stack().top().size);
  EXPECT_EQ("font", page.Text("font"));
  auto texts = page.End();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("tiny", texts[0].text);
  EXPECT_EQ(1, texts[0].state.text_size_tiny);
}

TEST(InvisibleText, BlackTextInABlackTable) {
  Page page;
  page.Open("table", {{"bgcolor", "black"}});
  page.Open("tr");
  page.Open("td");
  page.Open("font", {{"color", "#000000"}});
  EXPECT_EQ("", page.Text("dark"));
  page.Close("font");
  page.Close("table");  // a closing table looks only at the top frame: still in the cell
  EXPECT_EQ("", page.Text("x"));
  page.Close("td");
  page.Close("tr");
  page.Close("table");
  EXPECT_EQ("light", page.Text("light"));
  const auto texts = page.End();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("darkx", texts[0].text);
  EXPECT_EQ(0.0f, texts[0].state.color_difference);
}

TEST(InvisibleText, ClassTagAndIdRules) {
  Page page;
  page.Sheet(".c { color: white } p { color: white } #x { display: none }");
  page.Open("p", {{"class", "c"}});
  EXPECT_EQ("", page.Text("by class"));
  page.Close("p");
  page.Sheet("p { color: red } .d { color: blue }");  // rules accumulate; p now white and red
  page.Open("p", {{"class", "other"}});
  EXPECT_EQ("tag rule unused", page.Text("tag rule unused"));
  page.Close("p");
  page.Open("div", {{"id", "x"}, {"style", "display:block"}});
  EXPECT_EQ("", page.Text("by id"));
  page.Close("div");
  const auto texts = page.End();
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ("by class", texts[0].text);
  EXPECT_EQ("by id", texts[1].text);
}

TEST(InvisibleText, HiddenInputValues) {
  Page page;
  page.Open("input", {}, true);
  EXPECT_EQ("", page.Text("secret"));
  const auto texts = page.End();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(1, texts[0].state.tag_hidden);
}

TEST(ElementStack, FramesAndNames) {
  ElementStack stack(nullptr);
  EXPECT_EQ(1, stack.depth());
  EXPECT_EQ(0xFFFFFF, stack.top().background);
  const css_style none;
  css_style red;
  red.color = 0xFF0000;
  stack.Push("BODY", nullptr, 0, red, false);
  stack.Push("table", nullptr, 0, none, false);
  StyleAttribute font_attributes[] = {{"color", "blue"}};
  stack.Push("font", font_attributes, 1, none, false);
  EXPECT_EQ(0x0000FF, stack.top().color);
  EXPECT_EQ(0xFF0000, stack.top().base_color);
  stack.Push("table", nullptr, 0, none, false);
  EXPECT_EQ(0xFF0000, stack.top().color);  // a table resets the text colour
  EXPECT_STREQ("table", stack.name_of(stack.top()));
  EXPECT_EQ(5, stack.Find("TABLE"));
  EXPECT_EQ(2, stack.Find("body"));
  EXPECT_EQ(0, stack.Find("p"));
  // A closing table looks only at the top frame.
  stack.Push("td", nullptr, 0, none, false);
  stack.PopTo("table");
  EXPECT_EQ(6, stack.depth());
  stack.PopTo("font");
  EXPECT_EQ(3, stack.depth());
  stack.PopTo("missing");
  EXPECT_EQ(3, stack.depth());
  stack.Push("tr", nullptr, 0, none, false);
  stack.Push("td", nullptr, 0, none, false);
  stack.CutBack(stack.Find("tr"));
  EXPECT_EQ(4, stack.depth());
  EXPECT_STREQ("tr", stack.name_of(stack.top()));
}

TEST(ElementStack, DepthIsBounded) {
  ElementStack stack(nullptr);
  const css_style none;
  std::string name;
  for (int i = 1; i < ElementStack::kMaxDepth; ++i) {
    name = "element-with-a-long-name-" + std::to_string(i);  // grows the name pool
    stack.Push(name.c_str(), nullptr, 0, none, false);
  }
  EXPECT_TRUE(stack.full());
  try {
    stack.Push("one-more", nullptr, 0, none, false);
    FAIL() << "pushed beyond the limit";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(1, e.code());
  }
  EXPECT_THROW(ElementStack(nullptr).Push("", nullptr, 0, none, false), ZAQErrorException);
  EXPECT_STREQ(name.c_str(), stack.name_of(stack.top()));
  stack.PopTo("element-with-a-long-name-1");
  EXPECT_EQ(1, stack.depth());
}

}  // namespace
