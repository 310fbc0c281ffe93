// The DNS resolver: whole synchronous runs against the in-tree server on 127.0.0.1, and the
// decoding of answers recorded from it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/hostseek/default_resolver.h"
#include "tests/support/dns/dns_test_server.h"

namespace {

constexpr int kAQuestions = 8;
constexpr int kTxtQuestions = 4;

std::string Name(const char* kind, int i) { return std::string(kind) + std::to_string(i) + ".bench.test"; }

void FillZone(dns_test::Server* server) {
  for (int i = 0; i < kAQuestions; ++i) {
    dns_test::Script s;
    s.records = {{dns_test::kA, dns_test::AData("192.0.2." + std::to_string(i + 1))}};
    server->Add(Name("a", i), dns_test::kA, s);
  }
  for (int i = 0; i < kTxtQuestions; ++i) {
    dns_test::Script s;
    s.records = {{dns_test::kTxt, dns_test::TxtData({"v=spf1 ip4:192.0.2.0/24", " include:spf.bench.test", " -all"})}};
    server->Add(Name("t", i), dns_test::kTxt, s);
  }
}

std::vector<ZAQDnsRequest> Requests() {
  std::vector<ZAQDnsRequest> requests(kAQuestions + kTxtQuestions);
  for (int i = 0; i < kAQuestions + kTxtQuestions; ++i) {
    const bool a = i < kAQuestions;
    requests[i].kind = a ? 0 : 3;
    const std::string name = a ? Name("a", i) : Name("t", i - kAQuestions);
    std::snprintf(requests[i].name, sizeof(requests[i].name), "%s", name.c_str());
  }
  return requests;
}

void BM_SynchronousRunOf8AAnd4Txt(benchmark::State& state) {
  dns_test::Server server;
  if (!server.Start()) {
    state.SkipWithError("the DNS server cannot start");
    return;
  }
  FillZone(&server);
  const std::string conf = (std::filesystem::temp_directory_path() /
                            ("zaq_hostseek_bench_" + std::to_string(::getpid()) + ".conf"))
                               .string();
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  rsv_config config = {conf.c_str(), server.port(), nullptr, nullptr};
  void* resolver = nullptr;
  if (hostseek::CreateDefaultResolver(ZAQDefaultAllocator(), config, &resolver) != 0) {
    state.SkipWithError("no resolver");
    return;
  }
  const std::vector<ZAQDnsRequest> fresh = Requests();
  std::vector<ZAQDnsRequest> requests;
  size_t answered = 0;
  for (auto _ : state) {
    requests = fresh;
    hostseek::DefaultResolverRun(resolver, requests.data(), static_cast<uint32_t>(requests.size()), 2000);
    for (const ZAQDnsRequest& r : requests) answered += r.status == 0 ? 1 : 0;
  }
  if (answered != state.iterations() * requests.size()) state.SkipWithError("a question was not answered");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  hostseek::DestroyDefaultResolver(resolver);
  std::filesystem::remove(conf);
}
BENCHMARK(BM_SynchronousRunOf8AAnd4Txt)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Answers as the server sends them: header, question, records by a pointer to it.
std::string Recorded(const std::string& name, uint16_t type, const std::vector<dns_test::Record>& records) {
  auto u16 = [](std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xFF));
  };
  std::string out;
  for (uint16_t v : {uint16_t{0x1234}, uint16_t{0x8180}, uint16_t{1}, static_cast<uint16_t>(records.size()),
                     uint16_t{0}, uint16_t{0}}) {
    u16(&out, v);
  }
  out += dns_test::NameData(name);
  u16(&out, type);
  u16(&out, 1);
  for (const dns_test::Record& r : records) {
    u16(&out, 0xC00C);
    u16(&out, r.type);
    u16(&out, 1);
    u16(&out, 0);
    u16(&out, 300);
    u16(&out, static_cast<uint16_t>(r.data.size()));
    out += r.data;
  }
  return out;
}

void BM_DecodeRecordedAnswers(benchmark::State& state) {
  const std::string a = Recorded("mail.bench.test", 1,
                                 {{dns_test::kCname, dns_test::NameData("mx.bench.test")},
                                  {dns_test::kA, dns_test::AData("192.0.2.7")}});
  const std::string txt = Recorded(
      "bench.test", 16,
      {{dns_test::kTxt, dns_test::TxtData({"google-site-verification=abcdef"})},
       {dns_test::kTxt, dns_test::TxtData({"v=spf1 ip4:192.0.2.0/24", " include:spf.bench.test", " -all"})}});
  const std::string mx = Recorded("bench.test", 15,
                                  {{dns_test::kMx, dns_test::MxData(10, "mx1.bench.test")},
                                   {dns_test::kMx, dns_test::MxData(20, "mx2.bench.test")}});
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pt = reinterpret_cast<const uint8_t*>(txt.data());
  const auto* pm = reinterpret_cast<const uint8_t*>(mx.data());
  ZAQDnsRequest request = {};
  int64_t found = 0;
  for (auto _ : state) {
    found += hostseek::DecodeA(&request, 0, pa, static_cast<int32_t>(a.size())) == 0;
    found += hostseek::DecodeTxt(&request, 0, pt, static_cast<int32_t>(txt.size())) == 0;
    found += hostseek::DecodeNames(&request, 15, 0, pm, static_cast<int32_t>(mx.size())) == 0;
    benchmark::DoNotOptimize(request);
  }
  if (found != 3 * static_cast<int64_t>(state.iterations())) state.SkipWithError("an answer did not decode");
  state.SetItemsProcessed(3 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeRecordedAnswers);

}  // namespace
