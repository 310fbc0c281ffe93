// The process-wide state of the flat API: the engine-created flag, the process allocator
// record, the kept service directory and map paths, and the host's named settings that every
// loader context the adapter makes carries. The log level and callback are the library's own
// log threshold and callback.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zaq/allocator.h"
#include "zaq/loader.h"

namespace zaq_adapter {

struct ProcessState {
  bool engine_created = false;
  const ZAQAllocator* allocator = nullptr;  // none: the default record is installed on use
  char16_t* service_directory = nullptr;    // ends in a separator
  char16_t* kwy_map_file = nullptr;
  char16_t* kwy2_map_file = nullptr;
};

ProcessState& Process();

// {the runtime's malloc, realloc, free, no context}.
const ZAQAllocator* DefaultAllocatorRecord();
// The installed process allocator, installing the default record when none is.
const ZAQAllocator* ProcessAllocator();

// The named settings of the host (zaq/settings.h) as {name, UTF-8 value}, copied into every
// new loader context. Replaces the whole list.
void SetHostSettings(std::vector<std::pair<std::string, std::string>> settings);
std::vector<std::pair<std::string, std::string>> HostSettings();

// The setting names a host may give through its environment service.
extern const char* const kHostSettingNames[4];

// A zero-filled context over the allocator with the process's log level and callback, kept
// paths and host settings; null (logged) for a null allocator or no memory.
LoaderContext* CreateDynamicContext(const ZAQAllocator* allocator);
// Frees everything the context owns, then the context.
void DestroyDynamicContext(LoaderContext* context);

// Reads the base's plug-in description and builds the library table (rows indexed by library
// id, row count = highest id + 1). Throws ZAQErrorException: 25, 2, 1, 3 and those of the
// description reader.
void PreparePluginsInformationForContext(const ZAQAllocator* allocator, const char16_t* base_path,
                                         const char16_t* plugin_directory,
                                         LibraryTableEntry** table, uint32_t* rows);

}  // namespace zaq_adapter

namespace vqn {
class ZaqDllInfoItem;
template <typename T>
class SequenceOF;
}  // namespace vqn

namespace zaq_adapter {

// Fills the row from one p_dllInfo's items (a later item of an alternative wins); the path is
// the directory, "/" unless it ends in either separator, and the file name. Throws
// ZAQErrorException(3).
void BuildLibraryTableRow(const ZAQAllocator* allocator,
                          const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items,
                          const char16_t* directory, LibraryTableEntry* row);

}  // namespace zaq_adapter
