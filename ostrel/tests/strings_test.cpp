/*
 * Checks that MakeString makes an owned copy through the given allocator, requests no memory for
 * null or empty text, and throws when the allocation fails.
 */
#include "ostrel/strings.h"

#include <gtest/gtest.h>

#include "failing_allocator.h"

namespace {

TEST(MakeString, CopiesOverTheRecordAndThrowsAFailedCopysCode) {
  FailingAllocator allocator;
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    TEString<char> none = ostrel::MakeString(allocator, empty);
    EXPECT_TRUE(none.empty());
    EXPECT_STREQ(none.c_str(), "");
  }
  EXPECT_EQ(allocator.requests(), 0u);

  const char text[] = "OstrelNewTimestampsLock";
  {
    TEString<char> copy = ostrel::MakeString(allocator, text);
    EXPECT_EQ(copy.view(), text);
    EXPECT_NE(copy.c_str(), text);
    EXPECT_FALSE(copy.IsBorrowed());
    EXPECT_EQ(copy.allocator(), allocator.record());
    EXPECT_EQ(allocator.live_blocks(), 1u);
  }
  // The copy's scope has ended, so a count of zero shows that its destructor returned the block to
  // the same allocator.
  EXPECT_EQ(allocator.live_blocks(), 0u);

  allocator.FailNth(1);
  try {
    ostrel::MakeString(allocator, text);
    ADD_FAILURE() << "no exception";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
