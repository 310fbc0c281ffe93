// Compiling a section from an update section: the update's payload fills a fresh structure,
// whose serialised form replaces the section's data.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/sections.h"
#include "foundation/codec/byte_order.h"

namespace imq {

constexpr int kUpdateCorrupted = -9;
// CompileUpdate's answer when the section's data was replaced: the caller reloads it.
constexpr int kUpdateReplaced = 1;

// The payload of an update section, or null with its size 0 when it has none.
inline const uint8_t* UpdateData(SectionFrame& update, uint32_t id, uint64_t* size) {
  *size = 0;
  fstorage* storage = update.storage();
  if (storage == nullptr) return nullptr;
  if (fstorage_load_section(storage, id) != 0) return nullptr;
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr || fstorage_section_data(section) == nullptr) return nullptr;
  *size = fstorage_section_size(section);
  return fstorage_section_data(section);
}

// Structure(args...) is filled by fill(structure, payload, size) (0 on success) and written
// into target after the header. kUpdateReplaced, 0 without an update, or a negative code.
template <typename Structure, typename Fill, typename... Args>
int CompileUpdate(fstorage_section* target, bool writable, const ZAQAllocator* allocator,
                  IMQAbstractSection* update_section, Fill fill, Args... args) {
  uint32_t update_id = 0;
  auto* update = dynamic_cast<SectionFrame*>(update_section);
  if (update == nullptr || update->GetId(&update_id) != 0) {
    ZAQLogError(u"Wrong section specified");
    return kImqMissing;
  }
  uint64_t size = 0;
  const uint8_t* data = UpdateData(*update, update_id, &size);
  if (data == nullptr || size == 0) {
    ZAQLogInfo(u"No update available");
    return 0;
  }
  if (size <= 23) {
    ZAQLogError(u"Section corrupted");
    return kUpdateCorrupted;
  }
  if (target == nullptr || !writable) return kUpdateCorrupted;
  try {
    Structure structure(args...);
    if (fill(structure, data + kImqSectionHeaderSize, size - kImqSectionHeaderSize) != 0) {
      ZAQLogError(u"Error while compiling from section");
      return kUpdateCorrupted;
    }
    const int64_t bytes = structure.SerializedSize();
    std::vector<uint8_t, StdAllocator<uint8_t>> out{StdAllocator<uint8_t>(allocator)};
    out.resize(kImqSectionHeaderSize + static_cast<size_t>(bytes));
    structure.Serialize(out.data() + kImqSectionHeaderSize);
    WriteSectionHeader(out.data(), 0, out.data() + kImqSectionHeaderSize, static_cast<uint64_t>(bytes));
    if (fstorage_section_set_data(target, out.data(), out.size()) != 0) {
      ZAQLogError(u"Error while resizing section");
      return kUpdateCorrupted;
    }
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"Error while resizing section");
    return kUpdateCorrupted;
  } catch (const ZAQErrorException&) {
    ZAQLogError(u"Error while compiling from section");
    return kUpdateCorrupted;
  }
  return kUpdateReplaced;
}

}  // namespace imq
