// A base region's payload as another process could leave it: the two lengths are located
// and each image found is connected as a storage, in place, as the proxy does.
#include <cstddef>
#include <cstdint>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "foundation/core/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int kind : {0, 1}) {
    const uint8_t* image = nullptr;
    uint64_t length = 0;
    if (!ostrel::LocateBaseImage(data, size, kind, &image, &length)) continue;
    if (image < data || image + length > data + size) __builtin_trap();
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    if (storage == nullptr) continue;
    if (fstorage_connect_memory_shared(storage, image, length, nullptr) >= 0) {
      fstorage_load_sections(storage);
      fstorage_close(storage);
    }
    fstorage_destroy(storage);
  }
  return 0;
}
