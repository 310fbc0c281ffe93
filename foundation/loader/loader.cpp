#include "foundation/loader/loader.h"

#include <cstring>

#include "foundation/core/log.h"
#include "foundation/platform/module.h"

namespace {

void FreeIfSet(const ZAQAllocator* allocator, void* block) {
  if (block != nullptr) ZAQFree(allocator, block);
}

// How deep this library's copy of the loader is in LoadDependency on this thread. Each
// library carries its own copy, so a copy is entered again only when its own InitLibrary runs
// again inside its loading: a dependency cycle, which would otherwise recurse without end.
thread_local int t_loading_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_loading_depth; }
  ~DepthGuard() { --t_loading_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

const char* const kIdentityExports[] = {"LibraryId", "LoaderVersionMajor", "LoaderVersionMinor",
                                        "LoaderVersionCrFix"};

}  // namespace

LibraryRecord* GetOrAddLibraryRecord(LoaderContext* context, int32_t library_id) {
  if (context == nullptr || context->allocator == nullptr) return nullptr;
  const ZAQAllocator* allocator = context->allocator;
  if (context->libraries != nullptr) {
    for (uint32_t i = 0; i < context->library_count; ++i) {
      LibraryRecord* record = context->libraries[i];
      if (record != nullptr && record->library_id == library_id) return record;
    }
  }
  // Both blocks are got before the context changes, so a failure leaves it as it was.
  uint32_t count = context->libraries != nullptr ? context->library_count : 0;
  auto** grown = static_cast<LibraryRecord**>(
      context->libraries == nullptr
          ? ZAQCalloc(allocator, sizeof(LibraryRecord*))
          : ZAQRealloc(allocator, context->libraries, (size_t{count} + 1) * sizeof(LibraryRecord*)));
  if (grown == nullptr) {
    ZAQLogError(u"Not enough memory");
    return nullptr;
  }
  context->libraries = grown;
  grown[count] = nullptr;
  auto* record = static_cast<LibraryRecord*>(ZAQCalloc(allocator, sizeof(LibraryRecord)));
  if (record == nullptr) {
    ZAQLogError(u"Not enough memory");
    return nullptr;
  }
  record->library_id = library_id;
  grown[count] = record;
  context->library_count = count + 1;
  return record;
}

int ResolveLoaderExports(void* module, LibraryTableEntry* entry) {
  int32_t values[4] = {};
  for (int i = 0; i < 4; ++i) {
    ZAQLogDebug(u"Resolving function: %hs", kIdentityExports[i]);
    auto fn = reinterpret_cast<ZAQLoaderIdentityFn>(ZAQGetModuleSymbol(module, kIdentityExports[i]));
    if (fn == nullptr) {
      ZAQLogDebug(
          u"No function with name %hs was found. New library will be copied during database "
          u"compilation",
          kIdentityExports[i]);
      return 1;
    }
    values[i] = fn();
  }
  if (entry != nullptr) {
    entry->library_id = values[0];
    entry->major = values[1];
    entry->minor = values[2];
    entry->crfix = values[3];
  }
  return 0;
}

bool LoadDependency(LoaderContext* context, const ZAQAllocator* allocator, int32_t library_id,
                    const LibraryTableEntry* table, uint32_t rows) {
  if (table == nullptr) {
    ZAQLogError(u"No information about plugins location specified");
    return false;
  }
  // The table is read only at rows that exist.
  if (library_id < 0 || static_cast<uint32_t>(library_id) >= rows) {
    ZAQLogError(u"Library id %d has no row in the library table of %u rows", library_id, rows);
    return false;
  }
  if (t_loading_depth > 0) {
    ZAQLogError(u"Dependency cycle: library id %d is asked for again while it initialises",
                library_id);
    return false;
  }
  DepthGuard depth;
  LibraryRecord* record = GetOrAddLibraryRecord(context, library_id);
  if (record == nullptr) {
    ZAQLogError(u"Can't get functions for library,id:%i", library_id);
    return false;
  }
  const LibraryTableEntry& row = table[library_id];
  if (record->module == nullptr) {
    if (row.path == nullptr) {
      ZAQLogError(u"Not specified path to Library with ID = %d\n", library_id);
      return false;
    }
    ZAQLogDebug(u"Loading library: %s", row.path);
    record->module = ZAQLoadModule(row.path);
    if (record->module == nullptr) {
      ZAQLogError(u"Error loading library %s : %s", row.path, ZAQModuleErrorText());
      return false;
    }
  }
  LibraryTableEntry reported = {};
  if (ResolveLoaderExports(record->module, &reported) == 0) {
    if (reported.library_id != row.library_id || reported.major != row.major ||
        reported.minor != row.minor || reported.crfix != row.crfix) {
      ZAQLogError(u"Ubllist description doesn't corresponds to dll: %d,%d,%d,%d\n",
                  reported.library_id, reported.major, reported.minor, reported.crfix);
      return false;
    }
  }
  auto init = reinterpret_cast<ZAQInitLibraryFn>(ZAQGetModuleSymbol(record->module, "InitLibrary"));
  if (init == nullptr) {
    ZAQLogError(u"Incorrect initialization function");
    return false;
  }
  if (!init(context, allocator, table, rows)) {
    ZAQLogError(u"Error initialising library : %d", library_id);
    return false;
  }
  return true;
}

PluginInterface* FindInterface(const LoaderContext* context, uint64_t interface_id) {
  if (context == nullptr || context->items == nullptr) return nullptr;
  for (uint32_t i = 0; i < context->item_count; ++i) {
    const InterfaceItem* item = context->items[i];
    if (item != nullptr && item->interface_id == interface_id) return item->object;
  }
  return nullptr;
}

bool RegisterInterfaceObject(LoaderContext* context, int32_t library_id, uint64_t interface_id,
                             ZAQInterfaceMaker maker, void* argument) {
  if (context == nullptr || context->allocator == nullptr || maker == nullptr) {
    ZAQLogError(u"Can't create interface with id:%u)", static_cast<uint32_t>(library_id));
    return false;
  }
  const ZAQAllocator* allocator = context->allocator;
  if (context->items != nullptr) {
    for (uint32_t i = 0; i < context->item_count; ++i) {
      const InterfaceItem* item = context->items[i];
      if (item != nullptr && item->interface_id == interface_id && item->object != nullptr) {
        ZAQLogFlood(u"Interface already created");
        return true;
      }
    }
  }
  uint32_t count = context->items != nullptr ? context->item_count : 0;
  auto** grown = static_cast<InterfaceItem**>(
      context->items == nullptr
          ? ZAQCalloc(allocator, sizeof(InterfaceItem*))
          : ZAQRealloc(allocator, context->items, (size_t{count} + 1) * sizeof(InterfaceItem*)));
  if (grown == nullptr) {
    ZAQLogError(u"Not enough memory");
    return false;
  }
  context->items = grown;
  grown[count] = nullptr;
  auto* item = static_cast<InterfaceItem*>(ZAQCalloc(allocator, sizeof(InterfaceItem)));
  if (item == nullptr) {
    ZAQLogError(u"Not enough memory");
    return false;
  }
  item->interface_id = interface_id;
  item->object = maker(context, argument);
  if (item->object == nullptr) {
    ZAQFree(allocator, item);
    ZAQLogError(u"Can't create interface with id:%u)", static_cast<uint32_t>(library_id));
    return false;
  }
  grown[count] = item;
  context->item_count = count + 1;
  return true;
}

void ApplyLoaderContextSettings(const LoaderContext* context, const ZAQAllocator* allocator) {
  if (allocator != nullptr) ZAQSetLibraryAllocator(allocator);
  if (context == nullptr) return;
  ZAQLogSetThreshold(context->log_level);
  ZAQLogSetCallback(context->log_callback);
}

LoaderContext* CreateLoaderContext(const ZAQAllocator* allocator) {
  if (allocator == nullptr) {
    ZAQLogError(u"%hs NULL allocator passed to function", "CreateLoaderContext");
    return nullptr;
  }
  auto* context = static_cast<LoaderContext*>(ZAQCalloc(allocator, sizeof(LoaderContext)));
  if (context == nullptr) {
    ZAQLogError(u"%hs no memory", "CreateLoaderContext");
    return nullptr;
  }
  context->allocator = allocator;
  return context;
}

const char* GetLoaderSetting(const LoaderContext* context, const char* name) {
  if (context == nullptr || context->settings == nullptr || name == nullptr) return nullptr;
  const ZAQSettingList* list = context->settings;
  for (uint32_t i = 0; i < list->count && list->items != nullptr; ++i) {
    const ZAQSetting& item = list->items[i];
    if (item.name != nullptr && std::strcmp(item.name, name) == 0) return item.value;
  }
  return nullptr;
}

bool SetLoaderSetting(LoaderContext* context, const char* name, const char* value) {
  if (context == nullptr || context->allocator == nullptr || name == nullptr || value == nullptr) {
    return false;
  }
  const ZAQAllocator* allocator = context->allocator;
  char* copy = ZAQStrdup(allocator, value);
  if (copy == nullptr) return false;
  ZAQSettingList* list = context->settings;
  if (list == nullptr) {
    list = static_cast<ZAQSettingList*>(ZAQCalloc(allocator, sizeof(ZAQSettingList)));
    if (list == nullptr) {
      ZAQFree(allocator, copy);
      return false;
    }
    context->settings = list;
  }
  for (uint32_t i = 0; i < list->count; ++i) {
    ZAQSetting& item = list->items[i];
    if (item.name != nullptr && std::strcmp(item.name, name) == 0) {
      FreeIfSet(allocator, item.value);
      item.value = copy;
      return true;
    }
  }
  char* name_copy = ZAQStrdup(allocator, name);
  auto* grown = static_cast<ZAQSetting*>(
      name_copy == nullptr ? nullptr
                           : ZAQRealloc(allocator, list->items,
                                        (size_t{list->count} + 1) * sizeof(ZAQSetting)));
  if (grown == nullptr) {
    FreeIfSet(allocator, name_copy);
    ZAQFree(allocator, copy);
    return false;
  }
  list->items = grown;
  grown[list->count] = {name_copy, copy};
  ++list->count;
  return true;
}

void FreeLoaderSettings(LoaderContext* context) {
  if (context == nullptr || context->settings == nullptr || context->allocator == nullptr) return;
  const ZAQAllocator* allocator = context->allocator;
  ZAQSettingList* list = context->settings;
  for (uint32_t i = 0; i < list->count && list->items != nullptr; ++i) {
    FreeIfSet(allocator, list->items[i].name);
    FreeIfSet(allocator, list->items[i].value);
  }
  FreeIfSet(allocator, list->items);
  ZAQFree(allocator, list);
  context->settings = nullptr;
}

void DestroyLoaderContext(LoaderContext* context) {
  if (context == nullptr) return;
  const ZAQAllocator* allocator = context->allocator;
  if (allocator == nullptr) return;  // never made by CreateLoaderContext; nothing to free with
  if (context->items != nullptr) {
    for (uint32_t i = 0; i < context->item_count; ++i) {
      InterfaceItem* item = context->items[i];
      if (item == nullptr) continue;
      ZAQDelete(allocator, item->object);
      ZAQFree(allocator, item);
    }
    ZAQFree(allocator, context->items);
  }
  context->items = nullptr;
  context->item_count = 0;
  if (context->libraries != nullptr) {
    for (uint32_t i = 0; i < context->library_count; ++i) {
      LibraryRecord* record = context->libraries[i];
      if (record == nullptr) continue;
      if (record->module != nullptr && !ZAQFreeModule(record->module)) {
        ZAQLogError(u"Error unloading library %d : %s", record->library_id,
                    ZAQModuleErrorText());
      }
      ZAQFree(allocator, record);
    }
    ZAQFree(allocator, context->libraries);
  }
  context->libraries = nullptr;
  context->library_count = 0;
  FreeIfSet(allocator, context->database_path);
  FreeIfSet(allocator, context->kwy_map_file);
  FreeIfSet(allocator, context->kwy2_map_file);
  FreeIfSet(allocator, context->service_directory);
  FreeIfSet(allocator, context->version_text);
  FreeLoaderSettings(context);
  if (context->table != nullptr) {
    for (int32_t i = 0; i < context->table_rows; ++i) FreeIfSet(allocator, context->table[i].path);
    ZAQFree(allocator, context->table);
  }
  ZAQFree(allocator, context);
}
