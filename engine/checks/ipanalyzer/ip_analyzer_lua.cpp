// The analyzer as the rules see it: module "IpAnalyzer", class "IIpAnalyzer" of the type
// "IpAnalyzer::IIpAnalyzer", and the session's object as the global IpAnalyzer.
#include <new>

#include "engine/checks/ipanalyzer/ip_analyzer.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/lua_function.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace IpAnalyzer {

namespace {

constexpr const char* kType = "IpAnalyzer::IIpAnalyzer";

using zaq_lua::RaiseArgumentError;
using zaq_lua::RaiseSelfError;

IIpAnalyzer* Self(lua_State* L, const char* method) {
  auto* self = static_cast<IIpAnalyzer*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) RaiseSelfError(L, method);
  return self;
}

// self and one number.
template <void (IIpAnalyzer::*Set)(uint32_t)>
int SetNumber(lua_State* L, const char* method) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    RaiseArgumentError(L, method, &err);
  }
  IIpAnalyzer* self = Self(L, method);
  const uint32_t value = zaq_lua::ToUint32(zaq_lua::NumberAt(L, 2));
  zaq_lua::CallEngine(L, method, [&] { (self->*Set)(value); });
  return 0;
}

// self and one address, copied before the call.
ZAQIPAddress AddressArgument(lua_State* L, const char* method) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kType, 0, &err) || tolua_isvaluenil(L, 2, &err) ||
      !tolua_isusertype(L, 2, "ZAQIPAddress", 0, &err) || !tolua_isnoobj(L, 3, &err)) {
    RaiseArgumentError(L, method, &err);
  }
  return *static_cast<const ZAQIPAddress*>(tolua_tousertype(L, 2, nullptr));
}

int SetStatThreshold(lua_State* L) {
  return SetNumber<&IIpAnalyzer::SetStatThreshold>(L, "SetStatThreshold");
}
int SetMaxCountThreshold(lua_State* L) {
  return SetNumber<&IIpAnalyzer::SetMaxCountThreshold>(L, "SetMaxCountThreshold");
}
int SetMinCountThreshold(lua_State* L) {
  return SetNumber<&IIpAnalyzer::SetMinCountThreshold>(L, "SetMinCountThreshold");
}

int IsExternal(lua_State* L) {
  const ZAQIPAddress address = AddressArgument(L, "IsExternal");
  IIpAnalyzer* self = Self(L, "IsExternal");
  bool external = false;
  zaq_lua::CallEngine(L, "IsExternal", [&] { external = self->IsExternal(address); });
  tolua_pushboolean(L, external ? 1 : 0);
  return 1;
}

int AddNewIp(lua_State* L) {
  const ZAQIPAddress address = AddressArgument(L, "AddNewIp");
  IIpAnalyzer* self = Self(L, "AddNewIp");
  uint32_t code = 0;
  zaq_lua::CallEngine(L, "AddNewIp", [&] { code = self->AddNewIp(address); });
  tolua_pushnumber(L, code);
  return 1;
}

int OpenModule(lua_State* L) {
  tolua_open(L);
  tolua_usertype(L, kType);
  tolua_usertype(L, "ZAQIPAddress");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "IpAnalyzer", 0);
  tolua_beginmodule(L, "IpAnalyzer");
  tolua_cclass(L, "IIpAnalyzer", kType, "", nullptr);
  tolua_beginmodule(L, "IIpAnalyzer");
  tolua_function(L, "SetStatThreshold", SetStatThreshold);
  tolua_function(L, "IsExternal", IsExternal);
  tolua_function(L, "AddNewIp", AddNewIp);
  tolua_function(L, "SetMaxCountThreshold", SetMaxCountThreshold);
  tolua_function(L, "SetMinCountThreshold", SetMinCountThreshold);
  tolua_endmodule(L);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 0;
}

// The global takes the object after the module: the module's own table has the same name.
// Raw, so that no metatable the rules put on the globals runs here.
int SetGlobal(lua_State* L) {
  auto* analyzer = static_cast<IIpAnalyzer*>(lua_touserdata(L, 1));
  lua_pushliteral(L, "IpAnalyzer");
  tolua_pushusertype(L, analyzer, kType);
  lua_rawset(L, LUA_GLOBALSINDEX);
  return 0;
}

}  // namespace

bool IsIpAnalyzerEnabled(lua_State* L) {
  try {
    if (LuaUtils::LuaFunction(L, "IsIpAnalyzerEnabled").CallIfDefined(1)) {
      return LuaUtils::GetBoolResult(L);
    }
  } catch (...) {
    if (zaq_lua::IsLuaUnwind()) throw;
  }
  ZAQLogError(u"%hs. Something happened while calling lua", "IpAnalyzer::IsIpAnalyzerEnabled");
  return false;
}

uint32_t CreateIpAnalyzer(IIpAnalyzer** out, lua_State* L, const ZAQAllocator* allocator) {
  const char* fn = "IpAnalyzer::CreateIpAnalyzer";
  if (out == nullptr || L == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  allocator = ZAQResolveAllocator(allocator);
  IIpAnalyzer* made = nullptr;
  try {
    if (IsIpAnalyzerEnabled(L)) {
      made = new (allocator) IpAnalyzer(allocator);
    } else {
      made = new (allocator) DisabledIpAnalyzer();
    }
  } catch (const ZAQErrorException& e) {
    if (e.code() == static_cast<int32_t>(ZAQ_ERROR_NO_MEMORY)) {
      ZAQLogError(u"%hs out of memory", fn);
      return ZAQ_ERROR_NO_MEMORY;
    }
    ZAQLogError(u"%hs unknown internal error occured", fn);
    return ZAQ_ERROR_INTERNAL;
  } catch (...) {
    if (zaq_lua::IsLuaUnwind()) throw;
    ZAQLogError(u"%hs unknown internal error occured", fn);
    return ZAQ_ERROR_INTERNAL;
  }
  uint32_t code = zaq_lua::OpenProtected(L, OpenModule, "tolua_IpAnalyzer_open");
  if (code == 0) {
    const int status = lua_cpcall(L, SetGlobal, made);
    if (status != 0) {
      lua_pop(L, 1);
      code = status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA;
    }
  }
  if (code != 0) {
    if (code == ZAQ_ERROR_NO_MEMORY) ZAQLogError(u"%hs out of memory", fn);
    DestroyIpAnalyzer(made, allocator);
    return code;
  }
  *out = made;
  return 0;
}

void DestroyIpAnalyzer(IIpAnalyzer* analyzer, const ZAQAllocator* allocator) {
  ZAQDelete(ZAQResolveAllocator(allocator), analyzer);
}

}  // namespace IpAnalyzer
