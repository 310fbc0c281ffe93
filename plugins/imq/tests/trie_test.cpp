// The approximate-match trie: insertion, the compressed shape, the banded search in memory and
// in place over stored records, stored records that lie, and trees saved to and loaded from
// storages and files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/log_capture.h"
#include "plugins/imq/search/trie.h"

namespace imq {
namespace {

using Bytes = std::vector<uint8_t>;
using CharTrie = IMQTrieTree<char>;

const ZAQAllocator* A() { return ZAQDefaultAllocator(); }

int32_t Insert(TrieCore& t, const std::string& s) {
  IMQSequence q{s.data(), static_cast<uint32_t>(s.size())};
  return t.Insert(&q);
}
int32_t Find(TrieCore& t, const std::string& s) {
  IMQSequence q{s.data(), static_cast<uint32_t>(s.size())};
  return t.Search(&q);
}
Bytes Save(TrieCore& t) {
  Bytes out(static_cast<size_t>(t.SerializedSize()));
  EXPECT_EQ(t.Serialize(out.data()), static_cast<int64_t>(out.size()));
  return out;
}

int Levenshtein(const std::string& a, const std::string& b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

void Percent(TrieCore& t, int distance, int length) {
  t.DistancePercent = distance;
  t.LengthPercent = length;
}

TEST(ImqTrie, LimitsFromPercentages) {
  const std::string query = "abcdefghijklmnopqrst";  // 20 elements: k = 3, lengths 17 to 23
  struct Case {
    std::string stored;
    bool found;
  };
  const Case cases[] = {
      {"XbcdefghijXlmnopqrsX", true},    // 3 substitutions
      {"XbcdeXghijXlmnopqrsX", false},   // 4
      {"abcdefghijklmnopqrstuvw", true}, // 23 elements, 3 insertions
      {"abcdefghijklmnopq", true},       // 17 elements
      {"abcdefghijklmnopqrstuvwx", false},
      {"abcdefghijklmnop", false},
  };
  for (const Case& c : cases) {
    CharTrie t(A(), kImqSection10, false);
    Percent(t, 15, 15);
    ASSERT_EQ(Insert(t, c.stored), 1);
    EXPECT_EQ(Find(t, query) == 1, c.found) << c.stored;
  }
  // Six elements: k = 0, only the same sequence.
  CharTrie t(A(), kImqSection10, false);
  Percent(t, 15, 15);
  Insert(t, "abcdeX");
  Insert(t, "abcdefg");
  EXPECT_EQ(Find(t, "abcdef"), -1);
  Insert(t, "abcdef");
  EXPECT_EQ(Find(t, "abcdef"), 3);
}

TEST(ImqTrie, IdsAndTheFirstHit) {
  CharTrie t(A(), kImqSection10, false);
  Percent(t, 15, 15);
  EXPECT_EQ(Insert(t, "abcdefghijklmnopqrXX"), 1);  // two edits from the query
  EXPECT_EQ(Insert(t, "abcdefghijklmnopqrst"), 2);  // the query itself
  EXPECT_EQ(Insert(t, "abcdefghijklmnopqrXX"), 1);
  EXPECT_EQ(Insert(t, "zz"), 3);
  EXPECT_EQ(Find(t, "abcdefghijklmnopqrst"), 1);  // the first inserted, not the closest
}

TEST(ImqTrie, SplitAndSerialisedShape) {
  CharTrie t(A(), kImqSection10, false);
  ASSERT_EQ(Insert(t, "abcd"), 1);
  ASSERT_EQ(Insert(t, "abxy"), 2);
  const BaseTrieNode* inner = t.root()->child;
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(std::string(inner->label.begin(), inner->label.end()), "ab");
  EXPECT_EQ(inner->start, 1);
  EXPECT_EQ(inner->sibling, nullptr);
  const BaseTrieNode* cd = inner->child;
  ASSERT_NE(cd, nullptr);
  ASSERT_NE(cd->sibling, nullptr);
  EXPECT_EQ(std::string(cd->label.begin(), cd->label.end()), "cd");
  EXPECT_EQ(cd->start, 3);
  EXPECT_EQ(cd->value, 1);
  EXPECT_EQ(std::string(cd->sibling->label.begin(), cd->sibling->label.end()), "xy");
  EXPECT_EQ(cd->sibling->start, 3);
  EXPECT_EQ(cd->sibling->value, 2);

  CharTrie ab(A(), kImqSection10, false);
  Insert(ab, "ab");
  const Bytes saved = Save(ab);
  ASSERT_EQ(saved.size(), 58u);
  uint64_t child = 0, sibling = 0;
  std::memcpy(&child, saved.data() + 12, 8);
  std::memcpy(&sibling, saved.data() + 20, 8);
  EXPECT_EQ(child, 28u);
  EXPECT_EQ(sibling, UINT64_MAX);
  CharTrie read(A(), kImqSection10, false);
  EXPECT_EQ(read.Open(saved.data(), saved.size()), 28);
  EXPECT_EQ(Find(read, "ab"), 1);
}

TEST(ImqTrie, EmptyQueryNeverRemembered) {
  CharTrie t(A(), kImqSection10, true);
  Insert(t, "ab");
  EXPECT_EQ(Find(t, ""), -1);
  EXPECT_EQ(t.memo_size(), 0u);
  EXPECT_EQ(Find(t, "ab"), 1);
  EXPECT_EQ(Find(t, "ab"), 1);
  EXPECT_EQ(t.memo_size(), 1u);
}

TEST(ImqTrie, RandomTreesAgreeWithTheOracle) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    CharTrie memory(A(), kImqSection10, false);
    const int distance = 10 + static_cast<int>(random() % 30);
    const int length = 10 + static_cast<int>(random() % 30);
    Percent(memory, distance, length);
    std::vector<std::string> stored;
    for (int i = 0; i < 25; ++i) {
      std::string s(4 + random() % 12, 'a');
      for (char& c : s) c = static_cast<char>('a' + random() % 3);
      const int32_t id = Insert(memory, s);
      const auto at = static_cast<int32_t>(std::find(stored.begin(), stored.end(), s) - stored.begin());
      if (at == static_cast<int32_t>(stored.size())) stored.push_back(s);
      EXPECT_EQ(id, at + 1);
    }
    const Bytes saved = Save(memory);
    CharTrie placed(A(), kImqSection10, false);
    Percent(placed, distance, length);
    ASSERT_GT(placed.Open(saved.data(), saved.size()), 0);
    for (int i = 0; i < 60; ++i) {
      std::string q = stored[random() % stored.size()];
      for (int edits = static_cast<int>(random() % 4); edits > 0; --edits) {
        const size_t at = random() % (q.size() + 1);
        const int op = static_cast<int>(random() % 3);
        if (op == 0 && at < q.size()) q[at] = static_cast<char>('a' + random() % 3);
        else if (op == 1) q.insert(q.begin() + static_cast<long>(at), static_cast<char>('a' + random() % 3));
        else if (at < q.size()) q.erase(at, 1);
      }
      const uint32_t L = static_cast<uint32_t>(q.size());
      const int k = static_cast<int>(static_cast<uint32_t>(distance) * L / 100);
      const int dl = static_cast<int>(static_cast<uint32_t>(length) * L / 100);
      bool known = false;
      for (const std::string& s : stored) {
        known |= std::abs(static_cast<int>(s.size()) - static_cast<int>(L)) <= dl && Levenshtein(s, q) <= k;
      }
      const int32_t in_memory = Find(memory, q);
      EXPECT_EQ(in_memory, Find(placed, q)) << q;
      EXPECT_EQ(in_memory != -1, known) << q;
      if (in_memory != -1) {
        const std::string& hit = stored[static_cast<size_t>(in_memory - 1)];
        EXPECT_LE(Levenshtein(hit, q), k) << q;
      }
    }
  }
}

TEST(ImqTrie, InsertionIntoALoadedTreeIsKept) {
  CharTrie first(A(), kImqSection10, false);
  Insert(first, "abcd");
  Insert(first, "abxy");
  const Bytes saved = Save(first);
  CharTrie loaded(A(), kImqSection10, false);
  ASSERT_GT(loaded.Open(saved.data(), saved.size()), 0);
  EXPECT_EQ(Insert(loaded, "abxy"), 2);
  EXPECT_EQ(Insert(loaded, "abxz"), 3);
  EXPECT_FALSE(loaded.loaded());
  const Bytes again = Save(loaded);
  CharTrie reread(A(), kImqSection10, false);
  ASSERT_GT(reread.Open(again.data(), again.size()), 0);
  EXPECT_EQ(Find(reread, "abcd"), 1);
  EXPECT_EQ(Find(reread, "abxz"), 3);
}

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void Record(Bytes& b, uint32_t start, uint32_t value, const std::string& label, uint64_t child, uint64_t sibling) {
  const size_t at = b.size();
  b.resize(at + 28 + label.size());
  Put32(b, at, start);
  Put32(b, at + 4, value);
  Put32(b, at + 8, static_cast<uint32_t>(label.size()));
  std::memcpy(b.data() + at + 12, label.data(), label.size());
  Put64(b, at + 12 + label.size(), child);
  Put64(b, at + 20 + label.size(), sibling);
}

TEST(ImqTrie, DamagedRecordsEndTheSearchAsNotFound) {
  constexpr uint64_t kNo = UINT64_MAX;
  struct Case {
    const char* name;
    Bytes tree;
    std::string query;
  };
  std::vector<Case> cases;
  {
    Bytes b;  // a bucket of 2 whose child points back at the bucket
    Record(b, 0, 2, "", 28, kNo);
    Record(b, 1, 1, "ab", 0, kNo);
    cases.push_back({"child pointing back", b, "ab"});
  }
  {
    Bytes b;
    Record(b, 0, 2, "", 28, kNo);
    Record(b, 1, 1, "ax", kNo, 28);  // sibling is itself
    cases.push_back({"sibling to itself", b, "ab"});
  }
  {
    Bytes b;
    Record(b, 0, 2, "", 28, kNo);
    Record(b, 1, 1, "ab", kNo, kNo);
    Put32(b, 28 + 8, 1000);  // label past the end
    cases.push_back({"label past the end", b, "ab"});
  }
  {
    Bytes b;
    Record(b, 0, 3, "", 28, kNo);
    Record(b, 1, 1, "abc", kNo, kNo);
    Put32(b, 28, 2);  // a position that does not follow its parent
    cases.push_back({"position out of place", b, "abc"});
  }
  {
    // A chain of 100,000 one-element labels whose end points back.
    constexpr uint32_t kDepth = 100000;
    Bytes b;
    Record(b, 0, kDepth, "", 28, kNo);
    for (uint32_t i = 0; i < kDepth; ++i) {
      const uint64_t here = b.size();
      Record(b, i + 1, 1, "a", i + 1 < kDepth ? here + 29 : 0, kNo);
    }
    cases.push_back({"chain 100000 deep", b, std::string(kDepth, 'a')});
  }
  for (const Case& c : cases) {
    CharTrie t(A(), kImqSection10, false);
    Percent(t, 0, 0);
    LogCapture log;
    const int64_t opened = t.Open(c.tree.data(), c.tree.size());
    if (opened > 0) {
      EXPECT_EQ(Find(t, c.query), -1) << c.name;
    }
    EXPECT_EQ(log.lines().size(), 1u) << c.name;
  }
}

// Stored ids and positions are the tree's own numbers: an insertion into a loaded tree never
// counts or shifts them past what 32 bits hold, it fails instead.
TEST(ImqTrie, InsertionIntoALoadedTreeKeepsIdsAndPositionsInRange) {
  constexpr uint64_t kNo = UINT64_MAX;
  // A bucket of two with one leaf "ab".
  auto tree = [](uint32_t start, uint32_t id) {
    Bytes b;
    Record(b, 0, 2, "", 28, kNo);
    Record(b, start, id, "ab", kNo, kNo);
    return b;
  };
  struct Case {
    const char* name;
    Bytes tree;
    std::string insert;
    int32_t id;  // -1: refused
    int code;
  };
  const Case cases[] = {
      {"the last id there is", tree(1, 0x7FFFFFFE), "cd", 0x7FFFFFFF, 0},
      {"no id left", tree(1, 0x7FFFFFFF), "cd", -1, 13},
      {"no id left, a stored sequence", tree(1, 0x7FFFFFFF), "ab", 0x7FFFFFFF, 0},
      {"no id left, a split", tree(1, 0x7FFFFFFF), "ax", -1, 13},
      {"a leaf out of place", tree(0x7FFFFFFF, 1), "ax", -1, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CharTrie t(A(), kImqSection10, false);
    ASSERT_GT(t.Open(c.tree.data(), c.tree.size()), 0);
    LogCapture log;
    EXPECT_EQ(Insert(t, c.insert), c.id);
    EXPECT_EQ(t.last_code(), c.code);
    EXPECT_EQ(log.lines().empty(), c.code == 0);
    if (c.code == 0) {
      // The tree keeps working after the insertion.
      EXPECT_EQ(Find(t, c.insert), c.id);
      EXPECT_EQ(Insert(t, "zz"), -1);
      EXPECT_EQ(t.last_code(), 13);
    }
  }
}

TEST(ImqTrie, MemoKeepsTheFirstAnswerAndStartsEmptyWhenFull) {
  SearchMemo memo(A());
  std::mt19937_64 random(9);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back(random() | 1);
  for (size_t i = 0; i < keys.size(); ++i) memo.Add(keys[i], static_cast<int32_t>(i));
  memo.Add(keys[7], -5);  // an existing key keeps its value
  for (size_t i = 0; i < keys.size(); ++i) {
    int32_t v = -9;
    ASSERT_TRUE(memo.Find(keys[i], &v));
    EXPECT_EQ(v, static_cast<int32_t>(i));
  }
  int32_t v = 0;
  EXPECT_FALSE(memo.Find(2, &v));
  for (uint64_t k = 0; memo.size() < SearchMemo::kCapacity; ++k) memo.Add(keys.back() + 2 * k + 2, 0);
  memo.Add(4, 1);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_FALSE(memo.Find(keys[0], &v));
  EXPECT_TRUE(memo.Find(4, &v));
}

TEST(ImqTrie, ThreadsShareOneLoadedTree) {
  CharTrie build(A(), kImqSection10, false);
  std::mt19937 random(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string s(30 + random() % 20, '0');
    for (char& c : s) c = "0123456789abcdef"[random() % 16];
    texts.push_back(s);
    Insert(build, s);
  }
  const Bytes saved = Save(build);
  CharTrie shared(A(), kImqSection10, true);
  Percent(shared, 15, 15);
  ASSERT_GT(shared.Open(saved.data(), saved.size()), 0);
  CharTrie single(A(), kImqSection10, false);
  Percent(single, 15, 15);
  ASSERT_GT(single.Open(saved.data(), saved.size()), 0);
  std::vector<std::string> queries;
  for (int i = 0; i < 400; ++i) {
    std::string q = texts[random() % texts.size()];
    q[random() % q.size()] = 'x';
    if (i % 3 == 0) q += "zz";
    queries.push_back(q);
  }
  std::vector<int32_t> expected;
  for (const auto& q : queries) expected.push_back(Find(single, q));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&, n] {
      for (size_t i = 0; i < queries.size(); ++i) {
        const size_t at = (i + static_cast<size_t>(n) * 50) % queries.size();
        mismatches[n] += Find(shared, queries[at]) != expected[at] ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  // The memo holds a bounded number of answers.
  for (uint32_t i = 0; i < SearchMemo::kCapacity + 100; ++i) Find(shared, std::to_string(i));
  EXPECT_LE(shared.memo_size(), SearchMemo::kCapacity);
}

TEST(ImqTrie, SampleReaders) {
  struct Case {
    Bytes buffer;
    int code;
    std::vector<std::string> texts;
  };
  const Case hex[] = {
      {{3, 0, 0, 0, 0xAB, 0xC0, 2, 0, 0, 0, 0x0F}, 0, {"abc", "0f"}},
      {{5, 0, 0, 0, 0xAB}, 2, {}},  // digits past the end
      {{9, 0, 0, 0}, 0, {}},  // no record begins before the end
  };
  for (const Case& c : hex) {
    CharTrie t(A(), kImqSection10, false);
    EXPECT_EQ(t.InsertHexSamples(c.buffer.data(), c.buffer.size()), c.code);
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(Find(t, c.texts[i]), static_cast<int32_t>(i + 1));
  }
  CharTrie none(A(), kImqSection10, false);
  EXPECT_EQ(none.InsertHexSamples(nullptr, 4), 1);

  IMQTrieTree<int> ints(A(), kImqSection12, false);
  const Bytes good = {2, 0, 0, 0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ints.InsertIntSamples(good.data(), good.size()), 0);
  const int32_t seq[2] = {7, -1};
  IMQSequence q{seq, 8};
  EXPECT_EQ(ints.Search(&q), 1);
  const Bytes short_record = {3, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(ints.InsertIntSamples(short_record.data(), short_record.size()), 2);

  IMQTrieTree<OSR::segment_info> lexems(A(), kImqSectionClassifier, false);
  const Bytes records = {2, 0, 0, 0, 0x01, 0x86, 1, 0, 0, 0, 0x05};
  EXPECT_EQ(lexems.InsertLexems(records.data(), records.size()), 0);
  const uint8_t other[1] = {0x7F};  // any "other" byte is the same lexem as 0x05
  IMQSequence o{other, 1};
  EXPECT_EQ(lexems.Search(&o), 2);
  const Bytes cut = {9, 0, 0, 0, 1};
  EXPECT_EQ(lexems.InsertLexems(cut.data(), cut.size()), 2);
}

// A file of this test process alone: other runs of the suite share the folder.
std::string OwnPath(const std::string& name) {
  return ::testing::TempDir() + "/imq_trie_" + std::to_string(getpid()) + "_" + name;
}

// Saved to a file or a storage and read back by a fresh tree of the same kind: the same ids.
TEST(ImqTrie, SavedTreesLoadFromStorageAndFile) {
  struct Kind {
    const char* name;
    TrieCore* (*make)(uint32_t section);
    uint32_t section;
    std::vector<Bytes> sequences;  // elements as stored bytes
  };
  const Kind kinds[] = {
      {"chars", [](uint32_t s) -> TrieCore* { return new CharTrie(A(), s, true); }, kImqSection10,
       {{'1', '2', '3', '4'}, {'1', '2', '9'}, {'7'}}},
      {"ints", [](uint32_t s) -> TrieCore* { return new IMQTrieTree<int>(A(), s, false); }, kImqSection12,
       {{1, 0, 0, 0, 2, 0, 0, 0}, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}},
      {"lexems", [](uint32_t s) -> TrieCore* { return new IMQTrieTree<OSR::segment_info>(A(), s, true); },
       kImqSectionClassifier, {{0x01, 0x86, 0x02}, {0x83}}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<TrieCore> built(kind.make(kind.section));
    std::vector<int32_t> ids;
    for (const Bytes& b : kind.sequences) {
      IMQSequence q{b.data(), static_cast<uint32_t>(b.size())};
      ids.push_back(built->Insert(&q));
    }
    auto same_ids = [&](TrieCore& t) {
      for (size_t i = 0; i < kind.sequences.size(); ++i) {
        IMQSequence q{kind.sequences[i].data(), static_cast<uint32_t>(kind.sequences[i].size())};
        EXPECT_EQ(t.Search(&q), ids[i]) << i;
      }
    };
    const std::string path = OwnPath(kind.name);
    std::remove(path.c_str());
    ASSERT_EQ(built->SaveToFile(path.c_str()), 0);

    std::unique_ptr<TrieCore> from_file(kind.make(kind.section));
    ASSERT_EQ(from_file->LoadFromFile(path.c_str()), 0);
    EXPECT_TRUE(from_file->loaded());
    same_ids(*from_file);
    // The tree reads the file's section in place; saving it elsewhere keeps that open.
    const std::string copy = OwnPath(std::string(kind.name) + "_copy");
    std::remove(copy.c_str());
    ASSERT_EQ(from_file->SaveToFile(copy.c_str()), 0);
    same_ids(*from_file);
    // A failed load keeps the tree that was read.
    EXPECT_EQ(from_file->LoadFromFile(OwnPath("missing").c_str()), 4);
    std::unique_ptr<TrieCore> other_section(kind.make(kind.section + 1));
    EXPECT_EQ(other_section->LoadFromFile(copy.c_str()), 1);
    same_ids(*from_file);
    ASSERT_EQ(from_file->LoadFromFile(copy.c_str()), 0);
    same_ids(*from_file);

    fstorage* storage = fstorage_create(A());
    ASSERT_EQ(fstorage_connect_with_mode(storage, ZAQToUtf16(path).c_str(), 0, FSTORAGE_MODE_READ, nullptr), 0);
    std::unique_ptr<TrieCore> from_storage(kind.make(kind.section));
    ASSERT_EQ(from_storage->LoadFromStorage(storage), 0);
    same_ids(*from_storage);
    // A loaded tree takes insertions with fresh ids.
    const Bytes fresh = kind.sequences[0].size() > 4 ? Bytes{9, 0, 0, 0} : Bytes{0x85, 0x85, 0x85, 0x85, 0x85};
    IMQSequence q{fresh.data(), static_cast<uint32_t>(fresh.size())};
    EXPECT_EQ(from_storage->Insert(&q), static_cast<int32_t>(kind.sequences.size()) + 1);
    same_ids(*from_storage);
    from_storage.reset();
    fstorage_destroy(storage);
    from_file.reset();
    std::remove(path.c_str());
    std::remove(copy.c_str());
  }
}

// A base's section holds the tree after its 24-byte header; bytes that are no tree are refused.
TEST(ImqTrie, SectionOfABaseLoadsAndDamagedSectionsDoNot) {
  const std::string path = OwnPath("sections");
  std::remove(path.c_str());
  fstorage* storage = fstorage_create(A());
  ASSERT_EQ(fstorage_connect_with_mode(storage, ZAQToUtf16(path).c_str(), 770, FSTORAGE_MODE_READWRITE, nullptr), 0);
  fstorage_section* section = fstorage_section_create(storage, kImqSection10);
  CharTrie built(A(), kImqSection10, false);
  Insert(built, "aa10");
  Insert(built, "aa1033");
  const Bytes tree = Save(built);
  Bytes with_header = {0xAF, 0x76, 0x14, 0x19};
  with_header.resize(24);
  with_header.insert(with_header.end(), tree.begin(), tree.end());
  ASSERT_EQ(fstorage_section_set_data(section, with_header.data(), with_header.size()), 0);
  CharTrie from_base(A(), kImqSection10, false);
  ASSERT_EQ(from_base.LoadFromStorage(storage), 0);
  EXPECT_EQ(Find(from_base, "aa1033"), 2);

  const Bytes junk[] = {{1, 2, 3, 4, 5},
                        {0xAF, 0x76, 0x14, 0x19, 0, 0, 0, 0},  // a header cut short
                        Bytes(with_header.begin(), with_header.begin() + 30)};
  for (const Bytes& bytes : junk) {
    ASSERT_EQ(fstorage_section_set_data(section, bytes.data(), bytes.size()), 0);
    CharTrie t(A(), kImqSection10, false);
    EXPECT_EQ(t.LoadFromStorage(storage), 16) << bytes.size();
    EXPECT_FALSE(t.loaded());
  }
  CharTrie t(A(), kImqSection10, false);
  EXPECT_EQ(t.LoadFromStorage(nullptr), 1);
  fstorage_destroy(storage);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace imq
