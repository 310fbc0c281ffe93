// Throughput of the foundation's strings and containers on the shapes the check road uses:
// texts built piecemeal, attribute names interned, small ordered maps and growing arrays.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/containers/array.h"
#include "foundation/containers/map.h"
#include "foundation/containers/unique_strings_buffer.h"
#include "foundation/strings/testring.h"

namespace {

std::vector<std::string> Names(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back("X-Attribute-" + std::to_string(i * 7919));
  return names;
}

void BM_TEStringAppend(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    TEStringA s;
    for (int i = 0; i < 256; ++i) s.Append(piece.c_str(), static_cast<int64_t>(piece.size()));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * 256 * state.range(0));
}
BENCHMARK(BM_TEStringAppend)->Arg(8)->Arg(64);

void BM_UniqueStringsAdd(benchmark::State& state) {
  const auto names = Names(static_cast<size_t>(state.range(0)));
  uint64_t pool_bytes = 0;
  for (auto _ : state) {
    UniqueStringsBuffer u(nullptr);
    for (size_t i = 0; i < names.size(); ++i) u.Add(names[i].c_str(), static_cast<int64_t>(i));
    for (const auto& n : names) benchmark::DoNotOptimize(u.Find(n.c_str(), nullptr, nullptr));
    pool_bytes = u.pool_capacity();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["pool_bytes"] = static_cast<double>(pool_bytes);
}
BENCHMARK(BM_UniqueStringsAdd)->Arg(64)->Arg(4096);

void BM_MapInsertFind(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    jusk::map<int64_t, int64_t> m;
    for (int64_t i = 0; i < count; ++i) m.insert((i * 2654435761) % 1000003, i);
    for (int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(m.find(i));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MapInsertFind)->Arg(100)->Arg(10000);

void BM_ArrayAppend(benchmark::State& state) {
  for (auto _ : state) {
    jusk::array<uint32_t> a;
    for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) a.push_back(i);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrayAppend)->Arg(32)->Arg(100000);

}  // namespace
