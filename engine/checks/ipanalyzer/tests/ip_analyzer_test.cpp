// The IP analyzer's counts, threshold, compression and stored form, and the same analyzer
// driven from a rule script through the global IpAnalyzer.
#include "engine/checks/ipanalyzer/ip_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/lua_modules.h"
#include "engine/scripting/lua_session.h"
#include "foundation/core/errors.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

using Analyzer = IpAnalyzer::IpAnalyzer;

ZAQIPAddress Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ZAQIPAddress{a, b, c, d, 0}; }

std::vector<uint8_t> Stored(Analyzer& analyzer) {
  std::vector<uint8_t> bytes(static_cast<size_t>(analyzer.SerializedSize()));
  bytes.resize(static_cast<size_t>(analyzer.Serialize(bytes.data())));
  return bytes;
}

void Add(Analyzer& analyzer, const ZAQIPAddress& address, int times) {
  for (int i = 0; i < times; ++i) ASSERT_EQ(0u, analyzer.AddNewIp(address));
}

int32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZAQErrorException& e) {
    return e.code();
  }
  return 0;
}

TEST(IpAnalyzerTest, ThresholdAndExternalAddresses) {
  const ZAQIPAddress often = Ip(1, 2, 3, 4);
  const ZAQIPAddress rare = Ip(5, 6, 7, 8);
  const ZAQIPAddress unseen = Ip(9, 9, 9, 9);
  const struct {
    const char* why;
    int often_count;
    int rare_count;
    uint32_t stat_threshold;
    uint32_t threshold;
  } cases[] = {
      {"a fresh analyzer", 0, 0, 100, 0},
      {"one address only", 20, 0, 100, 0},
      {"largest count below the minimum count threshold", 3, 1, 100, 0},
      {"count values 1..20: g = 11, u = 1, s = 20", 20, 1, 100, 20},
      {"the statistic threshold halves it", 20, 1, 50, 10},
      {"all counts equal", 1, 1, 100, 0},
      {"all counts equal and high", 15, 15, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrackingAllocator allocator;
    {
      Analyzer analyzer(allocator.record());
      analyzer.SetStatThreshold(c.stat_threshold);
      Add(analyzer, often, c.often_count);
      Add(analyzer, rare, c.rare_count);
      EXPECT_EQ(c.threshold, analyzer.Threshold());
      const bool any = c.threshold != 0;
      EXPECT_EQ(any && c.rare_count > 0, analyzer.IsExternal(rare));
      EXPECT_EQ(any, analyzer.IsExternal(unseen));
      EXPECT_FALSE(analyzer.IsExternal(often));
    }
    EXPECT_EQ(0u, allocator.live());
  }
}

TEST(IpAnalyzerTest, TheMapIsHalvedAtItsMedianPastTenThousandAddresses) {
  {
    Analyzer analyzer(nullptr);
    for (uint32_t i = 0; i < Analyzer::kMapSizeLimit; ++i) {
      ASSERT_EQ(0u, analyzer.AddNewIp(Ip(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                         static_cast<uint8_t>(i))));
    }
    EXPECT_EQ(10000u, analyzer.size());
    LogCapture log(ZAQ_LOG_INFO);
    // All counts are 1: the median is 1 and nothing is strictly above it.
    EXPECT_EQ(0u, analyzer.AddNewIp(Ip(11, 0, 0, 1)));
    EXPECT_EQ(0u, analyzer.size());
    bool reported = false;
    for (const auto& line : log.lines()) reported |= line.text == u"Ip triggered map compression and was not added";
    EXPECT_TRUE(reported);
  }
  {
    // Half the addresses seen twice: those are kept, the new one (count 1) is not.
    Analyzer analyzer(nullptr);
    for (uint32_t i = 0; i < Analyzer::kMapSizeLimit; ++i) {
      const ZAQIPAddress a = Ip(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
      Add(analyzer, a, i % 2 == 0 ? 2 : 1);
    }
    EXPECT_EQ(0u, analyzer.AddNewIp(Ip(11, 0, 0, 1)));
    EXPECT_EQ(5000u, analyzer.size());
    EXPECT_EQ(nullptr, analyzer.CountOf(IpAnalyzer::AddressKey(Ip(11, 0, 0, 1))));
    EXPECT_EQ(2u, *analyzer.CountOf(IpAnalyzer::AddressKey(Ip(10, 0, 0, 0))));
  }
}

TEST(IpAnalyzerTest, StoredFormRoundTripsAndMerges) {
  Analyzer analyzer(nullptr);
  EXPECT_FALSE(analyzer.IsValid());
  uint8_t none[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, analyzer.Serialize(none));  // an empty analyzer writes nothing
  EXPECT_EQ(0xEE, none[0]);
  Add(analyzer, Ip(1, 2, 3, 4), 3);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0}), Stored(analyzer));

  // Entries come out in ascending key order.
  Add(analyzer, Ip(0, 0, 0, 9), 1);
  const std::vector<uint8_t> two = Stored(analyzer);
  EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0}), two);

  Analyzer loaded(nullptr);
  Add(loaded, Ip(7, 7, 7, 7), 5);
  EXPECT_EQ(20, loaded.Deserialize(two.data(), two.size()));
  EXPECT_EQ(two, Stored(loaded));  // loading replaces the counts
  const uint8_t empty[4] = {0, 0, 0, 0};
  EXPECT_EQ(4, loaded.Deserialize(empty, 4));
  EXPECT_FALSE(loaded.IsValid());

  // Update keeps the larger count of each address and adds the new ones.
  const std::vector<uint8_t> merge = {2, 0, 0, 0, 4, 3, 2, 1, 2, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0};
  analyzer.Update(merge.data(), merge.size());
  EXPECT_EQ(3u, *analyzer.CountOf(0x01020304));
  EXPECT_EQ(7u, *analyzer.CountOf(8));
  EXPECT_EQ(1u, *analyzer.CountOf(9));
}

TEST(IpAnalyzerTest, StoredCountsOfAWrongLengthAreRefusedWith2) {
  const struct {
    const char* why;
    std::vector<uint8_t> bytes;
    bool null;
  } cases[] = {
      {"11 bytes", {1, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0}, false},
      {"a count of 2 in 12 bytes", {2, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0}, false},
      {"a count far past the data", {0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 3, 0, 0, 0}, false},
      {"one byte too many", {1, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0, 0}, false},
      {"fewer than 4 bytes", {0, 0, 0}, false},
      {"no data", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Analyzer analyzer(nullptr);
    Add(analyzer, Ip(5, 5, 5, 5), 2);
    const std::vector<uint8_t> before = Stored(analyzer);
    const uint8_t* data = c.null ? nullptr : c.bytes.data();
    const uint64_t length = c.null ? 12 : c.bytes.size();
    EXPECT_EQ(2, CodeOf([&] { analyzer.Update(data, length); }));
    EXPECT_EQ(2, CodeOf([&] { analyzer.Deserialize(data, length); }));
    EXPECT_EQ(before, Stored(analyzer));
  }
}

TEST(IpAnalyzerTest, ACountAtItsLargestValueStays) {
  Analyzer analyzer(nullptr);
  const std::vector<uint8_t> full = {1, 0, 0, 0, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  analyzer.Deserialize(full.data(), full.size());
  EXPECT_EQ(0u, analyzer.AddNewIp(Ip(1, 2, 3, 4)));
  EXPECT_EQ(0xFFFFFFFFu, *analyzer.CountOf(0x01020304));
}

TEST(IpAnalyzerTest, NoMemoryForAnAddressGives3AndLeaksNothing) {
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    TrackingAllocator allocator;
    {
      Analyzer analyzer(allocator.record());
      allocator.FailAfter(failing);
      uint32_t code = 0;
      for (int i = 0; i < 3 && code == 0; ++i) code = analyzer.AddNewIp(Ip(1, 1, 1, static_cast<uint8_t>(i)));
      EXPECT_EQ(3u, code);
      allocator.FailAfter(-1);
    }
    EXPECT_EQ(0u, allocator.live());
  }
}

// ---- from the rules

class IpAnalyzerLuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    luaL_openlibs(L);
    ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_IpUtils_open, "tolua_IpUtils_open"));
  }
  void TearDown() override {
    lua_close(L);
    L = nullptr;
    IpAnalyzer::DestroyIpAnalyzer(analyzer_, allocator_.record());
    EXPECT_EQ(0u, allocator_.live());
  }
  std::string Run(const std::string& code) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "=rules") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
      std::string error = lua_tostring(L, -1);
      lua_pop(L, 1);
      return error;
    }
    return "";
  }

  TrackingAllocator allocator_;
  lua_State* L = luaL_newstate();
  IpAnalyzer::IIpAnalyzer* analyzer_ = nullptr;
};

TEST_F(IpAnalyzerLuaTest, TheRulesDriveTheEnabledAnalyzer) {
  ASSERT_EQ("", Run("function IsIpAnalyzerEnabled() return true end"));
  ASSERT_EQ(0u, IpAnalyzer::CreateIpAnalyzer(&analyzer_, L, allocator_.record()));
  ASSERT_NE(nullptr, dynamic_cast<Analyzer*>(analyzer_));
  EXPECT_EQ("", Run(R"(
    assert(tolua.type(IpAnalyzer) == "IpAnalyzer::IIpAnalyzer")
    local function ip(a, b, c, d)
      local r = IpUtils.create_ip_v4()
      r.p1, r.p2, r.p3, r.p4 = a, b, c, d
      return r
    end
    local often, rare = ip(1, 2, 3, 4), ip(5, 6, 7, 8)
    assert(IpAnalyzer:IsExternal(rare) == false)
    for i = 1, 20 do assert(IpAnalyzer:AddNewIp(often) == 0) end
    assert(IpAnalyzer:AddNewIp(rare) == 0)
    assert(IpAnalyzer:IsExternal(rare) == true)
    assert(IpAnalyzer:IsExternal(often) == false)
    IpAnalyzer:SetStatThreshold(50)
    IpAnalyzer:SetMaxCountThreshold(5)
    IpAnalyzer:SetMinCountThreshold(30)
    assert(IpAnalyzer:IsExternal(rare) == false)
  )"));
  auto* real = dynamic_cast<Analyzer*>(analyzer_);
  EXPECT_EQ(20u, *real->CountOf(0x01020304));
  real->SetMinCountThreshold(10);
  EXPECT_EQ(10u, real->Threshold());  // the statistic threshold the rules set
}

TEST_F(IpAnalyzerLuaTest, WrongArgumentsRaiseTheBindingsMessage) {
  ASSERT_EQ("", Run("function IsIpAnalyzerEnabled() return true end"));
  ASSERT_EQ(0u, IpAnalyzer::CreateIpAnalyzer(&analyzer_, L, allocator_.record()));
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"IpAnalyzer:SetStatThreshold('x')",
       "error in function 'SetStatThreshold'.\n     argument #2 is 'string'; 'number' expected."},
      {"IpAnalyzer:IsExternal(5)",
       "error in function 'IsExternal'.\n     argument #2 is 'number'; 'ZAQIPAddress' expected."},
      {"IpAnalyzer:AddNewIp(nil)", "error in function 'AddNewIp'.\n     argument #2 is 'nil'; 'value' expected."},
      {"IpAnalyzer.AddNewIp(IpUtils.create_ip_v4())",
       "error in function 'AddNewIp'.\n     argument #1 is 'ZAQIPAddress'; 'IpAnalyzer::IIpAnalyzer' expected."},
      {"IpAnalyzer:SetMinCountThreshold()",
       "error in function 'SetMinCountThreshold'.\n     argument #2 is '[no object]'; 'number' expected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string error = Run(c.code);
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

TEST_F(IpAnalyzerLuaTest, ARuleProgramThatFailsGetsTheInertAnalyzer) {
  const struct {
    const char* rules;
    const char* why;
  } cases[] = {
      {"function IsIpAnalyzerEnabled() error('broken') end", "the function fails"},
      {"function IsIpAnalyzerEnabled() return 1 end", "not a boolean"},
      {"", "no such function"},
      {"function IsIpAnalyzerEnabled() return false end", "switched off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    lua_pushnil(L);
    lua_setglobal(L, "IsIpAnalyzerEnabled");
    ASSERT_EQ("", Run(c.rules));
    IpAnalyzer::DestroyIpAnalyzer(analyzer_, allocator_.record());
    analyzer_ = nullptr;
    ASSERT_EQ(0u, IpAnalyzer::CreateIpAnalyzer(&analyzer_, L, allocator_.record()));
    ASSERT_NE(nullptr, dynamic_cast<IpAnalyzer::DisabledIpAnalyzer*>(analyzer_));
    EXPECT_EQ("", Run(R"(
      local r = IpUtils.create_ip_v4()
      assert(IpAnalyzer:AddNewIp(r) == 0)
      assert(IpAnalyzer:IsExternal(r) == false)
      IpAnalyzer:SetStatThreshold(1)
    )"));
    EXPECT_FALSE(analyzer_->IsValid());
    EXPECT_EQ(0, analyzer_->SerializedSize());
  }
}

TEST_F(IpAnalyzerLuaTest, NoMemoryForTheAnalyzerGives3) {
  ASSERT_EQ("", Run("function IsIpAnalyzerEnabled() return true end"));
  allocator_.FailAfter(0);
  LogCapture log;
  EXPECT_EQ(3u, IpAnalyzer::CreateIpAnalyzer(&analyzer_, L, allocator_.record()));
  EXPECT_EQ(nullptr, analyzer_);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(u"IpAnalyzer::CreateIpAnalyzer out of memory", log.lines().back().text);
}

}  // namespace
