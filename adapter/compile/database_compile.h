// Database compilation through the adapter: an update's plug-in list against the installed
// libraries, the changed ones extracted, the engine loaded from them into a loader context of
// its own, its compiler run into a temporary base in the work folder, and the base, with the
// plug-in description naming the output folder, moved over the installed one. The changed
// libraries are extracted beside the compilation first and moved into the output folder only
// after the compiler succeeded, so a failed compilation leaves libraries and base as they were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/plugins/dll_info.h"
#include "zaq/allocator.h"
#include "zaq/loader.h"

namespace zaq_adapter {

// The temporary base of a compilation, in the work folder.
inline constexpr char16_t kCompiledBaseTemporaryName[] = u"zaqdb.fs.tmp";
// The folder of the work folder the changed libraries are extracted into.
inline constexpr char16_t kExtractedLibrariesFolder[] = u"plugins.new";

// One plug-in record as plain values; the numbers start at -1.
struct DllInfoRow {
  int32_t library_id = -1;
  std::u16string squeeze_name;
  std::u16string unsqueeze_name;
  bool has_squeeze_name = false;
  bool has_unsqueeze_name = false;
  int32_t major = -1, minor = -1, crfix = -1, build = -1;
};

// Throws ZAQErrorException: 2 ("Incorrect data in dll info array") when a number or a name is
// missing, 3.
void ReadDllInfoArray(const ZAQAllocator* allocator, const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items,
                      DllInfoRow* row);

// The update's names become paths: each squeeze and unsqueeze name must be a plain file name
// (not empty, no separator, NUL or drive letter, not ".."). Throws 25 after the log line.
void CheckPluginFileNames(const PluginDescription& description);

// Makes the folder with its parents when missing (*created then true) and removes a file "*"
// in it. Throws ZAQErrorException: 2 for an empty folder, the creation's code, 24.
void RenewTempDirectory(const ZAQAllocator* allocator, const char16_t* directory, bool* created);

// The indexes of the description's plug-in records whose library in the folder is missing,
// cannot be loaded, lacks an identity export or reports another id or loader version.
void CompareDllVersion(const ZAQAllocator* allocator, const PluginDescription& description,
                       const char16_t* out_dll_dir_path, std::vector<size_t>* changed);

// Extracts the changed records' libraries from the update folder into the folder.
void UnsqueezeChangedPlugins(const ZAQAllocator* allocator, const PluginDescription& description,
                             const std::vector<size_t>& changed, const char16_t* update_directory,
                             const char16_t* directory);

// The first working-folder item names the folder; without one, one is appended. Throws 1 for
// text that is not UTF-16.
void ReplaceWorkingDirInDllInfo(const ZAQAllocator* allocator, PluginDescription& description,
                                const char16_t* out_dll_dir_path);

// True when a changed library is one the cloud update service loads (ids 1, 2, 4, 8, 9).
bool IsOstrelRestartNeeded(const PluginDescription& description, const std::vector<size_t>& changed);

// Builds the context's library table from the description (the changed records' libraries
// from extracted_directory, the others from the working folder) and loads the engine (id 16).
bool InitZAQEngine(LoaderContext* context, const ZAQAllocator* allocator, const PluginDescription& description,
                   const std::vector<size_t>& changed, const char16_t* extracted_directory);

// Moves the temporary base over the base file (nothing when both name one file after "\" is
// made "/"). Throws 8 after "%hs. MoveFileEx failed: error=[%d], %s->%s".
void ReplaceBase(const ZAQAllocator* allocator, const char16_t* from, const char16_t* to);

}  // namespace zaq_adapter
