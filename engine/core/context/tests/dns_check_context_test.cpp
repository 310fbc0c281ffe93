// The DNS part of the message check context: the runtime information of a message, one batch
// of default and user requests through the resolver record, weights, result and error lines,
// the envelope questions and SPF. An in-process resolver record answers from a table; the
// last test goes through the real resolver plug-in to the in-tree DNS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/auth/spf/tests/zone_resolver.h"
#include "engine/checks/dns/default_hostseek.h"
#include "engine/checks/dns/dns_preprocess.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/lists/list_interface.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/support/dns/dns_test_server.h"
#include "zaq/errors.h"

namespace {

bool Logged(LogCapture& log, const std::string& text) {
  for (const CapturedLine& line : log.lines()) {
    if (ZAQToUtf8(line.text).find(text) != std::string::npos) return true;
  }
  return false;
}

// Answers A by name, PTR by address, MX by name; everything else is no such name.
struct TableResolver {
  struct Answer {
    int32_t status;
    uint8_t ipv4[4];
    const char* name;  // PTR and MX answers
  };
  std::map<std::string, Answer> table;
  std::vector<std::string> asked;
  int runs = 0;
  bool fail_all = false;
  bool leave_statuses = false;  // fails without writing a status
  ZAQHostSeek record{Run, this};

  static std::string Key(const ZAQDnsRequest& r) {
    if (r.kind == 1) {
      return "PTR " + std::to_string(r.ipv4[0]) + "." + std::to_string(r.ipv4[1]) + "." + std::to_string(r.ipv4[2]) +
             "." + std::to_string(r.ipv4[3]);
    }
    return std::string(r.kind == 2 ? "MX " : "A ") + r.name;
  }

  static uint32_t Run(void* data, ZAQDnsRequest* requests, uint32_t count, uint32_t) {
    auto* self = static_cast<TableResolver*>(data);
    ++self->runs;
    for (uint32_t i = 0; i < count; ++i) {
      ZAQDnsRequest& r = requests[i];
      const std::string key = Key(r);
      self->asked.push_back(key);
      if (self->leave_statuses) continue;
      if (self->fail_all) {
        r.status = 2;
        continue;
      }
      auto it = self->table.find(key);
      if (it == self->table.end()) {
        r.status = 1;
        continue;
      }
      r.status = it->second.status;
      std::memcpy(r.ipv4, it->second.ipv4, 4);
      if (it->second.name != nullptr) std::snprintf(r.name, sizeof r.name, "%s", it->second.name);
    }
    return self->fail_all || self->leave_statuses ? 1 : 0;
  }
};

const char kMessage[] =
    "Received: from relay.example.net (relay.example.net [192.0.2.5])\r\n"
    "\tby mx.example.org with ESMTP id 1; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "From: sender@example.org\r\n"
    "To: rcpt@example.org\r\n"
    "Subject: links\r\n"
    "\r\n"
    "See http://spam.example.net/a and http://spam.example.net/b and\r\n"
    "http://SPAM.example.net/c and http://spam.com.example.net/z and http://spam.com/x and\r\n"
    "http://other.example.com/y\r\n";

class DnsCheckContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(ZAQ_TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(ZAQ_KWY_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    doubles::ScriptUrlMarks(filtration_);
    config_.received_headers_limit = 10;
    config_.use_DNS = 1;
    config_.use_SPF = 1;
    config_.use_DNSBL = 1;
    config_.use_DNSBL_default_list = 1;
    config_.use_SURBL = 1;
    config_.use_SURBL_default_list = 1;
    envelope_.client_address = ZAQIPAddress{198, 51, 100, 9, 0};
    envelope_.helo_name = "mail.example.org";
    envelope_.mail_from = "<u@example.org>";
    callbacks_.resolver = &resolver_.record;
  }
  void TearDown() override {
    context_object_.reset();
    for (ZAQDNSBLListImpl_* l : lists_made_) DNSBLListDestroy(l);
  }

  // The rules' PreprocessDNS: envelope questions, DNSBL group 0 (two zones), SURBL group 0,
  // own SURBL group 0.
  void Preprocess() {
    preprocess_ = std::make_unique<DNSPreprocessContext>(ZAQDefaultAllocator());
    preprocess_->DNSChecker_AddIPFrom();
    preprocess_->DNSChecker_AddHELO();
    preprocess_->DNSChecker_AddMailFrom();
    preprocess_->DNSChecker_AddRBL("bl.one", 10);
    preprocess_->DNSChecker_AddRBL("bl.two", 20);
    ASSERT_EQ(preprocess_->DNSChecker_EndOfRBLs(1), 0);
    preprocess_->DNSChecker_AddRBL("uri.bl", 5);
    ASSERT_EQ(preprocess_->DNSChecker_EndOfRBLs(2), 0);
    preprocess_->DNSChecker_AddRBL("own.bl", 3);
    ASSERT_EQ(preprocess_->DNSChecker_EndOfRBLs(3), 0);
  }

  ZAQDNSBLListImpl_* List(std::vector<std::pair<const char*, uint32_t>> zones) {
    ZAQDNSBLListImpl_* l = DNSBLListCreate(nullptr, context_.get());
    for (auto& [zone, weight] : zones) EXPECT_EQ(DNSBLListAdd(l, zone, weight), 0u);
    lists_made_.push_back(l);
    return l;
  }

  ZAQMsgCheckContext& Build(const std::string& message = kMessage) {
    context_object_.reset();
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()), message.size(), true));
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.envelope = &envelope_;
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.lists = &lists_;
    in.dns_source = preprocess_ != nullptr ? preprocess_->source_checker() : nullptr;
    in.async_resolver = async_;
    context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
    EXPECT_EQ(context_object_->status(), 0u);
    return *context_object_;
  }

  static std::vector<std::string> Lines(ZAQMsgCheckContext& c, bool errors) {
    std::vector<std::string> out;
    const int32_t n = errors ? c.GetDNSErrorsCount() : c.GetDNSBLResultCount();
    for (int32_t i = 0; i < n; ++i) out.emplace_back(errors ? c.GetDNSError(i) : c.GetDNSBLResult(i));
    return out;
  }

  void ListedAnswers() {
    resolver_.table = {
        {"A 5.2.0.192.bl.one", {0, {127, 0, 0, 2}, nullptr}},
        {"A 9.100.51.198.bl.two", {0, {127, 0, 0, 4}, nullptr}},
        {"A example.net.uri.bl", {0, {127, 0, 0, 2}, nullptr}},
        {"PTR 198.51.100.9", {0, {198, 51, 100, 9}, "host.example.org"}},
        {"A mail.example.org", {0, {198, 51, 100, 9}, nullptr}},
        {"MX example.org", {0, {}, "mx.example.org"}},
    };
  }

  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  ZAQCheckConfig config_{};
  ZAQEnvelope envelope_{};
  ZAQCheckCallbacks callbacks_{};
  ZAQBWLists lists_{};
  TableResolver resolver_;
  Hostseek::IResolver* async_ = nullptr;
  std::unique_ptr<DNSPreprocessContext> preprocess_;
  std::vector<ZAQDNSBLListImpl_*> lists_made_;
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> context_object_;
};

TEST_F(DnsCheckContextTest, OneBatchGivesWeightsLinesAndEnvelopeAnswers) {
  Preprocess();
  ListedAnswers();
  ZAQMsgCheckContext& c = Build();
  InterpreterAPI& api = c;
  EXPECT_EQ(api.CallDNSChecker(), 0);
  EXPECT_EQ(resolver_.runs, 1);
  // Received and envelope addresses in both zones; each registered domain of the URLs once
  // ("spam.com.example.net" is under "example.net", "spam.com" is its own).
  const std::vector<std::string> asked = {
      "A 5.2.0.192.bl.one",    "A 5.2.0.192.bl.two",  "A 9.100.51.198.bl.one", "A 9.100.51.198.bl.two",
      "A example.net.uri.bl",  "A spam.com.uri.bl",   "A example.com.uri.bl",  "A example.net.own.bl",
      "A spam.com.own.bl",     "A example.com.own.bl", "PTR 198.51.100.9",     "A mail.example.org",
      "MX example.org"};
  EXPECT_EQ(resolver_.asked, asked);
  EXPECT_EQ(api.DNSChecker_DNSBLResult(0), 30);
  EXPECT_EQ(api.DNSChecker_SURBLResult(0), 5);
  EXPECT_EQ(api.DNSChecker_ZAQSURBLResult(0), 0);
  EXPECT_EQ(api.DNSChecker_UserDNSBLResult(), 0);  // no user lists
  EXPECT_EQ(api.DNSChecker_UserSURBLResult(), 0);
  EXPECT_TRUE(api.DNSChecker_IsMailFromRoutable());
  EXPECT_FALSE(api.DNSChecker_IPFromNotInDNS());
  EXPECT_STREQ(api.GetAttribute("ip_from_resolved_name"), "host.example.org");
  EXPECT_EQ(Lines(c, false), (std::vector<std::string>{"192.0.2.5. in (default) bl.one",
                                                       "198.51.100.9. in (default) bl.two"}));
  EXPECT_TRUE(Lines(c, true).empty());
  EXPECT_EQ(api.GetDNSBLResult(2), nullptr);
  EXPECT_EQ(api.GetDNSBLResult(-1), nullptr);
  // Resolved once per message.
  EXPECT_EQ(api.CallDNSChecker(), 0);
  EXPECT_EQ(resolver_.runs, 1);
  {
    LogCapture log;
    EXPECT_EQ(api.DNSChecker_DNSBLResult(-1), -1);
    EXPECT_EQ(api.DNSChecker_DNSBLResult(1), -1);  // only one group was given out
    EXPECT_TRUE(Logged(log, "dns_checker_get_rbl_weight error (1)"));
  }
}

TEST_F(DnsCheckContextTest, EnvelopeAnswersWithoutNames) {
  Preprocess();
  resolver_.table = {{"MX example.org", {1, {}, nullptr}}};  // no mail exchanger
  ZAQMsgCheckContext& c = Build();
  EXPECT_EQ(c.CallDNSChecker(), 0);
  EXPECT_FALSE(c.DNSChecker_IsMailFromRoutable());
  EXPECT_TRUE(c.DNSChecker_IPFromNotInDNS());  // the PTR found no name
  EXPECT_STREQ(c.GetAttribute("ip_from_resolved_name"), "");
  EXPECT_EQ(c.DNSChecker_DNSBLResult(0), 0);
}

TEST_F(DnsCheckContextTest, SwitchedOffOrWithoutWork) {
  struct Case {
    const char* name;
    uint32_t use_DNS;
    bool resolver;
    bool preprocess;
    int32_t call;
    int32_t weight;
  } cases[] = {
      {"DNS off", 0, true, true, ZAQ_ERROR_DNS_INIT, -1},
      {"no resolver record", 1, false, true, ZAQ_ERROR_DNS_INIT, -1},
      {"no zone and no envelope question", 1, true, false, 0, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config_.use_DNS = k.use_DNS;
    callbacks_.resolver = k.resolver ? &resolver_.record : nullptr;
    preprocess_.reset();
    if (k.preprocess) Preprocess();
    resolver_.runs = 0;
    ZAQMsgCheckContext& c = Build();
    EXPECT_EQ(c.CallDNSChecker(), k.call);
    EXPECT_EQ(resolver_.runs, 0);
    EXPECT_EQ(c.DNSChecker_DNSBLResult(0), k.weight);
    EXPECT_EQ(c.DNSChecker_SURBLResult(0), k.weight);
    EXPECT_TRUE(c.DNSChecker_IsMailFromRoutable());
    EXPECT_FALSE(c.DNSChecker_IPFromNotInDNS());
    EXPECT_EQ(c.GetDNSBLResultCount(), 0);
    EXPECT_EQ(c.GetDNSErrorsCount(), 0);
    EXPECT_EQ(c.ResolveSpf("192.0.2.1", "u@example.org", "", 100), 0u);
  }
}

TEST_F(DnsCheckContextTest, FailingResolverGivesErrorLinesAndNoWeights) {
  Preprocess();
  resolver_.fail_all = true;
  ZAQMsgCheckContext& c = Build();
  LogCapture log;
  EXPECT_EQ(c.CallDNSChecker(), 0);
  EXPECT_TRUE(Logged(log, "ZAQHostSeekRunWrapper failed: ResolveCb result = [1]"));
  const std::vector<std::string> errors = Lines(c, true);
  EXPECT_EQ(errors.size(), resolver_.asked.size());
  EXPECT_EQ(errors.front(),
            "name=5.2.0.192.bl.one, ip=0.0.0.0, response_status=ZAQ_DNS_RESP_ERROR, request_type=RBL_RESOLVE, "
            "req_dns_type=ZAQ_DNS_REQ_A");
  EXPECT_EQ(errors[10],
            "name=, ip=198.51.100.9, response_status=ZAQ_DNS_RESP_ERROR, request_type=IP_FROM_RESOLVE, "
            "req_dns_type=ZAQ_DNS_REQ_PTR");
  EXPECT_EQ(c.DNSChecker_DNSBLResult(0), 0);
  EXPECT_EQ(c.DNSChecker_SURBLResult(0), 0);
  EXPECT_TRUE(Lines(c, false).empty());
  EXPECT_FALSE(c.DNSChecker_IPFromNotInDNS());
}

// What a block list's answer means and what is asked: only 127.0.0.0/8 lists (RFC 5782), the
// list's error codes and other addresses do not; IPv6 addresses are asked in nibble form; URL
// lists are asked for the registered domain, an IPv4 host reversed; a failed run lists
// nothing.
TEST_F(DnsCheckContextTest, BlockListAnswersAndQuestions) {
  const std::string received_v6 =
      "Received: from relay6.example.net (relay6.example.net [2001:db8:1::5])\r\n"
      "\tby mx.example.org with ESMTP id 2; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "From: sender@example.org\r\n"
      "Subject: six\r\n"
      "\r\n"
      "nothing\r\n";
  const std::string urls =
      "From: sender@example.org\r\n"
      "Subject: links\r\n"
      "\r\n"
      "http://home.cnet.com/a http://a.b.spammer-two.co.uk/b http://198.51.100.23/c http://spammer-two.co.uk/d\r\n";
  const std::string nibbles_v6 = "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2";
  const std::string nibbles_client = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.2";
  struct Case {
    const char* name;
    std::string message;
    bool client_v6;
    std::map<std::string, std::vector<uint8_t>> answers;  // A name: the answer address
    bool fail;                                             // the run fails, statuses untouched
    std::vector<std::string> asked;                        // of the zones' questions, in order
    int32_t dnsbl;
    int32_t surbl;
    std::vector<std::string> lines;
    const char* logged;
  } cases[] = {
      {"127.0.0.2 lists", kMessage, false, {{"5.2.0.192.bl.one", {127, 0, 0, 2}}}, false, {}, 10, 0,
       {"192.0.2.5. in (default) bl.one"}, nullptr},
      {"another 127/8 code lists", kMessage, false, {{"9.100.51.198.bl.two", {127, 0, 1, 10}}}, false, {}, 20, 0,
       {"198.51.100.9. in (default) bl.two"}, nullptr},
      {"a wildcarding resolver's address", kMessage, false,
       {{"5.2.0.192.bl.one", {1, 2, 3, 4}}, {"example.net.uri.bl", {1, 2, 3, 4}}}, false, {}, 0, 0, {}, nullptr},
      {"the list's error code", kMessage, false,
       {{"5.2.0.192.bl.one", {127, 255, 255, 254}}, {"9.100.51.198.bl.one", {127, 255, 255, 254}}}, false, {}, 0, 0,
       {}, "dns_checker_run: 2 answers were error codes of their lists, not listings (first: bl.one answered "
           "127.255.255.254)"},
      {"a failed run that set no status", kMessage, false, {}, true, {}, 0, 0, {},
       "ZAQHostSeekRunWrapper failed: ResolveCb result = [1]"},
      {"an IPv6 Received address", received_v6, false, {{nibbles_v6 + ".bl.one", {127, 0, 0, 2}}}, false,
       {"A 9.100.51.198.bl.one", "A 9.100.51.198.bl.two", "A " + nibbles_v6 + ".bl.one",
        "A " + nibbles_v6 + ".bl.two"},
       10, 0, {"2001:db8:1::5 in (default) bl.one"}, nullptr},
      {"an IPv6 client", received_v6, true, {{nibbles_client + ".bl.two", {127, 0, 0, 3}}}, false,
       {"A " + nibbles_v6 + ".bl.one", "A " + nibbles_v6 + ".bl.two", "A " + nibbles_client + ".bl.one",
        "A " + nibbles_client + ".bl.two"},
       20, 0, {"2001::1 in (default) bl.two"}, nullptr},
      {"URL hosts under their registered domain", urls, false,
       {{"spammer-two.co.uk.uri.bl", {127, 0, 0, 2}}, {"23.100.51.198.uri.bl", {127, 0, 0, 4}}}, false,
       {"A 9.100.51.198.bl.one", "A 9.100.51.198.bl.two", "A cnet.com.uri.bl", "A spammer-two.co.uk.uri.bl",
        "A 23.100.51.198.uri.bl", "A cnet.com.own.bl", "A spammer-two.co.uk.own.bl", "A 23.100.51.198.own.bl"},
       0, 10, {}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    envelope_.client_address = k.client_v6 ? ZAQIPAddress{0, 0, 0, 0, 0} : ZAQIPAddress{198, 51, 100, 9, 0};
    envelope_.client_address_v6 = ZAQIP6Address{};
    if (k.client_v6) {
      envelope_.client_address_v6.p[0] = 0x20;
      envelope_.client_address_v6.p[1] = 0x01;
      envelope_.client_address_v6.p[15] = 1;
    }
    preprocess_.reset();
    Preprocess();
    resolver_.table.clear();
    for (const auto& [name, address] : k.answers) {
      resolver_.table["A " + name] = {0, {address[0], address[1], address[2], address[3]}, nullptr};
    }
    resolver_.asked.clear();
    resolver_.fail_all = false;
    resolver_.leave_statuses = k.fail;
    LogCapture log;
    ZAQMsgCheckContext& c = Build(k.message);
    EXPECT_EQ(c.CallDNSChecker(), 0);
    if (!k.asked.empty()) {
      std::vector<std::string> zones;
      for (const std::string& a : resolver_.asked) {
        if (a.find(".bl") != std::string::npos) zones.push_back(a);
      }
      EXPECT_EQ(zones, k.asked);
    }
    EXPECT_EQ(c.DNSChecker_DNSBLResult(0), k.dnsbl);
    EXPECT_EQ(c.DNSChecker_SURBLResult(0), k.surbl);
    EXPECT_EQ(Lines(c, false), k.lines);
    if (k.fail) {
      EXPECT_EQ(Lines(c, true).size(), resolver_.asked.size());  // every request failed
      EXPECT_FALSE(c.DNSChecker_IPFromNotInDNS());
    }
    if (k.logged != nullptr) {
      EXPECT_TRUE(Logged(log, k.logged)) << k.logged;
      int count = 0;
      for (const CapturedLine& line : log.lines()) count += ZAQToUtf8(line.text).find(k.logged) != std::string::npos;
      EXPECT_EQ(count, 1);
    }
  }
  resolver_.leave_statuses = false;
}

TEST_F(DnsCheckContextTest, UserListsAndARecheckWithNewLists) {
  Preprocess();
  ListedAnswers();
  resolver_.table["A 5.2.0.192.user.bl"] = {0, {127, 0, 0, 2}, nullptr};
  resolver_.table["A spam.com.user.uri"] = {0, {127, 0, 0, 2}, nullptr};
  lists_.dnsbl = List({{"user.bl", 7}});
  lists_.surbl = List({{"user.uri", 9}});
  ZAQMsgCheckContext& c = Build();
  EXPECT_EQ(c.CallDNSChecker(), 0);
  EXPECT_EQ(resolver_.runs, 1);  // default and user requests in one batch
  EXPECT_EQ(c.DNSChecker_UserDNSBLResult(), 7);
  EXPECT_EQ(c.DNSChecker_UserSURBLResult(), 9);
  EXPECT_EQ(c.DNSChecker_DNSBLResult(0), 30);
  EXPECT_EQ(Lines(c, false).back(), "192.0.2.5. in (user) user.bl");

  // A recheck with new lists resolves only the user part and appends its lines.
  lists_.dnsbl = List({{"other.bl", 11}, {"user.bl", 4}});
  lists_.surbl = List({});
  resolver_.asked.clear();
  ASSERT_EQ(c.ResetForRecheck(nullptr, 0, &config_, &lists_), 0u);
  EXPECT_EQ(c.CallDNSChecker(), 0);
  EXPECT_EQ(resolver_.runs, 2);
  EXPECT_EQ(resolver_.asked, (std::vector<std::string>{"A 5.2.0.192.other.bl", "A 5.2.0.192.user.bl",
                                                       "A 9.100.51.198.other.bl", "A 9.100.51.198.user.bl"}));
  EXPECT_EQ(c.DNSChecker_UserDNSBLResult(), 4);
  EXPECT_EQ(c.DNSChecker_UserSURBLResult(), 0);  // an empty list is no error
  EXPECT_EQ(c.DNSChecker_DNSBLResult(0), 30);    // the default part keeps its answers
  EXPECT_EQ(Lines(c, false), (std::vector<std::string>{"192.0.2.5. in (default) bl.one",
                                                       "198.51.100.9. in (default) bl.two",
                                                       "192.0.2.5. in (user) user.bl",
                                                       "192.0.2.5. in (user) user.bl"}));
}

TEST_F(DnsCheckContextTest, SpfThroughTheAsynchronousResolver) {
  struct Zone {
    static spf_test::Answer Lookup(void*, const std::string& name, const std::string& type) {
      if (type == "TXT" && name == "example.org") return {Hostseek::kDnsOk, {"v=spf1 ip4:198.51.100.0/24 -all"}};
      return {};
    }
  };
  spf_test::ZoneResolver zone(Zone::Lookup, nullptr);
  async_ = &zone;
  ZAQMsgCheckContext& c = Build();
  EXPECT_EQ(c.ResolveSpf("198.51.100.9", "u@example.org", "", 1000), 2u);
  EXPECT_EQ(c.ResolveSpf("203.0.113.1", "u@example.org", "", 1000), 3u);
  EXPECT_EQ(c.ResolveSpf("203.0.113.1", "", "", 1000), 0u);
  EXPECT_EQ(c.DNSChecker_SPFResult(), -1);
  config_.use_SPF = 0;
  ASSERT_EQ(c.ResetForRecheck(nullptr, 0, &config_, &lists_), 0u);
  EXPECT_EQ(c.ResolveSpf("198.51.100.9", "u@example.org", "", 1000), 0u);
  async_ = nullptr;
}

// The real resolver plug-in against the in-tree server: listed, not listed, a failing zone;
// then a dead port.
TEST_F(DnsCheckContextTest, ThroughTheRealResolver) {
  dns_test::Server server;
  ASSERT_TRUE(server.Start());
  auto answer = [](const char* address) {
    dns_test::Script s;
    s.records = {{dns_test::kA, dns_test::AData(address)}};
    return s;
  };
  dns_test::Script servfail;
  servfail.action = dns_test::Action::kServFail;
  server.Add("5.2.0.192.bl.one", dns_test::kA, answer("127.0.0.2"));
  server.Add("9.100.51.198.bl.two", dns_test::kA, servfail);
  server.Add("example.net.uri.bl", dns_test::kA, answer("127.0.0.2"));
  auto records = [](std::vector<dns_test::Record> r) {
    dns_test::Script s;
    s.records = std::move(r);
    return s;
  };
  server.Add("9.100.51.198.in-addr.arpa", dns_test::kPtr, records({{dns_test::kPtr, dns_test::NameData("host.example.org")}}));
  server.Add("example.org", dns_test::kMx, records({{dns_test::kMx, dns_test::MxData(10, "mx.example.org")}}));
  Preprocess();
  for (bool dead : {false, true}) {
    SCOPED_TRACE(dead ? "dead port" : "server");
    if (dead) server.Stop();
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(ZAQ_TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(ZAQ_KWY_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(ZAQ_HOSTSEEK_LIBRARY_PATH)});
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_TEST_RESOLVER_CONFIG_FILE},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(server.port())}};
    context_object_.reset();
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    ASSERT_TRUE(context_.Load(kLibraryIdHostSeek));
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    doubles::ScriptUrlMarks(filtration_);
    ZAQHostSeek* record = nullptr;
    ASSERT_EQ(CreateDefaultHostSeekWrapper(context_.get(), ZAQDefaultAllocator(), &record), 0u);
    callbacks_.resolver = record;
    config_.DNS_timeout_in_ms = 1500;
    ZAQMsgCheckContext& c = Build();
    EXPECT_EQ(c.CallDNSChecker(), 0);
    if (!dead) {
      EXPECT_EQ(c.DNSChecker_DNSBLResult(0), 10);
      EXPECT_EQ(c.DNSChecker_SURBLResult(0), 5);
      EXPECT_STREQ(c.GetAttribute("ip_from_resolved_name"), "host.example.org");
      EXPECT_TRUE(c.DNSChecker_IsMailFromRoutable());
      EXPECT_EQ(Lines(c, false), std::vector<std::string>{"192.0.2.5. in (default) bl.one"});
      ASSERT_EQ(Lines(c, true).size(), 1u);
      EXPECT_NE(Lines(c, true)[0].find("name=9.100.51.198.bl.two"), std::string::npos);
    } else {
      EXPECT_EQ(c.DNSChecker_DNSBLResult(0), 0);
      EXPECT_EQ(Lines(c, true).size(), 13u);  // every request failed
      EXPECT_FALSE(c.DNSChecker_IPFromNotInDNS());
    }
    context_object_.reset();
    EXPECT_EQ(DestroyDefaultHostSeekWrapper(context_.get(), ZAQDefaultAllocator(), record), 0u);
    callbacks_.resolver = &resolver_.record;
  }
}

}  // namespace
