// A file whose content is a growable byte array in memory: the update compiler builds each
// base, and each trial compile of one item, on it without touching the disk.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/files/ifile.h"
#include "zaq/allocator.h"

namespace ostrel {

class OstrelBuffer : public IFile {
 public:
  explicit OstrelBuffer(const ZAQAllocator* allocator = nullptr);
  ~OstrelBuffer() override;
  OstrelBuffer(const OstrelBuffer&) = delete;
  OstrelBuffer& operator=(const OstrelBuffer&) = delete;

  int32_t Open(const char16_t* path, uint32_t flags, uint32_t permission) override;
  int32_t Close() override { return 0; }
  int64_t Read(void* buffer, uint32_t count) override;
  // Grows the content to position + count when needed (zero filled); 0 when it cannot.
  int64_t Write(const void* buffer, uint32_t count) override;
  // whence 0, 1, 2; any other: -1.
  int64_t Seek(int64_t offset, int32_t whence) override;
  int64_t ReadAt(int64_t offset, void* buffer, uint32_t count) override;
  // Inserts the bytes at the offset, moving the rest up; -1 when it cannot grow.
  int64_t WriteAt(int64_t offset, const void* buffer, uint32_t count) override;
  int64_t SeekDirect(int64_t offset, int32_t whence, void** address) override;
  int32_t Flush() override { return 0; }
  // Sets the size (zero filled) and the position to it; 1.
  int32_t Truncate(int64_t size) override;
  bool IsOpen() override { return true; }
  void Lock() override {}
  void Unlock() override {}
  int32_t IsEmpty() override { return m_size == 0 ? 1 : 0; }

  const uint8_t* data() const { return m_data; }
  uint64_t size() const { return m_size; }
  uint64_t position() const { return m_position; }

 private:
  bool Reserve(uint64_t size);
  uint8_t* Bytes() { return m_data; }

  const ZAQAllocator* m_allocator;
  uint8_t m_inline[256];
  uint8_t* m_data = m_inline;
  uint64_t m_size = 0;
  uint64_t m_capacity = sizeof(m_inline);
  uint64_t m_position = 0;
  uint32_t m_mode = 0;  // kept, not used
};

}  // namespace ostrel
