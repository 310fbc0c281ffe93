#include "foundation/mpool/pool_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"

namespace {

class PoolArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_ = PoolArena::Create(backing_);
    ASSERT_NE(arena_, nullptr);
    at_rest_ = backing_.live_blocks();
  }
  void TearDown() override {
    PoolArena::Destroy(arena_);
    EXPECT_EQ(backing_.live_blocks(), 0u);
  }
  const ZAQAllocator* record() const { return arena_->allocator(); }

  FailingAllocator backing_;
  PoolArena* arena_ = nullptr;
  size_t at_rest_ = 0;  // the backing blocks of an empty arena
};

// Every size comes back aligned, writable to its full length, and keeps its bytes when it
// grows, across the line between slab blocks and the backing allocator's.
TEST_F(PoolArenaTest, BlocksAreAlignedAndKeepTheirBytesAsTheyGrow) {
  const size_t sizes[] = {0, 1, 15, 16, 17, 500, PoolArena::kMaxSmall, PoolArena::kMaxSmall + 1,
                          70000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(ZAQMalloc(record(), size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* grown = static_cast<unsigned char*>(ZAQRealloc(record(), block, 2 * size + 40));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 16, 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(grown[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    // Shrinking keeps the block where it is.
    EXPECT_EQ(ZAQRealloc(record(), grown, size), grown);
    ZAQFree(record(), grown);
  }
  EXPECT_EQ(arena_->large_count(), 0u);
}

// Hostile churn: a parse that frees and makes blocks of every small size over and over, and
// grows buffers one step at a time, is served from the freed blocks without more memory from
// the backing allocator, and each call stays cheap (no walk over what was freed).
TEST_F(PoolArenaTest, ChurnReusesFreedBlocksOfTheSameSize) {
  std::vector<void*> live;
  for (size_t size = 1; size <= PoolArena::kMaxSmall; size += 7) live.push_back(ZAQMalloc(record(), size));
  uint64_t requests = backing_.requests();
  for (int round = 0; round < 200; ++round) {
    size_t size = 1;
    for (void*& block : live) {
      ZAQFree(record(), block);
      block = ZAQMalloc(record(), size);
      ASSERT_NE(block, nullptr);
      size += 7;
    }
  }
  EXPECT_EQ(backing_.requests(), requests);
  requests = backing_.requests();
  void* buffer = nullptr;
  for (size_t size = 1; size <= PoolArena::kMaxSmall; ++size) {
    buffer = ZAQRealloc(record(), buffer, size);
    ASSERT_NE(buffer, nullptr);
  }
  ZAQFree(record(), buffer);
  // The growing buffer took slab space once per size class, not a backing block per step.
  EXPECT_LE(backing_.requests() - requests, 16u);
  for (void* block : live) ZAQFree(record(), block);
}

// Reset drops every block at once, the large ones the owner did not free included, and the
// arena serves the next round from the memory it kept.
TEST_F(PoolArenaTest, ResetDropsEverythingAndKeepsTheFirstChunk) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 5000; ++i) ASSERT_NE(ZAQMalloc(record(), 24 + i % 200), nullptr);
    ASSERT_NE(ZAQMalloc(record(), 100000), nullptr);
    ASSERT_NE(ZAQMalloc(record(), 5000), nullptr);
    EXPECT_EQ(arena_->large_count(), 2u);
    EXPECT_GT(backing_.live_blocks(), at_rest_ + 2);
    arena_->Reset();
    EXPECT_EQ(arena_->large_count(), 0u);
    EXPECT_EQ(backing_.live_blocks(), at_rest_);
  }
}

// The backing allocator refusing a slab or a large block gives null; a growth that cannot
// be had leaves the old block as it was; the arena goes on working afterwards.
TEST_F(PoolArenaTest, RefusedBackingGivesNullAndKeepsTheOldBlock) {
  struct Case {
    const char* name;
    size_t from, to;
  } cases[] = {
      {"small grown into a new slab", 40, 600},
      {"small grown into a large block", 40, 5000},
      {"large grown", 5000, 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* block = static_cast<char*>(ZAQMalloc(record(), c.from));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'k', c.from);
    backing_.FailFrom(1);
    // What the current slab has left goes, so that the growth needs the backing allocator.
    if (c.to <= PoolArena::kMaxSmall) {
      while (ZAQMalloc(record(), c.to) != nullptr) {
      }
    }
    EXPECT_EQ(ZAQRealloc(record(), block, c.to), nullptr);
    for (size_t i = 0; i < c.from; ++i) ASSERT_EQ(block[i], 'k');
    EXPECT_EQ(ZAQMalloc(record(), 100000), nullptr);
    backing_.Disarm();
    char* grown = static_cast<char*>(ZAQRealloc(record(), block, c.to));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[c.from - 1], 'k');
    ZAQFree(record(), grown);
  }
}

// A block freed twice is reported and left alone: it is not handed out twice.
TEST_F(PoolArenaTest, DoubleFreeIsLeftAlone) {
  LogCapture capture;
  void* block = ZAQMalloc(record(), 48);
  ZAQFree(record(), block);
  ZAQFree(record(), block);
  bool indicated = false;
  for (const auto& line : capture.lines()) {
    indicated = indicated || line.text.find(u"ZAQ_ERROR_INDICATION at ") == 0;
  }
  EXPECT_TRUE(indicated);
  void* first = ZAQMalloc(record(), 48);
  void* second = ZAQMalloc(record(), 48);
  EXPECT_EQ(first, block);
  EXPECT_NE(second, block);
}

TEST(PoolArena, CreateFailsCleanlyWithoutMemory) {
  FailingAllocator backing;
  for (uint64_t n = 1; n <= 2; ++n) {
    backing.FailNth(n);
    EXPECT_EQ(PoolArena::Create(backing), nullptr) << n;
    EXPECT_EQ(backing.live_blocks(), 0u);
  }
}

}  // namespace
