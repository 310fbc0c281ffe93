// Opens storage files made of arbitrary bytes, reads every section and asks whether the file
// ends at its table and what its digest says, and saves what was read into a fresh file that
// must read back the same, end at its table and, with a digest written, match it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/storage/fstorage.h"
#include "foundation/storage/storage_digest.h"

namespace {

// A growable file in memory, for the save.
class VectorFile : public IFile {
 public:
  int32_t Open(const char16_t*, uint32_t, uint32_t) override { return 0; }
  int32_t Close() override { return 0; }
  int64_t Read(void* buffer, uint32_t count) override {
    if (position_ >= bytes_.size()) return 0;
    size_t n = std::min<size_t>(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void* buffer, uint32_t count) override {
    if (position_ + count > (64u << 20)) return -1;
    if (bytes_.size() < position_ + count) bytes_.resize(position_ + count);
    if (count != 0) std::memcpy(bytes_.data() + position_, buffer, count);
    position_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, int32_t whence) override {
    int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(position_)
                                : whence == 2 ? static_cast<int64_t>(bytes_.size()) : -1;
    if (base < 0 || offset < -base || offset > (int64_t{1} << 40)) return -1;
    position_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(position_);
  }
  int64_t ReadAt(int64_t, void*, uint32_t) override { return -1; }
  int64_t WriteAt(int64_t, const void*, uint32_t) override { return -1; }
  int64_t SeekDirect(int64_t offset, int32_t whence, void** address) override {
    if (address != nullptr) *address = nullptr;
    return Seek(offset, whence);
  }
  int32_t Flush() override { return 0; }
  int32_t Truncate(int64_t size) override {
    bytes_.resize(static_cast<size_t>(size));
    return 0;
  }
  bool IsOpen() override { return true; }
  void Lock() override {}
  void Unlock() override {}
  int32_t IsEmpty() override { return bytes_.empty() ? 1 : 0; }

  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

struct Section {
  uint32_t id;
  std::vector<uint8_t> bytes;
};

std::vector<Section> ReadAll(fstorage* storage) {
  std::vector<Section> out;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    const uint8_t* data = fstorage_section_data(section);
    const uint64_t size = fstorage_section_size(section);
    if (data == nullptr && size != 0) abort();
    out.push_back({section->id, data ? std::vector<uint8_t>(data, data + size)
                                     : std::vector<uint8_t>()});
  }
  return out;
}

bool Same(const std::vector<Section>& a, const std::vector<Section>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  // Exact-size copy: any read past the end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);

  // Shared memory image: sections point into the block.
  fstorage* shared = fstorage_create(allocator);
  if (fstorage_connect_memory_shared(shared, copy.get(), size, nullptr) == 0) {
    fstorage* clone = fstorage_clone(shared);
    fstorage_check_file_end(shared);
    fstorage_load_sections(shared);
    CheckStorageDigest(shared);
    if (clone != nullptr) {
      ReadAll(clone);
      fstorage_destroy(clone);
    }
  }
  fstorage_destroy(shared);

  // Read-write over a copy: what reads must save and read back the same.
  VectorFile file;
  file.bytes_.assign(data, data + size);
  fstorage* storage = fstorage_create(allocator);
  if (fstorage_connect_mmfile(storage, 2, &file, nullptr) == 0 &&
      fstorage_load_sections(storage) == 0) {
    std::vector<Section> before = ReadAll(storage);
    VectorFile saved;
    if (fstorage_save(storage, &saved) == 0) {
      fstorage* reader = fstorage_create(allocator);
      if (fstorage_connect_mmfile(reader, 1, &saved, nullptr) != 0) abort();
      if (!Same(before, ReadAll(reader))) abort();
      if (fstorage_check_file_end(reader) != 0) abort();
      fstorage_destroy(reader);
      // The digest written over what was read matches it; a second digest section is damage.
      size_t digests = 0;
      for (const Section& section : before) digests += section.id == kStorageDigestSectionId ? 1 : 0;
      saved.position_ = 0;
      fstorage* writer = fstorage_create(allocator);
      VectorFile digested;
      if (fstorage_connect_mmfile(writer, 2, &saved, nullptr) != 0) abort();
      if (WriteStorageDigest(writer) == 0 && fstorage_save(writer, &digested) == 0) {
        fstorage* checker = fstorage_create(allocator);
        if (fstorage_connect_mmfile(checker, 1, &digested, nullptr) != 0) abort();
        const StorageDigest state = CheckStorageDigest(checker);
        if (state != (digests > 1 ? StorageDigest::kDamaged : StorageDigest::kMatches)) abort();
        fstorage_destroy(checker);
      }
      fstorage_destroy(writer);
    }
  }
  fstorage_destroy(storage);
  return 0;
}
