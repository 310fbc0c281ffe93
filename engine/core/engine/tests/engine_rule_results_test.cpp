// Results that the rule program gives after a check, through the loaded engine: the DMARC,
// SPF and DKIM records, the parsed domains and the statistics text.
#include "engine_fixture.h"

namespace {

using namespace engine_test;

// The words of the subject steer the answers: "nil" is nil, a number is a number.
const char kRules[] = R"(
function PreprocessDNS(ctx) end
local words = {}
function Interpret(ctx)
  words = {}
  for w in string.gmatch(ctx:GetSubjectUTF8(0) or "", "%S+") do words[#words + 1] = w end
  ctx:SetRegister(16, 6)
  ctx:SaveDocumentStatistics("rules: " .. #words)
end
local function value(w)
  if w == nil or w == "nil" then return nil end
  return tonumber(w) or w
end
local function answer()
  if words[1] == "fail" then error("no answer") end
  return value(words[1]), value(words[2]), value(words[3])
end
GetDmarcAuthResult = answer
GetSpfAuthResult = answer
function GetDkimAuthResults()
  if words[1] == "fail" then error("no iterator") end
  local i = 0
  return function()
    i = i + 1
    if words[i] == "forever" then i = i - 1 end
    if words[i] == nil then return nil end
    return value(words[i]), "sig" .. i
  end
end
function GetDomainListForSGet()
  return {{raw_domain = "WWW.Example.com", norm_domain = "example.com"},
          {raw_domain = "b.example", norm_domain = "b.example"}}
end
)";

class EngineRuleResults : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    OpenSession(kRules);
  }
  void CheckSubject(const std::string& subject) {
    const std::string message = "From: a@example.test\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
    ASSERT_EQ(0u, Stream(message, 4096));
  }
};

TEST_F(EngineRuleResults, DmarcAndSpfNumbersMapByTheirTables) {
  const struct {
    const char* number;
    int32_t dmarc;
    int32_t spf;
  } cases[] = {{"0", 1, -1}, {"1", 2, 4}, {"2", -1, 1}, {"3", 0, 2}, {"4", 3, 3},
               {"5", 4, 0},  {"6", -1, 5}, {"7", -1, 6}, {"8", -1, -1}, {"-1", -1, -1},
               {"5.9", 4, 0}, {"1e300", -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    CheckSubject(std::string(c.number) + " reject text");
    zaq_engine::DmarcResult dmarc;
    ASSERT_EQ(0u, engine_->GetDmarcAuthResult(session_, dmarc));
    EXPECT_EQ(c.dmarc, dmarc.result);
    EXPECT_EQ(1, dmarc.policy);
    EXPECT_EQ(dmarc.text, "text");
    zaq_engine::SpfResult spf;
    ASSERT_EQ(0u, engine_->GetSpfAuthResult(session_, spf));
    EXPECT_EQ(c.spf, spf.result);
    EXPECT_EQ(spf.first, "reject");
    EXPECT_EQ(spf.second, "text");
  }
  const struct {
    const char* policy;
    int32_t expected;
  } policies[] = {{"reject", 1}, {"quarantine", 2}, {"REJECT", 0}, {"none", 0}};
  for (const auto& p : policies) {
    SCOPED_TRACE(p.policy);
    CheckSubject(std::string("0 ") + p.policy + " x");
    zaq_engine::DmarcResult dmarc;
    ASSERT_EQ(0u, engine_->GetDmarcAuthResult(session_, dmarc));
    EXPECT_EQ(1, dmarc.result);
    EXPECT_EQ(p.expected, dmarc.policy);
  }
  CheckSubject("5 a b");
  zaq_engine::SpfResult spf;
  ASSERT_EQ(0u, engine_->GetSpfAuthResult(session_, spf));
  EXPECT_EQ(0, spf.result);
  EXPECT_EQ(spf.first, "a");
  EXPECT_EQ(spf.second, "b");
}

TEST_F(EngineRuleResults, FailingRuleFunctionsResetTheRecord) {
  // An error, a first value that is no number, a missing text: 255 and a reset record.
  for (const char* subject : {"fail", "nil a b", "word a b", "3 nil b"}) {
    SCOPED_TRACE(subject);
    CheckSubject(subject);
    zaq_engine::DmarcResult dmarc;
    dmarc.result = 9;
    dmarc.policy = 9;
    dmarc.text = "stale";
    EXPECT_EQ(255u, engine_->GetDmarcAuthResult(session_, dmarc));
    EXPECT_EQ(0, dmarc.result);
    EXPECT_EQ(0, dmarc.policy);
    EXPECT_TRUE(dmarc.text.empty());
    zaq_engine::SpfResult spf;
    spf.first = "stale";
    EXPECT_EQ(255u, engine_->GetSpfAuthResult(session_, spf));
    EXPECT_TRUE(spf.first.empty());
  }
  EXPECT_TRUE(Logged("Exception in (EngineInterface::GetDmarcAuthResult), content "
                     "(GetDmarcAuthResults returned error status)"));
  EXPECT_TRUE(Logged("content (type mismatch)"));
  zaq_engine::DmarcResult dmarc;
  EXPECT_EQ(1u, engine_->GetDmarcAuthResult(nullptr, dmarc));
  EXPECT_TRUE(Logged("EngineInterface::GetDmarcAuthResult: NULL ptr to session"));
}

TEST_F(EngineRuleResults, DkimIteratorYieldsRecordsUntilItsFirstOtherAnswer) {
  const struct {
    const char* subject;
    uint32_t code;
    std::vector<int32_t> results;
  } cases[] = {
      {"0 -2", 0, {1, 2}},
      {"1 -12 -1 -3 -4 -8 -9 -5 -16 7", 0, {1, 2, 4, 4, 4, 4, 5, 6, 6, -1}},
      {"-9 nil -1", 0, {5}},  // the first other answer ends the list
      {"-9 word", 255, {}},   // a text where the number should be fails the call
      {"fail", 255, {}},
      {"0 forever", 0, std::vector<int32_t>(4096, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    CheckSubject(c.subject);
    zaq_engine::DkimResultList dkim;
    dkim.emplace_back().result = 99;
    ASSERT_EQ(c.code, engine_->GetDkimAuthResults(session_, dkim));
    ASSERT_EQ(c.results.size(), dkim.size());
    for (size_t i = 0; i < dkim.size(); ++i) EXPECT_EQ(c.results[i], dkim[i].result) << i;
    if (!c.results.empty()) {
      EXPECT_EQ(dkim[0].text, "sig1");
    }
  }
}

TEST_F(EngineRuleResults, DomainsAndStatisticsOfTheLastCheck) {
  obx::types::string_t statistics;
  // Before any check there is no message context.
  EXPECT_EQ(255u, engine_->GetLuaStatisticsInfo(session_, statistics));
  EXPECT_TRUE(Logged("NULL check_context pointer in Session obj"));
  CheckSubject("a b c");
  ASSERT_EQ(0u, engine_->GetLuaStatisticsInfo(session_, statistics));
  EXPECT_EQ(statistics, "rules: 3");
  zaq_engine::ParsedDomainList domains;
  ASSERT_EQ(0u, engine_->GetParsedDomains(session_, domains));
  ASSERT_EQ(2u, domains.size());
  EXPECT_EQ(domains[0].norm_domain, "example.com");
  EXPECT_EQ(domains[0].raw_domain, "WWW.Example.com");
  EXPECT_EQ(domains[1].raw_domain, "b.example");
  EXPECT_EQ(1u, engine_->GetParsedDomains(nullptr, domains));
  EXPECT_EQ(1u, engine_->GetLuaStatisticsInfo(nullptr, statistics));
  ZAQSessionImpl empty{};
  EXPECT_EQ(28u, engine_->GetParsedDomains(&empty, domains));
  EXPECT_EQ(28u, engine_->GetLuaStatisticsInfo(&empty, statistics));
}

}  // namespace
