// The records of the run-time loader. The host makes a LoaderContext, every InitLibrary
// receives it, and each library adds its record and interface items to it; so they are declared
// once here for every library and test double.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/log.h"
#include "zaq/settings.h"

class PluginInterface;

// Every library reports these loader versions; the library table names the expected ones.
constexpr int32_t kLoaderVersionMajor = 5;
constexpr int32_t kLoaderVersionMinor = 8;
constexpr int32_t kLoaderVersionCrFix = 4;
constexpr int32_t kLoaderVersionBuild = 0;
#define ZAQ_LOADER_VERSION_TEXT "5.8.4.0"

// Library ids: the index of the library's row in the library table.
enum ZAQLibraryId : int32_t {
  kLibraryIdFiltration = 1,
  kLibraryIdImq = 2,
  kLibraryIdKwy = 3,
  kLibraryIdHostSeek = 4,
  kLibraryIdEngineObx = 5,
  kLibraryIdTxMorph = 8,
  kLibraryIdOstrel = 9,
  kLibraryIdEngine = 16,
};

// Interface ids: library id * 100000000 + 5020000, with two exceptions.
constexpr uint64_t PluginInterfaceId(int32_t library_id) {
  return static_cast<uint64_t>(library_id) * 100000000u + 5020000u;
}
constexpr uint64_t kInterfaceIdFiltration = PluginInterfaceId(kLibraryIdFiltration);
constexpr uint64_t kInterfaceIdImq = PluginInterfaceId(kLibraryIdImq);
constexpr uint64_t kInterfaceIdKwy = PluginInterfaceId(kLibraryIdKwy);
constexpr uint64_t kInterfaceIdHostSeek = PluginInterfaceId(kLibraryIdHostSeek);
constexpr uint64_t kInterfaceIdTxMorph = PluginInterfaceId(kLibraryIdTxMorph);
constexpr uint64_t kInterfaceIdOstrel = PluginInterfaceId(kLibraryIdOstrel);
constexpr uint64_t kInterfaceIdEngine = 1605020200u;
constexpr uint64_t kInterfaceIdHostSeekAsyncFactory = 405050000u;

extern "C" {

// One per library id asked for; zero-filled, the module stays null until loaded.
struct LibraryRecord {
  int32_t library_id;
  void* module;
};

struct InterfaceItem {
  PluginInterface* object;
  uint64_t interface_id;
};

// Row i of the library table describes library id i; the path is owned by the table.
struct LibraryTableEntry {
  int32_t library_id;
  char16_t* path;
  int32_t major;
  int32_t minor;
  int32_t crfix;
};

struct LoaderContext {
  LibraryRecord** libraries;
  uint32_t library_count;
  InterfaceItem** items;
  uint32_t item_count;
  char16_t* database_path;
  char16_t* kwy_map_file;
  char16_t* kwy2_map_file;
  int32_t log_level;
  // The registered interfaces' version texts joined by ", " (at most 99 characters).
  char* version_text;
  ZAQLogCallback log_callback;
  char16_t* service_directory;
  // The host's named settings (zaq/settings.h); null when it gave none.
  ZAQSettingList* settings;
  LibraryTableEntry* table;
  int32_t table_rows;
  const ZAQAllocator* allocator;
};

// The exports every loadable library carries.
typedef int32_t (*ZAQLoaderIdentityFn)();
typedef bool (*ZAQInitLibraryFn)(LoaderContext* context, const ZAQAllocator* allocator,
                                 const LibraryTableEntry* table, uint32_t rows);

}  // extern "C"

static_assert(sizeof(LibraryRecord) == 16);
static_assert(offsetof(LibraryRecord, module) == 8);
static_assert(sizeof(InterfaceItem) == 16);
static_assert(offsetof(InterfaceItem, interface_id) == 8);
static_assert(sizeof(LibraryTableEntry) == 32);
static_assert(offsetof(LibraryTableEntry, path) == 8);
static_assert(offsetof(LibraryTableEntry, major) == 16);
static_assert(offsetof(LibraryTableEntry, minor) == 20);
static_assert(offsetof(LibraryTableEntry, crfix) == 24);
static_assert(offsetof(LoaderContext, library_count) == 8);
static_assert(offsetof(LoaderContext, items) == 16);
static_assert(offsetof(LoaderContext, item_count) == 24);
static_assert(offsetof(LoaderContext, database_path) == 32);
static_assert(offsetof(LoaderContext, kwy_map_file) == 40);
static_assert(offsetof(LoaderContext, kwy2_map_file) == 48);
static_assert(offsetof(LoaderContext, log_level) == 56);
static_assert(offsetof(LoaderContext, version_text) == 64);
static_assert(offsetof(LoaderContext, log_callback) == 72);
static_assert(offsetof(LoaderContext, service_directory) == 80);
static_assert(offsetof(LoaderContext, settings) == 88);
static_assert(offsetof(LoaderContext, table) == 96);
static_assert(offsetof(LoaderContext, table_rows) == 104);
static_assert(offsetof(LoaderContext, allocator) == 112);
static_assert(sizeof(LoaderContext) == 120);

#define ZAQ_LOADER_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the four identity exports of a library; InitLibrary is each library's own.
#define ZAQ_DEFINE_LOADER_IDENTITY(library_id)                                   \
  ZAQ_LOADER_EXPORT int32_t LibraryId() { return (library_id); }                 \
  ZAQ_LOADER_EXPORT int32_t LoaderVersionMajor() { return kLoaderVersionMajor; } \
  ZAQ_LOADER_EXPORT int32_t LoaderVersionMinor() { return kLoaderVersionMinor; } \
  ZAQ_LOADER_EXPORT int32_t LoaderVersionCrFix() { return kLoaderVersionCrFix; }
