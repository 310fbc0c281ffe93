#include "engine/scripting/headers_bindings.h"

#include <utility>

#include "engine/content/result_headers.h"
#include "engine/scripting/binding_support.h"

namespace {

// Name and value arguments are strings or nil (null). The receiver's checks let nothing else
// through, and Lua gives null for nil.
const char* TextOrNull(lua_State* L, int index) { return lua_tostring(L, index); }

// Checks self and `texts` string-or-nil arguments after it, then nothing else.
ZAQHeaders* Self(lua_State* L, const char* method, int texts) {
  static constexpr const char* kTexts[] = {"", "s", "ss"};
  if (zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1)) &&
      zaq_lua::PlainArguments(L, 2, kTexts[texts])) {
    auto* self = static_cast<ZAQHeaders*>(zaq_lua::BoxedObject(L, 1));
    if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
    return self;
  }
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, "ZAQHeaders", 0, &err) != 0;
  for (int i = 0; ok && i < texts; ++i) ok = tolua_isstring(L, 2 + i, 0, &err) != 0;
  if (!ok || !tolua_isnoobj(L, 2 + texts, &err)) zaq_lua::RaiseArgumentError(L, method, &err);
  auto* self = static_cast<ZAQHeaders*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
  return self;
}

int AddHeader(lua_State* L) {
  ZAQHeaders* self = Self(L, "AddHeader", 2);
  bool done = false;
  zaq_lua::CallEngine(L, "ZAQHeaders::AddHeader",
                      [&] { done = self->AddHeader(TextOrNull(L, 2), TextOrNull(L, 3)); });
  tolua_pushboolean(L, done);
  return 1;
}

int SetHeader(lua_State* L) {
  ZAQHeaders* self = Self(L, "SetHeader", 2);
  bool done = false;
  zaq_lua::CallEngine(L, "ZAQHeaders::SetHeader",
                      [&] { done = self->SetHeader(TextOrNull(L, 2), TextOrNull(L, 3)); });
  tolua_pushboolean(L, done);
  return 1;
}

int DelHeader(lua_State* L) {
  ZAQHeaders* self = Self(L, "DelHeader", 1);
  zaq_lua::CallEngine(L, "ZAQHeaders::DelHeader", [&] { self->DelHeader(TextOrNull(L, 2)); });
  return 0;
}

int HasHeader(lua_State* L) {
  ZAQHeaders* self = Self(L, "HasHeader", 1);
  bool found = false;
  zaq_lua::CallEngine(L, "ZAQHeaders::HasHeader", [&] { found = self->HasHeader(TextOrNull(L, 2)); });
  tolua_pushboolean(L, found);
  return 1;
}

int GetHeaderValue(lua_State* L) {
  tolua_Error err;
  // The code page is optional (13), but when given it must be a number.
  const bool has_code_page = !tolua_isnoobj(L, 3, &err);
  ZAQHeaders* self = nullptr;
  if (zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1)) &&
      zaq_lua::PlainArguments(L, 2, has_code_page ? "sn" : "s")) {
    self = static_cast<ZAQHeaders*>(zaq_lua::BoxedObject(L, 1));
  } else {
    if (!tolua_isusertype(L, 1, "ZAQHeaders", 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
        (has_code_page && !tolua_isnumber(L, 3, 0, &err)) ||
        !tolua_isnoobj(L, has_code_page ? 4 : 3, &err)) {
      zaq_lua::RaiseArgumentError(L, "GetHeaderValue", &err);
    }
    self = static_cast<ZAQHeaders*>(tolua_tousertype(L, 1, nullptr));
  }
  if (self == nullptr) zaq_lua::RaiseSelfError(L, "GetHeaderValue");
  const int32_t code_page = has_code_page ? zaq_lua::ToInt32(zaq_lua::NumberAt(L, 3)) : 13;
  const char* value = nullptr;
  zaq_lua::CallEngine(L, "ZAQHeaders::GetHeaderValue",
                      [&] { value = self->GetHeaderValue(TextOrNull(L, 2), code_page); });
  if (value != nullptr) {
    lua_pushstring(L, value);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// found, name, value: the name and value passed in come back as the entry's.
template <bool (ZAQHeaders::*Next)(const char**, const char**)>
int NextEntry(lua_State* L, const char* method, const char* operation) {
  ZAQHeaders* self = Self(L, method, 2);
  const char* name = TextOrNull(L, 2);
  const char* value = TextOrNull(L, 3);
  bool found = false;
  zaq_lua::CallEngine(L, operation, [&] { found = (self->*Next)(&name, &value); });
  tolua_pushboolean(L, found);
  if (name != nullptr) lua_pushstring(L, name); else lua_pushnil(L);
  if (value != nullptr) lua_pushstring(L, value); else lua_pushnil(L);
  return 3;
}

int GetNewHeader(lua_State* L) {
  return NextEntry<&ZAQHeaders::GetNewHeader>(L, "GetNewHeader", "ZAQHeaders::GetNewHeader");
}

int GetHeaderFull(lua_State* L) {
  return NextEntry<&ZAQHeaders::GetHeaderFull>(L, "GetHeaderFull", "ZAQHeaders::GetHeaderFull");
}

int SetIteratorStart(lua_State* L) {
  ZAQHeaders* self = Self(L, "SetIteratorStart", 0);
  zaq_lua::CallEngine(L, "ZAQHeaders::SetIteratorStart", [&] { self->SetIteratorStart(); });
  return 0;
}

}  // namespace

void RegisterZAQHeadersMembers(lua_State* L) {
  for (const auto& [name, function] : {std::pair{"AddHeader", &AddHeader}, {"SetHeader", &SetHeader},
                                       {"DelHeader", &DelHeader}, {"HasHeader", &HasHeader},
                                       {"GetHeaderValue", &GetHeaderValue}, {"GetNewHeader", &GetNewHeader},
                                       {"GetHeaderFull", &GetHeaderFull},
                                       {"SetIteratorStart", &SetIteratorStart}}) {
    zaq_lua::RegisterMethod(L, "ZAQHeaders", name, function);
  }
}
