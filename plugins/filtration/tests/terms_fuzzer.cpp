// The six sections of a stored terms base made of arbitrary bytes: opened, a document of ids
// taken from the input walked through them, the matched terms named and every term
// enumerated, all of which must stay inside the sections and end. An object that walked the
// bases of earlier inputs must walk this one as a new object does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/terms/terms_base.h"

namespace {

namespace t = filtration::terms;

constexpr uint32_t kSections[] = {t::kHeaderSection, t::kRootsSection, t::kIndexSection,
                                  t::kSetsSection,   t::kTermsSection, t::kSeparatorSection};

// A memory image cannot be written to: one scratch file per process, whose sections each
// input replaces.
fstorage* Scratch() {
  const std::string path = "/tmp/zaq_terms_fuzzer_" + std::to_string(getpid());
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t project = 2;
  if (storage != nullptr &&
      fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 420, &project) != 0) {
    fstorage_destroy(storage);
    storage = nullptr;
  }
  std::remove(path.c_str());
  return storage;
}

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

int Count(const cf_term_attributes*, const char* text, void* user) {
  if (text == nullptr) __builtin_trap();
  ++*static_cast<uint64_t*>(user);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  static fstorage* storage = Scratch();
  if (storage == nullptr) __builtin_trap();
  // Six u16 lengths, then the sections; the first byte's low bit makes the header valid
  // enough to reach the records; what is left gives the document's ids.
  if (size < 13) return 0;
  const bool force_header = (data[0] & 1) != 0;
  const uint8_t* p = data + 13;
  size_t left = size - 13;
  for (int i = 0; i < 6; ++i) {
    size_t length = data[1 + 2 * i] | size_t{data[2 + 2 * i]} << 8;
    if (length > left) length = left;
    fstorage_remove_section(storage, kSections[i]);
    fstorage_section* section = fstorage_section_create(storage, kSections[i]);
    if (section == nullptr) __builtin_trap();
    std::string bytes(reinterpret_cast<const char*>(p), length);
    if (i == 0 && force_header) {
      bytes.resize(std::max<size_t>(bytes.size(), sizeof(t::terms_header)));
      t::terms_header header;
      std::memcpy(&header, bytes.data(), sizeof header);
      header.magic = t::kMagic;
      header.full_version = header.compact_version = 1;
      for (uint64_t& root : header.root_offsets) root %= 4096;
      std::memcpy(bytes.data(), &header, sizeof header);
    }
    if (i == 5 && force_header) bytes.resize(256);
    fstorage_section_set_data(section, bytes.data(), bytes.size());
    p += length;
    left -= length;
  }
  wuq_terms_base* base = nullptr;
  if (wuq_terms_base_create(nullptr, &base) != 0) __builtin_trap();
  if (wuq_terms_base_open_fs(base, Processor(), storage) == 0) {
    lp_result document(nullptr);
    const uint64_t words = left / 4;
    for (uint64_t i = 0; i < words; ++i) {
      uint32_t id;
      std::memcpy(&id, p + 4 * i, 4);
      const lp_token_entry entry{i, 1};
      if (!document.ids.Append(&id, 1) || !document.entries.Append(&entry, 1)) break;
    }
    document.marks.push_back(lp_mark_range{t::kZoneSubject, 0, 0, words / 3});
    document.marks.push_back(lp_mark_range{t::kZoneBody, 0, words / 3, words});
    document.primary_lcid = 1049;
    document.secondary_lcid = 1033;
    t::terms_category_hit hits[8];
    const int64_t n = wuq_terms_base_check(base, hits, 8, &document, nullptr);
    if (n >= 0) {
      if (cf_matched_terms* list = wuq_terms_base_get_matched_terms(base)) {
        wuq_terms_base_sort_matched_terms(list);
        wuq_terms_base_free_matched_terms(list);
      }
    }
    // An object that walked other bases before, and this one just now, walks it alike.
    static wuq_terms_base* kept = [] {
      wuq_terms_base* b = nullptr;
      if (wuq_terms_base_create(nullptr, &b) != 0) __builtin_trap();
      return b;
    }();
    if (wuq_terms_base_open_fs(kept, Processor(), storage) != 0) __builtin_trap();
    auto same = [](const t::terms_category_hit& a, const t::terms_category_hit& b) {
      return a.strict_count == b.strict_count && a.category_id == b.category_id &&
             std::memcmp(&a.score, &b.score, sizeof a.score) == 0 &&
             std::memcmp(&a.supplementary, &b.supplementary, sizeof a.supplementary) == 0;
    };
    for (int again = 0; again < 2; ++again) {
      t::terms_category_hit other[8];
      if (wuq_terms_base_check(kept, other, 8, &document, nullptr) != n ||
          kept->matcher.matched_count() != base->matcher.matched_count()) {
        __builtin_trap();
      }
      for (int64_t i = 0; i < std::min<int64_t>(n, 8); ++i) {
        if (!same(hits[i], other[i])) __builtin_trap();
      }
    }
    lp_result_destroy(&document);
    uint64_t terms = 0;
    const t::terms_merge_context context{Count, &terms};
    (void)wuq_terms_base_enumerate(base, &context);
  }
  wuq_terms_base_close(&base);
  return 0;
}
