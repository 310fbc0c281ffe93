// Throughput of the user lists on a message's path: IP lookups in a loaded list of a few
// thousand prefixes, plain e-mail lookups, and phrase lists of 10, 100 and 1,000 phrases over
// the texts of the sample messages (bytes per second).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lists/ip_list.h"
#include "engine/lists/regex_list.h"
#include "foundation/core/memory.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gathers whatever samples the machine has, so speeds can be compared only between runs that found
// the same texts.
std::vector<std::string> SampleTexts() {
  std::vector<std::string> texts;
  for (const char* dir : {ZAQ_BENCH_SAMPLES_DIR, "/usr/lib/python3.11/test/test_email/data"}) {
    std::error_code ec;
    // With the error_code form a missing directory gives an iterator already at its end, so the
    // loop is skipped and nothing is thrown.
    for (const auto& entry : fs::directory_iterator(dir, ec)) texts.push_back(Slurp(entry.path()));
  }
  for (const char* f : {"/usr/share/doc/spamassassin/examples/sample-spam.txt",
                        "/usr/share/doc/spamassassin/examples/sample-nonspam.txt"}) {
    // A missing file still adds an entry, but an empty one, which brings no words to the phrase
    // pool and no bytes to the total.
    texts.push_back(Slurp(f));
  }
  return texts;
}

template <typename List>
void Load(List& built, List& loaded) {
  // Moves the content from one list to the other through its serialized form, so the benchmarks
  // match against a list filled by SetData and not against the one filled by Add.
  unsigned char* data = nullptr;
  uint64_t size = 0;
  built.GetData(&data, &size);
  loaded.SetData(data, size);
}

void BM_IPListMatch(benchmark::State& state) {
  lists::ZAQIPListImpl built(ZAQDefaultAllocator()), list(ZAQDefaultAllocator());
  std::ifstream in(ZAQ_BENCH_LISTS_DATA "/prefix_oracle.txt");
  std::string kind, text, rest;
  std::vector<uint32_t> queries;
  while (in >> kind >> text) {
    std::getline(in, rest);
    if (kind == "prefix") {
      built.Add(text.c_str());
    } else if (kind == "ip") {
      in_addr a{};
      inet_pton(AF_INET, text.c_str(), &a);
      queries.push_back(a.s_addr);
    }
  }
  Load(built, list);
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    uint8_t found = 0;
    // Queries are taken in turn, starting with index 0, so the data file must contain at least one
    // ip line.
    list.Match(queries[i], 32, &found);
    hits += found;
    if (++i == queries.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IPListMatch);

void BM_EMailPlainMatch(benchmark::State& state) {
  lists::ZAQEMailListImpl built(ZAQDefaultAllocator()), list(ZAQDefaultAllocator());
  std::vector<std::string> addresses;
  std::mt19937 rng(7);
  // Each round adds one address to the list and two to the queries: the listed one and one at a
  // domain that is not in the list. The 10,000 queries therefore alternate between an expected hit
  // and an expected miss.
  for (int n = 0; n < 5000; ++n) {
    std::string a = "user" + std::to_string(rng() % 100000) + "@host" +
                    std::to_string(rng() % 500) + ".example";
    built.Add(a.c_str());
    addresses.push_back(a);
    addresses.push_back("Other" + std::to_string(n) + "@Elsewhere.example");
  }
  // A domain entry among the full addresses. None of the queries uses this domain.
  built.Add("@freemail.example");
  Load(built, list);
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    uint8_t found = 0;
    list.Match(addresses[i].c_str(), &found, nullptr);
    hits += found;
    if (++i == addresses.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EMailPlainMatch);

void BM_PhraseListOverSampleTexts(benchmark::State& state) {
  const std::vector<std::string> texts = SampleTexts();
  // Phrases from the texts' own words, every fourth with a wildcard between two words.
  std::set<std::string> words;
  for (const auto& t : texts) {
    std::istringstream in(t);
    std::string w;
    while (in >> w) {
      // Splitting is at white space only, so a word with a comma or digit attached fails the
      // letter test and is left out whole. The cast is needed because isalpha is undefined for
      // negative char values.
      if (w.size() >= 4 && std::all_of(w.begin(), w.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c));
          })) {
        words.insert(w);
      }
    }
  }
  // The set has removed duplicates and sorted the words, so the order in which files were read
  // does not matter. With the fixed seed, the same texts then give the same pool under the same
  // standard library.
  std::vector<std::string> pool(words.begin(), words.end());
  std::mt19937 rng(11);
  std::shuffle(pool.begin(), pool.end(), rng);
  lists::ZAQPhraseListImpl built(ZAQDefaultAllocator()), list(ZAQDefaultAllocator());
  const size_t count = static_cast<size_t>(state.range(0));
  // Single words first, then pairs of words, every fourth with a wildcard between them.
  for (size_t n = 0; list.ExpressionCount() == 0 && built.ExpressionCount() < count; ++n) {
    // The pool must not be empty, or the modulo divides by zero. Past the single words, a pool of
    // 500 at n = 503 pairs word 3 with word (3521 + 1) % 500 = 22, joined by a wildcard as 503 % 4
    // is 3.
    const std::string& a = pool[n % pool.size()];
    const std::string& b = pool[(n * 7 + 1) % pool.size()];
    const std::string phrase = n < pool.size() ? a : a + (n % 4 == 3 ? "*" : " ") + b;
    built.Add(phrase.c_str(), 1);
  }
  Load(built, list);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // One pass matches all the texts, so the reported time is for the whole set and grows with the
    // samples found.
    for (const auto& t : texts) {
      uint8_t found = 0;
      list.Match(t.data(), t.size(), &found, 0, nullptr, 0);
      bytes += t.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The count comes from the loaded list, so it shows how many phrases were really matched
  // against, not how many were asked for.
  state.counters["phrases"] = static_cast<double>(list.ExpressionCount());
}
BENCHMARK(BM_PhraseListOverSampleTexts)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
