// The byte-stream interface that storages read and write through, whatever holds the bytes.
// The order of the virtual operations is shared with other libraries' implementations and
// must not change.
#pragma once

#include <cstdint>

// Open flags (the C runtime's values).
enum ZAQFileOpenFlags : uint32_t {
  kZAQFileRead = 0x0,
  kZAQFileWrite = 0x1,
  kZAQFileReadWrite = 0x2,
  kZAQFileAccessMask = 0xF,
  kZAQFileRandomAccess = 0x10,
  kZAQFileSequentialScan = 0x20,
  kZAQFileDeleteOnClose = 0x40,
  kZAQFileCreate = 0x100,
  kZAQFileTruncate = 0x200,
  kZAQFileExclusive = 0x400,
  kZAQFileBinary = 0x8000,
  kZAQFileExecute = 0x20000000,
};

// Result codes of Open and of Close, Flush and Truncate.
constexpr int32_t kZAQFileOpenFailed = 22;
constexpr int32_t kZAQFileIoFailed = 14;

class IFile {
 public:
  virtual ~IFile() = default;
  virtual int32_t Open(const char16_t* path, uint32_t flags, uint32_t permission) = 0;
  virtual int32_t Close() = 0;
  virtual int64_t Read(void* buffer, uint32_t count) = 0;
  virtual int64_t Write(const void* buffer, uint32_t count) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual int64_t Seek(int64_t offset, int32_t whence) = 0;
  virtual int64_t ReadAt(int64_t offset, void* buffer, uint32_t count) = 0;
  virtual int64_t WriteAt(int64_t offset, const void* buffer, uint32_t count) = 0;
  // As Seek; *address receives the byte at the new position when the bytes are in memory.
  virtual int64_t SeekDirect(int64_t offset, int32_t whence, void** address) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t Truncate(int64_t size) = 0;
  virtual bool IsOpen() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual int32_t IsEmpty() = 0;
};
