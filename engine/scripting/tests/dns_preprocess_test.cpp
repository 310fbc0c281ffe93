// The rules' PreprocessDNS filling the session's source checker through the Lua class.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/scripting/lua_session.h"
#include "lua_test_support.h"

namespace {

using namespace scripting_test;

// Creates a session over rules that define PreprocessDNS, then reads what that function left
// behind. The test never calls it: creating the session does. Its results are Lua globals, read
// back with Eval, and the questions it registered are in the session's checker. The deleter uses
// the same allocator the session was created with.
struct SessionDeleter {
  void operator()(LuaSession* session) const { ZAQDelete(ZAQDefaultAllocator(), session); }
};

TEST(DnsPreprocessBindings, RulesRegisterGroupsAndEnvelopeQuestions) {
  FakeDatabase database;
  // EndOfRBLs closes the names added so far and returns the group's index within its type: first
  // is 0, surbl is 0 in its own count, second is 1. An empty group uses up no index, which is why
  // first is still 0.
  database.Add(R"(
function PreprocessDNS(dns)
  dns:DNSChecker_AddIPFrom()
  dns:DNSChecker_AddHELO()
  dns:DNSChecker_AddSPF()
  empty = dns:DNSChecker_EndOfRBLs(DNSPreprocessContext.DNSCHECKER_RBL_TYPE_RBL)
  dns:DNSChecker_AddRBL("zen.example", 10)
  dns:DNSChecker_AddRBL("bl.example", 2^40)
  first = dns:DNSChecker_EndOfRBLs(DNSPreprocessContext.DNSCHECKER_RBL_TYPE_RBL)
  dns:DNSChecker_AddRBL("uri.example", 5)
  surbl = dns:DNSChecker_EndOfRBLs(DNSPreprocessContext.DNSCHECKER_RBL_TYPE_SURBL)
  dns:DNSChecker_AddRBL("more.example", 1)
  second = dns:DNSChecker_EndOfRBLs(DNSPreprocessContext.DNSCHECKER_RBL_TYPE_RBL)
  for i = 1, 3 do dns:DNSChecker_AddRBL("dropped.example", 1) end
  dropped = dns:DNSChecker_EndOfRBLs(5)
  missing = dns:DNSChecker_AddRBL(nil, 1)
  bad_ok, bad_error = pcall(dns.DNSChecker_AddRBL, dns, {}, 1)
end
)");
  ZAQHeld<LuaSession> held;
  ASSERT_EQ(LuaSession::CreateLuaSession(&held, ZAQDefaultAllocator(), &database, nullptr, nullptr, nullptr), 0u);
  std::unique_ptr<LuaSession, SessionDeleter> session(held.object);
  lua_State* L = session->state();
  EXPECT_EQ(Eval(L, "empty"), "0");
  EXPECT_EQ(Eval(L, "first"), "0");
  EXPECT_EQ(Eval(L, "surbl"), "0");
  EXPECT_EQ(Eval(L, "second"), "1");
  EXPECT_EQ(Eval(L, "dropped"), "0");
  EXPECT_EQ(Eval(L, "missing"), "1");
  // A nil name gives the status 1, but a table raises a Lua error.
  EXPECT_EQ(Eval(L, "bad_ok"), "false");
  EXPECT_NE(Eval(L, "bad_error").find("DNSChecker_AddRBL"), std::string::npos);
  const dns_checker* checker = session->dns_preprocess().checker();
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->flags, DNS_CHECKER_CLIENT_IP | DNS_CHECKER_HELO | DNS_CHECKER_DNSBL | DNS_CHECKER_SURBL);
  // Groups first and second; neither the empty one nor the one closed with type 5 is counted.
  EXPECT_EQ(checker->group_counters[0], 2u);
  EXPECT_EQ(checker->group_counters[1], 1u);
  ASSERT_NE(checker->heads[0], nullptr);
  EXPECT_STREQ(checker->heads[0]->entries[0].zone, "zen.example");
  EXPECT_EQ(static_cast<uint32_t>(checker->heads[0]->entries[1].weight), UINT32_MAX);  // saturated
}

}  // namespace
