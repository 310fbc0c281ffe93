// What the processor and its modules share for their stored sections: big-endian words, a
// section written whole, and whether a storage is mapped read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/charset.h"

namespace filtration {

inline uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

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
