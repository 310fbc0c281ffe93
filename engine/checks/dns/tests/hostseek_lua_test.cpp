// "Resolver" in the rules' Lua state over the real asynchronous resolver of the plug-in,
// asking the in-tree DNS server on 127.0.0.1: one request per key, handler order, Break,
// failing handlers, the queue kept by a time-out of 0, answers kept past Resolve, a Resolve
// inside a handler, and SPF checks sharing the resolver with the rules.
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
#include "engine/scripting/object_boxes.h"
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

// Answers and records a handler keeps are read after Resolve has returned and the resolver's
// own answers are gone; at the end of the message they raise a Lua error instead.
TEST_F(HostseekLuaTest, AnswersKeptPastResolve) {
  dns_test::Script six;
  six.records = {{dns_test::kAaaa, dns_test::AaaaData("2001:db8::25")}};
  server_.Add("six.example.org", dns_test::kAaaa, six);
  ASSERT_EQ(Run(R"(
    kept = {}
    function keep(a)
      kept[#kept + 1] = {answer = a, record = a:GetRecord(0)}
      lone = a:GetRecord(0)
      return 0
    end
    Resolver:AddRequest("host.example.org", "A", "keep")
    Resolver:AddRequest("spf.example.org", "TXT", "keep")
    Resolver:AddRequest("six.example.org", "aaaa", "keep")
    Resolver:Resolve(3000))"),
            "");
  lua_gc(L(), LUA_GCCOLLECT, 0);
  ASSERT_EQ(Run(R"(
    out = ""
    for i = 1, #kept do
      local k = kept[i]
      local a = k.answer
      out = out .. a:GetDomain() .. ":" .. a:GetRequestType() .. ":" .. a:GetStatus() .. ":" ..
            a:GetRecordsCount() .. ":" .. a:GetRecord(0):GetType() .. ":" .. a:GetRecord(0):GetData() .. ":" ..
            k.record:GetData() .. ";"
    end
    -- A record alone keeps what it needs of its answer.
    kept = nil)"),
            "");
  lua_gc(L(), LUA_GCCOLLECT, 0);
  ASSERT_EQ(Run("alone = lone:GetData()"), "");
  EXPECT_EQ(Global("out"),
            "host.example.org:A:0:1:A:192.0.2.7:192.0.2.7;spf.example.org:TXT:0:1:TXT:v=spf1 -all:v=spf1 -all;"
            "six.example.org:AAAA:0:1:AAAA:2001:db8::25:2001:db8::25;");
  EXPECT_EQ(Global("alone"), "2001:db8::25");
  zaq_lua::InvalidateBoxes(L(), zaq_lua::BoxScope::kMessage);
  EXPECT_NE(Run("return lone:GetData()").find("invalid 'self'"), std::string::npos);
}

// A handler that resolves again gets its own batch; the outer batch's later answers still
// come to their handlers.
TEST_F(HostseekLuaTest, ResolveInsideAHandler) {
  dns_test::Script inner;
  inner.records = {{dns_test::kA, dns_test::AData("192.0.2.8")}};
  server_.Add("inner.example.org", dns_test::kA, inner);
  ASSERT_EQ(Run(R"(
    calls = ""
    function outer(a)
      calls = calls .. "outer:" .. a:GetDomain() .. ";"
      if a:GetDomain() == "host.example.org" then
        Resolver:AddRequest("inner.example.org", "A", "inner")
        local resolved = Resolver:Resolve(3000)
        calls = calls .. "inner=" .. resolved .. ";"
      end
      first = first or a
      return 0
    end
    function inner(a)
      calls = calls .. "inner:" .. a:GetDomain() .. ":" .. a:GetRecord(0):GetData() .. ";"
      return 0
    end
    Resolver:AddRequest("host.example.org", "A", "outer")
    Resolver:AddRequest("spf.example.org", "TXT", "outer")
    Resolver:Resolve(3000)
    calls = calls .. first:GetRecord(0):GetData())"),
            "");
  EXPECT_EQ(Global("calls"),
            "outer:host.example.org;inner:inner.example.org:192.0.2.8;inner=0;outer:spf.example.org;192.0.2.7");
}

uint32_t SpfCheck(Hostseek::IResolver* resolver, const char* ip, const char* mail_from) {
  Spf::SpfChecker* checker = nullptr;
  EXPECT_EQ(Spf::CreateSpfChecker(&checker, resolver, ZAQDefaultAllocator()), 0u);
  if (checker == nullptr) return 99;
  const uint32_t result = checker->Check(ip, mail_from, "", 3000);
  ZAQDelete(ZAQDefaultAllocator(), checker);
  return result;
}

// A request the rules queued and have not resolved yet is neither answered to SPF nor taken
// from the rules: SPF reads its own record, the rules' handler runs at their Resolve.
TEST_F(HostseekLuaTest, SpfAndTheRulesShareTheResolver) {
  ASSERT_EQ(Run(kHandlers), "");
  ASSERT_EQ(Run(R"(queued = Resolver:AddRequest("host.example.org", "A", "hA"))"), "");
  EXPECT_EQ(Global("queued"), "0");
  EXPECT_EQ(SpfCheck(resolver_, "192.0.2.1", "u@spf.example.org"), Spf::kResultFail);
  EXPECT_EQ(server_.CountQuestions("host.example.org", dns_test::kA), 0u) << "not sent for SPF";
  ASSERT_EQ(Run(R"(resolved = Resolver:Resolve(3000))"), "");
  EXPECT_EQ(Global("resolved"), "0");
  EXPECT_EQ(Global("calls"), "hA:A:192.0.2.7;");
}

// IPv6 senders: the a, mx and ptr mechanisms ask AAAA records (and ptr the ip6.arpa name).
TEST_F(HostseekLuaTest, SpfForIPv6Senders) {
  using namespace dns_test;
  auto answer = [](std::vector<Record> records) {
    Script s;
    s.records = std::move(records);
    return s;
  };
  server_.Add("a.six.example", kTxt, answer({{kTxt, TxtData({"v=spf1 a -all"})}}));
  server_.Add("a.six.example", kAaaa, answer({{kAaaa, AaaaData("2001:db8::25")}}));
  server_.Add("mx.six.example", kTxt, answer({{kTxt, TxtData({"v=spf1 mx -all"})}}));
  server_.Add("mx.six.example", kMx, answer({{kMx, MxData(10, "mail.six.example")}}));
  server_.Add("mail.six.example", kAaaa, answer({{kAaaa, AaaaData("2001:db8::26")}}));
  server_.Add("ptr.six.example", kTxt, answer({{kTxt, TxtData({"v=spf1 ptr -all"})}}));
  server_.Add("7.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", kPtr,
              answer({{kPtr, NameData("host.ptr.six.example")}}));
  server_.Add("host.ptr.six.example", kAaaa, answer({{kAaaa, AaaaData("2001:db8::27")}}));
  const struct {
    const char* ip;
    const char* mail_from;
    uint32_t result;
  } cases[] = {
      {"2001:db8::25", "u@a.six.example", Spf::kResultPass},
      {"2001:db8::99", "u@a.six.example", Spf::kResultFail},
      {"2001:db8::26", "u@mx.six.example", Spf::kResultPass},
      {"2001:db8::25", "u@mx.six.example", Spf::kResultFail},
      {"2001:db8::27", "u@ptr.six.example", Spf::kResultPass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpfCheck(resolver_, c.ip, c.mail_from), c.result) << c.ip << " " << c.mail_from;
  }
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
