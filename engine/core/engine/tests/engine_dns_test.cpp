// The DNS checks on the whole road: the engine loaded through the loader with the real
// resolver plug-in pointed at the in-tree DNS server, rules that register their zones in
// PreprocessDNS and read the answers, user lists, and a recheck with new lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/database/rule_database_writer.h"
#include "engine_test_paths.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/support/dns/dns_test_server.h"
#include "zaq/engine_interface.h"
#include "zaq/settings.h"

namespace {

namespace fs = std::filesystem;

const char kConfig[] = R"(
OptionsDefault = {
  { id = 1, key = "StatusRegister", default = 6, min = 0, max = 100, default_str = "" },
}
)";

const char kRules[] = R"(
function PreprocessDNS(ctx)
  ctx:DNSChecker_AddIPFrom()
  ctx:DNSChecker_AddMailFrom()
  ctx:DNSChecker_AddRBL("bl.one", 10)
  ctx:DNSChecker_AddRBL("bl.two", 20)
  zone = ctx:DNSChecker_EndOfRBLs(DNSPreprocessContext.DNSCHECKER_RBL_TYPE_RBL)
end

function Interpret(ctx)
  local t = "dns " .. ctx:DNSChecker_DNSBLResult(zone) .. ";" .. ctx:DNSChecker_UserDNSBLResult() .. ";" ..
            tostring(ctx:DNSChecker_IPFromNotInDNS()) .. ";" .. tostring(ctx:DNSChecker_IsMailFromRoutable()) ..
            ";" .. (ctx:GetAttribute("ip_from_resolved_name") or "nil")
  for i = 0, ctx:GetDNSBLResultCount() - 1 do t = t .. ";" .. ctx:GetDNSBLResult(i) end
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Dns", t)
end
)";

const char kMessage[] =
    "Received: from relay.example.net (relay.example.net [192.0.2.5])\r\n"
    "\tby mx.example.org with ESMTP id 1; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: dns\r\n\r\nbody\r\n";

dns_test::Script Answer(dns_test::Record record) {
  dns_test::Script s;
  s.records = {std::move(record)};
  return s;
}

class EngineDns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    server_.Add("5.2.0.192.bl.one", dns_test::kA, Answer({dns_test::kA, dns_test::AData("127.0.0.2")}));
    server_.Add("9.100.51.198.bl.two", dns_test::kA, Answer({dns_test::kA, dns_test::AData("127.0.0.4")}));
    server_.Add("5.2.0.192.user.bl", dns_test::kA, Answer({dns_test::kA, dns_test::AData("127.0.0.2")}));
    server_.Add("9.100.51.198.in-addr.arpa", dns_test::kPtr,
                Answer({dns_test::kPtr, dns_test::NameData("host.example.org")}));
    server_.Add("example.org", dns_test::kMx, Answer({dns_test::kMx, dns_test::MxData(10, "mx.example.org")}));
    dir_ = fs::temp_directory_path() / ("zaq_engine_dns_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    host::LoaderContextSettings settings;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_TEST_RESOLVER_CONFIG_FILE},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(server_.port())}};
    settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_TEST_ENGINE_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(16));
    engine_ = FindInterfaceAs<EngineInterface>(context_.get(), kInterfaceIdEngine);
    ASSERT_NE(engine_, nullptr);
    database::RuleDatabaseSource source;
    source.chunks = {{"config", kConfig}, {"rules", kRules}};
    source.version = {5, 8, 4, 0};
    source.cloud_stamp = std::string(8, '\0');
    source.filtration_context = context_.get();
    const std::string path = (dir_ / "base.fs").string();
    std::string error;
    ASSERT_EQ(database::WriteRuleDatabase(path, source, &error), 0u) << error;
    ZAQDataBaseImpl* handle = &cell_;
    ASSERT_EQ(engine_->DataBaseLoad(nullptr, ZAQToUtf16(path).c_str(), &handle), 0u);
    ASSERT_EQ(engine_->SessionCreate(&cell_, nullptr, &session_), 0u);
    config_.use_DNS = config_.use_DNSBL = config_.use_DNSBL_default_list = 1;
    config_.received_headers_limit = 10;
    config_.DNS_timeout_in_ms = 2000;
    envelope_.client_address = ZAQIPAddress{198, 51, 100, 9, 0};
    envelope_.helo_name = "mail.example.org";
    envelope_.mail_from = "<u@example.org>";
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(engine_->SessionDestroy(session_), 0u);
    }
    for (ZAQDNSBLListImpl_* l : lists_) engine_->DNSBLListDestroy(l);
    if (cell_.object != nullptr) engine_->DataBaseFree(&cell_);
    context_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ZAQDNSBLListImpl_* List(const char* zone, uint32_t weight) {
    ZAQDNSBLListImpl_* l = engine_->DNSBLListCreate(nullptr);
    EXPECT_EQ(engine_->DNSBLListAdd(l, zone, weight), 0u);
    lists_.push_back(l);
    return l;
  }
  std::string DnsLine() {
    ZAQCheckResult* r = nullptr;
    EXPECT_EQ(engine_->GetResult(session_, &r), 0u);
    // The rules' header of the last run.
    std::string found;
    for (uint32_t i = 0; r != nullptr && i < r->line_count; ++i) {
      const std::string line = r->lines[i];
      const size_t at = line.find("dns ");
      if (at != std::string::npos) found = line.substr(at);
    }
    return found;
  }

  dns_test::Server server_;
  fs::path dir_;
  host::LoaderContextOwner context_;
  EngineInterface* engine_ = nullptr;
  ZAQDataBaseImpl cell_{};
  ZAQSessionImpl* session_ = nullptr;
  ZAQEnvelope envelope_{};
  ZAQCheckConfig config_{};
  std::vector<ZAQDNSBLListImpl_*> lists_;
};

TEST_F(EngineDns, RulesReadZonesUserListsAndARecheck) {
  ZAQBWLists lists{};
  lists.dnsbl = List("user.bl", 7);
  ASSERT_EQ(engine_->Check(&envelope_, kMessage, sizeof kMessage - 1, 1, session_, &config_, nullptr, &lists), 0u);
  EXPECT_EQ(DnsLine(),
            "dns 30;7;false;true;host.example.org;192.0.2.5. in (default) bl.one;"
            "198.51.100.9. in (default) bl.two;192.0.2.5. in (user) user.bl");
  const size_t asked = server_.CountQuestions("5.2.0.192.bl.one", dns_test::kA);
  // New lists: only the user part is asked again, its lines are appended.
  lists.dnsbl = List("user.bl", 3);
  ASSERT_EQ(engine_->Recheck(session_, &config_, nullptr, &lists), 0u);
  EXPECT_EQ(DnsLine(),
            "dns 30;3;false;true;host.example.org;192.0.2.5. in (default) bl.one;"
            "198.51.100.9. in (default) bl.two;192.0.2.5. in (user) user.bl;192.0.2.5. in (user) user.bl");
  EXPECT_EQ(server_.CountQuestions("5.2.0.192.bl.one", dns_test::kA), asked);
  // DNS off: the getters' switched-off answers.
  config_.use_DNS = 0;
  ASSERT_EQ(engine_->Check(&envelope_, kMessage, sizeof kMessage - 1, 1, session_, &config_, nullptr, nullptr), 0u);
  EXPECT_EQ(DnsLine(), "dns -1;-1;false;true;nil");
}

}  // namespace
