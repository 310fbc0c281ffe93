#include "engine/core/version/version_helper.h"

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/strings/testring.h"
#include "zaq/engine_interface.h"

namespace database {

namespace {

constexpr const char* kGetName = "database::VersionHelper::GetZAQEngineVersion";
constexpr const char* kSetName = "database::VersionHelper::SetZAQEngineVersion";

int LastError(const fstorage* storage) {
  return storage != nullptr ? storage->last_error.load() : FSTORAGE_ERROR_INVALID_PARAMS;
}

}  // namespace

int VersionHelper::GetZAQEngineVersion(const LoaderContext* context,
                                       vqn::VersionInfoWithBuild* version) {
  if (version == nullptr) {
    ZAQLogError(u"%hs. Null pointer passed", kGetName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  auto* engine = FindInterfaceAs<EngineInterface>(context, kInterfaceIdEngine);
  if (engine == nullptr) {
    ZAQLogError(u"%hs. Engine is not initialized correctly", kGetName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  uint32_t major = 0, minor = 0, crfix = 0, build = 0;
  uint32_t code;
  try {
    code = engine->GetVersion(&major, &minor, &crfix, &build, nullptr);
  } catch (...) {
    code = ZAQ_ERROR_INTERNAL;
  }
  if (code != ZAQ_OK) {
    ZAQLogError(u"%hs. Can't get plugins versions", kGetName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  version->VersionMajor = major;
  version->VersionMinor = minor;
  version->VersionCrFix = crfix;
  version->VersionBuild = build;
  return ZAQ_OK;
}

int VersionHelper::GetZAQEngineVersion(fstorage* storage, vqn::VersionInfoWithBuild* version) {
  if (storage == nullptr || version == nullptr) {
    ZAQLogError(u"%hs. Null pointer passed", kGetName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  fstorage_section* section = fstorage_get_section(storage, kVersionInfoSectionId);
  if (section == nullptr) {
    ZAQLogInfo(u"%hs. No version info section. %hs(%d)", kGetName, fstorage_error_text(storage),
               LastError(storage));
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  const uint64_t size = fstorage_section_size(section);
  const uint8_t* data = fstorage_section_data(section);
  // Decoded into a fresh record, so a bad one leaves the caller's as it was. The record is
  // the whole section: missing bytes or bytes after it mean it is not ours.
  vqn::VersionInfoWithBuild decoded;
  vqn::CodecResult r{vqn::kCodecFailed, 0};
  if (data != nullptr || size == 0) r = decoded.Decode(data, static_cast<size_t>(size));
  if (r.status != vqn::kCodecDone || r.count != size) {
    ZAQLogError(u"%hs. Can't decode engine version", kGetName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  *version = decoded;
  return ZAQ_OK;
}

int VersionHelper::SetZAQEngineVersion(const ZAQAllocator* allocator, fstorage* storage,
                                       const vqn::VersionInfoWithBuild& version) {
  if (allocator == nullptr) {
    ZAQLogError(u"%hs. Null pointer passed", kSetName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  // Encoded before the section is touched, so a failed encoding leaves no empty record.
  TEString<char> encoded(allocator);
  int encode_error = 0;
  try {
    vqn::CodecResult r = version.Encode(&vqn::AppendToString, &encoded);
    if (r.status != vqn::kCodecDone) encode_error = r.status;
  } catch (const ZAQErrorException& e) {
    encode_error = e.code();
  }
  if (encode_error != 0) {
    ZAQLogError(u"%hs.VQN encode error. Error code:%d", kSetName, encode_error);
    return ZAQ_ERROR_NO_MEMORY;
  }
  fstorage_section* section = fstorage_get_section(storage, kVersionInfoSectionId);
  if (section == nullptr) section = fstorage_section_create(storage, kVersionInfoSectionId);
  if (section == nullptr) {
    ZAQLogError(u"%hs: writing version information: fstorage_get_section failed. %hs(%d)",
                kSetName, fstorage_error_text(storage), LastError(storage));
    return ZAQ_ERROR_WRITE;
  }
  int stored = fstorage_section_set_data(section, encoded.data(),
                                         static_cast<uint64_t>(encoded.size()));
  if (stored != FSTORAGE_OK) {
    // Not every refusal of the storage records itself; the caller reads it from the handle.
    storage->last_error = stored;
    ZAQLogError(u"%hs: writing version information: fstorage_section_set_data failed. %hs(%d)",
                kSetName, fstorage_error_text(storage), stored);
    return ZAQ_ERROR_WRITE;
  }
  return ZAQ_OK;
}

}  // namespace database

namespace database {

int VersionHelper::GetZAQEngineVersion(const ZAQAllocator* allocator, const char16_t* path,
                                       vqn::VersionInfoWithBuild* version) {
  if (allocator == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  fstorage* storage = fstorage_create(allocator);
  if (storage == nullptr) return ZAQ_ERROR_NO_MEMORY;
  int result;
  if (path == nullptr || fstorage_connect_shared(storage, path, nullptr) != 0) {
    ZAQLogError(u"%hs:can't connect to %s, error:%hs", kGetName, path != nullptr ? path : u"",
                fstorage_error_text(storage));
    result = 4;
  } else {
    result = GetZAQEngineVersion(storage, version);
  }
  fstorage_destroy(storage);
  return result;
}

}  // namespace database
