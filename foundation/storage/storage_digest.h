// A digest of what a storage holds, kept in a section of its own: SHA-256 over every other
// section in list order, each as its id (4 bytes), its size (8 bytes, both big-endian) and its
// bytes. A writer that changes a section writes the digest again; a reader that knows the
// section refuses contents that no longer match it, and readers that do not know it pass over
// it like any section they do not use. Section headers, padding and the table are not covered:
// what the reader takes from them is checked by the connect.
#pragma once

#include <cstdint>

struct fstorage;

// The id of the digest's section.
constexpr uint32_t kStorageDigestSectionId = 0x400043;
constexpr uint32_t kStorageDigestSize = 32;

enum class StorageDigest {
  kMatches,     // the section holds the digest of the other sections
  kAbsent,      // no digest section (a storage written without one)
  kDiffers,     // the contents are not those the digest was made of
  kDamaged,     // more than one digest section, or one of another size
  kUnreadable,  // a section could not be read
};

// Computes the digest of the storage's sections and stores it in the digest section, made
// when missing (read-write storages only). FSTORAGE_OK or the storage's code.
int WriteStorageDigest(fstorage* storage);

StorageDigest CheckStorageDigest(fstorage* storage);

// A short text for log lines.
const char* StorageDigestText(StorageDigest state);
