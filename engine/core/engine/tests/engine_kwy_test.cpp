// The cloud hash lookups on the whole road: the engine loaded through the loader with the
// hash-lookup plug-in, map files the plug-in compiles from configuration texts naming the fake
// version-1 and version-2 servers on 127.0.0.1, and rules that query, notify and read the
// answers of real messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kwy_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"
#include "tests/support/kwy/fake_kwy_server.h"
#include "zaq/kwy.h"

namespace {

using engine_test::EngineFixture;
namespace fs = std::filesystem;

// The rules' iterator of addresses for the version-2 attribute record: 21 of them.
const char kIterator[] = R"(
function PreprocessDNS(ctx) end
function initKwyIpsIterator() kwy_next = 0 end
function getIpsForKwyCount() return 21 end
function nextReceivedIpForKwy()
  kwy_next = kwy_next + 1
  local ip = IpUtils.create_ip_v4()
  IpUtils.extract_ip_address("10.0.0." .. kwy_next, ip)
  return ip
end
)";

constexpr uint8_t kOpNotify = 5;
// The budget of checks whose servers answer: an answer ends the exchange at once, so the budget
// only bounds a server that never gets to answer (not one the machine runs late).
constexpr uint32_t kAnsweredBudgetMs = 20000;
constexpr size_t kPayload = 24;

class EngineKwy : public EngineFixture {
 protected:
  void SetUp() override {
    maps_ = fs::temp_directory_path() /
            ("zaq_engine_kwy_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(maps_);
    kwy_map_file_ = ZAQToUtf16((maps_ / "kwy.map").string());
    kwy2_map_file_ = ZAQToUtf16((maps_ / "kwy2.map").string());
    EngineFixture::SetUp();
    ASSERT_TRUE(v1_.Start());
    ASSERT_TRUE(v2_.Start());
    kwy_ = FindInterfaceAs<KwyLibraryInterface>(context_.get(), kInterfaceIdKwy);
    ASSERT_NE(kwy_, nullptr);
    Configure(v1_.port(), v2_.port());
    config_.cloud_transport_type = 2;
    config_.use_cloud_verdict = 1;
    config_.use_cloud_notification = 1;
    config_.cloud_verdict_timeout_in_ms = 600;
    config_.received_headers_limit = 10;
  }
  void TearDown() override {
    EngineFixture::TearDown();
    v1_.Stop();
    v2_.Stop();
    std::error_code ec;
    fs::remove_all(maps_, ec);
  }

  void Configure(uint16_t port1, uint16_t port2) {
    const std::string first =
        "KwyThoroughness MEDIUM\nKwyServers 127.0.0.1:" + std::to_string(port1) + "\n";
    ASSERT_EQ(1, kwy_->ConfigureKwy1FromText(resolver_.callbacks(), first.data(), first.size(),
                                             kwy_map_file_.c_str()));
    const std::string second = "Kwy2Server 127.0.0.1:" + std::to_string(port2) + "\n";
    const ZAQAllocator* allocator = ZAQDefaultAllocator();
    ASSERT_EQ(1, kwy_->ConfigureKwy2FromText(&allocator, second.data(),
                                             static_cast<int32_t>(second.size()),
                                             kwy2_map_file_.c_str()));
  }

  // Checks a message with the rules and gives the text of their "X-Quorvane-Kwy" header.
  std::string Run(const std::string& body, const std::string& message) {
    if (session_ == nullptr) OpenSession(std::string(kIterator) + body);
    EXPECT_EQ(0u, Stream(message, 1 << 16));
    ZAQCheckResult* r = Result();
    for (uint32_t i = 0; r != nullptr && i < r->line_count; ++i) {
      const std::string line = r->lines[i];
      const size_t at = line.find("kwy ");
      if (at != std::string::npos) return line.substr(at);
    }
    return "";
  }

  static std::string Sample(const char* name) {
    return engine_test::Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / name);
  }

  // The notifications the version-1 server got with their reported word and first record type.
  // Notifications get no answer, so the check may end before the last one arrives: waits at
  // most 5 s for `expected` of them.
  std::vector<std::pair<uint16_t, uint8_t>> Notifications(size_t expected) {
    std::vector<std::pair<uint16_t, uint8_t>> out = NotificationsNow();
    for (int i = 0; i < 100 && out.size() < expected; ++i) {
      v1_.WaitForCount(v1_.count() + 1, 50);
      out = NotificationsNow();
    }
    return out;
  }
  std::vector<std::pair<uint16_t, uint8_t>> NotificationsNow() {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const auto& r : v1_.received()) {
      if (r.operation != kOpNotify || r.bytes.size() < kPayload + 3) continue;
      out.push_back({static_cast<uint16_t>(r.bytes[kPayload] << 8 | r.bytes[kPayload + 1]),
                     r.bytes[kPayload + 2]});
    }
    return out;
  }

  fs::path maps_;
  kwy_test::FakeKwyServer v1_;
  kwy_test::FakeKwy2Server v2_;
  kwy_test::TestResolver resolver_;
  KwyLibraryInterface* kwy_ = nullptr;
};

const char kVerdictRules[] = R"(
function Interpret(ctx)
  local code = ctx:CallKWY()
  local t = "kwy " .. code
  for kind = 0, 3 do t = t .. ";" .. tostring(ctx:KWYMatch(kind)) end
  t = t .. ";" .. ctx:KWYSpamWeight() .. ";" .. ctx:KWY2ProtocolVersion()
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", t)
end
)";

TEST_F(EngineKwy, VerdictsOfTheVersionOneServer) {
  struct Case {
    uint16_t verdict;
    const char* expected;
  };
  const Case cases[] = {
      {0x0364, "kwy 0;true;false;false;false;100;2"},   // SPAM, level 100
      {0x0350, "kwy 0;false;false;false;false;80;2"},   // SPAM, level 80: weight only
      {0x0232, "kwy 0;false;true;false;false;0;2"},     // NOT_SPAM
      {0x0101, "kwy 0;false;false;true;false;0;2"},     // UNKNOWN
      {0x0464, "kwy 0;false;false;false;true;0;2"},     // VIRUS
      {0x0365, "kwy 22;false;false;false;false;0;2"},   // level 101 is no verdict
  };
  config_.cloud_verdict_timeout_in_ms = kAnsweredBudgetMs;
  const std::string message = Sample("python-msg_01.eml");
  for (const Case& c : cases) {
    v1_.SetVerdict(c.verdict);
    EXPECT_EQ(Run(kVerdictRules, message), c.expected) << std::hex << c.verdict;
  }
  // Each message made one version-1 query and one version-2 query of its shingles.
  size_t queries = 0;
  for (const auto& r : v1_.received()) queries += r.operation == 2;
  EXPECT_EQ(queries, std::size(cases));
  EXPECT_GE(v2_.count(), std::size(cases));
}

TEST_F(EngineKwy, NotificationsOncePerMessageWithTheirWords) {
  const char rules[] = R"(
function Interpret(ctx)
  -- The query finds the server the notifications go to.
  ctx:CallKWY()
  local a = ctx:KWYSendNotify(notify_verdict, notify_level)
  local b = ctx:KWYSendNotify(1, 1)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", "kwy " .. tostring(a) .. ";" .. tostring(b))
end
)";
  // Notifications go only to a server that answered the query.
  config_.cloud_verdict_timeout_in_ms = kAnsweredBudgetMs;
  OpenSession(std::string(kIterator) + rules + "\nnotify_verdict = 300\nnotify_level = 150\n");
  const std::string message = Sample("python-msg_02.eml");
  EXPECT_EQ(Run("", message), "kwy true;false");
  // The version record goes first, then the notification with the address record first.
  auto notes = Notifications(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, 0u);
  EXPECT_EQ(notes[1].first, 0xFF64);
  EXPECT_EQ(notes[1].second, 13);
}

TEST_F(EngineKwy, NegativeLevelReportsZero) {
  const char rules[] = R"(
function Interpret(ctx)
  ctx:CallKWY()
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", "kwy " .. tostring(ctx:KWYSendNotify(3, -5)))
end
)";
  config_.cloud_verdict_timeout_in_ms = kAnsweredBudgetMs;
  EXPECT_EQ(Run(rules, Sample("python-msg_02.eml")), "kwy true");
  auto notes = Notifications(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].first, 0x0300);
}

TEST_F(EngineKwy, SilenceCountsFailuresAndTheSeventhCallAnswersAtOnce) {
  v1_.SetDefault({kwy_test::Reply::kSilent, 0});
  config_.cloud_verdict_timeout_in_ms = 200;
  const char rules[] = R"(
function Interpret(ctx)
  local t = "kwy"
  for i = 1, 6 do t = t .. " " .. ctx:CallKWY() end
  t = t .. " " .. ctx:CallKWY()
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", t)
end
)";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(rules, Sample("python-msg_03.eml")), "kwy 22 22 22 22 22 22 22");
  const auto took = std::chrono::steady_clock::now() - start;
  // Six exchanges of 200 ms each (a probe of the unanswering server, retransmitted under one
  // sequence number); the seventh call sent nothing.
  std::set<uint32_t> exchanges;
  for (const auto& r : v1_.received()) exchanges.insert(r.sequence);
  EXPECT_EQ(exchanges.size(), 6u);
  EXPECT_LT(took, std::chrono::milliseconds(6 * 200 + 2000));
  EXPECT_TRUE(engine_test::Logged("number of unsuccesfull sequental KWY queries greater than 5"));
  // A silent first server asks nothing of the second.
  EXPECT_EQ(v2_.count(), 0u);
}

TEST_F(EngineKwy, SlowFirstAnswerLeavesNoTimeForTheSecond) {
  v1_.SetDefault({kwy_test::Reply::kLate, 400});
  config_.cloud_verdict_timeout_in_ms = 250;
  EXPECT_EQ(Run(kVerdictRules, Sample("python-msg_04.eml")), "kwy 22;false;false;false;false;0;2");
  EXPECT_EQ(v2_.count(), 0u);
}

TEST_F(EngineKwy, DeadServerPortGivesTwentyTwoWithinTheBudget) {
  const uint16_t dead = v1_.port();
  v1_.Stop();
  Configure(dead, v2_.port());
  config_.cloud_verdict_timeout_in_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(kVerdictRules, Sample("python-msg_05.eml")), "kwy 22;false;false;false;false;0;2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + 1500));
}

TEST_F(EngineKwy, SecondVersionQueriesCarryTheRulesAddresses) {
  v2_.SetEcho(3);
  const char rules[] = R"(
function Interpret(ctx)
  local code = ctx:CallKWY()
  local shingles = ctx:GetBuiltShingles()
  local t = "kwy " .. code .. ";" .. ctx:KWYIndexInDBForResponse(0, 0) .. ";" ..
            ctx:KWYIndexInDBForResponse(7, 9)
  local q = ctx:KWY2GetQuery(9)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", t)
end
)";
  EXPECT_EQ(Run(rules, Sample("python-msg_01.eml")), "kwy 0;0;-1");
  auto packets = v2_.received();
  ASSERT_FALSE(packets.empty());
  const std::vector<uint8_t>& p = packets[0].bytes;
  ASSERT_GE(p.size(), 48u);
  // The attribute record: no source, the first four of the rules' 21 addresses, no probability.
  const uint8_t expected[21] = {0, 0, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3, 10, 0, 0, 4, 255};
  EXPECT_EQ(0, std::memcmp(p.data() + 20, expected, 20));
  EXPECT_EQ(p[40], static_cast<uint8_t>(expected[20] + 1));
  EXPECT_TRUE(packets[0].trailer_ok);
}

TEST_F(EngineKwy, ReplyClaimingTooManyHashesGivesNoAnswer) {
  kwy_test::ScriptedResult many;
  many.w3 = 2;
  many.hashes.assign(255, 0x01020304u);
  v2_.SetResults({many});
  const char rules[] = R"(
function Interpret(ctx)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", "kwy " .. ctx:CallKWY() .. ";" ..
      tostring(ctx:KWYMatch(0)) .. ";" .. ctx:KWYShortShinglesDistanceForResponse(0, 0))
end
)";
  v1_.SetVerdict(0x0364);
  EXPECT_EQ(Run(rules, Sample("python-msg_01.eml")), "kwy 22;false;100000");
}

TEST_F(EngineKwy, ServiceResultCarriesTheChecksums) {
  const char rules[] = R"(
function Interpret(ctx)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Kwy", "kwy " .. ctx:KWYPrepareChecksums())
end
)";
  EXPECT_EQ(Run(rules, Sample("python-msg_01.eml")), "kwy 0");
  ZAQSrvCheckResult* srv = nullptr;
  ASSERT_EQ(engine_->GetSrvResult(session_, &srv), 0u);
  ASSERT_NE(srv, nullptr);
  ASSERT_GE(srv->checksum_count, 1u);
  EXPECT_EQ(srv->checksums[0].type, 13);
}

// Only the transport type 2 makes the context query the servers itself.
TEST_F(EngineKwy, OtherTransportTypesQueryNothing) {
  config_.cloud_transport_type = 0;
  EXPECT_EQ(Run(kVerdictRules, Sample("python-msg_01.eml")), "kwy 0;false;false;false;false;0;2");
  EXPECT_EQ(v1_.count(), 0u);
  EXPECT_EQ(v2_.count(), 0u);
}

}  // namespace
