// Builds DNS messages byte by byte for the parser and decoder tests, and the requests that
// read them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/dns/dns_test_server.h"
#include "zaq/hostseek.h"

namespace hostseek_test {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string U16(uint16_t v) { return Bytes({v >> 8, v & 0xFF}); }

inline std::string Name(const std::string& dotted) { return dns_test::NameData(dotted); }

struct Rr {
  std::string owner;  // wire form
  uint16_t type;
  std::string data;
};

// A response: header with the counts, one question, the answer records.
inline std::string Message(const std::string& qname, uint16_t qtype, const std::vector<Rr>& answers,
                           uint16_t flags = 0x8180) {
  std::string out = U16(0x1234) + U16(flags) + U16(1) + U16(static_cast<uint16_t>(answers.size())) +
                    U16(0) + U16(0);
  out += Name(qname) + U16(qtype) + U16(1);
  for (const Rr& rr : answers) {
    out += rr.owner + U16(rr.type) + U16(1) + U16(0) + U16(60) +
           U16(static_cast<uint16_t>(rr.data.size())) + rr.data;
  }
  return out;
}

inline const std::string kToQuestion = Bytes({0xC0, 0x0C});

inline std::string Txt(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) out += static_cast<char>(s.size()) + s;
  return out;
}

// A request of the kind for the name.
inline ZAQDnsRequest Request(int32_t kind, const std::string& name = "") {
  ZAQDnsRequest r = {};
  r.kind = kind;
  std::strncpy(r.name, name.c_str(), sizeof(r.name) - 1);
  return r;
}

// The names of a PTR or MX request, as the decoder lists them.
inline std::vector<std::string> Names(const ZAQDnsRequest& r) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < sizeof(r.name) && r.name[at] != '\0') {
    out.emplace_back(r.name + at);
    at += out.back().size() + 1;
  }
  return out;
}

inline const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace hostseek_test
