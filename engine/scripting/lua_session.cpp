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
std::atomic<SurblParser::HostExtractor> g_host_extractor{nullptr};

// Registry key of the time-limit record of a state.
char g_time_limit_key;

// Instructions between two looks at the clock while the limit has not passed.
constexpr int kTimeLimitHookCount = 10000;

LuaHolder::TimeLimit* FindTimeLimit(lua_State* L) {
  lua_pushlightuserdata(L, &g_time_limit_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* limit = static_cast<LuaHolder::TimeLimit*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return limit;
}

void TimeLimitHook(lua_State* L, lua_Debug*) {
  LuaHolder::TimeLimit* limit = FindTimeLimit(L);
  if (limit == nullptr) return;
  if (!limit->armed) {
    // Back to the sparse count on a thread that a past time-out left at every instruction.
    if (lua_gethookcount(L) != kTimeLimitHookCount) {
      lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, kTimeLimitHookCount);
    }
    return;
  }
  if (!limit->expired && ZAQGetTickCount64() < limit->deadline_ms) return;
  limit->expired = true;
  // From now on at every instruction, so a pcall of the rules cannot swallow the stop.
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "timeout");
}

// The hook stays installed for the state's life, so coroutines inherit it whenever they are
// made; it only looks at the clock while a limit is armed.
int InstallTimeLimitProtected(lua_State* L) {
  lua_pushlightuserdata(L, &g_time_limit_key);
  lua_pushvalue(L, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, kTimeLimitHookCount);
  return 0;
}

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

bool IsBinaryChunk(const char* data, size_t size) { return size > 0 && data[0] == LUA_SIGNATURE[0]; }

// loadstring(text [, name]) of the rules: source text only.
int SafeLoadString(lua_State* L) {
  size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  const char* name = luaL_optstring(L, 2, text);
  if (IsBinaryChunk(text, size)) {
    lua_pushnil(L);
    lua_pushliteral(L, "binary chunks are not accepted");
    return 2;
  }
  if (luaL_loadbuffer(L, text, size, name) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

// load(reader [, name]) of the rules: the pieces are joined, then loaded as source text.
int SafeLoad(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const char* name = luaL_optstring(L, 2, "=(load)");
  lua_settop(L, 2);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (;;) {
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_isstring(L, -1)) return luaL_error(L, "reader function must return a string");
    if (lua_objlen(L, -1) == 0) {
      lua_pop(L, 1);
      break;
    }
    luaL_addvalue(&buffer);
  }
  luaL_pushresult(&buffer);
  size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  if (IsBinaryChunk(text, size)) {
    lua_pushnil(L);
    lua_pushliteral(L, "binary chunks are not accepted");
    return 2;
  }
  if (luaL_loadbuffer(L, text, size, name) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

// The message handler of the rules' xpcall. Lua runs a handler for an error raised by a hook
// with hooks off, so once the time limit has passed the rules' handler is not called: a
// handler that never returns would otherwise hang the host.
int GuardedMessageHandler(lua_State* L) {
  LuaHolder::TimeLimit* limit = FindTimeLimit(L);
  if (limit != nullptr && limit->armed && limit->expired) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// xpcall(f, handler) as the base library has it, with the handler guarded.
int SafeXpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushcclosure(L, GuardedMessageHandler, 1);  // f, guard
  lua_insert(L, 1);                               // guard, f
  int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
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
    // Debian ships lrexlib for PCRE2 only; the rules know it as rex_pcre.
    if (opener.open == luaopen_rex_pcre2) {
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

  tolua_IpUtils_open(L);
  tolua_TimeUtils_open(L);

  // The rule program is downloaded code: no files, no processes, no binary chunks.
  for (const char* name : {"dofile", "loadfile"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_register(L, "loadstring", SafeLoadString);
  lua_register(L, "load", SafeLoad);
  lua_register(L, "xpcall", SafeXpcall);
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
  return 0;
}

// ---- globals

struct GlobalObject {
  const char* name;
  void* object;
  const char* type;
};

int SetGlobalObjectProtected(lua_State* L) {
  auto* global = static_cast<GlobalObject*>(lua_touserdata(L, 1));
  tolua_pushusertype(L, global->object, global->type);
  lua_setglobal(L, global->name);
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
  if (code != 0) throw ZAQErrorException(static_cast<int32_t>(code));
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

void SurblParser::SetHostExtractor(HostExtractor extractor) { g_host_extractor = extractor; }

const char* SurblParser::Parse(const char* text, bool second) {
  std::memset(host_, 0, sizeof host_);
  std::memset(second_, 0, sizeof second_);
  if (text == nullptr) return nullptr;
  HostExtractor extractor = g_host_extractor;
  if (extractor == nullptr || !extractor(text, allocator_, loader_context_, host_, second_)) {
    return nullptr;
  }
  host_[1024] = 0;
  second_[1024] = 0;
  return second ? second_ : host_;
}

extern "C" void* lua_alloc_callback(void* allocator, void* block, size_t, size_t new_size) {
  auto* record = static_cast<const ZAQAllocator*>(allocator);
  if (new_size == 0) {
    if (block != nullptr) ZAQFree(record, block);
    return nullptr;
  }
  if (block == nullptr) return ZAQMalloc(record, new_size);
  return ZAQRealloc(record, block, new_size);
}

LuaHolder::LuaHolder(const ZAQAllocator* allocator) : allocator_(ZAQResolveAllocator(allocator)) {
  state_ = lua_newstate(lua_alloc_callback, const_cast<ZAQAllocator*>(allocator_));
  if (state_ == nullptr) {
    ZAQLogError(u"%hs lua_open returned 0", "LuaHolder::LuaHolder");
    throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
  }
  lua_atpanic(state_, ThrowingPanic);
  if (lua_cpcall(state_, InstallTimeLimitProtected, &limit_) != 0) {
    ZAQLogError(u"%hs: no memory for the time limit", "LuaHolder::LuaHolder");
    lua_close(state_);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

LuaHolder::~LuaHolder() {
  if (state_ != nullptr) lua_close(state_);
}

void LuaHolder::ArmTimeLimit(uint32_t limit_ms) {
  DisarmTimeLimit();
  limit_.expired = false;
  if (limit_ms == 0) return;
  limit_.deadline_ms = ZAQGetTickCount64() + limit_ms;
  limit_.armed = true;
}

void LuaHolder::DisarmTimeLimit() {
  limit_.armed = false;
  lua_sethook(state_, TimeLimitHook, LUA_MASKCOUNT, kTimeLimitHookCount);
}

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
  surbl_parser_.object = new (allocator_) SurblParser(loader_context, allocator_);
  surbl_parser_.allocator = allocator_;
  OpenLibraries();
  LoadLua(database);
  LoadRules(database);
  lua_State* L = state();
  Register(L, tolua_DNSPreprocessContext_open, "tolua_DNSPreprocessContext_open");
  LuaUtils::LuaFunction(L, "PreprocessDNS").CallWithObject(&dns_preprocess_, "DNSPreprocessContext");
  Register(L, tolua_IDatabaseToLua_open, "tolua_IDatabaseToLua_open");
  IDatabaseToLua* facet = database != nullptr ? database->GetDatabaseToLua() : nullptr;
  if (facet != nullptr) SetGlobalObject(L, "Database", facet, "IDatabaseToLua");
  Register(L, tolua_ISurblParser_open, "tolua_ISurblParser_open");
  SetGlobalObject(L, "SurblParser", static_cast<engine::ISurblParser*>(surbl_parser_.object),
                  "engine::ISurblParser");
}

LuaSession::~LuaSession() = default;

void LuaSession::OpenLibraries() { Register(state(), OpenLibrariesProtected, "LuaSession::OpenLibraries"); }

void LuaSession::LoadLua(ILuaRuleDatabase* database) {
  size_t count = 0;
  const LuaChunk* chunks = database != nullptr ? database->GetRuleChunks(&count) : nullptr;
  if (chunks == nullptr || count == 0) {
    ZAQLogDebug(u"No lua to open");
    return;
  }
  lua_State* L = state();
  for (size_t i = 0; i < count; ++i) {
    ChunkReader reader{&chunks[i], false};
    int status = lua_load(L, ReadChunk, &reader, "lua_update");
    if (status == 0) status = lua_pcall(L, 0, 0, 0);
    if (status != 0) {
      ZAQLogError(u"%hs: lua_load failed(%hs)", "LuaSession::LoadLua", ErrorText(L));
      lua_pop(L, 1);
      throw ZAQErrorException(ZAQ_ERROR_BASE_READ);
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
  if (lua_pcall(L, 0, 0, 0) != 0) {
    ZAQLogError(u"%hs: can't do pcall for buffer with name =%hs. Error = %hs",
                "LuaSession::AddBufferToLua", name, ErrorText(L));
    lua_pop(L, 1);
    return ZAQ_ERROR_LUA;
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
  auto list = LuaUtils::GetResult<zaq_engine::ParsedDomainList>::Apply(L, out.get_allocator().record());
  out.swap(list);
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
