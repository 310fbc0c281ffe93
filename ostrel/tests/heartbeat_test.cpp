// The heartbeat region: where each thread's beat lands, when a beat counts as old, and the
// stop flag as another process sets it.
#include "foundation/codec/byte_order.h"
#include "ostrel/heartbeat.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/cloud/sys_api/sys_factory.h"
#include "fakes.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "zaq/named_objects.h"

namespace {

using ostrel::HeartBeat;
using ostrel_test::Clock;

class HeartBeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::seconds = 1700000000;
    Clock::fail = false;
    ASSERT_EQ(heartbeat_.Init(nullptr), 0u);
  }

  std::string Payload() {
    std::ifstream in(folder_ + "/OstrelHeartBeat.shm", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return bytes.substr(8, 25);
  }

  int64_t BeatAt(size_t offset) {
    return static_cast<int64_t>(
        zaq::ReadLE64(reinterpret_cast<const uint8_t*>(Payload().data()) + offset));
  }

  std::vector<std::u16string> DeadWarnings(LogCapture& log) {
    std::vector<std::u16string> out;
    for (const auto& line : log.lines()) {
      if (line.text.find(u"is probably dead") != std::u16string::npos) out.push_back(line.text);
    }
    return out;
  }

  TempDir dir_;
  std::string folder_;
  HeartBeat heartbeat_{ZAQDefaultAllocator(), folder_storage(), &Clock::Now};

 private:
  const char* folder_storage() {
    folder_ = dir_.File("objects");
    return folder_.c_str();
  }
};

TEST_F(HeartBeatTest, EachModuleBeatsAtItsOwnOffset) {
  EXPECT_EQ(Payload()[0], 0);
  const struct {
    uint32_t module;
    size_t offset;
  } cases[] = {{ostrel::kTransportModule, 1}, {ostrel::kCompilerModule, 9},
               {ostrel::kProviderModule, 17}};
  int64_t step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Clock::seconds = 1700000100 + (++step);
    ASSERT_EQ(heartbeat_.Beat(c.module), 0u);
    EXPECT_EQ(BeatAt(c.offset), Clock::seconds);
  }
  EXPECT_EQ(BeatAt(1), 1700000101);
  EXPECT_EQ(BeatAt(9), 1700000102);
  EXPECT_EQ(heartbeat_.Beat(4), 1u);
}

TEST_F(HeartBeatTest, BeatsOlderThanTheTimeOutAreDead) {
  struct Case {
    const char* label;
    uint32_t timeout;  // 0: none configured
    int64_t age;
    bool dead;
  };
  const Case cases[] = {
      {"300 s with the default", 0, 300, false},
      {"301 s with the default", 0, 301, true},
      {"60 s configured, 61 s old", 60, 61, true},
      {"60 s configured, 60 s old", 60, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeartBeat heartbeat(ZAQDefaultAllocator(), folder_.c_str(), &Clock::Now);
    Clock::seconds = 1700000000;
    ASSERT_EQ(heartbeat.Init(nullptr), 0u);
    if (c.timeout != 0) {
      ASSERT_EQ(heartbeat.SetConfig(ostrel_test::Blob(ostrel_test::ConfigDatagram(c.timeout))),
                0u);
    }
    Clock::seconds += c.age;
    heartbeat.Beat(ostrel::kTransportModule);
    heartbeat.Beat(ostrel::kProviderModule);
    LogCapture log(ZAQ_LOG_WARNING);
    EXPECT_EQ(heartbeat.IsDead(), c.dead);
    if (c.dead) {
      EXPECT_EQ(DeadWarnings(log),
                std::vector<std::u16string>{u"Ostrel HeartBeat: COMPILER is probably dead"});
    }
  }
}

TEST_F(HeartBeatTest, TwoOldModulesWarnInTheSameCall) {
  Clock::seconds += 400;
  heartbeat_.Beat(ostrel::kCompilerModule);
  LogCapture log(ZAQ_LOG_WARNING);
  EXPECT_TRUE(heartbeat_.IsDead());
  EXPECT_EQ(DeadWarnings(log),
            (std::vector<std::u16string>{u"Ostrel HeartBeat: TRANSPORT is probably dead",
                                         u"Ostrel HeartBeat: PROVIDER is probably dead"}));
}

TEST_F(HeartBeatTest, FailedClockMakesEveryBeatOld) {
  Clock::fail = true;
  EXPECT_EQ(heartbeat_.Beat(ostrel::kCompilerModule), 0u);
  EXPECT_EQ(BeatAt(9), 0);
  Clock::fail = false;
  EXPECT_TRUE(heartbeat_.IsDead());
}

TEST_F(HeartBeatTest, StopFlagSetByAnotherProcessIsSeen) {
  EXPECT_FALSE(heartbeat_.IsStopFlagSet());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ostrel::sys_api::SysFactoryImpl factory(ZAQDefaultAllocator(), folder_.c_str());
    ostrel::sys_api::IShmemRegion* region = nullptr;
    factory.CreateShmemRegion(&region);
    uint8_t one = 1;
    int code = region != nullptr && region->Open(zaq::named::kHeartBeatRegionName) == 0 &&
                       region->Write(0, {&one, 1}) == 0
                   ? 0
                   : 1;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(heartbeat_.IsStopFlagSet());
  // A new start clears it.
  ASSERT_EQ(heartbeat_.Init(nullptr), 0u);
  EXPECT_FALSE(heartbeat_.IsStopFlagSet());
}

TEST_F(HeartBeatTest, ConfigurationWithoutEntriesIsRefused) {
  EXPECT_EQ(heartbeat_.SetConfig({nullptr, 0}), 1u);
  EXPECT_EQ(heartbeat_.SetConfig(ostrel_test::Blob(ostrel_test::OfflineDatagram(3))), 1u);
  EXPECT_EQ(heartbeat_.timeout(), 0u);
}

}  // namespace
