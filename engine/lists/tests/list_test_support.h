// Helpers of the list tests: exported blobs as byte vectors, header fields, digest repair,
// and the real addresses and texts of the test machine's sample messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lists/list_data.h"
#include "foundation/codec/md5.h"

namespace list_test {

using Blob = std::vector<unsigned char>;

inline Blob Export(lists::ZAQListData& list) {
  unsigned char* data = nullptr;
  uint64_t size = 0;
  if (list.GetData(&data, &size) != 0) return {};
  return Blob(data, data + size);
}

inline uint32_t GetBE32(const Blob& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline void PutBE32(Blob& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline uint32_t GetLE32(const Blob& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline void PutLE32(Blob& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Rewrites the digest after a deliberate change, so that only the kind's checks see it.
inline void Reseal(Blob& b) {
  const uint32_t payload = GetBE32(b, 9), total = GetBE32(b, 5);
  MD5Digest(b.data() + payload, total - payload, b.data() + 19);
}

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// SpamAssassin's sample messages and Python's e-mail test messages.
inline std::vector<std::filesystem::path> SampleMessages() {
  std::vector<std::filesystem::path> found = {
      "/usr/share/doc/spamassassin/examples/sample-spam.txt",
      "/usr/share/doc/spamassassin/examples/sample-nonspam.txt"};
  for (const auto& entry :
       std::filesystem::directory_iterator("/usr/lib/python3.11/test/test_email/data")) {
    if (entry.path().filename().string().rfind("msg_", 0) == 0) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The addresses of the From, To and Cc fields of the sample messages.
inline std::vector<std::string> SampleAddresses() {
  static const std::regex field(R"(^(From|To|Cc):(.*)$)",
                                std::regex::icase | std::regex::multiline);
  static const std::regex address(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& path : SampleMessages()) {
    const std::string text = Slurp(path);
    for (std::sregex_iterator f(text.begin(), text.end(), field), end; f != end; ++f) {
      const std::string value = (*f)[2];
      for (std::sregex_iterator a(value.begin(), value.end(), address); a != end; ++a) {
        if (seen.insert(a->str()).second) out.push_back(a->str());
      }
    }
  }
  return out;
}

// Random IPv4 prefixes with Python's ipaddress answers (data/make_prefix_oracle.py).
struct PrefixOracle {
  std::vector<std::string> prefixes;
  std::vector<std::pair<std::string, bool>> addresses;  // inside any prefix
  std::vector<std::pair<std::string, bool>> ranges;     // meets a prefix or a stored address
};

inline const PrefixOracle& LoadPrefixOracle(const std::string& path) {
  static const PrefixOracle oracle = [&] {
    PrefixOracle o;
    std::ifstream in(path);
    std::string line, kind, text;
    int answer = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      fields >> kind >> text;
      if (kind == "prefix") {
        o.prefixes.push_back(text);
      } else if (fields >> answer) {
        (kind == "ip" ? o.addresses : o.ranges).emplace_back(text, answer != 0);
      }
    }
    return o;
  }();
  return oracle;
}

// Real zones: the DNS block lists that SpamAssassin's rules ask, numbered as weights in the
// order of their lines (a zone asked twice comes twice).
inline std::vector<std::pair<std::string, uint32_t>> SpamAssassinZones() {
  std::vector<std::pair<std::string, uint32_t>> zones;
  std::ifstream in("/usr/share/spamassassin/20_dnsbl_tests.cf");
  std::string line;
  while (std::getline(in, line)) {
    const auto call = line.find("check_rbl");
    if (call == std::string::npos) continue;
    const auto open = line.find('\'', line.find(',', call));
    if (open == std::string::npos) continue;
    const auto close = line.find('\'', open + 1);
    if (close == std::string::npos) continue;
    std::string zone = line.substr(open + 1, close - open - 1);
    if (!zone.empty()) zones.emplace_back(zone, static_cast<uint32_t>(zones.size() + 1));
  }
  return zones;
}

}  // namespace list_test
