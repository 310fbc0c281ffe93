// "Resolver" in the rules' Lua state over the real asynchronous resolver of the plug-in,
// asking the in-tree DNS server on 127.0.0.1: one request per key, handler order, Break,
// failing handlers, and the queue kept by a time-out of 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>

extern "C" {
#include <spf2/spf.h>
#include <spf2/spf_dns.h>
#include <spf2/spf_dns_rr.h>
}

#include "engine/auth/spf/spf_checker.h"
#include "engine/scripting/hostseek_lua.h"
#include "engine/scripting/lua_session.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/support/dns/dns_test_server.h"
#include "zaq/settings.h"

namespace {

std::vector<std::string> Logged(LogCapture& log) {
  std::vector<std::string> out;
  for (const CapturedLine& line : log.lines()) out.push_back(ZAQToUtf8(line.text));
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class HostseekLuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    dns_test::Script txt;
    txt.records = {{dns_test::kTxt, dns_test::TxtData({"v=spf1 ", "-all"})}};
    server_.Add("spf.example.org", dns_test::kTxt, txt);
    dns_test::Script a;
    a.records = {{dns_test::kA, dns_test::AData("192.0.2.7")}};
    server_.Add("host.example.org", dns_test::kA, a);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(ZAQ_HOSTSEEK_LIBRARY_PATH)});
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_TEST_RESOLVER_CONFIG_FILE},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(server_.port())}};
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdHostSeek));
    auto* factory = FindInterfaceAs<ZAQHostSeekAsyncFactory>(context_.get(), kInterfaceIdHostSeekAsyncFactory);
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->CreateResolver(ZAQDefaultAllocator(), &resolver_), 0u);
    holder_ = std::make_unique<LuaHolder>(ZAQDefaultAllocator());
    ASSERT_EQ(CreateHostSeekLua(&object_, resolver_, L(), ZAQDefaultAllocator()), 0u);
  }
  void TearDown() override {
    ZAQDelete(ZAQDefaultAllocator(), object_);
    holder_.reset();
    ZAQDelete(ZAQDefaultAllocator(), resolver_);
    context_.reset();
  }
  lua_State* L() { return holder_->state(); }
  // Runs a chunk; its error text, or "" on success.
  std::string Run(const std::string& code) {
    if (luaL_loadstring(L(), code.c_str()) != 0 || lua_pcall(L(), 0, 0, 0) != 0) {
      std::string error = lua_isstring(L(), -1) ? lua_tostring(L(), -1) : "?";
      lua_pop(L(), 1);
      return error;
    }
    return "";
  }
  std::string Global(const char* name) {
    lua_getglobal(L(), name);
    std::string out = lua_isstring(L(), -1) ? lua_tostring(L(), -1) : lua_isnil(L(), -1) ? "nil" : "?";
    lua_pop(L(), 1);
    return out;
  }

  dns_test::Server server_;
  host::LoaderContextOwner context_;
  Hostseek::IResolver* resolver_ = nullptr;
  std::unique_ptr<LuaHolder> holder_;
  Hostseek::IResolverLua* object_ = nullptr;
};

const char kHandlers[] = R"(
calls = ""
function h1(a)
  calls = calls .. "h1:" .. a:GetDomain() .. ":" .. a:GetRequestType() .. ":" .. a:GetStatus() .. ":" ..
          a:GetRecordsCount() .. ":" .. a:GetRecord(0):GetData() .. ";"
  return h1_result
end
function h2(a) calls = calls .. "h2;" return Hostseek.Continue end
function hA(a) calls = calls .. "hA:" .. a:GetRecord(0):GetType() .. ":" .. a:GetRecord(0):GetData() .. ";" return 0 end
function nothing(a) calls = calls .. "nothing;" end
)";

TEST_F(HostseekLuaTest, OneRequestPerKeyHandlersInOrderAndBreak) {
  ASSERT_EQ(Run(kHandlers), "");
  struct Case {
    const char* name;
    const char* h1_result;
    const char* calls;
  } cases[] = {
      {"Continue", "Hostseek.Continue", "h1:spf.example.org:TXT:0:1:v=spf1 -all;h2;hA:A:192.0.2.7;"},
      {"Break stops h2 and the later answers", "Hostseek.Break", "h1:spf.example.org:TXT:0:1:v=spf1 -all;"},
      {"1.7 counts as Break", "1.7", "h1:spf.example.org:TXT:0:1:v=spf1 -all;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.CountQuestions("spf.example.org", dns_test::kTxt);
    ASSERT_EQ(Run(std::string("calls = '' h1_result = ") + c.h1_result + R"(
      result = Resolver:AddRequest("spf.example.org", "TXT", "h2") .. "," ..
               Resolver:AddRequest("SPF.example.org", "txt", "h1") .. "," ..
               Resolver:AddRequest("spf.example.org", "TXT", "h1") .. "," ..
               Resolver:AddRequest("host.example.org", "A", "hA") .. ":" .. Resolver:Resolve(3000))"),
              "");
    EXPECT_EQ(Global("result"), "0,0,0,0:0");
    EXPECT_EQ(Global("calls"), c.calls);
    EXPECT_EQ(server_.CountQuestions("spf.example.org", dns_test::kTxt) - before, 1u);
  }
}

TEST_F(HostseekLuaTest, FailingHandlersCountAsContinue) {
  ASSERT_EQ(Run(kHandlers), "");
  LogCapture log;
  ASSERT_EQ(Run(R"(
    Resolver:AddRequest("spf.example.org", "TXT", "missing")
    Resolver:AddRequest("spf.example.org", "TXT", "nothing")
    Resolver:AddRequest("spf.example.org", "TXT", "h2")
    Resolver:Resolve(3000))"),
            "");
  EXPECT_EQ(Global("calls"), "h2;nothing;");  // byte-wise order of the names
  const std::vector<std::string> lines = Logged(log);
  EXPECT_TRUE(Has(lines, "LuaFunction: no function with name missing"));
  EXPECT_TRUE(Has(lines, "LuaFunction: failed to call function with name missing"));
  EXPECT_TRUE(Has(lines, "Lua: something happened while calling (missing)"));
  EXPECT_TRUE(Has(lines, "LuaFunction: result has wrong type, number expected"));
}

TEST_F(HostseekLuaTest, QueueAndArguments) {
  ASSERT_EQ(Run(kHandlers), "");
  // A time-out of 0 keeps the queue for the next Resolve; nothing queued answers 0 at once.
  ASSERT_EQ(Run(R"(
    Resolver:AddRequest("host.example.org", "A", "hA")
    first = Resolver:Resolve(0)
    kept = calls
    second = Resolver:Resolve(3000)
    third = Resolver:Resolve(3000))"),
            "");
  EXPECT_EQ(Global("first"), "0");
  EXPECT_EQ(Global("kept"), "");
  EXPECT_EQ(Global("calls"), "hA:A:192.0.2.7;");
  EXPECT_EQ(Global("third"), "0");
  // A type the resolver refuses leaves no key behind.
  ASSERT_EQ(Run(R"(bad = Resolver:AddRequest("host.example.org", "SRV", "hA"))"), "");
  EXPECT_EQ(Global("bad"), "2");
  EXPECT_EQ(static_cast<ResolverToLuaDetails::HostseekLua*>(object_)->queued(), 0u);
  // Wrong argument types raise the bridge's errors.
  EXPECT_NE(Run(R"(Resolver:AddRequest("host.example.org", 1))").find("error in function 'AddRequest'"),
            std::string::npos);
  EXPECT_NE(Run(R"(Resolver.Resolve(nil, 1))").find("Resolve"), std::string::npos);
  ASSERT_EQ(Run(R"(constants = Hostseek.DnsTimeoutExpired .. Hostseek.InvalidArgument .. Hostseek.Break)"), "");
  EXPECT_EQ(Global("constants"), "221");
}

// A dead port: the refused question is an error answer (DnsError) for the rules, and the SPF
// layer hands libspf2 the matching no-data code.
TEST_F(HostseekLuaTest, DeadPortGivesErrorAnswers) {
  server_.Stop();
  ASSERT_EQ(Run(R"(
    status = "none"
    function h(a) status = a:GetStatus() .. ":" .. a:GetRecordsCount() return 0 end
    Resolver:AddRequest("host.example.org", "A", "h")
    Resolver:Resolve(1500))"),
            "");
  EXPECT_EQ(Global("status"), "3:0");
  Spf::CheckContext check{resolver_, 1500};
  SPF_dns_server_t* layer = Spf::SPF_dns_resolv_new(&check);
  ASSERT_NE(layer, nullptr);
  SPF_dns_rr_t* set = layer->lookup(layer, "example.org", ns_t_txt, 0);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(static_cast<int>(set->herrno), Spf::kDnsNoData);
  EXPECT_EQ(set->num_rr, 0);
  SPF_dns_rr_free(set);
  layer->destroy(layer);
}

}  // namespace
