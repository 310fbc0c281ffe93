// A stored linguistic processor made of arbitrary bytes: a valid processor is saved into a
// storage in memory once, the input replaces some of its sections, and the processor is opened in every
// mode over them and, when that works, processes a fixed text and names its words.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/tests/scratch_storage.h"

namespace {

constexpr uint32_t kBase = 0x15A0000;
// The sections the input may replace: header, fold tables, and of the common and the
// English slot the stop words, the charset and the dictionary module.
constexpr uint32_t kSections[] = {
    kBase,         kBase + 1,     kBase + 2,     kBase + 3,     kBase + 0x120, kBase + 0x121,
    kBase + 0x130, kBase + 0x133, kBase + 0x210, kBase + 0x220, kBase + 0x221, kBase + 0x225,
    kBase + 0x230, kBase + 0x231, kBase + 0x232, kBase + 0x233};

const char kText[] =
    "The cats were working on Apple's access, 42 times! \xC4\xE5\xF2\xE8 \xE8\xE4\xF3\xF2 "
    "\xE2 \xF8\xEA\xEE\xEB\xF3. Kuchen f\xFCr die Kinder.";

struct Section {
  uint32_t id;
  std::vector<uint8_t> bytes;
};


// The sections of a saved single-byte processor that knows a few words.
const std::vector<Section>& Saved() {
  static std::vector<Section> sections = [] {
    std::vector<Section> out;
    fstorage* storage = filtration_testing::ScratchStorage(ZAQDefaultAllocator());
    cf_lingproc* p = cf_lingproc_create(nullptr, nullptr, nullptr);
    lp_create_config config{};
    config.module_selection = 2;
    const int32_t languages[] = {1033, 1049, 0};
    if (storage != nullptr && p != nullptr && lp_create(p, &config, languages) == 0) {
      lp_document document;
      lp_result result;
      lp_document_reset(&document, kText);
      lp_process(p, &document, &result);
      lp_save(p, storage, false, false);
      for (uint64_t i = 0; i < storage->sections.number; ++i) {
        fstorage_section* s = storage->sections.items[i];
        if (s == nullptr) continue;
        const uint8_t* d = fstorage_section_data(s);
        const uint64_t n = fstorage_section_size(s);
        out.push_back({s->id, d != nullptr ? std::vector<uint8_t>(d, d + n)
                                           : std::vector<uint8_t>()});
      }
    }
    lp_destroy(p);
    fstorage_destroy(storage);
    return out;
  }();
  return sections;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  const std::vector<Section>& saved = Saved();
  if (saved.empty() || size < 2) return 0;
  fstorage* storage = filtration_testing::ScratchStorage(ZAQDefaultAllocator());
  if (storage == nullptr) return 0;
  for (const Section& section : saved) {
    fstorage_section* s = fstorage_section_create(storage, section.id);
    if (s != nullptr) fstorage_section_set_data(s, section.bytes.data(), section.bytes.size());
  }
  // The first byte picks the sections to replace; the rest is cut among them.
  const uint8_t pick = data[0];
  std::vector<uint32_t> chosen;
  for (size_t i = 0; i < std::size(kSections); ++i) {
    if ((pick >> (i % 8)) & 1 && (i < 8) == ((data[1] & 1) == 0)) chosen.push_back(kSections[i]);
  }
  if (chosen.empty()) chosen.push_back(kSections[pick % std::size(kSections)]);
  const uint8_t* rest = data + 2;
  const size_t share = (size - 2) / chosen.size();
  for (size_t i = 0; i < chosen.size(); ++i) {
    fstorage_section* s = fstorage_get_section(storage, chosen[i]);
    if (s == nullptr) s = fstorage_section_create(storage, chosen[i]);
    const size_t n = i + 1 == chosen.size() ? size - 2 - share * i : share;
    if (s != nullptr) fstorage_section_set_data(s, rest + share * i, n);
  }
  for (int mode : {kLpReadOnly, kLpUpdate, kLpDictionariesOnly}) {
    cf_lingproc* p = lp_open(nullptr, nullptr, storage, mode);
    if (p == nullptr) continue;
    lp_document document;
    lp_result result;
    lp_document_reset(&document, kText);
    if (lp_process(p, &document, &result) == 0) {
      char text[64];
      for (uint64_t i = 0; i < result.ids.count(); ++i) {
        lp_id_to_text(p, result.id_data()[i], text, sizeof text);
      }
    }
    for (uint32_t tag = 0; tag < 16; ++tag) {
      lp_id_to_text(p, tag << 28 | 1, nullptr, 0);
      char text[8];
      lp_id_to_text(p, tag << 28 | 0x2FFFF, text, sizeof text);
    }
    lp_destroy(p);
  }
  fstorage_destroy(storage);
  return 0;
}
