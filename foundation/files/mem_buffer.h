// A file over a caller's memory block: never grows, never reads or writes past the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/files/ifile.h"
#include "zaq/allocator.h"

class MemBuffer : public IFile {
 public:
  // Over (data, size), not owned; null when the allocation fails.
  static MemBuffer* Create(const ZAQAllocator* allocator, void* data, uint64_t size);

  MemBuffer(const ZAQAllocator* allocator, void* data, uint64_t size)
      : allocator_(allocator), data_(static_cast<uint8_t*>(data)), size_(data ? size : 0) {}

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

  int64_t position() const { return position_; }
  const ZAQAllocator* allocator() const { return allocator_; }

 private:
  const ZAQAllocator* allocator_;
  uint8_t* data_;
  int64_t position_ = 0;
  uint64_t size_;
  uint32_t flags_ = 0;
};
