// The linguistic processor over real prose of its five languages (the test corpus, in UTF-8
// and in the single-byte code pages), in create mode and opened read-only: words per second on
// one core, and the peak of the bytes it holds. A long read-only stream of unseen words shows
// that its memory stays flat: the peak over the first and over the last tenth of the stream.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/tests/scratch_storage.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

// The bytes the processor holds, and their peak.
PeakAllocator& Counting() {
  static PeakAllocator allocator;
  return allocator;
}

LoaderContext* TxMorphContext() { return filtration_test::TxMorph::Context(); }

std::string ReadData(const char* name) {
  std::ifstream in(std::string(LINGPROC_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::vector<std::string>& Prose(bool utf8) {
  static const std::vector<std::string> texts[2] = {
      {ReadData("prose_ru.cp1251"), ReadData("prose_de.cp1252"), ReadData("prose_es.cp1252"),
       ReadData("prose_en.cp1252"), ReadData("prose_fr.cp1252")},
      {ReadData("prose_ru.txt"), ReadData("prose_de.txt"), ReadData("prose_es.txt"),
       ReadData("prose_en.txt"), ReadData("prose_fr.txt")}};
  return texts[utf8 ? 1 : 0];
}

cf_lingproc* Create(bool utf8) {
  lp_settings settings;
  lp_init_default_config(&settings);
  if (!utf8) settings.flags &= ~kLpUtf8;
  cf_lingproc* p = cf_lingproc_create(Counting().record(), TxMorphContext(), &settings);
  return lp_create_from_settings(&settings, p);
}

// A processor that lemmatised the prose, saved into memory and opened read-only over it.
struct Stored {
  fstorage* storage = nullptr;
  cf_lingproc* processor = nullptr;
  ~Stored() {
    lp_destroy(processor);
    fstorage_destroy(storage);
  }
};

void OpenStored(bool utf8, Stored* out) {
  ZAQLogSetCallback(nullptr);
  cf_lingproc* made = Create(utf8);
  lp_document document(Counting().record());
  lp_result result(Counting().record());
  for (const std::string& text : Prose(utf8)) {
    lp_document_reset(&document, text.c_str());
    lp_process(made, &document, &result);
  }
  fstorage* storage = filtration_testing::ScratchStorage(ZAQDefaultAllocator());
  lp_save(made, storage, false, false);
  lp_destroy(made);
  out->storage = storage;
  out->processor = lp_open(Counting().record(), TxMorphContext(), storage, kLpReadOnly);
}

void Lemmatise(benchmark::State& state, bool utf8, bool read_only) {
  Stored stored;
  cf_lingproc* p = nullptr;
  if (read_only) {
    OpenStored(utf8, &stored);
    p = stored.processor;
  } else {
    p = Create(utf8);
  }
  if (p == nullptr) {
    state.SkipWithError("no processor");
    return;
  }
  const auto& texts = Prose(utf8);
  lp_document document(Counting().record());
  lp_result result(Counting().record());
  uint64_t words = 0;
  Counting().ResetPeak();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      lp_document_reset(&document, text.c_str());
      lp_process(p, &document, &result);
      words += result.entries.count();
    }
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(words),
                                                 benchmark::Counter::kIsRate);
  state.counters["peak_KiB"] = static_cast<double>(Counting().peak()) / 1024.0;
  if (!read_only) lp_destroy(p);
}

void BM_CreateModeUtf8(benchmark::State& s) { Lemmatise(s, true, false); }
void BM_CreateModeSingleByte(benchmark::State& s) { Lemmatise(s, false, false); }
void BM_ReadOnlyUtf8(benchmark::State& s) { Lemmatise(s, true, true); }
void BM_ReadOnlySingleByte(benchmark::State& s) { Lemmatise(s, false, true); }

// Unseen random words document after document, read-only.
void BM_ReadOnlyStreamOfUnseenWords(benchmark::State& state) {
  Stored stored;
  OpenStored(true, &stored);
  if (stored.processor == nullptr) {
    state.SkipWithError("no processor");
    return;
  }
  std::mt19937 random(11);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> size(3, 12);
  lp_document document(Counting().record());
  lp_result result(Counting().record());
  const int documents = 2000;
  int64_t first_peak = 0;
  uint64_t words = 0;
  for (auto _ : state) {
    Counting().ResetPeak();
    for (int doc = 0; doc < documents; ++doc) {
      std::string text;
      for (int w = 0; w < 500; ++w) {
        for (int k = size(random); k > 0; --k) text.push_back(static_cast<char>(letter(random)));
        text.push_back(' ');
      }
      lp_document_reset(&document, text.c_str());
      lp_process(stored.processor, &document, &result);
      words += result.entries.count();
      if (doc == documents / 10) {
        first_peak = static_cast<int64_t>(Counting().peak());
        Counting().ResetPeak();
      }
    }
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(words),
                                                 benchmark::Counter::kIsRate);
  state.counters["peak_first_tenth_KiB"] = static_cast<double>(first_peak) / 1024.0;
  state.counters["peak_last_KiB"] = static_cast<double>(Counting().peak()) / 1024.0;
}

BENCHMARK(BM_CreateModeUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateModeSingleByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnlyUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnlySingleByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnlyStreamOfUnseenWords)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
