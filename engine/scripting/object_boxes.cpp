#include "engine/scripting/object_boxes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace zaq_lua {

namespace {

// Registry keys (their addresses).
char g_message_boxes_key;
char g_session_boxes_key;
char g_message_cache_key;
char g_session_cache_key;
char g_inner_cache_key;
char g_anchors_key;
char g_array_meta_key;
char g_views_key;
char g_view_classes_key;  // view -> the class metatable it shows
char g_view_list_key;     // every view, in a sequence: a refresh walks it without hashing
char g_views_written_key;  // true once a raw write may have put something into a view
char g_constants_key;   // container -> {name -> true}: constants of the refreshed registrations
char g_types_key;       // metatable -> true: the types a full registration made so far
char g_owned_kept_key;       // box -> scope: owned objects that only their scope ends
char g_owned_collected_key;  // box -> scope (weak keys): owned objects Lua may collect first
// An opener's refresher (PushRefresher) is kept under the opener's address.

constexpr const char* kLockedMetatable = "engine object";
// Userdata memory is aligned for a double or a pointer: the copy sits right after the pointer.
constexpr size_t kBoxHeader = 8;

// The box of an object it owns: the object first, as in every box.
struct OwnedBox {
  void* object;
  DestroyFunction destroy;
};

struct ArrayBox {
  void* record;  // first, like every box: nulling it ends the proxy
  lua_CFunction get;
  lua_CFunction set;
};

char g_weak_keys_key;
char g_weak_values_key;

// Gives the table on the stack top weak keys ("k") or weak values ("v"). The metatables are
// made once per state: the message's caches are made anew at every message.
void SetWeakMode(lua_State* L, const char* mode) {
  void* key = mode[0] == 'k' ? &g_weak_keys_key : &g_weak_values_key;
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_pushlightuserdata(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
}

void PushRegistryTable(lua_State* L, void* key, const char* mode, int size = 0) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, size);
  if (mode != nullptr) SetWeakMode(L, mode);
  lua_pushlightuserdata(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void* BoxesKey(BoxScope scope) {
  return scope == BoxScope::kMessage ? &g_message_boxes_key : &g_session_boxes_key;
}
void* CacheKey(BoxScope scope) {
  switch (scope) {
    case BoxScope::kMessage: return &g_message_cache_key;
    case BoxScope::kSession: return &g_session_cache_key;
    default: return &g_inner_cache_key;
  }
}

// A scope's table is made anew after each InvalidateBoxes, at a size that holds the few boxes
// of a small message: the emptied one had only dead slots, and every new box in it cost a rehash.
constexpr int kScopeTableSize = 8;

// Marks the box on the stack top as one of the scope.
void AddToScope(lua_State* L, BoxScope scope) {
  if (scope == BoxScope::kNone) return;
  PushRegistryTable(L, BoxesKey(scope), "k", kScopeTableSize);
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool InScope(lua_State* L, int box, BoxScope scope) {
  lua_pushlightuserdata(L, BoxesKey(scope));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, box);
  lua_rawget(L, -2);
  bool found = !lua_isnil(L, -1);
  lua_pop(L, 2);
  return found;
}

// The box on the stack top keeps the object at owner alive and dies with it, in the scopes
// the owner is in.
void TieToOwner(lua_State* L, int owner, bool in_message, bool in_session) {
  PushRegistryTable(L, &g_anchors_key, "k");
  lua_pushvalue(L, -2);
  lua_pushvalue(L, owner);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (in_message) AddToScope(L, BoxScope::kMessage);
  if (in_session) AddToScope(L, BoxScope::kSession);
}

void TieToOwner(lua_State* L, int owner) {
  TieToOwner(L, owner, InScope(L, owner, BoxScope::kMessage), InScope(L, owner, BoxScope::kSession));
}

// The metatable of a type name is also kept in the registry under the name's address: no text
// is hashed for the boxes pushed at every check. tolua++ maps each metatable back to its name,
// and a type that is made again (RegisterUserType after a half-made one) loses that mapping, so
// an entry is used only while its metatable still names the same text.
void PushTypeMetatable(lua_State* L, const char* type) {
  lua_pushlightuserdata(L, const_cast<char*>(type));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, -1);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    const bool same = name != nullptr && std::strcmp(name, type) == 0;
    lua_pop(L, 1);
    if (same) return;
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, type);
  if (!lua_istable(L, -1)) luaL_error(L, "engine type '%s' is not registered", type);
  lua_pushlightuserdata(L, const_cast<char*>(type));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// A new box on the stack top with the metatable on the stack top below it.
void* NewBox(lua_State* L, size_t size) {
  void* box = lua_newuserdata(L, size);
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, TOLUA_NOPEER);
  lua_setfenv(L, -2);
  return box;
}

int AbsoluteIndex(lua_State* L, int index) {
  return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

// ---- array proxies

int ArrayIndexEvent(lua_State* L) {
  auto* box = static_cast<ArrayBox*>(lua_touserdata(L, 1));
  return box->get(L);
}

int ArrayNewIndexEvent(lua_State* L) {
  auto* box = static_cast<ArrayBox*>(lua_touserdata(L, 1));
  return box->set(L);
}

void PushArrayMetatable(lua_State* L) {
  lua_pushlightuserdata(L, &g_array_meta_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, ArrayIndexEvent);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, ArrayNewIndexEvent);
  lua_setfield(L, -2, "__newindex");
  lua_pushstring(L, kLockedMetatable);
  lua_setfield(L, -2, "__metatable");
  lua_pushlightuserdata(L, &g_array_meta_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// ---- sealing

bool IsHiddenText(const char* key) {
  return key[0] == '.' || (key[0] == '_' && key[1] == '_') || (key[0] == 't' && std::strncmp(key, "tolua_", 6) == 0);
}

bool IsHiddenKey(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TSTRING && IsHiddenText(lua_tostring(L, index));
}

// True when a text beginning with c could convert to a number (the empty text included).
constexpr bool MayStartNumber(char c) {
  switch (c) {
    case '\0': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9': case '+': case '-': case '.': case ' ': case '\t': case '\n': case '\v':
    case '\f': case '\r': case 'i': case 'I': case 'n': case 'N':
      return true;
    default:
      return false;
  }
}

// True when the value at index is the metatable of a registered engine type.
bool IsTypeMetatable(lua_State* L, int index) {
  if (!lua_istable(L, index)) return false;
  index = AbsoluteIndex(L, index);
  lua_pushvalue(L, index);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool is_type = false;
  if (lua_type(L, -1) == LUA_TSTRING) {
    lua_rawget(L, LUA_REGISTRYINDEX);
    is_type = lua_rawequal(L, -1, index) != 0;
  }
  lua_pop(L, 1);
  return is_type;
}

// Instances: tolua++'s index event, with its internals (metamethods, ".get" tables, the
// object caches) out of reach.
int FilteredIndexEvent(lua_State* L) {
  // The key's text is read once: this runs for every lookup of the classes that read fields.
  const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
  if (key != nullptr && IsHiddenText(key)) {
    lua_pushnil(L);
    return 1;
  }
  // Most lookups are a method or a field of the object's class or its bases, for an object
  // without a peer table and a key that is no number: the walk of tolua++'s event, down the
  // metatable chain, each level's own entry first and then the getter its ".get" table holds,
  // called as that event calls it. Anything else found in a ".get" table (tolua++'s array
  // tables, a value put there) and a chain too long are left to the event itself, which then
  // walks the same tables again.
  if (key != nullptr && !MayStartNumber(key[0]) && lua_type(L, 1) == LUA_TUSERDATA) {
    lua_getfenv(L, 1);
    const bool no_peer = lua_rawequal(L, -1, TOLUA_NOPEER) != 0;
    lua_pop(L, 1);
    if (no_peer && lua_getmetatable(L, 1)) {
      for (int depth = 0; depth < 64; ++depth) {
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 1);
        // The text ".get" (an event without that upvalue looks up nil and finds no getter).
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_rawget(L, -2);
        if (lua_istable(L, -1)) {
          lua_pushvalue(L, 2);
          lua_rawget(L, -2);
          if (lua_iscfunction(L, -1)) {
            lua_pushvalue(L, 1);
            lua_pushvalue(L, 2);
            lua_call(L, 2, 1);
            return 1;
          }
          if (!lua_isnil(L, -1)) break;
          lua_pop(L, 1);
        }
        lua_pop(L, 1);
        if (!lua_getmetatable(L, -1)) {
          lua_pushnil(L);
          return 1;
        }
        lua_remove(L, -2);
      }
      lua_settop(L, 2);
    }
  }
  lua_CFunction original = lua_tocfunction(L, lua_upvalueindex(1));
  return original(L);
}

constexpr const char* kFilteredIndexKeyText = ".zaq_index";
constexpr const char* kPeeredKeyText = ".zaq_peered";

// An instance with a peer table is looked up by the filtered event (which reads the peer
// first), and so is every instance of its class from then on.
void NoteIfPeered(lua_State* L, int object) {
  if (lua_type(L, object) != LUA_TUSERDATA) return;
  lua_getfenv(L, object);
  const bool peered = !lua_rawequal(L, -1, TOLUA_NOPEER) && !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!peered || !lua_getmetatable(L, object)) return;
  const int metatable = lua_gettop(L);
  lua_pushstring(L, kFilteredIndexKeyText);
  lua_rawget(L, metatable);
  if (lua_isfunction(L, -1)) {
    lua_pushliteral(L, "__index");
    lua_insert(L, -2);
    lua_rawset(L, metatable);
    lua_pushstring(L, kPeeredKeyText);
    lua_pushboolean(L, 1);
    lua_rawset(L, metatable);
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// Instances: tolua++'s newindex event (upvalue 1), which stores a key that is no field in the
// object's peer table, making one when there is none.
int PeerAwareNewIndexEvent(lua_State* L) {
  lua_settop(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, 3);
  lua_call(L, 3, 0);
  NoteIfPeered(L, 1);
  return 0;
}

// tolua.setpeer (upvalue 1), noting the peer.
int PeerAwareSetPeer(lua_State* L) {
  const int count = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int i = 1; i <= count; ++i) lua_pushvalue(L, i);
  lua_call(L, count, 0);
  // The original works on the two last arguments: the object is the one before the last.
  if (count >= 2) NoteIfPeered(L, count - 1);
  return 0;
}

void PushView(lua_State* L, int metatable);
void ClearViewsWritten(lua_State* L);

// Looks the key up in the class and its bases; a class found there comes as its view.
int ViewIndexEvent(lua_State* L) {
  if (IsHiddenKey(L, 2)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int depth = 0; depth < 64; ++depth) {
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1)) {
      if (IsTypeMetatable(L, -1)) PushView(L, lua_gettop(L));
      return 1;
    }
    lua_pop(L, 1);
    // A field read on the class itself: its getter without an object, as tolua++ does.
    lua_pushliteral(L, ".get");
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, 2);
      lua_rawget(L, -2);
      if (lua_iscfunction(L, -1)) {
        lua_CFunction getter = lua_tocfunction(L, -1);
        lua_settop(L, 0);
        return getter(L);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (!lua_getmetatable(L, -1)) break;
    lua_remove(L, -2);
  }
  lua_pushnil(L);
  return 1;
}

int ViewNewIndexEvent(lua_State* L) {
  lua_pushvalue(L, 1);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const char* name = lua_tostring(L, -1);
  return luaL_error(L, "engine class '%s' is read-only", name != nullptr ? name : "?");
}

// Calling a class table runs its ".call" (for example new_local), with the view as the class.
int ViewCallEvent(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int depth = 0; depth < 64; ++depth) {
    lua_pushliteral(L, ".call");
    lua_rawget(L, -2);
    if (lua_isfunction(L, -1)) {
      lua_remove(L, -2);
      lua_insert(L, 1);
      lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
      return lua_gettop(L);
    }
    lua_pop(L, 1);
    if (!lua_getmetatable(L, -1)) break;
    lua_remove(L, -2);
  }
  return luaL_error(L, "attempt to call an engine class");
}

// True for the members of a class metatable that its view holds.
bool IsViewMember(lua_State* L, int key, int value) {
  return lua_type(L, key) == LUA_TSTRING && !IsHiddenKey(L, key) && !IsTypeMetatable(L, value);
}

// A view holds nothing itself: its index event reads the class, so a refresh sees whatever
// the rules wrote into it (raw writes are the only ones it lets through) by its first key
// alone. rawget, next and pairs show the class's own methods and constants as if the view
// held them, so the rules can still list them.
void PushView(lua_State* L, int metatable) {
  metatable = AbsoluteIndex(L, metatable);
  PushRegistryTable(L, &g_views_key, nullptr);
  lua_pushvalue(L, metatable);
  lua_rawget(L, -2);
  if (lua_istable(L, -1)) {
    lua_remove(L, -2);
    return;
  }
  lua_pop(L, 1);
  lua_pushlightuserdata(L, &g_views_written_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool noted = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!noted) ClearViewsWritten(L);
  lua_newtable(L);  // views, view
  PushRegistryTable(L, &g_view_classes_key, nullptr);
  lua_pushvalue(L, -2);
  lua_pushvalue(L, metatable);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  PushRegistryTable(L, &g_view_list_key, nullptr);
  lua_pushvalue(L, -2);
  lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
  lua_pop(L, 1);
  lua_createtable(L, 0, 4);
  lua_pushvalue(L, metatable);
  lua_pushcclosure(L, ViewIndexEvent, 1);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, ViewNewIndexEvent);
  lua_setfield(L, -2, "__newindex");
  lua_pushvalue(L, metatable);
  lua_pushcclosure(L, ViewCallEvent, 1);
  lua_setfield(L, -2, "__call");
  lua_pushstring(L, kLockedMetatable);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  // tolua++ names a class table by the registry: errors read "class X", static methods
  // recognise their class.
  lua_pushvalue(L, -1);
  lua_pushvalue(L, metatable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, metatable);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  lua_remove(L, -2);
}

// The number of views made in the state so far.
size_t ViewCount(lua_State* L) {
  lua_pushlightuserdata(L, &g_view_list_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const size_t count = lua_istable(L, -1) ? lua_objlen(L, -1) : 0;
  lua_pop(L, 1);
  return count;
}

// Pushes what the registry table under key holds for the value at index when it is of the
// given Lua type; false, with nothing pushed, otherwise.
bool PushRegistryEntry(lua_State* L, void* key, int index, int type) {
  index = AbsoluteIndex(L, index);
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, index);
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (lua_type(L, -1) == type) return true;
  lua_pop(L, 1);
  return false;
}

// Pushes the class the table at index is a view of; false, with nothing pushed, for any
// other table.
bool PushClassOfView(lua_State* L, int index) {
  return PushRegistryEntry(L, &g_view_classes_key, index, LUA_TTABLE);
}

int ViewAwareRawget(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_rawget(L, 1);
  if (!lua_isnil(L, -1) || !PushClassOfView(L, 1)) return 1;
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (!IsViewMember(L, 2, -1)) lua_pushnil(L);
  return 1;
}

// The class members after the key on the stack top that the view at index does not hold
// itself: key and value pushed (2), or nil (1).
int NextMember(lua_State* L, int view, int metatable) {
  while (lua_next(L, metatable) != 0) {
    const int key = lua_gettop(L) - 1;
    if (IsViewMember(L, key, key + 1)) {
      lua_pushvalue(L, key);
      lua_rawget(L, view);
      const bool held = !lua_isnil(L, -1);
      lua_pop(L, 1);
      if (!held) return 2;
    }
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  return 1;
}

// next over a view: what the rules wrote into it, then the members of its class.
int ViewAwareNext(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  if (!PushClassOfView(L, 1)) {
    if (lua_next(L, 1) != 0) return 2;
    lua_pushnil(L);
    return 1;
  }
  bool held = lua_isnil(L, 2);
  if (!held) {
    lua_pushvalue(L, 2);
    lua_rawget(L, 1);
    held = !lua_isnil(L, -1);
    lua_pop(L, 1);
  }
  if (held) {
    lua_pushvalue(L, 2);
    if (lua_next(L, 1) != 0) return 2;
    lua_pushnil(L);
  } else {
    lua_pushvalue(L, 2);
  }
  return NextMember(L, 1, 3);
}

// pairs gives the plain next for every table but a view (upvalues: next, the view-aware next).
int ViewAwarePairs(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (PushClassOfView(L, 1)) {
    lua_pop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(2));
  } else {
    lua_pushvalue(L, lua_upvalueindex(1));
  }
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// Notes that the table at index is written raw when it is a view, for the next refresh. Raw
// writes are the only ones a view lets through, and only these functions make them: a refresh
// looks at the views only after one of them wrote into one. The note's entry exists from the
// first view on, so noting allocates nothing.
void NoteRawWrite(lua_State* L, int table) {
  if (!lua_getmetatable(L, table)) return;
  lua_pop(L, 1);
  if (!PushClassOfView(L, table)) return;
  lua_pop(L, 1);
  lua_pushlightuserdata(L, &g_views_written_key);
  lua_pushboolean(L, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The base library's rawset, noting a write into a view.
int ViewNotingRawset(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  lua_settop(L, 3);
  NoteRawWrite(L, 1);
  lua_rawset(L, 1);
  return 1;
}

// A library function that writes raw into the table it is given first (upvalue 1), noting a
// write into a view. It runs in this closure's frame, with the original's environment, so its
// errors name it as before.
int ViewNotingLibraryCall(lua_State* L) {
  if (lua_type(L, 1) == LUA_TTABLE) NoteRawWrite(L, 1);
  return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

bool ViewsWritten(lua_State* L) {
  lua_pushlightuserdata(L, &g_views_written_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool written = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return written;
}

void ClearViewsWritten(lua_State* L) {
  lua_pushlightuserdata(L, &g_views_written_key);
  lua_pushboolean(L, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Hidden keys of a class metatable: the filtered index event while __index is the plain table
// of the members, and the note that an instance got a peer table.
constexpr const char* kFilteredIndexKey = kFilteredIndexKeyText;
constexpr const char* kPeeredKey = kPeeredKeyText;
constexpr const char* kFinaliserKey = ".zaq_gc";
constexpr const char* kLazyIndexKey = ".zaq_lazy";

int LazyIndexEvent(lua_State* L);

void LockMetatable(lua_State* L, int metatable) {
  lua_pushliteral(L, "__metatable");
  lua_rawget(L, metatable);
  bool locked = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!locked) {
    lua_pushliteral(L, "__metatable");
    lua_pushstring(L, kLockedMetatable);
    lua_rawset(L, metatable);
  }
  lua_pushliteral(L, "__index");
  lua_rawget(L, metatable);
  lua_CFunction index = lua_tocfunction(L, -1);
  if (index != nullptr && index != FilteredIndexEvent && index != LazyIndexEvent) {
    // tolua++'s own event, under the filtered one and under the one that makes the members
    // table at the first lookup.
    const int original = lua_gettop(L);
    // Upvalue 2 is the text ".get", kept so that a field read hashes no text.
    lua_pushstring(L, kLazyIndexKey);
    lua_pushvalue(L, original);
    lua_pushliteral(L, ".get");
    lua_pushcclosure(L, LazyIndexEvent, 2);
    lua_rawset(L, metatable);
    lua_pushstring(L, kFilteredIndexKey);
    lua_pushvalue(L, original);
    lua_pushliteral(L, ".get");
    lua_pushcclosure(L, FilteredIndexEvent, 2);
    lua_pushliteral(L, "__index");
    lua_pushvalue(L, -2);
    lua_rawset(L, metatable);
    lua_rawset(L, metatable);
  }
  lua_pop(L, 1);
  // Boxes of a class without a collector own nothing: Lua frees them without running tolua's
  // finaliser, which would look for an object it never registered. A collector registered
  // later gets the finaliser back at the next seal.
  lua_pushliteral(L, ".collector");
  lua_rawget(L, metatable);
  const bool collects = lua_isfunction(L, -1);
  lua_pop(L, 1);
  lua_pushliteral(L, "__gc");
  lua_rawget(L, metatable);
  const bool finalised = !lua_isnil(L, -1);
  if (finalised && !collects) {
    lua_pushstring(L, kFinaliserKey);
    lua_insert(L, -2);
    lua_rawset(L, metatable);
    lua_pushliteral(L, "__gc");
    lua_pushnil(L);
    lua_rawset(L, metatable);
  } else if (!finalised && collects) {
    lua_pop(L, 1);
    lua_pushliteral(L, "__gc");
    lua_pushstring(L, kFinaliserKey);
    lua_rawget(L, metatable);
    lua_rawset(L, metatable);
  } else {
    lua_pop(L, 1);
  }
  // A peer-aware newindex: a key stored at a new peer gives the class the filtered event back.
  lua_pushliteral(L, "__newindex");
  lua_rawget(L, metatable);
  lua_CFunction newindex = lua_tocfunction(L, -1);
  if (newindex != nullptr && newindex != PeerAwareNewIndexEvent) {
    lua_pushliteral(L, "__newindex");
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, PeerAwareNewIndexEvent, 1);
    lua_rawset(L, metatable);
  }
  lua_pop(L, 1);
}

// Pushes the members an instance's lookup finds along the metatable chain, first level first,
// as tolua++'s index event finds them for an instance without a peer: string keys that are
// neither hidden nor read as numbers (those go to numbered entries). False, with nothing
// pushed, when that event needs a function: a level reads fields or numbered entries through
// functions, or a member is a class (its raw metatable must not be handed out).
bool PushMembersTable(lua_State* L, int metatable) {
  const int top = lua_gettop(L);
  lua_newtable(L);
  const int members = lua_gettop(L);
  lua_pushvalue(L, metatable);
  for (int depth = 0; depth < 64; ++depth) {
    const int level = lua_gettop(L);
    for (const char* key : {".get", ".geti"}) {
      lua_pushstring(L, key);
      lua_rawget(L, level);
      const bool reads = !lua_isnil(L, -1);
      lua_pop(L, 1);
      if (reads) {
        lua_settop(L, top);
        return false;
      }
    }
    lua_pushnil(L);
    while (lua_next(L, level) != 0) {
      const int key = lua_gettop(L) - 1;
      if (lua_istable(L, key + 1) && IsTypeMetatable(L, key + 1)) {
        lua_settop(L, top);
        return false;
      }
      const char* text = lua_type(L, key) == LUA_TSTRING ? lua_tostring(L, key) : nullptr;
      if (text != nullptr && !IsHiddenText(text) && !(MayStartNumber(text[0]) && lua_isnumber(L, key))) {
        lua_pushvalue(L, key);
        lua_rawget(L, members);
        const bool held = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (!held) {
          lua_pushvalue(L, key);
          lua_pushvalue(L, key + 1);
          lua_rawset(L, members);
        }
      }
      lua_pop(L, 1);
    }
    if (!lua_getmetatable(L, level)) break;
    lua_remove(L, level);
  }
  lua_settop(L, members);
  return true;
}

// Instances of a class whose lookup needs no function are looked up in a plain table of its
// members: no call per method lookup. The table is made at the first lookup after a seal,
// once every registration is in (a base's members are copied into the tables of its derived
// classes), and only for the classes the rules use.
int LazyIndexEvent(lua_State* L) {
  if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
    const int metatable = lua_gettop(L);
    lua_pushstring(L, kPeeredKey);
    lua_rawget(L, metatable);
    const bool peered = !lua_isnil(L, -1);
    lua_pop(L, 1);
    lua_pushliteral(L, "__index");
    if (peered || !PushMembersTable(L, metatable)) {
      lua_pushstring(L, kFilteredIndexKey);
      lua_rawget(L, metatable);
    }
    lua_rawset(L, metatable);
    lua_settop(L, 2);
  }
  return FilteredIndexEvent(L);
}

// Run after LockMetatable at every seal: a members table made before may miss what the
// registrations since then put along the chain.
void UseMembersTable(lua_State* L, int metatable) {
  lua_pushstring(L, kFilteredIndexKey);
  lua_rawget(L, metatable);
  const bool filtered = lua_isfunction(L, -1);
  lua_pop(L, 1);
  if (!filtered) return;
  lua_pushstring(L, kPeeredKey);
  lua_rawget(L, metatable);
  const bool peered = !lua_isnil(L, -1);
  lua_pop(L, 1);
  lua_pushliteral(L, "__index");
  lua_pushstring(L, peered ? kFilteredIndexKey : kLazyIndexKey);
  lua_rawget(L, metatable);
  lua_rawset(L, metatable);
}

bool IsView(lua_State* L, int index) {
  if (!lua_istable(L, index)) return false;
  index = AbsoluteIndex(L, index);
  lua_pushvalue(L, index);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool named = lua_type(L, -1) == LUA_TSTRING;
  lua_pop(L, 1);
  return named && !IsTypeMetatable(L, index);
}

// Puts views in place of the class metatables held by the table at index, and notes every
// key that holds a view in the placements table at index placements (container -> {keys}).
void ReplaceClassTables(lua_State* L, int table, int placements) {
  table = AbsoluteIndex(L, table);
  lua_newtable(L);  // the keys of this container
  int keys = lua_gettop(L);
  int count = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    bool is_type = IsTypeMetatable(L, -1);
    if (is_type || IsView(L, -1)) {
      lua_pushvalue(L, -2);
      lua_rawseti(L, keys, ++count);
    }
    if (is_type) {
      PushView(L, -1);
      lua_pushvalue(L, -3);
      lua_insert(L, -2);
      lua_rawset(L, table);  // an existing key: the traversal goes on
    }
    lua_pop(L, 1);
  }
  if (table == LUA_GLOBALSINDEX) {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
  } else {
    lua_pushvalue(L, table);
  }
  lua_insert(L, -2);
  lua_rawset(L, placements);
}

constexpr const char* kModules[] = {"mime", "Features", "uspoofing", "engine", "Dkim"};

void FullSeal(lua_State* L) {
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    if (IsTypeMetatable(L, -2)) LockMetatable(L, lua_gettop(L) - 1);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    if (IsTypeMetatable(L, -2)) UseMembersTable(L, lua_gettop(L) - 1);
    lua_pop(L, 1);
  }
  lua_newtable(L);
  int placements = lua_gettop(L);
  ReplaceClassTables(L, LUA_GLOBALSINDEX, placements);
  for (const char* module : kModules) {
    lua_pushstring(L, module);
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1) && !IsTypeMetatable(L, -1)) ReplaceClassTables(L, -1, placements);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// Pushes entries[container], made when missing; answers its index.
int PushEntriesOf(lua_State* L, int entries, int container) {
  lua_pushvalue(L, container);
  lua_rawget(L, entries);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, container);
    lua_pushvalue(L, -2);
    lua_rawset(L, entries);
  }
  return lua_gettop(L);
}

// Notes in keys (container -> {key -> true}) every key of the container at index that holds
// a class metatable: a class just registered, since every seal put views in their places.
void NoteNewClasses(lua_State* L, int container, int keys) {
  container = AbsoluteIndex(L, container);
  if (container == LUA_GLOBALSINDEX) {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    container = lua_gettop(L);
  } else {
    lua_pushvalue(L, container);
  }
  int names = PushEntriesOf(L, keys, container);
  lua_pushnil(L);
  while (lua_next(L, container) != 0) {
    if (IsTypeMetatable(L, -1)) {
      lua_pushvalue(L, -2);
      lua_pushboolean(L, 1);
      lua_rawset(L, names);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
}

// Keeps in the record at index [5] the views of the types at index types made so far and [6]
// how many views the state had then.
void ListViewsOfTypes(lua_State* L, int record, int types) {
  lua_newtable(L);
  const int list = lua_gettop(L);
  int listed = 0;
  PushRegistryTable(L, &g_views_key, nullptr);
  const int views = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, types) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawget(L, views);
    if (lua_istable(L, -1)) {
      lua_rawseti(L, list, ++listed);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  lua_rawseti(L, record, 5);
  lua_pushinteger(L, static_cast<lua_Integer>(ViewCount(L)));
  lua_rawseti(L, record, 6);
}

// What one full registration left where the rules reach it, for its refreshes: [1] the
// globals, [2] {module name, module table, ...} of the modules it registered into, [3]
// {container, pair count, key, value, ...} for its classes (their views after the seal) and
// its constants, [4] when its refreshes restore only the views of its own types, those types
// (metatable -> true).
void PushRecord(lua_State* L, int keys, int types) {
  lua_createtable(L, 4, 0);
  int record = lua_gettop(L);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_rawseti(L, record, 1);
  lua_newtable(L);
  int held = 0;
  for (const char* module : kModules) {
    lua_pushstring(L, module);
    lua_rawget(L, LUA_GLOBALSINDEX);
    bool mine = false;
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, -1);
      lua_rawget(L, keys);
      mine = lua_istable(L, -1);
      lua_pop(L, 1);
    }
    if (mine) {
      lua_pushstring(L, module);
      lua_rawseti(L, -3, ++held);
      lua_rawseti(L, -2, ++held);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_rawseti(L, record, 2);
  lua_newtable(L);
  int entries = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, keys) != 0) {  // container -> {key -> true}
    int container = lua_gettop(L) - 1;
    int names = lua_gettop(L);
    int values = PushEntriesOf(L, entries, container);
    lua_pushnil(L);
    while (lua_next(L, names) != 0) {
      lua_pop(L, 1);
      lua_pushvalue(L, -1);
      lua_pushvalue(L, -1);
      lua_rawget(L, container);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 2);
      } else {
        lua_rawset(L, values);
      }
    }
    lua_pop(L, 2);
  }
  // Flattened for the refreshes, a run per container:
  // {container, pair count, key, value, key, value, ..., container, pair count, ...}.
  lua_newtable(L);
  int flat = lua_gettop(L);
  int n = 0;
  lua_pushnil(L);
  while (lua_next(L, entries) != 0) {  // container -> {key -> value}
    const int values = lua_gettop(L);
    lua_pushvalue(L, values - 1);
    lua_rawseti(L, flat, ++n);
    const int count_at = ++n;
    int pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, values) != 0) {
      lua_pushvalue(L, -2);
      lua_rawseti(L, flat, ++n);
      lua_rawseti(L, flat, ++n);
      ++pairs;
    }
    if (pairs == 0) {
      // A container of nothing to put back costs its refreshes nothing.
      n -= 2;
      lua_pushnil(L);
      lua_rawseti(L, flat, count_at);
      lua_pushnil(L);
      lua_rawseti(L, flat, count_at - 1);
    } else {
      lua_pushinteger(L, pairs);
      lua_rawseti(L, flat, count_at);
    }
    lua_pop(L, 1);
  }
  lua_rawseti(L, record, 3);
  lua_pop(L, 1);
  if (types != 0) {
    lua_pushvalue(L, types);
    lua_rawseti(L, record, 4);
    ListViewsOfTypes(L, record, types);
  }
}

// Drops what the rules wrote into the view.
void RestoreView(lua_State* L, int view) {
  lua_pushnil(L);
  if (lua_next(L, view) == 0) return;
  lua_pop(L, 2);
  lua_pushnil(L);
  while (lua_next(L, view) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, view);  // an existing key: the traversal goes on
  }
}

// Restores the views of the sequence on the stack top and pops it. Most views are empty: one
// look at each, and the walk of RestoreView only for those the rules wrote into.
void RestoreViewsOfList(lua_State* L) {
  const int list = lua_gettop(L);
  const int count = static_cast<int>(lua_objlen(L, list));
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, list, i);
    lua_pushnil(L);
    if (lua_next(L, -2) != 0) {
      lua_pop(L, 2);
      RestoreView(L, list + 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// Restores the views of the types in the table at index types (metatable -> true), or every
// view when types is 0.
void RestoreViews(lua_State* L, int types) {
  if (types == 0) {
    PushRegistryTable(L, &g_view_list_key, nullptr);
    RestoreViewsOfList(L);
    return;
  }
  PushRegistryTable(L, &g_views_key, nullptr);
  int views = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, types) != 0) {
    int metatable = lua_gettop(L) - 1;
    lua_pop(L, 1);
    lua_pushvalue(L, metatable);
    lua_rawget(L, views);
    if (lua_istable(L, -1)) RestoreView(L, lua_gettop(L));  // else no class table of this type was made
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// Restores the views a record listed ([5]) while the state has made no view since ([6]): a
// sequence walk instead of a hashed one over the record's types. False, with nothing done,
// when a view was made since (it may be one of those types).
bool RestoreListedViews(lua_State* L, int record) {
  lua_rawgeti(L, record, 6);
  const bool noted = lua_isnumber(L, -1) != 0;
  const auto made = static_cast<size_t>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (!noted || made != ViewCount(L)) return false;
  lua_rawgeti(L, record, 5);
  RestoreViewsOfList(L);
  return true;
}

// Puts back the entries of a flat sequence at index {container, pair count, key, value, ...,
// container, pair count, ...}, its shape (PushRunShape) read from shape instead of from the
// sequence: shape[0] runs, then each run's pair count.
void PutBackRuns(lua_State* L, int runs, const int* shape) {
  int i = 1;
  for (int run = 1; run <= shape[0]; ++run) {  // container, pair count, its pairs
    lua_rawgeti(L, runs, i);
    const int container = lua_gettop(L);
    i += 2;
    for (int end = i + 2 * shape[run]; i < end; i += 2) {
      lua_rawgeti(L, runs, i);
      lua_rawgeti(L, runs, i + 1);
      lua_rawset(L, container);
    }
    lua_pop(L, 1);
  }
}

// Pushes the shape PutBackRuns reads of the flat sequence at index: a block of the run count
// and each run's pair count, as many pairs as the sequence holds.
void PushRunShape(lua_State* L, int runs) {
  const int count = static_cast<int>(lua_objlen(L, runs));
  // The pairs of the run whose header is at i.
  auto pairs_at = [&](int i) {
    lua_rawgeti(L, runs, i + 1);
    const int pairs = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return std::clamp(pairs, 0, (count - i - 1) / 2);
  };
  int run_count = 0;
  for (int i = 1; i + 1 <= count; ++run_count) i += 2 + 2 * pairs_at(i);
  auto* shape = static_cast<int*>(lua_newuserdata(L, sizeof(int) * (static_cast<size_t>(run_count) + 1)));
  shape[0] = run_count;
  for (int i = 1, run = 1; run <= run_count; ++run) {
    shape[run] = pairs_at(i);
    i += 2 + 2 * shape[run];
  }
}

// Empties the views a refresh of the record at index renews, once a raw write may have put
// something into one. A refresh of every view clears the note; one of its own types' views
// leaves it for the refreshes of the others.
void RestoreViewsOfRecord(lua_State* L, int record) {
  if (!ViewsWritten(L)) return;
  lua_rawgeti(L, record, 4);
  if (!lua_istable(L, -1)) {
    RestoreViews(L, 0);
    ClearViewsWritten(L);
  } else if (!RestoreListedViews(L, record)) {
    RestoreViews(L, lua_gettop(L));
    ListViewsOfTypes(L, record, lua_gettop(L));
  }
  lua_pop(L, 1);
}

// With the type's metatable at mt: pushes the cache's table of the boxes of that type (weak
// values), made when missing.
void PushBoxesOfType(lua_State* L, int mt, void* cache_key) {
  PushRegistryTable(L, cache_key, nullptr);
  lua_pushvalue(L, mt);
  lua_rawget(L, -2);  // cache boxes?
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    SetWeakMode(L, "v");
    lua_pushvalue(L, mt);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);  // cache[mt] = boxes
  }
}

// The same object and type in the same cache gives the same box. Leaves the box pushed; a new
// one is remembered in the cache and answers true.
bool PushCachedOrNewBox(lua_State* L, const void* object, const char* type, void* cache_key) {
  PushTypeMetatable(L, type);
  const int mt = lua_gettop(L);
  PushBoxesOfType(L, mt, cache_key);  // mt cache boxes
  lua_pushlightuserdata(L, const_cast<void*>(object));
  lua_rawget(L, -2);
  // Null for anything but a userdata: the cache holds nothing else.
  if (void* found = lua_touserdata(L, -1); found != nullptr && *static_cast<void**>(found) == object) {
    lua_replace(L, mt);
    lua_settop(L, mt);
    return false;
  }
  lua_pop(L, 1);
  // The new box, made here rather than by NewBox: the metatable is already in place.
  *static_cast<const void**>(lua_newuserdata(L, sizeof(void*))) = object;
  lua_pushvalue(L, mt);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, TOLUA_NOPEER);
  lua_setfenv(L, -2);
  lua_pushlightuserdata(L, const_cast<void*>(object));
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);  // boxes[object] = box
  lua_replace(L, mt);
  lua_settop(L, mt);
  return true;
}

}  // namespace

void PushBorrowed(lua_State* L, const void* object, const char* type, BoxScope scope) {
  if (object == nullptr) {
    lua_pushnil(L);
    return;
  }
  if (scope == BoxScope::kNone) {
    PushTypeMetatable(L, type);
    *static_cast<const void**>(NewBox(L, sizeof(void*))) = object;
    lua_remove(L, -2);
    return;
  }
  if (PushCachedOrNewBox(L, object, type, CacheKey(scope))) AddToScope(L, scope);
}

void PushInner(lua_State* L, const void* record, const char* type, int owner_index) {
  owner_index = AbsoluteIndex(L, owner_index);
  if (record == nullptr) {
    lua_pushnil(L);
    return;
  }
  // The owner's scopes are asked once: a new box joins the same ones.
  const bool in_message = InScope(L, owner_index, BoxScope::kMessage);
  const bool in_session = InScope(L, owner_index, BoxScope::kSession);
  const BoxScope scope = in_message ? BoxScope::kMessage : in_session ? BoxScope::kSession : BoxScope::kNone;
  if (PushCachedOrNewBox(L, record, type, CacheKey(scope))) TieToOwner(L, owner_index, in_message, in_session);
}

bool PushOwnerOf(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return false;
  return PushRegistryEntry(L, &g_anchors_key, index, LUA_TUSERDATA);
}

void* NewOwnedBox(lua_State* L, size_t size, const char* type, BoxScope scope) {
  PushTypeMetatable(L, type);
  void* box = NewBox(L, kBoxHeader + size);
  lua_remove(L, -2);
  void* storage = static_cast<char*>(box) + kBoxHeader;
  *static_cast<void**>(box) = storage;
  AddToScope(L, scope);
  return storage;
}

void PushArrayProxy(lua_State* L, void* record, int owner_index, lua_CFunction get, lua_CFunction set) {
  owner_index = AbsoluteIndex(L, owner_index);
  PushArrayMetatable(L);
  auto* box = static_cast<ArrayBox*>(lua_newuserdata(L, sizeof(ArrayBox)));
  *box = ArrayBox{record, get, set};
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
  TieToOwner(L, owner_index);
}

void* ArrayRecord(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_pushlightuserdata(L, &g_array_meta_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool proxy = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return proxy ? static_cast<ArrayBox*>(lua_touserdata(L, index))->record : nullptr;
}

void PushOwnedObject(lua_State* L, void* object, const char* type, BoxScope scope,
                     DestroyFunction destroy, bool collected, int source_index) {
  if (source_index != 0) source_index = AbsoluteIndex(L, source_index);
  PushTypeMetatable(L, type);
  auto* box = static_cast<OwnedBox*>(NewBox(L, sizeof(OwnedBox)));
  *box = OwnedBox{object, destroy};
  lua_remove(L, -2);
  PushRegistryTable(L, collected ? &g_owned_collected_key : &g_owned_kept_key,
                    collected ? "k" : nullptr);
  lua_pushvalue(L, -2);
  lua_pushinteger(L, static_cast<lua_Integer>(scope));
  lua_rawset(L, -3);
  lua_pop(L, 1);
  AddToScope(L, scope);
  if (source_index != 0) TieToOwner(L, source_index);
  if (collected) tolua_register_gc(L, lua_gettop(L));
}

namespace {

// Destroys the object of the owned box at index once and nulls the box.
void DestroyOwned(lua_State* L, int index) {
  auto* box = static_cast<OwnedBox*>(lua_touserdata(L, index));
  if (box == nullptr || box->object == nullptr) return;
  void* object = box->object;
  box->object = nullptr;
  // tolua's collector table must not keep the address: a later object may get it.
  lua_pushliteral(L, "tolua_gc");
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, object);
    lua_pushnil(L);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
  box->destroy(object);
}

// Destroys the objects of the table's boxes of the scope and drops their entries.
void DestroyOwnedOfScope(lua_State* L, void* key, BoxScope scope) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    bool mine = lua_tointeger(L, -1) == static_cast<lua_Integer>(scope);
    lua_pop(L, 1);
    if (!mine) continue;
    DestroyOwned(L, lua_gettop(L));
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, table);  // an existing key: the traversal goes on
  }
  lua_pop(L, 1);
}

size_t CountOwned(lua_State* L, void* key) {
  size_t count = 0;
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      lua_pop(L, 1);
      auto* box = static_cast<OwnedBox*>(lua_touserdata(L, -1));
      if (box != nullptr && box->object != nullptr) ++count;
    }
  }
  lua_pop(L, 1);
  return count;
}

}  // namespace

int CollectOwnedObject(lua_State* L) {
  // Only boxes that PushOwnedObject made for collection; the key stays in the weak table
  // while its box is being finalised.
  lua_pushlightuserdata(L, &g_owned_collected_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1) && lua_type(L, 1) == LUA_TUSERDATA) {
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    bool owned = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (owned) {
      DestroyOwned(L, 1);
      lua_pushvalue(L, 1);
      lua_pushnil(L);
      lua_rawset(L, -3);
    }
  }
  lua_pop(L, 1);
  return 0;
}

size_t OwnedObjectCount(lua_State* L) {
  return CountOwned(L, &g_owned_kept_key) + CountOwned(L, &g_owned_collected_key);
}

void InvalidateBoxes(lua_State* L, BoxScope scope) {
  if (L == nullptr || scope == BoxScope::kNone) return;
  // Objects that depend on others (an archive over a member of another) hold nothing that
  // their destruction reads, so the order does not matter.
  DestroyOwnedOfScope(L, &g_owned_kept_key, scope);
  DestroyOwnedOfScope(L, &g_owned_collected_key, scope);
  // The scope's caches are kept: made anew they would be grown again, entry by entry, at every
  // message. A cached box of the scope is nulled here, so a later object at the same address
  // never finds it (a lookup wants the box to point at the object), and the cache's weak values
  // let Lua collect it. The scope's table is dropped (false under its existing key: nothing is
  // allocated here) and the next box of the scope makes a new one.
  lua_pushlightuserdata(L, BoxesKey(scope));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    const int boxes = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, boxes) != 0) {
      lua_pop(L, 1);
      if (void* box = lua_touserdata(L, -1); box != nullptr) *static_cast<void**>(box) = nullptr;
    }
    lua_pushlightuserdata(L, BoxesKey(scope));
    lua_pushboolean(L, 0);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_pop(L, 1);
}

int SealEngineTypesProtected(lua_State* L) {
  lua_settop(L, 0);
  FullSeal(L);
  return 0;
}

uint32_t SealEngineTypes(lua_State* L) {
  int status = lua_cpcall(L, SealEngineTypesProtected, nullptr);
  if (status == 0) return ZAQ_OK;
  lua_pop(L, 1);
  return status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA;
}

namespace {

// True when the metatable of name is complete: its class events are set.
bool HasClassEvents(lua_State* L, const char* name) {
  lua_getfield(L, LUA_REGISTRYINDEX, name);
  bool complete = false;
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "__index");
    lua_rawget(L, -2);
    complete = !lua_isnil(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return complete;
}

// True when T is known to tolua as a "const T" too.
bool HasConstSuper(lua_State* L, const char* type, const char* const_type) {
  lua_pushliteral(L, "tolua_super");
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool mapped = false;
  if (lua_istable(L, -1)) {
    lua_getfield(L, LUA_REGISTRYINDEX, type);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, const_type);
      mapped = lua_toboolean(L, -1) != 0;
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return mapped;
}

void ForgetType(lua_State* L, const char* name) {
  lua_getfield(L, LUA_REGISTRYINDEX, name);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
  } else {
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, name);
}

// Notes the type for the refreshes of the registration that runs now.
void NoteType(lua_State* L, const char* name) {
  PushRegistryTable(L, &g_types_key, nullptr);
  lua_getfield(L, LUA_REGISTRYINDEX, name);
  if (lua_istable(L, -1)) {
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

}  // namespace

void RegisterUserType(lua_State* L, const char* type) {
  // tolua_usertype makes "const T", then T, then maps T to "const T", and does nothing once
  // "const T" exists: a run that ran out of memory half-way would leave T missing or without
  // its events for good. Such a half-made type is made again.
  char const_type[128] = "const ";
  std::strncat(const_type, type, 120);
  if (!HasClassEvents(L, const_type) || !HasClassEvents(L, type) ||
      !HasConstSuper(L, type, const_type)) {
    ForgetType(L, type);
    ForgetType(L, const_type);
  }
  tolua_usertype(L, type);
  NoteType(L, type);
  NoteType(L, const_type);
}

void RegisterConstant(lua_State* L, const char* name, lua_Number value) {
  tolua_constant(L, name, value);
  // Constants inside a class live in its metatable, out of the rules' reach.
  if (IsTypeMetatable(L, -1)) return;
  int module = lua_gettop(L);
  PushRegistryTable(L, &g_constants_key, nullptr);
  lua_pushvalue(L, module);
  lua_rawget(L, -2);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, module);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  lua_pushstring(L, name);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 2);
}

namespace {

struct CheckOpen {
  lua_CFunction opener;
  ViewScope scope;
  bool refreshed;
  lua_CFunction rerun;
};

// The refresher of a registration: a C closure whose upvalues hold [1] the record, [2] the
// globals, [3] the shape of the record's flat sequence of entries (it never changes: read
// once here, not at every refresh), [4] the count of the module items that follow,
// {module name, module table, ...}. Kept in the registry under the opener's address, it is
// itself the protected call of a refresh: no kept function and no table of records to look
// up first.
constexpr int kRecordUpvalue = 1;
constexpr int kGlobalsUpvalue = 2;
constexpr int kRunShapeUpvalue = 3;
constexpr int kModuleCountUpvalue = 4;
constexpr int kFirstModuleUpvalue = 5;

// True when the globals and the module tables are those the registration saw; else a full
// registration is needed, and nothing is changed.
bool SnapshotMatches(lua_State* L) {
  if (lua_rawequal(L, lua_upvalueindex(kGlobalsUpvalue), LUA_GLOBALSINDEX) == 0) return false;
  const int modules = static_cast<int>(lua_tointeger(L, lua_upvalueindex(kModuleCountUpvalue)));
  const int end = kFirstModuleUpvalue + modules;
  for (int i = kFirstModuleUpvalue; i + 1 < end; i += 2) {  // name, module table
    lua_pushvalue(L, lua_upvalueindex(i));
    lua_rawget(L, LUA_GLOBALSINDEX);
    const bool same = lua_rawequal(L, -1, lua_upvalueindex(i + 1)) != 0;
    lua_pop(L, 1);
    if (!same) return false;
  }
  return true;
}

// The protected call of a refresh, its argument the CheckOpen.
int RefreshFromRecord(lua_State* L) {
  auto* open = static_cast<CheckOpen*>(lua_touserdata(L, 1));
  if (!SnapshotMatches(L)) return 0;
  lua_settop(L, 0);
  lua_pushvalue(L, lua_upvalueindex(kRecordUpvalue));
  lua_rawgeti(L, 1, 3);
  PutBackRuns(L, 2, static_cast<const int*>(lua_touserdata(L, lua_upvalueindex(kRunShapeUpvalue))));
  lua_settop(L, 1);
  RestoreViewsOfRecord(L, 1);
  open->refreshed = true;
  // The rerun in the same protected call: a call of its own costs a closure at every check.
  if (open->rerun != nullptr) {
    lua_settop(L, 0);
    open->rerun(L);
  }
  return 0;
}

// Replaces the record on the stack top with its refresher.
void PushRefresher(lua_State* L) {
  const int record = lua_gettop(L);
  lua_rawgeti(L, record, 2);
  const int modules = record + 1;
  const int module_items = static_cast<int>(lua_objlen(L, modules));
  luaL_checkstack(L, module_items + 5, "refresh record");
  lua_pushvalue(L, record);
  lua_rawgeti(L, record, 1);
  lua_rawgeti(L, record, 3);
  PushRunShape(L, lua_gettop(L));
  lua_remove(L, -2);
  lua_pushinteger(L, module_items);
  for (int i = 1; i <= module_items; ++i) lua_rawgeti(L, modules, i);
  lua_pushcclosure(L, RefreshFromRecord, lua_gettop(L) - modules);
  // The record keeps what the entries' and the views' refresh read.
  for (int i = 1; i <= 2; ++i) {
    lua_pushnil(L);
    lua_rawseti(L, record, i);
  }
  lua_replace(L, record);
  lua_settop(L, record);
}

// After the opener's full run: notes what it registered, seals, and keeps its record.
int SealAndRecordProtected(lua_State* L) {
  auto* open = static_cast<CheckOpen*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_newtable(L);
  int keys = lua_gettop(L);
  NoteNewClasses(L, LUA_GLOBALSINDEX, keys);
  for (const char* module : kModules) {
    lua_pushstring(L, module);
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1) && !IsTypeMetatable(L, -1)) NoteNewClasses(L, -1, keys);
    lua_pop(L, 1);
  }
  lua_pushlightuserdata(L, &g_constants_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    int constants = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, constants) != 0) {  // container -> {name -> true}
      int names = PushEntriesOf(L, keys, lua_gettop(L) - 1);
      lua_pushnil(L);
      while (lua_next(L, -3) != 0) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, names);
      }
      lua_pop(L, 2);
    }
  }
  lua_pop(L, 1);
  lua_pushlightuserdata(L, &g_constants_key);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  int types = 0;
  if (open->scope == ViewScope::kOwnTypes) {
    PushRegistryTable(L, &g_types_key, nullptr);
    types = lua_gettop(L);
  }
  lua_pushlightuserdata(L, &g_types_key);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  FullSeal(L);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(open->opener));
  PushRecord(L, keys, types);
  PushRefresher(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

uint32_t LuaCode(lua_State* L, int status) {
  if (status == 0) return ZAQ_OK;
  lua_pop(L, 1);
  return status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA;
}

}  // namespace

void OpenViewAwareAccess(lua_State* L) {
  lua_pushliteral(L, "rawget");
  lua_pushcfunction(L, ViewAwareRawget);
  lua_rawset(L, LUA_GLOBALSINDEX);
  lua_pushliteral(L, "pairs");
  lua_pushliteral(L, "next");
  lua_rawget(L, LUA_GLOBALSINDEX);
  lua_pushcfunction(L, ViewAwareNext);
  lua_pushcclosure(L, ViewAwarePairs, 2);
  lua_rawset(L, LUA_GLOBALSINDEX);
  lua_pushliteral(L, "next");
  lua_pushcfunction(L, ViewAwareNext);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

namespace {

// Puts ViewNotingLibraryCall around the C function under name in the library table on the
// stack top; once only.
void WrapViewWriter(lua_State* L, const char* name) {
  if (!lua_istable(L, -1)) return;
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  if (lua_iscfunction(L, -1) && lua_tocfunction(L, -1) != ViewNotingLibraryCall) {
    lua_getfenv(L, -1);
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, ViewNotingLibraryCall, 1);
    lua_insert(L, -2);
    lua_setfenv(L, -2);
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
  lua_pop(L, 1);
}

}  // namespace

void OpenViewNotingWriters(lua_State* L) {
  lua_pushliteral(L, "rawset");
  lua_pushcfunction(L, ViewNotingRawset);
  lua_rawset(L, LUA_GLOBALSINDEX);
  lua_pushliteral(L, LUA_TABLIBNAME);
  lua_rawget(L, LUA_GLOBALSINDEX);
  WrapViewWriter(L, "insert");
  lua_pop(L, 1);
  // lrexlib's flags fills the table it is given.
  lua_pushliteral(L, "rex_pcre");
  lua_rawget(L, LUA_GLOBALSINDEX);
  WrapViewWriter(L, "flags");
  lua_pop(L, 1);
}

void OpenPeerAwareSetPeer(lua_State* L) {
  lua_pushliteral(L, "tolua");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "setpeer");
    lua_rawget(L, -2);
    if (lua_iscfunction(L, -1) && lua_tocfunction(L, -1) != PeerAwareSetPeer) {
      lua_pushcclosure(L, PeerAwareSetPeer, 1);
      lua_pushliteral(L, "setpeer");
      lua_insert(L, -2);
      lua_rawset(L, -3);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

uint32_t OpenAtCheck(lua_State* L, lua_CFunction opener, const char* what, lua_CFunction rerun,
                     ViewScope scope) {
  CheckOpen open{opener, scope, false, rerun};
  int status = 0;
  lua_pushlightuserdata(L, reinterpret_cast<void*>(opener));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_tocfunction(L, -1) == RefreshFromRecord) {
    lua_pushlightuserdata(L, &open);
    status = lua_pcall(L, 1, 0, 0);
  } else {
    lua_pop(L, 1);
  }
  if (status != 0 && open.refreshed) {
    // The rerun failed: reported as a registration of its own would be.
    const char* text = lua_tostring(L, -1);
    ZAQLogError(u"%hs: registration failed(%hs)", what, text != nullptr ? text : "");
    lua_pop(L, 1);
    return status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA;
  }
  if (uint32_t code = LuaCode(L, status); code != 0) return code;
  if (open.refreshed) return ZAQ_OK;
  // Constants and types noted by a run that failed half-way are not this run's.
  lua_pushlightuserdata(L, &g_constants_key);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &g_types_key);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  uint32_t code = OpenProtected(L, opener, what);
  if (code == 0) code = LuaCode(L, lua_cpcall(L, SealAndRecordProtected, &open));
  return code;
}

}  // namespace zaq_lua
