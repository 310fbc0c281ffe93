// The section kinds of a signature base: the frame every kind shares (the checked 24-byte
// header) and the MD5 digest sections.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/imq.h"

namespace imq {

constexpr int kAccessRead = 1;
constexpr int kAccessWrite = 2;

// Header fields, big-endian.
void WriteSectionHeader(uint8_t* data, uint32_t count, const uint8_t* payload, uint64_t payload_size);

class SectionFrame : public IMQAbstractSection {
 public:
  SectionFrame(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access)
      : allocator_(allocator), storage_(storage), id_(id), access_(access) {}

  int Load(int open_structures) override;
  int UpdateHeader() override { return 0; }
  int CreateEmpty() override;
  int Search(const IMQSignatureItem*, bool* found, IMQSignatureItem*, bool) override {
    if (found != nullptr) *found = false;
    return kImqMissing;
  }
  int Compile(IMQAbstractSection*) override { return kImqMissing; }
  bool IsLoaded() override;
  int GetId(uint32_t* out) override;
  int SetConfig(const IMQConfig*) override { return 0; }

  const ZAQAllocator* allocator() const { return allocator_; }
  fstorage* storage() const { return storage_; }

 protected:
  // Finds the section, loads its data and checks the header and the payload's digest.
  int LoadAndVerify();
  bool CanRead() const { return (access_ & kAccessRead) != 0; }
  bool CanWrite() const { return (access_ & kAccessWrite) != 0; }
  // The section's data as a buffer the section owns, so that it may be written in place.
  uint8_t* OwnedData();

  const ZAQAllocator* allocator_;
  fstorage* storage_;
  uint32_t id_;
  fstorage_section* section_ = nullptr;
  int access_;
  uint8_t* payload_ = nullptr;
  uint64_t payload_size_ = 0;
};

// A set of 16-byte digests, sorted and unique once compiled, searched in place.
class IMQBaseMD5Section : public SectionFrame {
 public:
  using SectionFrame::SectionFrame;

  int Load(int open_structures) override;
  int UpdateHeader() override;
  int Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool sorted) override;
  int Compile(IMQAbstractSection* update) override;
  bool IsLoaded() override { return SectionFrame::IsLoaded() && digests_ != nullptr; }

  int Append(const uint8_t* digests, uint32_t count);
  int Sort();
  // removals and additions: up to 63 sections each.
  int Merge(IMQBaseMD5Section* const* removals, uint32_t removal_count, IMQBaseMD5Section* const* additions,
            uint32_t addition_count);
  int IsSorted(bool* out);
  int Find(const uint8_t key[16], bool* found, bool sorted);

  uint32_t count() const { return count_; }
  const uint8_t* digests() const { return digests_; }

 private:
  // Points the digests at the payload of the current data.
  void Refresh();

  const uint8_t* digests_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace imq
