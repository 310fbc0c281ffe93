// Arbitrary image sections in a storage: the base's load and searches, and a merge of the
// sections into another. Each record of the input is {id index, length (2 bytes), data}; an
// odd id index gets a header digest that matches its payload, so the reading goes on past it.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/imq_base.h"
#include "plugins/imq/base/sections.h"

namespace {

constexpr uint32_t kIds[8] = {kImqSectionMd5,        kImqSectionConfig, kImqSectionMd5Type8, kImqSectionMd5Type9,
                              kImqSectionMd5Type11, 0x5B0030,          0x5B003E,            kImqSection10};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::u16string path = ZAQToUtf16("/tmp/imq_base_fuzz_" + std::to_string(getpid()) + ".fs");
  const ZAQAllocator* a = ZAQDefaultAllocator();
  fstorage* storage = fstorage_create(a);
  if (fstorage_connect(storage, path.c_str(), 770, 0644, nullptr) != 0) {
    fstorage_destroy(storage);
    return 0;
  }
  std::vector<uint32_t> ids;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t pick = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    const uint32_t id = kIds[(pick >> 1) & 7];
    if ((pick & 1) != 0 && bytes.size() >= 24) {
      imq::WriteSectionHeader(bytes.data(), zaq::ReadBE32(bytes.data() + 4), bytes.data() + 24, bytes.size() - 24);
    }
    fstorage_section* section = fstorage_get_section(storage, id);
    if (section == nullptr) section = fstorage_section_create(storage, id);
    if (section != nullptr) fstorage_section_set_data(section, bytes.data(), bytes.size());
    ids.push_back(id);
  }
  IMQBase* base = imq::CreateBase(storage, a, 3);
  if (base != nullptr && base->Load(0, 1) == 0) {
    uint8_t key[16] = {};
    if (size >= 16) std::memcpy(key, data + size - 16, 16);
    for (uint32_t id : ids) {
      IMQAbstractSection* section = nullptr;
      if (base->GetSection(id, &section) != 0) continue;
      IMQSignatureItem query{key, 16, 1, 0}, result{};
      bool found = false;
      section->Search(&query, &found, &result, true);
      section->Search(&query, &found, nullptr, false);
      if (result.data != nullptr) ZAQFree(a, result.data);
    }
  }
  // The loaded sections merged into one more: the first as removals, the rest as additions.
  std::vector<imq::IMQBaseMD5Section*> loaded;
  for (uint32_t id : kIds) {
    auto* s = new imq::IMQBaseMD5Section(a, storage, id, 3);
    if (s->Load(1) == 0) loaded.push_back(s);
    else delete s;
  }
  if (!loaded.empty()) {
    imq::IMQBaseMD5Section target(a, storage, 0x5B003D, 3);
    if (target.CreateEmpty() == 0) {
      target.Merge(loaded.data(), 1, loaded.data() + 1, static_cast<uint32_t>(loaded.size() - 1));
      target.Append(data, static_cast<uint32_t>(std::min<size_t>(size / 16, 4)));
      target.Sort();
      target.UpdateHeader();
    }
  }
  for (auto* s : loaded) delete s;
  imq::DestroyBase(base);
  fstorage_destroy(storage);
  return 0;
}
