// The shingles kernel over a normaliser that splits words at anything but letters, digits
// and bytes from 0x80 up. The expected values are the CRC-32 registers of the groups'
// bytes, so they hold for any normaliser that gives the same words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/content/shingles.h"
#include "engine/content/tests/word_split_normalizer.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

constexpr char kFox[] = "The quick brown fox jumps over the lazy dog";
// 31 words; CRC-16 mod 3 of the fox words: the 0, quick 0, brown 1, fox 2, jumps 0, over 1,
// lazy 0, dog 1.
constexpr char kPangrams[] =
    "Pack my box with five dozen liquor jugs, while the quick brown fox jumps over the lazy "
    "dog; sphinx of black quartz, judge my vow. How vexingly quick daft zebras jump!";

std::vector<uint32_t> Hashes(const shingles& r) {
  std::vector<uint32_t> out;
  for (int i = 0; i < r.num; ++i) out.push_back(r.sarr[i].hv);
  return out;
}

std::string RefText(const shingles& r, const chunk_ref* c) {
  return std::string(r.nt.ntxt + c->s_pos, static_cast<size_t>(c->e_pos - c->s_pos));
}

class ShinglesTest : public ::testing::Test {
 protected:
  shingles Request(int type, uint16_t version, int num_max = 0) {
    shingles r{};
    r.type = type;
    r.version = version;
    r.num_max = num_max;
    return r;
  }
  int Make(shingles& r, const char* text) {
    return shingles_make(allocator_.record(), &normalizer_, text, static_cast<int>(strlen(text)), &r);
  }
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }

  TrackingAllocator allocator_;
  WordSplitNormalizer normalizer_;
};

TEST(ShinglesChecksums, KnownVectors) {
  // CRC-16/CCITT-FALSE and the CRC-32 register before its final inversion.
  EXPECT_EQ(0x29B1, shingles_crc16("123456789", 9));
  EXPECT_EQ(0xFFFF, shingles_crc16("", 0));
  EXPECT_EQ(0x340BC6D9u, shingles_crc32_update(0xFFFFFFFFu, "123456789", 9));
  EXPECT_EQ(0x340BC6D9u,
            shingles_crc32_update(shingles_crc32_update(0xFFFFFFFFu, "1234", 4), "56789", 5));
  EXPECT_EQ(0xFFFFFFFFu, shingles_crc32_update(0xFFFFFFFFu, "", 0));
}

TEST_F(ShinglesTest, MethodDGroupsEndAtWordsWhoseHashDividesByThree) {
  shingles r = Request(2, 0);
  EXPECT_EQ(6, Make(r, kFox));
  EXPECT_EQ(3, r.version);  // 0 means 3 and is written back
  EXPECT_EQ(r.nt.chunks_used + 1, r.num_alloc);
  EXPECT_EQ((std::vector<uint32_t>{0xc3ba9219, 0x7238e128, 0x2afd497e, 0xa4b3411c, 0x1a5791ab,
                                   0x7ed3c682}),
            Hashes(r));
  // Each group is one reference from its first word's start to its last word's end, with the
  // sum of the words' source lengths.
  const char* texts[] = {"the", "quick", "brown fox jumps", "over the", "lazy", "dog"};
  const int olens[] = {3, 5, 13, 7, 4, 3};
  for (int i = 0; i < 6; ++i) {
    const chunk_ref* c = r.sarr[i].chunk;
    EXPECT_EQ(texts[i], RefText(r, c));
    EXPECT_EQ(olens[i], c->olen);
    EXPECT_EQ(nullptr, c->next);
  }
  EXPECT_EQ(0u, r.flags);
  shingles_free(allocator_.record(), &r);
  EXPECT_EQ(nullptr, r.sarr);
  EXPECT_EQ(0, r.type);
}

TEST_F(ShinglesTest, MethodDEveryWordAGroupEnd) {
  shingles r = Request(1, 1);  // type 1 version 1 is method D as well
  EXPECT_EQ(3, Make(r, "aag, AAK; aam!"));
  EXPECT_EQ((std::vector<uint32_t>{0xe69b29e7, 0xef2d65cc, 0x064ec0f9}), Hashes(r));
  shingles_free(allocator_.record(), &r);
}

TEST_F(ShinglesTest, MethodDLimit) {
  struct Case {
    int num_max;
    int made;
    uint32_t flags;
  };
  // Five group ends, then "dog" after the last one.
  const Case cases[] = {{2, 2, kShinglesTruncated}, {5, 5, kShinglesTruncated}, {6, 6, 0}};
  for (const Case& c : cases) {
    shingles r = Request(2, 3, c.num_max);
    EXPECT_EQ(c.made, Make(r, kFox)) << c.num_max;
    EXPECT_EQ(c.flags, r.flags) << c.num_max;
    EXPECT_EQ(0xc3ba9219u, r.sarr[0].hv);
    shingles_free(allocator_.record(), &r);
  }
}

TEST_F(ShinglesTest, MethodERunsOfAtLeastFourWords) {
  shingles r = Request(1, 3);
  EXPECT_EQ(6, Make(r, kPangrams));
  EXPECT_EQ(31 / 4 + 1, r.num_alloc);
  EXPECT_EQ((std::vector<uint32_t>{0x507956b0, 0x6a80666f, 0xb037b375, 0xb349963c, 0x75dfc600,
                                   0x492e8cb9}),
            Hashes(r));
  EXPECT_EQ("lazy dog sphinx of black", RefText(r, r.sarr[0].chunk));
  // The words left after the passes: "how" and " vexingly", two references, the second
  // beginning with the byte before its word.
  const chunk_ref* last = r.sarr[5].chunk;
  EXPECT_EQ("how", RefText(r, last));
  ASSERT_NE(nullptr, last->next);
  EXPECT_EQ(" vexingly", RefText(r, last->next));
  EXPECT_EQ(nullptr, last->next->next);
  EXPECT_EQ(shingles_crc32_update(0xFFFFFFFFu, "how vexingly", 12), r.sarr[5].hv);
  shingles_free(allocator_.record(), &r);
}

TEST_F(ShinglesTest, MethodEWithFewWordsIsOneShingle) {
  shingles r = Request(1, 2);
  EXPECT_EQ(1, Make(r, "Alpha, beta  gamma"));
  EXPECT_EQ(shingles_crc32_update(0xFFFFFFFFu, "alpha beta gamma", 16), r.sarr[0].hv);
  EXPECT_EQ(0xcba2bbbau, r.sarr[0].hv);
  shingles_free(allocator_.record(), &r);
}

TEST_F(ShinglesTest, MethodELimit) {
  shingles r = Request(1, 3, 2);
  EXPECT_EQ(2, Make(r, kPangrams));
  EXPECT_EQ(kShinglesTruncated, r.flags);
  EXPECT_EQ((std::vector<uint32_t>{0x507956b0, 0x6a80666f}), Hashes(r));
  shingles_free(allocator_.record(), &r);
}

TEST_F(ShinglesTest, TheSameWordsGiveTheSameGroupsElsewhere) {
  shingles a = Request(2, 3);
  shingles b = Request(2, 3);
  Make(a, kFox);
  Make(b, kPangrams);
  // "quick", "brown fox jumps", "over the" and "lazy" of 16 groups are shared: (16 - 4) / 16.
  const std::vector<uint32_t> ha = Hashes(a);
  std::vector<int> values(ha.begin(), ha.end());
  EXPECT_EQ(75000u, shingles_distance(&b, values.data(), static_cast<int>(values.size())));
  shingles_free(allocator_.record(), &a);
  shingles_free(allocator_.record(), &b);
}

TEST_F(ShinglesTest, NoWordsGiveNoShingles) {
  shingles r = Request(2, 3);
  EXPECT_EQ(0, Make(r, " ... !!! ,,, "));
  EXPECT_EQ(0, r.num);
  EXPECT_EQ(nullptr, r.sarr);
  shingles_free(allocator_.record(), &r);
}

TEST_F(ShinglesTest, BadRequests) {
  struct Case {
    int type;
    uint16_t version;
  };
  for (const Case c : {Case{3, 3}, Case{0, 1}, Case{1, 4}, Case{-1, 0}}) {
    shingles r = Request(c.type, c.version);
    EXPECT_EQ(-1, Make(r, kFox));
    EXPECT_EQ(nullptr, r.sarr);
    EXPECT_EQ(nullptr, r.nt.ntxt);
    EXPECT_EQ(c.version, r.version);
  }
  EXPECT_EQ(0, normalizer_.normalize_calls);
  // No plug-in; the skip bit leaves no text to work on.
  shingles r = Request(1, 3);
  EXPECT_EQ(-1, shingles_make(allocator_.record(), static_cast<txmorph_interface*>(nullptr),
                              kFox, 43, &r));
  EXPECT_EQ(-1, shingles_make(allocator_.record(), static_cast<const LoaderContext*>(nullptr),
                              kFox, 43, &r));
  LoaderContext empty{};
  EXPECT_EQ(-1, shingles_make(allocator_.record(), &empty, kFox, 43, &r));
  r.flags = kShinglesSkipNormalize;
  EXPECT_EQ(-1, Make(r, kFox));
  EXPECT_EQ(nullptr, r.sarr);
}

TEST_F(ShinglesTest, FoundThroughTheLoaderContext) {
  InterfaceItem item{&normalizer_, kInterfaceIdTxMorph};
  InterfaceItem* items[] = {&item};
  LoaderContext context{};
  context.items = items;
  context.item_count = 1;
  shingles r = Request(2, 3);
  EXPECT_EQ(6, shingles_make(allocator_.record(), &context, kFox, 43, &r));
  EXPECT_EQ(1, normalizer_.normalize_calls);
  shingles_free(allocator_.record(), &r);
}

TEST_F(ShinglesTest, FailedNormalisationFreesWhatItLeft) {
  normalizer_.fail_normalize = true;
  shingles r = Request(2, 3);
  EXPECT_EQ(0, Make(r, kFox));
  EXPECT_EQ(nullptr, r.nt.ntxt);
}

TEST(ShinglesAllocation, NoMemoryForTheShingleArray) {
  FailingAllocator allocator;
  WordSplitNormalizer normalizer;
  for (int type : {1, 2}) {
    shingles r{};
    r.type = type;
    r.version = 3;
    // The double makes three blocks; the fourth request is the shingle array.
    allocator.FailNth(4);
    EXPECT_EQ(-1, shingles_make(allocator, &normalizer, kFox, 43, &r));
    EXPECT_EQ(nullptr, r.sarr);
    EXPECT_EQ(0, r.num);
    shingles_free(allocator, &r);
    EXPECT_EQ(0u, allocator.live_blocks());
  }
}

class ShinglesDistanceTest : public ::testing::Test {
 protected:
  void Fill(int count) {
    table_.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) table_[static_cast<size_t>(i)].hv = 1000u + static_cast<uint32_t>(i);
    record_.sarr = table_.data();
    record_.num = count;
  }
  std::vector<int> Values(int first, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(1000 + first + i);
    return v;
  }
  uint64_t Distance(const std::vector<int>& v) {
    return shingles_distance(&record_, v.data(), static_cast<int>(v.size()));
  }
  std::vector<shingle> table_;
  shingles record_{};
};

TEST_F(ShinglesDistanceTest, TenHashes) {
  Fill(10);
  EXPECT_EQ(0u, Distance(Values(0, 10)));
  EXPECT_EQ(100000u, Distance(Values(10, 10)));
  EXPECT_EQ(50000u, Distance(Values(0, 5)));
  EXPECT_EQ(100000u, Distance({}));
  // The longer list sets the scale; a repeated value matches one entry only.
  EXPECT_EQ(50000u, Distance(Values(0, 20)));
  EXPECT_EQ(90000u, Distance({1000, 1000, 1000}));
}

TEST_F(ShinglesDistanceTest, OnlyTheFirstHundredCount) {
  Fill(150);
  EXPECT_EQ(0u, Distance(Values(0, 100)));
  EXPECT_EQ(100000u, Distance(Values(100, 50)));
}

TEST_F(ShinglesDistanceTest, EmptyOnBothSidesAndZeroHashes) {
  EXPECT_EQ(100000u, Distance({}));
  Fill(2);
  table_[0].hv = 0;  // a zero hash never matches
  EXPECT_EQ(50000u, Distance({0, 1001}));
  EXPECT_EQ(100000u, shingles_distance(&record_, nullptr, 5));
}

}  // namespace
