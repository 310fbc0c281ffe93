#include "plugins/filtration/database/section_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/sync/mutex.h"

namespace {

// The lines the stream's log texts name.
constexpr int kLineNoFile = 1173;
constexpr int kLineSeek = 1175;
constexpr int kLineReader = 1182;
constexpr int kLineWriter = 1198;

int Stop(fstorage_section* section, int code, int line) {
  ZAQLogError(u"fstorage_section_stream: error %i at line %i.", code, line);
  if (section != nullptr && section->storage != nullptr) section->storage->last_error = code;
  return code;
}

fstorage* PrimaryOf(fstorage* storage) {
  return storage != nullptr && storage->owner != nullptr ? storage->owner : storage;
}

int64_t ReadStored(fstorage_stream_reader* reader, void* buffer, uint64_t length) {
  if (reader == nullptr || reader->section == nullptr || (buffer == nullptr && length != 0)) {
    return -1;
  }
  fstorage_section* section = reader->section;
  // Only what the file holds is stored; a section made since has no stored bytes.
  const uint64_t stored = (section->flags & FSTORAGE_SECTION_READ) ? section->size : 0;
  if (reader->position > stored) return -1;
  const uint64_t count = std::min<uint64_t>({length, stored - reader->position, 1u << 30});
  if (count == 0) return 0;
  fstorage* primary = PrimaryOf(section->storage);
  IFile* file = primary != nullptr ? primary->file : nullptr;
  if (file == nullptr) return Stop(section, FSTORAGE_ERROR_INVALID_MODE, kLineNoFile);
  const uint64_t at = section->offset + reader->position;
  if (at > static_cast<uint64_t>(INT64_MAX)) {
    return Stop(section, FSTORAGE_ERROR_READ, kLineSeek);
  }
  if (primary->direct) {
    // A mapped or memory image: the bytes are copied from where they lie.
    void* address = nullptr;
    if (file->SeekDirect(static_cast<int64_t>(at), 0, &address) < 0 || address == nullptr) {
      return Stop(section, FSTORAGE_ERROR_READ, kLineSeek);
    }
    std::memcpy(buffer, address, static_cast<size_t>(count));
  } else {
    // The file position is shared with the storage's own loading, which holds the mutex.
    if (primary->mutex == nullptr) return Stop(section, FSTORAGE_ERROR_INVALID_MODE, kLineNoFile);
    mt::MutexGuard guard(*primary->mutex, kZAQWaitForever);
    if (!guard.held() || file->Seek(static_cast<int64_t>(at), 0) < 0) {
      return Stop(section, FSTORAGE_ERROR_READ, kLineSeek);
    }
    const int64_t got = file->Read(buffer, static_cast<uint32_t>(count));
    if (got != static_cast<int64_t>(count)) return Stop(section, FSTORAGE_ERROR_READ, kLineSeek);
  }
  reader->position += count;
  return static_cast<int64_t>(count);
}

int64_t WriteNew(fstorage_stream_writer* writer, const void* data, uint64_t length) {
  if (writer == nullptr || writer->section == nullptr) return -1;
  fstorage_section* section = writer->section;
  // The new data starts empty: the stored bytes are what the reader reads.
  if (section->data == nullptr && !(section->flags & FSTORAGE_SECTION_CHANGED) &&
      fstorage_section_set_data(section, nullptr, 0) != FSTORAGE_OK) {
    return -1;
  }
  if (fstorage_append_data(section, data, length) != FSTORAGE_OK) return -1;
  return static_cast<int64_t>(length);
}

int FlushNothing(fstorage_stream_writer*) { return 0; }

}  // namespace

int fstorage_section_stream(fstorage_section* section,
                            const fstorage_stream_callbacks* callbacks) {
  if (callbacks == nullptr) return 0;
  if (section == nullptr) return Stop(section, FSTORAGE_ERROR_INVALID_PARAMS, kLineReader);
  if (callbacks->reader != nullptr) {
    fstorage_stream_reader reader{section, ReadStored, 0};
    const int r = callbacks->reader(callbacks->user, &reader);
    if (r != 0) return Stop(section, r, kLineReader);
  }
  if (callbacks->writer != nullptr) {
    fstorage_stream_writer writer{section, nullptr, WriteNew, FlushNothing};
    const int r = callbacks->writer(callbacks->user, &writer);
    if (r != 0) return Stop(section, r, kLineWriter);
  }
  if (callbacks->finish != nullptr) callbacks->finish(callbacks->user);
  return 0;
}
