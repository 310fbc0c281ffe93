// The time limit over an injected clock: no test waits for real time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lua.hpp>

#include "zaq/check_timeout.h"

namespace {

// Time stands still unless a test moves now_us, which is in microseconds. Failed readings are
// counted in reads too.
struct FakeClock {
  int64_t now_us = 1'000'000;
  bool fail = false;
  int reads = 0;

  static bool Read(void* context, int64_t* now_us, int32_t* error) {
    auto* clock = static_cast<FakeClock*>(context);
    ++clock->reads;
    // A failure reports an error number and leaves the time output unwritten, so the caller has to
    // go by the return value.
    if (clock->fail) {
      *error = 22;
      return false;
    }
    *now_us = clock->now_us;
    return true;
  }
};

// A made-up address that is only compared, never used as a Lua state; the test that runs Lua makes
// a real one.
lua_State* const kState = reinterpret_cast<lua_State*>(0x1000);

// The raise hook is a plain function without a context argument, so what it records needs static
// storage, which SetUp empties before each test.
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

// Even an hour, 3,600,000,000 microseconds, does not expire a limit of 0.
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
  // Limits are in milliseconds and the clock in microseconds: 100 ms is 100,000, and only 100,001
  // is past it.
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

// 4,294,967,295 ms is 4,294,967,295,000 microseconds, far beyond 32 bits; a product cut to 32 bits
// would expire much too early.
TEST_F(CheckTimeoutTest, LargeLimitDoesNotOverflow) {
  timeout_.Arm(0xFFFFFFFFu, kState);
  clock_.now_us += 4'294'967'295'000;
  EXPECT_FALSE(timeout_.IsExpired());
  clock_.now_us += 1;
  EXPECT_TRUE(timeout_.IsExpired());
}

// Unlike a limit really passed, a failed reading is not remembered: the clock has not moved, so
// the next good reading says unexpired.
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
  // This first good reading becomes the start, so the 100 ms count from here and not from Arm.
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

TEST_F(CheckTimeoutTest, LibraryWideHookServesLimitsWithoutTheirOwn) {
  CheckTimeout other(&FakeClock::Read, &clock_);
  CheckTimeout::SetDefaultRaiseFunction(&RecordRaise);
  other.Arm(1, kState);
  clock_.now_us += 5'000;
  other.RaiseIfExpired();
  // The default hook is shared by all limits, so it is removed again here; the second call below
  // then adds no entry.
  CheckTimeout::SetDefaultRaiseFunction(nullptr);
  other.RaiseIfExpired();
  EXPECT_EQ(std::vector<std::string>{"timeout"}, Raised());
}

TEST(CheckTimeoutMonotonicTest, DefaultClockStartsUnexpired) {
  CheckTimeout timeout;
  // Uses the real clock, with a minute's limit so that a slow machine does not expire it.
  timeout.Arm(60'000, nullptr);
  EXPECT_FALSE(timeout.IsExpired());
  timeout.RaiseIfExpired();  // no state, no hook: nothing happens
}

}  // namespace

// A rule loop that keeps calling into the engine is stopped by the limit: the engine call
// finds the limit past and raises "timeout" into the running Lua state.
struct LoopState {
  CheckTimeout* timeout;
  FakeClock* clock;
  int calls = 0;
};

int EngineCall(lua_State* state) {
  auto* loop = static_cast<LoopState*>(lua_touserdata(state, lua_upvalueindex(1)));
  ++loop->calls;
  loop->clock->now_us += 10'000;  // every call costs 10 ms
  loop->timeout->RaiseIfExpired();
  return 0;
}

// luaL_error does not return: it leaves EngineCall and the endless loop and comes out at lua_pcall
// as an error.
void RaiseIntoLua(lua_State* state, const char* message) { luaL_error(state, "%s", message); }

TEST(CheckTimeoutInLua, StopsARunningRuleLoop) {
  FakeClock clock;
  CheckTimeout timeout(&FakeClock::Read, &clock);
  timeout.set_raise_function(&RaiseIntoLua);
  lua_State* state = luaL_newstate();
  ASSERT_NE(nullptr, state);
  LoopState loop{&timeout, &clock};
  lua_pushlightuserdata(state, &loop);
  lua_pushcclosure(state, &EngineCall, 1);
  lua_setglobal(state, "engine_call");
  ASSERT_EQ(0, luaL_loadstring(state, "while true do engine_call() end"));
  timeout.Arm(50, state);
  ASSERT_NE(0, lua_pcall(state, 0, 0, 0));
  // Copied into a string because the text belongs to the Lua state, which is closed below.
  const std::string message = lua_tostring(state, -1);
  EXPECT_NE(std::string::npos, message.find("timeout")) << message;
  // The fifth call stands at exactly 50 ms, which is not yet past the limit; the sixth, at 60 ms,
  // raises.
  EXPECT_EQ(6, loop.calls) << "the call that finds 60 ms past the 50 ms limit raises";
  timeout.Disarm();
  lua_close(state);
}
