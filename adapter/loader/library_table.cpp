// The library table of a loader context, built from a base's plug-in description.
#include <cstring>
#include <string>

#include "adapter/flat/process_state.h"
#include "adapter/plugins/dll_info.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"

namespace zaq_adapter {
namespace {

constexpr char kPrepareName[] = "PreparePluginsInformationForContext";

}  // namespace

void BuildLibraryTableRow(const ZAQAllocator* allocator,
                          const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items,
                          const char16_t* directory, LibraryTableEntry* row) {
  for (size_t i = 0; i < items.size(); ++i) {
    const vqn::ZaqDllInfoItem& item = items[i];
    switch (item.GetChoice()) {
      case vqn::ZaqDllInfoItem::kLibraryId:
        if (item.GetLibraryId() != nullptr) row->library_id = item.GetLibraryId()->GetChoice();
        break;
      case vqn::ZaqDllInfoItem::kLoaderMajorVersion:
        if (const uint32_t* v = item.GetLoaderMajorVersion()) row->major = static_cast<int32_t>(*v);
        break;
      case vqn::ZaqDllInfoItem::kLoaderMinorVersion:
        if (const uint32_t* v = item.GetLoaderMinorVersion()) row->minor = static_cast<int32_t>(*v);
        break;
      case vqn::ZaqDllInfoItem::kLoaderCrFixVersion:
        if (const uint32_t* v = item.GetLoaderCrFixVersion()) row->crfix = static_cast<int32_t>(*v);
        break;
      case vqn::ZaqDllInfoItem::kUnsqueezeName: {
        const vqn::OctetString* name = item.GetUnsqueezeName();
        if (name == nullptr) break;
        char16_t* wide = ZAQMultiByteToWideDup(allocator, name->c_str());
        if (wide == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
        std::u16string path = directory != nullptr ? directory : u"";
        if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'/';
        path += wide;
        ZAQFree(allocator, wide);
        char16_t* copy = ZAQWcsdup(allocator, path.c_str());
        if (copy == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
        if (row->path != nullptr) ZAQFree(allocator, row->path);
        row->path = copy;
        break;
      }
      default:
        break;  // the squeezed name and the build number do not enter the row
    }
  }
}

void PreparePluginsInformationForContext(const ZAQAllocator* allocator, const char16_t* base_path,
                                         const char16_t* plugin_directory,
                                         LibraryTableEntry** table_out, uint32_t* rows_out) {
  PluginDescription description(allocator);
  ReadPluginsInformationFromFStorage(allocator, base_path, description);
  *rows_out = 0;
  *table_out = nullptr;
  uint32_t rows = 0;
  const vqn::OctetString* working_dir = nullptr;
  for (size_t i = 0; i < description.size(); ++i) {
    const vqn::ZaqDllInfoFull& element = description[i];
    if (const vqn::OctetString* dir = element.GetWorkingDir()) {
      working_dir = dir;
      continue;
    }
    const vqn::SequenceOF<vqn::ZaqDllInfoItem>* items = element.GetDllInfo();
    if (items == nullptr) continue;
    const int32_t id = RecordLibraryId(kPrepareName, *items);
    for (size_t k = 0; k < items->size(); ++k) {
      const vqn::OctetString* name = (*items)[k].GetUnsqueezeName();
      if (name != nullptr && !IsPlainPluginFileName(name->view())) {
        ZAQLogError(u"%hs. Library file name of library id %d is not a plain file name: %hs",
                    kPrepareName, id, std::string(name->view()).c_str());
        throw ZAQErrorException(ZAQ_ERROR_SHARED_LOADER);
      }
    }
    if (static_cast<uint32_t>(id) >= rows) rows = static_cast<uint32_t>(id) + 1;
  }

  char16_t* decoded = nullptr;
  const char16_t* directory = plugin_directory;
  if (directory == nullptr) {
    if (working_dir == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
    std::u16string wide;
    if (!ZAQUtf8ToUtf16(working_dir->view(), wide, ZAQUtfMode::kRefuse)) {
      ZAQLogError(u"%hs. Unicode conversion failed code %x", kPrepareName, ZAQ_ERROR_INVALID_ARGUMENT);
      throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
    }
    decoded = ZAQWcsdup(allocator, wide.c_str());
    if (decoded == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    directory = decoded;
  }
  scope_free decoded_guard(decoded, allocator);

  auto* table = static_cast<LibraryTableEntry*>(
      ZAQCalloc(allocator, (rows != 0 ? rows : 1) * sizeof(LibraryTableEntry)));
  if (table == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  try {
    for (size_t i = 0; i < description.size(); ++i) {
      const vqn::SequenceOF<vqn::ZaqDllInfoItem>* items = description[i].GetDllInfo();
      if (items == nullptr) continue;
      const int32_t id = RecordLibraryId(kPrepareName, *items);
      BuildLibraryTableRow(allocator, *items, directory, &table[id]);
    }
  } catch (...) {
    for (uint32_t i = 0; i < rows; ++i) {
      if (table[i].path != nullptr) ZAQFree(allocator, table[i].path);
    }
    ZAQFree(allocator, table);
    throw;
  }
  *table_out = table;
  *rows_out = rows;
}

}  // namespace zaq_adapter
