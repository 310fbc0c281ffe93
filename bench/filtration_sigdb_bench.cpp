// The signature lookup against 10,000 stored samples (sayings of fortunes-de and fortunes-ru),
// saved in the native form and opened in place as the check side does: lookups per second on
// one core of fingerprints of near-duplicates and of unrelated sayings, and the same with the
// fingerprint made from the document's words first. The default stop list is English and
// Russian; a base of German texts would carry its own frequent words, so the lookups run a
// second time against a base whose stop dictionary also holds the words found in more than
// 2% of its samples.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/signatures/sigdb.h"

namespace {

constexpr size_t kSamples = 10000;

std::vector<std::string> Sayings(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line == "%") {
      out.push_back(current);
      current.clear();
    } else {
      current += line + "\n";
    }
  }
  return out;
}

std::string NearDuplicate(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  int i = 0;
  for (std::string w; in >> w; ++i) out += (i == 2 ? std::string("Zwischenzeit") : w) + " ";
  return out;
}

struct Base {
  host::LoaderContextOwner context;
  cf_lingproc* processor = nullptr;
  fstorage* storage = nullptr;
  std::string path;
  sigdb* db = nullptr;
  std::vector<lp_result*> documents;
  std::vector<cf_fingerprint*> prints;
  uint64_t samples = 0;
  size_t stop_words = 0;

  lp_result* Words(const std::string& text) {
    auto* result = new lp_result(ZAQDefaultAllocator());
    lp_document document(ZAQDefaultAllocator());
    lp_document_add(&document, text.data(), static_cast<int64_t>(text.size()), true);
    lp_process(processor, &document, result);
    return result;
  }

  explicit Base(bool corpus_stop_words) {
    ZAQLogSetThreshold(ZAQ_LOG_QUIET);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (!context || !context.Load(kLibraryIdTxMorph)) return;
    lp_settings lp;
    lp_init_default_config(&lp);
    lp.flags = 0x7900;
    processor = cf_lingproc_create(ZAQDefaultAllocator(), context.get(), &lp);
    lp_create_config config{};
    config.module_selection = 2;
    config.utf8 = true;
    const int32_t all[] = {kLpAllLanguages};
    if (processor == nullptr || lp_create(processor, &config, all) != 0) return;

    sigdb* build = sigdb_create(ZAQDefaultAllocator(), nullptr, nullptr, processor);
    std::vector<std::string> texts;
    for (const char* f : {"de/zitate", "de/witze", "de/unfug", "de/sprueche", "ru/love",
                          "ru/fomenko", "ru/polit", "de/anekdoten", "de/murphy"}) {
      for (std::string& s : Sayings(std::string("/usr/share/games/fortunes/") + f)) {
        texts.push_back(std::move(s));
      }
    }
    if (corpus_stop_words) {
      std::unordered_map<uint32_t, size_t> documents_with;
      size_t counted = 0;
      for (size_t i = 0; i < texts.size() && counted < kSamples; ++i) {
        lp_result* words = Words(texts[i]);
        if (cf_fingerprint* fp = sigdb_fingerprint(build, words, 0)) {
          for (uint64_t k = 0; k < fp->word_count; ++k) ++documents_with[fp->word_entries[k].id];
          sigdb_free_fingerprint(build, fp);
          ++counted;
        }
        delete words;
      }
      std::vector<uint32_t> frequent;
      for (const auto& [id, n] : documents_with) {
        if (n * 50 > counted) frequent.push_back(id);
      }
      if (!frequent.empty()) sigdb_add_stop_words(build, frequent.data(), frequent.size());
      stop_words = frequent.size();
    }
    for (size_t i = 0; i < texts.size() && sigdb_sample_count(build) < kSamples; ++i) {
      lp_result* words = Words(texts[i]);
      if (cf_fingerprint* fp = sigdb_fingerprint(build, words, 0)) {
        const uint8_t id[16] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        sigdb_add_sample(build, fp, 1 + i % 50, id, nullptr);
        sigdb_free_fingerprint(build, fp);
        // Every tenth sample comes back as a near-duplicate document, every tenth and fifth
        // saying as an unrelated one.
        if (i % 10 == 0) documents.push_back(Words(NearDuplicate(texts[i])));
      } else if (i % 3 == 0) {
        documents.push_back(Words(texts[i]));
      }
      delete words;
    }
    samples = sigdb_sample_count(build);
    // Saved natively into a file and opened in place from its mapping, read-only.
    char dir[] = "/tmp/sigdb_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    path = std::string(dir) + "/base.fs";
    const std::u16string wide = ZAQToUtf16(path);
    const uint32_t project = 2;
    fstorage* writer = fstorage_create(ZAQDefaultAllocator());
    if (fstorage_connect(writer, wide.c_str(), 770, 0600, &project) != 0 ||
        sigdb_save(build, writer, filtration::kSigFormNative) != 0 || fstorage_close(writer) != 0) {
      return;
    }
    fstorage_destroy(writer);
    sigdb_destroy(build);
    storage = fstorage_create(ZAQDefaultAllocator());
    if (fstorage_connect_shared(storage, wide.c_str(), &project) != 0) return;
    db = sigdb_open(ZAQDefaultAllocator(), nullptr, storage, filtration::kSigReadOnly, processor);
    for (lp_result* d : documents) {
      if (cf_fingerprint* fp = sigdb_fingerprint(db, d, 0)) prints.push_back(fp);
    }
  }
};

Base& Shared(bool corpus_stop_words) {
  if (corpus_stop_words) {
    static Base with(true);
    return with;
  }
  static Base base(false);
  return base;
}

void BM_Lookup(benchmark::State& state) {
  Base& b = Shared(state.range(0) != 0);
  if (b.db == nullptr || b.prints.empty()) {
    state.SkipWithError("no signature base (fortunes-de, fortunes-ru and txmorph needed)");
    return;
  }
  cf_signature_hits* hits = nullptr;
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    hits = sigdb_lookup(b.db, b.prints[i++ % b.prints.size()], hits);
    found += hits->count;
  }
  cf_signature_hits_free(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["samples"] = static_cast<double>(b.samples);
  state.counters["corpus_stop_words"] = static_cast<double>(b.stop_words);
  uint64_t postings = 0;
  for (const cf_fingerprint* fp : b.prints) {
    for (uint64_t k = 0; k < fp->word_count; ++k) {
      postings += sigdb_postings(b.db, fp->word_entries[k].id, nullptr, nullptr);
    }
    for (uint64_t k = 0; k < fp->number_count; ++k) {
      postings += sigdb_postings(b.db, fp->numbers[k].id, nullptr, nullptr);
    }
  }
  state.counters["postings_per_lookup"] =
      static_cast<double>(postings) / static_cast<double>(b.prints.size());
  state.counters["hits_per_lookup"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Lookup)->ArgName("corpus_stop_words")->Arg(0)->Arg(1);

void BM_FingerprintAndLookup(benchmark::State& state) {
  Base& b = Shared(state.range(0) != 0);
  if (b.db == nullptr || b.documents.empty()) {
    state.SkipWithError("no signature base");
    return;
  }
  cf_signature_hits* hits = nullptr;
  size_t i = 0;
  for (auto _ : state) {
    cf_fingerprint* fp = sigdb_fingerprint(b.db, b.documents[i++ % b.documents.size()], 0);
    if (fp != nullptr) {
      hits = sigdb_lookup(b.db, fp, hits);
      sigdb_free_fingerprint(b.db, fp);
    }
  }
  cf_signature_hits_free(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FingerprintAndLookup)->ArgName("corpus_stop_words")->Arg(0)->Arg(1);

}  // namespace
