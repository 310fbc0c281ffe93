// What every Lua state that runs downloaded code shares: a memory budget, one time limit that
// every entry into the code is run under (Lua code through a count hook, pattern matching
// through a step budget), and a base library without files, processes, binary chunks,
// finalisers of the code's own making or output to the host's stdout.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "zaq/allocator.h"

namespace zaq_lua {

// Small blocks that a state freed, kept for its next allocations of the same size class: a
// check makes and drops a few dozen such blocks, each a round trip to the host allocator
// otherwise. Every block of at most kLargest bytes is allocated at its class's size, so a
// block keeps room for any size of its class. Only a state that had the cache from its first
// allocation may use it; ReleaseBlockCache gives the kept blocks back after lua_close.
struct LuaBlockCache {
  static constexpr size_t kStep = 16;
  static constexpr size_t kLargest = 256;
  static constexpr size_t kClasses = kLargest / kStep;
  // What the cache may keep in all: past it a freed block goes back to the allocator.
  static constexpr size_t kKeptBytes = size_t{128} << 10;
  void* free_lists[kClasses] = {};
  size_t kept_bytes = 0;
};

// The budget of one state; the allocation function's user value.
struct LuaMemoryBudget {
  const ZAQAllocator* allocator = nullptr;
  size_t used = 0;
  size_t limit = 0;  // 0: none
  LuaBlockCache* cache = nullptr;  // null: every block goes to and from the allocator
};

// Frees the blocks the budget's cache keeps; run once the state is closed.
void ReleaseBlockCache(LuaMemoryBudget* budget);

// Default budget of a session's state and of a configuration chunk.
constexpr size_t kDefaultLuaMemoryLimit = size_t{256} << 20;
// Rule code run outside a check (session set-up, answers to engine operations, the
// configuration chunk) runs under this limit.
constexpr uint32_t kDefaultRuleTimeLimitMs = 5000;

// Lua's allocation function over a budget: past the limit a growth fails (Lua's out of memory
// signal); frees and shrinks always succeed. The limit counts the sizes Lua asked for, with or
// without a cache.
void* BoundedLuaAlloc(void* budget, void* block, size_t old_size, size_t new_size);
// The budget of a state that allocates through BoundedLuaAlloc, or null.
LuaMemoryBudget* FindMemoryBudget(lua_State* L);
// Bytes the rules keep alive outside Lua's own heap (archive members, for one) are charged to
// the state's budget: false, charging nothing, when they do not fit. Null budget: no limit.
bool ChargeMemory(LuaMemoryBudget* budget, size_t bytes);
void ReleaseMemory(LuaMemoryBudget* budget, size_t bytes);

struct LuaTimeLimit {
  bool armed = false;
  bool expired = false;
  uint64_t deadline_ms = 0;
};

// Installs the count hook of the time limit (kept for the state's life). Run protected.
void InstallTimeLimit(lua_State* L, LuaTimeLimit* limit);
// The state's limit, or null.
LuaTimeLimit* FindTimeLimit(lua_State* L);
// Arms the limit (0 ms: none); returns false when it was armed already, and then leaves it.
bool ArmTimeLimit(lua_State* L, uint32_t limit_ms);
void DisarmTimeLimit(lua_State* L);
bool TimeLimitExpired(lua_State* L);
// In native code that may run long: raises "timeout" once the limit has passed.
void CheckTimeLimit(lua_State* L);

// A limit cut something the rules read in this run (an archive, for one): noted for the
// verdict, which says so. Take reads the note and clears it.
void NoteLimitCut(lua_State* L);
bool TakeLimitCut(lua_State* L);

// What the archive walks of one rule run have decompressed together: a counter of the state's
// own, made at the first call (which may raise a memory error). The reset at the start of a
// run makes nothing.
uint64_t* RunArchiveBytes(lua_State* L);
void ResetRunArchiveBytes(lua_State* L);

// Arms the state's limit for one entry into the code unless an outer entry armed it.
class ScopedTimeLimit {
 public:
  ScopedTimeLimit(lua_State* L, uint32_t limit_ms) : state_(L), armed_(ArmTimeLimit(L, limit_ms)) {}
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;
  ~ScopedTimeLimit() {
    if (armed_) DisarmTimeLimit(state_);
  }
  bool expired() const { return TimeLimitExpired(state_); }

 private:
  lua_State* state_;
  bool armed_;
};

// lua_cpcall(L, function, user) without the closure that lua_cpcall makes at every call: the
// function is kept in the registry from its first call on. The same status and error value.
int KeptProtectedCall(lua_State* L, lua_CFunction function, void* user);

// Run protected, after luaopen_base: the safe base library.
int OpenSafeBase(lua_State* L);
// Run protected, after luaopen_string: find, match, gmatch and gsub of the string library
// (and so of the string methods) by the engine's own matcher, which stops at the time limit,
// rep, whose cost is that of its result, refused before any work when the state's memory
// budget cannot hold it, and lower, which makes one copy of its text.
int OpenBoundedPatterns(lua_State* L);

// The matcher of Lua 5.1 patterns with a budget: every step counts, and check() runs every
// few thousand steps (it raises to stop the match).
namespace patterns {
constexpr int kMaxCaptures = 32;
}

}  // namespace zaq_lua
