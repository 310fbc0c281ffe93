#include "adapter/compile/database_compile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/flat/interface_caller.h"
#include "adapter/flat/process_state.h"
#include "adapter/plugins/plugin_extraction.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/directory.h"
#include "foundation/platform/module.h"
#include "foundation/platform/syserror.h"
#include "foundation/platform/utf.h"
#include "zaq/engine_api.h"
#include "zaq/errors.h"

namespace zaq_adapter {
namespace {

constexpr char kCompileName[] = "ZAQDataBaseCompile";

bool EndsInSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

std::u16string WithSeparator(std::u16string text) {
  if (!EndsInSeparator(text)) text += u'/';
  return text;
}

std::string OsPath(const std::u16string& path) {
  std::string narrow = ZAQToUtf8(path);
  std::replace(narrow.begin(), narrow.end(), '\\', '/');
  return narrow;
}

bool Exists(const std::u16string& path) { return ::access(OsPath(path).c_str(), F_OK) == 0; }

std::u16string MultiByteToWide(const ZAQAllocator* allocator, const vqn::OctetString& text) {
  char16_t* wide = ZAQMultiByteToWideDup(allocator, std::string(text.view()).c_str());
  if (wide == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  std::u16string out(wide);
  ZAQFree(allocator, wide);
  return out;
}

// The folder of extracted libraries is the compilation's own.
void RemoveExtracted(const std::u16string& folder) noexcept {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(OsPath(folder), ignored);
}

// Reads the base's description as ZAQDataBaseLoad does; throws what that reader throws.
void CheckLoadableDescription(const ZAQAllocator* allocator, const std::u16string& base,
                              const char16_t* plugin_directory) {
  LibraryTableEntry* table = nullptr;
  uint32_t rows = 0;
  PreparePluginsInformationForContext(allocator, base.c_str(), plugin_directory, &table, &rows);
  for (uint32_t i = 0; i < rows; ++i) {
    if (table[i].path != nullptr) ZAQFree(allocator, table[i].path);
  }
  ZAQFree(allocator, table);
}

struct ContextOwner {
  LoaderContext* context = nullptr;
  ~ContextOwner() { reset(); }
  void reset() {
    if (context != nullptr) DestroyDynamicContext(context);
    context = nullptr;
  }
};

}  // namespace

void ReadDllInfoArray(const ZAQAllocator* allocator, const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items,
                      DllInfoRow* row) {
  *row = DllInfoRow{};
  // The one id item there may be; every user of the row (the library table above all) takes
  // this id.
  row->library_id = RecordLibraryId("ReadDllInfoArray", items);
  for (size_t i = 0; i < items.size(); ++i) {
    const vqn::ZaqDllInfoItem& item = items[i];
    switch (item.GetChoice()) {
      case vqn::ZaqDllInfoItem::kLoaderMajorVersion:
        if (item.GetLoaderMajorVersion() != nullptr) row->major = static_cast<int32_t>(*item.GetLoaderMajorVersion());
        break;
      case vqn::ZaqDllInfoItem::kLoaderMinorVersion:
        if (item.GetLoaderMinorVersion() != nullptr) row->minor = static_cast<int32_t>(*item.GetLoaderMinorVersion());
        break;
      case vqn::ZaqDllInfoItem::kLoaderCrFixVersion:
        if (item.GetLoaderCrFixVersion() != nullptr) row->crfix = static_cast<int32_t>(*item.GetLoaderCrFixVersion());
        break;
      case vqn::ZaqDllInfoItem::kLoaderBuildVersion:
        if (item.GetLoaderBuildVersion() != nullptr) row->build = static_cast<int32_t>(*item.GetLoaderBuildVersion());
        break;
      case vqn::ZaqDllInfoItem::kUnsqueezeName:
        if (item.GetUnsqueezeName() != nullptr) {
          row->unsqueeze_name = MultiByteToWide(allocator, *item.GetUnsqueezeName());
          row->has_unsqueeze_name = true;
        }
        break;
      case vqn::ZaqDllInfoItem::kSqueezeName:
        if (item.GetSqueezeName() != nullptr) {
          row->squeeze_name = MultiByteToWide(allocator, *item.GetSqueezeName());
          row->has_squeeze_name = true;
        }
        break;
      default:
        break;
    }
  }
  if (row->library_id < 0 || row->major < 0 || row->minor < 0 || row->crfix < 0 || row->build < 0 ||
      !row->has_squeeze_name || !row->has_unsqueeze_name) {
    ZAQLogError(u"Incorrect data in dll info array");
    throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  }
}

void CheckPluginFileNames(const PluginDescription& description) {
  for (size_t i = 0; i < description.size(); ++i) {
    const vqn::SequenceOF<vqn::ZaqDllInfoItem>* items = description[i].GetDllInfo();
    if (items == nullptr) continue;
    for (size_t k = 0; k < items->size(); ++k) {
      const vqn::ZaqDllInfoItem& item = (*items)[k];
      const vqn::OctetString* name =
          item.GetSqueezeName() != nullptr ? item.GetSqueezeName() : item.GetUnsqueezeName();
      if (name != nullptr && !IsPlainPluginFileName(name->view())) {
        ZAQLogError(u"%hs. A plug-in file name of the update is not a plain file name: \"%hs\"", kCompileName,
                    std::string(name->view()).c_str());
        throw ZAQErrorException(ZAQ_ERROR_SHARED_LOADER);
      }
    }
  }
}

void RenewTempDirectory(const ZAQAllocator* allocator, const char16_t* directory, bool* created) {
  static const char kName[] = "RenewTempDirectory";
  *created = false;
  if (directory == nullptr || *directory == u'\0') throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  const std::u16string path = WithSeparator(directory);
  if (!Exists(path)) {
    ZAQLogDebug(u"No directory %s. Trying to create", path.c_str());
    if (const uint32_t code = MakeDirectoryPath(allocator, path.c_str()); code != 0) {
      ZAQLogError(u"%hs: can't create directory (%s)", kName, path.c_str());
      throw ZAQErrorException(static_cast<int32_t>(code));
    }
    *created = true;
  }
  // The one path "*" (a file of that name), not the folder's files.
  const std::u16string star = path + u"*";
  if (Exists(star) && ::unlink(OsPath(star).c_str()) != 0) {
    ZAQLogError(u"%hs: can't delete file (%s)", kName, star.c_str());
    throw ZAQErrorException(ZAQ_ERROR_FILE_DELETE);
  }
}

void CompareDllVersion(const ZAQAllocator* allocator, const PluginDescription& description,
                       const char16_t* out_dll_dir_path, std::vector<size_t>* changed) {
  static const char kName[] = "CompareDllVersion";
  changed->clear();
  const std::u16string directory = WithSeparator(out_dll_dir_path);
  for (size_t i = 0; i < description.size(); ++i) {
    const vqn::SequenceOF<vqn::ZaqDllInfoItem>* items = description[i].GetDllInfo();
    if (items == nullptr) continue;
    DllInfoRow row;
    ReadDllInfoArray(allocator, *items, &row);
    const std::u16string path = directory + row.unsqueeze_name;
    ZAQLogInfo(u"%hs. Checking plugin %s", kName, path.c_str());
    if (!Exists(path)) {
      ZAQLogInfo(u"No library: %s. It will be copied during database compilation", path.c_str());
      changed->push_back(i);
      continue;
    }
    ZAQLogDebug(u"%hs. Loading library: %s", kName, path.c_str());
    ZAQModule module = ZAQLoadModule(path.c_str());
    if (module == nullptr) {
      ZAQLogError(u"Error loading library %s : %s", path.c_str(), ZAQModuleErrorText());
      ZAQLogWarning(u"%hs. Error loading libary: %s. It will be copied during database compilation", kName,
                    path.c_str());
      changed->push_back(i);
      continue;
    }
    static const char* const kExports[] = {"LibraryId", "LoaderVersionMajor", "LoaderVersionMinor",
                                           "LoaderVersionCrFix"};
    int32_t values[4] = {};
    bool complete = true;
    for (int k = 0; k < 4; ++k) {
      ZAQLogDebug(u"Resolving function: %hs", kExports[k]);
      auto* function = reinterpret_cast<int32_t (*)()>(ZAQGetModuleSymbol(module, kExports[k]));
      if (function == nullptr) {
        ZAQLogDebug(u"No function with name %hs was found. New library will be copied during database compilation",
                    kExports[k]);
        complete = false;
        break;
      }
      values[k] = function();
    }
    ZAQFreeModule(module);
    if (!complete) {
      ZAQLogError(u"Ubllist description doesn't corresponds to dll: %d,%d,%d,%d\n", values[0], values[1], values[2],
                  values[3]);
      changed->push_back(i);
    } else if (values[0] == row.library_id && values[1] == row.major && values[2] == row.minor &&
               values[3] == row.crfix) {
      ZAQLogInfo(u"Library %s is identical to update. It won't be copied during database compilation",
                 row.unsqueeze_name.c_str());
    } else {
      changed->push_back(i);
    }
  }
}

void UnsqueezeChangedPlugins(const ZAQAllocator* allocator, const PluginDescription& description,
                             const std::vector<size_t>& changed, const char16_t* update_directory,
                             const char16_t* directory) {
  const std::u16string update = WithSeparator(update_directory);
  zaq_sqz::ZAQSqueezeTracer tracer;
  for (size_t index : changed) {
    DllInfoRow row;
    ReadDllInfoArray(allocator, *description[index].GetDllInfo(), &row);
    const std::u16string source = update + row.squeeze_name;
    zaq_sqz::unsqueeze_via_remove_rename(allocator, source.c_str(), directory, row.unsqueeze_name.c_str(), &tracer);
  }
}

void ReplaceWorkingDirInDllInfo(const ZAQAllocator*, PluginDescription& description, const char16_t* out_dll_dir_path) {
  std::string utf8;
  if (!ZAQUtf16ToUtf8(out_dll_dir_path, utf8, ZAQUtfMode::kRefuse)) {
    ZAQLogError(u"%hs: can't convert to utf-8 - invalid unicode characters", "ReplaceWorkingDirInDllInfo");
    throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  for (size_t i = 0; i < description.size(); ++i) {
    if (vqn::OctetString* dir = description[i].GetWorkingDir()) {
      if (dir->Set(utf8.c_str(), static_cast<int64_t>(utf8.size())) != ZAQ_OK) {
        throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
      return;
    }
  }
  AppendWorkingDir(description, utf8.c_str());
}

bool IsOstrelRestartNeeded(const PluginDescription& description, const std::vector<size_t>& changed) {
  for (size_t index : changed) {
    const vqn::SequenceOF<vqn::ZaqDllInfoItem>* items = description[index].GetDllInfo();
    for (size_t k = 0; items != nullptr && k < items->size(); ++k) {
      const vqn::ZaqDllInfoId* id = (*items)[k].GetLibraryId();
      if (id == nullptr) continue;
      const int32_t value = id->GetChoice();
      if (value == 1 || value == 2 || value == 4 || value == 8 || value == 9) return true;
    }
  }
  return false;
}

bool InitZAQEngine(LoaderContext* context, const ZAQAllocator* allocator, const PluginDescription& description,
                   const std::vector<size_t>& changed, const char16_t* extracted_directory) {
  static const char kName[] = "InitZAQEngine";
  context->table = nullptr;
  context->table_rows = 0;
  if (description.size() == 0) {
    ZAQLogError(u"No information about plugins location specified");
    return false;
  }
  std::u16string working_directory;
  // The rows are read once: the table is sized for exactly the ids written into it.
  std::vector<std::pair<size_t, DllInfoRow>> records;
  uint32_t rows = 0;
  for (size_t i = 0; i < description.size(); ++i) {
    if (const vqn::OctetString* dir = description[i].GetWorkingDir()) {
      if (!ZAQUtf8ToUtf16(dir->view(), working_directory, ZAQUtfMode::kRefuse)) {
        ZAQLogError(u"%hs: can't convert to utf-8 - invalid unicode characters", kName);
        throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
      }
      continue;
    }
    const vqn::SequenceOF<vqn::ZaqDllInfoItem>* items = description[i].GetDllInfo();
    if (items == nullptr) continue;
    RecordLibraryId(kName, *items);
    DllInfoRow row;
    ReadDllInfoArray(allocator, *items, &row);
    rows = std::max(rows, static_cast<uint32_t>(row.library_id) + 1);
    records.emplace_back(i, std::move(row));
  }
  auto* table = static_cast<LibraryTableEntry*>(ZAQCalloc(allocator, std::max<uint32_t>(rows, 1) * sizeof(LibraryTableEntry)));
  if (table == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  // The context owns the table from here (DestroyDynamicContext frees it and its paths).
  context->table = table;
  context->table_rows = static_cast<int32_t>(rows);
  for (const auto& [index, row] : records) {
    const bool extracted = std::find(changed.begin(), changed.end(), index) != changed.end();
    const std::u16string path =
        WithSeparator(extracted ? std::u16string(extracted_directory) : working_directory) + row.unsqueeze_name;
    LibraryTableEntry& entry = table[row.library_id];
    if (entry.path != nullptr) ZAQFree(allocator, entry.path);
    entry = {row.library_id, ZAQWcsdup(allocator, path.c_str()), row.major, row.minor, row.crfix};
    if (entry.path == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  return LoadDependency(context, allocator, kLibraryIdEngine, context->table, rows);
}

void ReplaceBase(const ZAQAllocator*, const char16_t* from, const char16_t* to) {
  std::u16string source = from, target = to;
  std::replace(source.begin(), source.end(), u'\\', u'/');
  std::replace(target.begin(), target.end(), u'\\', u'/');
  if (source == target) return;
  if (const int e = MoveFileReplacing(source, target); e != 0) {
    ZAQLogError(u"%hs. MoveFileEx failed: error=[%d], %s->%s", "ReplaceBase", e, source.c_str(), target.c_str());
    throw ZAQErrorException(ZAQ_ERROR_BASE_WRITE);
  }
}

}  // namespace zaq_adapter

using namespace zaq_adapter;

ZAQ_FLAT_API uint32_t ZAQDataBaseCompile(const ZAQCheckCallbacks* callbacks, const char16_t* update_directory,
                                         const char16_t* extra_directory, const char16_t* work_directory,
                                         const char16_t* base_path, const char16_t* out_dll_dir_path,
                                         const int* flags) {
  if (update_directory == nullptr || work_directory == nullptr || base_path == nullptr || flags == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if (out_dll_dir_path == nullptr) {
    ZAQLogError(u"Argument out_dll_dir_path == NULL. It is not valid when shared mode");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  const ZAQAllocator* allocator =
      callbacks != nullptr && callbacks->allocator != nullptr ? callbacks->allocator : ProcessAllocator();
  bool created = false;
  std::u16string temporary;
  std::u16string extracted;
  // What a failed compilation made goes again; the installed libraries and base stay.
  auto CleanUp = [&]() noexcept {
    if (!temporary.empty()) ::unlink(OsPath(temporary).c_str());
    RemoveExtracted(extracted);
    if (created) ::rmdir(OsPath(work_directory).c_str());
  };
  try {
    // Everything the update's plug-in list says is checked before anything is written.
    PluginDescription description(allocator);
    if (const uint32_t code = UnsqueezePluginList(allocator, update_directory, description); code != 0) {
      ZAQLogError(u"%hs. Error while getting info from update", kCompileName);
      return code;
    }
    CheckPluginFileNames(description);
    for (size_t i = 0; i < description.size(); ++i) {
      DllInfoRow row;
      if (const auto* items = description[i].GetDllInfo()) ReadDllInfoArray(allocator, *items, &row);
    }
    RenewTempDirectory(allocator, work_directory, &created);
    const std::u16string work = WithSeparator(work_directory);
    temporary = work + kCompiledBaseTemporaryName;
    extracted = work + kExtractedLibrariesFolder;
    // A killed compilation may have left extracted libraries behind.
    RemoveExtracted(extracted);
    std::vector<size_t> changed;
    CompareDllVersion(allocator, description, out_dll_dir_path, &changed);
    UnsqueezeChangedPlugins(allocator, description, changed, update_directory, extracted.c_str());
    ReplaceWorkingDirInDllInfo(allocator, description, out_dll_dir_path);
    const bool restart = IsOstrelRestartNeeded(description, changed);
    {
      ContextOwner owner{CreateDynamicContext(allocator)};
      if (owner.context == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      // The compiler's shingles writer needs a service folder; before ZAQEngineCreate the work
      // folder serves.
      if (owner.context->service_directory == nullptr) {
        owner.context->service_directory = ZAQWcsdup(allocator, work.c_str());
        if (owner.context->service_directory == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
      if (!InitZAQEngine(owner.context, ProcessAllocator(), description, changed, extracted.c_str())) {
        ZAQLogError(u"%hs. Error during libraries initializations", kCompileName);
        throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
      }
      EngineInterface* engine = FindEngine(owner.context);
      if (engine == nullptr) {
        ZAQLogError(u"%hs can't get engine interface, update corrupted", kCompileName);
        throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
      }
      if (const uint32_t code = engine->DataBaseCompile(callbacks, update_directory, extra_directory, work.c_str(),
                                                        temporary.c_str(), flags, restart);
          code != 0) {
        throw ZAQErrorException(static_cast<int32_t>(code));
      }
    }
    SavePluginsInformationToFStorage(allocator, temporary.c_str(), description);
    // The base goes in only when the load's own reader takes its description.
    CheckLoadableDescription(allocator, temporary, out_dll_dir_path);
    // The new libraries go in just before the base that names them.
    const std::u16string out = WithSeparator(out_dll_dir_path);
    if (!changed.empty()) {
      if (const uint32_t code = MakeDirectoryPath(allocator, out.c_str()); code != 0) {
        ZAQLogError(u"%hs: can't create directory (%s)", kCompileName, out.c_str());
        throw ZAQErrorException(static_cast<int32_t>(code));
      }
    }
    for (size_t index : changed) {
      DllInfoRow row;
      ReadDllInfoArray(allocator, *description[index].GetDllInfo(), &row);
      const std::u16string from = WithSeparator(extracted) + row.unsqueeze_name;
      if (const int e = MoveFileReplacing(from, out + row.unsqueeze_name); e != 0) {
        ZAQLogError(u"%hs. Can't move plugin from (%s) to (%s). Error:%hs(%d)", kCompileName, from.c_str(),
                    (out + row.unsqueeze_name).c_str(), ZAQToUtf8(ZAQSystemErrorText(e)).c_str(), e);
        throw ZAQErrorException(ZAQ_ERROR_WRITE);
      }
    }
    ReplaceBase(allocator, temporary.c_str(), base_path);
    RemoveExtracted(extracted);
    if (created) {
      ZAQLogDebug(u"Deleting previously created directory:%s", work_directory);
      ::rmdir(OsPath(work_directory).c_str());
    }
    ZAQLogInfo(u"%hs (%d). Ostrel needs restart: %hs", kCompileName, 0, restart ? "yes" : "no");
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", kCompileName, e.name());
    CleanUp();
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std exception: %hs", kCompileName, e.what());
    CleanUp();
    return ZAQ_ERROR_INTERNAL;
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception catched", kCompileName);
    CleanUp();
    return ZAQ_ERROR_INTERNAL;
  }
}
