// The engine version record: which engine built a storage file (a rule database, a cloud
// base), so that an engine of another version can refuse it. The record is section
// kVersionInfoSectionId holding the binary encoding of one vqn::VersionInfoWithBuild.
#pragma once

#include <cstdint>

#include "engine/cloud/vqn/version_info.h"
#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"
#include "zaq/loader.h"

namespace database {

constexpr uint32_t kVersionInfoSectionId = 0x400041;

// Results are codes of the error table; nothing throws.
class VersionHelper {
 public:
  // The running engine's version from the engine interface of the loader context: 0, or 1
  // when there is no engine interface or it cannot answer.
  static int GetZAQEngineVersion(const LoaderContext* context, vqn::VersionInfoWithBuild* version);

  // The record of a storage: 0, or 1 when the storage or version is null, the storage is not
  // connected (last_error -2), has no record (-3) or holds one that does not decode. The
  // version is changed only on success.
  static int GetZAQEngineVersion(fstorage* storage, vqn::VersionInfoWithBuild* version);

  // The record of the storage file at path, read shared: 0; 1 without an allocator or with
  // the storage variant's 1; 3 when no storage object can be made; 4 when the file cannot be
  // connected.
  static int GetZAQEngineVersion(const ZAQAllocator* allocator, const char16_t* path,
                                 vqn::VersionInfoWithBuild* version);

  // Writes the record, replacing an earlier one: 0; 1 without an allocator; 3 when the
  // encoding fails; 5 when the section cannot be made or filled. The storage writes it at
  // its next fstorage_append or fstorage_close.
  static int SetZAQEngineVersion(const ZAQAllocator* allocator, fstorage* storage,
                                 const vqn::VersionInfoWithBuild& version);
};

}  // namespace database
