#include "engine/scripting/record_bindings.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "engine/content/shingles.h"
#include "engine/scripting/binding_support.h"
#include "zaq/interpreter_api.h"
#include "zaq/txmorph_text.h"

namespace {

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

lua_Number NumberValue(lua_State* L, int index) {
  tolua_Error err;
  if (!tolua_isnumber(L, index, 0, &err)) tolua_error(L, "#vinvalid type in variable assignment.", &err);
  return zaq_lua::NumberAt(L, index);
}

// The value saturated to the field's range.
template <typename F>
F Truncated(lua_Number value) {
  return zaq_lua::Saturated<F>(value);
}

int ReadOnly(lua_State* L, const char* field) {
  return luaL_error(L, "variable '%s' is read-only", field);
}

// A record inside the object at index owner (an embedded record, a pointer field, an
// element): its own box, tied to the owner, so it neither outlives the owner's memory nor
// takes over the owner's Lua object.
void PushEmbeddedOf(lua_State* L, void* record, const char* type, int owner) {
  zaq_lua::PushInner(L, record, type, owner);
}

void PushPointer(lua_State* L, void* p, const char* type) { zaq_lua::PushInner(L, p, type, 1); }

// The proxy of an array field of the object at index 1.
void PushArrayProxy(lua_State* L, void* self, lua_CFunction get, lua_CFunction set) {
  zaq_lua::PushArrayProxy(L, self, 1, get, set);
}

// The element of the array proxy at index 1.
void PushElement(lua_State* L, void* record, const char* type) { zaq_lua::PushInner(L, record, type, 1); }

// The element index of an array proxy: a number in [0, count).
size_t ArrayIndex(lua_State* L, size_t count) {
  tolua_Error err;
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in array indexing.", &err);
  int64_t index = zaq_lua::ToInt64(zaq_lua::NumberAt(L, 2));
  if (index < 0 || static_cast<uint64_t>(index) >= count) tolua_error(L, "array indexing out of range.", nullptr);
  return static_cast<size_t>(index);
}

template <typename T>
T* ArraySelf(lua_State* L) {
  auto* self = static_cast<T*>(zaq_lua::ArrayRecord(L, 1));
  if (self == nullptr) tolua_error(L, "invalid 'self' in array indexing", nullptr);
  return self;
}

// A record value for an embedded field or element: nil refused.
template <typename T>
const T& RecordValue(lua_State* L, int index, const char* type) {
  tolua_Error err;
  if (tolua_isvaluenil(L, index, &err) || !tolua_isusertype(L, index, type, 0, &err)) {
    tolua_error(L, "#vinvalid type in variable assignment.", &err);
  }
  // A box whose object died with its message passes the type test but holds nothing.
  const auto* value = static_cast<const T*>(tolua_tousertype(L, index, nullptr));
  if (value == nullptr) luaL_error(L, "invalid value in variable assignment");
  return *value;
}

}  // namespace

// A number field that reads and writes; Clamp gives the written value its bounds.
#define ZAQ_NUM_FIELD(Rec, field)                                                 \
  int get_##Rec##_##field(lua_State* L) {                                         \
    lua_pushnumber(L, static_cast<lua_Number>(FieldSelf<Rec>(L, #field)->field)); \
    return 1;                                                                     \
  }                                                                               \
  int set_##Rec##_##field(lua_State* L) {                                         \
    Rec* self = FieldSelf<Rec>(L, #field);                                        \
    self->field = Truncated<decltype(self->field)>(NumberValue(L, 2));            \
    return 0;                                                                     \
  }

#define ZAQ_CLAMPED_FIELD(Rec, field, low, high)                                     \
  int get_##Rec##_##field(lua_State* L) {                                            \
    lua_pushnumber(L, static_cast<lua_Number>(FieldSelf<Rec>(L, #field)->field));    \
    return 1;                                                                        \
  }                                                                                  \
  int set_##Rec##_##field(lua_State* L) {                                            \
    Rec* self = FieldSelf<Rec>(L, #field);                                           \
    int64_t value = zaq_lua::ToInt64(NumberValue(L, 2));                             \
    int64_t lo = (low), hi = std::max<int64_t>(lo, (high));                          \
    self->field = static_cast<decltype(self->field)>(std::clamp(value, lo, hi));     \
    return 0;                                                                        \
  }

#define ZAQ_RO_NUM_FIELD(Rec, field)                                              \
  int get_##Rec##_##field(lua_State* L) {                                         \
    lua_pushnumber(L, static_cast<lua_Number>(FieldSelf<Rec>(L, #field)->field)); \
    return 1;                                                                     \
  }                                                                               \
  int set_##Rec##_##field(lua_State* L) {                                         \
    FieldSelf<Rec>(L, #field);                                                    \
    return ReadOnly(L, #field);                                                   \
  }

#define ZAQ_RO_POINTER_FIELD(Rec, field, type)                \
  int get_##Rec##_##field(lua_State* L) {                     \
    PushPointer(L, FieldSelf<Rec>(L, #field)->field, type);   \
    return 1;                                                 \
  }                                                           \
  int set_##Rec##_##field(lua_State* L) {                     \
    FieldSelf<Rec>(L, #field);                                \
    return ReadOnly(L, #field);                               \
  }

#define ZAQ_RO_TEXT_FIELD(Rec, field)                         \
  int get_##Rec##_##field(lua_State* L) {                     \
    tolua_pushstring(L, FieldSelf<Rec>(L, #field)->field);    \
    return 1;                                                 \
  }                                                           \
  int set_##Rec##_##field(lua_State* L) {                     \
    FieldSelf<Rec>(L, #field);                                \
    return ReadOnly(L, #field);                               \
  }

#define ZAQ_ARRAY_FIELD(Rec, field)                                               \
  int arr_##Rec##_##field(lua_State* L) {                                         \
    PushArrayProxy(L, FieldSelf<Rec>(L, #field), get_##Rec##_##field, set_##Rec##_##field); \
    return 1;                                                                     \
  }                                                                               \
  int arr_set_##Rec##_##field(lua_State* L) {                                     \
    FieldSelf<Rec>(L, #field);                                                    \
    return ReadOnly(L, #field);                                                   \
  }

#define ZAQ_NUM_ARRAY(Rec, field, count)                                                  \
  int get_##Rec##_##field(lua_State* L) {                                                 \
    Rec* self = ArraySelf<Rec>(L);                                                        \
    size_t i = ArrayIndex(L, count);                                                      \
    lua_pushnumber(L, static_cast<lua_Number>(self->field[i]));                           \
    return 1;                                                                             \
  }                                                                                       \
  int set_##Rec##_##field(lua_State* L) {                                                 \
    Rec* self = ArraySelf<Rec>(L);                                                        \
    size_t i = ArrayIndex(L, count);                                                      \
    self->field[i] = Truncated<std::remove_reference_t<decltype(self->field[0])>>(NumberValue(L, 3)); \
    return 0;                                                                             \
  }                                                                                       \
  ZAQ_ARRAY_FIELD(Rec, field)

#define ZAQ_RECORD_ARRAY(Rec, field, count, Elem)                                \
  int get_##Rec##_##field(lua_State* L) {                                        \
    Rec* self = ArraySelf<Rec>(L);                                               \
    size_t i = ArrayIndex(L, count);                                             \
    PushElement(L, &self->field[i], #Elem);                                      \
    return 1;                                                                    \
  }                                                                              \
  int set_##Rec##_##field(lua_State* L) {                                        \
    Rec* self = ArraySelf<Rec>(L);                                               \
    size_t i = ArrayIndex(L, count);                                             \
    self->field[i] = RecordValue<Elem>(L, 3, #Elem);                             \
    return 0;                                                                    \
  }                                                                              \
  ZAQ_ARRAY_FIELD(Rec, field)

#define ZAQ_VAR(Rec, field) tolua_variable(L, #field, get_##Rec##_##field, set_##Rec##_##field)
#define ZAQ_ARR(Rec, field) tolua_variable(L, #field, arr_##Rec##_##field, arr_set_##Rec##_##field)

namespace {

// A set holds at most MAX_HASHES hashes; larger counts would read past the array.
ZAQ_CLAMPED_FIELD(hashes_hdr_t, nh, 0, MAX_HASHES)
ZAQ_NUM_FIELD(hashes_hdr_t, flags)
ZAQ_CLAMPED_FIELD(hashes_hdr_t, nh_real, 0, MAX_HASHES)
ZAQ_NUM_FIELD(hashes_hdr_t, ncopies)

ZAQ_NUM_ARRAY(hashes_set_t, hashes, MAX_HASHES)
int get_hashes_set_t_hh(lua_State* L) {
  PushEmbeddedOf(L, &FieldSelf<hashes_set_t>(L, "hh")->hh, "hashes_hdr_t", 1);
  return 1;
}
int set_hashes_set_t_hh(lua_State* L) {
  hashes_set_t* self = FieldSelf<hashes_set_t>(L, "hh");
  self->hh = RecordValue<hashes_hdr_t>(L, 2, "hashes_hdr_t");
  self->hh.nh = std::min<uint8_t>(self->hh.nh, MAX_HASHES);
  self->hh.nh_real = std::min<uint16_t>(self->hh.nh_real, MAX_HASHES);
  return 0;
}
ZAQ_NUM_FIELD(hashes_set_t, sh_ver)

ZAQ_NUM_FIELD(hashes_res_t, clid)
ZAQ_NUM_FIELD(hashes_res_t, dist)
ZAQ_NUM_FIELD(hashes_res_t, flags)
ZAQ_NUM_FIELD(hashes_res_t, clnum)
ZAQ_NUM_ARRAY(hashes_res_t, nips, 3)
ZAQ_NUM_FIELD(hashes_res_t, status)
ZAQ_NUM_FIELD(hashes_res_t, _rsv8)
ZAQ_NUM_FIELD(hashes_res_t, _rsv32)

ZAQ_RECORD_ARRAY(query_res_t, hres, MAX_HASHES_SETS, hashes_res_t)
ZAQ_RECORD_ARRAY(query_res_t, hset, MAX_HASHES_SETS, hashes_set_t)
ZAQ_NUM_FIELD(query_res_t, status)
ZAQ_NUM_FIELD(query_res_t, sh_ver)

// Offsets into the record's texts steer the engine's reads: read-only.
ZAQ_RO_NUM_FIELD(chunk_ref, s_pos)
ZAQ_RO_NUM_FIELD(chunk_ref, e_pos)
ZAQ_RO_NUM_FIELD(chunk_ref, opos)
ZAQ_RO_NUM_FIELD(chunk_ref, olen)
ZAQ_RO_POINTER_FIELD(chunk_ref, next, "chunk_ref")

ZAQ_NUM_FIELD(shingle, hv)
ZAQ_RO_POINTER_FIELD(shingle, chunk, "chunk_ref")

ZAQ_RO_TEXT_FIELD(normalized_text, ntxt)
ZAQ_RO_NUM_FIELD(normalized_text, size_alloc)
// The byte after the counted ones is the text's NUL, and copies of the record read it too.
ZAQ_CLAMPED_FIELD(normalized_text, len, 0, self->size_alloc - 1)
ZAQ_RO_TEXT_FIELD(normalized_text, utxt)
ZAQ_RO_NUM_FIELD(normalized_text, ulen)
ZAQ_RO_POINTER_FIELD(normalized_text, chunks_pool, "chunk_ref")
ZAQ_RO_NUM_FIELD(normalized_text, chunks_alloc)
ZAQ_CLAMPED_FIELD(normalized_text, chunks_used, 0, self->chunks_alloc)

ZAQ_RO_POINTER_FIELD(shingles, sarr, "shingle")
ZAQ_RO_NUM_FIELD(shingles, num_alloc)
ZAQ_CLAMPED_FIELD(shingles, num, 0, self->num_alloc)
ZAQ_NUM_FIELD(shingles, num_max)
ZAQ_NUM_FIELD(shingles, type)
ZAQ_NUM_FIELD(shingles, version)
// Copying a whole text record would make two records own the same buffers.
int get_shingles_nt(lua_State* L) {
  PushEmbeddedOf(L, &FieldSelf<shingles>(L, "nt")->nt, "normalized_text", 1);
  return 1;
}
int set_shingles_nt(lua_State* L) {
  FieldSelf<shingles>(L, "nt");
  return ReadOnly(L, "nt");
}
ZAQ_NUM_FIELD(shingles, flags)
ZAQ_NUM_FIELD(shingles, cks)

int tolua_shingles_GetShingle00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "shingles", 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'GetShingle'.", &err);
  }
  auto* self = static_cast<shingles*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) tolua_error(L, "invalid 'self' in function 'GetShingle'", nullptr);
  uint64_t index = zaq_lua::ToUint64(zaq_lua::NumberAt(L, 2));
  // Never past what was allocated, whatever num says.
  int64_t limit = std::max(0, std::min(self->num, self->num_alloc));
  if (self->sarr == nullptr || index >= static_cast<uint64_t>(limit)) {
    lua_pushnil(L);
  } else {
    zaq_lua::PushInner(L, &self->sarr[index], "shingle", 1);
  }
  return 1;
}

}  // namespace

void RegisterHashesHdrMembers(lua_State* L) {
  ZAQ_VAR(hashes_hdr_t, nh);
  ZAQ_VAR(hashes_hdr_t, flags);
  ZAQ_VAR(hashes_hdr_t, nh_real);
  ZAQ_VAR(hashes_hdr_t, ncopies);
}

void RegisterHashesSetMembers(lua_State* L) {
  ZAQ_ARR(hashes_set_t, hashes);
  ZAQ_VAR(hashes_set_t, hh);
  ZAQ_VAR(hashes_set_t, sh_ver);
}

void RegisterHashesResMembers(lua_State* L) {
  ZAQ_VAR(hashes_res_t, clid);
  ZAQ_VAR(hashes_res_t, dist);
  ZAQ_VAR(hashes_res_t, flags);
  ZAQ_VAR(hashes_res_t, clnum);
  ZAQ_ARR(hashes_res_t, nips);
  ZAQ_VAR(hashes_res_t, status);
  ZAQ_VAR(hashes_res_t, _rsv8);
  ZAQ_VAR(hashes_res_t, _rsv32);
}

void RegisterQueryResMembers(lua_State* L) {
  ZAQ_ARR(query_res_t, hres);
  ZAQ_ARR(query_res_t, hset);
  ZAQ_VAR(query_res_t, status);
  ZAQ_VAR(query_res_t, sh_ver);
}

void RegisterChunkRefMembers(lua_State* L) {
  ZAQ_VAR(chunk_ref, s_pos);
  ZAQ_VAR(chunk_ref, e_pos);
  ZAQ_VAR(chunk_ref, opos);
  ZAQ_VAR(chunk_ref, olen);
  ZAQ_VAR(chunk_ref, next);
}

void RegisterShingleMembers(lua_State* L) {
  ZAQ_VAR(shingle, hv);
  ZAQ_VAR(shingle, chunk);
}

void RegisterNormalizedTextMembers(lua_State* L) {
  ZAQ_VAR(normalized_text, ntxt);
  ZAQ_VAR(normalized_text, size_alloc);
  ZAQ_VAR(normalized_text, len);
  ZAQ_VAR(normalized_text, utxt);
  ZAQ_VAR(normalized_text, ulen);
  ZAQ_VAR(normalized_text, chunks_pool);
  ZAQ_VAR(normalized_text, chunks_alloc);
  ZAQ_VAR(normalized_text, chunks_used);
}

void RegisterShinglesMembers(lua_State* L) {
  ZAQ_VAR(shingles, sarr);
  ZAQ_VAR(shingles, num_alloc);
  ZAQ_VAR(shingles, num);
  ZAQ_VAR(shingles, num_max);
  ZAQ_VAR(shingles, type);
  ZAQ_VAR(shingles, version);
  ZAQ_VAR(shingles, nt);
  ZAQ_VAR(shingles, flags);
  ZAQ_VAR(shingles, cks);
  tolua_function(L, "GetShingle", tolua_shingles_GetShingle00);
}
