/*
 * Converts Lua numbers to and from 64-bit integers within the casts the language defines, and
 * holds the helpers with which bindings register methods, recognise types and raise errors. The
 * narrower conversions go through Saturated in the header, which comes back to ToInt64, so the
 * range rules sit in one place.
 */
#include "engine/scripting/binding_support.h"

#include <cstdio>
#include <cstdlib>

#include <cxxabi.h>

#include <cmath>
#include <cstring>
#include <typeinfo>

namespace zaq_lua {

namespace {
constexpr lua_Number kTwo63 = 9223372036854775808.0;
constexpr lua_Number kTwo64 = 18446744073709551616.0;
}  // namespace

int64_t ToInt64(lua_Number value) {
  if (std::isnan(value)) return 0;
  // INT64_MAX has no exact double and would round up to 2^63, so the bound is 2^63 itself, with
  // >=; casting 2^63 or a NaN would be undefined.
  if (value >= kTwo63) return INT64_MAX;
  if (value < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int32_t ToInt32(lua_Number value) { return Saturated<int32_t>(value); }
uint32_t ToUint32(lua_Number value) { return Saturated<uint32_t>(value); }
uint8_t ToUint8(lua_Number value) { return Saturated<uint8_t>(value); }

uint64_t ToUint64(lua_Number value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwo64) return UINT64_MAX;
  // This half does not fit int64_t, so it is shifted down for the cast and its top bit is added
  // back: 2^63 + 2048 casts 2048, then adds 2^63.
  if (value >= kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(value - kTwo63)) + (uint64_t{1} << 63);
  return static_cast<uint64_t>(ToInt64(value));
}

void PushUint64(lua_State* L, uint64_t value) {
  if (value >= (uint64_t{1} << 63)) {
    lua_pushnumber(L, static_cast<lua_Number>(value - (uint64_t{1} << 63)) + kTwo63);
  } else {
    lua_pushnumber(L, static_cast<lua_Number>(value));
  }
}

void PushBytes(lua_State* L, const char* data, size_t length) {
  if (data == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, data, length);
  }
}

bool IsRegisteredType(lua_State* L, const char* type) {
  if (type == nullptr) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, type);
  bool registered = lua_istable(L, -1);
  lua_pop(L, 1);
  return registered;
}

// The table that receives the method must be on top of the stack; under the key and the closure it
// is at -3. The type must already be registered, or the upvalue is nil and IsBoxWithMetatable
// never matches.
void RegisterMethod(lua_State* L, const char* type, const char* name, lua_CFunction function) {
  lua_pushstring(L, name);
  luaL_getmetatable(L, type);
  lua_pushcclosure(L, function, 1);
  lua_rawset(L, -3);
}

bool IsLuaUnwind() noexcept {
  // The C++ build of Lua throws a pointer to its internal struct lua_longjmp.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return false;
  const char* name = type->name();
  // GCC may put '*' before the name of a type with internal linkage; in the rest, P is a pointer
  // and 11 the length of "lua_longjmp".
  if (*name == '*') ++name;
  return std::strcmp(name, "P11lua_longjmp") == 0;
}

uint32_t OpenProtected(lua_State* L, lua_CFunction opener, const char* what) {
  int status = lua_cpcall(L, opener, nullptr);
  if (status == 0) return ZAQ_OK;
  const char* text = lua_tostring(L, -1);
  // Logged before the pop, since the text belongs to the value on the stack.
  ZAQLogError(u"%hs: registration failed(%hs)", what, text != nullptr ? text : "");
  lua_pop(L, 1);
  return status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA;
}

void RaiseArgumentError(lua_State* L, const char* method, tolua_Error* err) {
  char text[128];
  std::snprintf(text, sizeof text, "#ferror in function '%s'.", method);
  tolua_error(L, text, err);
  std::abort();  // tolua_error raises
}

void RaiseSelfError(lua_State* L, const char* method) {
  char text[128];
  std::snprintf(text, sizeof text, "invalid 'self' in function '%s'", method);
  tolua_error(L, text, nullptr);
  std::abort();  // tolua_error raises
}

}  // namespace zaq_lua
