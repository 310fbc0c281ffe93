// Test fixture: storages of the three kinds the library meets (a file open for writing, a
// file opened again read-only or mapped, a memory image), with helpers to fill and read them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/temp_dir.h"

namespace filtration_test {

using Bytes = std::vector<uint8_t>;

// Frees through fstorage_destroy, so a StoragePtr can own the library's object. unique_ptr skips
// the deleter for null, so a failed create never reaches it.
struct StorageDeleter {
  void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

constexpr uint32_t kProjectId = 2;
constexpr uint32_t kCreateReadWrite = 770;
constexpr uint32_t kReadWrite = 2;
constexpr uint32_t kReadOnly = 0;

enum class Reopen { kReadWrite, kReadOnly, kMapped, kMemory };

class StorageFixture {
 public:
  explicit StorageFixture(const ZAQAllocator* allocator = nullptr)
      : allocator_(ZAQResolveAllocator(allocator)), path_(dir_.Wide("base.fs")) {}

  // A new, empty file open for writing.
  fstorage* Create() {
    // The new storage is made before reset destroys the old one, but the old one is gone before
    // the connect below opens the path.
    storage_.reset(fstorage_create(allocator_));
    if (storage_ == nullptr) return nullptr;
    const uint32_t project = kProjectId;
    if (fstorage_connect(storage_.get(), path_.c_str(), kCreateReadWrite, 420, &project) != 0) {
      // A failed connect drops the storage, so get() agrees with the null result and no
      // half-connected object stays behind.
      storage_.reset();
    }
    return storage_.get();
  }

  // Saves and closes the current storage, then opens the file again in the given way.
  fstorage* Reopen(Reopen how) {
    // Only a read-write storage is closed explicitly, with its result checked, since its contents
    // must reach the file before the file is opened again. Storages in other modes are just
    // destroyed by the reset below.
    if (storage_ != nullptr && storage_->mode == FSTORAGE_MODE_READWRITE) {
      EXPECT_EQ(0, fstorage_close(storage_.get()));
    }
    storage_.reset(fstorage_create(allocator_));
    if (storage_ == nullptr) return nullptr;
    const uint32_t project = kProjectId;
    // Stays nonzero for a value outside the enum, which then ends like a failed connect.
    int r = -1;
    switch (how) {
      case Reopen::kReadWrite:
        r = fstorage_connect(storage_.get(), path_.c_str(), kReadWrite, 420, &project);
        break;
      case Reopen::kReadOnly:
        r = fstorage_connect(storage_.get(), path_.c_str(), kReadOnly, 420, &project);
        break;
      case Reopen::kMapped:
        r = fstorage_connect_shared(storage_.get(), path_.c_str(), &project);
        break;
      case Reopen::kMemory:
        // The file is read after the close above, so the image holds what was saved. The former
        // storage is already destroyed here, so replacing image_ cannot pull bytes from under it.
        image_ = TempDir::Read(dir_.File("base.fs"));
        r = fstorage_connect_memory(storage_.get(), image_.data(), image_.size(), &project);
        break;
    }
    if (r != 0) storage_.reset();
    return storage_.get();
  }

  fstorage* get() const { return storage_.get(); }
  void Release() { storage_.reset(); }

  // Replaces the data of an existing section and creates the section only when it is missing. The
  // ASSERTs return from Put alone; the calling test runs on.
  static void Put(fstorage* storage, uint32_t id, const Bytes& bytes) {
    fstorage_section* section = fstorage_get_section(storage, id);
    if (section == nullptr) section = fstorage_section_create(storage, id);
    ASSERT_NE(nullptr, section) << "section " << std::hex << id;
    ASSERT_EQ(0, fstorage_section_set_data(section, bytes.data(), bytes.size()));
  }
  // A missing section, one without data and an empty one all come back as empty bytes, so a caller
  // cannot tell them apart.
  static Bytes Contents(fstorage* storage, uint32_t id) {
    fstorage_section* section = fstorage_get_section(storage, id);
    if (section == nullptr) return {};
    const uint8_t* data = fstorage_section_data(section);
    const uint64_t size = fstorage_section_size(section);
    return data == nullptr ? Bytes{} : Bytes(data, data + size);
  }

 private:
  const ZAQAllocator* allocator_;
  // Must stay ahead of path_, whose initialiser calls it: members are initialised in declaration
  // order.
  TempDir dir_;
  std::u16string path_;
  // Declared before storage_, so destruction runs the other way round and a storage connected to
  // this memory goes first.
  Bytes image_;
  StoragePtr storage_;
};

inline const char* ReopenName(Reopen how) {
  switch (how) {
    case Reopen::kReadWrite: return "read-write";
    case Reopen::kReadOnly: return "read-only";
    case Reopen::kMapped: return "mapped";
    case Reopen::kMemory: return "memory";
  }
  return "?";
}

}  // namespace filtration_test
