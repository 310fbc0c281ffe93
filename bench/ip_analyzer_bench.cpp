// The IP analyzer on a message's path: IsExternal, which recomputes its threshold over the
// whole map, on a full map of 10,000 addresses (calls per second), and AddNewIp.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/checks/ipanalyzer/ip_analyzer.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace {

ZAQIPAddress Address(uint32_t key) {
  return ZAQIPAddress{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                      static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key), 0};
}

// 10,000 addresses, most seen a few times, a few relays seen often.
void Fill(IpAnalyzer::IpAnalyzer& analyzer) {
  std::mt19937 random(7);
  for (uint32_t i = 0; i < IpAnalyzer::IpAnalyzer::kMapSizeLimit; ++i) {
    const ZAQIPAddress a = Address(0x0A000000u + i * 7);
    const uint32_t times = i % 500 == 0 ? 200 + random() % 300 : 1 + random() % 4;
    for (uint32_t t = 0; t < times; ++t) analyzer.AddNewIp(a);
  }
}

void BM_IpAnalyzerIsExternal(benchmark::State& state) {
  ZAQLogSetCallback(nullptr);
  IpAnalyzer::IpAnalyzer analyzer(ZAQDefaultAllocator());
  Fill(analyzer);
  uint32_t i = 0;
  int64_t external = 0;
  for (auto _ : state) {
    external += analyzer.IsExternal(Address(0x0A000000u + (i++ % 20000) * 7));
  }
  benchmark::DoNotOptimize(external);
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["addresses"] = static_cast<double>(analyzer.size());
}
BENCHMARK(BM_IpAnalyzerIsExternal);

void BM_IpAnalyzerAddNewIp(benchmark::State& state) {
  ZAQLogSetCallback(nullptr);
  IpAnalyzer::IpAnalyzer analyzer(ZAQDefaultAllocator());
  Fill(analyzer);
  uint32_t i = 0;
  for (auto _ : state) analyzer.AddNewIp(Address(0x0A000000u + (i++ % 9000) * 7));
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IpAnalyzerAddNewIp);

}  // namespace
