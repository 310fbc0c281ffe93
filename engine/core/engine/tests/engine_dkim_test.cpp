// DKIM through the loaded engine: the rules walk the message's signatures and verify them with
// key records they hold; the rules turn DKIM off; a signature kept from an earlier message
// ends in a Lua error, not in freed memory.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace {

using namespace engine_test;

const std::string kMatrix = ZAQ_TEST_DKIM_MATRIX_DIR;

std::string KeyRecord() {
  std::string text = Slurp("/usr/lib/python3/dist-packages/dkim/tests/data/test.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The statuses of the message's signatures in the header "X-Quorvane-Dkim" (its result line
// is "Dkim: ...").
std::string Rules(const std::string& enabled) {
  return R"(
function PreprocessDNS(ctx) end
)" + enabled + R"(
keys = { test = [[)" + KeyRecord() + R"(]] }
function Interpret(api)
  local statuses = {}
  local it = DkimParser:GetResults()
  local sig = it:GetNext()
  while sig do
    statuses[#statuses + 1] = tostring(sig:Verify(keys[sig:GetSelector()] or ""))
    kept = kept or sig
    sig = it:GetNext()
  end
  if it:GetNext() ~= nil then error("past the end") end
  it:Reset()
  if #statuses > 0 and it:GetNext() == nil then error("reset") end
  api:SetRegister(16, 6)
  local headers = api:GetHeaders(0)
  if headers then headers:AddHeader("X-Quorvane-Dkim", table.concat(statuses, ",")) end
end
function UseKept(api)
  return kept and kept:GetDomain()
end
)";
}

std::string DkimLine(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.rfind("Dkim:", 0) == 0) return line;
  }
  return "(none)";
}

class EngineDkim : public EngineFixture {};

TEST_F(EngineDkim, RulesVerifyEverySignatureOfTheMatrixAndTheSamples) {
  OpenSession(Rules("function IsDkimEnabled() return true end"));
  for (const char* name : {"python-msg_01_relaxed_relaxed_sha256.eml", "python-msg_01_simple_simple_sha1_l.eml",
                           "own-meeting-notes_relaxed_simple_sha256.eml", "empty_body_relaxed.eml"}) {
    SCOPED_TRACE(name);
    const std::string message = Slurp(fs::path(kMatrix) / name);
    ASSERT_EQ(Stream(message, 7), 0u);
    EXPECT_NE(DkimLine(Lines()).find(": 0"), std::string::npos) << DkimLine(Lines());
    // Stored with LF line ends, as a mail store keeps it.
    std::string stored;
    for (char c : message) {
      if (c != '\r') stored += c;
    }
    ASSERT_EQ(Stream(stored, 7), 0u);
    EXPECT_NE(DkimLine(Lines()).find(": 0"), std::string::npos) << DkimLine(Lines());
  }
  // The bundled messages carry no signature: each check still ends well.
  for (const auto& path : SampleMessages()) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(Stream(Slurp(path), 65536), 0u);
  }
  // Eleven signatures: ten are read.
  const std::string signed_message = Slurp(fs::path(kMatrix) / "python-msg_01_relaxed_relaxed_sha256.eml");
  const size_t end = signed_message.find("\r\nReturn-Path") + 2;
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += signed_message.substr(0, end);
  ASSERT_EQ(Stream(eleven + signed_message.substr(end), 65536), 0u);
  EXPECT_NE(DkimLine(Lines()).find("0,0,0,0,0,0,0,0,0,0"), std::string::npos);
  EXPECT_EQ(DkimLine(Lines()).find("0,0,0,0,0,0,0,0,0,0,0"), std::string::npos);
}

TEST_F(EngineDkim, RulesTurnDkimOff) {
  const std::string message = Slurp(fs::path(kMatrix) / "python-msg_01_relaxed_relaxed_sha256.eml");
  for (const char* enabled : {"", "function IsDkimEnabled() return 1 end", "function IsDkimEnabled() return false end"}) {
    SCOPED_TRACE(enabled);
    OpenSession(Rules(enabled));
    ASSERT_EQ(Stream(message, 65536), 0u);
    EXPECT_NE(DkimLine(Lines()), "(none)");
    EXPECT_EQ(DkimLine(Lines()).find("0"), std::string::npos);  // no signature seen
    if (std::string(enabled).find("false") == std::string::npos) {
      EXPECT_TRUE(Logged("Dkim::IsDkimEnabled. Something happened while calling lua"));
    }
    EXPECT_EQ(engine_->SessionDestroy(session_), 0u);
    session_ = nullptr;
    engine_->DataBaseFree(&cell_);
  }
}

TEST_F(EngineDkim, ASignatureKeptFromTheLastMessageIsAnError) {
  OpenSession(Rules("function IsDkimEnabled() return true end") + R"(
local first_interpret = Interpret
checks = 0
function Interpret(api)
  checks = checks + 1
  if checks == 2 then
    local ok, message = pcall(UseKept, api)
    if ok then error("a kept signature still answered") end
    kept_error = message
    error(message)
  end
  first_interpret(api)
end
)");
  const std::string message = Slurp(fs::path(kMatrix) / "python-msg_01_relaxed_relaxed_sha256.eml");
  ASSERT_EQ(Stream(message, 65536), 0u);
  EXPECT_EQ(Stream(message, 65536), 29u);
  EXPECT_TRUE(Logged("invalid 'self' in function 'GetDomain'"));
  EXPECT_EQ(Stream(message, 65536), 0u);
}

}  // namespace
