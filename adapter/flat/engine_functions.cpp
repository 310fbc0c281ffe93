// The process functions and the database functions of the flat API: creating the adapter's
// process state, loading a rule database with its plug-ins into a loader context of its own,
// freeing it, and the version queries.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "adapter/flat/interface_caller.h"
#include "adapter/flat/process_state.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/engine_api.h"

namespace zaq_adapter {
namespace {

constexpr size_t kVersionTextBuffer = 100;

template <typename Body>
uint32_t Guarded(const char* name, Body&& body, uint32_t std_code = ZAQ_ERROR_INTERNAL) noexcept {
  return ZAQCallGuarded(name, std::forward<Body>(body), std_code);
}

bool EndsInSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

void FreeKept(const ZAQAllocator* allocator, char16_t*& text) {
  if (text != nullptr) ZAQFree(allocator, text);
  text = nullptr;
}

void FreeKeptStrings() {
  ProcessState& state = Process();
  const ZAQAllocator* allocator = ProcessAllocator();
  FreeKept(allocator, state.service_directory);
  FreeKept(allocator, state.kwy_map_file);
  FreeKept(allocator, state.kwy2_map_file);
}

bool SameRecord(const ZAQAllocator& a, const ZAQAllocator& b) {
  return a.alloc == b.alloc && a.realloc == b.realloc && a.free == b.free && a.ctx == b.ctx;
}

// The overall plug-in version text of the context: the interfaces' texts joined by ", ",
// whole pieces only, below 100 characters in all.
std::string JoinVersionTexts(const LoaderContext* context) {
  char joined[kVersionTextBuffer] = {};
  size_t joined_length = 0;
  bool any = false;
  for (uint32_t i = 0; context->items != nullptr && i < context->item_count; ++i) {
    const InterfaceItem* item = context->items[i];
    if (item == nullptr || item->object == nullptr) {
      ZAQLogDebug(u"No interface for i = %d", static_cast<int>(i));
      continue;
    }
    const VersionInterface* version = item->object;
    const char* text = version->GetVersionText();
    if (text == nullptr) {
      ZAQLogDebug(u"No version text for i = %d", static_cast<int>(i));
      continue;
    }
    char piece[kVersionTextBuffer] = {};
    std::snprintf(piece, sizeof piece, any ? ", %s" : "%s", text);
    ZAQLogFlood(u"Version text = %hs", text);
    const size_t piece_length = std::strlen(piece);
    if (joined_length + piece_length < kVersionTextBuffer) {
      std::memcpy(joined + joined_length, piece, piece_length + 1);
      joined_length += piece_length;
      any = true;
    } else {
      ZAQLogDebug(u"Size exceeded (%d vs %d)", static_cast<int>(joined_length + piece_length),
                  static_cast<int>(kVersionTextBuffer));
    }
  }
  return std::string(joined, joined_length);
}

}  // namespace
}  // namespace zaq_adapter

using namespace zaq_adapter;

ZAQ_FLAT_API uint32_t ZAQEngineCreate(const ZAQAllocator* allocator, ZAQLogCallback callback,
                                      const char16_t* service_directory) {
  static const char kName[] = "ZAQEngineCreate";
  if (service_directory == nullptr || service_directory[0] == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  ProcessState& state = Process();
  if (state.engine_created) {
    if (allocator == nullptr) {
      ZAQLogError(
          u"ZAQ Engine has already been created. To re-create it cancel all pending ZAQ engine's "
          u"job and call ZAQEngineDestroy method");
      return ZAQ_ERROR_ENGINE_INIT;
    }
    if (state.allocator == nullptr) {
      ZAQLogError(u"ZAQ Engine has already been created. Not have GlobalAllocator!");
      return ZAQ_ERROR_ENGINE_INIT;
    }
    if (!SameRecord(*allocator, *state.allocator)) {
      ZAQLogError(
          u"ZAQ Engine has already been created. Given allocator must be identifing with "
          u"allocator given at previous ZAQEngineCreate");
      return ZAQ_ERROR_ENGINE_INIT;
    }
    const std::u16string given = service_directory;
    const std::u16string kept = state.service_directory != nullptr ? state.service_directory : u"";
    if (given == kept || given == kept.substr(0, kept.empty() ? 0 : kept.size() - 1)) return 0;
    ZAQLogError(
        u"ZAQ Engine has already been created with different service dir directory. To re-create "
        u"it cancel all pending ZAQ engine's job and call ZAQEngineDestroy method");
    return ZAQ_ERROR_ENGINE_INIT;
  }
  state.service_directory = state.kwy_map_file = state.kwy2_map_file = nullptr;
  state.allocator = allocator != nullptr ? allocator : DefaultAllocatorRecord();
  if (callback != nullptr) ZAQLogSetCallback(callback);
  const uint32_t code = Guarded(kName, [&]() -> uint32_t {
    std::u16string directory = service_directory;
    if (directory.empty()) return ZAQ_ERROR_INVALID_DATA;
    if (!EndsInSeparator(directory)) directory += u'\\';
    const ZAQAllocator* a = state.allocator;
    state.service_directory = ZAQWcsdup(a, directory.c_str());
    state.kwy_map_file = ZAQWcsdup(a, (directory + u"kwy.map").c_str());
    state.kwy2_map_file = ZAQWcsdup(a, (directory + u"kwy2.map").c_str());
    if (state.service_directory == nullptr || state.kwy_map_file == nullptr ||
        state.kwy2_map_file == nullptr) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    state.engine_created = true;
    ZAQLogInfo(u"%hs succeeded", kName);
    return 0;
  });
  if (code != 0) FreeKeptStrings();
  return code;
}

ZAQ_FLAT_API uint32_t ZAQEngineDestroy() {
  return Guarded("ZAQEngineDestroy", [] {
    FreeKeptStrings();
    Process().allocator = nullptr;
    ZAQLogInfo(u"ZAQEngineDestroy");
    Process().engine_created = false;
    return 0;
  });
}

ZAQ_FLAT_API uint32_t ZAQSetLogLevel(int level) {
  ZAQLogSetThreshold(level);
  return 0;
}

ZAQ_FLAT_API uint32_t ZAQDataBaseLoad(const ZAQAllocator* allocator, const char16_t* base_path,
                                      const char16_t* plugin_directory, ZAQDataBaseImpl** out) {
  static const char kName[] = "ZAQDataBaseLoad";
  if (base_path == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const ZAQAllocator* load_allocator = allocator != nullptr ? allocator : ProcessAllocator();
  *out = nullptr;
  ZAQDataBaseImpl* cell = nullptr;
  LoaderContext* context = nullptr;
  const uint32_t code = Guarded(kName, [&]() -> uint32_t {
    cell = static_cast<ZAQDataBaseImpl*>(ZAQCalloc(load_allocator, sizeof(ZAQDataBaseImpl)));
    if (cell == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    *out = cell;
    context = CreateDynamicContext(load_allocator);
    if (context == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    context->database_path = ZAQWcsdup(load_allocator, base_path);
    if (context->database_path == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    uint32_t rows = 0;
    PreparePluginsInformationForContext(load_allocator, base_path, plugin_directory,
                                        &context->table, &rows);
    context->table_rows = static_cast<int32_t>(rows);
    if (!LoadDependency(context, ProcessAllocator(), kLibraryIdEngine, context->table,
                        static_cast<uint32_t>(context->table_rows))) {
      return ZAQ_ERROR_ENGINE_INIT;
    }
    EngineInterface* engine = FindEngine(context);
    if (engine == nullptr) {
      ZAQLogError(u"Can't query Engine interface");
      throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
    }
    ZAQDataBaseImpl* handle = cell;
    if (const uint32_t loaded = engine->DataBaseLoad(load_allocator, base_path, &handle);
        loaded != 0) {
      return loaded;
    }
    const std::string joined = JoinVersionTexts(context);
    LoaderContext* object_context =
        cell->object != nullptr ? cell->object->GetLoaderContext() : nullptr;
    if (object_context != nullptr) {
      if (object_context->version_text != nullptr) ZAQFree(load_allocator, object_context->version_text);
      object_context->version_text = ZAQStrdup(load_allocator, joined.c_str());
    }
    if (object_context == nullptr || object_context->version_text == nullptr) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    ZAQLogDebug(u"Overall version text = %hs", object_context->version_text);
    ZAQLogDebug(
        u"Database params, saved in object. Service path: %s. Kwy1 filename: %s. Kwy2 filename: "
        u"%s",
        object_context->service_directory, object_context->kwy_map_file,
        object_context->kwy2_map_file);
    return 0;
  });
  if (code == 0) return 0;
  // A failed load leaves nothing loaded.
  if (cell != nullptr && cell->object != nullptr) {
    ZAQDataBaseFree(cell);
  } else {
    DestroyDynamicContext(context);
    if (cell != nullptr) ZAQFree(load_allocator, cell);
  }
  *out = nullptr;
  return code;
}

ZAQ_FLAT_API void ZAQDataBaseFree(ZAQDataBaseImpl* database) {
  if (database == nullptr || database->object == nullptr) return;
  Guarded("ZAQDataBaseFree", [&] {
    LoaderContext* context = database->object->GetLoaderContext();
    const ZAQAllocator* allocator = database->object->GetAllocator();
    if (context != nullptr) {
      if (EngineInterface* engine = FindEngine(context)) engine->DataBaseFree(database);
      DestroyDynamicContext(context);
    }
    ZAQFree(allocator, database);
    return 0;
  });
}

ZAQ_FLAT_API uint32_t ZAQGetDBFileInfo(const char16_t* base_path, ZAQDataBaseInfo* info) {
  return Guarded("ZAQGetDBFileInfo", [&]() -> uint32_t {
    ZAQDataBaseImpl* database = nullptr;
    if (const uint32_t loaded = ZAQDataBaseLoad(ProcessAllocator(), base_path, nullptr, &database);
        loaded != 0) {
      return loaded;
    }
    const uint32_t code = ZAQGetDBInfo(database, info);
    ZAQDataBaseFree(database);
    return code;
  });
}

ZAQ_FLAT_API uint32_t ZAQEngineGetVersion(const ZAQDataBaseImpl* database, uint32_t* major,
                                          uint32_t* minor, uint32_t* crfix,
                                          const char** build_text) {
  if (major == nullptr || minor == nullptr || crfix == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *major = kLoaderVersionMajor;
  *minor = kLoaderVersionMinor;
  *crfix = kLoaderVersionCrFix;
  return Guarded(
      "ZAQEngineGetVersion",
      [&]() -> uint32_t {
        AbstractInterfaceImpl* object = CellObject(database);
        LoaderContext* context = object != nullptr ? object->GetLoaderContext() : nullptr;
        if (context == nullptr) {
          ZAQLogError(u"No information about plugins location specified");
          ZAQLogError(u"Error during libraries initializations");
          return ZAQ_ERROR_ENGINE_INIT;
        }
        EngineInterface* engine = FindEngine(context);
        if (engine == nullptr) {
          ZAQLogError(u"Can't query Engine interface");
          return ZAQ_ERROR_ENGINE_INIT;
        }
        uint32_t v[4] = {};
        const uint32_t code = engine->GetVersion(&v[0], &v[1], &v[2], &v[3], build_text);
        *major = v[0];
        *minor = v[1];
        *crfix = v[2];
        return code;
      },
      ZAQ_ERROR_UNSPECIFIED);
}

ZAQ_FLAT_API uint32_t ZAQEngineGetPluginsVersion(const ZAQDataBaseImpl* database,
                                                 const char** text) {
  AbstractInterfaceImpl* object = CellObject(database);
  if (object == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return Guarded("ZAQEngineGetPluginsVersion", [&]() -> uint32_t {
    EngineInterface* engine = FindEngine(object->GetLoaderContext());
    if (engine == nullptr) {
      ZAQLogError(u"Can't query Engine interface");
      return ZAQ_ERROR_ENGINE_INIT;
    }
    return engine->GetPluginsVersion(text);
  });
}
