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
#include "plugins/imq/search/trie.h"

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


// Type-10 and type-12 queries against tries of 10,000 samples read in place, as a loaded
// section searches them; arg 1: the memo on (the 1,024 queries then repeat), 0: off.
template <typename Trie, typename Element>
void TrieSearch(benchmark::State& state, Element (*pick)(std::mt19937&), size_t min_length, size_t spread) {
  const ZAQAllocator* a = ZAQDefaultAllocator();
  std::mt19937 random(3);
  Trie build(a, 1, false);
  std::vector<std::vector<Element>> samples;
  for (int i = 0; i < 10000; ++i) {
    std::vector<Element> s(min_length + random() % spread);
    for (auto& e : s) e = pick(random);
    IMQSequence q{s.data(), static_cast<uint32_t>(s.size() * sizeof(Element))};
    build.Insert(&q);
    samples.push_back(std::move(s));
  }
  std::vector<uint8_t> stored(static_cast<size_t>(build.SerializedSize()));
  build.Serialize(stored.data());
  Trie trie(a, 1, state.range(0) != 0);
  trie.DistancePercent = trie.LengthPercent = 15;
  trie.Open(stored.data(), stored.size());
  // Half are stored samples with one change, half are not stored.
  std::vector<std::vector<Element>> queries;
  for (int i = 0; i < 1024; ++i) {
    std::vector<Element> q = samples[random() % samples.size()];
    if (i % 2 == 0) q[random() % q.size()] = pick(random);
    else for (auto& e : q) e = pick(random);
    queries.push_back(q);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& q = queries[i++ & 1023];
    IMQSequence s{q.data(), static_cast<uint32_t>(q.size() * sizeof(Element))};
    hits += trie.Search(&s) != -1 ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["searches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

char HexDigit(std::mt19937& r) { return "0123456789abcdef"[r() % 16]; }
int32_t LexemId(std::mt19937& r) { return static_cast<int32_t>(1 + r() % 200); }

void BM_Imq10Search(benchmark::State& state) { TrieSearch<imq::IMQTrieTree<char>, char>(state, HexDigit, 13, 30); }
void BM_Imq12Search(benchmark::State& state) { TrieSearch<imq::IMQTrieTree<int>, int32_t>(state, LexemId, 8, 30); }
BENCHMARK(BM_Imq10Search)->Arg(0)->Arg(1);
BENCHMARK(BM_Imq12Search)->Arg(0)->Arg(1);

}  // namespace
