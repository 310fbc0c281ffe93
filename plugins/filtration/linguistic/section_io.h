// What the processor and its modules share for their stored sections: big-endian words, a
// section written whole, and whether a storage is mapped read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/codec/byte_order.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/charset.h"

namespace filtration {

// 0, or -104 when the section cannot be made or written.
inline int PutSection(fstorage* storage, uint32_t id, const void* bytes, size_t size) {
  fstorage_section* s = fstorage_get_section(storage, id);
  if (s == nullptr) s = fstorage_section_create(storage, id);
  if (s == nullptr || fstorage_section_set_data(s, bytes, size) != FSTORAGE_OK) {
    return kLpNoSection;
  }
  return 0;
}

inline bool IsSharedStorage(const fstorage* storage) {
  const fstorage* primary = storage->owner != nullptr ? storage->owner : storage;
  return primary->direct != 0;
}

}  // namespace filtration
