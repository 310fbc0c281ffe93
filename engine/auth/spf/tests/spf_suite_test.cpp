// The RFC 7208 test suite of python3-spf (converted once to JSON, see data/) run through the
// SPF checker over the real asynchronous resolver (c-ares) asking the in-tree DNS server on
// 127.0.0.1, which serves each section's zone data. The cases this stack cannot pass are
// listed with a reason in data/rfc7208-divergences.txt; a listed case that passes fails the
// test, so the list stays true. The same suite also runs over an in-process resolver that
// answers from the zone data, which the other SPF tests use: it must give the same verdicts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/auth/spf/spf_checker.h"
#include "engine/auth/spf/tests/zone_resolver.h"
#include "foundation/core/memory.h"
#include "plugins/hostseek/async_resolver.h"
#include "tests/support/dns/dns_test_server.h"

namespace {

using boost::property_tree::ptree;

struct ZoneEntry {
  std::string type;
  std::string text;  // A, AAAA, PTR, CNAME: the value; MX: the exchange; TXT: the joined strings
  std::vector<std::string> strings;  // TXT: the character-strings
  uint16_t preference = 0;           // MX
};
using Zone = std::map<std::string, std::vector<ZoneEntry>>;

Zone ReadZone(const ptree& zonedata) {
  Zone zone;
  for (const auto& [name, entries] : zonedata) {
    std::vector<ZoneEntry>& out = zone[name];
    for (const auto& [unused, entry] : entries) {
      ZoneEntry e;
      e.type = entry.get<std::string>("type");
      if (auto value = entry.get_child_optional("value")) {
        if (value->empty()) {
          e.text = value->data();
        } else if (e.type == "MX") {
          auto it = value->begin();
          e.preference = static_cast<uint16_t>(std::stoi(it->second.data()));
          ++it;
          e.text = it->second.data();
        } else {
          for (const auto& [u, part] : *value) {
            e.text += part.data();
            e.strings.push_back(part.data());
          }
        }
      }
      out.push_back(std::move(e));
    }
  }
  return zone;
}

// The suite driver's DNS: empty labels dropped, a label over 63 bytes or a name under
// "error." that is not in the zone times out, a bare TIMEOUT entry times out the types not
// answered before it, a CNAME is followed one level.
spf_test::Answer Lookup(const Zone& zone, const std::string& asked, const std::string& type, int level) {
  spf_test::Answer answer;
  std::string name;
  std::stringstream labels(asked);
  for (std::string label; std::getline(labels, label, '.');) {
    if (label.empty()) continue;
    if (label.size() > 63) return spf_test::Answer{Hostseek::kDnsTimeoutExpired, {}};
    if (!name.empty()) name += '.';
    name += label;
  }
  auto it = zone.find(name);
  if (it == zone.end()) {
    if (name.rfind("error.", 0) == 0) return spf_test::Answer{Hostseek::kDnsTimeoutExpired, {}};
    return answer;
  }
  bool timeout = true;
  for (const ZoneEntry& e : it->second) {
    if (e.type == "TIMEOUT") {
      if (timeout) return spf_test::Answer{Hostseek::kDnsTimeoutExpired, {}};
      break;
    }
    if (e.type == type) {
      timeout = false;
      answer.records.push_back(e.text);
    } else if (e.type == "CNAME" && level == 0) {
      for (std::string& r : Lookup(zone, spf_test::Lower(e.text), type, 1).records) answer.records.push_back(r);
    }
  }
  answer.status = answer.records.empty() ? Hostseek::kDnsHostNotFound : Hostseek::kDnsOk;
  return answer;
}

spf_test::Answer ZoneLookup(void* data, const std::string& name, const std::string& type) {
  return Lookup(*static_cast<const Zone*>(data), name, type, 0);
}

const char* ResultName(uint32_t result) {
  static const char* const kNames[] = {"invalid",  "neutral", "pass",      "fail",
                                       "softfail", "none",    "temperror", "permerror"};
  return result < 8 ? kNames[result] : "?";
}

std::map<std::string, std::string> ReadDivergences(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return out;
}

struct Outcome {
  std::string name;
  std::string where;  // section / case
  std::string got;
  std::string expected;
  bool passed = false;
};

// Runs every case: prepare(zone) once per section, then check(host, mail_from, helo).
std::vector<Outcome> RunSuite(const std::function<void(const Zone&)>& prepare,
                              const std::function<uint32_t(const std::string&, const std::string&,
                                                           const std::string&)>& check) {
  ptree suite;
  boost::property_tree::read_json(ZAQ_SPF_SUITE_JSON, suite);
  std::vector<Outcome> outcomes;
  for (const auto& [u, section] : suite.get_child("sections")) {
    const Zone zone = ReadZone(section.get_child("zonedata"));
    prepare(zone);
    for (const auto& [v, test] : section.get_child("tests")) {
      Outcome o;
      o.name = test.get<std::string>("name");
      o.where = section.get<std::string>("description") + " / " + o.name;
      o.got = ResultName(check(test.get<std::string>("host"), test.get<std::string>("mailfrom"),
                               test.get<std::string>("helo")));
      for (const auto& [w, r] : test.get_child("result")) {
        o.expected += r.data() + " ";
        o.passed = o.passed || r.data() == o.got;
      }
      outcomes.push_back(std::move(o));
    }
  }
  return outcomes;
}

uint32_t CheckWith(Hostseek::IResolver* resolver, const std::string& host, const std::string& mail_from,
                   const std::string& helo, uint32_t budget_ms) {
  Spf::SpfChecker* checker = nullptr;
  EXPECT_EQ(Spf::CreateSpfChecker(&checker, resolver, ZAQDefaultAllocator()), 0u);
  if (checker == nullptr) return 99;
  const uint32_t result = checker->Check(host.c_str(), mail_from.c_str(), helo.c_str(), budget_ms);
  ZAQDelete(ZAQDefaultAllocator(), checker);
  return result;
}

// The zone as the in-tree server serves it, with the driver's rules of Lookup: a name's
// records of a type (a CNAME with its target's records), silence where the driver times out,
// no data for a name without records of the type, no such name for a name not in the zone.
void Serve(dns_test::Server* server, const Zone& zone) {
  server->Clear();
  static const struct {
    const char* name;
    uint16_t type;
  } kTypes[] = {{"A", dns_test::kA},     {"AAAA", dns_test::kAaaa}, {"MX", dns_test::kMx},
                {"TXT", dns_test::kTxt}, {"PTR", dns_test::kPtr}};
  for (const auto& [name, entries] : zone) {
    for (const auto& type : kTypes) {
      dns_test::Script script;
      bool timeout = true;
      std::function<void(const std::vector<ZoneEntry>&, const std::string&, int)> add =
          [&](const std::vector<ZoneEntry>& list, const std::string& owner, int level) {
            for (const ZoneEntry& e : list) {
              if (e.type == "TIMEOUT") {
                if (timeout && level == 0) script.action = dns_test::Action::kSilence;
                return;
              }
              if (e.type == type.name) {
                timeout = false;
                std::string data;
                if (type.type == dns_test::kA) {
                  data = dns_test::AData(e.text);
                } else if (type.type == dns_test::kAaaa) {
                  in6_addr a{};
                  ::inet_pton(AF_INET6, e.text.c_str(), &a);
                  data.assign(reinterpret_cast<const char*>(&a), sizeof(a));
                } else if (type.type == dns_test::kMx) {
                  data = dns_test::MxData(e.preference, e.text);
                } else if (type.type == dns_test::kTxt) {
                  data = dns_test::TxtData(e.strings.empty() ? std::vector<std::string>{e.text} : e.strings);
                } else {
                  data = dns_test::NameData(e.text);
                }
                script.records.emplace_back(type.type, data, owner);
              } else if (e.type == "CNAME" && level == 0) {
                script.records.emplace_back(dns_test::kCname, dns_test::NameData(e.text), owner);
                auto target = zone.find(spf_test::Lower(e.text));
                if (target != zone.end()) add(target->second, target->first, 1);
              }
            }
          };
      add(entries, "", 0);
      server->Add(name, type.type, script);
    }
  }
}

void ExpectListed(const std::vector<Outcome>& outcomes, const std::map<std::string, std::string>& divergences) {
  std::set<std::string> seen;
  size_t passed = 0;
  for (const Outcome& o : outcomes) {
    seen.insert(o.name);
    passed += o.passed ? 1 : 0;
    if (divergences.count(o.name) != 0) {
      EXPECT_FALSE(o.passed) << o.name << " is listed as a divergence but now passes";
      if (!o.passed) std::cout << "divergence " << o.name << ": got " << o.got << ", expected " << o.expected << "\n";
    } else {
      EXPECT_TRUE(o.passed) << o.where << ": got " << o.got << ", expected " << o.expected;
    }
  }
  for (const auto& [name, reason] : divergences) EXPECT_TRUE(seen.count(name) != 0) << name << " is no case";
  std::cout << passed << " of " << outcomes.size() << " cases pass\n";
}

// Enough for a time-out of the resolver (one try of 2000 ms) and the lookups after it.
constexpr uint32_t kBudgetMs = 4000;

TEST(SpfSuite, Rfc7208CasesOverTheRealResolverPassOrAreListedDivergences) {
  const auto divergences = ReadDivergences(ZAQ_SPF_DIVERGENCES);
  ASSERT_FALSE(divergences.empty());
  dns_test::Server server;
  ASSERT_TRUE(server.Start());
  Hostseek::AsyncConfig config;
  ::inet_pton(AF_INET, "127.0.0.1", &config.servers[0]);
  config.server_count = 1;
  config.port = server.port();
  Hostseek::IResolver* resolver = nullptr;
  ASSERT_EQ(Hostseek::CreateHostSeek(ZAQDefaultAllocator(), config, &resolver), 0u);
  const auto outcomes = RunSuite([&](const Zone& zone) { Serve(&server, zone); },
                                 [&](const std::string& host, const std::string& from, const std::string& helo) {
                                   return CheckWith(resolver, host, from, helo, kBudgetMs);
                                 });
  ZAQDelete(ZAQDefaultAllocator(), resolver);
  server.Stop();
  EXPECT_GT(outcomes.size(), 200u);
  ExpectListed(outcomes, divergences);
}

TEST(SpfSuite, Rfc7208CasesOverTheInProcessResolverAsOverTheRealOne) {
  auto divergences = ReadDivergences(ZAQ_SPF_DIVERGENCES);
  // Names c-ares refuses to ask (a label over 63 bytes, an empty label, over 255 bytes): the
  // in-process resolver answers them as the suite's driver does, with a time-out or the name
  // without its empty labels.
  for (const char* name : {"toolonglabel", "invalid-domain-empty-label", "invalid-domain-long",
                           "invalid-domain-long-via-macro"}) {
    divergences[name] = "in-process only";
  }
  const Zone* current = nullptr;
  const auto outcomes = RunSuite([&](const Zone& zone) { current = &zone; },
                                 [&](const std::string& host, const std::string& from, const std::string& helo) {
                                   spf_test::ZoneResolver resolver(ZoneLookup, const_cast<Zone*>(current));
                                   return CheckWith(&resolver, host, from, helo, kBudgetMs);
                                 });
  EXPECT_GT(outcomes.size(), 200u);
  ExpectListed(outcomes, divergences);
}

}  // namespace
