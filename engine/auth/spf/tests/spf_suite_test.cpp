// The RFC 7208 test suite of python3-spf (converted once to JSON, see data/) run through the
// SPF checker over an in-process resolver that answers from each case's zone data. The cases
// this stack cannot pass are listed with a reason in data/rfc7208-divergences.txt; a listed
// case that passes fails the test, so the list stays true.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/auth/spf/spf_checker.h"
#include "engine/auth/spf/tests/zone_resolver.h"
#include "foundation/core/memory.h"

namespace {

using boost::property_tree::ptree;

struct ZoneEntry {
  std::string type;
  std::string text;  // A, PTR, CNAME: the value; MX: the exchange; TXT: the joined strings
};
using Zone = std::map<std::string, std::vector<ZoneEntry>>;

Zone ReadZone(const ptree& zonedata) {
  Zone zone;
  for (const auto& [name, entries] : zonedata) {
    std::vector<ZoneEntry>& out = zone[name];
    for (const auto& [unused, entry] : entries) {
      ZoneEntry e{entry.get<std::string>("type"), ""};
      if (auto value = entry.get_child_optional("value")) {
        if (value->empty()) {
          e.text = value->data();
        } else if (e.type == "MX") {
          auto it = value->begin();
          ++it;
          e.text = it->second.data();
        } else {
          for (const auto& [u, part] : *value) e.text += part.data();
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

TEST(SpfSuite, Rfc7208CasesPassOrAreListedDivergences) {
  ptree suite;
  boost::property_tree::read_json(ZAQ_SPF_SUITE_JSON, suite);
  const auto divergences = ReadDivergences(ZAQ_SPF_DIVERGENCES);
  ASSERT_FALSE(divergences.empty());
  std::set<std::string> seen;
  size_t cases = 0;
  for (const auto& [u, section] : suite.get_child("sections")) {
    const Zone zone = ReadZone(section.get_child("zonedata"));
    for (const auto& [v, test] : section.get_child("tests")) {
      const std::string name = test.get<std::string>("name");
      spf_test::ZoneResolver resolver(ZoneLookup, const_cast<Zone*>(&zone));
      Spf::SpfChecker* checker = nullptr;
      ASSERT_EQ(Spf::CreateSpfChecker(&checker, &resolver, ZAQDefaultAllocator()), 0u);
      const uint32_t result = checker->Check(test.get<std::string>("host").c_str(),
                                             test.get<std::string>("mailfrom").c_str(),
                                             test.get<std::string>("helo").c_str(), 10000);
      ZAQDelete(ZAQDefaultAllocator(), checker);
      std::string expected;
      bool passed = false;
      for (const auto& [w, r] : test.get_child("result")) {
        expected += r.data() + " ";
        passed = passed || r.data() == ResultName(result);
      }
      ++cases;
      seen.insert(name);
      if (divergences.count(name) != 0) {
        EXPECT_FALSE(passed) << name << " is listed as a divergence but now passes";
      } else {
        EXPECT_TRUE(passed) << section.get<std::string>("description") << " / " << name << ": got "
                            << ResultName(result) << ", expected " << expected;
      }
    }
  }
  EXPECT_GT(cases, 200u);
  for (const auto& [name, reason] : divergences) EXPECT_TRUE(seen.count(name) != 0) << name << " is no case";
}

}  // namespace
