// What every Lua binding shares: number conversions, the guard that keeps engine exceptions
// out of Lua, and running a registration function inside a protected call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <type_traits>

#include "engine/scripting/lua_include.h"
#include "engine/scripting/object_boxes.h"
#include "foundation/core/errors.h"

namespace zaq_lua {

// Lua numbers to integers: truncation toward zero; values beyond the type's range saturate
// (NaN gives 0), so a huge number never wraps into a small or negative one. An unsigned type
// takes a negative number as the two's complement of that number saturated to the signed type
// of its width, so -1 arrives as 4294967295 in a uint32.
int64_t ToInt64(lua_Number value);
// Values of 2^63 and above keep their magnitude; negatives arrive as two's complement.
uint64_t ToUint64(lua_Number value);
int32_t ToInt32(lua_Number value);
uint32_t ToUint32(lua_Number value);
uint8_t ToUint8(lua_Number value);

// The same rule for any integer type.
template <typename F>
F Saturated(lua_Number value) {
  static_assert(std::is_integral_v<F>);
  if constexpr (std::is_same_v<F, bool>) {
    return value != 0;
  } else if constexpr (sizeof(F) == 8 && std::is_unsigned_v<F>) {
    return ToUint64(value);
  } else {
    int64_t v = ToInt64(value);
    using Signed = std::make_signed_t<F>;
    if constexpr (std::is_signed_v<F>) {
      if (v > std::numeric_limits<F>::max()) return std::numeric_limits<F>::max();
      if (v < std::numeric_limits<F>::min()) return std::numeric_limits<F>::min();
      return static_cast<F>(v);
    } else {
      if (v > static_cast<int64_t>(std::numeric_limits<F>::max())) return std::numeric_limits<F>::max();
      if (v < std::numeric_limits<Signed>::min()) v = std::numeric_limits<Signed>::min();
      return static_cast<F>(v);
    }
  }
}

// A number argument or field value at index (positive), with default 0: a place past the top
// reads as nil, which Lua gives as 0, without tolua++'s own look at the top.
inline lua_Number NumberAt(lua_State* L, int index) { return lua_tonumber(L, index); }

void PushUint64(lua_State* L, uint64_t value);
// A (pointer, length) text; null gives nil.
void PushBytes(lua_State* L, const char* data, size_t length);

// True when tolua++ knows the user type (its metatable exists).
bool IsRegisteredType(lua_State* L, const char* type);

// The receiver test of the bindings called on every check, without tolua++'s look-up of the
// type name and string compare: true when the value at index is a box whose metatable is the
// table at metatable_index (the upvalue that RegisterMethod gives each method). False decides
// nothing: tolua++'s own test then runs (nil, derived types, errors).
inline bool IsBoxWithMetatable(lua_State* L, int index, int metatable_index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0) return false;
  const bool same = lua_rawequal(L, -1, metatable_index) != 0;
  lua_pop(L, 1);
  return same;
}
// The object a box carries (the value at index must be a box).
inline void* BoxedObject(lua_State* L, int index) {
  return *static_cast<void**>(lua_touserdata(L, index));
}

// Argument forms after the receiver, one letter each: s string (or number, or nil), n number,
// N number that may be left out, b Boolean (or nil), B Boolean that may be left out,
// p userdata (or nil); nothing after the last. True when the arguments from index first on
// plainly have these forms; false leaves the verdict (and its error) to tolua++'s tests, as
// for a string that reads as a number. Each s argument is read once, into text[its index]
// (null for nil): a null from Lua is a nil or a refusal, which its type tells apart.
// Always inline: it runs for nearly every method call of the rules, and a constant forms text
// unrolls into the tests of its letters.
[[gnu::always_inline]] inline bool PlainArguments(lua_State* L, int first, const char* forms,
                                                  const char** text) {
  const int top = lua_gettop(L);
  int index = first;
  for (const char* f = forms; *f != '\0'; ++f, ++index) {
    switch (*f) {
      case 's':
        text[index] = lua_tostring(L, index);
        if (text[index] == nullptr && lua_type(L, index) != LUA_TNIL) return false;
        break;
      case 'N':
        if (index > top) break;
        [[fallthrough]];
      case 'n':
        if (lua_type(L, index) != LUA_TNUMBER) return false;
        break;
      case 'B':
        if (index > top) break;
        [[fallthrough]];
      case 'b': {
        const int type = lua_type(L, index);
        if (type != LUA_TBOOLEAN && type != LUA_TNIL) return false;
        break;
      }
      case 'p': {
        const int type = lua_type(L, index);
        if (type != LUA_TUSERDATA && type != LUA_TLIGHTUSERDATA && type != LUA_TNIL) return false;
        break;
      }
      default:
        return false;
    }
  }
  return index > top;
}

// tolua_function with the metatable of type as the function's upvalue, for
// IsBoxWithMetatable(L, 1, lua_upvalueindex(1)).
void RegisterMethod(lua_State* L, const char* type, const char* name, lua_CFunction function);

// True inside a catch block when the exception in flight is a Lua error unwinding.
bool IsLuaUnwind() noexcept;

// The argument-check error of a method ("#ferror in function 'name'."); raises, never returns.
[[noreturn]] void RaiseArgumentError(lua_State* L, const char* method, tolua_Error* err);
// The self-check error ("invalid 'self' in function 'name'"); raises, never returns.
[[noreturn]] void RaiseSelfError(lua_State* L, const char* method);

// Runs body(); an engine exception is caught here and, once its handler has finished, raised
// as a Lua error (code 36, the check's time-out, as "timeout"). Lua's own errors pass through.
template <typename Body>
void CallEngine(lua_State* L, const char* function, Body&& body) {
  char message[256];
  bool failed = false;
  try {
    body();
  } catch (const ZAQErrorException& e) {
    failed = true;
    if (e.code() == static_cast<int32_t>(ZAQ_ERROR_CHECK_TIMEOUT)) {
      std::snprintf(message, sizeof message, "timeout");
    } else {
      std::snprintf(message, sizeof message, "%s: ZAQErrorException: %s", function, e.name());
    }
  } catch (const std::exception& e) {
    failed = true;
    std::snprintf(message, sizeof message, "%s: std::exception: %s", function, e.what());
  } catch (...) {
    if (IsLuaUnwind()) throw;
    failed = true;
    std::snprintf(message, sizeof message, "%s: unknown exception caught", function);
  }
  if (failed) luaL_error(L, "%s", message);
}

// Runs a registration or library opener in a protected call: 0, 3 when Lua ran out of
// memory, 29 for any other error (logged with what).
uint32_t OpenProtected(lua_State* L, lua_CFunction opener, const char* what);

}  // namespace zaq_lua
