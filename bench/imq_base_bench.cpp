// Lookups of signatures in an MD5 section of 100,000 digests, the way the engine searches a
// loaded rule database for every image signature of a message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/sections.h"

namespace {

void BM_Md5SectionSearch(benchmark::State& state) {
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const std::string path = "/tmp/imq_base_bench.fs";
  std::remove(path.c_str());
  fstorage* storage = fstorage_create(a);
  fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 0644, nullptr);
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::mt19937 random(7);
  std::vector<uint8_t> digests(size_t{n} * 16);
  for (auto& b : digests) b = static_cast<uint8_t>(random());
  imq::IMQBaseMD5Section section(a, storage, kImqSectionMd5, 3);
  section.CreateEmpty();
  section.Append(digests.data(), n);
  section.Sort();
  section.UpdateHeader();
  // Half of the queries are stored digests, half are not.
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < 1024; ++i) {
    std::vector<uint8_t> q(16);
    if (i % 2 == 0) std::copy_n(digests.begin() + (random() % n) * 16, 16, q.begin());
    else for (auto& b : q) b = static_cast<uint8_t>(random());
    queries.push_back(q);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    IMQSignatureItem item{queries[i++ & 1023].data(), 16, 1, 0};
    bool found = false;
    section.Search(&item, &found, nullptr, true);
    hits += found ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  fstorage_destroy(storage);
  std::remove(path.c_str());
}
BENCHMARK(BM_Md5SectionSearch)->Arg(100000);

}  // namespace
