// The inner steps of the update service's flat functions: the library load into a context
// and the running check over a context made and destroyed for it.
#pragma once

#include <cstdint>

#include "zaq/ostrel_api.h"

namespace zaq_adapter {

// Keeps a copy of the base path in the context and loads library id 9 with the base's
// library table. Throws ZAQErrorException: 28 (no context or allocator), 3, the
// description reader's codes, 32 (the load failed).
void LoadOstrelLibrary(const ZAQAllocator* allocator, LoaderContext* context,
                       const char16_t* base_path, const char16_t* plugin_directory);

// Asks a freshly loaded copy of the service whether one runs; the copy is unloaded on every
// path.
uint32_t ZAQOstrelIsStarted(const OstrelStartParams* params, const OstrelHostCallbacks* callbacks,
                            bool* started) noexcept;

}  // namespace zaq_adapter
