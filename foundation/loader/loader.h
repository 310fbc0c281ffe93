// The run-time loader: loads a library id from the library table once per context, checks
// its identity exports, calls its InitLibrary, and keeps the interface registry that the
// libraries fill and their consumers scan.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

// Loads one library id and initialises it; false (logged) on any failure. An id without a
// row in the table is refused.
bool LoadDependency(LoaderContext* context, const ZAQAllocator* allocator, int32_t library_id,
                    const LibraryTableEntry* table, uint32_t rows);

// Reads the identity exports into entry (id, major, minor, crfix; the path is untouched):
// 0 when all four exist, 1 when one is missing.
int ResolveLoaderExports(void* module, LibraryTableEntry* entry);

// The context's record of the id, added zero-filled when there is none; null without a
// context, without an allocator, or on no memory.
LibraryRecord* GetOrAddLibraryRecord(LoaderContext* context, int32_t library_id);

// The interface of the first item with the id; null when none, or without context or items.
PluginInterface* FindInterface(const LoaderContext* context, uint64_t interface_id);

template <typename T>
T* FindInterfaceAs(const LoaderContext* context, uint64_t interface_id) {
  return static_cast<T*>(FindInterface(context, interface_id));
}

// Makes the interface object with the context's allocator; returns null when it cannot.
using ZAQInterfaceMaker = PluginInterface* (*)(LoaderContext* context, void* argument);

// Appends an item {object, id} unless an item with the id already holds an interface (then
// it succeeds without making one). library_id only names the library in the failure text.
bool RegisterInterfaceObject(LoaderContext* context, int32_t library_id, uint64_t interface_id,
                             ZAQInterfaceMaker maker, void* argument);

// Registers a T constructed as T(allocator, context) in the context's allocator.
template <typename T>
bool RegisterInterface(LoaderContext* context, int32_t library_id, uint64_t interface_id) {
  ZAQInterfaceMaker maker = [](LoaderContext* c, void*) -> PluginInterface* {
    try {
      return new (c->allocator) T(c->allocator, c);
    } catch (...) {
      return nullptr;
    }
  };
  return RegisterInterfaceObject(context, library_id, interface_id, maker, nullptr);
}

// What every InitLibrary does first: the library's default allocator from its argument, its
// log threshold and callback from the context.
void ApplyLoaderContextSettings(const LoaderContext* context, const ZAQAllocator* allocator);

// The value of a named setting of the context (zaq/settings.h), or null when it has none.
const char* GetLoaderSetting(const LoaderContext* context, const char* name);

// Sets (or replaces) a named setting, copied through the context's allocator; false on no
// memory or a null argument, the context unchanged.
bool SetLoaderSetting(LoaderContext* context, const char* name, const char* value);

// Frees every setting of the context and its list.
void FreeLoaderSettings(LoaderContext* context);

// A zero-filled context owned by the allocator, or null (logged) without one or on no memory.
LoaderContext* CreateLoaderContext(const ZAQAllocator* allocator);

// Destroys, in this order: every interface object and its item, the item array; every library
// record (releasing its module) and the record array; the context's strings and settings; each table
// row's path and the table; the context. Everything through the context's allocator.
void DestroyLoaderContext(LoaderContext* context);

// Releases an object made by a plug-in interface through that interface's own operation when
// the scope ends, unless disarmed.
template <typename Interface, typename Object, typename Result>
class InterfaceObjectGuard {
 public:
  using Release = Result (Interface::*)(Object*);

  InterfaceObjectGuard(Interface* interface, Release release, Object* object)
      : interface_(interface), release_(release), object_(object) {}
  InterfaceObjectGuard(const InterfaceObjectGuard&) = delete;
  InterfaceObjectGuard& operator=(const InterfaceObjectGuard&) = delete;
  ~InterfaceObjectGuard() {
    if (interface_ != nullptr && release_ != nullptr && object_ != nullptr) {
      (interface_->*release_)(object_);
    }
  }

  Object* get() const { return object_; }
  // Hands the object back to the caller, who releases it then.
  Object* Disarm() { return std::exchange(object_, nullptr); }

 private:
  Interface* interface_;
  Release release_;
  Object* object_;
};
