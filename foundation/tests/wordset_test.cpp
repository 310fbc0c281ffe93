/*
 * Checks the binary word-list format, in which each word is paired with a numeric id, from three
 * sides: a builder that hands out ids and saves, a reader that loads the bytes and looks words up,
 * and the C-style pat_tree calls that append new words on top of loaded ones. Small helpers
 * assemble input byte by byte, so loading is tested against data the builder did not write. The
 * C++ classes report errors by throwing, while the pat_tree calls return 0, -1 or null and log one
 * line. Several tests fail allocations on purpose and then count live blocks to show that nothing
 * leaks.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "foundation/wordset/bswords.h"
#include "foundation/wordset/pat_tree.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Low byte first whatever the host's byte order: 2 becomes 2, 0, 0, 0, 0, 0, 0, 0.
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Twelve bytes: the four magic characters, then the count. The count is not checked against what
// follows, so a test can make it lie.
Bytes Header(uint64_t count) {
  Bytes b = {'B', 'S', 'W', '1'};
  PutU64(b, count);
  return b;
}
// An entry takes the word's length + 9 bytes: the word, its NUL and an 8-byte id. A one-letter
// word takes 10.
void PutEntry(Bytes& b, const std::string& word, uint64_t id) {
  b.insert(b.end(), word.begin(), word.end());
  b.push_back(0);
  PutU64(b, id);
}

// b, a, b: ids 1, 2, 1; entries in word order.
const Bytes kGolden = {'B', 'S', 'W', '1', 2, 0, 0, 0, 0, 0, 0, 0,  //
                       'a', 0,   2,   0,   0, 0, 0, 0, 0, 0,        //
                       'b', 0,   1,   0,   0, 0, 0, 0, 0, 0};

// Ids follow the first Add of each word, but entries are saved in word order, so "a" with id 2
// comes before "b" with id 1. The size is 12 + 10 + 10 = 32.
TEST(WordSet, BuilderWritesTheGoldenBytes) {
  FailingAllocator alloc;
  {
    wuq::BSWordsBuilder builder(alloc);
    EXPECT_EQ(builder.Add("b"), 1u);
    EXPECT_EQ(builder.Add("a"), 2u);
    EXPECT_EQ(builder.Add("b"), 1u);
    EXPECT_EQ(builder.Count(), 2u);
    EXPECT_EQ(builder.DataSize(), 32u);
    // Filled with a byte the golden data lacks, so a byte that Save skipped would show in the
    // comparison.
    Bytes out(32, 0xEE);
    builder.Save(out.data(), out.size());
    EXPECT_EQ(out, kGolden);
    EXPECT_STREQ(builder.Word(2), "a");
    EXPECT_EQ(builder.Find("c"), 0u);
    EXPECT_THROW(builder.Load(kGolden.data(), kGolden.size()), std::runtime_error);
    EXPECT_THROW(builder.Add(nullptr), std::invalid_argument);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

// One byte too few: the last id would take bytes 24 to 31, and it is left out whole rather than
// cut, so byte 24 keeps its filler.
TEST(WordSet, SaveStopsAtThePieceThatDoesNotFit) {
  wuq::BSWordsBuilder builder(nullptr);
  builder.Add("b");
  builder.Add("a");
  Bytes out(31, 0xEE);
  try {
    builder.Save(out.data(), out.size());
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "out-of-range error");
  }
  // Everything before the last id is written.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 24, kGolden.begin()));
  EXPECT_EQ(out[24], 0xEE);
}

TEST(WordSet, LoadsWordsInPlaceAndLooksThemUp) {
  Bytes data = Header(3);
  PutEntry(data, "", 3);
  PutEntry(data, "\xC0\xFF", 1);  // high bytes sort after ASCII
  PutEntry(data, "ab", 2);
  wuq::BSWords words(nullptr);
  words.Load(data.data(), data.size());
  EXPECT_EQ(words.Count(), 3u);
  EXPECT_EQ(words.Find("ab"), 2u);
  EXPECT_EQ(words.Find(""), 3u);
  EXPECT_EQ(words.Find("\xC0\xFF"), 1u);
  EXPECT_EQ(words.Find("a"), 0u);
  EXPECT_EQ(words.Find(nullptr), 0u);
  // The word is a pointer into the loaded bytes, so they must outlive the set. The offset skips
  // the header (12), the empty word's entry (1 + 8) and the two-byte word's entry (3 + 8), giving
  // 32.
  EXPECT_EQ(words.Word(2), reinterpret_cast<const char*>(data.data()) + 12 + 1 + 8 + 3 + 8);
  EXPECT_EQ(words.Word(0), nullptr);
  EXPECT_EQ(words.Word(4), nullptr);

  wuq::BSWords empty(nullptr);
  Bytes none = Header(0);
  empty.Load(none.data(), none.size());
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_EQ(empty.Find("a"), 0u);
  EXPECT_EQ(empty.Word(1), nullptr);
}

// A Load that throws must leave the earlier words usable, so each case first loads a good set and
// looks it up again after the failure.
TEST(WordSet, BrokenInputsAreRefusedAndTheSetKept) {
  struct Case {
    const char* why;
    Bytes data;
    const char* text;
  };
  // Takes the count apart from the entries, so that the two can disagree.
  auto with = [](uint64_t count, std::initializer_list<std::pair<std::string, uint64_t>> entries) {
    Bytes b = Header(count);
    for (const auto& [w, id] : entries) PutEntry(b, w, id);
    return b;
  };
  Bytes no_nul = Header(1);
  no_nul.push_back('x');
  Bytes short_id = with(1, {{"x", 1}});
  short_id.pop_back();
  // Cut data, a wrong magic and inconsistent ids each have their own message. The huge count must
  // end as a range error too, not as a failed allocation or a wrapped size.
  std::vector<Case> cases = {
      {"empty", {}, "out-of-range error"},
      {"three bytes", {'B', 'S', 'W'}, "out-of-range error"},
      {"magic only", {'B', 'S', 'W', '1'}, "out-of-range error"},
      {"other magic", {'B', 'S', 'W', '2', 0, 0, 0, 0, 0, 0, 0, 0}, "unsupported format"},
      {"count short", {'B', 'S', 'W', '1', 0, 0, 0, 0, 0, 0, 0}, "out-of-range error"},
      {"huge count, no data", Header(UINT64_MAX), "out-of-range error"},
      {"count above the entries", with(2, {{"x", 1}}), "out-of-range error"},
      {"word without NUL", no_nul, "out-of-range error"},
      {"id cut short", short_id, "out-of-range error"},
      {"id 0", with(1, {{"x", 0}}), "data corrupted"},
      {"id above count", with(1, {{"x", 2}}), "data corrupted"},
      {"one word, two ids", with(2, {{"x", 1}, {"x", 2}}), "data corrupted"},
      {"one id, two words", with(2, {{"x", 1}, {"y", 1}}), "data corrupted"},
  };
  Bytes good = with(1, {{"kept", 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FailingAllocator alloc;
    {
      wuq::BSWords words(alloc);
      words.Load(good.data(), good.size());
      try {
        words.Load(c.data.data(), c.data.size());
        ADD_FAILURE() << "loaded";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.text);
      }
      EXPECT_EQ(words.Count(), 1u);
      EXPECT_EQ(words.Find("kept"), 1u);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

// Each round fails a later allocation request within Add("two"), until n exceeds the requests it
// makes and the add succeeds. A failed add must not use up an id: "three" then gets 2, not 3.
TEST(WordSet, FailedAddsLoseNothing) {
  FailingAllocator alloc;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    {
      wuq::BSWordsBuilder builder(alloc);
      builder.Add("one");
      alloc.FailNth(n);
      bool failed = false;
      try {
        EXPECT_EQ(builder.Add("two"), 2u);
      } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
        failed = true;
      }
      // Disarmed before the next Add, which must succeed whether or not the failure was triggered.
      alloc.Disarm();
      EXPECT_EQ(builder.Count(), failed ? 1u : 2u);
      EXPECT_EQ(builder.Find("two"), failed ? 0u : 2u);
      EXPECT_EQ(builder.Add("three"), failed ? 2u : 3u);
      if (!failed) break;
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
  // The break skips the check inside the loop, so the last round is checked here.
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

// The three loaded words keep ids 1 to 3 and appended ones go on from 4. Appending a loaded word
// returns its existing id and adds nothing.
TEST(PatTree, ReaderIdsComeFirst) {
  Bytes data = Header(3);
  PutEntry(data, "a", 1);
  PutEntry(data, "b", 2);
  PutEntry(data, "c", 3);
  FailingAllocator alloc;
  pat_tree_t tree = pat_tree_create_ro(alloc, data.data(), data.size());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(pat_tree_lookup(tree, "b"), 2u);
  EXPECT_EQ(pat_tree_append(tree, "b"), 2u);
  EXPECT_EQ(pat_tree_lookup(tree, "d"), 0u);
  EXPECT_EQ(pat_tree_append(tree, "d"), 4u);
  EXPECT_EQ(pat_tree_lookup(tree, "d"), 4u);
  EXPECT_EQ(pat_tree_append(tree, "e"), 5u);
  // Saving covers the appended words, numbered from 1.
  ASSERT_EQ(pat_tree_data_size(tree), 32u);
  // Only "d" and "e" are saved, 12 + 10 + 10 bytes, with ids 4 and 5 written as 1 and 2.
  Bytes out(32);
  ASSERT_EQ(pat_tree_save(tree, out.data(), out.size()), 0);
  wuq::BSWords saved(nullptr);
  saved.Load(out.data(), out.size());
  EXPECT_EQ(saved.Find("d"), 1u);
  EXPECT_EQ(saved.Find("e"), 2u);
  {
    LogCapture log;
    EXPECT_EQ(pat_tree_save(tree, out.data(), 31), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, u"pat_tree_save: out-of-range error");
  }
  pat_tree_destroy(tree);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(PatTree, BadArgumentsAreLoggedWithTheFunctionName) {
  Bytes data = Header(0);
  LogCapture log;
  EXPECT_EQ(pat_tree_create_ro(nullptr, data.data(), data.size()), nullptr);
  EXPECT_EQ(pat_tree_create_ro(ZAQDefaultAllocator(), nullptr, 12), nullptr);
  EXPECT_EQ(pat_tree_create_ro(ZAQDefaultAllocator(), data.data(), 0), nullptr);
  // Four bytes with a wrong magic give "unsupported format", not a range error: the magic is
  // judged before the count is read.
  Bytes bad = {'X', 'S', 'W', '1'};
  EXPECT_EQ(pat_tree_create_ro(ZAQDefaultAllocator(), bad.data(), bad.size()), nullptr);
  EXPECT_EQ(pat_tree_lookup(nullptr, "a"), 0u);
  EXPECT_EQ(pat_tree_append(nullptr, "a"), 0u);
  EXPECT_EQ(pat_tree_data_size(nullptr), 0u);
  EXPECT_EQ(pat_tree_save(nullptr, nullptr, 0), -1);
  // Unlike pat_tree_create_ro, this call accepts a null allocator.
  pat_tree_t tree = pat_tree_create(nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(pat_tree_lookup(tree, nullptr), 0u);
  EXPECT_EQ(pat_tree_append(tree, nullptr), 0u);
  pat_tree_destroy(tree);
  // Destroying null logs nothing, so the list below has ten lines, one for each refused call, in
  // call order.
  pat_tree_destroy(nullptr);
  std::vector<std::u16string> expected = {
      u"pat_tree_create_ro: invalid argument", u"pat_tree_create_ro: invalid argument",
      u"pat_tree_create_ro: invalid argument", u"pat_tree_create_ro: unsupported format",
      u"pat_tree_lookup: invalid argument",    u"pat_tree_append: invalid argument",
      u"pat_tree_data_size: invalid argument", u"pat_tree_save: invalid argument",
      u"pat_tree_lookup: invalid argument",    u"pat_tree_append: invalid argument"};
  std::vector<std::u16string> got;
  for (const auto& line : log.lines()) got.push_back(line.text);
  EXPECT_EQ(got, expected);
}

// Fails the first request, then the second and so on, until creation needs fewer than n requests
// and returns a working tree. Every failed attempt must return null with its partial allocations
// freed.
TEST(PatTree, CreationFailuresLeakNothing) {
  FailingAllocator alloc;
  Bytes data = Header(1);
  PutEntry(data, "a", 1);
  LogCapture log;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    alloc.FailNth(n);
    pat_tree_t tree = pat_tree_create_ro(alloc, data.data(), data.size());
    alloc.Disarm();
    if (tree != nullptr) {
      EXPECT_EQ(pat_tree_lookup(tree, "a"), 1u);
      pat_tree_destroy(tree);
      EXPECT_EQ(alloc.live_blocks(), 0u);
      break;
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

}  // namespace
