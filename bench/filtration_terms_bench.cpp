// The terms base's walk and scoring on one core: 1000-word documents of real text (the second
// halves of fortune corpora of four languages) lemmatised beforehand, against a stored base of
// 20,000 terms of two and three words taken from the first halves, in 50 categories. Reports
// walked positions and documents per second, and the terms matched per document.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/fortune_corpora.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_base.h"

namespace {

namespace t = filtration::terms;

constexpr size_t kTerms = 20000;
constexpr size_t kDocumentWords = 1000;
constexpr size_t kDocuments = 40;

const auto& kCorpora = bench::kFortuneCorpora;

std::vector<std::string> Words(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) {
    if (w != "%") words.push_back(w);
  }
  return words;
}

struct Setup {
  host::LoaderContextOwner context;
  cf_lingproc* processor = nullptr;
  fstorage* storage = nullptr;
  wuq_terms_base* base = nullptr;
  std::vector<std::unique_ptr<lp_result>> documents;
  uint64_t terms = 0;
  bool ok = false;

  Setup() {
    ZAQLogSetThreshold(ZAQ_LOG_QUIET);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (!context || !context.Load(kLibraryIdTxMorph)) return;
    lp_settings lp;
    lp_init_default_config(&lp);
    lp.flags = 0x7900;
    processor = cf_lingproc_create(nullptr, context.get(), &lp);
    lp_create_config config{};
    config.module_selection = 2;
    config.utf8 = true;
    const int32_t all[] = {kLpAllLanguages};
    if (processor == nullptr || lp_create(processor, &config, all) != 0) return;

    // Terms: phrases of two and three words from every corpus in turn.
    std::vector<std::vector<std::string>> corpora;
    for (const bench::FortuneCorpus& c : kCorpora) corpora.push_back(Words(c.path));
    if (wuq_terms_base_create_writable(nullptr, &base, processor) != 0) return;
    size_t position = 0;
    for (size_t round = 0; base->writer.terms_added() < kTerms && round < 2000000; ++round) {
      const size_t which = round % corpora.size();
      const auto& words = corpora[which];
      if (words.size() < 4) continue;
      // Terms come from the first half of a corpus, documents from the second.
      const size_t at = (position * 7 + round) % (words.size() / 2 - 3);
      const size_t n = 2 + round % 2;
      // Category terms are phrases of content words: none begins or ends with a short word.
      if (words[at].size() < 4 || words[at + n - 1].size() < 4) continue;
      std::string text;
      for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + words[at + i];
      const cf_term_attributes a{static_cast<uint16_t>(1 + round % 50), 0x0F30,
                                 kCorpora[which].lcid, 0, static_cast<uint8_t>(1 + round % 20)};
      wuq_terms_base_add(base, &a, text.c_str());
      if (which + 1 == corpora.size()) ++position;
    }
    terms = base->writer.terms_added();
    const std::string path = "/tmp/zaq_terms_bench_" + std::to_string(getpid());
    storage = fstorage_create(nullptr);
    const uint32_t project = 2;
    if (fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 420, &project) != 0) return;
    if (wuq_terms_base_attach_fs(base, storage, false) != 0) return;
    const t::terms_save_options options{0, 0, 0, 512000};
    if (wuq_terms_base_save_fs(base, &options) != 0) return;
    fstorage_close(storage);
    fstorage_destroy(storage);
    storage = fstorage_create(nullptr);
    if (fstorage_connect_shared(storage, ZAQToUtf16(path).c_str(), &project) != 0) return;
    std::remove(path.c_str());
    if (wuq_terms_base_open_fs(base, processor, storage) != 0) return;

    // Documents: windows of 1000 words of each corpus, lemmatised once.
    for (size_t d = 0; d < kDocuments; ++d) {
      const auto& words = corpora[d % corpora.size()];
      if (words.size() <= kDocumentWords) continue;
      if (words.size() / 2 <= kDocumentWords) continue;
      const size_t start = words.size() / 2 + (d * 3571) % (words.size() / 2 - kDocumentWords);
      std::string text;
      for (size_t i = 0; i < kDocumentWords; ++i) text += words[start + i] + " ";
      lp_document document(nullptr);
      document.spans.push_back(cf_span{t::kZoneBody, 0, 0, text.size()});
      auto result = std::make_unique<lp_result>(nullptr);
      if (lp_document_add(&document, text.c_str(), static_cast<int64_t>(text.size()), true) != 0 ||
          lp_process(processor, &document, result.get()) != 0) {
        return;
      }
      documents.push_back(std::move(result));
    }
    ok = !documents.empty();
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_TermsWalkAndScore(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("the base or the documents could not be made");
    return;
  }
  t::terms_category_hit hits[64];
  uint64_t positions = 0, documents = 0, matched = 0;
  size_t next = 0;
  for (auto _ : state) {
    const lp_result* doc = s.documents[next].get();
    next = (next + 1) % s.documents.size();
    const int64_t n = wuq_terms_base_check(s.base, hits, 64, doc, nullptr);
    if (n < 0) {
      state.SkipWithError("the check failed");
      return;
    }
    benchmark::DoNotOptimize(n);
    positions += s.base->matcher.summary().walked_positions;
    matched += s.base->matcher.matched_count();
    ++documents;
  }
  state.counters["positions/s"] =
      benchmark::Counter(static_cast<double>(positions), benchmark::Counter::kIsRate);
  state.counters["documents/s"] =
      benchmark::Counter(static_cast<double>(documents), benchmark::Counter::kIsRate);
  state.counters["terms"] = static_cast<double>(s.terms);
  state.counters["matched/doc"] =
      documents == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(documents);
}
BENCHMARK(BM_TermsWalkAndScore)->Unit(benchmark::kMicrosecond);

}  // namespace
