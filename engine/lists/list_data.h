// ZAQListData: the common base of the user lists. A list lives in its solid form from the
// first addition on: one growable buffer that starts with a 40-byte big-endian header and is
// followed by the kind's payload. Blobs come back from the host's storage, so nothing read
// from a loaded buffer is trusted: every offset and length is checked against the total size.
#pragma once

#include <cstdint>

#include "foundation/codec/byte_order.h"
#include "zaq/allocator.h"

namespace lists {

constexpr uint32_t kIPListType = 0x306C7375;
constexpr uint32_t kDNSBLListType = 0x306C7376;
constexpr uint32_t kPhraseListType = 0x306C7377;
constexpr uint32_t kEMailListType = 0x306C7378;

constexpr uint32_t kListHeaderSize = 40;
constexpr uint8_t kListVersion = 3;

// The append-only byte buffer of a list: each reservation appends one block of zero bytes.
// It grows to the smallest multiple of the growth step above the length it needs, so it may
// move; users keep offsets.
class SolidBuffer {
 public:
  static constexpr uint64_t kInitialSize = 4096;
  static constexpr uint64_t kGrowthStep = 4096;

  explicit SolidBuffer(const ZAQAllocator* allocator) : allocator_(allocator) {}
  SolidBuffer(const SolidBuffer&) = delete;
  SolidBuffer& operator=(const SolidBuffer&) = delete;
  ~SolidBuffer() { Free(); }

  // Makes room for `length` more bytes without appending; false on no memory or when the
  // buffer would pass 4 GiB (its sizes are 32-bit in the header).
  bool EnsureRoom(uint64_t length);
  // The offset of `length` appended zero bytes (or of a copy of `bytes`), or -1.
  int64_t Append(const void* bytes, uint64_t length);
  // An empty buffer becomes one block holding a copy of the bytes, in a block of exactly that
  // size: a loaded list never grows, and a read past the blob is a read past the block.
  bool Assign(const void* bytes, uint64_t length);
  void Free();

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  uint64_t used() const { return used_; }
  uint64_t capacity() const { return capacity_; }
  uint32_t blocks() const { return blocks_; }

 private:
  const ZAQAllocator* allocator_;
  unsigned char* data_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t used_ = 0;
  uint32_t blocks_ = 0;
};

// The in-memory copy of the header.
struct ListHeader {
  uint32_t type = 0;
  uint8_t version = 0;
  uint32_t total_size = 0;
  uint32_t payload_offset = 0;
  uint32_t block_count = 0;
  uint8_t check = 0;
  uint8_t flag = 0;
  uint8_t digest[16] = {};
};

class ZAQListData {
 public:
  explicit ZAQListData(const ZAQAllocator* allocator);
  ZAQListData(const ZAQListData&) = delete;
  ZAQListData& operator=(const ZAQListData&) = delete;
  virtual ~ZAQListData();

  // Slot 1: whether SetData may load into this list.
  virtual bool CanSetData() const { return true; }
  // Slot 2: the kind's type code.
  virtual uint32_t GetListType() const { return 0; }
  // Slot 3: finishes the payload before export.
  virtual uint32_t BeforeGetSolidData() { return 0; }
  // Slot 4: checks a loaded payload and rebuilds what the kind keeps outside the buffer. On
  // failure the kind leaves none of that behind.
  virtual uint32_t AfterSetSolidData() { return 0; }

  // Exports the blob; the bytes stay the list's, valid while it lives. Freezes the list.
  uint32_t GetData(unsigned char** data, uint64_t* size);
  // Loads a copy of a blob. A refused blob leaves the list empty and writable.
  uint32_t SetData(const unsigned char* data, uint64_t size);

  bool frozen() const { return frozen_; }
  const ListHeader& header() const { return header_; }
  const ZAQAllocator* allocator() const { return allocator_; }

 protected:
  // Appends `length` zero bytes as one block, making the header block first when the buffer
  // is empty: 0 with the block's offset, 5 frozen, 3 no memory.
  uint32_t Reserve(uint64_t length, uint32_t* offset);
  // Makes sure `length` more bytes (and the header block when none is there yet) can be
  // reserved without a failure, so that a kind can reserve several blocks or none.
  bool EnsureRoom(uint64_t length);

  unsigned char* Data() { return buffer_.data(); }
  const unsigned char* Data() const { return buffer_.data(); }
  bool HasBuffer() const { return buffer_.data() != nullptr && buffer_.used() != 0; }
  // The end of the bytes that may be read: the header's total size.
  uint64_t TotalSize() const { return header_.total_size; }
  // Whether [offset, offset + length) lies within the total size (64-bit arithmetic).
  bool InBounds(uint64_t offset, uint64_t length) const {
    return HasBuffer() && offset <= TotalSize() && length <= TotalSize() - offset;
  }
  // The header's block count read as the kinds do: 0 and 1 mean an empty payload.
  bool PayloadEmpty() const { return header_.block_count <= 1; }

  // Little-endian payload integers; the caller has checked the bounds.
  uint32_t ReadU32(uint64_t offset) const { return zaq::ReadLE32(buffer_.data() + offset); }
  void WriteU32(uint64_t offset, uint32_t value) { zaq::WriteLE32(buffer_.data() + offset, value); }

 private:
  void MakeHeaderBlock();
  void Drop();

  bool frozen_ = false;
  SolidBuffer buffer_;
  const ZAQAllocator* allocator_;
  ListHeader header_;
};

}  // namespace lists
