#include "foundation/xml/xml_tag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/utf.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "zaq/txmorph.h"

namespace {

std::string Str(const TEStringA& s) { return std::string(s.c_str(), s.size()); }

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZAQ_FOUNDATION_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadSeed(const std::string& name) {
  std::ifstream in(std::string(ZAQ_XML_SEED_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Attribute(const XMLTag& tag, const char* name) {
  TEStringA key(nullptr, name);
  const TEStringA* v = tag.attributes.find(key);
  return v != nullptr ? Str(*v) : "<none>";
}
const XMLTag* Single(const XMLTag& tag, const char* name) {
  return tag.single_children.find(TEStringA(nullptr, name));
}

bool RefuseRule3(XMLTag* tag) { return Attribute(*tag, "id") != "3"; }
bool RefuseEmptyText(XMLTag* tag) { return !tag->text.empty(); }

const XMLTagSchemaAttribute kRuleAttributes[] = {{"id", 0}, {"name", 1}, {"", 0}};
const XMLTagSchemaAttribute kMetaAttributes[] = {{"version", 0}, {nullptr, 0}};
const XMLTagSchema kRule = {"rule", 4, 1, kRuleAttributes, nullptr, nullptr, RefuseRule3};
const XMLTagSchema kMeta = {"meta", 4, 0, kMetaAttributes, nullptr, nullptr, nullptr};
const XMLTagSchemaChild kRulesChildren[] = {{&kRule, 1}, {&kMeta, 0}, {nullptr, 0}};
const XMLTagSchema kRules = {"rules", 5, 0, nullptr, kRulesChildren, nullptr, nullptr};

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(ZAQ_TXMORPH_LIBRARY)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
  }
  uint32_t Parse(const std::string& text, XMLTag& root, LoaderContext* context = nullptr) {
    return ParseXMLBuffer(alloc_, context, text.data(), text.size(), &root, &error_);
  }
  static bool Logged(LogCapture& log, const std::u16string& text) {
    for (const auto& line : log.lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  FailingAllocator alloc_;
  host::LoaderContextOwner context_;
  TEStringA error_{nullptr};
};

TEST_F(XmlTest, DocumentsInThreeCharsetsParseToTheSameTree) {
  for (const char* fixture : {"rules.utf-8.xml", "rules.koi8-r.xml", "rules.windows-1251.xml"}) {
    for (bool with_context : {true, false}) {
      SCOPED_TRACE(std::string(fixture) + (with_context ? " with" : " without") + " context");
      LogCapture log;
      XMLTag root(alloc_);
      root.description = &kRules;
      ASSERT_EQ(Parse(ReadFixture(fixture), root, with_context ? context_.get() : nullptr), 0u)
          << Str(error_);
      EXPECT_EQ(Str(error_), "");
      EXPECT_EQ(Str(root.name), "rules");
      EXPECT_EQ(root.description, &kRules);
      EXPECT_TRUE(root.parsed);
      EXPECT_EQ(Str(root.text), "");  // rules allow no text
      ASSERT_EQ(root.children.Count(), 2);
      const XMLTag& one = *root.children.Get(0);
      EXPECT_EQ(Attribute(one, "id"), "1");
      EXPECT_EQ(Attribute(one, "name"), "Привет");
      EXPECT_EQ(Attribute(one, "extra"), "<none>");
      EXPECT_EQ(Str(one.text), "Текст правила");
      EXPECT_EQ(one.description, &kRule);
      EXPECT_EQ(Str(root.children.Get(1)->text), "Ёжик & ёлка");
      // Two single children: the second replaces the first.
      ASSERT_EQ(root.single_children.first_node() != nullptr, true);
      const XMLTag* meta = Single(root, "meta");
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(Attribute(*meta, "version"), "2");
      EXPECT_TRUE(Logged(log, u"Unknown XML attribute: \"extra\", line: 4, skipped."));
    }
  }
  EXPECT_EQ(alloc_.live_blocks(), 0u);
}

TEST_F(XmlTest, TreesWithoutDescriptions) {
  XMLTag root(alloc_);
  ASSERT_EQ(Parse("<a k='1' k2='2'>x<b>y</b>z<b>w</b></a>", root), 0u);
  EXPECT_EQ(Str(root.text), "xz");
  ASSERT_EQ(root.children.Count(), 2);
  EXPECT_EQ(Str(root.children.Get(0)->text), "y");
  EXPECT_EQ(Str(root.children.Get(1)->text), "w");
  EXPECT_TRUE(root.children.Get(1)->parsed);
  EXPECT_EQ(Attribute(root, "k2"), "2");
  EXPECT_EQ(root.single_children.first_node(), nullptr);

  // Copies are deep; Clear keeps the description.
  XMLTag copy(root);
  EXPECT_NE(copy.children.Get(0), root.children.Get(0));
  EXPECT_EQ(Str(copy.children.Get(1)->text), "w");
  XMLTag assigned(alloc_);
  assigned = root;
  root.description = &kRules;
  root.Clear();
  EXPECT_EQ(root.children.Count(), 0);
  EXPECT_EQ(root.description, &kRules);
  EXPECT_EQ(Str(assigned.text), "xz");
  EXPECT_EQ(assigned.children.Count(), 2);
}

struct TreeCounts {
  size_t elements = 0;
  size_t attributes = 0;
};

void CountTree(const XMLTag& tag, TreeCounts* counts) {
  ++counts->elements;
  for (auto it = tag.attributes.begin(); it != tag.attributes.end(); ++it) ++counts->attributes;
  for (int64_t i = 0; i < tag.children.Count(); ++i) CountTree(*tag.children.Get(i), counts);
  for (auto it = tag.single_children.begin(); it != tag.single_children.end(); ++it) {
    CountTree(it->value, counts);
  }
}

// The fuzz target's seeds are documents that build trees with attributes, with and without
// the description the target also uses.
TEST_F(XmlTest, FuzzSeedsReachElementsAndAttributes) {
  size_t seeds = 0;
  TreeCounts all;
  for (const auto& entry : std::filesystem::directory_iterator(ZAQ_XML_SEED_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    XMLTag root(alloc_);
    ASSERT_EQ(Parse(text.str(), root), 0u) << Str(error_);
    TreeCounts counts;
    CountTree(root, &counts);
    EXPECT_GE(counts.elements, 2u);
    all.elements += counts.elements;
    all.attributes += counts.attributes;
    ++seeds;
  }
  EXPECT_GE(seeds, 5u);
  EXPECT_GE(all.attributes, 2 * seeds);
  // Under the description a rule without its id fails the attribute check.
  XMLTag described(alloc_);
  described.description = &kRules;
  LogCapture quiet(ZAQ_LOG_QUIET);
  EXPECT_EQ(Parse(ReadSeed("rules.xml"), described), 16u);
  EXPECT_NE(Str(error_).find("attrs validation failed"), std::string::npos) << Str(error_);
  EXPECT_GE(described.children.Count(), 2);
}

TEST_F(XmlTest, EmptyTextLeavesTheRootUntouched) {
  XMLTag root(alloc_);
  root.description = &kRules;
  EXPECT_EQ(ParseXMLBuffer(alloc_, context_.get(), "", 0, &root, &error_), 0u);
  EXPECT_EQ(Str(root.name), "");
  EXPECT_EQ(root.description, &kRules);
  EXPECT_EQ(Str(error_), "");
  EXPECT_EQ(ParseXMLBuffer(alloc_, nullptr, nullptr, 0, &root, nullptr), 0u);
}

TEST_F(XmlTest, SkippedSubtreesRestoreTheirParent) {
  LogCapture log;
  XMLTag root(alloc_);
  root.description = &kRules;
  ASSERT_EQ(Parse("<rules>\n<junk><rule id='9'>x</rule><junk/></junk>\n<rule id='3'>refused"
                  "<rule id='8'/></rule><rule id='1'>kept</rule></rules>",
                  root),
            0u)
      << Str(error_);
  ASSERT_EQ(root.children.Count(), 1);
  EXPECT_EQ(Attribute(*root.children.Get(0), "id"), "1");
  EXPECT_EQ(Str(root.children.Get(0)->text), "kept");
  EXPECT_TRUE(Logged(log, u"Unknown XML tag: \"junk\", line: 2, skipped."));
  EXPECT_TRUE(Logged(log, u"Invalid XML tag: \"rule\", line: 3, skipped."));
}

TEST_F(XmlTest, NamedEntriesBeforeTheCatchAll) {
  const XMLTagSchema any = {"", 0, 1, nullptr, nullptr, nullptr, nullptr};
  const XMLTagSchema item = {"item", 4, 0, nullptr, nullptr, nullptr, nullptr};
  const XMLTagSchemaChild children[] = {{&item, 1}, {&any, 1}, {nullptr, 0}};
  const XMLTagSchema top = {"top", 3, 0, nullptr, children, nullptr, nullptr};
  XMLTag root(alloc_);
  root.description = &top;
  ASSERT_EQ(Parse("<top><item>t1</item><other>t2</other></top>", root), 0u);
  ASSERT_EQ(root.children.Count(), 2);
  EXPECT_EQ(root.children.Get(0)->description, &item);
  EXPECT_EQ(Str(root.children.Get(0)->text), "");  // item allows no text
  EXPECT_EQ(root.children.Get(1)->description, &any);
  EXPECT_EQ(Str(root.children.Get(1)->text), "t2");
}

TEST_F(XmlTest, ErrorTextsWithLineNumbers) {
  const XMLTagSchema checked = {"rules", 5, 0, nullptr, nullptr, RefuseEmptyText, nullptr};
  struct Case {
    const char* why;
    std::string text;
    const XMLTagSchema* description;
    bool with_context;
    std::string error;
  } cases[] = {
      {"malformed", "<rules>\n<a></b></rules>", nullptr, false, "mismatched tag (line 2)"},
      {"declaration without encoding", "<?xml version=\"1.0\"?>\n<rules/>", nullptr, true,
       "unknown XML charset (line 1)"},
      {"a charset without a byte map", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><rules/>",
       nullptr, true, "unknown encoding (line 1)"},
      {"a cut document", "<rules>\n<rule>", nullptr, false, "no element found (line 2)"},
      {"encoding expat cannot read", "<?xml version=\"1.0\" encoding=\"x-none\"?><rules/>",
       nullptr, false, "unknown encoding (line 1)"},
      {"root name", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<other/>", &kRules, true,
       "tag name validation failed (line 3)"},
      {"required attribute", "<rules>\n<rule name='x'/></rules>", &kRules, false,
       "attrs validation failed (line 2)"},
      {"end check", "<rules>\n</rules>", &checked, false, "element validation failed (line 2)"},
      {"expat's error before the handler's", "<?xml version=\"1.0\"?>\n<rules></a>", nullptr,
       true, "mismatched tag (line 2), unknown XML charset (line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XMLTag root(alloc_);
    root.description = c.description;
    EXPECT_EQ(Parse(c.text, root, c.with_context ? context_.get() : nullptr),
              static_cast<uint32_t>(ZAQ_ERROR_INTERNAL));
    EXPECT_EQ(Str(error_), c.error);
  }
  EXPECT_EQ(alloc_.live_blocks(), 0u);
}

TEST_F(XmlTest, HostileNestingIsRefused) {
  for (int depth : {kXMLMaxDepth, kXMLMaxDepth + 1, 200000}) {
    SCOPED_TRACE(depth);
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    XMLTag root(alloc_);
    uint32_t result = Parse(text, root);
    if (depth <= kXMLMaxDepth) {
      EXPECT_EQ(result, 0u) << Str(error_);
      XMLTag copy(root);
      EXPECT_EQ(copy.children.Count(), 1);
    } else {
      EXPECT_EQ(result, static_cast<uint32_t>(ZAQ_ERROR_INTERNAL));
      EXPECT_EQ(Str(error_), "XML nesting too deep (line 1)");
    }
  }
  // A tree made by hand deeper than the limit is not copied.
  XMLTag root(alloc_);
  XMLTag* at = &root;
  for (int i = 0; i <= kXMLMaxDepth; ++i) {
    auto* child = new (alloc_.record()) XMLTag(alloc_);
    ASSERT_EQ(at->children.Add(child), 0u);
    at = child;
  }
  EXPECT_THROW(XMLTag copy(root), ZAQErrorException);
  EXPECT_EQ(alloc_.live_blocks(), static_cast<size_t>(kXMLMaxDepth + 1) * 2);
}

TEST_F(XmlTest, NoMemoryFailsCleanly) {
  const std::string text = ReadFixture("rules.utf-8.xml");
  bool whole = false;
  for (uint64_t n = 1; n < 500 && !whole; ++n) {
    SCOPED_TRACE(n);
    const uint64_t failures = alloc_.failures();
    {
      XMLTag root(alloc_);
      root.description = &kRules;
      alloc_.FailNth(n);
      uint32_t result = Parse(text, root);
      alloc_.Disarm();
      whole = alloc_.failures() == failures;
      if (whole) {
        EXPECT_EQ(result, 0u);
      } else if (result != 0) {
        EXPECT_EQ(result, static_cast<uint32_t>(ZAQ_ERROR_INTERNAL));
        const std::string e = Str(error_);
        EXPECT_TRUE(e.find("emory") != std::string::npos || e == "Can't init parser") << e;
      }
    }
    EXPECT_EQ(alloc_.live_blocks(), 0u);
  }
  EXPECT_TRUE(whole);
}

}  // namespace
