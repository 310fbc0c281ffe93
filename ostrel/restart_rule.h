// Whether the host must restart the service: a stop flag, an old beat, or an engine version
// that differs from the one the service runs with.
#pragma once

#include <cstdint>

#include "ostrel/data_manager.h"
#include "ostrel/modules.h"

namespace ostrel {

// The engine version recorded in a rule database file: 0, or non-zero.
using FileVersionSource = int (*)(const ZAQAllocator* allocator, const char16_t* path,
                                  vqn::VersionInfoWithBuild* version);

struct RestartSources {
  EngineVersionSource running = nullptr;  // null: the engine interface of the loader context
  FileVersionSource file = nullptr;       // null: the version record of the file
};

// The rule past its context checks: 0 with *need set, or 28 when a version cannot be read
// (31 without a heartbeat or a data manager).
uint32_t NeedRestart(IHeartBeat* heartbeat, IDbHandler* data_manager,
                     const LoaderContext* context, const ZAQAllocator* allocator,
                     const char16_t* database_path, bool* need, RestartSources sources = {});

}  // namespace ostrel
