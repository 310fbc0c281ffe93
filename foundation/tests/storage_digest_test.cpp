// The digest section of a storage: written over the other sections, kept by a writer that
// changes them only when it writes the digest again, and read back through every connection.
#include "foundation/storage/storage_digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct StorageDeleter {
  void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

void Put(fstorage* storage, uint32_t id, const std::string& text) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) section = fstorage_section_create(storage, id);
  ASSERT_NE(nullptr, section);
  ASSERT_EQ(0, fstorage_section_set_data(section, text.data(), text.size()));
}

// Writes a storage of three sections (one empty) with its digest, by appends as the compiler
// does: the digest is made after the sections left memory.
void Build(const std::string& path) {
  StoragePtr storage(fstorage_create(ZAQDefaultAllocator()));
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 770, 420, nullptr));
  Put(storage.get(), 1, "first section");
  Put(storage.get(), 2, "");
  ASSERT_EQ(0, fstorage_append(storage.get()));
  Put(storage.get(), 3, std::string(100, 'x'));
  ASSERT_EQ(0, fstorage_append(storage.get()));
  ASSERT_EQ(0, WriteStorageDigest(storage.get()));
  ASSERT_EQ(0, fstorage_append(storage.get()));
}

StorageDigest CheckFile(const std::string& path) {
  StoragePtr storage(fstorage_create(ZAQDefaultAllocator()));
  if (fstorage_connect_shared(storage.get(), ZAQToUtf16(path).c_str(), nullptr) != 0) {
    return StorageDigest::kUnreadable;
  }
  return CheckStorageDigest(storage.get());
}

TEST(StorageDigest, ChangesAfterTheDigestAreFound) {
  struct Case {
    const char* what;
    std::function<void(fstorage*)> change;
    bool digest_again;
    StorageDigest expected;
  };
  const Case cases[] = {
      {"nothing", [](fstorage*) {}, false, StorageDigest::kMatches},
      {"one byte of a section", [](fstorage* s) { Put(s, 1, "First section"); }, false, StorageDigest::kDiffers},
      {"an empty section filled", [](fstorage* s) { Put(s, 2, "x"); }, false, StorageDigest::kDiffers},
      {"a section emptied", [](fstorage* s) { Put(s, 3, ""); }, false, StorageDigest::kDiffers},
      {"a section removed", [](fstorage* s) { fstorage_remove_section(s, 2); }, false, StorageDigest::kDiffers},
      {"a section added", [](fstorage* s) { Put(s, 4, "new"); }, false, StorageDigest::kDiffers},
      {"a changed section with its new digest", [](fstorage* s) { Put(s, 1, "First section"); }, true,
       StorageDigest::kMatches},
      {"the digest removed", [](fstorage* s) { fstorage_remove_section(s, kStorageDigestSectionId); }, false,
       StorageDigest::kAbsent},
      {"a digest of another size", [](fstorage* s) { Put(s, kStorageDigestSectionId, std::string(31, '\0')); },
       false, StorageDigest::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s");
    Build(path);
    StoragePtr storage(fstorage_create(ZAQDefaultAllocator()));
    ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
    c.change(storage.get());
    if (c.digest_again) {
      ASSERT_EQ(0, WriteStorageDigest(storage.get()));
    }
    ASSERT_EQ(0, fstorage_close(storage.get()));
    storage.reset();
    EXPECT_EQ(c.expected, CheckFile(path));
  }
}

// Two sections under the digest's id: the one a reader would take proves nothing.
TEST(StorageDigest, ASecondDigestSectionIsDamage) {
  TempDir dir;
  const std::string path = dir.File("s");
  Build(path);
  Bytes bytes = TempDir::Read(path);
  // Section 1's header is the first after the file header; its id becomes the digest's.
  ASSERT_EQ(1u, bytes[32 + 11]);
  bytes[32 + 8] = static_cast<uint8_t>(kStorageDigestSectionId >> 24);
  bytes[32 + 9] = static_cast<uint8_t>(kStorageDigestSectionId >> 16);
  bytes[32 + 10] = static_cast<uint8_t>(kStorageDigestSectionId >> 8);
  bytes[32 + 11] = static_cast<uint8_t>(kStorageDigestSectionId);
  TempDir::Write(path, bytes);
  EXPECT_EQ(StorageDigest::kDamaged, CheckFile(path));
}

}  // namespace
