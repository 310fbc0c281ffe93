#include "foundation/containers/unique_strings_buffer.h"

#include <cstring>
#include <limits>

#include "foundation/core/errors.h"

const char* UniqueStringsBuffer::ThisStringsHashKeysAccessor::KeyText(int64_t handle) const {
  if (handle < 0 || static_cast<uint64_t>(handle) >= m_buffer->m_used_size) return nullptr;
  return m_buffer->m_pool + handle;
}

int64_t UniqueStringsBuffer::ThisStringsHashKeysAccessor::KeyHandle(const char* text) const {
  const char* pool = m_buffer->m_pool;
  if (pool == nullptr || text == nullptr) return -1;
  auto t = reinterpret_cast<uintptr_t>(text), p = reinterpret_cast<uintptr_t>(pool);
  if (t < p || t - p >= m_buffer->m_used_size) return -1;
  return static_cast<int64_t>(t - p);
}

// The hash is built before its accessor is (members in order); it only stores the accessor's
// address until the first Insert.
UniqueStringsBuffer::UniqueStringsBuffer(const ZAQAllocator* allocator,
                                         StringsHash::CompareFunction compare, uint32_t bits,
                                         uint64_t initial_size)
    : m_initial_size(initial_size),
      m_allocator(ZAQResolveAllocator(allocator)),
      m_hash(m_allocator, bits, &m_accessor, compare),
      m_accessor(this) {
  if (AppendBytes(kSentinel, sizeof kSentinel) < 0) {
    // The hash's destructor frees its table.
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

UniqueStringsBuffer::~UniqueStringsBuffer() {
  m_hash.Free();
  FreePool();
}

int64_t UniqueStringsBuffer::AppendBytes(const void* bytes, uint64_t length) {
  if (length > std::numeric_limits<uint64_t>::max() / 2 - m_used_size - m_growth_step) {
    return -1;
  }
  // Bytes from the pool itself are found again after it moves.
  const char* source = static_cast<const char*>(bytes);
  int64_t own_offset = -1;
  if (source != nullptr && m_pool != nullptr && source >= m_pool &&
      source < m_pool + m_pool_capacity) {
    own_offset = source - m_pool;
  }
  if (m_pool == nullptr) {
    uint64_t size =
        length < m_initial_size ? m_initial_size : m_growth_step * (length / m_growth_step + 1);
    auto* pool = static_cast<char*>(ZAQCalloc(m_allocator, size));
    if (pool == nullptr) return -1;
    m_pool = pool;
    m_pool_capacity = size;
  } else if (m_used_size + length > m_pool_capacity) {
    uint64_t size = m_growth_step * ((m_used_size + length) / m_growth_step + 1);
    auto* pool = static_cast<char*>(ZAQRealloc(m_allocator, m_pool, size));
    if (pool == nullptr) return -1;
    std::memset(pool + m_pool_capacity, 0, size - m_pool_capacity);
    m_pool = pool;
    m_pool_capacity = size;
  }
  if (own_offset >= 0) source = m_pool + own_offset;
  const uint64_t offset = m_used_size;
  if (length != 0) {
    if (source != nullptr) {
      std::memmove(m_pool + offset, source, length);
    } else {
      std::memset(m_pool + offset, 0, length);
    }
  }
  m_used_size += length;
  ++m_string_count;
  return static_cast<int64_t>(offset);
}

int64_t UniqueStringsBuffer::Append(const char* text) {
  return AppendBytes(text, std::strlen(text) + 1);
}

int64_t UniqueStringsBuffer::Add(const char* text, int64_t value) {
  if (text == nullptr) return -1;
  const uint32_t bucket = m_hash.BucketOf(text);
  int64_t offset;
  if (m_hash.FindNthIn(bucket, text, 0, &offset, nullptr)) return offset;
  return AddNew(bucket, text, value);
}

int64_t UniqueStringsBuffer::AddNew(uint32_t bucket, const char* text, int64_t value) {
  const uint64_t used = m_used_size, count = m_string_count;
  const int64_t offset = Append(text);
  if (offset < 0) return -1;
  if (m_hash.InsertIn(bucket, m_pool + offset, value) == 0) {
    // Undo the append so that the pool holds only indexed strings.
    std::memset(m_pool + used, 0, m_used_size - used);
    m_used_size = used;
    m_string_count = count;
    return -1;
  }
  return offset;
}

int64_t UniqueStringsBuffer::Set(const char* text, int64_t value) {
  if (text == nullptr) return -1;
  const uint32_t bucket = m_hash.BucketOf(text);
  int64_t offset;
  if (m_hash.FindNthIn(bucket, text, 0, &offset, nullptr)) {
    m_hash.Update(text, value);
    return offset;
  }
  return AddNew(bucket, text, value);
}

bool UniqueStringsBuffer::Find(const char* text, int64_t* offset, int64_t* value) const {
  return m_hash.FindNth(text, 0, offset, value);
}

bool UniqueStringsBuffer::Remove(const char* text) {
  bool removed = false;
  while (m_hash.Remove(text) != 0) removed = true;
  return removed;
}

uint32_t UniqueStringsBuffer::Clear() {
  // The sentinel alone (nothing was added since the last Clear): already as Clear leaves it.
  if (m_pool != nullptr && m_string_count == 1 && m_used_size == sizeof kSentinel &&
      m_pool_capacity <= m_keep_limit && m_hash.Empty()) {
    return ZAQ_OK;
  }
  try {
    m_hash.Reset();
  } catch (const ZAQErrorException&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (m_pool_capacity > m_keep_limit) {
    FreePool();
  } else if (m_pool != nullptr) {
    std::memset(m_pool, 0, m_used_size);
    m_used_size = 0;
    m_string_count = 0;
  }
  return AppendBytes(kSentinel, sizeof kSentinel) < 0 ? ZAQ_ERROR_NO_MEMORY : ZAQ_OK;
}

bool UniqueStringsBuffer::CopyFrom(const UniqueStringsBuffer& other) {
  if (m_pool == nullptr || other.m_pool == nullptr || m_string_count != 1 ||
      m_used_size != sizeof kSentinel || other.m_used_size < m_used_size ||
      m_hash.bits() != other.m_hash.bits()) {
    return false;
  }
  if (other.m_used_size > m_pool_capacity) {
    const uint64_t size = m_growth_step * (other.m_used_size / m_growth_step + 1);
    auto* pool = static_cast<char*>(ZAQRealloc(m_allocator, m_pool, size));
    if (pool == nullptr) return false;
    std::memset(pool + m_pool_capacity, 0, size - m_pool_capacity);
    m_pool = pool;
    m_pool_capacity = size;
  }
  if (!m_hash.CopyFrom(other.m_hash)) return false;
  // The keys are offsets: the pool's bytes go over as they are.
  std::memcpy(m_pool, other.m_pool, other.m_used_size);
  m_used_size = other.m_used_size;
  m_string_count = other.m_string_count;
  return true;
}

uint32_t UniqueStringsBuffer::ClearAndCopy(const UniqueStringsBuffer& other, bool* copied) {
  *copied = false;
  // The state Clear would keep the pool in, and what CopyFrom would then take.
  if (m_pool == nullptr || m_pool_capacity > m_keep_limit || other.m_pool == nullptr ||
      other.m_used_size < sizeof kSentinel || m_hash.bits() != other.m_hash.bits()) {
    const uint32_t code = Clear();
    if (code == 0) *copied = CopyFrom(other);
    return code;
  }
  if (other.m_used_size > m_pool_capacity) {
    const uint64_t size = m_growth_step * (other.m_used_size / m_growth_step + 1);
    auto* pool = static_cast<char*>(ZAQRealloc(m_allocator, m_pool, size));
    if (pool == nullptr) return Clear();
    std::memset(pool + m_pool_capacity, 0, size - m_pool_capacity);
    m_pool = pool;
    m_pool_capacity = size;
  }
  if (!m_hash.AssignFrom(other.m_hash)) return Clear();
  // The keys are offsets: the pool's bytes go over as they are, and the bytes past them are
  // zero again, as Clear leaves them.
  std::memcpy(m_pool, other.m_pool, other.m_used_size);
  if (m_used_size > other.m_used_size) std::memset(m_pool + other.m_used_size, 0, m_used_size - other.m_used_size);
  m_used_size = other.m_used_size;
  m_string_count = other.m_string_count;
  *copied = true;
  return ZAQ_OK;
}

void UniqueStringsBuffer::FreePool() {
  if (m_pool != nullptr) ZAQFree(m_allocator, m_pool);
  m_pool = nullptr;
  m_pool_capacity = 0;
  m_used_size = 0;
  m_string_count = 0;
}

const char* UniqueStringsBuffer::Item(int64_t offset) const {
  if (offset < 0 || static_cast<uint64_t>(offset) >= m_used_size) return nullptr;
  return m_pool + offset;
}
