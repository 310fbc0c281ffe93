// zaq-zone-server: serves a text zone on 127.0.0.1 (to 127.0.0.3) at a free port until it gets
// SIGTERM or SIGINT, for runs that need DNS answers without leaving the machine.
//
//   zaq-zone-server ZONE_FILE PORT_FILE
//
// Each zone line is "NAME TYPE DATA" (A, TXT, MX or CNAME); TXT data is the rest of the line,
// cut into strings of 255 bytes; "#" lines and blank lines are skipped. Names missing from the
// zone are answered NXDOMAIN. Once serving, the port is written to PORT_FILE.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/dns/dns_test_server.h"

namespace {

bool ReadZone(const char* path, dns_test::Server& server) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "zaq-zone-server: cannot read %s\n", path);
    return false;
  }
  std::map<std::pair<std::string, uint16_t>, std::vector<dns_test::Record>> zone;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string name, type;
    if (!(words >> name) || name[0] == '#') continue;
    std::string data;
    if (!(words >> type) || !std::getline(words >> std::ws, data) || data.empty()) {
      std::fprintf(stderr, "zaq-zone-server: %s:%d: expected NAME TYPE DATA\n", path, number);
      return false;
    }
    std::vector<dns_test::Record>& records = zone[{name, 0}];
    if (type == "A") {
      zone[{name, dns_test::kA}].emplace_back(dns_test::kA, dns_test::AData(data));
    } else if (type == "TXT") {
      std::vector<std::string> strings;
      for (size_t at = 0; at < data.size(); at += 255) strings.push_back(data.substr(at, 255));
      zone[{name, dns_test::kTxt}].emplace_back(dns_test::kTxt, dns_test::TxtData(strings));
    } else if (type == "MX") {
      std::istringstream mx(data);
      unsigned preference = 0;
      std::string exchange;
      if (!(mx >> preference >> exchange)) {
        std::fprintf(stderr, "zaq-zone-server: %s:%d: expected MX PREFERENCE NAME\n", path, number);
        return false;
      }
      zone[{name, dns_test::kMx}].emplace_back(dns_test::kMx,
                                               dns_test::MxData(static_cast<uint16_t>(preference), exchange));
    } else if (type == "CNAME") {
      zone[{name, dns_test::kCname}].emplace_back(dns_test::kCname, dns_test::NameData(data));
    } else {
      std::fprintf(stderr, "zaq-zone-server: %s:%d: unknown type %s\n", path, number, type.c_str());
      return false;
    }
    records.clear();
  }
  for (auto& [key, records] : zone) {
    if (key.second == 0) continue;
    dns_test::Script script;
    script.records = std::move(records);
    server.Add(key.first, key.second, std::move(script));
  }
  // A name of the zone answers NODATA, not NXDOMAIN, for the types it lacks.
  for (const auto& [key, unused] : zone) {
    if (key.second != 0) continue;
    for (uint16_t type : {dns_test::kA, dns_test::kTxt, dns_test::kMx, dns_test::kAaaa, dns_test::kCname}) {
      if (zone.count({key.first, type}) == 0) server.Add(key.first, type, dns_test::Script{});
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zaq-zone-server ZONE_FILE PORT_FILE\n");
    return 2;
  }
  // Blocked before the server's thread starts, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  dns_test::Server server;
  if (!ReadZone(argv[1], server)) return 1;
  if (!server.Start()) {
    std::fprintf(stderr, "zaq-zone-server: cannot bind 127.0.0.1\n");
    return 1;
  }
  {
    const std::string temporary = std::string(argv[2]) + ".part";
    std::ofstream out(temporary, std::ios::trunc);
    out << server.port() << "\n";
    out.close();
    if (!out || std::rename(temporary.c_str(), argv[2]) != 0) {
      std::fprintf(stderr, "zaq-zone-server: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  server.Stop();
  return 0;
}
