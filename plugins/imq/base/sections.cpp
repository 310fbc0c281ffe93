#include "plugins/imq/base/sections.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"

namespace imq {
namespace {

constexpr size_t kDigest = 16;
constexpr uint32_t kMaxMergeLists = 64;

bool Less(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kDigest) < 0; }

// The digests of a section as sorted 16-byte records.
struct Digest {
  uint8_t bytes[kDigest];
  bool operator<(const Digest& o) const { return std::memcmp(bytes, o.bytes, kDigest) < 0; }
  bool operator==(const Digest& o) const { return std::memcmp(bytes, o.bytes, kDigest) == 0; }
};

std::vector<Digest, StdAllocator<Digest>> SortedCopy(const ZAQAllocator* allocator, const uint8_t* digests,
                                                     uint32_t count) {
  std::vector<Digest, StdAllocator<Digest>> out{StdAllocator<Digest>(allocator)};
  out.resize(count);
  if (count > 0) std::memcpy(out.data(), digests, size_t{count} * kDigest);
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void WriteSectionHeader(uint8_t* data, uint32_t count, const uint8_t* payload, uint64_t payload_size) {
  zaq::WriteBE32(data, kImqSectionMagic);
  zaq::WriteBE32(data + 4, count);
  MD5Digest(payload, static_cast<uint32_t>(payload_size), data + 8);
}

int SectionFrame::LoadAndVerify() {
  if (id_ == 0) return kImqInvalidArgument;
  if (!CanRead()) return kImqNoReadAccess;
  if (storage_ == nullptr) return kImqMissing;
  fstorage_section* section = fstorage_get_section(storage_, id_);
  if (section == nullptr) return kImqSectionAbsent;
  const uint64_t size = fstorage_section_size(section);
  const uint8_t* data = fstorage_section_data(section);
  if (data == nullptr && size > 0) return kImqStorageSection;
  section_ = section;
  if (data == nullptr || size < kImqSectionHeaderSize) {
    ZAQLogError(u"Section 0x%x is shorter than its header. Data corrupted.", id_);
    return kImqMissing;
  }
  if (zaq::ReadBE32(data) != kImqSectionMagic) {
    ZAQLogError(u"Wrong magic number for section 0x%x. Data corrupted.", id_);
    return kImqMissing;
  }
  uint8_t digest[kDigest];
  MD5Digest(data + kImqSectionHeaderSize, static_cast<uint32_t>(size - kImqSectionHeaderSize), digest);
  if (std::memcmp(digest, data + 8, kDigest) != 0) {
    ZAQLogError(u"Invalid md5 checksum for data in section 0x%x. Data corrupted", id_);
    return kImqMissing;
  }
  return 0;
}

int SectionFrame::Load(int) {
  payload_ = nullptr;
  payload_size_ = 0;
  if (!CanRead()) return kImqNoReadAccess;
  const int verified = LoadAndVerify();
  if (verified != 0) return verified;
  uint8_t* data = fstorage_section_data(section_);
  const uint64_t size = fstorage_section_size(section_);
  if (data == nullptr || size < kImqSectionHeaderSize) return kImqMissing;
  payload_ = data + kImqSectionHeaderSize;
  payload_size_ = size - kImqSectionHeaderSize;
  return 0;
}

int SectionFrame::CreateEmpty() {
  if (!CanWrite()) return kImqNoWriteAccess;
  if (storage_ == nullptr) return kImqMissing;
  fstorage_section* section = fstorage_section_create(storage_, id_);
  if (section == nullptr) return kImqStorageSection;
  uint8_t header[kImqSectionHeaderSize];
  WriteSectionHeader(header, 0, nullptr, 0);
  if (fstorage_section_set_data(section, header, sizeof(header)) != 0) return kImqNoMemory;
  section_ = section;
  return Load(1);
}

bool SectionFrame::IsLoaded() {
  return section_ != nullptr && id_ != 0 && fstorage_section_size(section_) > 0 && payload_ != nullptr;
}

int SectionFrame::GetId(uint32_t* out) {
  if (section_ == nullptr) return kImqMissing;
  if (!CanRead()) return kImqNoReadAccess;
  if (out != nullptr) *out = id_;
  return 0;
}

void IMQBaseMD5Section::Refresh() {
  digests_ = payload_;
}

int IMQBaseMD5Section::Load(int open_structures) {
  digests_ = nullptr;
  count_ = 0;
  const int loaded = SectionFrame::Load(open_structures);
  if (loaded != 0) return loaded;
  const uint32_t count = zaq::ReadBE32(payload_ - kImqSectionHeaderSize + 4);
  // The header's count must fit the payload: never read past the section.
  if (uint64_t{count} > payload_size_ / kDigest) {
    ZAQLogError(u"Digest count %u does not fit section 0x%x. Data corrupted.", count, id_);
    payload_ = nullptr;
    payload_size_ = 0;
    return kImqMissing;
  }
  count_ = count;
  Refresh();
  return 0;
}

int IMQBaseMD5Section::UpdateHeader() {
  if (section_ == nullptr || digests_ == nullptr) return kImqMissing;
  if (!CanWrite()) return kImqNoWriteAccess;
  std::vector<uint8_t, StdAllocator<uint8_t>> data{StdAllocator<uint8_t>(allocator_)};
  data.resize(kImqSectionHeaderSize + uint64_t{count_} * kDigest);
  std::memcpy(data.data() + kImqSectionHeaderSize, digests_, uint64_t{count_} * kDigest);
  WriteSectionHeader(data.data(), count_, data.data() + kImqSectionHeaderSize, uint64_t{count_} * kDigest);
  if (fstorage_section_set_data(section_, data.data(), data.size()) != 0) return kImqNoMemory;
  return Load(1);
}

int IMQBaseMD5Section::Find(const uint8_t key[16], bool* found, bool sorted) {
  if (section_ == nullptr || digests_ == nullptr) return kImqMissing;
  if (!CanRead()) return kImqNoReadAccess;
  *found = false;
  const uint32_t n = count_;
  auto at = [&](uint32_t i) { return digests_ + uint64_t{i} * kDigest; };
  if (n == 0) return 0;
  if (!sorted) {
    for (uint32_t i = 0; i < n && !*found; ++i) *found = std::memcmp(at(i), key, kDigest) == 0;
    return 0;
  }
  if (n == 1) {
    *found = std::memcmp(at(0), key, kDigest) == 0;
    return 0;
  }
  uint32_t lo = 0, hi = n - 1;
  while (lo + 1 < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const int c = std::memcmp(at(mid), key, kDigest);
    if (c == 0) {
      *found = true;
      return 0;
    }
    if (c < 0) lo = mid;
    else hi = mid;
  }
  for (uint32_t i = lo; i <= hi && !*found; ++i) *found = std::memcmp(at(i), key, kDigest) == 0;
  return 0;
}

int IMQBaseMD5Section::Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool sorted) {
  if (found == nullptr) return kImqInvalidArgument;
  *found = false;
  if (query == nullptr || query->data == nullptr || query->size < kDigest) return 0;
  const int r = Find(query->data, found, sorted);
  if (r != 0 || !*found || result == nullptr) return r;
  auto* copy = static_cast<unsigned char*>(ZAQMalloc(allocator_, static_cast<size_t>(query->size)));
  if (copy == nullptr) return kImqNoMemory;
  std::memcpy(copy, query->data, static_cast<size_t>(query->size));
  *result = IMQSignatureItem{copy, query->size, query->type, query->frame};
  return 0;
}

int IMQBaseMD5Section::Append(const uint8_t* digests, uint32_t count) {
  if (!CanWrite()) return kImqNoWriteAccess;
  if (section_ == nullptr) {
    const int made = CreateEmpty();
    if (made != 0) return made;
  }
  const uint64_t present = uint64_t{count_} * kDigest;
  std::vector<uint8_t, StdAllocator<uint8_t>> data{StdAllocator<uint8_t>(allocator_)};
  const uint64_t old_size = fstorage_section_size(section_);
  data.resize(std::max<uint64_t>(old_size, kImqSectionHeaderSize + present + uint64_t{count} * kDigest));
  const uint8_t* old = fstorage_section_data(section_);
  if (old != nullptr) std::memcpy(data.data(), old, static_cast<size_t>(std::min<uint64_t>(old_size, data.size())));
  if (count > 0) std::memcpy(data.data() + kImqSectionHeaderSize + present, digests, uint64_t{count} * kDigest);
  // The header's count follows; its digest is UpdateHeader's.
  zaq::WriteBE32(data.data() + 4, count_ + count);
  if (fstorage_section_set_data(section_, data.data(), data.size()) != 0) return kImqNoMemory;
  uint8_t* fresh = fstorage_section_data(section_);
  payload_ = fresh + kImqSectionHeaderSize;
  payload_size_ = data.size() - kImqSectionHeaderSize;
  count_ += count;
  Refresh();
  return 0;
}

int IMQBaseMD5Section::IsSorted(bool* out) {
  if (digests_ == nullptr) return kImqMissing;
  if (!CanRead()) return kImqNoReadAccess;
  *out = true;
  for (uint32_t i = 0; i + 1 < count_; ++i) {
    if (Less(digests_ + uint64_t{i + 1} * kDigest, digests_ + uint64_t{i} * kDigest)) {
      *out = false;
      break;
    }
  }
  return 0;
}

int IMQBaseMD5Section::Sort() {
  if (digests_ == nullptr) return kImqMissing;
  if (!CanWrite()) return kImqNoWriteAccess;
  auto sorted = SortedCopy(allocator_, digests_, count_);
  std::vector<uint8_t, StdAllocator<uint8_t>> data{StdAllocator<uint8_t>(allocator_)};
  const uint64_t size = fstorage_section_size(section_);
  data.resize(size);
  std::memcpy(data.data(), fstorage_section_data(section_), size);
  if (count_ > 0) std::memcpy(data.data() + kImqSectionHeaderSize, sorted.data(), uint64_t{count_} * kDigest);
  if (fstorage_section_set_data(section_, data.data(), data.size()) != 0) return kImqNoMemory;
  payload_ = fstorage_section_data(section_) + kImqSectionHeaderSize;
  Refresh();
  return 0;
}

int IMQBaseMD5Section::Compile(IMQAbstractSection* update) {
  auto* md5 = dynamic_cast<IMQBaseMD5Section*>(update);
  if (md5 == nullptr) {
    ZAQLogError(u"Wrong section specified");
    return kImqMissing;
  }
  IMQBaseMD5Section* additions[1] = {md5};
  return Merge(nullptr, 0, additions, 1);
}

int IMQBaseMD5Section::Merge(IMQBaseMD5Section* const* removals, uint32_t removal_count,
                             IMQBaseMD5Section* const* additions, uint32_t addition_count) {
  if (section_ == nullptr || digests_ == nullptr) return kImqMissing;
  if (removal_count >= kMaxMergeLists || addition_count >= kMaxMergeLists) return kImqInvalidArgument;
  for (uint32_t i = 0; i < removal_count; ++i) {
    if (removals == nullptr || removals[i] == nullptr || removals[i]->digests_ == nullptr) return kImqInvalidArgument;
  }
  for (uint32_t i = 0; i < addition_count; ++i) {
    if (additions == nullptr || additions[i] == nullptr || additions[i]->digests_ == nullptr) return kImqInvalidArgument;
  }
  if (!CanWrite()) return kImqNoWriteAccess;
  bool sorted = true;
  IsSorted(&sorted);
  if (!sorted) {
    const int r = Sort();
    if (r != 0) return r;
  }
  // The lists are merged from sorted copies; the update sections themselves stay as they are.
  using List = std::vector<Digest, StdAllocator<Digest>>;
  std::vector<List> adds, rems;
  uint64_t total = 0;
  for (uint32_t i = 0; i < addition_count; ++i) {
    adds.push_back(SortedCopy(allocator_, additions[i]->digests_, additions[i]->count_));
    total += additions[i]->count_;
  }
  for (uint32_t i = 0; i < removal_count; ++i) {
    rems.push_back(SortedCopy(allocator_, removals[i]->digests_, removals[i]->count_));
    total += removals[i]->count_;
  }
  std::vector<size_t> add_at(adds.size(), 0), rem_at(rems.size(), 0);
  std::vector<uint8_t, StdAllocator<uint8_t>> out{StdAllocator<uint8_t>(allocator_)};
  out.reserve(kImqSectionHeaderSize + total * kDigest);
  out.resize(kImqSectionHeaderSize);
  for (;;) {
    // The smallest current digest, supplied by the list of highest index that holds it.
    int supplier = -1;
    for (int i = static_cast<int>(adds.size()) - 1; i >= 0; --i) {
      if (add_at[i] >= adds[i].size()) continue;
      if (supplier < 0 || adds[i][add_at[i]] < adds[supplier][add_at[supplier]]) {
        supplier = i;
      } else if (adds[i][add_at[i]] == adds[supplier][add_at[supplier]]) {
        ++add_at[i];  // taken once
        while (add_at[i] < adds[i].size() && adds[i][add_at[i]] == adds[supplier][add_at[supplier]]) ++add_at[i];
      }
    }
    if (supplier < 0) break;
    const Digest chosen = adds[supplier][add_at[supplier]];
    while (add_at[supplier] < adds[supplier].size() && adds[supplier][add_at[supplier]] == chosen) ++add_at[supplier];
    bool dropped = false;
    for (size_t j = 0; j < rems.size(); ++j) {
      while (rem_at[j] < rems[j].size() && rems[j][rem_at[j]] < chosen) ++rem_at[j];
      if (rem_at[j] < rems[j].size() && rems[j][rem_at[j]] == chosen && static_cast<int>(j) >= supplier) dropped = true;
    }
    if (!dropped) out.insert(out.end(), chosen.bytes, chosen.bytes + kDigest);
  }
  const uint64_t m = (out.size() - kImqSectionHeaderSize) / kDigest;
  WriteSectionHeader(out.data(), static_cast<uint32_t>(m), out.data() + kImqSectionHeaderSize, m * kDigest);
  if (fstorage_section_set_data(section_, out.data(), out.size()) != 0) return kImqNoMemory;
  return Load(1);
}

}  // namespace imq
