#include "engine/scripting/sandbox/lua_sandbox.h"

#include <cstring>
#include <initializer_list>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/clock.h"

namespace zaq_lua {

namespace {

// Registry key of the time-limit record of a state.
char g_time_limit_key;
// Registry key of the note that a limit cut something in the current run.
char g_limit_cut_key;
char g_archive_bytes_key;

// Instructions between two looks at the clock while the limit has not passed.
constexpr int kTimeLimitHookCount = 10000;

void TimeLimitHook(lua_State* L, lua_Debug*) {
  LuaTimeLimit* limit = FindTimeLimit(L);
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
  // From now on at every instruction, so a pcall of the code cannot swallow the stop.
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "timeout");
}

bool IsBinaryChunk(const char* data, size_t size) { return size > 0 && data[0] == LUA_SIGNATURE[0]; }

// loadstring(text [, name]): source text only.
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

// load(reader [, name]): the pieces are joined, then loaded as source text.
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

// The message handler of xpcall. Lua runs a handler for an error raised by a hook with hooks
// off, so once the time limit has passed the code's handler is not called: a handler that
// never returns would otherwise hang the host.
int GuardedMessageHandler(lua_State* L) {
  LuaTimeLimit* limit = FindTimeLimit(L);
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

// print: to the engine log, never to the host's stdout.
int LogPrint(lua_State* L) {
  int count = lua_gettop(L);
  lua_getglobal(L, "tostring");
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (int i = 1; i <= count; ++i) {
    lua_pushvalue(L, count + 1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    if (!lua_isstring(L, -1)) return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    if (i > 1) luaL_addchar(&buffer, '\t');
    luaL_addvalue(&buffer);
  }
  luaL_pushresult(&buffer);
  ZAQLog(ZAQ_LOG_NOTICE, u"%hs: %hs", "lua print", lua_tostring(L, -1));
  return 0;
}

}  // namespace

namespace {

size_t ClassOf(size_t size) { return (size - 1) / LuaBlockCache::kStep; }
size_t ClassSize(size_t size) { return (ClassOf(size) + 1) * LuaBlockCache::kStep; }

// A block of at least size bytes (at most kLargest) at its class's size.
void* TakeSmall(LuaMemoryBudget* b, size_t size) {
  LuaBlockCache& cache = *b->cache;
  const size_t c = ClassOf(size);
  if (void* block = cache.free_lists[c]; block != nullptr) {
    cache.free_lists[c] = *static_cast<void**>(block);
    cache.kept_bytes -= ClassSize(size);
    return block;
  }
  return ZAQMalloc(b->allocator, ClassSize(size));
}

void GiveSmall(LuaMemoryBudget* b, void* block, size_t size) {
  LuaBlockCache& cache = *b->cache;
  const size_t c = ClassOf(size);
  if (cache.kept_bytes + ClassSize(size) > LuaBlockCache::kKeptBytes) {
    ZAQFree(b->allocator, block);
    return;
  }
  *static_cast<void**>(block) = cache.free_lists[c];
  cache.free_lists[c] = block;
  cache.kept_bytes += ClassSize(size);
}

// The allocation function's work with a cache; the budget is checked by the caller.
void* CachedAlloc(LuaMemoryBudget* b, void* block, size_t old, size_t new_size) {
  constexpr size_t kLargest = LuaBlockCache::kLargest;
  if (new_size == 0) {
    if (old <= kLargest) {
      GiveSmall(b, block, old);
    } else {
      ZAQFree(b->allocator, block);
    }
    return nullptr;
  }
  if (block == nullptr) {
    return new_size <= kLargest ? TakeSmall(b, new_size) : ZAQMalloc(b->allocator, new_size);
  }
  if (old <= kLargest && new_size <= kLargest && ClassOf(old) == ClassOf(new_size)) return block;
  if (old > kLargest && new_size > kLargest) return ZAQRealloc(b->allocator, block, new_size);
  void* moved = new_size <= kLargest ? TakeSmall(b, new_size) : ZAQMalloc(b->allocator, new_size);
  if (moved == nullptr) {
    // A shrink keeps the block it has: it has room for the smaller size's class as well.
    return new_size < old ? block : nullptr;
  }
  std::memcpy(moved, block, old < new_size ? old : new_size);
  if (old <= kLargest) {
    GiveSmall(b, block, old);
  } else {
    ZAQFree(b->allocator, block);
  }
  return moved;
}

}  // namespace

void* BoundedLuaAlloc(void* budget, void* block, size_t old_size, size_t new_size) {
  auto* b = static_cast<LuaMemoryBudget*>(budget);
  size_t old = block != nullptr ? old_size : 0;
  if (new_size == 0) {
    if (block != nullptr) {
      if (b->cache != nullptr) {
        CachedAlloc(b, block, old, 0);
      } else {
        ZAQFree(b->allocator, block);
      }
      b->used -= old;
    }
    return nullptr;
  }
  if (new_size > old && b->limit != 0 && b->used - old + new_size > b->limit) return nullptr;
  void* result = nullptr;
  if (b->cache != nullptr) {
    result = CachedAlloc(b, block, old, new_size);
  } else {
    result = block != nullptr ? ZAQRealloc(b->allocator, block, new_size) : ZAQMalloc(b->allocator, new_size);
  }
  if (result != nullptr) b->used = b->used - old + new_size;
  return result;
}

void ReleaseBlockCache(LuaMemoryBudget* budget) {
  if (budget == nullptr || budget->cache == nullptr) return;
  LuaBlockCache& cache = *budget->cache;
  for (size_t c = 0; c < LuaBlockCache::kClasses; ++c) {
    while (void* block = cache.free_lists[c]) {
      cache.free_lists[c] = *static_cast<void**>(block);
      ZAQFree(budget->allocator, block);
    }
  }
  cache.kept_bytes = 0;
}

LuaMemoryBudget* FindMemoryBudget(lua_State* L) {
  void* user = nullptr;
  return lua_getallocf(L, &user) == BoundedLuaAlloc ? static_cast<LuaMemoryBudget*>(user) : nullptr;
}

bool ChargeMemory(LuaMemoryBudget* budget, size_t bytes) {
  if (budget == nullptr) return true;
  if (budget->limit != 0 && (budget->used > budget->limit || bytes > budget->limit - budget->used)) return false;
  budget->used += bytes;
  return true;
}

void ReleaseMemory(LuaMemoryBudget* budget, size_t bytes) {
  if (budget != nullptr) budget->used -= bytes;
}

void InstallTimeLimit(lua_State* L, LuaTimeLimit* limit) {
  lua_pushlightuserdata(L, &g_time_limit_key);
  lua_pushlightuserdata(L, limit);
  lua_rawset(L, LUA_REGISTRYINDEX);
  // The hook stays installed, so coroutines inherit it whenever they are made; it only looks
  // at the clock while a limit is armed.
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, kTimeLimitHookCount);
}

LuaTimeLimit* FindTimeLimit(lua_State* L) {
  lua_pushlightuserdata(L, &g_time_limit_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* limit = static_cast<LuaTimeLimit*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return limit;
}

bool ArmTimeLimit(lua_State* L, uint32_t limit_ms) {
  LuaTimeLimit* limit = FindTimeLimit(L);
  if (limit == nullptr || limit->armed) return false;
  limit->expired = false;
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, kTimeLimitHookCount);
  if (limit_ms == 0) return true;
  limit->deadline_ms = ZAQGetTickCount64() + limit_ms;
  limit->armed = true;
  return true;
}

void DisarmTimeLimit(lua_State* L) {
  LuaTimeLimit* limit = FindTimeLimit(L);
  if (limit == nullptr) return;
  limit->armed = false;
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, kTimeLimitHookCount);
}

bool TimeLimitExpired(lua_State* L) {
  LuaTimeLimit* limit = FindTimeLimit(L);
  return limit != nullptr && limit->expired;
}

void CheckTimeLimit(lua_State* L) {
  LuaTimeLimit* limit = FindTimeLimit(L);
  if (limit == nullptr || !limit->armed) return;
  if (!limit->expired && ZAQGetTickCount64() < limit->deadline_ms) return;
  limit->expired = true;
  lua_sethook(L, TimeLimitHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "timeout");
}

void NoteLimitCut(lua_State* L) {
  lua_pushlightuserdata(L, &g_limit_cut_key);
  lua_pushboolean(L, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool TakeLimitCut(lua_State* L) {
  lua_pushlightuserdata(L, &g_limit_cut_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool cut = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  if (cut) {
    lua_pushlightuserdata(L, &g_limit_cut_key);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  return cut;
}

uint64_t* RunArchiveBytes(lua_State* L) {
  lua_pushlightuserdata(L, &g_archive_bytes_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* counter = static_cast<uint64_t*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (counter != nullptr) return counter;
  lua_pushlightuserdata(L, &g_archive_bytes_key);
  counter = static_cast<uint64_t*>(lua_newuserdata(L, sizeof(uint64_t)));
  *counter = 0;
  lua_rawset(L, LUA_REGISTRYINDEX);
  return counter;
}

void ResetRunArchiveBytes(lua_State* L) {
  lua_pushlightuserdata(L, &g_archive_bytes_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (auto* counter = static_cast<uint64_t*>(lua_touserdata(L, -1)); counter != nullptr) *counter = 0;
  lua_pop(L, 1);
}

namespace {

struct KeptCall {
  lua_CFunction function;
  void* user;
};

// The first call: keeps the function in the registry under its address and runs it, both in
// the protection of lua_cpcall.
int KeepAndCall(lua_State* L) {
  auto* call = static_cast<KeptCall*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(call->function));
  lua_pushcfunction(L, call->function);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, call->user);
  return call->function(L);
}

}  // namespace

int KeptProtectedCall(lua_State* L, lua_CFunction function, void* user) {
  lua_pushlightuserdata(L, reinterpret_cast<void*>(function));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_tocfunction(L, -1) == function) {
    lua_pushlightuserdata(L, user);
    return lua_pcall(L, 1, 0, 0);
  }
  lua_pop(L, 1);
  KeptCall call{function, user};
  return lua_cpcall(L, KeepAndCall, &call);
}

int OpenSafeBase(lua_State* L) {
  // No files, and no userdata with a finaliser of the code's own: Lua 5.1 runs finalisers with
  // hooks off, where no time limit can stop them.
  for (const char* name : {"dofile", "loadfile", "newproxy"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_register(L, "loadstring", SafeLoadString);
  lua_register(L, "load", SafeLoad);
  lua_register(L, "xpcall", SafeXpcall);
  lua_register(L, "print", LogPrint);
  return 0;
}

}  // namespace zaq_lua
