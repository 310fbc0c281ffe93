// The cloud bases' rule chunks and the database's local store on a session's road: a
// publisher in another process serves white and black bases whose rule sections the rules
// load with InitVondrelRules, and the rules search the store the database holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "session_test_paths.h"
// After the paths: the fixture takes the engine's path from them.
#include "cloud_bases_fixture.h"
#include "engine/localdb/local_db.h"
#include "log_capture.h"

namespace {

// The chunks' globals are cleared first: they would stay in the session's state from one
// message to the next.
const char kRules[] = R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  PositiveRule, NegativeRule, Shared = nil, nil, nil
  local rc = ctx:InitVondrelRules()
  local line = rc .. ";" .. tostring(PositiveRule) .. ";" .. tostring(NegativeRule) .. ";" .. tostring(Shared)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Vondrel", line)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Local", tostring(ctx:CheckLocalBase()))
end
)";
const char kMessage[] =
    "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: rules\r\n\r\nbody\r\n";
constexpr uint64_t kStamp = 0x0102030405060708ull;

bool Logged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  });
}

class RuleServices : public session_bases_test::CloudBasesFixture {
 protected:
  void SetUp() override {
    rules_ = kRules;
    CloudBasesFixture::SetUp();
  }

  // Checks the message and gives the rules' line of that name.
  std::string Check(const std::string& name, const std::string& message = kMessage) {
    ZAQCheckConfig config{};
    config.received_headers_limit = 10;
    EXPECT_EQ(engine::Check(context_.get(), nullptr, message.data(), static_cast<uint32_t>(message.size()),
                            1, session_, &config, nullptr, nullptr),
              0u);
    ZAQCheckResult* r = nullptr;
    EXPECT_EQ(engine::GetResult(session_, &r), 0u);
    for (uint32_t i = 0; r != nullptr && i < r->line_count; ++i) {
      const std::string line = r->lines[i];
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return "(none)";
  }
};

TEST_F(RuleServices, TheRulesRunTheChunksOfBothCloudBases) {
  LogCapture log(ZAQ_LOG_WARNING);
  ASSERT_TRUE(publisher_.Start(folder_));
  const std::string white = WriteBase(
      "white.fs", std::nullopt, std::string("PositiveRule = 'white'\nShared = 'from white'\n"));
  const std::string black = WriteBase(
      "black.fs", std::nullopt,
      std::string("NegativeRule = 'black'\nShared = (Shared or '') .. ', then black'\n"));
  const std::string plain = WriteBase("plain.fs", std::nullopt);
  const std::string failing = WriteBase("failing.fs", std::nullopt, std::string("error('refused by the test')\n"));
  ASSERT_NE(MakeSession(Stamp(kStamp)), nullptr);

  const struct {
    const char* why;
    std::string white, black;
    const char* line;
    const char* logged;
  } cases[] = {
      {"both bases, white first", white, black, "0;white;black;from white, then black", nullptr},
      {"bases without rules", plain, plain, "0;nil;nil;nil", nullptr},
      {"only a black base", "-", black, "0;nil;black;, then black", nullptr},
      {"a black chunk that fails", white, failing, "29;white;nil;from white",
       "ZAQMsgCheckContext::InitVondrelRules can't init negative vondrel rules,err = 29"},
      {"a white chunk that fails: the black one is not run", failing, black, "29;nil;nil;nil",
       "ZAQMsgCheckContext::InitVondrelRules can't init positive vondrel rules,err = 29"},
  };
  int region = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    region += 1000;
    // Each publication newer than the last, so that the session takes its bases.
    const auto stamped = [&](const std::string& file) {
      return (file == "-" ? std::string("0") : std::to_string(region / 1000)) + " " + file;
    };
    ASSERT_EQ(publisher_.Command("publish " + std::to_string(region) + " " + stamped(c.white) + " " +
                                 stamped(c.black)),
              "ok");
    EXPECT_EQ(Check("Vondrel"), c.line);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(log, c.logged));
      EXPECT_TRUE(Logged(log, "ZAQMsgCheckContext::InitVondrelRules: can't add buffer to lua from ostrel,err=29"));
    }
  }
}

TEST_F(RuleServices, BasesThatCannotBeHadLeaveTheRulesAsTheyAre) {
  LogCapture log(ZAQ_LOG_WARNING);
  // No publisher: the session is made and finds no base.
  ASSERT_NE(MakeSession(Stamp(kStamp)), nullptr);
  EXPECT_EQ(Check("Vondrel"), "0;nil;nil;nil");
  EXPECT_TRUE(Logged(log, "ZAQMsgCheckContext::InitVondrelRules: can't get new ostrel base"));
}

TEST_F(RuleServices, TheRulesSearchTheStoreOfTheDatabase) {
  ASSERT_NE(MakeSession(Stamp(kStamp)), nullptr);
  // The store filled directly: opening it through the engine interface is another road.
  zaq_engine::local_db::LocalDb* store = db_->GetLocalDb();
  const std::string stored = std::string("From: ann@example.org\r\nSubject: held\r\n\r\n") +
                             "The quarterly report is attached; please review the figures for the "
                             "northern region before the meeting on Thursday afternoon.\r\n";
  uint64_t id = 0;
  ASSERT_EQ(store->AddMime(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), &id), 0u);
  ASSERT_NE(id, zaq_engine::local_db::kNoMime);
  EXPECT_EQ(Check("Local", stored), std::to_string(id));
  EXPECT_EQ(Check("Local"), "0");
}

}  // namespace
