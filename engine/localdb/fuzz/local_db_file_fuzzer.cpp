// A store file is outside input: any bytes as the store's section (first byte even) or as
// the whole storage file (odd), opened, searched, changed and written back; with bit 1 of the
// first byte another holder changes the file in between, so that the write-back merges.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/localdb/local_db.h"
#include "foundation/core/log.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"

namespace {

std::string TempPath() {
  static const std::string path = "/tmp/zaq-local-db-fuzz-" + std::to_string(getpid()) + ".fs";
  return path;
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  fclose(f);
  return ok;
}

bool WriteSection(const std::u16string& path, const uint8_t* data, size_t size) {
  fstorage* storage = fstorage_create(nullptr);
  bool ok = storage != nullptr && fstorage_connect(storage, path.c_str(), 0x302, 0644, nullptr) == FSTORAGE_OK;
  fstorage_section* section = ok ? fstorage_section_create(storage, zaq_engine::local_db::kLocalDbSectionId) : nullptr;
  ok = section != nullptr && fstorage_section_set_data(section, data, size) == FSTORAGE_OK &&
       fstorage_close(storage) == FSTORAGE_OK;
  if (storage != nullptr) fstorage_destroy(storage);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  if (size == 0 || size > (1u << 20)) return 0;
  const std::string path = TempPath();
  const std::u16string wide = ZAQToUtf16(path);
  remove(path.c_str());
  const bool written = (data[0] & 1) != 0 ? WriteWhole(path, data + 1, size - 1)
                                          : WriteSection(wide, data + 1, size - 1);
  if (!written) return 0;
  {
    zaq_engine::local_db::LocalDb store(nullptr, nullptr);
    if (store.Open(wide.c_str()) == 0) {
      using zaq_engine::local_db::ShingleSetList;
      using zaq_engine::local_db::ShingleValues;
      ShingleSetList sets;
      ShingleValues values;
      for (uint32_t i = 1; i <= 8; ++i) values.push_back(i);
      sets.push_back(values);
      uint64_t id = 0;
      store.SetMatchThreshold(50);
      store.Search(sets, &id);
      store.AddShingleSets(sets, &id);
      store.RemoveMime(1);
      store.SetLifetime(1);
      store.Search(sets, &id);
      if ((data[0] & 2) != 0) {
        zaq_engine::local_db::LocalDb other(nullptr, nullptr);
        if (other.Open(wide.c_str()) == 0) {
          ShingleSetList more = sets;
          more[0].push_back(9);
          other.AddShingleSets(more, &id);
          other.AddShingleSets(sets, &id, 3);
          other.RemoveMime(2);
          other.Close();
        }
      }
      store.Close();
    }
  }
  remove(path.c_str());
  return 0;
}
