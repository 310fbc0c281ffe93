#include "engine/scripting/kwy_shingles_bindings.h"

#include <algorithm>
#include <cstdio>

#include "engine/checks/shingles/shingles_builder.h"
#include "engine/content/shingles.h"
#include "engine/core/context/kwy_check_context.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/object_boxes.h"

namespace {

// What a ShinglesArr box holds: the descriptor the rules see, then the context it came from,
// asked for the real array whenever a record is reached through the copy.
struct BuiltShinglesCopy {
  ShinglesArr arr;
  InterpreterAPI* api;
};
static_assert(offsetof(BuiltShinglesCopy, arr) == 0);

template <typename T>
T* FieldSelf(lua_State* L, const char* field) {
  auto* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) {
    char text[96];
    std::snprintf(text, sizeof text, "invalid 'self' in accessing variable '%s'", field);
    tolua_error(L, text, nullptr);
  }
  return self;
}

lua_Number NumberValue(lua_State* L) {
  tolua_Error err;
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in variable assignment.", &err);
  return zaq_lua::NumberAt(L, 2);
}

// The record at index of the context's array as it is now: a copy whose array has moved, or
// an index past the real count, reaches nothing.
const KWY2_shingles* RecordOf(lua_State* L, const BuiltShinglesCopy& copy, uint64_t index) {
  if (copy.api == nullptr || copy.arr.mKwy2Shingles == nullptr) return nullptr;
  ShinglesArr real{nullptr, 0};
  zaq_lua::CallEngine(L, "InterpreterAPI::GetBuiltShingles", [&] { real = copy.api->GetBuiltShingles(); });
  if (real.mKwy2Shingles != copy.arr.mKwy2Shingles) return nullptr;
  if (index >= std::min(copy.arr.mShinglesCount, real.mShinglesCount)) return nullptr;
  return &real.mKwy2Shingles[index];
}

// ---- ShinglesArr

int get_ShinglesArr_mKwy2Shingles(lua_State* L) {
  auto* self = FieldSelf<BuiltShinglesCopy>(L, "mKwy2Shingles");
  zaq_lua::PushInner(L, RecordOf(L, *self, 0), "KWY2_shingles", 1);
  return 1;
}

// The array is the context's: the rules may not aim the descriptor elsewhere.
int set_ShinglesArr_mKwy2Shingles(lua_State* L) {
  FieldSelf<BuiltShinglesCopy>(L, "mKwy2Shingles");
  return luaL_error(L, "variable '%s' is read-only", "mKwy2Shingles");
}

int get_ShinglesArr_mShinglesCount(lua_State* L) {
  zaq_lua::PushUint64(L, FieldSelf<BuiltShinglesCopy>(L, "mShinglesCount")->arr.mShinglesCount);
  return 1;
}

int set_ShinglesArr_mShinglesCount(lua_State* L) {
  auto* self = FieldSelf<BuiltShinglesCopy>(L, "mShinglesCount");
  self->arr.mShinglesCount = zaq_lua::ToUint64(NumberValue(L));
  return 0;
}

int tolua_ShinglesArr_GetShingle00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "ShinglesArr", 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    zaq_lua::RaiseArgumentError(L, "GetShingle", &err);
  }
  auto* self = static_cast<BuiltShinglesCopy*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) zaq_lua::RaiseSelfError(L, "GetShingle");
  const uint64_t index = zaq_lua::ToUint64(zaq_lua::NumberAt(L, 2));
  zaq_lua::PushInner(L, RecordOf(L, *self, index), "KWY2_shingles", 1);
  return 1;
}

// ---- KWY2_shingles

// The allocator of the context whose array holds the record at index 1.
const ZAQAllocator* RecordAllocator(lua_State* L) {
  const ZAQAllocator* allocator = nullptr;
  if (zaq_lua::PushOwnerOf(L, 1)) {
    auto* owner = static_cast<BuiltShinglesCopy*>(tolua_tousertype(L, -1, nullptr));
    lua_pop(L, 1);
    if (owner != nullptr && owner->api != nullptr) {
      if (auto* kwy = dynamic_cast<KWYCheckContext*>(owner->api); kwy != nullptr) {
        allocator = kwy->shingles_allocator();
      }
    }
  }
  return ZAQResolveAllocator(allocator);
}

// A set written into the record gets storage of its own: the context frees each record's
// storage once.
int SetShinglesField(lua_State* L, shingles KWY2_shingles::*field, const char* name) {
  KWY2_shingles* self = FieldSelf<KWY2_shingles>(L, name);
  tolua_Error err;
  if (tolua_isvaluenil(L, 2, &err) || !tolua_isusertype(L, 2, "shingles", 0, &err)) {
    tolua_error(L, "#vinvalid type in variable assignment.", &err);
  }
  auto* from = static_cast<const shingles*>(tolua_tousertype(L, 2, nullptr));
  if (from == nullptr) return luaL_error(L, "invalid value in accessing variable '%s'", name);
  const ZAQAllocator* allocator = RecordAllocator(L);
  shingles copy{};
  if (!shingles_copy(allocator, from, &copy)) return luaL_error(L, "not enough memory");
  shingles_free(allocator, &(self->*field));
  self->*field = copy;
  return 0;
}

int get_KWY2_shingles_sh(lua_State* L) {
  zaq_lua::PushInner(L, &FieldSelf<KWY2_shingles>(L, "sh")->sh, "shingles", 1);
  return 1;
}
int set_KWY2_shingles_sh(lua_State* L) { return SetShinglesField(L, &KWY2_shingles::sh, "sh"); }

int get_KWY2_shingles_shs(lua_State* L) {
  zaq_lua::PushInner(L, &FieldSelf<KWY2_shingles>(L, "shs")->shs, "shingles", 1);
  return 1;
}
int set_KWY2_shingles_shs(lua_State* L) { return SetShinglesField(L, &KWY2_shingles::shs, "shs"); }

// The record's numbers are signed 64-bit values.
int get_KWY2_shingles_request_query_num(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(FieldSelf<KWY2_shingles>(L, "request_query_num")->request_query_num));
  return 1;
}
int set_KWY2_shingles_request_query_num(lua_State* L) {
  KWY2_shingles* self = FieldSelf<KWY2_shingles>(L, "request_query_num");
  self->request_query_num = zaq_lua::ToInt64(NumberValue(L));
  return 0;
}

int get_KWY2_shingles_request_hash_num(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(FieldSelf<KWY2_shingles>(L, "request_hash_num")->request_hash_num));
  return 1;
}
int set_KWY2_shingles_request_hash_num(lua_State* L) {
  KWY2_shingles* self = FieldSelf<KWY2_shingles>(L, "request_hash_num");
  self->request_hash_num = zaq_lua::ToInt64(NumberValue(L));
  return 0;
}

int get_KWY2_shingles_visible(lua_State* L) {
  tolua_pushboolean(L, FieldSelf<KWY2_shingles>(L, "visible")->visible != 0 ? 1 : 0);
  return 1;
}
int set_KWY2_shingles_visible(lua_State* L) {
  KWY2_shingles* self = FieldSelf<KWY2_shingles>(L, "visible");
  tolua_Error err;
  if (!tolua_isboolean(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in variable assignment.", &err);
  self->visible = lua_toboolean(L, 2) != 0 ? 1 : 0;
  return 0;
}

}  // namespace

#define ZAQ_VAR(Rec, field) tolua_variable(L, #field, get_##Rec##_##field, set_##Rec##_##field)

void RegisterKwy2ShinglesMembers(lua_State* L) {
  ZAQ_VAR(KWY2_shingles, sh);
  ZAQ_VAR(KWY2_shingles, shs);
  ZAQ_VAR(KWY2_shingles, request_query_num);
  ZAQ_VAR(KWY2_shingles, request_hash_num);
  ZAQ_VAR(KWY2_shingles, visible);
}

void RegisterShinglesArrMembers(lua_State* L) {
  ZAQ_VAR(ShinglesArr, mKwy2Shingles);
  ZAQ_VAR(ShinglesArr, mShinglesCount);
  tolua_function(L, "GetShingle", tolua_ShinglesArr_GetShingle00);
}

#undef ZAQ_VAR

void PushBuiltShingles(lua_State* L, InterpreterAPI* api, const ShinglesArr& arr) {
  // The copy points into the context's array: its box ends with the message.
  zaq_lua::PushOwned(L, BuiltShinglesCopy{arr, api}, "ShinglesArr", zaq_lua::BoxScope::kMessage);
}
