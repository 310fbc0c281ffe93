// Rule programs written to attack the engine, each run through the loaded engine on a real
// message: every one ends with its code within the time limit, leaves no sanitizer report
// and no output on the host's stdout, and the same session then checks the next message.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using namespace engine_test;

// What every program shares: no DNS work, a message counter and the ordinary verdict.
const char kPrelude[] = R"(
function PreprocessDNS(ctx) end
message_number = 0
function Normal(ctx)
  ctx:SetRate(10)
  ctx:SetRegister(16, 6)
end
)";

constexpr uint32_t kLimitMs = 300;
// Generous for a sanitized build on a shared machine; a hang runs for ever.
constexpr int64_t kMarginMs = 3000;

// A program and what its header says: "-- codes:" the codes of the first messages, "-- error:"
// a text the engine logs with the rules' error, "-- log:" any other text the log must show.
struct Program {
  std::string text;
  std::vector<uint32_t> codes;
  std::string error;
  std::string log;
};

Program ReadProgram(const fs::path& path) {
  Program p;
  p.text = Slurp(path);
  std::istringstream lines(p.text);
  std::string line;
  while (std::getline(lines, line) && line.rfind("-- ", 0) == 0) {
    if (line.rfind("-- codes:", 0) == 0) {
      std::istringstream codes(line.substr(9));
      for (uint32_t code = 0; codes >> code;) p.codes.push_back(code);
    } else if (line.rfind("-- error: ", 0) == 0) {
      p.error = line.substr(10);
    } else if (line.rfind("-- log: ", 0) == 0) {
      p.log = line.substr(8);
    }
  }
  return p;
}

std::vector<std::string> ProgramNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ZAQ_TEST_HOSTILE_RULES_DIR)) {
    if (entry.path().extension() == ".lua") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HostileRules : public EngineFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    envelope_.mail_from = "from@example.test";
    envelope_.recipients = recipients_;
    envelope_.recipients_count = 1;
    config_.check_timeout = kLimitMs;
    std::vector<fs::path> messages = SampleMessages();
    ASSERT_FALSE(messages.empty());
    message_ = Slurp(messages.front());
  }

  // The code of one check, which must end within the limit and the margin.
  uint32_t TimedStream() {
    auto start = std::chrono::steady_clock::now();
    uint32_t code = Stream(message_, 65536);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), kLimitMs + kMarginMs);
    return code;
  }

  const char* recipients_[1] = {"to@example.test"};
  std::string message_;
};

TEST_P(HostileRules, EndsWithItsCodeAndTheSessionChecksTheNextMessage) {
  Program program = ReadProgram(fs::path(ZAQ_TEST_HOSTILE_RULES_DIR) / (GetParam() + ".lua"));
  ASSERT_FALSE(program.codes.empty()) << "no codes line";
  OpenSession(kPrelude + program.text);
  ::testing::internal::CaptureStdout();
  for (size_t i = 0; i < program.codes.size(); ++i) {
    EXPECT_EQ(TimedStream(), program.codes[i]) << "message " << i + 1;
  }
  EXPECT_EQ(TimedStream(), 0u) << "the message after the attack";
  EXPECT_EQ(Result()->status, 0);
  EXPECT_EQ(Result()->rate, 10);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  if (!program.error.empty()) {
    EXPECT_TRUE(Logged(program.error)) << program.error;
  }
  if (!program.log.empty()) {
    EXPECT_TRUE(Logged(program.log)) << program.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, HostileRules, ::testing::ValuesIn(ProgramNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

class HostileSetUp : public EngineFixture {};

// Rule code that runs outside a check (the rule chunks and PreprocessDNS at session set-up)
// has a limit too: the session is refused with the time-out code.
TEST_F(HostileSetUp, EndlessRuleCodeAtSessionSetUpEndsWithTimeout) {
  const std::string programs[] = {
      "while true do end\nfunction PreprocessDNS() end\nfunction Interpret() end\n",
      "function PreprocessDNS() while true do end end\nfunction Interpret() end\n",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    ASSERT_EQ(Load(WriteBase(program)), 0u);
    auto start = std::chrono::steady_clock::now();
    ZAQSessionImpl* session = nullptr;
    EXPECT_EQ(engine_->SessionCreate(&cell_, nullptr, &session), 36u);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000 + kMarginMs);
    EXPECT_EQ(session, nullptr) << "no session object, no holder to destroy";
    engine_->DataBaseFree(&cell_);
    cell_ = {};
  }
}

// Traps on the globals table fire for every new global. The engine's own globals ("Resolver",
// "IpAnalyzer", "Database", ...) are set past them, so a trap never runs outside the time
// limit; rule code that does run at set-up and never ends refuses the session.
TEST_F(HostileSetUp, TrapsOnTheGlobalsTableCannotHoldSessionSetUp) {
  // Long enough to show a trap that runs unbounded; a hang would be a plain endless loop.
  const std::string spin = "local t0 = os.clock() while os.clock() - t0 < 30 do end";
  const std::string trap = "setmetatable(_G, { __newindex = function(t, k, v) ";
  const std::string interpret =
      "function PreprocessDNS() end\n"
      "function Interpret(ctx)\n"
      "  local seen = rawget(_G, 'Resolver') ~= nil and rawget(_G, 'IpAnalyzer') ~= nil\n"
      "  ctx:SetRate(seen and 10 or 1)\n"
      "end\n";
  struct Case {
    const char* what;
    std::string program;
    uint32_t code;
  } cases[] = {
      {"a trap that spins", interpret + trap + spin + " rawset(t, k, v) end })\n", 0},
      {"a trap that raises", interpret + trap + "error('trapped ' .. tostring(k)) end })\n", 0},
      {"IsIpAnalyzerEnabled that never returns",
       interpret + "function IsIpAnalyzerEnabled() while true do end end\n", 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Load(WriteBase(c.program)), 0u);
    auto start = std::chrono::steady_clock::now();
    uint32_t code = engine_->SessionCreate(&cell_, nullptr, &session_);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, c.code);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000 + kMarginMs);
    if (code == 0 && c.code == 0) {
      config_.check_timeout = kLimitMs;
      EXPECT_EQ(Stream("Subject: s\r\n\r\nbody\r\n", 65536), 0u);
      EXPECT_EQ(Result()->rate, 10) << "the engine's globals are in place";
    }
    if (session_ != nullptr) {
      EXPECT_EQ(engine_->SessionDestroy(session_), 0u);
    }
    session_ = nullptr;
    engine_->DataBaseFree(&cell_);
    cell_ = {};
  }
}

// The configuration chunk is downloaded code too: the rules' sandbox and bounds.
TEST_F(HostileSetUp, ConfigurationChunkRunsInTheRulesSandbox) {
  struct Case {
    const char* chunk;
    bool loads;
  } cases[] = {
      {"while true do end", false},
      {"local piece, kept = string.rep('x', 2 ^ 20), {} for i = 1, 4096 do kept[i] = piece .. i end", false},
      // Options only when the chunk has no way to files or binary chunks.
      {"if loadfile or dofile or newproxy or loadstring('\\27Lua') then return end\n"
       "OptionsDefault = {{ id = 1, key = 'StatusRegister', default = 6, min = 0, max = 100, default_str = '' }}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    config_chunk_ = c.chunk;
    auto start = std::chrono::steady_clock::now();
    uint32_t code = Load(WriteBase("function PreprocessDNS() end\nfunction Interpret() end\n"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000 + kMarginMs);
    EXPECT_EQ(code == 0, c.loads) << code;
    if (code == 0) engine_->DataBaseFree(&cell_);
    cell_ = {};
  }
}


// Headers the rules add, set and delete on a message with many fields, then the next message
// of the session: nothing of the first may stay behind (the leak checker sees it).
TEST_F(HostileSetUp, HeadersAddedOnAMessageWithManyFieldsAreReleased) {
  OpenSession(std::string(kPrelude) + R"(
function Interpret(ctx)
  for i = 0, 3 do
    local h = ctx:GetHeaders(i)
    if h then
      for n = 1, 40 do h:AddHeader("X-Added-" .. n, "v" .. n) end
      h:SetHeader("Subject", "replaced")
      h:SetHeader("X-Added-7", "once")
      h:DelHeader("X-Field-3")
      h:DelHeader("X-Added-9")
    end
  end
  Normal(ctx)
end
)");
  std::string many;
  for (int i = 0; i < 150; ++i) many += "X-Field-" + std::to_string(i % 20) + ": value " + std::to_string(i) + "\r\n";
  many += "Subject: many\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-Part: 1\r\n\r\none\r\n--b--\r\n";
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Stream(many, 65536), 0u);
    ASSERT_EQ(Stream("Subject: small\r\n\r\nbody\r\n", 65536), 0u);
  }
}


// A recheck whose rules fail: the verdict and the executed rules of the run before are gone
// (their texts went with the context's list), as after a failed check.
TEST_F(HostileSetUp, FailedRecheckResetsTheResults) {
  OpenSession(std::string(kPrelude) + R"(
function Interpret(ctx)
  ctx:AddExecutedRule("FIRST_RULE", 5)
  for _, o in ipairs(Options) do
    if o.opt_id == 1 and o.opt_value == 99 then error("recheck refused") end
  end
  Normal(ctx)
end
)");
  ASSERT_EQ(Stream("Subject: s\r\n\r\nbody\r\n", 65536), 0u);
  ZAQSrvCheckResult* srv = nullptr;
  ASSERT_EQ(engine_->GetSrvResult(session_, &srv), 0u);
  ASSERT_EQ(srv->executed_rule_count, 1u);
  ZAQFilterCheckOption pair{1, 99};
  ZAQFilterCheckOptions options{&pair, 1};
  EXPECT_EQ(engine_->Recheck(session_, &config_, &options, nullptr), 29u);
  EXPECT_EQ(Result()->status, -1);
  ASSERT_EQ(engine_->GetSrvResult(session_, &srv), 0u);
  EXPECT_EQ(srv->executed_rule_count, 0u);
  EXPECT_EQ(srv->executed_rules, nullptr);
  // A good recheck afterwards gives the verdict and the rules again.
  ASSERT_EQ(engine_->Recheck(session_, &config_, nullptr, nullptr), 0u);
  EXPECT_EQ(Result()->status, 0);
  ASSERT_EQ(engine_->GetSrvResult(session_, &srv), 0u);
  ASSERT_EQ(srv->executed_rule_count, 1u);
  EXPECT_STREQ(srv->executed_rules[0].rule_id, "FIRST_RULE");
}

}  // namespace
