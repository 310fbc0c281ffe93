// A filtration database image damaged by the input, opened from a memory storage with
// filter_open_fs, checked with a fixed text and its word checksums made. The image is a real
// database built at start: the input overwrites bytes of it at an offset it names, and may cut
// it short; an input larger than the image is taken as the whole image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/database/filterdb.h"
#include "plugins/filtration/filter/content_filter.h"
#include "plugins/filtration/filter/fuz_checksums.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

LoaderContext* TxMorph() { return filtration_test::TxMorph::Context(); }

const char* kText = "Bank error in your favor.  Collect $200.  A visit to a strange place.";

// A database of two categories, terms and one sample, as file bytes.
std::vector<uint8_t> Image() {
  const std::string path = "/tmp/zaq_filter_fuzzer_" + std::to_string(getpid());
  fstorage* storage = fstorage_create(nullptr);
  const uint32_t project = 2;
  if (fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 420, &project) != 0) {
    __builtin_trap();
  }
  filterdb* db = filterdb_create(nullptr, TxMorph(), nullptr, storage);
  if (db == nullptr) __builtin_trap();
  cf_category_attrs attrs;
  cf_category_default_attrs(&attrs);
  attrs.name = "Spam";
  cf_category* spam = cf_catalogue_add_top(db->catalogue, &attrs);
  attrs.name = "Money";
  cf_category* money = cf_category_add_child(spam, &attrs);
  const cf_term_attributes a{money->id, 0x0F30, 1033, 0, 50};
  wuq_terms_base_add(db->terms, &a, "bank error");
  wuq_terms_base_add(db->terms, &a, "strange place");
  lp_document document(nullptr);
  lp_result words(nullptr);
  lp_document_add(&document, kText, -1, false);
  lp_process(db->linguistic, &document, &words);
  if (cf_fingerprint* f = sigdb_fingerprint(db->signatures, &words, 0)) {
    const uint8_t id[16] = {1};
    uint64_t index = 0;
    sigdb_add_sample(db->signatures, f, spam->id, id, &index);
    sigdb_free_fingerprint(db->signatures, f);
  }
  if (filterdb_save(db, 1) != 0) __builtin_trap();
  filterdb_close(db);
  fstorage_close(storage);
  fstorage_destroy(storage);
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
  }
  std::remove(path.c_str());
  if (bytes.empty()) __builtin_trap();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  static const std::vector<uint8_t> image = Image();
  std::vector<uint8_t> bytes;
  if (size > image.size()) {
    bytes.assign(data, data + size);
  } else {
    bytes = image;
    if (size >= 5) {
      uint32_t at;
      std::memcpy(&at, data, 4);
      const bool cut = (data[4] & 1) != 0;
      at %= static_cast<uint32_t>(bytes.size());
      const size_t n = std::min<size_t>(size - 5, bytes.size() - at);
      std::memcpy(bytes.data() + at, data + 5, n);
      if (cut) bytes.resize(at + n);
    }
  }
  fstorage* storage = fstorage_create(nullptr);
  if (storage == nullptr) __builtin_trap();
  const uint32_t project = 2;
  if (fstorage_connect_memory(storage, bytes.data(), bytes.size(), &project) == 0) {
    if (content_filter* f = filter_open_fs(nullptr, TxMorph(), storage)) {
      const cf_document body{kText, std::strlen(kText), nullptr, 0};
      cf_check_result* r = filter_check(f, nullptr, &body, nullptr, 0);
      if (r == nullptr) __builtin_trap();
      FreeCheckResult(r);
      uint8_t records[34];
      (void)MakeFUZChecksums(f, nullptr, 0, kText, std::strlen(kText), 6, records, 2);
      filter_close(f);
    }
  }
  fstorage_destroy(storage);
  return 0;
}
