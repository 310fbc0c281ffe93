// The DNS checker: requests built from a message's facts, weights read from the answers, the
// DNSBL information table, and the run through the real resolver plug-in against the in-tree
// DNS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/checks/dns/default_hostseek.h"
#include "engine/checks/dns/dns_checker.h"
#include "engine/checks/dns/dns_preprocess.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/support/dns/dns_test_server.h"

namespace {

struct CheckerDeleter {
  void operator()(dns_checker* c) const { dns_checker_destroy(c); }
};
using CheckerPtr = std::unique_ptr<dns_checker, CheckerDeleter>;

CheckerPtr NewChecker() {
  int error = 0;
  return CheckerPtr(dns_checker_create(ZAQDefaultAllocator(), &error));
}

void AddGroup(dns_checker* c, uint32_t list, std::vector<std::pair<const char*, int>> zones) {
  std::vector<dns_zone_entry> entries;
  for (auto& [zone, weight] : zones) entries.push_back({0, weight, zone});
  int error = 0;
  ASSERT_NE(dns_checker_add_rbl_group(c, entries.data(), entries.size(), list, true, &error), nullptr);
  c->flags |= kDnsCheckerListFlags[list];
}

DNSCheckerRuntimeInfo* Info() {
  static DNSCheckerRuntimeInfo info;
  info = DNSCheckerRuntimeInfo{};
  return &info;
}

void AddAddress(DNSCheckerRuntimeInfo* info, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  info->addresses[info->address_count++] = DNSCheckerAddress{{a, b, c, d}, 32};
}

std::vector<std::string> Names(const dns_request_set& set) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set.count; ++i) out.push_back(std::to_string(set.requests[i].kind) + ":" + set.requests[i].name);
  return out;
}

TEST(DnsChecker, RequestsForAddressesDomainsAndTheEnvelope) {
  CheckerPtr c = NewChecker();
  AddGroup(c.get(), 0, {{"a.bl", 1}, {"b.bl", 2}, {"c.bl", 4}});
  AddGroup(c.get(), 1, {{"uri.bl", 5}});
  DNSCheckerRuntimeInfo* info = Info();
  AddAddress(info, 192, 0, 2, 1);
  AddAddress(info, 10, 0, 0, 7);
  info->domains[info->domain_count++] = DNSCheckerDomain{"example.org", 0};
  info->domains[info->domain_count++] = DNSCheckerDomain{"spam.example.nettail", 16};  // its first 16
  int error = 0;
  ASSERT_NE(dns_checker_set_runtime_info(c.get(), info, &error), nullptr);
  dns_request_set set{};
  ASSERT_NE(dns_checker_ctx_init(c.get(), DNS_CHECKER_DNSBL | DNS_CHECKER_SURBL, &set, &error), nullptr);
  // The zones of a group run fastest.
  const std::vector<std::string> expected = {"0:1.2.0.192.a.bl", "0:1.2.0.192.b.bl", "0:1.2.0.192.c.bl",
                                             "0:7.0.0.10.a.bl",  "0:7.0.0.10.b.bl",  "0:7.0.0.10.c.bl",
                                             "0:example.org.uri.bl", "0:spam.example.net.uri.bl"};
  EXPECT_EQ(Names(set), expected);
  // The mask selects the lists; no list and no envelope flag: an empty set.
  ASSERT_NE(dns_checker_ctx_init(c.get(), DNS_CHECKER_SURBL, &set, &error), nullptr);
  EXPECT_EQ(set.count, 2u);
  ASSERT_NE(dns_checker_ctx_init(c.get(), 0, &set, &error), nullptr);
  EXPECT_EQ(set.count, 0u);
}

TEST(DnsChecker, EnvelopeQuestions) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t address_length;
    const char* helo;
    const char* mail_from;
    std::vector<std::string> requests;
  } cases[] = {
      {"PTR of the client address", DNS_CHECKER_CLIENT_IP, 4, nullptr, nullptr, {"1:"}},
      {"no client address", DNS_CHECKER_CLIENT_IP, 0, nullptr, nullptr, {}},
      {"HELO", DNS_CHECKER_HELO, 0, "mail.example.com", nullptr, {"0:mail.example.com"}},
      {"MX of the MAIL FROM domain alone", DNS_CHECKER_MAIL_FROM, 0, nullptr, "<u@example.com>", {"2:example.com"}},
      {"quoted tail", DNS_CHECKER_MAIL_FROM, 0, nullptr, "x@example.com\"junk>", {"2:example.com"}},
      {"a label starting with '-'", DNS_CHECKER_MAIL_FROM, 0, nullptr, "<u@-bad.example.com>", {}},
      {"flags off", 0, 4, "h.example.com", "u@example.com", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerPtr checker = NewChecker();
    checker->flags = c.flags;
    DNSCheckerRuntimeInfo* info = Info();
    info->address_length = c.address_length;
    info->client_ipv4[0] = 198, info->client_ipv4[3] = 9;
    info->helo = c.helo;
    info->mail_from = c.mail_from;
    int error = 0;
    ASSERT_NE(dns_checker_set_runtime_info(checker.get(), info, &error), nullptr);
    dns_request_set set{};
    ASSERT_NE(dns_checker_ctx_init(checker.get(), 0, &set, &error), nullptr);
    EXPECT_EQ(Names(set), c.requests);
    if (c.address_length == 4 && set.count == 1) {
      EXPECT_EQ(set.requests[0].ipv4[0], 198);
    }
  }
}

TEST(DnsChecker, WeightsAndEnvelopeResultsFromTheAnswers) {
  CheckerPtr c = NewChecker();
  AddGroup(c.get(), 0, {{"one.bl", 3}, {"two.bl", 5}});
  AddGroup(c.get(), 0, {{"three.bl", 7}});
  c->flags |= DNS_CHECKER_CLIENT_IP | DNS_CHECKER_HELO | DNS_CHECKER_MAIL_FROM;
  DNSCheckerRuntimeInfo* info = Info();
  AddAddress(info, 1, 1, 1, 1);
  AddAddress(info, 2, 2, 2, 2);
  info->address_length = 4;
  info->helo = "helo.example.com";
  info->mail_from = "u@example.com";
  int error = 0;
  ASSERT_NE(dns_checker_set_runtime_info(c.get(), info, &error), nullptr);
  dns_request_set set{};
  ASSERT_NE(dns_checker_ctx_init(c.get(), DNS_CHECKER_DNSBL, &set, &error), nullptr);
  ASSERT_EQ(set.count, 9u);
  auto answer = [&](const std::string& name, int status) {
    for (uint32_t i = 0; i < set.count; ++i) {
      if (set.requests[i].name != name) continue;
      set.requests[i].status = status;
      if (status == 0) std::memcpy(set.requests[i].ipv4, "\x7f\x00\x00\x02", 4);
    }
  };
  for (uint32_t i = 0; i < set.count; ++i) set.requests[i].status = 1;
  // Address 1 listed by both zones of group 0; zone three listed for both addresses.
  answer("1.1.1.1.one.bl", 0);
  answer("1.1.1.1.two.bl", 0);
  answer("1.1.1.1.three.bl", 0);
  answer("2.2.2.2.three.bl", 0);
  answer("2.2.2.2.two.bl", 2);  // an error adds nothing
  ZAQDnsRequest& ptr = set.requests[6];
  ASSERT_EQ(ptr.kind, 1);
  ptr.status = 1;
  ZAQDnsRequest& helo = set.requests[7];
  helo.status = 0;
  std::memcpy(helo.ipv4, "\x0a\x00\x00\x05", 4);
  set.requests[8].status = 1;  // no MX record
  ASSERT_NE(dns_checker_run(c.get(), &set), nullptr);
  EXPECT_EQ(c->results->weights[0][0], 8u);
  EXPECT_EQ(c->results->weights[0][1], 14u);
  ASSERT_NE(c->results->client_host_name, nullptr);
  EXPECT_STREQ(c->results->client_host_name, "");
  EXPECT_EQ(c->results->helo_ipv4[3], 5);
  EXPECT_EQ(c->results->mail_from_routable, 0);
}

// The name field holds 255 characters: a name of exactly that length is asked, a longer one
// is skipped.
TEST(DnsChecker, OverLongNamesAreSkippedNotCut) {
  CheckerPtr c = NewChecker();
  const std::string zone(250, 'z');
  const std::string fits(255 - std::strlen("2.0.0.127."), 'f');
  const std::string one_more = fits + "o";
  AddGroup(c.get(), 0, {{zone.c_str(), 1}, {fits.c_str(), 1}, {one_more.c_str(), 1}, {"short.bl", 2}});
  DNSCheckerRuntimeInfo* info = Info();
  AddAddress(info, 127, 0, 0, 2);
  const std::string domain(300, 'd');
  const std::string domain_fits(255 - std::strlen(".uri.bl"), 'u');
  const std::string domain_one_more = domain_fits + "o";
  for (const std::string* d : {&domain, &domain_fits, &domain_one_more}) {
    info->domains[info->domain_count++] = DNSCheckerDomain{d->c_str(), 0};
  }
  AddGroup(c.get(), 1, {{"uri.bl", 1}});
  int error = 0;
  ASSERT_NE(dns_checker_set_runtime_info(c.get(), info, &error), nullptr);
  dns_request_set set{};
  ASSERT_NE(dns_checker_ctx_init(c.get(), DNS_CHECKER_DNSBL | DNS_CHECKER_SURBL, &set, &error), nullptr);
  EXPECT_EQ(Names(set), (std::vector<std::string>{"0:2.0.0.127." + fits, "0:2.0.0.127.short.bl",
                                                  "0:" + domain_fits + ".uri.bl"}));
  for (uint32_t i = 0; i < set.count; ++i) EXPECT_NE(set.origins[i].group, nullptr);
}

TEST(DnsChecker, CloneHoldsTheGroupsAndCounters) {
  DNSPreprocessContext source(ZAQDefaultAllocator());
  source.DNSChecker_AddRBL("a.bl", 3);
  source.DNSChecker_AddRBL("b.bl", 4);
  EXPECT_EQ(source.DNSChecker_EndOfRBLs(1), 0);
  source.DNSChecker_AddRBL("uri.bl", 9);
  EXPECT_EQ(source.DNSChecker_EndOfRBLs(2), 0);
  source.DNSChecker_AddHELO();
  int error = 0;
  CheckerPtr copy(dns_checker_clone(ZAQDefaultAllocator(), source.checker(), &error));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->flags, source.checker()->flags);
  for (int list = 0; list < kDnsCheckerLists; ++list) {
    EXPECT_EQ(copy->group_counters[list], source.checker()->group_counters[list]);
    EXPECT_EQ(copy->zone_index_counters[list], source.checker()->zone_index_counters[list]);
  }
  uint64_t count = 0;
  const dns_zone_entry* entries = dns_checker_get_rbl_group(copy.get(), 0, 0, &count, &error);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(entries[1].zone, "b.bl");
  EXPECT_NE(entries[1].zone, dns_checker_get_rbl_group(source.checker(), 0, 0, &count, &error)[1].zone);
  EXPECT_EQ(dns_checker_get_rbl_group(copy.get(), 0, 1, &count, &error), nullptr);
  EXPECT_EQ(error, DNS_CHECKER_PAST_END);
  CheckerPtr empty(dns_checker_clone(ZAQDefaultAllocator(), nullptr, &error));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->flags, 0u);
  EXPECT_EQ(dns_checker_add_rbl_group(empty.get(), nullptr, 0, 5, true, &error), nullptr);
  EXPECT_EQ(error, DNS_CHECKER_UNKNOWN_LIST);
  EXPECT_EQ(dns_checker_add_user_rbl(empty.get(), entries, 1, DNS_CHECKER_USER_SURBL, &error), 0);
  EXPECT_EQ(dns_checker_add_user_rbl(empty.get(), entries, 1, DNS_CHECKER_USER_SURBL, &error), 1);
  EXPECT_NE(empty->flags & DNS_CHECKER_USER_SURBL, 0u);
}

TEST(DnsPreprocess, GroupsPendingZonesAndIndexes) {
  DNSPreprocessContext p(ZAQDefaultAllocator());
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(1), 0);  // nothing pending: no group
  EXPECT_EQ(p.checker()->group_counters[0], 0u);
  EXPECT_EQ(p.DNSChecker_AddRBL(nullptr, 5), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.DNSChecker_AddRBL("x.bl", 1), 0);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(5), 0);  // unknown type drops the zones
  EXPECT_EQ(p.pending_count(), 0u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(p.DNSChecker_AddRBL("y.bl", 2), 0);
  EXPECT_EQ(p.pending_capacity(), 20u);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(1), 0);
  p.DNSChecker_AddRBL("s.bl", 1);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(2), 0);
  p.DNSChecker_AddRBL("z.bl", 1);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(1), 1);
  p.DNSChecker_AddSPF();
  p.DNSChecker_AddIPFrom();
  p.DNSChecker_AddMailFrom();
  EXPECT_EQ(p.checker()->flags, DNS_CHECKER_CLIENT_IP | DNS_CHECKER_MAIL_FROM | DNS_CHECKER_DNSBL | DNS_CHECKER_SURBL);
}

// A zone no query name can hold is refused without a copy, and so is any zone past the
// session's count, committed or pending; dropped zones give their room back.
TEST(DnsPreprocess, ZoneLengthAndCountAreCapped) {
  DNSPreprocessContext p(ZAQDefaultAllocator());
  const std::string longest(kDnsCheckerMaxZoneName, 'z');
  EXPECT_EQ(p.DNSChecker_AddRBL(longest.c_str(), 1), 0);
  EXPECT_EQ(p.DNSChecker_AddRBL((longest + "z").c_str(), 1), 1);
  EXPECT_EQ(p.DNSChecker_AddRBL(std::string(64 << 20, 'z').c_str(), 1), 1);
  EXPECT_EQ(p.pending_count(), 1u);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(1), 0);
  for (uint64_t i = 1; i < kDnsPreprocessMaxZones; ++i) ASSERT_EQ(p.DNSChecker_AddRBL("x.bl", 1), 0) << i;
  EXPECT_EQ(p.DNSChecker_AddRBL("x.bl", 1), 3);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(7), 0);  // dropped
  EXPECT_EQ(p.DNSChecker_AddRBL("x.bl", 1), 0);
  EXPECT_EQ(p.DNSChecker_EndOfRBLs(2), 0);
  for (uint64_t i = 2; i < kDnsPreprocessMaxZones; ++i) ASSERT_EQ(p.DNSChecker_AddRBL("y.bl", 1), 0) << i;
  EXPECT_EQ(p.DNSChecker_AddRBL("y.bl", 1), 3);
}

// A table writer of the test: little-endian, the CRC of bytes 4 onwards in front.
std::vector<uint8_t> Table(uint32_t flags, std::vector<std::vector<std::vector<std::pair<std::string, int>>>> lists) {
  std::vector<uint8_t> t(32, 0);
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(4, flags, 4);
  std::vector<std::pair<size_t, std::string>> zones;
  for (size_t l = 0; l < 3; ++l) {
    put(8 + 8 * l, l < lists.size() ? lists[l].size() : 0, 8);
    if (l >= lists.size()) continue;
    for (const auto& group : lists[l]) {
      const size_t at = t.size();
      t.resize(at + 8 + 14 * group.size());
      put(at, group.size(), 8);
      for (size_t e = 0; e < group.size(); ++e) {
        put(at + 8 + 14 * e, static_cast<uint32_t>(group[e].second), 4);
        zones.push_back({at + 8 + 14 * e + 6, group[e].first});
      }
    }
  }
  for (const auto& [field, text] : zones) {
    put(field, t.size(), 8);
    t.insert(t.end(), text.begin(), text.end());
    t.push_back(0);
  }
  put(0, dns_checker_table_crc(t.data() + 4, t.size() - 4), 4);
  return t;
}

void Recrc(std::vector<uint8_t>& t) {
  const uint32_t crc = dns_checker_table_crc(t.data() + 4, t.size() - 4);
  for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(crc >> (8 * i));
}

TEST(DnsblInfo, TablesLoadOrAreRefused) {
  EXPECT_EQ(dns_checker_table_crc("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(dns_checker_table_crc("", 0), 0u);
  int error = 0;
  {
    const auto t = Table(0, {});
    ASSERT_EQ(t.size(), 32u);
    CheckerPtr c(dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), t.data(), t.size(), &error));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->heads[0], nullptr);
  }
  const auto good = Table(8 | 0x10, {{{{"a.bl", 3}}, {{"b.bl", 4}, {"c.bl", 5}}}, {{{"uri.bl", 7}}}});
  {
    CheckerPtr c(dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), good.data(), good.size(), &error));
    ASSERT_NE(c, nullptr);
    uint64_t count = 0;
    const dns_zone_entry* first = dns_checker_get_rbl_group(c.get(), 0, 0, &count, &error);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(first[0].zone, "a.bl");
    const dns_zone_entry* second = dns_checker_get_rbl_group(c.get(), 0, 1, &count, &error);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(second[1].weight, 5);
    EXPECT_EQ(c->zone_index_counters[0], 2u);
    EXPECT_EQ(c->flags, 0x18u);
  }
  // Any byte after offset 4 changed: the CRC refuses it.
  for (size_t i = 4; i < good.size(); ++i) {
    auto t = good;
    t[i] ^= 0x40;
    EXPECT_EQ(dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), t.data(), t.size(), &error), nullptr) << i;
    EXPECT_EQ(error, 2) << i;
  }
  struct Case {
    const char* reason;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"a group of 0 entries", [](std::vector<uint8_t>& t) { std::memset(t.data() + 32, 0, 8); }},
      {"cut by one byte", [](std::vector<uint8_t>& t) { t.resize(32 + 8 + 13); }},
      {"a zone offset past the end", [](std::vector<uint8_t>& t) { std::memset(t.data() + 32 + 8 + 6, 0x7F, 8); }},
      {"a zone text without its NUL", [](std::vector<uint8_t>& t) { t.back() = 'x'; }},
      {"a count the table cannot hold", [](std::vector<uint8_t>& t) { std::memset(t.data() + 8, 0xFF, 8); }},
      {"shorter than the header", [](std::vector<uint8_t>& t) { t.resize(20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto t = good;
    c.damage(t);
    Recrc(t);
    EXPECT_EQ(dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), t.data(), t.size(), &error), nullptr);
    EXPECT_EQ(error, 3);
  }
  // A zone name has at most 255 bytes: a longer text would be copied into every entry that
  // points at it, a table's worth per entry.
  {
    const auto t = Table(8, {{{{std::string(255, 'z'), 1}, {std::string(255, 'z'), 2}}}});
    CheckerPtr c(dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), t.data(), t.size(), &error));
    ASSERT_NE(c, nullptr);
    uint64_t count = 0;
    const dns_zone_entry* group = dns_checker_get_rbl_group(c.get(), 0, 0, &count, &error);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::strlen(group[1].zone), 255u);
  }
  {
    const auto t = Table(8, {{{{"a.bl", 1}, {std::string(256, 'z'), 2}}}});
    CheckerPtr c(dns_checker_load_dnsbl_info(ZAQDefaultAllocator(), t.data(), t.size(), &error));
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(error, 3);
  }
}

// The checker's requests through the resolver plug-in's synchronous record against the
// in-tree server.
TEST(DnsChecker, RunThroughTheRealResolver) {
  dns_test::Server server;
  ASSERT_TRUE(server.Start());
  auto script = [](dns_test::Action action, std::vector<dns_test::Record> records = {}) {
    dns_test::Script s;
    s.action = action;
    s.records = std::move(records);
    return s;
  };
  server.Add("2.0.0.127.listed.bl", dns_test::kA,
             script(dns_test::Action::kAnswer, {{dns_test::kA, dns_test::AData("127.0.0.2")}}));
  server.Add("3.0.0.127.listed.bl", dns_test::kA, script(dns_test::Action::kNxDomain));
  server.Add("2.0.0.127.broken.bl", dns_test::kA, script(dns_test::Action::kServFail));
  TrackingAllocator allocator;
  {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(ZAQ_HOSTSEEK_LIBRARY_PATH)});
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_TEST_RESOLVER_CONFIG_FILE},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(server.port())}};
    host::LoaderContextOwner context(host::MakeLoaderContext(allocator.record(), settings));
    ASSERT_TRUE(context);
    ASSERT_TRUE(context.Load(kLibraryIdHostSeek));
    ZAQHostSeek* record = nullptr;
    ASSERT_EQ(CreateDefaultHostSeekWrapper(context.get(), allocator.record(), &record), 0u);

    CheckerPtr c = NewChecker();
    AddGroup(c.get(), 0, {{"listed.bl", 10}, {"broken.bl", 20}, {"unknown.bl", 40}});
    DNSCheckerRuntimeInfo* info = Info();
    AddAddress(info, 127, 0, 0, 2);
    AddAddress(info, 127, 0, 0, 3);
    int error = 0;
    ASSERT_NE(dns_checker_set_runtime_info(c.get(), info, &error), nullptr);
    dns_request_set set{};
    ASSERT_NE(dns_checker_ctx_init(c.get(), DNS_CHECKER_DNSBL, &set, &error), nullptr);
    ASSERT_EQ(set.count, 6u);
    record->run(record->user_data, set.requests, set.count, 3000);
    EXPECT_EQ(set.requests[0].status, 0);  // listed
    EXPECT_EQ(set.requests[1].status, 2);  // server failure
    EXPECT_EQ(set.requests[2].status, 1);  // unknown zone: no such name
    EXPECT_EQ(set.requests[3].status, 1);  // not listed
    ASSERT_NE(dns_checker_run(c.get(), &set), nullptr);
    EXPECT_EQ(c->results->weights[0][0], 10u);
    EXPECT_EQ(DestroyDefaultHostSeekWrapper(context.get(), allocator.record(), record), 0u);
  }
  // A dead port: every request ends as an error within the time-out.
  server.Stop();
  {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(ZAQ_HOSTSEEK_LIBRARY_PATH)});
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_TEST_RESOLVER_CONFIG_FILE},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(server.port())}};
    host::LoaderContextOwner context(host::MakeLoaderContext(allocator.record(), settings));
    ASSERT_TRUE(context.Load(kLibraryIdHostSeek));
    ZAQHostSeek* record = nullptr;
    ASSERT_EQ(CreateDefaultHostSeekWrapper(context.get(), allocator.record(), &record), 0u);
    CheckerPtr c = NewChecker();
    AddGroup(c.get(), 0, {{"listed.bl", 10}});
    DNSCheckerRuntimeInfo* info = Info();
    AddAddress(info, 127, 0, 0, 2);
    int error = 0;
    dns_checker_set_runtime_info(c.get(), info, &error);
    dns_request_set set{};
    dns_checker_ctx_init(c.get(), DNS_CHECKER_DNSBL, &set, &error);
    record->run(record->user_data, set.requests, set.count, 500);
    EXPECT_EQ(set.requests[0].status, 2);
    dns_checker_run(c.get(), &set);
    EXPECT_EQ(c->results->weights[0][0], 0u);
    EXPECT_EQ(DestroyDefaultHostSeekWrapper(context.get(), allocator.record(), record), 0u);
  }
  EXPECT_EQ(allocator.live(), 0u);
}

}  // namespace
