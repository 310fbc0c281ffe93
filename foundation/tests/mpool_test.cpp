/*
 * Exercises the memory pool through its calls and by reading its chunk list directly. The fixture
 * owns one pool over an allocator that counts its live blocks and can be told to fail. Tests
 * allocate, free, grow or reset, then compare bump positions, chunk sizes and free-list heads with
 * worked values, while bad frees and damaged lists are recognised by captured log lines. After a
 * test the pool is destroyed and the allocator must hold nothing, so a leak shows up there.
 */
#include "foundation/mpool/mpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"

namespace {

// A new chunk goes to the head of the list, so pool->chunks is the newest one and the walk ends at
// the first chunk made.
size_t ChunkCount(const mpool* pool) {
  size_t n = 0;
  for (const mpool_chunk* c = pool->chunks; c != nullptr; c = c->next) ++n;
  return n;
}
size_t DataSize(const mpool_chunk* c) { return static_cast<size_t>(c->end - c->start); }
// Bytes handed out by bumping, headers included. Freeing a block does not lower it; a reset brings
// it back to 0.
size_t Used(const mpool_chunk* c) { return static_cast<size_t>(c->bump - c->start); }

// The text must start with the indication and also name the pool's source file, so an indication
// raised elsewhere does not count.
bool HasIndication(LogCapture& log) {
  for (const auto& line : log.lines()) {
    if (line.text.find(u"ZAQ_ERROR_INDICATION at ") == 0 &&
        line.text.find(u"lib/mpool/mpool.cpp") != std::u16string::npos) {
      return true;
    }
  }
  return false;
}

class MpoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after tests that never set pool_ too, so it relies on mpool_destroy accepting null. The
    // block count is read only after the destroy.
    mpool_destroy(pool_);
    EXPECT_EQ(alloc_.live_blocks(), 0u);
  }
  // Overwrites pool_ without destroying what it held, so a test that makes a second pool must
  // destroy the first one itself.
  mpool* Make(size_t size, const char* name = "test pool") {
    pool_ = mpool_create(alloc_, size, name);
    return pool_;
  }
  FailingAllocator alloc_;
  mpool* pool_ = nullptr;
};

// A block is the request plus a 16-byte header, rounded up to 8: 17 gives 33, then 40. A request
// of 0 is the exception and takes 32, the same as a request of 16.
TEST_F(MpoolTest, BlockSizesRoundToEightWithTheHeader) {
  struct Case {
    size_t request, block;
  } cases[] = {{0, 32}, {1, 24}, {8, 24}, {9, 32}, {16, 32}, {17, 40}, {24, 40}, {40, 56}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(mpool_block_size(c.request), c.block);
    ASSERT_NE(Make(4096), nullptr);
    ASSERT_NE(mpool_alloc(pool_, c.request), nullptr);
    EXPECT_EQ(Used(pool_->chunks), c.block);
    mpool_destroy(pool_);
    pool_ = nullptr;
  }
  // Adding the header and rounding would wrap around here, and 0 reports that no block size
  // exists.
  EXPECT_EQ(mpool_block_size(SIZE_MAX - 8), 0u);
}

// Two 16-byte requests take 32 bytes each and fill the 64-byte chunk exactly, so the third one
// forces a chunk of 2 * 64 = 128. The 1000-byte request needs 1016, more than 2 * 128, and fills
// its chunk completely.
TEST_F(MpoolTest, GrowsByTwiceTheNewestChunk) {
  ASSERT_NE(Make(64), nullptr);
  void* a = mpool_alloc(pool_, 16);
  void* b = mpool_alloc(pool_, 16);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 32);
  EXPECT_EQ(ChunkCount(pool_), 1u);
  ASSERT_NE(mpool_alloc(pool_, 16), nullptr);
  ASSERT_EQ(ChunkCount(pool_), 2u);
  EXPECT_EQ(DataSize(pool_->chunks), 128u);
  // A request larger than twice the newest chunk gets a chunk of its own size.
  ASSERT_NE(mpool_alloc(pool_, 1000), nullptr);
  EXPECT_EQ(DataSize(pool_->chunks), 1016u);
  // Room left in an older chunk is still bumped before a new chunk is made.
  ASSERT_NE(mpool_alloc(pool_, 16), nullptr);
  EXPECT_EQ(ChunkCount(pool_), 3u);
}

TEST_F(MpoolTest, FreedBlocksAreReusedWholeWhenLargeEnough) {
  ASSERT_NE(Make(4096), nullptr);
  void* a = mpool_alloc(pool_, 24);  // block of 40
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xAB, 24);
  mpool_free(pool_, a);
  // The freed block of 40 is too small for 56, so it must stay on the list for the next request
  // that fits.
  void* bigger = mpool_alloc(pool_, 40);  // needs 56
  EXPECT_NE(bigger, a);
  EXPECT_EQ(mpool_alloc(pool_, 24), a);
  // The free list is empty again: the next one bumps.
  EXPECT_NE(mpool_alloc(pool_, 1), a);
}

TEST_F(MpoolTest, BadFreesAreLoggedAndChangeNothing) {
  LogCapture log;
  ASSERT_NE(Make(4096), nullptr);
  void* a = mpool_alloc(pool_, 8);
  void* b = mpool_alloc(pool_, 8);
  mpool_free(pool_, a);
  EXPECT_FALSE(HasIndication(log));
  // The head is kept to show that the rejected frees below leave the list as it was.
  unsigned char* head = pool_->chunks->free_list;
  mpool_free(pool_, a);
  EXPECT_TRUE(HasIndication(log));
  EXPECT_EQ(pool_->chunks->free_list, head);

  int outside = 0;
  // A new capture for each bad free keeps an earlier indication from satisfying the check.
  LogCapture log2;
  mpool_free(pool_, &outside);
  EXPECT_TRUE(HasIndication(log2));
  LogCapture log3;
  mpool_free(pool_, static_cast<char*>(b) + 4);  // inside a block, no header there
  EXPECT_TRUE(HasIndication(log3));
  EXPECT_EQ(pool_->chunks->free_list, head);
  mpool_free(pool_, nullptr);
  mpool_free(nullptr, b);
}

TEST_F(MpoolTest, DamagedFreeListIsCutBeforeTheBadBlock) {
  ASSERT_NE(Make(4096), nullptr);
  void* a = mpool_alloc(pool_, 8);
  void* b = mpool_alloc(pool_, 8);
  mpool_free(pool_, a);
  mpool_free(pool_, b);  // list: b, a
  // The caller overwrites a's header through a stray write.
  std::memset(static_cast<char*>(a) - 16, 0, 8);
  LogCapture log;
  // The block for 100 bytes is larger than b's 24, so the search has to go past b and reach the
  // damaged header. The list is cut after b, which stays usable, and the request is still served.
  void* c = mpool_alloc(pool_, 100);  // walks b, then meets a
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(HasIndication(log));
  EXPECT_EQ(mpool_alloc(pool_, 8), b);
  EXPECT_EQ(pool_->chunks->free_list, nullptr);
}

TEST_F(MpoolTest, ReallocKeepsLargeEnoughBlocksAndCopiesOnGrowth) {
  ASSERT_NE(Make(4096), nullptr);
  // A null block makes realloc act as alloc; the first block's data begins right after its 16-byte
  // header.
  EXPECT_EQ(mpool_realloc(pool_, nullptr, 10), static_cast<void*>(pool_->chunks->start + 16));
  char* a = static_cast<char*>(mpool_alloc(pool_, 20));  // block 40: 24 bytes usable
  std::memcpy(a, "0123456789abcdefghij", 20);
  EXPECT_EQ(mpool_realloc(pool_, a, 24), a);
  EXPECT_EQ(mpool_realloc(pool_, a, 2), a);
  char* grown = static_cast<char*>(mpool_realloc(pool_, a, 100));
  ASSERT_NE(grown, a);
  EXPECT_EQ(std::memcmp(grown, "0123456789abcdefghij", 20), 0);
  // The list links headers, not data pointers, hence the 16 bytes subtracted. The old block is
  // freed only once its contents are copied.
  EXPECT_EQ(pool_->chunks->free_list, reinterpret_cast<unsigned char*>(a) - 16);
  LogCapture log;
  EXPECT_EQ(mpool_realloc(pool_, a, 200), nullptr);  // a is free now
  EXPECT_TRUE(HasIndication(log));
}

TEST_F(MpoolTest, FailedGrowthKeepsTheOldBlock) {
  ASSERT_NE(Make(64), nullptr);
  char* a = static_cast<char*>(mpool_alloc(pool_, 40));
  std::strcpy(a, "kept");
  // Counting starts at this call, so 1 fails the very next allocation. The 40-byte block took 56
  // of 64 bytes, leaving no room to grow without a new chunk.
  alloc_.FailNth(1);
  EXPECT_EQ(mpool_realloc(pool_, a, 100), nullptr);
  alloc_.FailNth(2);  // the chunk record succeeds, its data fails
  EXPECT_EQ(mpool_alloc(pool_, 100), nullptr);
  alloc_.Disarm();
  EXPECT_STREQ(a, "kept");
  EXPECT_EQ(ChunkCount(pool_), 1u);
  EXPECT_NE(mpool_realloc(pool_, a, 100), nullptr);
}

// Creation takes three allocations, and each is failed in turn; whatever was obtained before the
// failure must be given back.
TEST_F(MpoolTest, CreateFreesEverythingWhenAnyStepFails) {
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    alloc_.FailNth(n);
    EXPECT_EQ(mpool_create(alloc_, 256, "x"), nullptr);
    EXPECT_EQ(alloc_.live_blocks(), 0u);
  }
  alloc_.Disarm();
}

TEST_F(MpoolTest, NamesAndStrings) {
  const std::string forty(40, 'n');
  ASSERT_NE(Make(128, forty.c_str()), nullptr);
  EXPECT_EQ(std::string(pool_->name), forty.substr(0, 31));

  // The size includes the terminator, so 5 keeps four characters, and 0 leaves no room even for
  // that and gives null.
  EXPECT_STREQ(mpool_strlcpy(pool_, "0123456789", 5), "0123");
  EXPECT_STREQ(mpool_strlcpy(pool_, "ab", 5), "ab");
  EXPECT_EQ(mpool_strlcpy(pool_, "ab", 0), nullptr);
  EXPECT_EQ(mpool_strlcpy(pool_, nullptr, 5), nullptr);
  EXPECT_EQ(mpool_strlcpy(nullptr, "ab", 5), nullptr);
  EXPECT_STREQ(mpool_strdup(pool_, "a text"), "a text");
  EXPECT_EQ(mpool_strdup(pool_, nullptr), nullptr);
  EXPECT_EQ(mpool_strdup(nullptr, "x"), nullptr);
  mpool_destroy(nullptr);
}

}  // namespace

namespace {

TEST_F(MpoolTest, ResetReleasesLargeNewerChunksAndEmptiesTheRest) {
  ASSERT_NE(Make(4096), nullptr);
  ASSERT_NE(mpool_alloc(pool_, 4000), nullptr);
  ASSERT_NE(mpool_alloc(pool_, 6000), nullptr);  // a chunk of 8192
  ASSERT_NE(mpool_alloc(pool_, 9000), nullptr);  // a chunk of its own size
  ASSERT_EQ(ChunkCount(pool_), 3u);
  void* freed = mpool_alloc(pool_, 16);
  ASSERT_NE(freed, nullptr);
  // Leaves a block on a free list, so that the reset has one to clear.
  mpool_free(pool_, freed);
  mpool_reset(pool_);
  ASSERT_EQ(ChunkCount(pool_), 1u);
  EXPECT_EQ(DataSize(pool_->chunks), 4096u);
  EXPECT_EQ(Used(pool_->chunks), 0u);
  EXPECT_EQ(pool_->chunks->free_list, nullptr);
  ASSERT_NE(mpool_alloc(pool_, 100), nullptr);
  EXPECT_EQ(Used(pool_->chunks), mpool_block_size(100));

  // A small newest chunk stops the release; everything is emptied all the same.
  mpool_destroy(pool_);
  ASSERT_NE(Make(64), nullptr);
  ASSERT_NE(mpool_alloc(pool_, 40), nullptr);
  ASSERT_NE(mpool_alloc(pool_, 40), nullptr);  // a chunk of 128
  ASSERT_EQ(ChunkCount(pool_), 2u);
  mpool_reset(pool_);
  EXPECT_EQ(ChunkCount(pool_), 2u);
  for (const mpool_chunk* c = pool_->chunks; c != nullptr; c = c->next) EXPECT_EQ(Used(c), 0u);
  mpool_reset(nullptr);
}

}  // namespace

namespace {

// Here the pool and its first chunk share one allocation, and a later chunk takes one more, so
// live_blocks equals the chunk count throughout.
TEST_F(MpoolTest, UnzeroedPoolTakesOneBlockAChunk) {
  alloc_.FailNth(1);
  EXPECT_EQ(mpool_create_unzeroed(alloc_, 64, "x"), nullptr);
  alloc_.Disarm();
  EXPECT_EQ(alloc_.live_blocks(), 0u);

  const std::string forty(40, 'n');
  pool_ = mpool_create_unzeroed(alloc_, 64, forty.c_str());
  ASSERT_NE(pool_, nullptr);
  EXPECT_EQ(std::string(pool_->name), forty.substr(0, 31));
  EXPECT_EQ(alloc_.live_blocks(), 1u);
  char* a = static_cast<char*>(mpool_alloc(pool_, 16));
  ASSERT_NE(a, nullptr);
  std::strcpy(a, "kept");
  ASSERT_NE(mpool_alloc(pool_, 16), nullptr);
  EXPECT_EQ(ChunkCount(pool_), 1u);
  alloc_.FailNth(1);
  EXPECT_EQ(mpool_alloc(pool_, 16), nullptr);
  alloc_.Disarm();
  EXPECT_EQ(ChunkCount(pool_), 1u);
  EXPECT_STREQ(a, "kept");
  char* b = static_cast<char*>(mpool_realloc(pool_, a, 100));
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "kept");
  EXPECT_EQ(ChunkCount(pool_), 2u);
  EXPECT_EQ(DataSize(pool_->chunks), 128u);
  EXPECT_EQ(alloc_.live_blocks(), 2u);
  // The newest chunk has 8 of its 128 bytes left after the 120-byte block, so the request is met
  // from the older chunk's free list.
  EXPECT_EQ(mpool_alloc(pool_, 16), a);  // the freed block is reused

  // Reset releases the large newer chunks; the first one, inside the pool's block, stays.
  ASSERT_NE(mpool_alloc(pool_, 3000), nullptr);
  ASSERT_NE(mpool_alloc(pool_, 5000), nullptr);
  EXPECT_EQ(ChunkCount(pool_), 4u);
  mpool_reset(pool_);
  EXPECT_EQ(ChunkCount(pool_), 2u);
  EXPECT_EQ(alloc_.live_blocks(), 2u);
  for (const mpool_chunk* c = pool_->chunks; c != nullptr; c = c->next) EXPECT_EQ(Used(c), 0u);
  ASSERT_NE(mpool_alloc(pool_, 40), nullptr);

  mpool_destroy(pool_);
  pool_ = mpool_create_unzeroed(alloc_, 0, nullptr);
  ASSERT_NE(pool_, nullptr);
  EXPECT_EQ(pool_->name[0], '\0');
  // A pool of size 0 still counts a first chunk, but it cannot hold this block, so a second one is
  // made.
  ASSERT_NE(mpool_alloc(pool_, 10), nullptr);
  EXPECT_EQ(ChunkCount(pool_), 2u);
}

}  // namespace
