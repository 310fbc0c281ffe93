#include "plugins/filtration/linguistic/word_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tests/tracking_allocator.h"

namespace {

using filtration::WordTable;

uint32_t Find(const WordTable& table, const std::string& word) {
  return table.Find(word.data(), word.size(), WordTable::Hash(word.data(), word.size()));
}

bool Put(WordTable& table, const std::string& word, uint32_t value) {
  return table.Put(word.data(), word.size(), WordTable::Hash(word.data(), word.size()), value);
}

// Words a sender picked to share the low bits of plain FNV-1a (the table's slot) are spread
// over the slots by the seeded, mixed hash: one cluster would make every search walk it.
TEST(WordTableTest, WordsChosenForOnePlainSlotAreSpread) {
  constexpr uint64_t kMask = 4095;
  std::vector<std::string> words;
  std::string word(6, 'a');
  for (uint64_t n = 0; words.size() < 1000; ++n) {
    uint64_t x = n;
    for (char& c : word) {
      c = static_cast<char>('a' + x % 26);
      x /= 26;
    }
    uint64_t plain = 1469598103934665603ull;
    for (char c : word) plain = (plain ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    if ((plain & kMask) == 0x123) words.push_back(word);
  }
  std::vector<bool> used(kMask + 1);
  size_t slots = 0;
  for (const std::string& w : words) {
    const uint64_t at = WordTable::Hash(w.data(), w.size()) & kMask;
    if (!used[at]) ++slots, used[at] = true;
  }
  EXPECT_GT(slots, 700u);
}

// Words of one hash are told apart by their lengths and bytes, and a search for a word longer
// or shorter than a stored one reads only within both.
TEST(WordTableTest, WordsOfOneHashAreToldApart) {
  TrackingAllocator allocator;
  {
    WordTable table(allocator.record());
    const std::string stored[] = {"ab", "abc", "abd", "b"};
    for (uint32_t i = 0; i < 4; ++i) {
      // The last two go past entries of their hash as new words.
      ASSERT_TRUE(i < 2 ? table.Put(stored[i].data(), stored[i].size(), 7, i + 1)
                        : table.Add(stored[i].data(), stored[i].size(), 7, i + 1));
    }
    struct Case {
      const char* word;
      uint32_t value;
    };
    const Case cases[] = {{"ab", 1}, {"abc", 2}, {"abd", 3}, {"b", 4}, {"a", 0}, {"abcd", 0}, {"", 0}};
    for (const Case& c : cases) {
      EXPECT_EQ(c.value, table.Find(c.word, std::string(c.word).size(), 7)) << c.word;
    }
    EXPECT_EQ(0u, table.Find("ab", 2, 8));
    // A word put again takes the new value and stays one entry.
    ASSERT_TRUE(table.Put(stored[0].data(), 2, 7, 9));
    EXPECT_EQ(9u, table.Find("ab", 2, 7));
    EXPECT_EQ(4u, table.size());
  }
  EXPECT_EQ(0u, allocator.live());
}

// Growing keeps every word; emptying forgets them all and keeps the storage, so that a table
// refilled to its size again allocates nothing; a refused allocation leaves the table as it was.
// Words known to be new go in through Add as well as through Put.
TEST(WordTableTest, GrowsEmptiesAndKeepsItsStorage) {
  TrackingAllocator allocator;
  {
    WordTable table(allocator.record());
    std::vector<std::string> words;
    for (int i = 0; i < 1000; ++i) words.push_back(std::to_string(i * 7919).append("w"));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (size_t i = 0; i < words.size(); ++i) {
        const auto value = static_cast<uint32_t>(i + 1);
        const uint64_t hash = WordTable::Hash(words[i].data(), words[i].size());
        ASSERT_TRUE(round == 1 ? Put(table, words[i], value)
                               : table.Add(words[i].data(), words[i].size(), hash, value));
      }
      EXPECT_EQ(words.size(), table.size());
      for (size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(i + 1, Find(table, words[i])) << words[i];
      }
      EXPECT_EQ(0u, Find(table, "1w"));
      const size_t live = allocator.live();
      table.Clear();
      EXPECT_TRUE(table.empty());
      EXPECT_EQ(live, allocator.live());
      EXPECT_EQ(0u, Find(table, words[0]));
    }
    table.Release();
    EXPECT_EQ(0u, allocator.live());
    const std::string again = "again";
    EXPECT_TRUE(Put(table, again, 3));
    EXPECT_EQ(3u, Find(table, "again"));
  }
  {
    // Half full at 512 words, the table must grow for the next: refused, it keeps what it holds.
    WordTable table(allocator.record());
    std::vector<std::string> words;
    for (int i = 0; i < 512; ++i) words.push_back(std::to_string(i).append("v"));
    for (const std::string& w : words) ASSERT_TRUE(Put(table, w, 1));
    const std::string more = "one more";
    allocator.FailAfter(0);
    EXPECT_FALSE(Put(table, more, 1));
    allocator.FailAfter(0);
    EXPECT_FALSE(table.Add(more.data(), more.size(), WordTable::Hash(more.data(), more.size()), 1));
    allocator.FailAfter(-1);
    EXPECT_EQ(512u, table.size());
    for (const std::string& w : words) ASSERT_EQ(1u, Find(table, w)) << w;
    EXPECT_EQ(0u, Find(table, more));
    EXPECT_TRUE(Put(table, more, 2));
    EXPECT_EQ(2u, Find(table, more));
  }
  EXPECT_EQ(0u, allocator.live());
}

// Kept words outlast Clear. A word met later in the slot of a kept one wraps round to the
// table's first entry, before the kept word: growing must not put it on the kept word's path,
// or the kept word is lost with it at the next Clear. Locate and AddAt ask and add with one
// probe sequence; no word is kept once others are in.
TEST(WordTableTest, KeptWordsOutlastClearAndGrowth) {
  TrackingAllocator allocator;
  {
    WordTable table(allocator.record());
    const std::string held = "held";
    ASSERT_TRUE(table.Keep(held.data(), held.size(), 15, 1));
    EXPECT_TRUE(table.Keep(held.data(), held.size(), 15, 1));  // again: still one
    std::vector<std::string> met;
    for (int i = 0; i < 12; ++i) met.push_back("met" + std::to_string(i));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      for (size_t i = 0; i < met.size(); ++i) {
        // The first two share the kept word's slot, the rest fill the table until it grows.
        const uint64_t hash = i < 2 ? 15 : 100 + i;
        const WordTable::Place place = table.Locate(met[i].data(), met[i].size(), hash);
        ASSERT_EQ(0u, place.value) << met[i];
        ASSERT_TRUE(
            table.AddAt(place, met[i].data(), met[i].size(), hash, static_cast<uint32_t>(10 + i)));
        EXPECT_EQ(10 + i, table.Locate(met[i].data(), met[i].size(), hash).value);
      }
      EXPECT_EQ(1u, table.Locate(held.data(), held.size(), 15).value);
      EXPECT_EQ(met.size() + 1, table.size());
      const std::string late = "late";
      EXPECT_FALSE(table.Keep(late.data(), late.size(), 15, 2));
      table.Clear();
      EXPECT_EQ(1u, table.size());
      EXPECT_EQ(1u, table.kept());
      EXPECT_EQ(1u, table.Find(held.data(), held.size(), 15));
      for (size_t i = 0; i < met.size(); ++i) {
        EXPECT_EQ(0u, table.Find(met[i].data(), met[i].size(), i < 2 ? 15 : 100 + i)) << met[i];
      }
    }
    table.Release();
    EXPECT_EQ(0u, table.kept());
    EXPECT_EQ(0u, table.Find(held.data(), held.size(), 15));
  }
  EXPECT_EQ(0u, allocator.live());
}

}  // namespace
