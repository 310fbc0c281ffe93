#include "engine/scripting/lua_session.h"

// lrexlib for PCRE2 (C linkage; its header does not say so).
extern "C" {
#include <lua-rex-pcre2.h>
}

#include <atomic>
#include <initializer_list>
#include <iterator>
#include <cstring>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "engine/scripting/hostseek_lua.h"
#include "engine/scripting/lua_modules.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/clock.h"
#include "foundation/storage/fstorage.h"

namespace {

std::atomic<CreateHostSeekLuaFunction> g_create_hostseek_lua{CreateHostSeekLua};

// An error outside any protected call: an exception instead of Lua's exit().
int ThrowingPanic(lua_State* L) {
  const char* text = lua_tostring(L, -1);
  ZAQLogError(u"%hs: unprotected Lua error(%hs)", "LuaHolder", text != nullptr ? text : "");
  bool no_memory = text != nullptr && std::strcmp(text, "not enough memory") == 0;
  throw ZAQErrorException(no_memory ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA);
}

// ---- the library set

const char* const kOsKept[] = {"clock", "date", "time", "difftime"};
const char* const kDebugKept[] = {"traceback", "getinfo"};

// Replaces a library table by one that holds only the kept functions.
void KeepOnly(lua_State* L, const char* library, const char* const* kept, size_t count) {
  lua_getglobal(L, library);
  lua_createtable(L, 0, static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) {
    lua_getfield(L, -2, kept[i]);
    lua_setfield(L, -2, kept[i]);
  }
  lua_pushvalue(L, -1);
  lua_setglobal(L, library);
  // Keep the registry's loaded-table entry in line with the global.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, library);
  lua_pop(L, 3);
}

// rex_pcre functions and the position of their pattern argument.
struct RexFunction {
  const char* name;
  int pattern;
};
const RexFunction kRexFunctions[] = {{"new", 1},   {"find", 2},  {"match", 2}, {"gmatch", 2},
                                     {"gsub", 2},  {"split", 2}, {"count", 2}, {"tfind", 2},
                                     {"exec", 2}};

// A PCRE2 match runs in C, out of the time limit's reach: every pattern the rules compile
// carries match and depth limits (which patterns may lower, never raise).
constexpr char kRexLimits[] = "(*LIMIT_MATCH=1000000)(*LIMIT_DEPTH=10000)";

int BoundedRexCall(lua_State* L) {
  int pattern = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  if (lua_type(L, pattern) == LUA_TSTRING) {
    lua_pushstring(L, kRexLimits);
    lua_pushvalue(L, pattern);
    lua_concat(L, 2);
    lua_replace(L, pattern);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

void BoundRex(lua_State* L, int table) {
  for (const RexFunction& f : kRexFunctions) {
    lua_getfield(L, table, f.name);
    if (!lua_isfunction(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushinteger(L, f.pattern);
    lua_pushcclosure(L, BoundedRexCall, 2);
    lua_setfield(L, table, f.name);
  }
}

int OpenLibrariesProtected(lua_State* L) {
  struct Opener {
    lua_CFunction open;
    const char* name;
  };
  const Opener openers[] = {
      {luaopen_base, ""},       {luaopen_table, LUA_TABLIBNAME}, {luaopen_string, LUA_STRLIBNAME},
      {luaopen_debug, LUA_DBLIBNAME}, {luaopen_math, LUA_MATHLIBNAME}, {luaopen_os, LUA_OSLIBNAME},
      {luaopen_rex_pcre2, "rex_pcre"}, {luaopen_md5, "md5"},
  };
  for (const Opener& opener : openers) {
    lua_pushcfunction(L, opener.open);
    lua_pushstring(L, opener.name);
    lua_call(L, 1, 1);
    if (opener.open == luaopen_base) {
      zaq_lua::OpenSafeBase(L);
      zaq_lua::OpenViewAwareAccess(L);
    }
    if (opener.open == luaopen_string) zaq_lua::OpenBoundedPatterns(L);
    // Debian ships lrexlib for PCRE2 only; the rules know it as rex_pcre.
    if (opener.open == luaopen_rex_pcre2) {
      BoundRex(L, lua_gettop(L));
      lua_pushvalue(L, -1);
      lua_setglobal(L, "rex_pcre");
      lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
      lua_pushvalue(L, -2);
      lua_setfield(L, -2, "rex_pcre");
      lua_pop(L, 1);
      lua_pushnil(L);
      lua_setglobal(L, "rex_pcre2");
    }
    lua_pop(L, 1);
  }

  zaq_lua::OpenViewNotingWriters(L);

  tolua_IpUtils_open(L);
  tolua_TimeUtils_open(L);

  // The rule program is downloaded code: no files, no processes (the safe base library
  // above has taken files, binary chunks and finalisers away).
  KeepOnly(L, LUA_OSLIBNAME, kOsKept, std::size(kOsKept));
  KeepOnly(L, LUA_DBLIBNAME, kDebugKept, std::size(kDebugKept));

  tolua_open(L);
  // tolua's cast, inherit and ownership changes let a rule reinterpret or free engine
  // objects; the rules keep type, isnull and the peer functions.
  lua_getglobal(L, "tolua");
  for (const char* name : {"cast", "inherit", "takeownership", "releaseownership"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
  zaq_lua::OpenPeerAwareSetPeer(L);
  return 0;
}

// ---- globals

struct GlobalObject {
  const char* name;
  void* object;
  const char* type;
};

// Raw: a metatable the rules put on the globals must not run here.
int SetGlobalObjectProtected(lua_State* L) {
  auto* global = static_cast<GlobalObject*>(lua_touserdata(L, 1));
  lua_pushstring(L, global->name);
  zaq_lua::PushBorrowed(L, global->object, global->type, zaq_lua::BoxScope::kSession);
  lua_rawset(L, LUA_GLOBALSINDEX);
  return 0;
}

void SetGlobalObject(lua_State* L, const char* name, void* object, const char* type) {
  GlobalObject global{name, object, type};
  int status = lua_cpcall(L, SetGlobalObjectProtected, &global);
  if (status != 0) {
    const char* text = lua_tostring(L, -1);
    ZAQLogError(u"%hs: can't set global %hs(%hs)", "LuaSession", name, text != nullptr ? text : "");
    lua_pop(L, 1);
    throw ZAQErrorException(status == LUA_ERRMEM ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA);
  }
}

void Register(lua_State* L, lua_CFunction opener, const char* what) {
  uint32_t code = zaq_lua::OpenProtected(L, opener, what);
  if (code == 0) code = zaq_lua::SealEngineTypes(L);
  if (code != 0) throw ZAQErrorException(static_cast<int32_t>(code));
}

// The code of a failed run of rule code: the time limit, Lua's lack of memory, or fallback.
int32_t RunFailure(lua_State* L, int status, int32_t fallback) {
  if (zaq_lua::TimeLimitExpired(L)) return ZAQ_ERROR_CHECK_TIMEOUT;
  if (status == LUA_ERRMEM) return ZAQ_ERROR_NO_MEMORY;
  return fallback;
}

// The reader that hands over a chunk in one piece.
struct ChunkReader {
  const LuaChunk* chunk;
  bool done;
};

const char* ReadChunk(lua_State*, void* data, size_t* size) {
  auto* reader = static_cast<ChunkReader*>(data);
  if (reader->done) {
    *size = 0;
    return nullptr;
  }
  reader->done = true;
  *size = reader->chunk->size;
  return static_cast<const char*>(reader->chunk->data);
}

const char* ErrorText(lua_State* L) { return lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr; }

}  // namespace

void SetCreateHostSeekLua(CreateHostSeekLuaFunction function) { g_create_hostseek_lua = function; }

extern "C" void* lua_alloc_callback(void* allocator, void* block, size_t, size_t new_size) {
  auto* record = static_cast<const ZAQAllocator*>(allocator);
  if (new_size == 0) {
    if (block != nullptr) ZAQFree(record, block);
    return nullptr;
  }
  if (block == nullptr) return ZAQMalloc(record, new_size);
  return ZAQRealloc(record, block, new_size);
}

namespace {
int InstallTimeLimitProtected(lua_State* L) {
  zaq_lua::InstallTimeLimit(L, static_cast<zaq_lua::LuaTimeLimit*>(lua_touserdata(L, 1)));
  return 0;
}
}  // namespace

LuaHolder::LuaHolder(const ZAQAllocator* allocator, size_t memory_limit)
    : allocator_(ZAQResolveAllocator(allocator)) {
  budget_.allocator = allocator_;
  budget_.limit = memory_limit;
  // Every allocation goes through the allocator, within the budget; the state's small blocks
  // are kept for it from its first allocation on.
  budget_.cache = &block_cache_;
  state_ = lua_newstate(zaq_lua::BoundedLuaAlloc, &budget_);
  if (state_ == nullptr) {
    zaq_lua::ReleaseBlockCache(&budget_);
    ZAQLogError(u"%hs lua_open returned 0", "LuaHolder::LuaHolder");
    throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
  }
  lua_atpanic(state_, ThrowingPanic);
  if (lua_cpcall(state_, InstallTimeLimitProtected, &limit_) != 0) {
    ZAQLogError(u"%hs: no memory for the time limit", "LuaHolder::LuaHolder");
    lua_close(state_);
    zaq_lua::ReleaseBlockCache(&budget_);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

LuaHolder::~LuaHolder() {
  if (state_ != nullptr) lua_close(state_);
  zaq_lua::ReleaseBlockCache(&budget_);
}

void LuaHolder::ArmTimeLimit(uint32_t limit_ms) {
  zaq_lua::DisarmTimeLimit(state_);
  zaq_lua::ArmTimeLimit(state_, limit_ms);
}

void LuaHolder::DisarmTimeLimit() { zaq_lua::DisarmTimeLimit(state_); }

uint32_t CallRuleWithTimeLimit(LuaHolder& holder, const char* function, void* object,
                               const char* type, uint32_t limit_ms) {
  holder.ArmTimeLimit(limit_ms);
  uint32_t code = ZAQCallGuarded("CallRuleWithTimeLimit", [&] {
    LuaUtils::LuaFunction(holder.state(), function).CallWithObject(object, type);
    return 0;
  });
  holder.DisarmTimeLimit();
  if (holder.TimeLimitExpired()) return ZAQ_ERROR_CHECK_TIMEOUT;
  return code;
}

LuaSession::LuaSession(const ZAQAllocator* allocator, ILuaRuleDatabase* database,
                       const void* loader_context)
    : allocator_(ZAQResolveAllocator(allocator)), holder_(allocator_), dns_preprocess_(allocator_) {
  set_up_limit_.emplace(state(), zaq_lua::kDefaultRuleTimeLimitMs);
  SurblParser::Created parser = SurblParser::Create(static_cast<const LoaderContext*>(loader_context), allocator_);
  if (parser.parser == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  surbl_parser_.object = parser.parser;
  surbl_parser_.allocator = parser.allocator;
  OpenLibraries();
  LoadLua(database);
  LoadRules(database);
  lua_State* L = state();
  Register(L, tolua_DNSPreprocessContext_open, "tolua_DNSPreprocessContext_open");
  LuaUtils::LuaFunction(L, "PreprocessDNS")
      .CallWithObject(&dns_preprocess_, "DNSPreprocessContext", 0, zaq_lua::BoxScope::kSession);
  Register(L, tolua_IDatabaseToLua_open, "tolua_IDatabaseToLua_open");
  IDatabaseToLua* facet = database != nullptr ? database->GetDatabaseToLua() : nullptr;
  if (facet != nullptr) SetGlobalObject(L, "Database", facet, "IDatabaseToLua");
  Register(L, tolua_ISurblParser_open, "tolua_ISurblParser_open");
  SetGlobalObject(L, "SurblParser", static_cast<engine::ISurblParser*>(surbl_parser_.object),
                  "engine::ISurblParser");
}

LuaSession::~LuaSession() {
  // Nothing of the rules may reach the objects once they are gone.
  zaq_lua::InvalidateBoxes(state(), zaq_lua::BoxScope::kMessage);
  zaq_lua::InvalidateBoxes(state(), zaq_lua::BoxScope::kSession);
}

void LuaSession::OpenLibraries() { Register(state(), OpenLibrariesProtected, "LuaSession::OpenLibraries"); }

void LuaSession::LoadLua(ILuaRuleDatabase* database) {
  size_t count = 0;
  const LuaChunk* chunks = database != nullptr ? database->GetRuleChunks(&count) : nullptr;
  if (chunks == nullptr || count == 0) {
    ZAQLogDebug(u"No lua to open");
    return;
  }
  lua_State* L = state();
  zaq_lua::ScopedTimeLimit limit(L, zaq_lua::kDefaultRuleTimeLimitMs);
  for (size_t i = 0; i < count; ++i) {
    ChunkReader reader{&chunks[i], false};
    int status = lua_load(L, ReadChunk, &reader, "lua_update");
    if (status == 0) status = lua_pcall(L, 0, 0, 0);
    if (status != 0) {
      ZAQLogError(u"%hs: lua_load failed(%hs)", "LuaSession::LoadLua", ErrorText(L));
      lua_pop(L, 1);
      throw ZAQErrorException(RunFailure(L, status, ZAQ_ERROR_BASE_READ));
    }
  }
}

void LuaSession::LoadRules(ILuaRuleDatabase* database) {
  fstorage* storage = database != nullptr ? database->GetStorage() : nullptr;
  if (storage == nullptr) return;
  fstorage_section* section = fstorage_get_section(storage, kRulesSectionId);
  if (section == nullptr) return;
  uint64_t size = fstorage_section_size(section);
  const uint8_t* data = fstorage_section_data(section);
  if (data == nullptr && size != 0) {
    // Listed with a size but unreadable: the rules are not there to run.
    ZAQLogError(u"%hs: rules section can't be read(%hs)", "LuaSession::LoadRules",
                fstorage_error_text(storage));
    throw ZAQErrorException(ZAQ_ERROR_BASE_READ);
  }
  LuaChunk chunk{data != nullptr ? static_cast<const void*>(data) : "", static_cast<size_t>(size)};
  uint32_t code = AddBufferToLua(chunk, "vondrel.rules");
  if (code != 0) throw ZAQErrorException(static_cast<int32_t>(code));
}

uint32_t LuaSession::AddBufferToLua(const LuaChunk& buffer, const char* name) {
  lua_State* L = state();
  if (luaL_loadbuffer(L, static_cast<const char*>(buffer.data), buffer.size, name) != 0) {
    ZAQLogError(u"%hs: can't do luaL_loadbuffer for buffer with name=%hs",
                "LuaSession::AddBufferToLua", name);
    lua_pop(L, 1);
    return ZAQ_ERROR_LUA;
  }
  zaq_lua::ScopedTimeLimit limit(L, zaq_lua::kDefaultRuleTimeLimitMs);
  if (int status = lua_pcall(L, 0, 0, 0); status != 0) {
    ZAQLogError(u"%hs: can't do pcall for buffer with name =%hs. Error = %hs",
                "LuaSession::AddBufferToLua", name, ErrorText(L));
    lua_pop(L, 1);
    return static_cast<uint32_t>(RunFailure(L, status, ZAQ_ERROR_LUA));
  }
  return ZAQ_OK;
}

void LuaSession::BindResolver(Hostseek::IResolver* resolver) {
  Hostseek::IResolverLua* created = nullptr;
  CreateHostSeekLuaFunction create = g_create_hostseek_lua;
  uint32_t code = create != nullptr ? create(&created, resolver, state(), allocator_)
                                    : static_cast<uint32_t>(ZAQ_ERROR_HOSTSEEK);
  if (code != 0) {
    ZAQLogError(u"%hs CreateHostSeekLua returned error code %d", "LuaSession::BindResolver", code);
    throw ZAQErrorException(static_cast<int32_t>(code));
  }
  if (created != resolver_.object) {
    ZAQDeleteHeld(resolver_);
    resolver_.object = created;
    resolver_.allocator = allocator_;
  }
}

void LuaSession::SetEnvironment(engine::IEnvironment* environment) {
  Register(state(), tolua_IEnvironment_open, "tolua_IEnvironment_open");
  SetGlobalObject(state(), "ObxEnvironment", environment, "engine::IEnvironment");
}

void LuaSession::GetDomainListForSGet(zaq_engine::ParsedDomainList& out) {
  lua_State* L = state();
  LuaUtils::LuaFunction(L, "GetDomainListForSGet").Call();
  out = LuaUtils::GetResult<zaq_engine::ParsedDomainList>::Apply(L, out.get_allocator());
}

uint32_t LuaSession::CreateLuaSession(ZAQHeld<LuaSession>* out, const ZAQAllocator* allocator,
                                      ILuaRuleDatabase* database, const void* loader_context,
                                      Hostseek::IResolver* resolver,
                                      engine::IEnvironment* environment) {
  allocator = ZAQResolveAllocator(allocator);
  LuaSession* session = nullptr;
  try {
    session = new (allocator) LuaSession(allocator, database, loader_context);
    if (resolver != nullptr) session->BindResolver(resolver);
    if (environment != nullptr) session->SetEnvironment(environment);
    session->set_up_limit_.reset();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "LuaSession::CreateLuaSession", e.name());
    ZAQDelete(allocator, session);
    return static_cast<uint32_t>(e.code());
  } catch (...) {
    ZAQLogError(u"%hs unknown internal error occured", "LuaSession::CreateLuaSession");
    ZAQDelete(allocator, session);
    return ZAQ_ERROR_INTERNAL;
  }
  if (out != nullptr) {
    out->object = session;
    out->allocator = allocator;
  } else {
    ZAQDelete(allocator, session);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  return ZAQ_OK;
}
