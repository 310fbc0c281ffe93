#include "engine/scripting/headers_bindings.h"

#include <utility>

#include "engine/content/result_headers.h"
#include "engine/scripting/binding_support.h"

namespace {

// Name and value arguments are strings or nil (null). The receiver's checks let nothing else
// through, and Lua gives null for nil.
const char* TextOrNull(lua_State* L, int index) { return lua_tostring(L, index); }

// Checks self and `texts` string-or-nil arguments after it, then nothing else; the texts (null
// for nil) go to text[0], text[1]. A box of the type with strings, numbers or nils has each
// argument read once: a null from Lua is a nil or a refusal, which its type tells apart.
ZAQHeaders* Self(lua_State* L, const char* method, int texts, const char** text) {
  if (zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1)) && lua_gettop(L) == 1 + texts) {
    bool plain = true;
    for (int i = 0; plain && i < texts; ++i) {
      text[i] = lua_tostring(L, 2 + i);
      plain = text[i] != nullptr || lua_type(L, 2 + i) == LUA_TNIL;
    }
    if (plain) {
      auto* self = static_cast<ZAQHeaders*>(zaq_lua::BoxedObject(L, 1));
      if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
      return self;
    }
  }
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, "ZAQHeaders", 0, &err) != 0;
  for (int i = 0; ok && i < texts; ++i) ok = tolua_isstring(L, 2 + i, 0, &err) != 0;
  if (!ok || !tolua_isnoobj(L, 2 + texts, &err)) zaq_lua::RaiseArgumentError(L, method, &err);
  auto* self = static_cast<ZAQHeaders*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
  for (int i = 0; i < texts; ++i) text[i] = TextOrNull(L, 2 + i);
  return self;
}

int AddHeader(lua_State* L) {
  const char* text[2];
  ZAQHeaders* self = Self(L, "AddHeader", 2, text);
  bool done = false;
  zaq_lua::CallEngine(L, "ZAQHeaders::AddHeader", [&] { done = self->AddHeader(text[0], text[1]); });
  tolua_pushboolean(L, done);
  return 1;
}

int SetHeader(lua_State* L) {
  const char* text[2];
  ZAQHeaders* self = Self(L, "SetHeader", 2, text);
  bool done = false;
  zaq_lua::CallEngine(L, "ZAQHeaders::SetHeader", [&] { done = self->SetHeader(text[0], text[1]); });
  tolua_pushboolean(L, done);
  return 1;
}

int DelHeader(lua_State* L) {
  const char* text[1];
  ZAQHeaders* self = Self(L, "DelHeader", 1, text);
  zaq_lua::CallEngine(L, "ZAQHeaders::DelHeader", [&] { self->DelHeader(text[0]); });
  return 0;
}

int HasHeader(lua_State* L) {
  const char* text[1];
  ZAQHeaders* self = Self(L, "HasHeader", 1, text);
  bool found = false;
  zaq_lua::CallEngine(L, "ZAQHeaders::HasHeader", [&] { found = self->HasHeader(text[0]); });
  tolua_pushboolean(L, found);
  return 1;
}

int GetHeaderValue(lua_State* L) {
  tolua_Error err;
  // The code page is optional (13), but when given it must be a number.
  const int top = lua_gettop(L);
  const bool has_code_page = top >= 3;
  ZAQHeaders* self = nullptr;
  const char* name = nullptr;
  bool plain = top <= 3 && zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1));
  if (plain) {
    name = lua_tostring(L, 2);
    plain = (name != nullptr || lua_type(L, 2) == LUA_TNIL) &&
            (!has_code_page || lua_type(L, 3) == LUA_TNUMBER);
  }
  if (plain) {
    self = static_cast<ZAQHeaders*>(zaq_lua::BoxedObject(L, 1));
  } else {
    if (!tolua_isusertype(L, 1, "ZAQHeaders", 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
        (has_code_page && !tolua_isnumber(L, 3, 0, &err)) ||
        !tolua_isnoobj(L, has_code_page ? 4 : 3, &err)) {
      zaq_lua::RaiseArgumentError(L, "GetHeaderValue", &err);
    }
    self = static_cast<ZAQHeaders*>(tolua_tousertype(L, 1, nullptr));
    name = TextOrNull(L, 2);
  }
  if (self == nullptr) zaq_lua::RaiseSelfError(L, "GetHeaderValue");
  const int32_t code_page = has_code_page ? zaq_lua::ToInt32(zaq_lua::NumberAt(L, 3)) : 13;
  const char* value = nullptr;
  zaq_lua::CallEngine(L, "ZAQHeaders::GetHeaderValue",
                      [&] { value = self->GetHeaderValue(name, code_page); });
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
  const char* text[2];
  ZAQHeaders* self = Self(L, method, 2, text);
  const char* name = text[0];
  const char* value = text[1];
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
  ZAQHeaders* self = Self(L, "SetIteratorStart", 0, nullptr);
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
