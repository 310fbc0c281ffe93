#include "engine/scripting/lua_function.h"

#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace LuaUtils {

namespace {

// The error value as text: null when it is neither text nor a number.
const char* ErrorText(lua_State* L) {
  return lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
}

// The global by raw access: a metatable the rules put on the globals must not run unarmed.
void PushGlobal(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_rawget(L, LUA_GLOBALSINDEX);
}

void LogNoFunction(const char* name) { ZAQLogError(u"LuaFunction: no function with name %hs", name); }

void LogFailedCall(const char* name) {
  ZAQLogError(u"LuaFunction: failed to call function with name %hs", name);
}

}  // namespace

template <typename Push>
void LuaFunction::Invoke(int arguments, Push&& push, int results, bool pushed) {
  lua_State* L = state_;
  // Calls outside a check run under the default limit; inside one, under the check's.
  zaq_lua::ScopedTimeLimit limit(L, zaq_lua::kDefaultRuleTimeLimitMs);
  try {
    if (!pushed) PushGlobal(L, name_);
    if (!lua_isfunction(L, -1)) {
      lua_pop(L, 1);
      LogNoFunction(name_);
      throw ZAQErrorException(ZAQ_ERROR_LUA);
    }
    if (lua_gettop(L) + arguments > kMaxStackSlots ||
        !lua_checkstack(L, arguments + (results > 0 ? results : 0))) {
      lua_pop(L, 1);
      ZAQLogError(u"LuaFunction: no memory for %d arguments to make function call(%hs)", arguments,
                  name_);
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    push();
    int status = lua_pcall(L, arguments, results, 0);
    if (status != 0) {
      ZAQLogError(u"LuaFunction: lua_pcall returned %i(%hs)", status, ErrorText(L));
      lua_pop(L, 1);
      if (limit.expired()) throw ZAQErrorException(ZAQ_ERROR_CHECK_TIMEOUT);
      throw ZAQErrorException(status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA);
    }
  } catch (...) {
    if (zaq_lua::IsLuaUnwind()) throw;
    LogFailedCall(name_);
    throw;
  }
}

void LuaFunction::CallWithObject(void* object, const char* type) { CallWithObject(object, type, 0); }

void LuaFunction::CallWithObject(void* object, const char* type, int results, zaq_lua::BoxScope scope) {
  // tolua++ cannot push an object of a type that was never registered.
  if (object != nullptr && !zaq_lua::IsRegisteredType(state_, type)) {
    ZAQLogError(u"LuaFunction: user type %hs is not registered(%hs)", type, name_);
    LogFailedCall(name_);
    throw ZAQErrorException(ZAQ_ERROR_LUA);
  }
  Invoke(1, [&] { zaq_lua::PushBorrowed(state_, object, type, scope); }, results);
}

void LuaFunction::Call() { Call(1); }

void LuaFunction::Call(int results) {
  Invoke(0, [] {}, results);
}

bool LuaFunction::CallIfDefined(int results) {
  PushGlobal(state_, name_);
  if (!lua_isfunction(state_, -1)) {
    lua_pop(state_, 1);
    LogNoFunction(name_);
    LogFailedCall(name_);
    return false;
  }
  // The function found is the one called: nothing runs in between.
  Invoke(0, [] {}, results, true);
  return true;
}

void LuaFunction::CallWithPushed(void (*push)(lua_State*, const void*), const void* context, int results) {
  Invoke(1, [&] { push(state_, context); }, results);
}

void LuaFunction::CallWithText(const char* text, int results) {
  Invoke(1, [&] { tolua_pushstring(state_, text); }, results);
}

int64_t GetNumberResult(lua_State* L) {
  if (!lua_isnumber(L, -1)) {
    lua_pop(L, 1);
    ZAQLogError(u"LuaFunction: result has wrong type, number expected");
    throw ZAQErrorException(ZAQ_ERROR_LUA);
  }
  int64_t value = zaq_lua::ToInt64(lua_tonumber(L, -1));
  lua_pop(L, 1);
  return value;
}

bool GetBoolResult(lua_State* L) {
  if (!lua_isboolean(L, -1)) {
    lua_pop(L, 1);
    ZAQLogError(u"LuaFunction: result has wrong type, bool expected");
    throw ZAQErrorException(ZAQ_ERROR_LUA);
  }
  bool value = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return value;
}

void* GetUserdataResult(lua_State* L) {
  if (!lua_isuserdata(L, -1)) {
    lua_pop(L, 1);
    ZAQLogError(u"LuaFunction: result has wrong type, userdata expected");
    throw ZAQErrorException(ZAQ_ERROR_LUA);
  }
  // A full user object made by tolua++ carries the pointer; a light one is the pointer.
  void* value = lua_islightuserdata(L, -1) ? lua_touserdata(L, -1) : tolua_tousertype(L, lua_gettop(L), nullptr);
  lua_pop(L, 1);
  return value;
}

namespace {

// A field of the table on the stack top as text, pushed (a number is converted in its stack
// slot, so the text lives while the slot does); false, with nothing pushed, when missing or of
// another type. Raw: the rules' metamethods do not run here.
bool PushTextField(lua_State* L, const char* field, const char** text, size_t* length) {
  lua_pushstring(L, field);
  lua_rawget(L, -2);
  if (!lua_isstring(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  *text = lua_tolstring(L, -1, length);
  return true;
}

}  // namespace

zaq_engine::ParsedDomainList GetResult<zaq_engine::ParsedDomainList>::Apply(
    lua_State* L, obx::IAllocator* allocator) {
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    ZAQLogError(u"LuaFunction: result has wrong type, table expected");
    throw ZAQErrorException(ZAQ_ERROR_LUA);
  }
  zaq_engine::ParsedDomainList list{allocator};
  size_t count = lua_objlen(L, -1);
  for (size_t i = 1; i <= count; ++i) {
    lua_rawgeti(L, -1, static_cast<int>(i));
    size_t raw_length = 0;
    size_t norm_length = 0;
    const char* raw = nullptr;
    const char* norm = nullptr;
    // element [raw [norm]]: both texts stay on the stack until they are copied.
    int pushed = 0;
    if (lua_istable(L, -1) && PushTextField(L, "raw_domain", &raw, &raw_length)) {
      pushed = 1;
      lua_pushvalue(L, -2);
      bool has_norm = PushTextField(L, "norm_domain", &norm, &norm_length);
      lua_remove(L, has_norm ? -2 : -1);
      if (has_norm) pushed = 2;
    }
    if (pushed != 2) {
      lua_pop(L, 2 + pushed);
      ZAQLogError(u"%hs broken table struct",
                  "LuaUtils::GetResult<class obx::types::vector_t<struct zaq_engine::ParsedDomains,"
                  "class obx::Allocator<struct zaq_engine::ParsedDomains> > >::Apply");
      throw ZAQErrorException(ZAQ_ERROR_LUA);
    }
    try {
      zaq_engine::ParsedDomains& domains = list.emplace_back();
      domains.norm_domain = obx::types::string_t(norm, norm_length, allocator);
      domains.raw_domain = obx::types::string_t(raw, raw_length, allocator);
    } catch (...) {
      lua_pop(L, 4);
      throw;
    }
    lua_pop(L, 3);
  }
  lua_pop(L, 1);
  return list;
}

}  // namespace LuaUtils

namespace LuaAPI {

const char* ErrText(int code) {
  switch (code) {
    case kInvalidArgument: return "Invalid argument";
    case kUnsupportedType: return "Unsupported type";
    case kInputTypeMismatch: return "Mismatch of type of input argument";
    case kOutputTypeMismatch: return "Mismatch of type of output argument";
    case kStdException: return "Std exception caught";
    case kPcallFailed: return "pcall returnend error status";
    case kUnknownError: return "Unknown error occured";
    default: return nullptr;
  }
}

Variant::Variant(const ZAQAllocator* allocator) : allocator_(ZAQResolveAllocator(allocator)) {}
Variant::Variant(bool value, const ZAQAllocator* allocator) : Variant(allocator) { Set(value); }
Variant::Variant(double value, const ZAQAllocator* allocator) : Variant(allocator) { Set(value); }
Variant::Variant(const char* text, const ZAQAllocator* allocator) : Variant(allocator) {
  if (text != nullptr) Set(text, std::strlen(text));
}

EngineString Variant::AsString() const {
  if (kind_ != kString) throw std::runtime_error("type mismatch");
  return boost::any_cast<const EngineString&>(value_);
}

void Variant::SetEmpty() {
  kind_ = kEmpty;
  value_ = boost::any();
}
void Variant::Set(bool value) {
  value_ = value;
  kind_ = kBoolean;
}
void Variant::Set(double value) {
  value_ = value;
  kind_ = kNumber;
}
void Variant::Set(const char* text, size_t length) {
  value_ = EngineString(text, length, StdAllocator<char>(allocator_));
  kind_ = kString;
}

namespace {

int LetterKind(char letter) {
  switch (letter) {
    case 'b': return 1;
    case 'n': return 2;
    case 's': return 3;
    case 'a': return 4;
    case 'd': return 5;
    default: return 0;
  }
}

bool IsLetter(char letter) { return LetterKind(letter) != 0; }

// Loads and runs a chunk; false on failure, leaving the stack as it was.
bool RunChunk(lua_State* L, const EngineString& chunk, const char* name, bool* loaded) {
  int top = lua_gettop(L);
  *loaded = luaL_loadbuffer(L, chunk.data(), chunk.size(), name) == 0;
  bool ran = *loaded && lua_pcall(L, 0, 0, 0) == 0;
  lua_settop(L, top);
  return ran;
}

}  // namespace

LuaFunction::LuaFunction(lua_State* state, const char* name, const ZAQAllocator* allocator,
                         const char* prologue, const char* epilogue)
    : state_(state),
      name_(name),
      saved_top_(state != nullptr ? lua_gettop(state) : 0),
      allocator_(allocator),
      prologue_(StdAllocator<char>(allocator)),
      epilogue_(StdAllocator<char>(allocator)) {
  if (state == nullptr || name == nullptr || allocator == nullptr) throw kInvalidArgument;
  if (prologue != nullptr) prologue_ = prologue;
  if (epilogue != nullptr) epilogue_ = epilogue;
  zaq_lua::ScopedTimeLimit limit(state_, zaq_lua::kDefaultRuleTimeLimitMs);
  if (!prologue_.empty()) {
    bool loaded = false;
    if (!RunChunk(state_, prologue_, "prologue", &loaded)) {
      throw std::runtime_error(loaded ? "Failed to execute prologue: pcall returned error status"
                                      : "Failed to load prologue");
    }
  }
  LuaUtils::PushGlobal(state_, name_);
  bool missing = lua_isnil(state_, -1);
  lua_settop(state_, saved_top_);
  if (missing) throw std::runtime_error("Unknown lua function");
}

LuaFunction::~LuaFunction() {
  if (!epilogue_.empty()) {
    zaq_lua::ScopedTimeLimit limit(state_, zaq_lua::kDefaultRuleTimeLimitMs);
    bool loaded = false;
    if (!RunChunk(state_, epilogue_, "epilogue", &loaded)) {
      // A destructor cannot report by throwing; the failure is logged instead.
      ZAQLogError(u"%hs: %hs", "LuaAPI::LuaFunction::~LuaFunction",
                  loaded ? "Failed to execute epilogue: pcall returned error status"
                         : "Failed to load epilogue");
    }
  }
  lua_settop(state_, saved_top_);
}

int LuaFunction::FetchResult(char letter, int index, Variant* out) {
  lua_State* L = state_;
  if (lua_isnil(L, index)) {
    out->SetEmpty();
    return kOk;
  }
  switch (letter) {
    case 'b':
      if (!lua_isboolean(L, index)) return kOutputTypeMismatch;
      out->Set(lua_toboolean(L, index) != 0);
      return kOk;
    case 'n':
      if (!lua_isnumber(L, index)) return kOutputTypeMismatch;
      out->Set(static_cast<double>(lua_tonumber(L, index)));
      return kOk;
    case 's': {
      if (!lua_isstring(L, index)) return kOutputTypeMismatch;
      size_t length = 0;
      // A number is converted in place; it is a result slot of ours, not the caller's.
      const char* text = lua_tolstring(L, index, &length);
      out->Set(text, length);
      return kOk;
    }
    default:
      return kUnsupportedType;
  }
}

int LuaFunction::operator()(const char* signature, ...) {
  if (signature == nullptr) return kInvalidArgument;
  lua_State* L = state_;
  int top = lua_gettop(L);
  va_list args;
  va_start(args, signature);
  int code = kOk;
  zaq_lua::ScopedTimeLimit limit(L, zaq_lua::kDefaultRuleTimeLimitMs);
  try {
    LuaUtils::PushGlobal(L, name_);
    if (lua_isnil(L, -1)) throw std::runtime_error("Unknown lua function");
    const char* p = signature;
    int arguments = 0;
    for (; IsLetter(*p); ++p) {
      Variant* argument = va_arg(args, Variant*);
      if (argument == nullptr || argument->kind() != LetterKind(*p)) throw kInputTypeMismatch;
      switch (argument->kind()) {
        case Variant::kBoolean: lua_pushboolean(L, boost::any_cast<bool>(argument->value())); break;
        case Variant::kNumber: lua_pushnumber(L, boost::any_cast<double>(argument->value())); break;
        case Variant::kString: {
          const auto& text = boost::any_cast<const EngineString&>(argument->value());
          lua_pushlstring(L, text.data(), text.size());
          break;
        }
        default: throw kUnsupportedType;
      }
      ++arguments;
    }
    const char* results = p;
    if (std::strlen(results) > 2 && results[0] == '-' && results[1] == '>') results += 2;
    int result_count = static_cast<int>(std::strlen(results));
    if (!lua_checkstack(L, result_count)) throw std::runtime_error("no room on the Lua stack");
    if (lua_pcall(L, arguments, result_count, 0) != 0) throw kPcallFailed;
    int index = -result_count;
    for (const char* r = results; *r != 0 && (IsLetter(*r) || *r == '*'); ++r, ++index) {
      if (*r == '*') continue;
      Variant* out = va_arg(args, Variant*);
      if (out == nullptr) throw kInvalidArgument;
      int fetched = FetchResult(*r, index, out);
      if (fetched != kOk) throw static_cast<Err>(fetched);
    }
  } catch (Err e) {
    code = e;
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: Exception caught: %hs", "LuaAPI::LuaFunction::operator ()", e.what());
    code = kStdException;
  } catch (...) {
    if (zaq_lua::IsLuaUnwind()) {
      va_end(args);
      throw;
    }
    ZAQLogError(u"%hs: Unknown exception caught", "LuaAPI::LuaFunction::operator ()");
    code = kUnknownError;
  }
  va_end(args);
  lua_settop(L, top);
  return code;
}

}  // namespace LuaAPI
