// The content check on one core: filter_check over real texts (mail bodies of 200 words made
// of consecutive fortunes of the corpora of four languages) against a stored database of 50 categories, 20,000 terms and 5,000 samples.
// Reports words and checks per second, and allocations per check once the filter's buffers
// have grown (each check makes its document store, word list, fingerprint and result).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/fortune_corpora.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/database/filterdb.h"
#include "plugins/filtration/filter/content_filter.h"

namespace {

constexpr size_t kCategories = 50;
constexpr size_t kTerms = 20000;
constexpr size_t kSamples = 5000;
constexpr size_t kDocuments = 200;
constexpr size_t kDocumentWords = 200;

const auto& kCorpora = bench::kFortuneCorpora;

// Counts allocations; blocks come from malloc.
struct Counting {
  static std::atomic<uint64_t> calls;
  static void* Alloc(void*, size_t size) {
    ++calls;
    return std::malloc(size != 0 ? size : 1);
  }
  static void* Realloc(void*, void* p, size_t size) {
    ++calls;
    return std::realloc(p, size != 0 ? size : 1);
  }
  static void Free(void*, void* p) { std::free(p); }
};
std::atomic<uint64_t> Counting::calls{0};
const ZAQAllocator kCounting{&Counting::Alloc, &Counting::Realloc, &Counting::Free, nullptr};

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text + " ") {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  return words;
}

struct Setup {
  host::LoaderContextOwner context;
  content_filter* filter = nullptr;
  std::vector<std::string> documents;
  uint64_t words = 0;  // in all documents
  bool ok = false;

  Setup() {
    ZAQLogSetThreshold(ZAQ_LOG_QUIET);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (!context || !context.Load(kLibraryIdTxMorph)) return;
    std::vector<std::vector<std::string>> corpora;
    for (const bench::FortuneCorpus& c : kCorpora) corpora.push_back(bench::FortuneTexts(c.path));

    const std::string path = "/tmp/zaq_check_bench_" + std::to_string(getpid());
    fstorage* storage = fstorage_create(nullptr);
    const uint32_t project = 2;
    if (fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 420, &project) != 0) return;
    filterdb* db = filterdb_create(nullptr, context.get(), nullptr, storage);
    if (db == nullptr) return;
    std::vector<uint16_t> categories;
    for (size_t i = 0; i < kCategories; ++i) {
      cf_category_attrs attrs;
      cf_category_default_attrs(&attrs);
      const std::string name = "Category " + std::to_string(i);
      attrs.name = name.c_str();
      cf_category* top = i < 10 ? nullptr : cf_catalogue_find(db->catalogue, categories[i % 10]);
      cf_category* c = top == nullptr ? cf_catalogue_add_top(db->catalogue, &attrs)
                                      : cf_category_add_child(top, &attrs);
      if (c == nullptr) return;
      categories.push_back(c->id);
    }
    // Texts split: the first half of each corpus gives terms and samples, the second half
    // the documents checked.
    size_t round = 0;
    for (size_t n = 0; db->terms->writer.terms_added() < kTerms && n < 2000000; ++n) {
      const auto& texts = corpora[n % corpora.size()];
      if (texts.size() < 4) continue;
      const std::vector<std::string> words = Words(texts[(n / corpora.size()) % (texts.size() / 2)]);
      if (words.size() < 3) continue;
      const size_t at = round++ % (words.size() - 2);
      const size_t k = 2 + n % 2;
      if (at + k > words.size() || words[at].size() < 4 || words[at + k - 1].size() < 4) continue;
      std::string term;
      for (size_t i = 0; i < k; ++i) term += (i ? " " : "") + words[at + i];
      const cf_term_attributes a{categories[n % kCategories], 0x0F30, kCorpora[n % corpora.size()].lcid,
                                 0, static_cast<uint8_t>(1 + n % 20)};
      wuq_terms_base_add(db->terms, &a, term.c_str());
    }
    size_t samples = 0;
    for (size_t n = 0; samples < kSamples && n < 200000; ++n) {
      const auto& texts = corpora[n % corpora.size()];
      const size_t index = n / corpora.size();
      if (index >= texts.size() / 2) continue;
      const std::string& text = texts[index];
      lp_document document(nullptr);
      lp_result words(nullptr);
      lp_document_add(&document, text.c_str(), static_cast<int64_t>(text.size()), false);
      lp_process(db->linguistic, &document, &words);
      cf_fingerprint* f = sigdb_fingerprint(db->signatures, &words, 0);
      if (f == nullptr) continue;
      uint8_t id[16] = {};
      std::memcpy(id, &n, sizeof n);
      uint64_t added = 0;
      if (sigdb_add_sample(db->signatures, f, categories[n % kCategories], id, &added) == 0) {
        ++samples;
      }
      sigdb_free_fingerprint(db->signatures, f);
    }
    if (filterdb_save(db, 1) != 0) return;
    filterdb_close(db);
    fstorage_close(storage);
    fstorage_destroy(storage);
    filter = filter_open(&kCounting, context.get(), ZAQToUtf16(path).c_str());
    std::remove(path.c_str());
    if (filter == nullptr) return;
    // A document is a mail body's worth of text: consecutive fortunes up to 200 words.
    std::vector<size_t> next(corpora.size());
    for (size_t c = 0; c < corpora.size(); ++c) next[c] = corpora[c].size() / 2;
    for (size_t d = 0; documents.size() < kDocuments && d < 100000; ++d) {
      const size_t c = d % corpora.size();
      std::string text;
      size_t count = 0;
      while (count < kDocumentWords && next[c] < corpora[c].size()) {
        text += corpora[c][next[c]++];
        count = Words(text).size();
      }
      if (count < kDocumentWords) continue;
      documents.push_back(text);
      words += count;
    }
    ok = !documents.empty();
  }
  ~Setup() { filter_close(filter); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_FilterCheck(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("the database or the documents could not be made");
    return;
  }
  // One round first: the filter's buffers grow to what these documents need.
  for (const std::string& text : s.documents) {
    const cf_document body{text.data(), text.size(), nullptr, 0};
    FreeCheckResult(filter_check(s.filter, nullptr, &body, nullptr, 0));
  }
  const uint64_t calls_before = Counting::calls;
  uint64_t checks = 0, words = 0, positive = 0;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& text = s.documents[next];
    next = (next + 1) % s.documents.size();
    const cf_document body{text.data(), text.size(), nullptr, 0};
    cf_check_result* r = filter_check(s.filter, nullptr, &body, nullptr, 0);
    if (r == nullptr || r->status != 0) {
      state.SkipWithError("the check failed");
      return;
    }
    positive += r->count;
    FreeCheckResult(r);
    words += s.filter->info_array[0].walked_positions;
    ++checks;
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
  state.counters["allocations/check"] =
      checks == 0 ? 0.0 : static_cast<double>(Counting::calls - calls_before) / checks;
  state.counters["words/check"] = checks == 0 ? 0.0 : static_cast<double>(words) / checks;
  state.counters["hits/check"] = checks == 0 ? 0.0 : static_cast<double>(positive) / checks;
}
BENCHMARK(BM_FilterCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
