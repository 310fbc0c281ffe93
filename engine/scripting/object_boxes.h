// The Lua boxes of engine objects. Rule code is downloaded code: it must not reach the
// engine's metatables, call a collector by hand, forge a box, or keep a box of a dead object
// usable. So every box is made here, boxes of per-message and per-session objects are nulled
// when their objects die (a call through one then raises "invalid 'self'"), copies that Lua
// owns live inside their box (nothing to free, no collector), the few engine objects a box
// owns (archives the rules make) end with their box or their scope, whichever is first, and
// the class tables the rules see are read-only views of the metatables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/scripting/lua_include.h"

namespace zaq_lua {

// How long the object behind a box lives.
enum class BoxScope {
  kNone,     // the box owns its copy, or the object outlives the Lua state
  kMessage,  // dies with the message check context (or its content interpreter)
  kSession,  // dies with the session, before the Lua state is closed
};

// Pushes a box of an object that Lua does not own; null gives nil. The same object and type
// pushed again in its scope gives the same box.
void PushBorrowed(lua_State* L, const void* object, const char* type, BoxScope scope);

// Pushes a record that points into the owner box at owner_index (an embedded record or an
// array element). The owner stays alive while the box lives and the box dies with it.
void PushInner(lua_State* L, const void* record, const char* type, int owner_index);
// Pushes the owner box of a box made by PushInner and answers true; pushes nothing and answers
// false for any other value.
bool PushOwnerOf(lua_State* L, int index);

// Pushes a copy that Lua owns, stored inside the box.
template <typename T>
void PushOwned(lua_State* L, const T& value, const char* type, BoxScope scope = BoxScope::kNone);

// The proxy of an array field of the box at owner_index: indexing it runs get(proxy, i) and
// set(proxy, i, value). ArrayRecord gives the record back to those functions (null once the
// owner is gone, or for anything that is not an array proxy).
void PushArrayProxy(lua_State* L, void* record, int owner_index, lua_CFunction get, lua_CFunction set);
void* ArrayRecord(lua_State* L, int index);

// Pushes an engine object that its box owns (scope kMessage or kSession), kept with the box at
// source_index alive while it lives (0: none). destroy runs once: when Lua collects the box
// (collected, through the class's collector CollectOwnedObject) or when the scope ends,
// whichever comes first; an object not collected stays until its scope ends.
using DestroyFunction = void (*)(void* object);
void PushOwnedObject(lua_State* L, void* object, const char* type, BoxScope scope,
                     DestroyFunction destroy, bool collected, int source_index);
// The collector of the classes whose objects PushOwnedObject pushes.
int CollectOwnedObject(lua_State* L);
// The number of objects of PushOwnedObject alive in the state.
size_t OwnedObjectCount(lua_State* L);

// Nulls every box of the scope, after destroying the objects its boxes own; later calls
// through them raise Lua errors.
void InvalidateBoxes(lua_State* L, BoxScope scope);

// Locks every engine metatable registered so far and puts read-only views of the class tables
// in their place; run after every registration. 0, or 3 when Lua ran out of memory.
int SealEngineTypesProtected(lua_State* L);
uint32_t SealEngineTypes(lua_State* L);

// A registration that runs at every check (the engine classes, a message's modules). The first
// run is the opener in full, then sealed; later runs only put back what the last seal left
// where the rules reach it (the class views and their members, the constants noted by
// RegisterConstant, in the globals and the engine modules), then run rerun (may be null).
// A rule program that moved the globals or a module table gets the full run again. A refresh
// restores every class view, or with kOwnTypes only those of the types the opener registered
// through RegisterUserType (what a run of that opener alone would renew).
enum class ViewScope { kAll, kOwnTypes };
uint32_t OpenAtCheck(lua_State* L, lua_CFunction opener, const char* what, lua_CFunction rerun,
                     ViewScope scope = ViewScope::kAll);

// rawget, next and pairs that show a class table's members (they live in the class, out of
// the rules' reach). Installed once per state, with the base library.
void OpenViewAwareAccess(lua_State* L);

// rawset, table.insert and rex_pcre.flags that note a write into a class table, whose
// refresh then empties it (no other function the rules reach writes raw into a table they
// hand in). Installed once per state, after the libraries.
void OpenViewNotingWriters(lua_State* L);

// tolua.setpeer that notes the peer: instances of a class are looked up in a plain table of
// its members until one of them gets a peer table. Installed once per state, after tolua_open.
void OpenPeerAwareSetPeer(lua_State* L);

// tolua_usertype, also after a run of it that ran out of memory half-way.
void RegisterUserType(lua_State* L, const char* type);

// tolua_constant in the module being registered, noted for the refreshes of OpenAtCheck.
void RegisterConstant(lua_State* L, const char* name, lua_Number value);

// ---- details

void* NewOwnedBox(lua_State* L, size_t size, const char* type, BoxScope scope);

template <typename T>
void PushOwned(lua_State* L, const T& value, const char* type, BoxScope scope) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "a copy inside a box is never destroyed");
  static_assert(alignof(T) <= 8, "a box holds its copy at offset 8");
  void* storage = NewOwnedBox(L, sizeof(T), type, scope);
  new (storage) T(value);
}

}  // namespace zaq_lua
