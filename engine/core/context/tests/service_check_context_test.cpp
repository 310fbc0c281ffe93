#include <gtest/gtest.h>

#include <string>

#include "engine/core/context/service_check_context.h"
#include "failing_allocator.h"

namespace {

std::string Id(int i) { return "RULE_" + std::to_string(i); }

TEST(ServiceCheckContextTest, GrowsByFiveAndKeepsCallOrder) {
  FailingAllocator allocator;
  {
    ServiceCheckContext rules(allocator);
    EXPECT_EQ(10u, rules.capacity());
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(0u, rules.AddExecutedRule(Id(i).c_str(), i - 8));
      if (i == 10) {
        EXPECT_EQ(15u, rules.capacity());
      }
    }
    EXPECT_EQ(20u, rules.capacity());
    ASSERT_EQ(16u, rules.count());
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(Id(i), rules.rules()[i].rule_id);
      EXPECT_EQ(i - 8, rules.rules()[i].weight);
    }
    EXPECT_EQ(1u, rules.AddExecutedRule(nullptr, 1));
    EXPECT_EQ(16u, rules.count());
  }
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(ServiceCheckContextTest, FailedGrowthKeepsTheList) {
  FailingAllocator allocator;
  ServiceCheckContext rules(allocator);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0u, rules.AddExecutedRule(Id(i).c_str(), i));
  allocator.FailNth(1);
  EXPECT_EQ(3u, rules.AddExecutedRule("LOST", 1));
  ASSERT_EQ(10u, rules.count());
  EXPECT_EQ(10u, rules.capacity());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Id(i), rules.rules()[i].rule_id);
  // The next call grows as usual.
  EXPECT_EQ(0u, rules.AddExecutedRule("NEXT", 2));
  EXPECT_EQ(std::string("NEXT"), rules.rules()[10].rule_id);
}

TEST(ServiceCheckContextTest, IdCopyFailureAddsNothing) {
  FailingAllocator allocator;
  ServiceCheckContext rules(allocator);
  allocator.FailNth(1);
  EXPECT_EQ(3u, rules.AddExecutedRule("R", 1));
  EXPECT_EQ(0u, rules.count());
}

TEST(ServiceCheckContextTest, StartsWithoutArrayWhenOutOfMemory) {
  FailingAllocator allocator;
  allocator.FailNth(1);
  ServiceCheckContext rules(allocator);
  EXPECT_EQ(0u, rules.capacity());
  EXPECT_EQ(0u, rules.AddExecutedRule("A", 1));
  EXPECT_EQ(5u, rules.capacity());
  EXPECT_EQ(std::string("A"), rules.rules()[0].rule_id);
}

TEST(ServiceCheckContextTest, ClearFreesEverythingAndAllowsReuse) {
  FailingAllocator allocator;
  ServiceCheckContext rules(allocator);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0u, rules.AddExecutedRule(Id(i).c_str(), i));
  rules.clear();
  EXPECT_EQ(0u, rules.count());
  EXPECT_EQ(0u, rules.capacity());
  EXPECT_EQ(0u, allocator.live_blocks());
  EXPECT_EQ(0u, rules.AddExecutedRule("AGAIN", 7));
  EXPECT_EQ(1u, rules.count());
  EXPECT_EQ(7, rules.rules()[0].weight);
}

}  // namespace
