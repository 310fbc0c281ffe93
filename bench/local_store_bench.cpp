// The local message store and the shingles builder on a message's path: Search of a
// message's shingle sets against a store of 10,000 messages (parsing excluded; the budget is
// 2 ms per message), and the builder over parsed sample messages against the shingles kernel
// alone on the same texts (the builder's own work should stay within 10% of the kernel's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/checks/shingles/shingles_builder.h"
#include "engine/localdb/local_db.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

namespace fs = std::filesystem;
using zaq_engine::local_db::kNoMime;
using zaq_engine::local_db::LocalDb;
using zaq_engine::local_db::ShingleSetList;
using zaq_engine::local_db::ShingleValues;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> SampleMessages() {
  std::vector<std::string> messages;
  for (const char* dir : {ZAQ_BENCH_SAMPLES_DIR, "/usr/lib/python3.11/test/test_email/data"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("msg_", 0) == 0 || entry.path().extension() == ".eml") {
        messages.push_back(Slurp(entry.path()));
      }
    }
  }
  for (const char* f : {"/usr/share/doc/spamassassin/examples/sample-spam.txt",
                        "/usr/share/doc/spamassassin/examples/sample-nonspam.txt"}) {
    messages.push_back(Slurp(f));
  }
  return messages;
}

// The code-page plug-in loaded and the filtration stand-in passing texts through.
struct Engine {
  Engine() {
    ZAQLogSetCallback(nullptr);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(ZAQ_BENCH_TXMORPH_PATH)});
    context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (!context.Load(kLibraryIdTxMorph)) std::abort();
    doubles::ScriptPassThrough(doubles::RegisterFiltrationDouble(context.get()));
  }
  host::LoaderContextOwner context;
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// 10,000 messages: the samples' real sets, and the rest of one to three sets of 5 to 100
// values each, as the builder's short sets are.
struct Store {
  Store() : store(ZAQDefaultAllocator(), TheEngine().context.get()) {
    for (const std::string& m : SampleMessages()) {
      ShingleSetList sets{StdAllocator<ShingleValues>(ZAQDefaultAllocator())};
      if (store.BuildShingleSets(Bytes(m), m.size(), &sets) != 0 || sets.empty()) continue;
      uint64_t id = 0;
      store.AddShingleSets(sets, &id);
      queries.push_back(sets);
    }
    std::mt19937 random(12345);
    for (size_t n = queries.size(); n < 10000; ++n) {
      ShingleSetList sets{StdAllocator<ShingleValues>(ZAQDefaultAllocator())};
      const int count = 1 + static_cast<int>(random() % 3);
      for (int s = 0; s < count; ++s) {
        ShingleValues values{StdAllocator<uint32_t>(ZAQDefaultAllocator())};
        const int size = 5 + static_cast<int>(random() % 96);
        for (int v = 0; v < size; ++v) values.push_back(random());
        sets.push_back(std::move(values));
      }
      uint64_t id = 0;
      store.AddShingleSets(sets, &id);
    }
  }
  LocalDb store;
  std::vector<ShingleSetList> queries;
};

Store& TheStore() {
  static Store store;
  return store;
}

void BM_LocalStoreSearch(benchmark::State& state) {
  Store& s = TheStore();
  s.store.SetMatchThreshold(static_cast<int32_t>(state.range(0)));
  size_t next = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    uint64_t id = 0;
    s.store.Search(s.queries[next], &id);
    found += id != kNoMime;
    next = (next + 1) % s.queries.size();
  }
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(s.store.RecordCount());
}
BENCHMARK(BM_LocalStoreSearch)->Arg(100)->Arg(90)->Unit(benchmark::kMicrosecond);

// Parsed and interpreted once; the builder's steps on them are then done and cost nothing.
struct Parsed {
  Parsed() {
    Engine& engine = TheEngine();
    for (const std::string& m : SampleMessages()) {
      auto ci = std::make_unique<ContentInterpreter>(ZAQDefaultAllocator(), engine.context.get(), nullptr);
      ci->put_data(Bytes(m), m.size(), true);
      KWYShinglesBuilder warm(ZAQDefaultAllocator(), engine.context.get());
      warm.SetContentInterpreter(ci.get());
      warm.MakeShinglesFromMIME(0, 50);
      for (uint64_t i = 0; i < warm.count(); ++i) {
        uint64_t length = 0;
        const char* text = warm.items()[i].entity->get_saved_cf_body(&length);
        texts.emplace_back(text, length);
        bytes += length;
      }
      interpreters.push_back(std::move(ci));
    }
  }
  std::vector<std::unique_ptr<ContentInterpreter>> interpreters;
  std::vector<std::string> texts;
  uint64_t bytes = 0;
};

Parsed& TheParsed() {
  static Parsed parsed;
  return parsed;
}

void BuilderPass(Parsed& p, Engine& engine) {
  for (auto& ci : p.interpreters) {
    KWYShinglesBuilder builder(ZAQDefaultAllocator(), engine.context.get());
    builder.SetContentInterpreter(ci.get());
    builder.MakeShinglesFromMIME(0, 50);
    benchmark::DoNotOptimize(builder.count());
  }
}

// The kernel's calls the builder makes for threshold 50: the long set, and the short set
// when the long one has fewer than 50 values.
void KernelPass(Parsed& p, txmorph_interface* txmorph) {
  for (const std::string& t : p.texts) {
    shingles sh{};
    sh.num_max = 100;
    sh.type = 1;
    const int res = shingles_make(ZAQDefaultAllocator(), txmorph, t.data(), static_cast<int>(t.size()), &sh);
    if (res >= 0 && res < 50) {
      shingles shs{};
      shs.num_max = 100 - res;
      shs.type = 2;
      benchmark::DoNotOptimize(shingles_make(ZAQDefaultAllocator(), txmorph, t.data(),
                                             static_cast<int>(t.size()), &shs));
      shingles_free(ZAQDefaultAllocator(), &shs);
    }
    shingles_free(ZAQDefaultAllocator(), &sh);
  }
}

txmorph_interface* TxMorph() {
  return FindInterfaceAs<txmorph_interface>(TheEngine().context.get(), kInterfaceIdTxMorph);
}

void BM_ShinglesBuilder(benchmark::State& state) {
  Parsed& p = TheParsed();
  for (auto _ : state) BuilderPass(p, TheEngine());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
}
BENCHMARK(BM_ShinglesBuilder)->Unit(benchmark::kMillisecond);

void BM_ShinglesKernel(benchmark::State& state) {
  Parsed& p = TheParsed();
  txmorph_interface* txmorph = TxMorph();
  for (auto _ : state) KernelPass(p, txmorph);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
}
BENCHMARK(BM_ShinglesKernel)->Unit(benchmark::kMillisecond);

// Both passes in turn, so that a busy machine slows them alike: builder_over_kernel is the
// builder's time over the kernel's (1.10 is the budget).
void BM_ShinglesBuilderOverKernel(benchmark::State& state) {
  Parsed& p = TheParsed();
  txmorph_interface* txmorph = TxMorph();
  std::chrono::nanoseconds builder{0}, kernel{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BuilderPass(p, TheEngine());
    auto t1 = std::chrono::steady_clock::now();
    KernelPass(p, txmorph);
    auto t2 = std::chrono::steady_clock::now();
    builder += t1 - t0;
    kernel += t2 - t1;
  }
  state.counters["builder_over_kernel"] =
      static_cast<double>(builder.count()) / static_cast<double>(kernel.count());
}
BENCHMARK(BM_ShinglesBuilderOverKernel)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
