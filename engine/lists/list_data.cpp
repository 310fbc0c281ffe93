#include "engine/lists/list_data.h"

#include <cstring>
#include <limits>

#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

namespace lists {

namespace {

constexpr uint64_t kMaxSolidSize = std::numeric_limits<uint32_t>::max();

}  // namespace

bool SolidBuffer::EnsureRoom(uint64_t length) {
  if (length > kMaxSolidSize || used_ > kMaxSolidSize - length) return false;
  const uint64_t needed = used_ + length;
  if (data_ != nullptr && needed <= capacity_) return true;
  uint64_t size = data_ == nullptr && needed < kInitialSize
                      ? kInitialSize
                      : kGrowthStep * (needed / kGrowthStep + 1);
  auto* grown = static_cast<unsigned char*>(ZAQRealloc(allocator_, data_, size));
  if (grown == nullptr) return false;
  std::memset(grown + capacity_, 0, size - capacity_);
  data_ = grown;
  capacity_ = size;
  return true;
}

int64_t SolidBuffer::Append(const void* bytes, uint64_t length) {
  if (!EnsureRoom(length)) return -1;
  const uint64_t offset = used_;
  if (bytes != nullptr && length != 0) std::memcpy(data_ + offset, bytes, length);
  used_ += length;
  ++blocks_;
  return static_cast<int64_t>(offset);
}

bool SolidBuffer::Assign(const void* bytes, uint64_t length) {
  if (data_ != nullptr || length == 0 || length > kMaxSolidSize) return false;
  data_ = static_cast<unsigned char*>(ZAQMalloc(allocator_, length));
  if (data_ == nullptr) return false;
  std::memcpy(data_, bytes, length);
  capacity_ = used_ = length;
  blocks_ = 1;
  return true;
}

void SolidBuffer::Free() {
  if (data_ != nullptr) ZAQFree(allocator_, data_);
  data_ = nullptr;
  capacity_ = used_ = 0;
  blocks_ = 0;
}

ZAQListData::ZAQListData(const ZAQAllocator* allocator)
    : buffer_(allocator), allocator_(allocator) {}

ZAQListData::~ZAQListData() = default;

bool ZAQListData::EnsureRoom(uint64_t length) {
  const uint64_t header = buffer_.blocks() == 0 ? kListHeaderSize : 0;
  return length <= kMaxSolidSize && buffer_.EnsureRoom(length + header);
}

void ZAQListData::MakeHeaderBlock() {
  header_ = ListHeader{};
  header_.type = GetListType();
  header_.version = kListVersion;
  header_.check = 1;
  header_.flag = 1;
  buffer_.Append(nullptr, kListHeaderSize);
  header_.payload_offset = kListHeaderSize;
  header_.total_size = kListHeaderSize;
  header_.block_count = 1;
}

uint32_t ZAQListData::Reserve(uint64_t length, uint32_t* offset) {
  if (frozen_) return ZAQ_ERROR_WRITE;
  if (!EnsureRoom(length)) return ZAQ_ERROR_NO_MEMORY;
  if (buffer_.blocks() == 0) MakeHeaderBlock();
  const int64_t at = buffer_.Append(nullptr, length);
  if (at < 0) return ZAQ_ERROR_NO_MEMORY;
  header_.total_size = static_cast<uint32_t>(buffer_.used());
  header_.block_count = buffer_.blocks();
  if (offset != nullptr) *offset = static_cast<uint32_t>(at);
  return ZAQ_OK;
}

uint32_t ZAQListData::GetData(unsigned char** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (uint32_t code = BeforeGetSolidData(); code != 0) return code;
  if (frozen_) {
    // Exported or loaded already: the bytes are final.
    *data = buffer_.data();
    *size = buffer_.used();
    return buffer_.data() != nullptr ? ZAQ_OK : ZAQ_ERROR_WRITE;
  }
  if (buffer_.blocks() == 0) {
    if (!EnsureRoom(0)) return ZAQ_ERROR_NO_MEMORY;
    MakeHeaderBlock();
  }
  unsigned char* p = buffer_.data();
  MD5Digest(p + header_.payload_offset, header_.total_size - header_.payload_offset,
            header_.digest);
  std::memset(p, 0, kListHeaderSize);
  zaq::WriteBE32(p, header_.type);
  p[4] = header_.version;
  zaq::WriteBE32(p + 5, header_.total_size);
  zaq::WriteBE32(p + 9, header_.payload_offset);
  zaq::WriteBE32(p + 13, header_.block_count);
  p[17] = header_.check;
  p[18] = header_.flag;
  std::memcpy(p + 19, header_.digest, sizeof header_.digest);
  *data = p;
  *size = buffer_.used();
  frozen_ = true;
  return ZAQ_OK;
}

void ZAQListData::Drop() {
  buffer_.Free();
  header_ = ListHeader{};
}

uint32_t ZAQListData::SetData(const unsigned char* data, uint64_t size) {
  if (data == nullptr || size < kListHeaderSize) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (frozen_) return ZAQ_ERROR_WRITE;
  if (!CanSetData()) return ZAQ_ERROR_INTERNAL;
  if (buffer_.used() != 0) return ZAQ_ERROR_WRITE;
  if (!buffer_.Assign(data, size)) return ZAQ_ERROR_NO_MEMORY;
  const unsigned char* p = buffer_.data();
  header_.type = zaq::ReadBE32(p);
  header_.version = p[4];
  header_.total_size = zaq::ReadBE32(p + 5);
  header_.payload_offset = zaq::ReadBE32(p + 9);
  header_.block_count = zaq::ReadBE32(p + 13);
  header_.check = p[17];
  header_.flag = p[18];
  std::memcpy(header_.digest, p + 19, sizeof header_.digest);
  // The total size must not promise more bytes than were handed in.
  bool ok = header_.type == GetListType() && header_.version == kListVersion &&
            header_.total_size >= kListHeaderSize && header_.payload_offset >= kListHeaderSize &&
            header_.total_size >= header_.payload_offset && header_.total_size <= size &&
            header_.check == 1;
  if (ok) {
    unsigned char digest[kMD5DigestSize];
    MD5Digest(p + header_.payload_offset, header_.total_size - header_.payload_offset, digest);
    ok = std::memcmp(digest, header_.digest, sizeof digest) == 0;
  }
  if (!ok) {
    Drop();
    return ZAQ_ERROR_INVALID_DATA;
  }
  if (uint32_t code = AfterSetSolidData(); code != 0) {
    Drop();
    return code;
  }
  frozen_ = true;
  return ZAQ_OK;
}

}  // namespace lists
