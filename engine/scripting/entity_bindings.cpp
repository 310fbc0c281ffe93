#include "engine/scripting/entity_bindings.h"

#include <algorithm>
#include <cstdio>

#include "engine/content/model/content_entity.h"
#include "engine/scripting/binding_support.h"
#include "foundation/codec/md5.h"
#include "zaq/content_entity_iterator.h"

namespace {

using Getter = const char* (*)(IContentEntity*, uint64_t*);

const char* OriginalHeaders(IContentEntity* e, uint64_t* n) { return e->get_original_headers(n); }
const char* OriginalBody(IContentEntity* e, uint64_t* n) {
  return reinterpret_cast<const char*>(e->get_original_body(n));
}
const char* CfBody(IContentEntity* e, uint64_t* n) { return e->get_cf_body(n); }

// The receiver of the methods below: a box of the type the entities are pushed as (the
// methods' upvalue) is taken without tolua++'s look-up of its type name.
IContentEntity* EntitySelf(lua_State* L, const char* method, bool takes_size) {
  tolua_Error err;
  int next = takes_size ? 3 : 2;
  const bool boxed = zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1));
  if ((!boxed && !tolua_isusertype(L, 1, "const IContentEntity", 0, &err)) ||
      (takes_size && !tolua_isnumber(L, 2, 0, &err)) || !tolua_isnoobj(L, next, &err)) {
    zaq_lua::RaiseArgumentError(L, method, &err);
  }
  auto* self =
      static_cast<IContentEntity*>(boxed ? zaq_lua::BoxedObject(L, 1) : tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
  return self;
}

// The bytes with their size, the size passed in and out.
template <Getter Get>
int Text(lua_State* L, const char* method, const char* operation) {
  IContentEntity* self = EntitySelf(L, method, true);
  uint64_t size = zaq_lua::ToUint64(zaq_lua::NumberAt(L, 2));
  const char* data = nullptr;
  zaq_lua::CallEngine(L, operation, [&] { data = Get(self, &size); });
  zaq_lua::PushBytes(L, data, size);
  zaq_lua::PushUint64(L, size);
  return 2;
}

// Lower-case hex MD5 of the bytes; no data is the digest of zero bytes.
template <Getter Get>
int Md5(lua_State* L, const char* method, const char* operation) {
  IContentEntity* self = EntitySelf(L, method, false);
  char hex[kMD5HexSize] = {};
  zaq_lua::CallEngine(L, operation, [&] {
    uint64_t size = 0;
    const char* data = Get(self, &size);
    if (data == nullptr) size = 0;
    MD5_CTX context;
    MD5Init(&context);
    while (size > 0) {
      auto step = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
      MD5Update(&context, data, step);
      data += step;
      size -= step;
    }
    unsigned char digest[kMD5DigestSize];
    MD5Final(digest, &context);
    MD5HexDigest(hex, digest);
  });
  lua_pushstring(L, hex);
  return 1;
}

int GetOriginalHeadersStr(lua_State* L) { return Text<OriginalHeaders>(L, "get_original_headers_str", "IContentEntity::get_original_headers"); }
int GetOriginalBodyStr(lua_State* L) { return Text<OriginalBody>(L, "get_original_body_str", "IContentEntity::get_original_body"); }
int GetCfBodyStr(lua_State* L) { return Text<CfBody>(L, "get_cf_body_str", "IContentEntity::get_cf_body"); }
int GetOriginalHeadersMd5(lua_State* L) { return Md5<OriginalHeaders>(L, "get_original_headers_md5", "IContentEntity::get_original_headers"); }
int GetOriginalBodyMd5(lua_State* L) { return Md5<OriginalBody>(L, "get_original_body_md5", "IContentEntity::get_original_body"); }
int GetCfBodyMd5(lua_State* L) { return Md5<CfBody>(L, "get_cf_body_md5", "IContentEntity::get_cf_body"); }

// As EntitySelf, for the iterator's boxes.
ContentEntityIterator* IteratorSelf(lua_State* L, const char* method) {
  tolua_Error err;
  const bool boxed = zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1));
  if ((!boxed && !tolua_isusertype(L, 1, "ContentEntityIterator", 0, &err)) || !tolua_isnoobj(L, 2, &err)) {
    char text[96];
    std::snprintf(text, sizeof text, "#ferror in function '%s'.", method);
    tolua_error(L, text, &err);
  }
  auto* self =
      static_cast<ContentEntityIterator*>(boxed ? zaq_lua::BoxedObject(L, 1) : tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) {
    char text[96];
    std::snprintf(text, sizeof text, "invalid 'self' in function '%s'", method);
    tolua_error(L, text, nullptr);
  }
  return self;
}

int IteratorGetNext(lua_State* L) {
  ContentEntityIterator* self = IteratorSelf(L, "GetNext");
  IContentEntity* entity = nullptr;
  zaq_lua::CallEngine(L, "ContentEntityIterator::GetNext", [&] { entity = self->GetNext(); });
  zaq_lua::PushBorrowed(L, entity, "const IContentEntity", zaq_lua::BoxScope::kMessage);
  return 1;
}

int IteratorReset(lua_State* L) {
  ContentEntityIterator* self = IteratorSelf(L, "Reset");
  zaq_lua::CallEngine(L, "ContentEntityIterator::Reset", [&] { self->Reset(); });
  return 0;
}

}  // namespace

void RegisterContentEntityIteratorMembers(lua_State* L) {
  zaq_lua::RegisterMethod(L, "ContentEntityIterator", "GetNext", IteratorGetNext);
  zaq_lua::RegisterMethod(L, "ContentEntityIterator", "Reset", IteratorReset);
}

void RegisterContentEntityMembers(lua_State* L) {
  zaq_lua::RegisterMethod(L, "const IContentEntity", "get_original_headers_str", GetOriginalHeadersStr);
  zaq_lua::RegisterMethod(L, "const IContentEntity", "get_original_body_str", GetOriginalBodyStr);
  zaq_lua::RegisterMethod(L, "const IContentEntity", "get_cf_body_str", GetCfBodyStr);
  zaq_lua::RegisterMethod(L, "const IContentEntity", "get_original_headers_md5", GetOriginalHeadersMd5);
  zaq_lua::RegisterMethod(L, "const IContentEntity", "get_original_body_md5", GetOriginalBodyMd5);
  zaq_lua::RegisterMethod(L, "const IContentEntity", "get_cf_body_md5", GetCfBodyMd5);
}
