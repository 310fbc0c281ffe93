// A writable storage for fuzzers and benchmarks whose sections only live in memory: it is
// connected to an empty file in a private temporary folder and never saved there. (A memory
// block cannot be connected for writing.)
#pragma once

#include <stdlib.h>

#include <string>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"

namespace filtration_testing {

inline fstorage* ScratchStorage(const ZAQAllocator* allocator) {
  static const std::u16string path = [] {
    char dir[] = "/tmp/zaq_scratch_XXXXXX";
    return ZAQToUtf16(std::string(mkdtemp(dir) != nullptr ? dir : "/tmp") + "/scratch.fs");
  }();
  fstorage* storage = fstorage_create(allocator);
  const uint32_t project = 2;
  constexpr uint32_t kCreateAlwaysReadWrite = 770;
  if (storage != nullptr &&
      fstorage_connect(storage, path.c_str(), kCreateAlwaysReadWrite, 0600, &project) != 0) {
    fstorage_destroy(storage);
    return nullptr;
  }
  return storage;
}

}  // namespace filtration_testing
