// The time limit over an injected clock: no test waits for real time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zaq/check_timeout.h"

namespace {

struct FakeClock {
  int64_t now_us = 1'000'000;
  bool fail = false;
  int reads = 0;

  static bool Read(void* context, int64_t* now_us, int32_t* error) {
    auto* clock = static_cast<FakeClock*>(context);
    ++clock->reads;
    if (clock->fail) {
      *error = 22;
      return false;
    }
    *now_us = clock->now_us;
    return true;
  }
};

lua_State* const kState = reinterpret_cast<lua_State*>(0x1000);

std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}
void RecordRaise(lua_State* state, const char* message) {
  EXPECT_EQ(kState, state);
  Raised().push_back(message);
}

class CheckTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Raised().clear();
    timeout_.set_raise_function(&RecordRaise);
  }
  FakeClock clock_;
  CheckTimeout timeout_{&FakeClock::Read, &clock_};
};

TEST_F(CheckTimeoutTest, NoLimitNeverReadsTheClock) {
  timeout_.Arm(0, kState);
  clock_.now_us += 3'600'000'000;
  EXPECT_FALSE(timeout_.IsExpired());
  timeout_.RaiseIfExpired();
  EXPECT_EQ(0, clock_.reads);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(CheckTimeoutTest, ExpiresPastTheLimitAndStaysExpired) {
  timeout_.Arm(100, kState);
  clock_.now_us += 100'000;  // exactly the limit: not yet past it
  EXPECT_FALSE(timeout_.IsExpired());
  clock_.now_us += 1;
  EXPECT_TRUE(timeout_.IsExpired());
  // The clock moving back does not undo it, and the flag answers without a reading.
  clock_.now_us -= 10'000'000;
  const int reads = clock_.reads;
  EXPECT_TRUE(timeout_.IsExpired());
  EXPECT_EQ(reads, clock_.reads);
  // A new run starts afresh.
  timeout_.Arm(100, kState);
  EXPECT_FALSE(timeout_.IsExpired());
}

TEST_F(CheckTimeoutTest, LargeLimitDoesNotOverflow) {
  timeout_.Arm(0xFFFFFFFFu, kState);
  clock_.now_us += 4'294'967'295'000;
  EXPECT_FALSE(timeout_.IsExpired());
  clock_.now_us += 1;
  EXPECT_TRUE(timeout_.IsExpired());
}

TEST_F(CheckTimeoutTest, ClockFailureCountsAsExpiredButIsNotKept) {
  timeout_.Arm(100, kState);
  clock_.fail = true;
  EXPECT_TRUE(timeout_.IsExpired());
  clock_.fail = false;
  EXPECT_FALSE(timeout_.IsExpired());
}

TEST_F(CheckTimeoutTest, StartUnreadableIsTakenAtTheFirstReading) {
  clock_.fail = true;
  timeout_.Arm(100, kState);
  clock_.fail = false;
  EXPECT_FALSE(timeout_.IsExpired());
  clock_.now_us += 100'001;
  EXPECT_TRUE(timeout_.IsExpired());
}

TEST_F(CheckTimeoutTest, RaisesTimeoutOnlyWithAStateAndAnExpiredLimit) {
  timeout_.Arm(10, kState);
  timeout_.RaiseIfExpired();
  EXPECT_TRUE(Raised().empty());
  clock_.now_us += 20'000;
  timeout_.RaiseIfExpired();
  EXPECT_EQ(std::vector<std::string>{"timeout"}, Raised());
  // After the rule run: nothing to interrupt.
  timeout_.Disarm();
  timeout_.RaiseIfExpired();
  EXPECT_EQ(1u, Raised().size());
  EXPECT_TRUE(timeout_.IsExpired());
}

TEST(CheckTimeoutMonotonicTest, DefaultClockStartsUnexpired) {
  CheckTimeout timeout;
  timeout.Arm(60'000, nullptr);
  EXPECT_FALSE(timeout.IsExpired());
  timeout.RaiseIfExpired();  // no state, no hook: nothing happens
}

}  // namespace
