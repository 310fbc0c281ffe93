#include "foundation/files/mem_buffer.h"

#include <cstring>
#include <new>

#include "foundation/core/memory.h"

MemBuffer* MemBuffer::Create(const ZAQAllocator* allocator, void* data, uint64_t size) {
  allocator = ZAQResolveAllocator(allocator);
  try {
    return new (allocator) MemBuffer(allocator, data, size);
  } catch (...) {
    return nullptr;
  }
}

int32_t MemBuffer::Open(const char16_t*, uint32_t flags, uint32_t) {
  flags_ = flags;
  return 0;
}

int32_t MemBuffer::Close() { return 0; }

int64_t MemBuffer::Read(void* buffer, uint32_t count) {
  if (data_ == nullptr || position_ < 0 || static_cast<uint64_t>(position_) >= size_) return 0;
  uint64_t left = size_ - static_cast<uint64_t>(position_);
  uint64_t n = count < left ? count : left;
  std::memcpy(buffer, data_ + position_, n);
  position_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t MemBuffer::Write(const void* buffer, uint32_t count) {
  if (data_ == nullptr) return -1;
  if (position_ < 0 || static_cast<uint64_t>(position_) >= size_) return 0;
  uint64_t left = size_ - static_cast<uint64_t>(position_);
  uint64_t n = count < left ? count : left;
  std::memcpy(data_ + position_, buffer, n);
  position_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t MemBuffer::Seek(int64_t offset, int32_t whence) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = position_; break;
    case 2: base = static_cast<int64_t>(size_); break;
    default: return -1;
  }
  int64_t target;
  // Past the end is allowed (reads there give 0 bytes); before the start is refused.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  position_ = target;
  return target;
}

int64_t MemBuffer::ReadAt(int64_t, void*, uint32_t) { return -1; }
int64_t MemBuffer::WriteAt(int64_t, const void*, uint32_t) { return -1; }

int64_t MemBuffer::SeekDirect(int64_t offset, int32_t whence, void** address) {
  if (address != nullptr) *address = nullptr;
  int64_t position = Seek(offset, whence);
  if (position >= 0 && address != nullptr && data_ != nullptr &&
      static_cast<uint64_t>(position) < size_) {
    *address = data_ + position;
  }
  return position;
}

int32_t MemBuffer::Flush() { return 1; }

int32_t MemBuffer::Truncate(int64_t size) {
  if (data_ == nullptr || size < 0 || static_cast<uint64_t>(size) >= size_) return 0;
  std::memset(data_ + size, 0, size_ - static_cast<uint64_t>(size));
  return 1;
}

bool MemBuffer::IsOpen() { return data_ != nullptr; }
void MemBuffer::Lock() {}
void MemBuffer::Unlock() {}
int32_t MemBuffer::IsEmpty() { return (data_ == nullptr || size_ == 0) ? 1 : 0; }
