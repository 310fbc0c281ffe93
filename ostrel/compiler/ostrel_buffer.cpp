#include "ostrel/compiler/ostrel_buffer.h"

#include <cstring>

#include "foundation/core/memory.h"

namespace ostrel {

OstrelBuffer::OstrelBuffer(const ZAQAllocator* allocator)
    : m_allocator(ZAQResolveAllocator(allocator)) {}

OstrelBuffer::~OstrelBuffer() {
  if (m_data != m_inline) ZAQFree(m_allocator, m_data);
}

int32_t OstrelBuffer::Open(const char16_t*, uint32_t flags, uint32_t) {
  m_mode = flags;
  return 0;
}

bool OstrelBuffer::Reserve(uint64_t size) {
  if (size <= m_capacity) return true;
  uint64_t capacity = m_capacity + m_capacity / 2;
  if (capacity < size) capacity = size;
  auto* grown = static_cast<uint8_t*>(ZAQMalloc(m_allocator, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  if (m_size != 0) std::memcpy(grown, m_data, static_cast<size_t>(m_size));
  if (m_data != m_inline) ZAQFree(m_allocator, m_data);
  m_data = grown;
  m_capacity = capacity;
  return true;
}

int64_t OstrelBuffer::Read(void* buffer, uint32_t count) {
  if (m_position >= m_size) return 0;
  uint64_t n = m_size - m_position < count ? m_size - m_position : count;
  std::memcpy(buffer, m_data + m_position, static_cast<size_t>(n));
  m_position += n;
  return static_cast<int64_t>(n);
}

int64_t OstrelBuffer::Write(const void* buffer, uint32_t count) {
  const uint64_t end = m_position + count;
  if (end >= m_size) {
    if (!Reserve(end)) return 0;
    if (end > m_size) std::memset(m_data + m_size, 0, static_cast<size_t>(end - m_size));
    m_size = end;
  }
  if (count != 0) std::memcpy(m_data + m_position, buffer, count);
  m_position = end;
  return count;
}

int64_t OstrelBuffer::Seek(int64_t offset, int32_t whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(m_position); break;
    case 2: base = static_cast<int64_t>(m_size); break;
    default: return -1;
  }
  const int64_t target = base + offset;
  if (target < 0) return -1;
  m_position = static_cast<uint64_t>(target);
  return target;
}

int64_t OstrelBuffer::ReadAt(int64_t offset, void* buffer, uint32_t count) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= m_size) return 0;
  uint64_t left = m_size - static_cast<uint64_t>(offset);
  uint64_t n = left < count ? left : count;
  std::memcpy(buffer, m_data + offset, static_cast<size_t>(n));
  return static_cast<int64_t>(n);
}

int64_t OstrelBuffer::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
  if (offset < 0) return -1;
  const uint64_t at = static_cast<uint64_t>(offset);
  const uint64_t old_size = m_size;
  // An offset past the end inserts after a zero-filled gap.
  const uint64_t grown = (at > old_size ? at : old_size) + count;
  if (!Reserve(grown)) return -1;
  if (at > old_size) {
    std::memset(m_data + old_size, 0, static_cast<size_t>(at - old_size));
  } else if (old_size > at) {
    std::memmove(m_data + at + count, m_data + at, static_cast<size_t>(old_size - at));
  }
  if (count != 0) std::memcpy(m_data + at, buffer, count);
  m_size = grown;
  return count;
}

int64_t OstrelBuffer::SeekDirect(int64_t offset, int32_t whence, void** address) {
  int64_t r = Seek(offset, whence);
  if (r >= 0 && address != nullptr) *address = m_data + m_position;
  return r;
}

int32_t OstrelBuffer::Truncate(int64_t size) {
  if (size < 0) return 0;
  const uint64_t n = static_cast<uint64_t>(size);
  if (n > m_size) {
    if (!Reserve(n)) return 0;
    std::memset(m_data + m_size, 0, static_cast<size_t>(n - m_size));
  }
  m_size = n;
  m_position = n;
  return 1;
}

}  // namespace ostrel
