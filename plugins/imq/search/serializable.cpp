#include "plugins/imq/search/serializable.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"

namespace imq {
namespace {

// The C run time's open flags: read-write, and read-write with create and truncate.
constexpr uint32_t kOpenReadWrite = 2;
constexpr uint32_t kOpenCreate = 770;

bool Wrote(int64_t result) { return result != 0 && result != -1; }

}  // namespace

int SaveToSection(ISerialize& self, SerialState& state, fstorage_section* section) {
  if (section == nullptr) {
    ZAQLogError(u"Wrong fstorage section pointer specified");
    return 1;
  }
  if (!self.IsValid()) return 0;
  const int64_t size = self.SerializedSize();
  std::vector<uint8_t, StdAllocator<uint8_t>> buffer{StdAllocator<uint8_t>(state.allocator)};
  try {
    if (size <= 0) throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
    buffer.resize(static_cast<size_t>(size));
  } catch (...) {
    ZAQLogError(u"Can't allocate space for tree serialization");
    return 3;
  }
  const int64_t written = self.Serialize(buffer.data());
  if (!Wrote(written) || written > size) {
    ZAQLogError(u"Internal error occured");
    return 16;
  }
  // The section takes a copy, which also marks it for the next save.
  if (fstorage_section_set_data(section, buffer.data(), static_cast<uint64_t>(written)) != 0) {
    ZAQLogError(u"Can't allocate space for tree serialization");
    return 3;
  }
  return 0;
}

int SaveToStorage(ISerialize& self, SerialState& state, fstorage* storage) {
  if (storage == nullptr) {
    ZAQLogError(u"Wrong fstorage pointer specified");
    return 1;
  }
  if (!self.IsValid()) return 0;
  fstorage_section* section = nullptr;
  if (state.section_id != 0) {
    section = fstorage_get_section(storage, state.section_id);
    if (section == nullptr) section = fstorage_section_create(storage, state.section_id);
  }
  return SaveToSection(self, state, section);
}

int SaveToFile(SimpleSerializableClass& self, SerialState& state, const char* path) {
  if (path == nullptr) {
    ZAQLogError(u"Wrong filename specified");
    return 1;
  }
  if (!self.IsValid()) return 0;
  // A handle from LoadFromFile stays: a structure read in place points into its sections.
  fstorage* storage = fstorage_create(state.allocator);
  if (storage == nullptr) return 3;
  ZAQLogFlood(u"Saving tree into file %hs", path);
  const std::u16string wide = ZAQToUtf16(path);
  if (fstorage_connect_with_mode(storage, wide.c_str(), kOpenReadWrite, FSTORAGE_MODE_READWRITE, nullptr) != 0) {
    ZAQLogInfo(u"Couldn't connect to storage %hs,trying to create it", path);
    if (fstorage_connect_with_mode(storage, wide.c_str(), kOpenCreate, FSTORAGE_MODE_READWRITE, nullptr) != 0) {
      ZAQLogError(u"Couldn't create fstorage %hs", path);
      fstorage_destroy(storage);
      return 5;
    }
  }
  const int saved = self.SaveToStorage(storage);
  if (saved != 0 && state.storage == nullptr) {
    state.storage = storage;  // closed by the destructor
    return saved;
  }
  fstorage_close(storage);
  fstorage_destroy(storage);
  return saved;
}

int LoadFromSection(ISerialize& self, SerialState&, fstorage_section* section) {
  if (section == nullptr) {
    ZAQLogError(u"Wrong fstorage section pointer specified");
    return 1;
  }
  if (!Wrote(self.Deserialize(fstorage_section_data(section)))) {
    ZAQLogError(u"Internal error occured");
    return 16;
  }
  return 0;
}

int LoadFromStorage(SimpleSerializableClass& self, SerialState& state, fstorage* storage) {
  if (storage == nullptr) {
    ZAQLogError(u"Wrong fstorage pointer specified");
    return 1;
  }
  // fstorage_get_section leaves -2 (not open) or -3 (absent) as the storage's last error.
  return self.LoadFromSection(fstorage_get_section(storage, state.section_id));
}

int LoadFromFile(SimpleSerializableClass& self, SerialState& state, const char* path) {
  if (path == nullptr) {
    ZAQLogError(u"Wrong filename specified");
    return 1;
  }
  ZAQLogFlood(u"Opening base file %hs", path);
  fstorage* storage = fstorage_create(state.allocator);
  const std::u16string wide = ZAQToUtf16(path);
  if (storage == nullptr || fstorage_connect_with_mode(storage, wide.c_str(), 0, FSTORAGE_MODE_READ, nullptr) != 0) {
    ZAQLogError(u"Couldn't create storage %hs", path);
    if (storage != nullptr) fstorage_destroy(storage);
    return 4;
  }
  // The structure may point into the file's sections: the handle stays open. A failed load
  // leaves the structure as it was, which may point into the handle held before.
  const int loaded = self.LoadFromStorage(storage);
  if (loaded != 0 && state.storage != nullptr) {
    fstorage_close(storage);
    fstorage_destroy(storage);
    return loaded;
  }
  ReleaseStorage(state);
  state.storage = storage;
  return loaded;
}

void ReleaseStorage(SerialState& state) {
  if (state.storage == nullptr) return;
  fstorage_close(state.storage);
  fstorage_destroy(state.storage);
  state.storage = nullptr;
}

void StructureBytes(fstorage_section* section, const uint8_t** data, uint64_t* size) {
  *data = fstorage_section_data(section);
  *size = *data != nullptr ? fstorage_section_size(section) : 0;
  // A saved tree or automaton begins with its root, whose first 32 bits are 0.
  constexpr uint64_t kHeader = 24;
  if (*size >= kHeader &&
      ((uint32_t{(*data)[0]} << 24) | (uint32_t{(*data)[1]} << 16) | (uint32_t{(*data)[2]} << 8) | (*data)[3]) ==
          kImqSectionMagic) {
    *data += kHeader;
    *size -= kHeader;
  }
}

uint32_t Crc32(const void* bytes, uint64_t length) {
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(bytes), length));
}

uint64_t QueryChecksum(const void* bytes, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  const uint64_t half = length / 2;
  return (uint64_t{Crc32(p, half)} << 32) | Crc32(p + half, length - half);
}

char* BytesToHexText(const ZAQAllocator* allocator, const void* bytes, uint64_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto* text = static_cast<char*>(ZAQMalloc(allocator, static_cast<size_t>(2 * length + 1)));
  if (text == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint64_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[p[i] >> 4];
    text[2 * i + 1] = kDigits[p[i] & 15];
  }
  text[2 * length] = '\0';
  return text;
}

}  // namespace imq

namespace imq {

uint32_t SearchResultText(const ZAQAllocator* allocator, const IMQSignatureItem& item, char** text) {
  static constexpr char kOperation[] = "ConvertSearchResult2TXT";
  try {
    const uint8_t* data = item.data;
    if (item.type == 10 || item.type == 12) {
      if (item.size < 4) return ZAQ_ERROR_INVALID_ARGUMENT;
      int32_t id = 0;
      std::memcpy(&id, data, 4);
      auto* out = static_cast<char*>(ZAQMalloc(allocator, 12));
      if (out == nullptr) return ZAQ_ERROR_NO_MEMORY;
      std::snprintf(out, 12, "%i", static_cast<int>(id));
      *text = out;
      return 0;
    }
    if (item.type == 13) {
      // "[%i:%i]" is at most 25 characters; the Part's size / 4 x 13 bytes holds every pair.
      const uint64_t pairs = item.size / 8;
      const uint64_t room = pairs * 26 + 1;
      auto* out = static_cast<char*>(ZAQMalloc(allocator, static_cast<size_t>(room)));
      if (out == nullptr) return ZAQ_ERROR_NO_MEMORY;
      size_t used = 0;
      out[0] = '\0';
      for (uint64_t i = 0; i < pairs; ++i) {
        int32_t a = 0, b = 0;
        std::memcpy(&a, data + 8 * i, 4);
        std::memcpy(&b, data + 8 * i + 4, 4);
        used += static_cast<size_t>(std::snprintf(out + used, room - used, "[%i:%i]", a, b));
      }
      *text = out;
      return 0;
    }
    *text = BytesToHexText(allocator, data, item.size);
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. Exception caught:%hs(%d)", kOperation, e.name(), e.code());
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Exception caught:%hs", kOperation, e.what());
    return 16;
  }
}

}  // namespace imq
