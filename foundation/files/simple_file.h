// Files on disk: SimpleFile reads and writes through a descriptor; MemMapFile can also show
// the whole file as memory, and for a file opened without write access it keeps a private
// read-only copy so that the file on disk is not held open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/files/ifile.h"
#include "foundation/platform/fs.h"
#include "zaq/allocator.h"

class SimpleFile : public IFile {
 public:
  // A closed object from the allocator, or null; destroy with ZAQDelete(allocator, file).
  static SimpleFile* Create(const ZAQAllocator* allocator);

  explicit SimpleFile(const ZAQAllocator* allocator);
  ~SimpleFile() override;
  SimpleFile(const SimpleFile&) = delete;
  SimpleFile& operator=(const SimpleFile&) = delete;

  int32_t Open(const char16_t* path, uint32_t flags, uint32_t permission) override;
  int32_t Close() override;
  int64_t Read(void* buffer, uint32_t count) override;
  int64_t Write(const void* buffer, uint32_t count) override;
  int64_t Seek(int64_t offset, int32_t whence) override;
  int64_t ReadAt(int64_t offset, void* buffer, uint32_t count) override;
  int64_t WriteAt(int64_t offset, const void* buffer, uint32_t count) override;
  int64_t SeekDirect(int64_t offset, int32_t whence, void** address) override;
  int32_t Flush() override;
  int32_t Truncate(int64_t size) override;
  bool IsOpen() override;
  void Lock() override;
  void Unlock() override;
  int32_t IsEmpty() override;

  // Creates prefix + 6 unpredictable characters exclusively (owner-only) and opens it for
  // reading and writing; *name gets the full path. 0, or 22.
  int32_t OpenUnique(const char16_t* prefix, std::u16string* name);

  // Takes over the other object's descriptor (and its lock when this object's flags ask for
  // one), closing its own first.
  void Adopt(SimpleFile& other);

  // The exclusive open's wait for its lock; after it the open fails. Each object has its own,
  // so that a library waits as long as its loader context's setting says.
  static constexpr uint32_t kDefaultLockWaitMs = 10000;
  void SetLockWait(uint32_t wait_ms) { lock_wait_ms_ = wait_ms; }
  // The last open failed because the lock was not granted in time.
  bool lock_timed_out() const { return lock_timed_out_; }

  int descriptor() const { return fd_; }
  uint32_t flags() const { return flags_; }

 protected:
  int32_t CloseDescriptor();
  int OpenLocked(const char16_t* path, zaq::os::Access access, zaq::os::Creation creation);

  const ZAQAllocator* allocator_;
  int fd_ = -1;
  uint32_t flags_ = 0;
  bool locked_ = false;
  bool lock_timed_out_ = false;
  uint32_t lock_wait_ms_ = kDefaultLockWaitMs;
  char16_t* delete_path_ = nullptr;  // set with kZAQFileDeleteOnClose
};

class MemMapFile : public SimpleFile {
 public:
  static MemMapFile* Create(const ZAQAllocator* allocator);

  explicit MemMapFile(const ZAQAllocator* allocator) : SimpleFile(allocator) {}
  ~MemMapFile() override;

  int32_t Open(const char16_t* path, uint32_t flags, uint32_t permission) override;
  int32_t Close() override;
  int64_t Read(void* buffer, uint32_t count) override;
  int64_t Write(const void* buffer, uint32_t count) override;
  int64_t Seek(int64_t offset, int32_t whence) override;
  int64_t ReadAt(int64_t offset, void* buffer, uint32_t count) override;
  int64_t WriteAt(int64_t offset, const void* buffer, uint32_t count) override;
  int64_t SeekDirect(int64_t offset, int32_t whence, void** address) override;
  int32_t Truncate(int64_t size) override;
  bool IsOpen() override;
  int32_t IsEmpty() override;

  // The view and its size; null while nothing is mapped.
  const void* view() const { return view_; }
  uint64_t view_size() const { return size_; }

 private:
  bool Image() const { return fd_ < 0 && view_ != nullptr; }
  bool MapReadOnlyImage();
  void MapWritable();
  void ReleaseView();

  void* view_ = nullptr;
  int64_t position_ = 0;
  uint64_t size_ = 0;
};
