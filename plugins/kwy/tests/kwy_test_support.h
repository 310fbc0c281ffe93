// Helpers of the plug-in's tests: a resolver record with a fixed table, golden files, and
// the map file's bytes.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zaq/check_callbacks.h"
#include "zaq/hostseek.h"

namespace kwy_test {

// Names in the table resolve to their address; dotted numbers to themselves; others fail.
class TestResolver {
 public:
  // The record points to this object and the callbacks point to the record, so the resolver must
  // stay at one address while they are in use.
  TestResolver() {
    record_.run = &Run;
    record_.user_data = this;
    callbacks_.resolver = &record_;
  }
  void Add(const std::string& name, const char* address) { names_[name] = address; }
  const ZAQCheckCallbacks* callbacks() const { return &callbacks_; }
  int calls() const { return calls_; }
  uint32_t last_timeout() const { return last_timeout_; }

 private:
  // Answers each request by itself: status 0 with an address, 1 without. The return value is 0
  // even when names fail, so failures show only in the statuses.
  static uint32_t Run(void* user, ZAQDnsRequest* requests, uint32_t count, uint32_t timeout_ms) {
    auto* self = static_cast<TestResolver*>(user);
    self->last_timeout_ = timeout_ms;
    for (uint32_t i = 0; i < count; ++i) {
      // Counts requests, not batches: one call with three names adds 3.
      ++self->calls_;
      ZAQDnsRequest& r = requests[i];
      std::string text = r.name;
      if (auto it = self->names_.find(text); it != self->names_.end()) text = it->second;
      in_addr a{};
      if (r.kind == 0 && inet_pton(AF_INET, text.c_str(), &a) == 1) {
        std::memcpy(r.ipv4, &a, 4);
        r.status = 0;
      } else {
        r.status = 1;
      }
    }
    return 0;
  }

  ZAQHostSeek record_{};
  ZAQCheckCallbacks callbacks_{};
  std::map<std::string, std::string> names_;
  std::atomic<int> calls_{0};
  std::atomic<uint32_t> last_timeout_{0};
};

// The lines "<name> <hex>" of a golden file.
inline std::map<std::string, std::vector<uint8_t>> ReadGoldens(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> goldens;
  std::ifstream in(path);
  std::string name, hex;
  while (in >> name >> hex) {
    std::vector<uint8_t> bytes;
    // Takes two digits at a time; an unpaired last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    goldens[name] = bytes;
  }
  return goldens;
}

// Both at and at + 1 must lie inside the vector; nothing here checks it.
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is made unsigned first, because a promoted int shifted by 24 could reach the sign
  // bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
inline uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
inline uint16_t Be16(const std::vector<uint8_t>& b, size_t at) { return (b[at] << 8) | b[at + 1]; }

}  // namespace kwy_test
