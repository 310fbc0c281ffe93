#include "foundation/files/simple_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/fs.h"

namespace os = zaq::os;

SimpleFile* SimpleFile::Create(const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  try {
    return new (allocator) SimpleFile(allocator);
  } catch (...) {
    return nullptr;
  }
}

SimpleFile::SimpleFile(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

SimpleFile::~SimpleFile() { SimpleFile::Close(); }

int32_t SimpleFile::Open(const char16_t* path, uint32_t flags, uint32_t /*permission*/) {
  SimpleFile::Close();
  flags_ = flags;
  if (path == nullptr) return kZAQFileOpenFailed;

  os::Access access;
  switch (flags & kZAQFileAccessMask) {
    case kZAQFileRead: access = os::Access::kRead; break;
    case kZAQFileWrite: access = os::Access::kWrite; break;
    case kZAQFileReadWrite: access = os::Access::kReadWrite; break;
    default: access = os::Access::kNone; break;
  }
  const uint32_t creation_bits = flags & (kZAQFileCreate | kZAQFileTruncate);
  if (creation_bits != 0) access = os::Access::kReadWrite;
  os::Creation creation;
  if (creation_bits == (kZAQFileCreate | kZAQFileTruncate)) {
    creation = os::Creation::kCreateAlways;
  } else if (creation_bits == kZAQFileCreate) {
    creation = (flags & kZAQFileExclusive) ? os::Creation::kCreateNew : os::Creation::kOpenAlways;
  } else if (creation_bits == kZAQFileTruncate) {
    creation = os::Creation::kTruncateExisting;
  } else {
    creation = os::Creation::kOpenExisting;
  }

  int fd = (flags & kZAQFileExclusive) ? OpenLocked(path, access, creation)
                                        : os::OpenFile(path, access, creation);
  if (fd < 0) return kZAQFileOpenFailed;
  if (flags & kZAQFileRandomAccess) os::AdviseAccess(fd, os::AccessHint::kRandom);
  if (flags & kZAQFileSequentialScan) os::AdviseAccess(fd, os::AccessHint::kSequential);
  if (flags & kZAQFileDeleteOnClose) delete_path_ = ZAQWcsdup(allocator_, path);
  fd_ = fd;
  return 0;
}

// The lock comes first and any truncation after it: cutting a file that another writer still
// holds would destroy its work. A writer that waited may wake on a file that was replaced
// meanwhile; it then opens the file the path names now.
int SimpleFile::OpenLocked(const char16_t* path, os::Access access, os::Creation creation) {
  lock_timed_out_ = false;
  bool truncate = false;
  if (creation == os::Creation::kCreateAlways) {
    creation = os::Creation::kOpenAlways;
    truncate = true;
  } else if (creation == os::Creation::kTruncateExisting) {
    creation = os::Creation::kOpenExisting;
    truncate = true;
  }
  const uint64_t start = ZAQGetTickCount64();
  for (;;) {
    int fd = os::OpenFile(path, access, creation);
    if (fd < 0) return -1;
    // A read-only descriptor can hold only the shared lock; it still keeps writers out.
    const bool exclusive = !os::IsReadOnly(fd);
    const uint64_t spent = ZAQGetTickCount64() - start;
    const uint32_t limit = lock_wait_ms_;
    const uint32_t left = spent >= limit ? 0 : static_cast<uint32_t>(limit - spent);
    if (os::LockFirstByteWithin(fd, exclusive, left) != 0) {
      const int error = errno;
      os::CloseFile(fd);
      if (error == ETIMEDOUT) {
        lock_timed_out_ = true;
        ZAQLogError(u"SimpleFile: the lock on \"%s\" was not granted within %u ms.", path, limit);
      }
      return -1;
    }
    if (creation == os::Creation::kCreateNew || os::SameFile(fd, path)) {
      if (truncate && os::TruncateFile(fd, 0) != 0) {
        os::CloseFile(fd);
        return -1;
      }
      locked_ = true;
      return fd;
    }
    os::CloseFile(fd);
    if (ZAQGetTickCount64() - start >= limit) {
      lock_timed_out_ = true;
      ZAQLogError(u"SimpleFile: \"%s\" was replaced again and again for %u ms.", path, limit);
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

void SimpleFile::Adopt(SimpleFile& other) {
  CloseDescriptor();
  fd_ = other.fd_;
  locked_ = other.locked_;
  other.fd_ = -1;
  other.locked_ = false;
  if (locked_ && !(flags_ & kZAQFileExclusive)) {
    os::UnlockFirstByte(fd_);
    locked_ = false;
  }
}

int32_t SimpleFile::OpenUnique(const char16_t* prefix, std::u16string* name) {
  SimpleFile::Close();
  flags_ = kZAQFileBinary | kZAQFileReadWrite;
  int fd = os::CreateUniqueFile(prefix, name);
  if (fd < 0) return kZAQFileOpenFailed;
  // Held while the file lives, so that a cleanup of left-over files leaves it alone.
  if (os::TryLockFirstByte(fd, true) == 0) locked_ = true;
  fd_ = fd;
  return 0;
}

int32_t SimpleFile::CloseDescriptor() {
  if (fd_ < 0) return 0;
  if (locked_) {
    os::UnlockFirstByte(fd_);
    locked_ = false;
  }
  // The descriptor is gone even when close reports an error; keeping it could close a
  // descriptor that the process reuses meanwhile.
  const bool closed = os::CloseFile(fd_) == 0 || errno == EINTR;
  fd_ = -1;
  if (delete_path_ != nullptr) {
    os::RemoveFile(delete_path_);
    ZAQFree(allocator_, delete_path_);
    delete_path_ = nullptr;
  }
  return closed ? 0 : kZAQFileIoFailed;
}

int32_t SimpleFile::Close() { return CloseDescriptor(); }

int64_t SimpleFile::Read(void* buffer, uint32_t count) {
  if (fd_ < 0) return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  int empty_reads = 0;
  while (done < count) {
    int64_t n = os::ReadSome(fd_, out + done, count - done);
    if (n < 0) return -1;
    if (n == 0) {
      if (++empty_reads == 2) break;
      continue;
    }
    empty_reads = 0;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t SimpleFile::Write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  if (fd_ < 0) return -1;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    int64_t n = os::WriteSome(fd_, in + done, count - done);
    if (n < 0) {
      ZAQLogError(u"Error during file writing. GetLastError() code: %d.", errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t SimpleFile::Seek(int64_t offset, int32_t whence) {
  if (fd_ < 0 || whence < 0 || whence > 2) return -1;
  return os::SeekFile(fd_, offset, whence);
}

int64_t SimpleFile::ReadAt(int64_t offset, void* buffer, uint32_t count) {
  if (fd_ < 0 || offset < 0) return -1;
  return os::ReadAt(fd_, static_cast<uint64_t>(offset), buffer, count);
}

int64_t SimpleFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
  if (fd_ < 0 || offset < 0) return -1;
  return os::WriteAt(fd_, static_cast<uint64_t>(offset), buffer, count);
}

int64_t SimpleFile::SeekDirect(int64_t offset, int32_t whence, void** address) {
  if (address != nullptr) *address = nullptr;
  return SimpleFile::Seek(offset, whence);
}

int32_t SimpleFile::Flush() {
  if (fd_ < 0 || os::SyncFile(fd_) != 0) return kZAQFileIoFailed;
  return 0;
}

int32_t SimpleFile::Truncate(int64_t size) {
  if (fd_ < 0 || size < 0) return kZAQFileIoFailed;
  if (os::SeekFile(fd_, size, 0) < 0) return kZAQFileIoFailed;
  if (os::TruncateFile(fd_, static_cast<uint64_t>(size)) != 0) return kZAQFileIoFailed;
  return 0;
}

bool SimpleFile::IsOpen() { return fd_ >= 0; }

void SimpleFile::Lock() {
  if (fd_ < 0) return;
  os::LockFirstByte(fd_, (flags_ & kZAQFileExclusive) != 0 && !os::IsReadOnly(fd_));
}

void SimpleFile::Unlock() {
  if (fd_ < 0) return;
  os::UnlockFirstByte(fd_);
}

int32_t SimpleFile::IsEmpty() {
  if (fd_ < 0) return 1;
  return os::FileSize(fd_) == 0 ? 1 : 0;
}

// MemMapFile

MemMapFile* MemMapFile::Create(const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  try {
    return new (allocator) MemMapFile(allocator);
  } catch (...) {
    return nullptr;
  }
}

MemMapFile::~MemMapFile() {
  ReleaseView();
  SimpleFile::Close();
}

void MemMapFile::ReleaseView() {
  if (view_ != nullptr) os::Unmap(view_, size_ == 0 ? 1 : size_);
  view_ = nullptr;
  size_ = 0;
  position_ = 0;
}

int32_t MemMapFile::Open(const char16_t* path, uint32_t flags, uint32_t permission) {
  ReleaseView();
  int32_t result = SimpleFile::Open(path, flags, permission);
  if (result != 0) return result;
  const bool writable = (flags & (kZAQFileCreate | kZAQFileTruncate)) != 0 ||
                        (flags & kZAQFileAccessMask) == kZAQFileWrite ||
                        (flags & kZAQFileAccessMask) == kZAQFileReadWrite;
  if (writable) {
    MapWritable();
  } else {
    MapReadOnlyImage();
  }
  return 0;
}

bool MemMapFile::MapReadOnlyImage() {
  if (view_ != nullptr) return true;
  int64_t file_size = os::FileSize(fd_);
  // The view's size is 32-bit; an empty file has nothing to map.
  if (file_size <= 0 || file_size > static_cast<int64_t>(UINT32_MAX)) return false;
  const size_t size = static_cast<size_t>(file_size);
  void* view = os::MapAnonymous(size);
  if (view == nullptr) {
    ZAQLogError(u"MemMapFile: MapViewOfFile failed. Error code: %d.", errno);
    return false;
  }
  auto fail = [&]() {
    os::Unmap(view, size);
    return false;
  };
  if (os::SeekFile(fd_, 0, 0) < 0) {
    ZAQLogError(u"MemMapFile: SetFilePointer failed. Error code: %d.", errno);
    return fail();
  }
  size_t done = 0;
  while (done < size) {
    int64_t n = os::ReadSome(fd_, static_cast<uint8_t*>(view) + done, size - done);
    if (n < 0) {
      ZAQLogError(u"MemMapFile: ReadFile failed. Error code: %d.", errno);
      return fail();
    }
    if (n == 0) return fail();  // the file shrank under us
    done += static_cast<size_t>(n);
  }
  if (os::ProtectReadOnly(view, size) != 0) {
    ZAQLogError(u"MemMapFile: VirtualProtect failed. Error code: %d.", errno);
    return fail();
  }
  view_ = view;
  size_ = size;
  position_ = 0;
  // The private copy serves every access from now on; the file is free for others.
  SimpleFile::Close();
  return true;
}

void MemMapFile::MapWritable() {
  ReleaseView();
  int64_t file_size = os::FileSize(fd_);
  if (file_size <= 0 || file_size > static_cast<int64_t>(UINT32_MAX)) {
    if (file_size != 0) ZAQLogError(u"Error during file mapping. Error code: %d.", EFBIG);
    return;
  }
  void* view = os::MapFile(fd_, static_cast<size_t>(file_size), true);
  if (view == nullptr) {
    ZAQLogError(u"Error during file mapping. Error code: %d.", errno);
    return;
  }
  view_ = view;
  size_ = static_cast<uint64_t>(file_size);
}

int32_t MemMapFile::Close() {
  ReleaseView();
  return SimpleFile::Close();
}

int64_t MemMapFile::Read(void* buffer, uint32_t count) {
  if (!Image()) return SimpleFile::Read(buffer, count);
  if (position_ < 0 || static_cast<uint64_t>(position_) >= size_) return 0;
  uint64_t left = size_ - static_cast<uint64_t>(position_);
  uint64_t n = count < left ? count : left;
  std::memcpy(buffer, static_cast<const uint8_t*>(view_) + position_, n);
  position_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t MemMapFile::Write(const void* buffer, uint32_t count) {
  if (!Image()) return SimpleFile::Write(buffer, count);
  return -1;
}

int64_t MemMapFile::Seek(int64_t offset, int32_t whence) {
  if (!Image()) return SimpleFile::Seek(offset, whence);
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = position_; break;
    case 2: base = static_cast<int64_t>(size_); break;
    default: return -1;
  }
  int64_t target;
  // A position before the start of the image is refused.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  position_ = target;
  return target;
}

int64_t MemMapFile::ReadAt(int64_t offset, void* buffer, uint32_t count) {
  if (!Image()) return SimpleFile::ReadAt(offset, buffer, count);
  return -1;
}

int64_t MemMapFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
  if (!Image()) return SimpleFile::WriteAt(offset, buffer, count);
  return -1;
}

int64_t MemMapFile::SeekDirect(int64_t offset, int32_t whence, void** address) {
  if (address != nullptr) *address = nullptr;
  int64_t position = Seek(offset, whence);
  if (position < 0 || view_ == nullptr || address == nullptr) return position;
  if (static_cast<uint64_t>(position) < size_) {
    *address = static_cast<uint8_t*>(view_) + position;
  }
  return position;
}

int32_t MemMapFile::Truncate(int64_t size) {
  if (!Image()) return SimpleFile::Truncate(size);
  return -1;
}

bool MemMapFile::IsOpen() { return fd_ >= 0 || view_ != nullptr; }

int32_t MemMapFile::IsEmpty() {
  if (!Image()) return SimpleFile::IsEmpty();
  return size_ == 0 ? 1 : 0;
}
