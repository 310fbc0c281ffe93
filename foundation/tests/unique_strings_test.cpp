#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "foundation/containers/strings_hash.h"
#include "foundation/containers/unique_strings_buffer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The buffer's strings with their values, in the hash's order.
std::vector<std::string> Entries(const UniqueStringsBuffer& u) {
  std::vector<std::string> out;
  StringsHash::Cursor cursor;
  const char* text;
  int64_t value;
  while (u.hash().Next(&cursor, &text, &value)) out.push_back(std::string(text) + "=" + std::to_string(value));
  return out;
}

TEST(StringsHash, BuiltinHashAndBuckets) {
  // Values worked out by hand from the definition: little-endian words XORed, times
  // 0x9CCF931A; the bucket of a 1024-bucket table is the top 10 bits.
  struct Case {
    const char* text;
    uint32_t hash;
    uint32_t bucket;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"a", 0x6aa6bcda, 426},
      {"ab", 0xe0f6b0da, 899},
      {"abc", 0xc404b0da, 784},
      {"abcd", 0xec04b0da, 944},
      {"abcde", 0xf49c4068, 978},
      {"Subject", 0x52a9437c, 330},
      {"UniqueStringsBuffer", 0x89a5ce36, 550},
      {"message_size", 0x066dd7e6, 25},
  };
  StringsHash h(nullptr, 10, nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(c.hash, StringsHash::BuiltinHash(c.text)) << c.text;
    EXPECT_EQ(c.bucket, h.BucketOf(c.text)) << c.text;
  }
  // A user hash gives the bucket by its low bits.
  StringsHash user(nullptr, 4, nullptr, nullptr, [](const char*) -> uint32_t { return 0x1234; });
  EXPECT_EQ(4u, user.BucketOf("anything"));
  EXPECT_EQ(16u, user.bucket_count());
}

// One bucket, so that every entry after the first goes to the side array.
class OneBucket : public ::testing::Test {
 protected:
  std::vector<std::string> Walk() {
    std::vector<std::string> out;
    StringsHash::Cursor cursor;
    const char* text;
    int64_t value;
    while (hash_.Next(&cursor, &text, &value))
      out.push_back(std::string(text) + "=" + std::to_string(value));
    return out;
  }
  FailingAllocator fa_;
  StringsHash hash_{fa_, 0, nullptr};
  std::vector<std::string> keys_ = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
};

TEST_F(OneBucket, InsertFindRemoveAndWalk) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    EXPECT_EQ(i + 1, hash_.Insert(keys_[i].c_str(), static_cast<int64_t>(i)));
  }
  EXPECT_EQ(10u, hash_.BucketSize(0));
  int64_t handle, value;
  ASSERT_TRUE(hash_.FindNth("k7", 0, &handle, &value));
  EXPECT_EQ(7, value);
  EXPECT_EQ(reinterpret_cast<int64_t>(keys_[7].c_str()), handle);
  EXPECT_FALSE(hash_.FindNth("k7", 1, &handle, &value));
  EXPECT_FALSE(hash_.FindNth("zz", 0, &handle, &value));

  // Removing the entry in place brings up the first side entry.
  EXPECT_EQ(1, hash_.Remove("k0"));
  EXPECT_EQ(0, hash_.Remove("k0"));
  EXPECT_EQ((std::vector<std::string>{"k1=1", "k2=2", "k3=3", "k4=4", "k5=5", "k6=6", "k7=7",
                                      "k8=8", "k9=9"}),
            Walk());
  // A freed slot below the highest one is not reused; the next entry goes at the end.
  EXPECT_EQ(1, hash_.Remove("k4"));
  EXPECT_EQ(9u, hash_.Insert(keys_[0].c_str(), 100));
  EXPECT_EQ((std::vector<std::string>{"k1=1", "k2=2", "k3=3", "k5=5", "k6=6", "k7=7", "k8=8",
                                      "k9=9", "k0=100"}),
            Walk());
  // Emptying the side array from the top lets the next entry take slot 0 again.
  for (const char* k : {"k0", "k9", "k8", "k7", "k6", "k5", "k3", "k2"})
    EXPECT_EQ(1, hash_.Remove(k));
  EXPECT_EQ((std::vector<std::string>{"k1=1"}), Walk());
  EXPECT_EQ(2u, hash_.Insert(keys_[5].c_str(), 55));
  EXPECT_EQ((std::vector<std::string>{"k1=1", "k5=55"}), Walk());
}

TEST_F(OneBucket, DuplicateKeys) {
  EXPECT_EQ(1u, hash_.Insert(keys_[1].c_str(), 1));
  EXPECT_EQ(2u, hash_.Insert(keys_[1].c_str(), 2));
  int64_t value;
  ASSERT_TRUE(hash_.FindNth("k1", 1, nullptr, &value));
  EXPECT_EQ(2, value);
  EXPECT_EQ(1, hash_.Remove("k1"));
  EXPECT_FALSE(hash_.FindNth("k1", 1, nullptr, &value));
  ASSERT_TRUE(hash_.FindNth("k1", 0, nullptr, &value));
  EXPECT_EQ(2, value);
  // Update keeps one entry with the new value.
  hash_.Insert(keys_[1].c_str(), 3);
  hash_.Insert(keys_[1].c_str(), 4);
  EXPECT_TRUE(hash_.Update("k1", 9));
  EXPECT_EQ((std::vector<std::string>{"k1=9"}), Walk());
  EXPECT_FALSE(hash_.Update("zz", 1));
}

TEST_F(OneBucket, RemoveValueTakesOnlyThatEntry) {
  // k1=1 in place, then k1=2, k2=3, k1=4 in the side array.
  hash_.Insert(keys_[1].c_str(), 1);
  hash_.Insert(keys_[1].c_str(), 2);
  hash_.Insert(keys_[2].c_str(), 3);
  hash_.Insert(keys_[1].c_str(), 4);
  EXPECT_EQ(0, hash_.RemoveValue("k1", 3));  // the value belongs to another key
  EXPECT_EQ(0, hash_.RemoveValue("k9", 1));
  EXPECT_EQ(1, hash_.RemoveValue("k1", 4));
  EXPECT_EQ((std::vector<std::string>{"k1=1", "k1=2", "k2=3"}), Walk());
  EXPECT_EQ(1, hash_.RemoveValue("k1", 1));  // in place: the next entry moves up
  EXPECT_EQ((std::vector<std::string>{"k1=2", "k2=3"}), Walk());
}

TEST_F(OneBucket, FailedGrowthLeavesTheBucketAsItWas) {
  for (size_t i = 0; i < 9; ++i) ASSERT_NE(0u, hash_.Insert(keys_[i].c_str(), 1));
  const auto before = Walk();
  const size_t blocks = fa_.live_blocks();
  fa_.FailNth(1);  // the side array is full (8 slots) and must grow
  EXPECT_EQ(0u, hash_.Insert(keys_[9].c_str(), 1));
  EXPECT_EQ(before, Walk());
  EXPECT_EQ(blocks, fa_.live_blocks());
  EXPECT_EQ(10u, hash_.Insert(keys_[9].c_str(), 1));
}

TEST(StringsHash, ResetAndFree) {
  FailingAllocator fa;
  {
    StringsHash h(fa, 2, nullptr);
    static const char* texts[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    for (const char* t : texts) h.Insert(t, 1);
    h.Reset();
    StringsHash::Cursor cursor;
    EXPECT_FALSE(h.Next(&cursor, nullptr, nullptr));
    EXPECT_EQ(1u, fa.live_blocks());  // the table only
    h.Free();
    EXPECT_EQ(0u, h.Insert("a", 1));
    EXPECT_EQ(0u, fa.live_blocks());
    h.Init();
    EXPECT_EQ(1u, h.Insert("a", 1));
    fa.FailNth(1);
    EXPECT_THROW(StringsHash(fa, 4, nullptr), ZAQErrorException);
  }
  EXPECT_EQ(0u, fa.live_blocks());
}

// Blocks full of 0xA5, as a reused heap block may be: the table is not zeroed, so nothing may
// be read from a bucket the table has not written.
const ZAQAllocator* DirtyAllocator() {
  static const ZAQAllocator record{
      [](void*, size_t size) -> void* {
        void* block = std::malloc(size != 0 ? size : 1);
        if (block != nullptr) std::memset(block, 0xA5, size);
        return block;
      },
      [](void*, void* block, size_t size) { return std::realloc(block, size != 0 ? size : 1); },
      [](void*, void* block) { std::free(block); }, nullptr};
  return &record;
}

TEST(StringsHash, DirtyTableReadsEmptyAndResetEmptiesIt) {
  StringsHash h(DirtyAllocator(), 10, nullptr);
  auto walk = [&h] {
    std::vector<std::string> out;
    StringsHash::Cursor cursor;
    const char* text;
    int64_t value;
    while (h.Next(&cursor, &text, &value))
      out.push_back(std::string(text) + "=" + std::to_string(value));
    return out;
  };
  EXPECT_TRUE(walk().empty());
  for (uint32_t b = 0; b < h.bucket_count(); ++b) ASSERT_EQ(0u, h.BucketSize(b)) << b;
  int64_t value = 0;
  EXPECT_FALSE(h.FindNth("a", 0, nullptr, &value));
  EXPECT_EQ(0, h.Remove("a"));
  EXPECT_FALSE(h.Update("a", 1));

  // Texts spread over many buckets, some sharing one; the walk is in bucket order.
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(std::string("t").append(std::to_string(i)));
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_NE(0u, h.Insert(texts[i].c_str(), static_cast<int64_t>(i)));
  std::vector<std::string> walked = walk();
  ASSERT_EQ(texts.size(), walked.size());
  uint32_t last = 0;
  for (const std::string& entry : walked) {
    const std::string text = entry.substr(0, entry.find('='));
    EXPECT_LE(last, h.BucketOf(text.c_str())) << text;
    last = h.BucketOf(text.c_str());
  }
  ASSERT_TRUE(h.FindNth("t77", 0, nullptr, &value));
  EXPECT_EQ(77, value);

  // After a reset the buckets used before read empty; the table is used again from there.
  h.Reset();
  EXPECT_TRUE(walk().empty());
  EXPECT_FALSE(h.FindNth("t77", 0, nullptr, &value));
  EXPECT_EQ(0u, h.BucketSize(h.BucketOf("t77")));
  EXPECT_EQ(1u, h.Insert(texts[5].c_str(), 50));
  EXPECT_EQ((std::vector<std::string>{"t5=50"}), walk());
  EXPECT_EQ(1, h.Remove("t5"));
  EXPECT_TRUE(walk().empty());
}

// Fills a one-bucket hash with texts and values on the heap that only the hash points to.
[[maybe_unused]] __attribute__((noinline)) void InsertHeapEntries(StringsHash& h, int count) {
  for (int i = 0; i < count; ++i) {
    char* text = static_cast<char*>(std::malloc(16));
    std::snprintf(text, 16, "key%d", i);
    ASSERT_NE(0u, h.Insert(text, reinterpret_cast<int64_t>(std::malloc(24))));
  }
}

[[maybe_unused]] __attribute__((noinline)) void FreeHeapEntries(StringsHash& h) {
  std::vector<std::pair<const char*, int64_t>> entries;
  StringsHash::Cursor cursor;
  const char* text;
  int64_t value;
  while (h.Next(&cursor, &text, &value)) entries.emplace_back(text, value);
  h.Free();
  for (const auto& [t, v] : entries) {
    std::free(const_cast<char*>(t));
    std::free(reinterpret_cast<void*>(v));
  }
}

// Keys and values are often pointers to live blocks (the result headers keep both so): the
// leak checker, which reads only aligned words, must find them in the side array too.
TEST(StringsHash, PointersInTheSideArrayKeepTheirBlocksReachable) {
#if defined(__SANITIZE_ADDRESS__)
  StringsHash h(nullptr, 0, nullptr);
  InsertHeapEntries(h, 20);
  ASSERT_EQ(20u, h.BucketSize(0));
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
  FreeHeapEntries(h);
#else
  GTEST_SKIP() << "needs the leak checker";
#endif
}

TEST(UniqueStringsBuffer, OffsetsAndValues) {
  FailingAllocator fa;
  UniqueStringsBuffer u(fa);
  EXPECT_STREQ("UniqueStringsBuffer", u.pool());
  EXPECT_EQ(20u, u.used_size());
  EXPECT_EQ(4096u, u.pool_capacity());
  EXPECT_EQ(1u, u.string_count());

  EXPECT_EQ(20, u.Add("alpha", 1));
  EXPECT_EQ(26, u.Add("b", 2));
  EXPECT_EQ(28, u.Add("", 3));
  EXPECT_EQ(20, u.Add("alpha", 4));  // stored: same offset, first value kept
  int64_t offset, value;
  ASSERT_TRUE(u.Find("alpha", &offset, &value));
  EXPECT_EQ(20, offset);
  EXPECT_EQ(1, value);
  EXPECT_EQ(20, u.Set("alpha", 5));
  ASSERT_TRUE(u.Find("alpha", &offset, &value));
  EXPECT_EQ(5, value);
  EXPECT_EQ(29, u.Set("new", 6));
  EXPECT_FALSE(u.Find("missing", &offset, &value));
  // The sentinel is not a stored string.
  EXPECT_FALSE(u.Find("UniqueStringsBuffer", &offset, &value));
  EXPECT_EQ(-1, u.Add(nullptr, 1));
  EXPECT_STREQ("b", u.Item(26));
  EXPECT_EQ(nullptr, u.Item(33));
  EXPECT_EQ(nullptr, u.Item(-1));
  // A string taken from the pool itself.
  EXPECT_EQ(33, u.Add(u.Item(21), 7));
  EXPECT_STREQ("lpha", u.Item(33));
  EXPECT_TRUE(u.Remove("b"));
  EXPECT_FALSE(u.Find("b", &offset, &value));
  EXPECT_FALSE(u.Remove("b"));
}

TEST(UniqueStringsBuffer, KeyAccessor) {
  UniqueStringsBuffer u(nullptr);
  u.Add("text", 1);
  UniqueStringsBuffer::ThisStringsHashKeysAccessor accessor(&u);
  EXPECT_STREQ("text", accessor.KeyText(20));
  EXPECT_STREQ("UniqueStringsBuffer", accessor.KeyText(0));
  EXPECT_EQ(nullptr, accessor.KeyText(25));
  EXPECT_EQ(nullptr, accessor.KeyText(-3));
  EXPECT_EQ(20, accessor.KeyHandle(u.pool() + 20));
  EXPECT_EQ(-1, accessor.KeyHandle("text"));
  EXPECT_EQ(-1, accessor.KeyHandle(u.pool() + 25));
}

TEST(UniqueStringsBuffer, PoolGrowth) {
  FailingAllocator fa;
  UniqueStringsBuffer u(fa);
  std::string big(5000, 'x');
  EXPECT_EQ(20, u.AppendBytes(big.data(), big.size()));
  EXPECT_EQ(8192u, u.pool_capacity());
  EXPECT_EQ(5020u, u.used_size());
  EXPECT_EQ(8192u, fa.size_of(u.pool()));
  EXPECT_EQ(5020, u.AppendBytes(nullptr, 3172));  // exactly full
  EXPECT_EQ(8192u, u.pool_capacity());
  EXPECT_EQ(8192, u.AppendBytes(nullptr, 1));
  EXPECT_EQ(12288u, u.pool_capacity());
  EXPECT_EQ(0, u.pool()[12287]);
  EXPECT_EQ(4u, u.string_count());

  // A first allocation of at least the initial size: the next multiple of the step above it.
  u.FreePool();
  EXPECT_EQ(0u, u.pool_capacity());
  EXPECT_EQ(0, u.AppendBytes(nullptr, 4096));
  EXPECT_EQ(8192u, u.pool_capacity());
  u.FreePool();
  EXPECT_EQ(0, u.AppendBytes("ab", 2));
  EXPECT_EQ(4096u, u.pool_capacity());

  // Emptying releases a pool above the keep limit and starts again with the sentinel.
  u.AppendBytes(big.data(), big.size());
  EXPECT_EQ(0u, u.Clear());
  EXPECT_EQ(4096u, u.pool_capacity());
  EXPECT_EQ(20u, u.used_size());
  EXPECT_EQ(20, u.Add("again", 1));
}

// A small first pool grows by the usual steps, keeps its offsets and zero tail, and comes
// back small after a Clear that released it.
TEST(UniqueStringsBuffer, GrowthFromASmallFirstPool) {
  FailingAllocator fa;
  UniqueStringsBuffer u(fa, nullptr, 6, 64);
  EXPECT_EQ(64u, u.pool_capacity());
  EXPECT_EQ(64u, fa.size_of(u.pool()));
  EXPECT_EQ(20, u.Add("first-text-of-forty-bytes-in-the-pool", 1));  // 58 bytes used
  EXPECT_EQ(64u, u.pool_capacity());
  EXPECT_EQ(58, u.Add("second", 2));
  EXPECT_EQ(4096u, u.pool_capacity());
  EXPECT_EQ(0, u.pool()[4095]);
  EXPECT_STREQ("first-text-of-forty-bytes-in-the-pool", u.Item(20));
  int64_t offset, value;
  ASSERT_TRUE(u.Find("second", &offset, &value));
  EXPECT_EQ(58, offset);
  EXPECT_EQ(2, value);
  // Within the keep limit the grown pool stays through a Clear.
  EXPECT_EQ(0u, u.Clear());
  EXPECT_EQ(4096u, u.pool_capacity());
  EXPECT_EQ(20u, u.used_size());
  std::string big(5000, 'z');
  EXPECT_EQ(20, u.Add(big.c_str(), 3));
  EXPECT_EQ(8192u, u.pool_capacity());
  EXPECT_EQ(0u, u.Clear());
  EXPECT_EQ(64u, u.pool_capacity());
  EXPECT_STREQ("UniqueStringsBuffer", u.pool());
}

// Pool growth, side-array growth and construction fail in turn: nothing changes or leaks.
TEST(UniqueStringsBuffer, FailuresChangeNothing) {
  FailingAllocator fa;
  {
    UniqueStringsBuffer u(fa);
    std::string big(4070, 'y');
    ASSERT_EQ(20, u.Add(big.c_str(), 1));
    const uint64_t used = u.used_size(), count = u.string_count();
    const size_t blocks = fa.live_blocks();
    fa.FailNth(1);
    EXPECT_EQ(-1, u.Add("does not fit", 2));
    EXPECT_EQ(used, u.used_size());
    EXPECT_EQ(count, u.string_count());
    EXPECT_EQ(blocks, fa.live_blocks());
    int64_t offset;
    EXPECT_FALSE(u.Find("does not fit", &offset, nullptr));

    // Fill one bucket's side array (8 slots), then make its growth fail: the appended text
    // is taken back out of the pool.
    StringsHash probe(nullptr, 10, nullptr);
    std::vector<std::string> same_bucket;
    for (int i = 0; same_bucket.size() < 10; ++i) {
      std::string t = std::string("s").append(std::to_string(i));
      if (probe.BucketOf(t.c_str()) == probe.BucketOf("s0")) same_bucket.push_back(t);
    }
    for (int i = 0; i < 9; ++i) ASSERT_GE(u.Add(same_bucket[static_cast<size_t>(i)].c_str(), i), 0);
    const uint64_t used2 = u.used_size(), count2 = u.string_count();
    const size_t blocks2 = fa.live_blocks();
    fa.FailNth(1);
    EXPECT_EQ(-1, u.Add(same_bucket[9].c_str(), 9));
    EXPECT_EQ(used2, u.used_size());
    EXPECT_EQ(count2, u.string_count());
    EXPECT_EQ(0, u.pool()[used2]);
    EXPECT_EQ(blocks2, fa.live_blocks());
    EXPECT_GE(u.Add(same_bucket[9].c_str(), 9), 0);
  }
  EXPECT_EQ(0u, fa.live_blocks());
  for (uint64_t n = 1; n <= 2; ++n) {
    fa.FailNth(n);
    try {
      UniqueStringsBuffer u(fa);
      FAIL() << "no throw at request " << n;
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(3, e.code());
    }
    EXPECT_EQ(0u, fa.live_blocks());
  }
}

// A copy holds the source's strings at the same offsets with the same values, side arrays and
// a grown pool included, and is a store of its own from then on.
TEST(UniqueStringsBuffer, CopyFromAFreshBuffer) {
  FailingAllocator fa;
  // Two buckets: most texts go to a side array. A first pool of 64 bytes must grow for them.
  UniqueStringsBuffer source(fa, nullptr, 1, 64);
  for (int i = 0; i < 12; ++i) ASSERT_GE(source.Add(("text-" + std::to_string(i)).c_str(), i), 0);
  const std::string big(5000, 'q');
  ASSERT_GE(source.Add(big.c_str(), 99), 0);

  UniqueStringsBuffer copy(fa, nullptr, 1, 64);
  ASSERT_TRUE(copy.CopyFrom(source));
  EXPECT_EQ(Entries(source), Entries(copy));
  EXPECT_EQ(source.used_size(), copy.used_size());
  EXPECT_EQ(source.string_count(), copy.string_count());
  EXPECT_EQ(0, std::memcmp(source.pool(), copy.pool(), source.used_size()));
  EXPECT_EQ(0, copy.pool()[copy.pool_capacity() - 1]);
  int64_t offset, value, source_offset;
  ASSERT_TRUE(copy.Find("text-7", &offset, &value));
  ASSERT_TRUE(source.Find("text-7", &source_offset, nullptr));
  EXPECT_EQ(source_offset, offset);
  EXPECT_EQ(7, value);

  // Changes to the copy stay in the copy.
  EXPECT_GE(copy.Set("text-7", 70), 0);
  EXPECT_TRUE(copy.Remove("text-3"));
  EXPECT_GE(copy.Add("only-in-the-copy", 1), 0);
  ASSERT_TRUE(source.Find("text-7", nullptr, &value));
  EXPECT_EQ(7, value);
  EXPECT_TRUE(source.Find("text-3", nullptr, nullptr));
  EXPECT_FALSE(source.Find("only-in-the-copy", nullptr, nullptr));

  // Only a buffer that holds nothing yet, with a hash of the same size, takes a copy.
  EXPECT_FALSE(copy.CopyFrom(source));
  UniqueStringsBuffer other_size(fa, nullptr, 2, 64);
  EXPECT_FALSE(other_size.CopyFrom(source));
  EXPECT_EQ(1u, other_size.string_count());

  // A side array that cannot be had leaves the buffer as it was, leaking nothing.
  const size_t blocks = fa.live_blocks();
  {
    UniqueStringsBuffer failing(fa, nullptr, 1, 8192);
    fa.FailNth(1);
    EXPECT_FALSE(failing.CopyFrom(source));
    EXPECT_EQ(1u, failing.string_count());
    EXPECT_EQ(sizeof UniqueStringsBuffer::kSentinel, failing.used_size());
    EXPECT_TRUE(Entries(failing).empty());
    EXPECT_TRUE(failing.CopyFrom(source));
    EXPECT_EQ(Entries(source), Entries(failing));
  }
  EXPECT_EQ(blocks, fa.live_blocks());
}

// A buffer that holds the sentinel alone is cleared without a request to the allocator; one
// that held more, or whose texts were removed, is emptied as before.
TEST(UniqueStringsBuffer, ClearOfAnEmptyBufferNeedsNoMemory) {
  FailingAllocator fa;
  UniqueStringsBuffer u(fa, nullptr, 2, 64);
  fa.FailFrom(1);
  EXPECT_EQ(0u, u.Clear());
  EXPECT_EQ(0u, u.Clear());
  fa.Disarm();
  EXPECT_EQ(20, u.Add("text", 1));
  EXPECT_TRUE(u.Remove("text"));
  EXPECT_EQ(0u, u.Clear());
  EXPECT_EQ(1u, u.string_count());
  EXPECT_EQ(20u, u.used_size());
  EXPECT_FALSE(u.Find("text", nullptr, nullptr));
  EXPECT_EQ(0, u.pool()[20]);
  EXPECT_EQ(20, u.Add("other", 2));
  EXPECT_STREQ("other", u.Item(20));
}

// Clearing and copying in one step ends as Clear then CopyFrom would, whatever the buffer held
// before (more, fewer or other side arrays, a longer pool); a side array that cannot be had
// leaves it cleared, leaking nothing.
TEST(UniqueStringsBuffer, ClearAndCopyEndsAsClearThenCopy) {
  FailingAllocator fa;
  auto fill = [](UniqueStringsBuffer& u, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) ASSERT_GE(u.Add((prefix + std::to_string(i)).c_str(), i), 0);
  };
  // Two buckets: most texts go to side arrays, whose sizes follow the number of texts.
  UniqueStringsBuffer source(fa, nullptr, 1, 64);
  fill(source, "text-", 12);
  UniqueStringsBuffer empty_source(fa, nullptr, 1, 64);
  struct Case {
    const char* before;  // what the buffer held
    int count;
    const UniqueStringsBuffer* from;
  };
  const Case cases[] = {
      {"", 0, &source},           // nothing yet
      {"text-", 12, &source},     // the same texts (the copy of the last message)
      {"other-", 30, &source},    // more side arrays and a longer pool
      {"x", 3, &source},          // fewer
      {"other-", 30, &empty_source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + std::to_string(c.count));
    UniqueStringsBuffer expected(fa, nullptr, 1, 64);
    UniqueStringsBuffer fused(fa, nullptr, 1, 64);
    fill(expected, c.before, c.count);
    fill(fused, c.before, c.count);
    ASSERT_EQ(0u, expected.Clear());
    ASSERT_TRUE(expected.CopyFrom(*c.from));
    bool copied = false;
    ASSERT_EQ(0u, fused.ClearAndCopy(*c.from, &copied));
    EXPECT_TRUE(copied);
    EXPECT_EQ(Entries(expected), Entries(fused));
    EXPECT_EQ(expected.used_size(), fused.used_size());
    EXPECT_EQ(expected.string_count(), fused.string_count());
    // The bytes past the used ones are zero, as a cleared pool's.
    for (uint64_t i = 0; i < fused.pool_capacity(); ++i) {
      ASSERT_EQ(i < fused.used_size() ? expected.pool()[i] : 0, fused.pool()[i]) << i;
    }
    // A store of its own from then on.
    EXPECT_GE(fused.Set("text-4", 40), 0);
    EXPECT_GE(fused.Add("later", 1), 0);
    int64_t value = 0;
    if (c.from == &source) {
      ASSERT_TRUE(source.Find("text-4", nullptr, &value));
      EXPECT_EQ(4, value);
    }
    EXPECT_FALSE(c.from->Find("later", nullptr, nullptr));
  }

  // A hash of another size takes no copy and is left cleared.
  UniqueStringsBuffer other_size(fa, nullptr, 2, 64);
  fill(other_size, "y", 5);
  bool copied = true;
  EXPECT_EQ(0u, other_size.ClearAndCopy(source, &copied));
  EXPECT_FALSE(copied);
  EXPECT_EQ(1u, other_size.string_count());
  EXPECT_TRUE(Entries(other_size).empty());

  // The pool must grow (the first request), then side arrays be allocated: the first that
  // cannot be had leaves the buffer cleared and every block it held freed.
  const size_t blocks = fa.live_blocks();
  for (uint64_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    {
      UniqueStringsBuffer failing(fa, nullptr, 1, 64);
      fill(failing, "z", 3);
      fa.FailNth(n);
      copied = true;
      EXPECT_EQ(0u, failing.ClearAndCopy(source, &copied));
      fa.Disarm();
      EXPECT_FALSE(copied);
      EXPECT_EQ(1u, failing.string_count());
      EXPECT_EQ(sizeof UniqueStringsBuffer::kSentinel, failing.used_size());
      EXPECT_TRUE(Entries(failing).empty());
      EXPECT_EQ(0u, failing.ClearAndCopy(source, &copied));
      EXPECT_TRUE(copied);
      EXPECT_EQ(Entries(source), Entries(failing));
    }
    EXPECT_EQ(blocks, fa.live_blocks());
  }
}

}  // namespace
