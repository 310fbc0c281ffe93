#include "adapter/plugins/dll_info.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/files/ifile.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"
#include "foundation/sqz/sqz.h"
#include "foundation/storage/fstorage.h"
#include "foundation/storage/storage_digest.h"

namespace vqn {

void ZaqDllInfoId::SetLibraryId(int32_t id) {
  SetChoice(id);
  // Every alternative is a flag; the one chosen (if the class knows the id) is set.
  for (bool* flag : {GetFiltrationId(), GetImqId(), GetKwyId(), GetHostseekId(), GetLoaderId(),
                     GetTxmorphId(), GetOsterlId(), GetEngineId()}) {
    if (flag != nullptr) *flag = true;
  }
}

}  // namespace vqn

namespace zaq_adapter {
namespace {

// The file holds libraries' names that get loaded as code: not writable by others.
constexpr uint32_t kDescriptionFileMode = 0644;

int64_t AppendBytes(const char* data, size_t length, void* user_data) {
  auto* out = static_cast<std::string*>(user_data);
  out->append(data, length);
  return static_cast<int64_t>(length);
}

struct StorageHandle {
  explicit StorageHandle(const ZAQAllocator* allocator) : storage(fstorage_create(allocator)) {}
  StorageHandle(const StorageHandle&) = delete;
  StorageHandle& operator=(const StorageHandle&) = delete;
  ~StorageHandle() {
    if (storage != nullptr) fstorage_destroy(storage);
  }
  fstorage* storage;
};

}  // namespace

void SavePluginsInformationToFStorage(const ZAQAllocator* allocator, const char16_t* path,
                                      const PluginDescription& description) {
  static const char kName[] = "SavePluginsInformationToFStorage";
  ZAQLogDebug(u"%hs. Writing dll information into fstorage: %s", kName, path);
  std::string bytes;
  const vqn::CodecResult encoded = description.Encode(AppendBytes, &bytes);
  if (encoded.status != vqn::kCodecDone) {
    ZAQLogError(u"%hs.VQN encode error. Error code:%d", kName, encoded.status);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  StorageHandle handle(allocator);
  if (handle.storage == nullptr) {
    ZAQLogError(u"%hs. Can't create fstorage", kName);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  const std::string native = path != nullptr ? zaq::os::NativePath(path) : std::string();
  if (path == nullptr || ::access(native.c_str(), F_OK) != 0) {
    const int fd = path != nullptr ? ::open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                                            kDescriptionFileMode)
                                   : -1;
    if (fd < 0) {
      const int error = path != nullptr ? errno : EINVAL;
      ZAQLogError(u"Failed open file (filename=%s) Error:%hs (errno=%d)", path,
                  std::strerror(error), error);
      throw ZAQErrorException(ZAQ_ERROR_WRITE);
    }
    ::close(fd);
  }
  if (fstorage_connect(handle.storage, path, kZAQFileReadWrite, kDescriptionFileMode, nullptr) !=
      FSTORAGE_OK) {
    ZAQLogError(u"%hs. Can't connect to fstorage %s. %hs", kName, path,
                fstorage_error_text(handle.storage));
    throw ZAQErrorException(ZAQ_ERROR_READ);
  }
  fstorage_section* section = fstorage_get_section(handle.storage, kPluginDescriptionSection);
  if (section == nullptr) section = fstorage_section_create(handle.storage, kPluginDescriptionSection);
  if (section == nullptr) {
    ZAQLogError(u"%hs. Can't get section(%u). %hs", kName, kPluginDescriptionSection,
                fstorage_error_text(handle.storage));
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  if (fstorage_section_set_data(section, bytes.data(), bytes.size()) != FSTORAGE_OK) {
    ZAQLogError(u"%hs. Can't copy data. %hs", kName, fstorage_error_text(handle.storage));
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  // The base's digest covers the description too.
  if (WriteStorageDigest(handle.storage) != FSTORAGE_OK) {
    ZAQLogError(u"%hs. Can't write the digest of the base. %hs", kName, fstorage_error_text(handle.storage));
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  if (fstorage_close(handle.storage) != FSTORAGE_OK) {
    // The old file stays whole when the rewrite fails; a description not written is a failure.
    ZAQLogError(u"%hs. Can't copy data. %hs", kName, fstorage_error_text(handle.storage));
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

void ReadPluginsInformationFromFStorage(const ZAQAllocator* allocator, const char16_t* path,
                                        PluginDescription& description) {
  static const char kName[] = "ReadPluginsInformationFromFStorage";
  ZAQLogDebug(u"%hs. Starting to read information from %s", kName, path);
  StorageHandle handle(allocator);
  if (handle.storage == nullptr) {
    ZAQLogError(u"%hs. Can't create fstorage", kName);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  if (path == nullptr ||
      fstorage_connect(handle.storage, path, kZAQFileRead, kDescriptionFileMode, nullptr) !=
          FSTORAGE_OK) {
    ZAQLogError(u"%hs. Can't open fstorage %s", kName, path);
    throw ZAQErrorException(ZAQ_ERROR_READ);
  }
  fstorage_section* section = fstorage_get_section(handle.storage, kPluginDescriptionSection);
  if (section == nullptr || fstorage_load_section(handle.storage, kPluginDescriptionSection) != 0) {
    ZAQLogError(u"%hs. No section with id %u in file %s", kName, kPluginDescriptionSection, path);
    throw ZAQErrorException(ZAQ_ERROR_BASE_READ);
  }
  description.Reset();
  const vqn::CodecResult decoded = description.Decode(fstorage_section_data(section),
                                                      fstorage_section_size(section));
  if (decoded.status != vqn::kCodecDone) {
    ZAQLogError(u"%hs.VQN decode error. Error code:%d", kName, decoded.status);
    throw ZAQErrorException(ZAQ_ERROR_BASE_READ);
  }
  fstorage_close(handle.storage);
}

uint32_t UnsqueezePluginList(const ZAQAllocator* allocator, const char16_t* update_directory,
                             PluginDescription& description) {
  std::u16string path;
  if (update_directory != nullptr) {
    path = update_directory;
    if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += u'\\';
  }
  path += kPluginListFileName;
  try {
    zaq_sqz::FileList files(ZAQResolveAllocator(allocator));
    zaq_sqz::ZAQSqueezeTracer tracer;
    if (zaq_sqz::UnsqueezeFile(allocator, path.c_str(), files, &tracer) != 0) {
      ZAQLogError(u"Error when try unsqueeze (%s)", path.c_str());
      return ZAQ_ERROR_NO_MEMORY;
    }
    if (files.size() == 0 || !files[0]) return ZAQ_ERROR_NO_MEMORY;
    const auto& data = files[0]->data;
    description.Reset();
    const vqn::CodecResult decoded = description.Decode(data.data(), data.size());
    return decoded.status == vqn::kCodecDone ? ZAQ_OK : ZAQ_ERROR_NO_MEMORY;
  } catch (const ZAQErrorException&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
}

bool IsPlainPluginFileName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return !(name.size() >= 2 && name[1] == ':');
}

int32_t RecordLibraryId(const char* where, const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items) {
  int32_t id = -1;
  size_t seen = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].GetChoice() != vqn::ZaqDllInfoItem::kLibraryId) continue;
    ++seen;
    const vqn::ZaqDllInfoId* item = items[i].GetLibraryId();
    if (item != nullptr && item->NamesLibrary()) id = item->GetChoice();
  }
  if (seen > 1) {
    ZAQLogError(u"%hs. More than one library id item in dll info. Data corrupted", where);
    throw ZAQErrorException(ZAQ_ERROR_SHARED_LOADER);
  }
  if (id < 0) {
    ZAQLogError(u"%hs. No library id item in dll info. Data corrupted", where);
    throw ZAQErrorException(ZAQ_ERROR_SHARED_LOADER);
  }
  return id;
}

bool FindLibraryIdItem(const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items,
                       vqn::ZaqDllInfoItem& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    const vqn::ZaqDllInfoItem& item = items[i];
    if (item.GetChoice() == vqn::ZaqDllInfoItem::kLibraryId && item.GetLibraryId() != nullptr) {
      out.SetChoice(vqn::ZaqDllInfoItem::kLibraryId);
      out.GetLibraryId()->SetLibraryId(item.GetLibraryId()->GetChoice());
      return true;
    }
  }
  return false;
}

void AppendLibrary(PluginDescription& description, const PluginFile& file) {
  vqn::ZaqDllInfoFull& element = description.AppendNew();
  element.SetChoice(vqn::ZaqDllInfoFull::kDllInfo);
  vqn::SequenceOF<vqn::ZaqDllInfoItem>& items = *element.GetDllInfo();
  items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kUnsqueezeName);
  items[items.size() - 1].GetUnsqueezeName()->Set(file.file_name);
  items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kLibraryId);
  items[items.size() - 1].GetLibraryId()->SetLibraryId(file.library_id);
  const std::pair<int32_t, uint32_t> versions[] = {
      {vqn::ZaqDllInfoItem::kLoaderMajorVersion, file.major},
      {vqn::ZaqDllInfoItem::kLoaderMinorVersion, file.minor},
      {vqn::ZaqDllInfoItem::kLoaderCrFixVersion, file.crfix}};
  for (const auto& [index, value] : versions) {
    vqn::ZaqDllInfoItem& item = items.AppendNew();
    item.SetChoice(index);
    if (index == vqn::ZaqDllInfoItem::kLoaderMajorVersion) *item.GetLoaderMajorVersion() = value;
    if (index == vqn::ZaqDllInfoItem::kLoaderMinorVersion) *item.GetLoaderMinorVersion() = value;
    if (index == vqn::ZaqDllInfoItem::kLoaderCrFixVersion) *item.GetLoaderCrFixVersion() = value;
  }
}

void AppendWorkingDir(PluginDescription& description, const char* utf8_directory) {
  vqn::ZaqDllInfoFull& element = description.AppendNew();
  element.SetChoice(vqn::ZaqDllInfoFull::kWorkingDir);
  element.GetWorkingDir()->Set(utf8_directory != nullptr ? utf8_directory : "");
}

}  // namespace zaq_adapter
