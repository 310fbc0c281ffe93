// A loader context with the filtration library of the library table loaded, for writing the
// filtration database of a rule database where no engine context is at hand.
#pragma once

#include "foundation/loader/loader.h"
#include "host/loader/loader_context.h"
#include "foundation/platform/utf.h"
#include "foundation/core/memory.h"
#include "tests/doubles/plugins/double_paths.h"

namespace doubles {

// False (the owner empty) when the context cannot be made or the library does not load.
inline bool LoadFiltrationContext(host::LoaderContextOwner* owner, ZAQLogCallback log = nullptr) {
  host::LoaderContextSettings settings;
  settings.log_callback = log;
  for (const PluginLibraryPath& row : kPluginLibraryPaths) {
    settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
  }
  for (const NamedSetting& setting : kTestSettings) settings.named.push_back({setting.name, setting.value});
  owner->reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  if (*owner && owner->Load(kLibraryIdFiltration)) return true;
  owner->reset();
  return false;
}

}  // namespace doubles
