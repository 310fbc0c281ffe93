#include "plugins/filtration/linguistic/string_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/tests/tracking_allocator.h"

namespace {

using filtration::StringTree;

class StringTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = StringTree::Create(allocator_.record());
    ASSERT_NE(nullptr, tree_);
  }
  void TearDown() override {
    StringTree::Destroy(tree_);
    EXPECT_EQ(0u, allocator_.live());
  }
  int Find(const std::string& s, int direction, bool exact) {
    return tree_->Find(s.data(), s.size(), direction, exact);
  }

  TrackingAllocator allocator_;
  StringTree* tree_ = nullptr;
};

TEST_F(StringTreeTest, NumbersDistinctStringsAndFindsLongestPrefixes) {
  EXPECT_EQ(0, tree_->Insert("ab", StringTree::kForward));
  EXPECT_EQ(0, tree_->Insert("abc", StringTree::kForward));
  EXPECT_EQ(0, tree_->Insert("ab", StringTree::kForward));  // known: nothing changes
  EXPECT_EQ(3u, tree_->EntryCount());
  EXPECT_STREQ("ab", tree_->String(1));
  EXPECT_STREQ("abc", tree_->String(2));
  EXPECT_EQ(nullptr, tree_->String(0));
  EXPECT_EQ(nullptr, tree_->String(3));
  EXPECT_EQ(3u, tree_->LongestLength());

  const struct {
    const char* text;
    bool exact;
    int number;
  } cases[] = {
      {"abcd", false, 2}, {"abcd", true, 0}, {"ab", true, 1}, {"abc", true, 2},
      {"abx", false, 1},  {"a", true, 0},    {"a", false, 0}, {"b", false, 0},
      {"", true, 0},      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.exact ? " exact" : " prefix"));
    EXPECT_EQ(c.number, Find(c.text, StringTree::kForward, c.exact));
  }
  // The same through the node form: last inclusive, last before first for the empty text.
  // One byte before the text, so that the end before it is a pointer into the array.
  static const char kPadded[] = "-abcd";
  const char* text = kPadded + 1;
  EXPECT_EQ(2, StringTree::Find(tree_->Root(), text, text + 3, StringTree::kForward, false));
  EXPECT_EQ(0, StringTree::Find(tree_->Root(), text, text - 1, StringTree::kForward, true));
}

TEST_F(StringTreeTest, BackwardTreesFindLongestSuffixes) {
  ASSERT_EQ(0, tree_->Insert("ing", StringTree::kBackward));
  ASSERT_EQ(0, tree_->Insert("s", StringTree::kBackward));
  ASSERT_EQ(0, tree_->Insert("es", StringTree::kBackward));
  EXPECT_EQ(1, Find("walking", StringTree::kBackward, false));
  EXPECT_EQ(0, Find("walking", StringTree::kBackward, true));
  EXPECT_EQ(1, Find("ing", StringTree::kBackward, true));
  EXPECT_EQ(3, Find("boxes", StringTree::kBackward, false));
  EXPECT_EQ(2, Find("cats", StringTree::kBackward, false));
  EXPECT_EQ(0, Find("walk", StringTree::kBackward, false));
  // A text that runs out on the way to a longer ending keeps the longest one passed.
  ASSERT_EQ(0, tree_->Insert("ings", StringTree::kBackward));
  EXPECT_EQ(2, Find("ngs", StringTree::kBackward, false));
  EXPECT_EQ(0, Find("ngs", StringTree::kBackward, true));
  EXPECT_EQ(4, Find("sings", StringTree::kBackward, false));
  EXPECT_EQ(2, Find("angs", StringTree::kBackward, false));
  // Forward lookups of a backward tree walk the wrong end.
  EXPECT_EQ(0, Find("ing", StringTree::kForward, true));
}

// The table answers every text as the tree's longest-suffix search does: endings that share
// their last bytes, a text that runs out on the way, bytes of no ending, bytes of the top half.
TEST_F(StringTreeTest, SuffixTableAnswersAsTheTree) {
  for (const char* e : {"ing", "s", "es", "ings", "\xD0\xB0", "\xD0\xB0\xD0\xBC", "\xFF"}) {
    ASSERT_EQ(0, tree_->Insert(e, StringTree::kBackward));
  }
  filtration::SuffixTable table(allocator_.record());
  ASSERT_TRUE(table.Build(*tree_, 1 << 16));
  const char* texts[] = {"walking", "ing", "ng", "sings", "ngs", "angs", "boxes", "es", "s",
                         "walk", "", "x\xFF", "\xFF\xFF", "\xD0\xBA\xD0\xB0",
                         "\xB0\xD0\xB0\xD0\xBC", "\xBC", "gni", "\x01s"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Find(t, StringTree::kBackward, false), table.Longest(t, std::strlen(t)));
  }
  // Too large for the room given: no table.
  EXPECT_FALSE(table.Build(*tree_, 8));
  EXPECT_FALSE(table.built());
  // Every byte a string can hold ends one.
  for (int b = 1; b < 256; ++b) {
    const char one[] = {'q', static_cast<char>(b), '\0'};
    ASSERT_EQ(0, tree_->Insert(one, StringTree::kBackward));
  }
  ASSERT_TRUE(table.Build(*tree_, 1 << 20));
  for (int b = 1; b < 256; ++b) {
    const char text[] = {'a', 'q', static_cast<char>(b), '\0'};
    EXPECT_EQ(Find(text, StringTree::kBackward, false), table.Longest(text, 3)) << b;
  }
  // An empty tree finds nothing.
  tree_->Clear();
  ASSERT_TRUE(table.Build(*tree_, 1 << 16));
  EXPECT_EQ(0, table.Longest("walking", 7));
  table.Release();
  EXPECT_FALSE(table.built());
}

TEST_F(StringTreeTest, ChildrenStayOrderedWhateverTheInsertionOrder) {
  const char* words[] = {"m", "z", "a", "k", "b", "\xFF", "\x01", "y", "c"};
  for (const char* w : words) ASSERT_EQ(0, tree_->Insert(w, StringTree::kForward));
  for (size_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(static_cast<int>(i + 1), Find(words[i], StringTree::kForward, true)) << i;
  }
  const StringTree::Node* root = tree_->Root();
  ASSERT_EQ(std::size(words), root->child_count);
  for (uint32_t i = 1; i < root->child_count; ++i) {
    EXPECT_LT(root->children[i - 1]->character, root->children[i]->character);
  }
}

TEST_F(StringTreeTest, RefusesTheString32768) {
  char word[8];
  for (uint32_t n = 1; n <= StringTree::kMaxStrings; ++n) {
    std::snprintf(word, sizeof word, "%u", n);
    ASSERT_EQ(0, tree_->Insert(word, StringTree::kForward)) << n;
  }
  EXPECT_EQ(32767, Find("32767", StringTree::kForward, true));
  EXPECT_EQ(StringTree::kNoRoom, tree_->Insert("one more", StringTree::kForward));
  EXPECT_EQ(0, Find("one more", StringTree::kForward, true));
  EXPECT_EQ(0, tree_->Insert("32767", StringTree::kForward));  // known strings still are
}

TEST_F(StringTreeTest, FailedInsertLeavesTheTreeAsItWas) {
  ASSERT_EQ(0, tree_->Insert("abc", StringTree::kForward));
  const size_t before = allocator_.live();
  // Enough room for some nodes of a long new branch, not for all of them.
  std::string longer(5000, 'q');
  allocator_.FailAfter(0);
  EXPECT_EQ(StringTree::kNoRoom, tree_->Insert(longer.c_str(), StringTree::kForward));
  allocator_.FailAfter(-1);
  EXPECT_EQ(before, allocator_.live());
  EXPECT_EQ(3u, tree_->LongestLength());
  EXPECT_EQ(0, Find(longer, StringTree::kForward, false));
  EXPECT_EQ(0, Find("q", StringTree::kForward, false));
  EXPECT_EQ(nullptr, tree_->String(2));
  EXPECT_EQ(0, tree_->Insert("abd", StringTree::kForward));
  EXPECT_EQ(2, Find("abd", StringTree::kForward, true));
}

TEST_F(StringTreeTest, ClearForgetsEverythingAndKeepsWorking) {
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(0, tree_->Insert(("word" + std::to_string(i)).c_str(), StringTree::kForward));
  }
  tree_->Clear();
  EXPECT_EQ(0u, tree_->EntryCount());
  EXPECT_EQ(0u, tree_->LongestLength());
  EXPECT_EQ(0, Find("word1", StringTree::kForward, true));
  EXPECT_EQ(nullptr, tree_->String(1));
  ASSERT_EQ(0, tree_->Insert("again", StringTree::kForward));
  EXPECT_EQ(1, Find("again", StringTree::kForward, true));
  EXPECT_STREQ("again", tree_->String(1));
}

TEST(StringTreeCreate, NoMemoryGivesNull) {
  TrackingAllocator allocator;
  for (int n = 0; n < 3; ++n) {
    allocator.FailAfter(n);
    StringTree* tree = StringTree::Create(allocator.record());
    allocator.FailAfter(-1);
    if (tree != nullptr) {
      EXPECT_GE(n, 2);
      StringTree::Destroy(tree);
    }
    EXPECT_EQ(0u, allocator.live());
  }
}

}  // namespace
