// uspoofing.Checks and uspoofing.Checker over the real checker and a fake plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/doubles/txmorph_stub.h"
#include "engine/content/spoof_checker.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "lua_test_support.h"

namespace {

using namespace scripting_test;

// The plug-in's spoof-check slots: records what it was given, fails texts from "bad-status",
// flags 0x4 for any text holding a Cyrillic a.
class FakeTxMorph : public doubles::TxMorphStub {
 public:
  FakeTxMorph() = default;

  void spoof_check_init(zaq_spoof_check_job_t* job) override { job->checks = 0xFFFF; }
  void spoof_check(zaq_spoof_check_job_t* job) override {
    seen_checks = job->checks;
    seen_level = job->restriction_level;
    seen_text.assign(job->text, static_cast<size_t>(job->text_len));
    job->status = seen_text.rfind("bad-status", 0) == 0 ? 1 : 0;
    job->result = seen_text.find("\xd0\xb0") != std::string::npos ? 0x4 : 0;
  }

  int32_t seen_checks = 0;
  int32_t seen_level = 0;
  std::string seen_text;

};

class SpoofBindings : public EngineBindingsTest {
 protected:
  void SetUp() override {
    EngineBindingsTest::SetUp();
    SetGlobal("checker", &checker_, "uspoofing::Checker");
  }
  FakeTxMorph txmorph_;
  uspoofing::Checker checker_{&txmorph_};
};

TEST_F(SpoofBindings, CheckRunsTheCheckerWithItsSettings) {
  EXPECT_EQ("805306368", Eval(L, "checker:GetRestrictionLevel()"));
  EXPECT_EQ("", RunLua(L, "checker:SetRestrictionLevel(uspoofing.MODERATELY_RESTRICTIVE)\n"
                          "checker:GetChecks():All(false):Confusable(true)\n"
                          "local c, text = checker:Check('p\\208\\176ypal\\0x')\n"
                          "assert(tolua.type(c) == 'uspoofing::Checks')\n"
                          "assert(text == 'p\\208\\176ypal\\0x')\n"
                          "assert(c:WholeScriptConfusable() and not c:SingleScriptConfusable())\n"
                          "local clean = checker:Check(nil)\n"
                          "assert(not clean:Confusable() and clean:All(true):All())\n"));
  EXPECT_EQ(0x40000000, txmorph_.seen_level);
  EXPECT_EQ("", txmorph_.seen_text);  // nil checks as the empty text
  EXPECT_EQ(0x7, checker_.GetChecks().value);
  EXPECT_EQ(0x7, txmorph_.seen_checks);
  EXPECT_EQ("false", Eval(L, "checker:Check('bad-status \\208\\176'):WholeScriptConfusable()"));
  EXPECT_EQ("bad-status \xd0\xb0", txmorph_.seen_text);
  EXPECT_EQ("2147483647", Eval(L, "(function() checker:SetRestrictionLevel(4294967295) return checker:GetRestrictionLevel() end)()"));
}

TEST_F(SpoofBindings, ChecksGettersAndChainedSetters) {
  checker_.GetChecks().value = 0x10003;
  EXPECT_EQ("", RunLua(L, "local c = checker:GetChecks()\n"
                          "assert(c == checker:GetChecks())\n"
                          "assert(c:SingleScriptConfusable() and c:MixedScriptConfusable())\n"
                          "assert(not c:Confusable())\n"
                          "assert(c:Confusable(true) == c)\n"
                          "assert(c:SingleScriptConfusable() and c:WholeScriptConfusable() and c:Confusable())\n"
                          "c:All(false)\n"
                          "assert(not c:SingleScriptConfusable())\n"
                          "c:Invisible(nil):CharLimit(true)\n"));
  EXPECT_EQ(0x10040, checker_.GetChecks().value);  // bits above the low 16 stay
}

TEST_F(SpoofBindings, ArgumentErrors) {
  struct Error {
    const char* code;
    const char* text;
  };
  const std::vector<Error> cases = {
      {"checker:GetChecks():All(1)", "error in function 'All'.\n     argument #2 is 'number'; '[no object]' expected.\n"},
      // A list the setter refuses goes to the getter, which reports it.
      {"checker:GetChecks():Invisible(true, 1)", "error in function 'Invisible'.\n     argument #2 is 'boolean'; '[no object]' expected.\n"},
      {"checker:GetChecks().Confusable(checker)", "error in function 'Confusable'.\n     argument #1 is 'uspoofing::Checker'; 'const uspoofing::Checks' expected.\n"},
      {"uspoofing.Checks.All(nil, true)", "invalid 'self' in function 'All'"},
      {"checker:Check({})", "error in function 'Check'.\n     argument #2 is 'table'; 'string' expected.\n"},
      {"checker:Check()", "error in function 'Check'.\n     argument #2 is '[no object]'; 'string' expected.\n"},
      {"checker.Check('x')", "error in function 'Check'.\n     argument #1 is 'string'; 'uspoofing::Checker' expected.\n"},
      {"checker:SetRestrictionLevel()", "error in function 'SetRestrictionLevel'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
      {"checker.SetRestrictionLevel(1)", "error in function 'SetRestrictionLevel'.\n     argument #1 is 'number'; 'uspoofing::Checker' expected.\n"},
      {"checker:GetRestrictionLevel(1)", "error in function 'GetRestrictionLevel'.\n     argument #2 is 'number'; '[no object]' expected.\n"},
      {"uspoofing.Checker.GetChecks(nil)", "invalid 'self' in function 'GetChecks'"},
      {"uspoofing.Checker.Check(nil, 'x')", "invalid 'self' in function 'Check'"},
  };
  for (const Error& c : cases) EXPECT_EQ(std::string("error: eval:1: ") + c.text, Eval(L, c.code)) << c.code;
}

}  // namespace
