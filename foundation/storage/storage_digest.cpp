#include "foundation/storage/storage_digest.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "foundation/storage/fstorage.h"

namespace {

using DigestBytes = uint8_t[kStorageDigestSize];

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool Compute(fstorage* storage, DigestBytes out) {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section == nullptr || section->id == kStorageDigestSectionId) continue;
    const uint64_t size = fstorage_section_size(section);
    const uint8_t* data = size != 0 ? fstorage_section_data(section) : nullptr;
    if (size != 0 && data == nullptr) return false;
    uint8_t head[12];
    for (int k = 0; k < 4; ++k) head[k] = static_cast<uint8_t>(section->id >> (24 - 8 * k));
    for (int k = 0; k < 8; ++k) head[4 + k] = static_cast<uint8_t>(size >> (56 - 8 * k));
    if (EVP_DigestUpdate(context.get(), head, sizeof(head)) != 1) return false;
    if (size != 0 && EVP_DigestUpdate(context.get(), data, size) != 1) return false;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context.get(), out, &length) == 1 && length == kStorageDigestSize;
}

}  // namespace

int WriteStorageDigest(fstorage* storage) {
  if (storage == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  DigestBytes digest;
  if (!Compute(storage, digest)) {
    return storage->last_error != FSTORAGE_OK ? storage->last_error.load() : FSTORAGE_ERROR_NOMEMORY;
  }
  fstorage_section* section = fstorage_get_section(storage, kStorageDigestSectionId);
  if (section == nullptr) section = fstorage_section_create(storage, kStorageDigestSectionId);
  if (section == nullptr) return storage->last_error;
  return fstorage_section_set_data(section, digest, sizeof(digest));
}

StorageDigest CheckStorageDigest(fstorage* storage) {
  if (storage == nullptr) return StorageDigest::kUnreadable;
  fstorage_section* stored = nullptr;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section == nullptr || section->id != kStorageDigestSectionId) continue;
    if (stored != nullptr) return StorageDigest::kDamaged;
    stored = section;
  }
  if (stored == nullptr) return StorageDigest::kAbsent;
  if (fstorage_section_size(stored) != kStorageDigestSize) return StorageDigest::kDamaged;
  const uint8_t* expected = fstorage_section_data(stored);
  DigestBytes digest;
  if (expected == nullptr || !Compute(storage, digest)) return StorageDigest::kUnreadable;
  return std::memcmp(expected, digest, sizeof(digest)) == 0 ? StorageDigest::kMatches
                                                             : StorageDigest::kDiffers;
}

const char* StorageDigestText(StorageDigest state) {
  switch (state) {
    case StorageDigest::kMatches:
      return "the contents match their digest";
    case StorageDigest::kAbsent:
      return "no digest of the contents";
    case StorageDigest::kDiffers:
      return "the contents differ from their digest";
    case StorageDigest::kDamaged:
      return "the digest section is damaged";
    case StorageDigest::kUnreadable:
      return "a section could not be read for the digest";
  }
  return "unknown digest state";
}
