// The signature database's sections made of arbitrary bytes: opened in place or streamed, a
// fixed fingerprint looked up, samples added and the whole saved again; the sample texts
// loaded and read. What follows the sections is a word list, one id a word: its fingerprints,
// in the opened databases and in a new one, must be those of the plain word-by-word way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/signatures/sample_texts.h"
#include "plugins/filtration/signatures/sigdb.h"
#include "plugins/filtration/tests/fingerprint_reference.h"

namespace {

constexpr uint32_t kSections[] = {
    filtration::kSigConfigSection,       filtration::kSigStopSection,
    filtration::kSigSamplesSection,      filtration::kSigIndexSection,
    filtration::kSigPostingsSection,     filtration::kSigStreamedIndexSection,
    filtration::kSampleTextsSection};

// A processor of the built-in modules: numbers and punctuation have texts for the junk tests.
cf_lingproc* Processor() {
  static cf_lingproc* processor = [] {
    cf_lingproc* p = cf_lingproc_create(nullptr, nullptr, nullptr);
    lp_create_config config{};
    config.module_selection = 2;
    const int32_t languages[] = {1033, 1049, 0};
    if (p == nullptr || lp_create(p, &config, languages) != 0) __builtin_trap();
    return p;
  }();
  return processor;
}

void Fingerprints(sigdb* db, const lp_result& words) {
  for (uint32_t flags : {0u, filtration::kFingerprintKeepAll}) {
    cf_fingerprint* f = sigdb_fingerprint(db, &words, flags);
    if (!(filtration_test::Plain(f) == filtration_test::ReferenceFingerprint(db, &words, flags))) {
      __builtin_trap();
    }
    sigdb_free_fingerprint(db, f);
  }
}

void Exercise(sigdb* db, fstorage* storage) {
  cf_fingerprint_entry words[8], numbers[2];
  for (uint32_t i = 0; i < 8; ++i) words[i] = {0x30000000u + i, 1 + i % 3};
  numbers[0] = {0x20000005u, 2};
  numbers[1] = {0x20000007u, 1};
  cf_fingerprint fp{12, 10, 1, 1049, 0, 14.0, 2, numbers, 8, words};
  cf_signature_hits* hits = sigdb_lookup(db, &fp, nullptr);
  cf_signature_hits_free(hits);
  uint64_t index = 0;
  if (sigdb_add_sample(db, &fp, 3, nullptr, &index) == 0) {
    hits = sigdb_lookup(db, &fp, nullptr);
    cf_signature_hits_free(hits);
  }
  (void)sigdb_save(db, storage, filtration::kSigFormPortable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  // A writable storage over an empty file that is never saved: the sections live in memory.
  static const std::u16string path = [] {
    char dir[] = "/tmp/sigdb_fuzz_XXXXXX";
    return ZAQToUtf16(std::string(mkdtemp(dir) != nullptr ? dir : "/tmp") + "/base.fs");
  }();
  fstorage* storage = fstorage_create(allocator);
  const uint32_t project = 2;
  if (storage == nullptr || fstorage_connect(storage, path.c_str(), 770, 0600, &project) != 0) {
    fstorage_destroy(storage);
    return 0;
  }
  // Pieces of {u16 length, bytes}; a section without a piece stays missing.
  size_t pos = 0;
  for (uint32_t id : kSections) {
    if (size - pos < 2) break;
    size_t length = data[pos] | (size_t{data[pos + 1]} << 8);
    pos += 2;
    if (length > size - pos) length = size - pos;
    fstorage_section* section = fstorage_section_create(storage, id);
    if (section != nullptr) fstorage_section_set_data(section, data + pos, length);
    pos += length;
  }
  // The word list: its first byte sets the new database's id comparison and junk tests and
  // the length of the subject, then one id every four bytes.
  lp_result words(allocator);
  sigdb_config config{};
  if (pos < size) {
    const uint8_t b = data[pos++];
    config.flags = b & 1;
    config.junk_mask = (b & 2) != 0 ? filtration::kSigNoJunkTests : b & 0xF0;
    config.min_words = 1;
    for (; size - pos >= 4; pos += 4) {
      uint32_t id;
      std::memcpy(&id, data + pos, 4);
      const lp_token_entry entry{words.ids.count(), 1};
      if (!words.ids.Append(&id, 1) || !words.entries.Append(&entry, 1)) break;
    }
    words.marks.push_back(lp_mark_range{2, 0, 0, (b >> 2 & 3) * words.entries.count() / 3});
  }
  for (int mode : {filtration::kSigReadOnly, filtration::kSigWritable}) {
    if (sigdb* db = sigdb_open(allocator, nullptr, storage, mode, Processor())) {
      Fingerprints(db, words);
      Exercise(db, storage);
      sigdb_destroy(db);
    }
  }
  // New databases are kept: filling their default stop words is the slow part of a run.
  static sigdb* created[2][17] = {};
  sigdb*& db = created[config.flags][config.junk_mask == filtration::kSigNoJunkTests
                                         ? 16
                                         : config.junk_mask >> 4];
  if (db == nullptr) db = sigdb_create(allocator, nullptr, &config, Processor());
  if (db != nullptr) Fingerprints(db, words);
  if (cf_sample_store* store = samples_db_load(allocator, storage)) {
    const char* text = nullptr;
    for (uint16_t key = 0; key < 40; ++key) {
      if (samples_db_lookup(store, key, &text) == 0) (void)std::strlen(text);
    }
    samples_db_destroy(store);
  }
  fstorage_destroy(storage);
  return 0;
}
