// The SPF checker's own paths: identities, address texts, the time budget, and the record
// sets its "resolv" layer hands to libspf2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>

extern "C" {
#include <spf2/spf.h>
#include <spf2/spf_dns.h>
#include <spf2/spf_dns_rr.h>
}

#include <cstring>
#include <map>
#include <string>

#include "engine/auth/spf/spf_checker.h"
#include "engine/auth/spf/tests/zone_resolver.h"
#include "foundation/core/memory.h"

namespace {

using Table = std::map<std::string, spf_test::Answer>;

spf_test::Answer FromTable(void* data, const std::string& name, const std::string& type) {
  const Table& t = *static_cast<const Table*>(data);
  auto it = t.find(type + " " + name);
  return it != t.end() ? it->second : spf_test::Answer{};
}

// A resolver whose queueing always fails.
class RefusingResolver : public Hostseek::IResolver {
 public:
  uint32_t AddRequest(const char*, const char*) override { return 1; }
  uint32_t Resolve(uint32_t, Hostseek::IResolverHandler*) override { return 1; }
};

uint32_t Check(Hostseek::IResolver* resolver, const char* ip, const char* from, const char* helo, uint32_t budget) {
  Spf::SpfChecker* checker = nullptr;
  EXPECT_EQ(Spf::CreateSpfChecker(&checker, resolver, ZAQDefaultAllocator()), 0u);
  if (checker == nullptr) return 99;
  const uint32_t result = checker->Check(ip, from, helo, budget);
  ZAQDelete(ZAQDefaultAllocator(), checker);
  return result;
}

TEST(SpfChecker, IdentitiesAddressesAndBudget) {
  Table zone = {
      {"TXT example.com", {Hostseek::kDnsOk, {"v=spf1 ip4:192.0.2.1 ip6:::1 -all"}}},
      {"TXT helo.example.net", {Hostseek::kDnsOk, {"v=spf1 a -all"}}},
      {"A helo.example.net", {Hostseek::kDnsOk, {"198.51.100.7"}}},
      {"TXT slow.example.org", {Hostseek::kDnsTimeoutExpired, {}}},
  };
  struct Case {
    const char* name;
    const char* ip;
    const char* mail_from;
    const char* helo;
    uint32_t budget;
    uint32_t result;
    bool asks;
  } cases[] = {
      {"MAIL FROM listed", "192.0.2.1", "u@example.com", "helo.example.net", 5000, Spf::kResultPass, true},
      {"MAIL FROM not listed", "192.0.2.2", "u@example.com", "", 5000, Spf::kResultFail, true},
      {"empty MAIL FROM uses HELO", "198.51.100.7", "", "helo.example.net", 5000, Spf::kResultPass, true},
      {"null MAIL FROM uses HELO", "198.51.100.8", nullptr, "helo.example.net", 5000, Spf::kResultFail, true},
      {"both empty", "192.0.2.1", "", "", 5000, Spf::kResultInvalid, false},
      {"both null", "192.0.2.1", nullptr, nullptr, 5000, Spf::kResultInvalid, false},
      // libspf2 passes a loopback client without asking.
      {"IPv6 loopback accepted", "::1", "u@example.com", "", 5000, Spf::kResultPass, false},
      {"octet of 300", "192.0.2.300", "u@example.com", "", 5000, Spf::kResultInvalid, false},
      {"leading zero", "192.0.2.01", "u@example.com", "", 5000, Spf::kResultInvalid, false},
      {"no address", nullptr, "u@example.com", "", 5000, Spf::kResultInvalid, false},
      // libspf2 ends a TRY_AGAIN of the record lookup without a verdict and a DNS error code.
      {"budget 0: TRY_AGAIN without a query", "192.0.2.1", "u@example.com", "", 0, Spf::kResultTemperror, false},
      {"time-out answer", "192.0.2.1", "u@slow.example.org", "", 5000, Spf::kResultTemperror, true},
      {"no record", "192.0.2.1", "u@nothing.example", "", 5000, Spf::kResultNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spf_test::ZoneResolver resolver(FromTable, &zone);
    EXPECT_EQ(Check(&resolver, c.ip, c.mail_from, c.helo, c.budget), c.result);
    EXPECT_EQ(resolver.requests() != 0, c.asks);
  }
  // A resolver that refuses every request: libspf2 sees no data, the verdict is none.
  RefusingResolver refusing;
  EXPECT_EQ(Check(&refusing, "192.0.2.1", "u@example.com", "", 5000), Spf::kResultNone);
  Spf::SpfChecker* checker = nullptr;
  EXPECT_EQ(Spf::CreateSpfChecker(&checker, nullptr, ZAQDefaultAllocator()), 1u);
  EXPECT_EQ(checker, nullptr);
}

TEST(SpfChecker, FetchedRecordsAreScreenedBeforeLibspf2) {
  Table zone = {
      {"TXT bad.example", {Hostseek::kDnsOk, {"v=spf1 a:museum -all"}}},
      {"TXT includes-bad.example", {Hostseek::kDnsOk, {"v=spf1 include:bad.example -all"}}},
      {"TXT passes-first.example", {Hostseek::kDnsOk, {"v=spf1 ip4:192.0.2.1 include:bad.example -all"}}},
      {"TXT odd-modifier.example", {Hostseek::kDnsOk, {"v=spf1 moo.cow-far_out=man:dog/cat ip4:192.0.2.1 -all"}}},
      {"TXT zero-length.example", {Hostseek::kDnsOk, {"v=spf1 ip4:10.0.0.0/0 -all"}}},
      {"TXT mx-zero.example", {Hostseek::kDnsOk, {"v=spf1 mx/0 -all"}}},
      {"TXT ip4.example", {Hostseek::kDnsOk, {"v=spf1 ip4:192.0.2.1 -all"}}},
      {"TXT ptr.example", {Hostseek::kDnsOk, {"v=spf1 ptr -all"}}},
      {"PTR 1.2.0.192.in-addr.arpa",
       {Hostseek::kDnsOk,
        {"n1.example", "n2.example", "n3.example", "n4.example", "n5.example", "n6.example", "n7.example",
         "n8.example", "n9.example", "n10.example", "mail.ptr.example"}}},
      {"A mail.ptr.example", {Hostseek::kDnsOk, {"192.0.2.1"}}},
      {"PTR 2.2.0.192.in-addr.arpa", {Hostseek::kDnsOk, {"n1.example", "mail2.ptr.example"}}},
      {"A mail2.ptr.example", {Hostseek::kDnsOk, {"192.0.2.2"}}},
  };
  const struct {
    const char* ip;
    const char* domain;
    uint32_t result;
  } kCases[] = {
      {"192.0.2.1", "bad.example", Spf::kResultPermerror},
      {"192.0.2.1", "includes-bad.example", Spf::kResultPermerror},
      {"192.0.2.1", "passes-first.example", Spf::kResultPass},  // the bad record is never fetched
      {"192.0.2.1", "odd-modifier.example", Spf::kResultPass},
      {"198.51.100.1", "zero-length.example", Spf::kResultPass},
      {"2001:db8::1", "zero-length.example", Spf::kResultFail},
      {"198.51.100.1", "mx-zero.example", Spf::kResultPermerror},
      {"::ffff:192.0.2.1", "ip4.example", Spf::kResultPass},  // an IPv4-mapped client is IPv4
      {"192.0.2.1", "ptr.example", Spf::kResultFail},         // only the first 10 names count
      {"192.0.2.2", "ptr.example", Spf::kResultPass},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.domain);
    spf_test::ZoneResolver resolver(FromTable, &zone);
    EXPECT_EQ(Check(&resolver, c.ip, (std::string("u@") + c.domain).c_str(), "", 5000), c.result);
  }
}

TEST(SpfChecker, VerdictOfLibspf2ErrorCodes) {
  const struct {
    int code;
    uint32_t result;
  } kCases[] = {
      {SPF_E_DNS_ERROR, Spf::kResultTemperror},   {SPF_E_SYNTAX, Spf::kResultPermerror},
      {SPF_E_INVALID_CIDR, Spf::kResultPermerror}, {SPF_E_NOT_SPF, Spf::kResultPermerror},
      {SPF_E_BIG_DNS, Spf::kResultPermerror},      {SPF_E_NO_MEMORY, Spf::kResultInvalid},
      {SPF_E_INTERNAL_ERROR, Spf::kResultInvalid}, {SPF_E_SUCCESS, Spf::kResultInvalid},
  };
  for (const auto& c : kCases) EXPECT_EQ(Spf::ResultOfError(c.code), c.result) << c.code;
}

TEST(SpfChecker, RecordSetsOfTheResolvLayer) {
  Table zone = {
      {"A a.example", {Hostseek::kDnsOk, {"10.0.0.1", "bad", "192.0.2.255"}}},
      {"AAAA a.example", {Hostseek::kDnsOk, {"2001:db8::1", "10.0.0.1", "::ffff:192.0.2.1"}}},
      {"MX mx.example", {Hostseek::kDnsOk, {"mail.example"}}},
      {"TXT none.example", {Hostseek::kDnsHostNotFound, {}}},
      {"TXT empty.example", {Hostseek::kDnsOk, {}}},
      {"TXT slow.example", {Hostseek::kDnsTimeoutExpired, {}}},
      {"TXT broken.example", {Hostseek::kDnsError, {}}},
  };
  spf_test::ZoneResolver resolver(FromTable, &zone);
  Spf::CheckContext context{&resolver, 5000};
  SPF_dns_server_t* layer = Spf::SPF_dns_resolv_new(&context);
  ASSERT_NE(layer, nullptr);
  EXPECT_STREQ(layer->name, "resolv");
  struct Case {
    const char* domain;
    ns_type type;
    int code;
    int records;
  } cases[] = {
      {"a.example", ns_t_a, Spf::kDnsSuccess, 2},  // the text that is no address is skipped
      {"mx.example", ns_t_mx, Spf::kDnsSuccess, 1},
      {"none.example", ns_t_txt, Spf::kDnsHostNotFound, 0},
      {"empty.example", ns_t_txt, Spf::kDnsNoData, 0},
      {"slow.example", ns_t_txt, Spf::kDnsTryAgain, 0},
      {"broken.example", ns_t_txt, Spf::kDnsNoData, 0},
      {"a.example", ns_t_aaaa, Spf::kDnsSuccess, 2},  // the IPv4 text is skipped
      {"a.example", ns_t_cname, Spf::kDnsNoData, 0},  // a type this layer does not ask
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    SPF_dns_rr_t* set = layer->lookup(layer, c.domain, c.type, 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(static_cast<int>(set->herrno), c.code);
    EXPECT_EQ(set->num_rr, c.records);
    if (c.type == ns_t_a) {
      const auto* b = reinterpret_cast<const uint8_t*>(&set->rr[0]->a);
      EXPECT_EQ(b[0], 10);
      EXPECT_EQ(b[1], 0);
      EXPECT_EQ(b[2], 0);
      EXPECT_EQ(b[3], 1);
    }
    if (c.type == ns_t_aaaa) {
      in6_addr expected{};
      ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &expected), 1);
      EXPECT_EQ(std::memcmp(&set->rr[0]->aaaa, &expected, sizeof(expected)), 0);
    }
    if (c.type == ns_t_mx) {
      EXPECT_STREQ(set->rr[0]->mx, "mail.example");
    }
    SPF_dns_rr_free(set);
  }
  const size_t asked = resolver.requests();
  EXPECT_EQ(asked, 7u);
  context.budget_ms = 0;
  SPF_dns_rr_t* set = layer->lookup(layer, "a.example", ns_t_a, 0);
  EXPECT_EQ(static_cast<int>(set->herrno), Spf::kDnsTryAgain);
  EXPECT_EQ(resolver.requests(), asked);
  SPF_dns_rr_free(set);
  layer->destroy(layer);
}

}  // namespace
