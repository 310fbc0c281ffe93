#include "plugins/kwy/kwy_map.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/platform/clock.h"
#include "foundation/platform/datagram.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"

namespace kwy {

bool MapIsValid(const KwyMap& map) {
  return map.magic == kMapMagic && map.layout == kMapLayout && map.server_count <= kMapServerSlots;
}

size_t ServerNameLength(const KwyServerRecord& record) {
  return strnlen(record.name, sizeof record.name - 1);
}

bool ServerIsSet(const KwyServerRecord& record) {
  return record.port_be != 0 && record.name[0] != '\0';
}

bool SameServer(const KwyServerRecord& record, const char* name, size_t name_length,
                uint16_t port_be) {
  return record.port_be == port_be && ServerNameLength(record) == name_length &&
         strncasecmp(record.name, name, name_length) == 0;
}

uint32_t NowSeconds() {
  return static_cast<uint32_t>(ZAQFileTimeToUnixSeconds(ZAQGetSystemTimeAsFileTime()));
}

int32_t SequenceSeed() {
  return static_cast<int32_t>(zaq::os::CurrentProcessId() * NowSeconds());
}

void ResetMap(KwyMap* map, int16_t next_probe) {
  std::memset(map, 0, sizeof *map);
  map->layout = kMapLayout;
  map->current = -1;
  map->sequence = SequenceSeed();
  map->next_probe = next_probe;
  map->magic = kMapMagic;
}

void FileMapper::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error_, sizeof error_, format, args);
  va_end(args);
}

int OpenOrCreateMapFile(const char16_t* path, bool* created, bool* create_failed) {
  using namespace zaq::os;
  *created = false;
  *create_failed = false;
  int fd = OpenFile(path, Access::kReadWrite, Creation::kOpenExisting);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = CreateOwnerOnlyFile(path);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) {
    *create_failed = true;
    return -1;
  }
  return OpenFile(path, Access::kReadWrite, Creation::kOpenExisting);
}

bool FileMapper::OpenFile(const char16_t* path) {
  using namespace zaq::os;
  for (int round = 0; round < 2; ++round) {
    bool created = false, create_failed = false;
    fd_ = OpenOrCreateMapFile(path, &created, &create_failed);
    if (fd_ < 0) {
      SetError(create_failed ? "failed to create file, err=%d" : "error opening file, err=%d", errno);
      return false;
    }
    if (created) {
      if (SeekFile(fd_, kMapFileSize - 1, 0) < 0) {
        SetError("lseek failed, err=%d", errno);
        return false;
      }
      const char zero = 0;
      if (WriteSome(fd_, &zero, 1) != 1) {
        SetError("write failed, err=%d", errno);
        return false;
      }
      created_ = true;
    }
    const int64_t size = FileSize(fd_);
    if (size < 0) {
      SetError("fstat failed, err=%d", errno);
      return false;
    }
    if (size == kMapFileSize) return true;
    if (size == 0 && round == 0) {
      CloseFile(fd_);
      fd_ = -1;
      if (RemoveFile(path) != 0 && errno != ENOENT) {
        SetError("failed to remove file %s, err=%d", NativePath(path).c_str(), errno);
        return false;
      }
      continue;
    }
    // A file of layout 1 may be shorter or longer: it is converted, not refused.
    uint16_t layout = 0;
    if (size >= 2 && ReadAt(fd_, 0, &layout, sizeof layout) == 2 && layout == 1) {
      if (size < kLayout1MinSize) {
        SetError("cannot convert map file, map size: %u", static_cast<unsigned>(size));
        return false;
      }
      if (!Lock()) return false;
      const int64_t again = FileSize(fd_);
      const bool sized = again == kMapFileSize || TruncateFile(fd_, kMapFileSize) == 0;
      Unlock();
      if (!sized) {
        SetError("write failed, err=%d", errno);
        return false;
      }
      return true;
    }
    SetError("wrong file size %u, must be %u", static_cast<unsigned>(size), kMapFileSize);
    return false;
  }
  SetError("failed to create file, err=%d", EEXIST);
  return false;
}

bool FileMapper::Open(const char16_t* path) {
  Close();
  ClearError();
  if (path == nullptr || ZAQWideLength(path) >= kMapPathLimit) {
    SetError("map file name not set");
    return false;
  }
  if (!OpenFile(path)) {
    Close();
    return false;
  }
  view_ = zaq::os::MapFile(fd_, kMapFileSize, true);
  if (view_ == nullptr) {
    SetError("error mapping file %s", zaq::os::NativePath(path).c_str());
    Close();
    return false;
  }
  map_ = static_cast<KwyMap*>(view_);
  if (map_->layout == 1) {
    if (!Lock()) {
      Close();
      return false;
    }
    const bool converted = map_->layout != 1 || ConvertLayout1();
    Unlock();
    if (!converted) {
      Close();
      return false;
    }
  }
  return true;
}

bool FileMapper::ConvertLayout1() {
  uint8_t old[kLayout1MinSize];
  std::memcpy(old, view_, sizeof old);
  std::memset(view_, 0, kMapFileSize);
  ResetMap(map_, 0);
  std::memcpy(&map_->sender_id_be, old + kLayout1SenderId, 4);
  std::memcpy(map_->password, old + kLayout1Password, sizeof map_->password - 1);
  std::memcpy(&map_->refresh_be, old + kLayout1Refresh, 4);
  for (int i = 0; i < kMapServerSlots; ++i) {
    const uint8_t* from = old + kLayout1Servers + i * sizeof(KwyServerRecord);
    if (from + sizeof(KwyServerRecord) > old + sizeof old) break;
    KwyServerRecord record;
    std::memcpy(&record, from, sizeof record);
    if (record.name[0] == '\0') break;
    KwyServerRecord& to = map_->servers[i];
    to.weight = record.weight;
    to.port_be = record.port_be;
    std::memcpy(to.name, record.name, ServerNameLength(record));
    to.address = record.address;
  }
  return true;
}

void FileMapper::Close() {
  if (locked_) Unlock();
  if (view_ != nullptr) zaq::os::Unmap(view_, kMapFileSize);
  view_ = nullptr;
  map_ = nullptr;
  if (fd_ >= 0) zaq::os::CloseFile(fd_);
  fd_ = -1;
}

bool FileMapper::Lock(bool exclusive) {
  if (!DescriptorLock{fd_}.Lock(exclusive)) {
    SetError("failed to lock file");
    return false;
  }
  locked_ = true;
  return true;
}

bool DescriptorLock::Lock(bool exclusive) const {
  return fd >= 0 && zaq::os::LockFirstByte(fd, exclusive) == 0;
}

void DescriptorLock::Unlock() const {
  if (fd >= 0) zaq::os::UnlockFirstByte(fd);
}

void FileMapper::Unlock() {
  if (locked_) DescriptorLock{fd_}.Unlock();
  locked_ = false;
}

}  // namespace kwy
