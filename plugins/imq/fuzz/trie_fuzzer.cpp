// Arbitrary stored tries and queries: the trie read in place and searched, a loaded tree taking
// an insertion, the sample readers, the payload loaded as a tree's own section, and the
// type-10, type-12 and classifier sections loading and searching such payloads. Input: {limits byte, payload length (2 bytes), payload, query}.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/trie_sections.h"

namespace {

template <typename Trie>
void Exercise(const std::vector<uint8_t>& payload, const std::vector<uint8_t>& query, int percent) {
  const ZAQAllocator* a = ZAQDefaultAllocator();
  Trie trie(a, 1, true);
  trie.DistancePercent = trie.LengthPercent = percent;
  if (trie.Open(payload.data(), payload.size()) > 0) {
    IMQSequence q{query.data(), static_cast<uint32_t>(query.size())};
    trie.Search(&q);
    trie.Search(&q);
    trie.Insert(&q);
    trie.Search(&q);
    std::vector<uint8_t> out(static_cast<size_t>(trie.SerializedSize()));
    trie.Serialize(out.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int percent = data[0] % 60;
  const size_t length = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  const std::vector<uint8_t> payload(data + 3, data + 3 + length);
  const std::vector<uint8_t> query(data + 3 + length, data + size);
  Exercise<imq::IMQTrieTree<char>>(payload, query, percent);
  Exercise<imq::IMQTrieTree<int>>(payload, query, percent);
  Exercise<imq::IMQTrieTree<OSR::segment_info>>(payload, query, percent);
  const ZAQAllocator* a = ZAQDefaultAllocator();
  {
    imq::IMQTrieTree<char> hex(a, 1, false);
    hex.InsertHexSamples(payload.data(), payload.size());
    imq::IMQTrieTree<int> ints(a, 1, false);
    ints.InsertIntSamples(payload.data(), payload.size());
    imq::IMQTrieTree<OSR::segment_info> lexems(a, 1, false);
    lexems.InsertLexems(payload.data(), payload.size());
  }

  static const std::u16string path = ZAQToUtf16("/tmp/imq_trie_fuzz_" + std::to_string(getpid()) + ".fs");
  fstorage* storage = fstorage_create(a);
  if (fstorage_connect(storage, path.c_str(), 770, 0644, nullptr) != 0) {
    fstorage_destroy(storage);
    return 0;
  }
  std::vector<uint8_t> section(24 + payload.size());
  std::copy(payload.begin(), payload.end(), section.begin() + 24);
  imq::WriteSectionHeader(section.data(), 0, section.data() + 24, payload.size());
  for (uint32_t id : {kImqSection10, kImqSection12, kImqSectionClassifier}) {
    fstorage_section* s = fstorage_section_create(storage, id);
    if (s != nullptr) fstorage_section_set_data(s, section.data(), section.size());
  }
  {
    // The payload as a tree's own saved section, loaded through the storage and searched.
    fstorage_section* raw = fstorage_section_create(storage, 7);
    if (raw != nullptr && fstorage_section_set_data(raw, payload.data(), payload.size()) == 0) {
      imq::IMQTrieTree<char> loaded(a, 7, true);
      loaded.DistancePercent = loaded.LengthPercent = percent;
      if (loaded.LoadFromStorage(storage) == 0) {
        IMQSequence q{query.data(), static_cast<uint32_t>(query.size())};
        loaded.Search(&q);
      }
      imq::IMQTrieTree<int> ints(a, 7, false);
      ints.LoadFromStorage(storage);
      // A tree built from the query, saved and loaded back, finds the query.
      imq::IMQTrieTree<OSR::segment_info> built(a, 8, false);
      IMQSequence q{query.data(), static_cast<uint32_t>(query.size())};
      const int32_t id = built.Insert(&q);
      if (!query.empty() && id > 0 && built.SaveToStorage(storage) == 0) {
        imq::IMQTrieTree<OSR::segment_info> back(a, 8, false);
        if (back.LoadFromStorage(storage) != 0 || back.Search(&q) != id) __builtin_trap();
      }
    }
  }
  {
    IMQConfig config{};
    for (int f : {kImq10DistancePercent, kImq10LengthPercent, kImq12LengthPercent, kImq12DistancePercent,
                  kImqClassifierPercent}) {
      config.field(f) = percent;
    }
    imq::IMQClassifierSection classifier(a, storage, kImqSectionClassifier, 1);
    imq::IMQ10Section s10(a, storage, kImqSection10, 1);
    imq::IMQ12Section s12(a, storage, kImqSection12, 1, &classifier);
    classifier.SetConfig(&config);
    s10.SetConfig(&config);
    s12.SetConfig(&config);
    s10.Load(1);
    s12.Load(1);
    IMQSignatureItem item{const_cast<uint8_t*>(query.data()), query.size(), 10, 0};
    IMQSignatureItem result{};
    bool found = false;
    if (s10.Search(&item, &found, &result, true) == 0 && found) ZAQFree(a, result.data);
    item.type = 12;
    if (s12.Search(&item, &found, &result, true) == 0 && found) ZAQFree(a, result.data);
    int32_t id = 0;
    classifier.Classify(query.data(), static_cast<uint32_t>(query.size()), &id);
  }
  fstorage_destroy(storage);
  return 0;
}
