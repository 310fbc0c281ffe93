// The Lua state of one engine session: its allocator, the libraries the rules may use, the
// rule chunks of the database, PreprocessDNS and the session-wide globals; and the time
// limit that stops a rule run which never returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/checks/dns/dns_preprocess.h"
#include "engine/content/surbl_parser.h"
#include "zaq/engine_objects.h"
#include "engine/scripting/lua_function.h"
#include "engine/scripting/lua_include.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/memory.h"
#include "zaq/hostseek.h"

struct fstorage;

// The rules section of the database's storage.
constexpr uint32_t kRulesSectionId = 0x800000;

// One rule chunk of the database: Lua text or a precompiled Lua 5.1 chunk.
struct LuaChunk {
  const void* data;
  size_t size;
};

// What the session needs of the rule database.
class ILuaRuleDatabase {
 public:
  virtual ~ILuaRuleDatabase() = default;
  // The compiled rule chunks in section order, followed by the rules section when the
  // storage has it; they stay valid while the database is loaded.
  virtual const LuaChunk* GetRuleChunks(size_t* count) = 0;
  // The sectioned storage file, or null.
  virtual fstorage* GetStorage() = 0;
  // The facet the rules see as "Database", or null.
  virtual IDatabaseToLua* GetDatabaseToLua() = 0;
};

namespace Hostseek {
// The resolver object for Lua (global "Resolver"): the rules' own DNS requests.
class IResolverLua {
 public:
  virtual ~IResolverLua() = default;
  virtual uint32_t AddRequest(const char* domain, const char* type, const char* handler) = 0;  // 1
  virtual uint32_t Resolve(uint32_t timeout_ms) = 0;                                          // 2
};
}  // namespace Hostseek

// Makes the resolver object for Lua over the session's asynchronous resolver, registers its
// module and sets the global "Resolver": 0, or an error code. CreateHostSeekLua unless a
// test sets another through SetCreateHostSeekLua.
using CreateHostSeekLuaFunction = uint32_t (*)(Hostseek::IResolverLua** out, Hostseek::IResolver* resolver,
                                               lua_State* state, const ZAQAllocator* allocator);
void SetCreateHostSeekLua(CreateHostSeekLuaFunction function);


// Lua's allocation function over the record given as the user value.
extern "C" void* lua_alloc_callback(void* allocator, void* block, size_t old_size, size_t new_size);

class LuaHolder {
 public:
  // Throws ZAQErrorException 16 when the state cannot be made. Past memory_limit bytes (0:
  // none) the state's allocations fail.
  explicit LuaHolder(const ZAQAllocator* allocator, size_t memory_limit = zaq_lua::kDefaultLuaMemoryLimit);
  LuaHolder(const LuaHolder&) = delete;
  LuaHolder& operator=(const LuaHolder&) = delete;
  virtual ~LuaHolder();

  lua_State* state() const { return state_; }
  const ZAQAllocator* allocator() const { return allocator_; }

  // A rule run of at most limit_ms milliseconds (0: no limit). Once the limit has passed,
  // a count hook raises "timeout" at every instruction, in every coroutine, until the run
  // ends; the pattern matcher stops at it too.
  void ArmTimeLimit(uint32_t limit_ms);
  void DisarmTimeLimit();
  bool TimeLimitExpired() const { return limit_.expired; }
  size_t memory_used() const { return budget_.used; }

 private:
  const ZAQAllocator* allocator_;
  zaq_lua::LuaBlockCache block_cache_;
  zaq_lua::LuaMemoryBudget budget_;
  zaq_lua::LuaTimeLimit limit_;
  lua_State* state_ = nullptr;
};

// Calls a rule function with one user object under a time limit: 0, 36 when the limit
// passed, 29 (or the call's code) when the call failed otherwise.
uint32_t CallRuleWithTimeLimit(LuaHolder& holder, const char* function, void* object,
                               const char* type, uint32_t limit_ms);

class LuaSession {
 public:
  // The whole set-up; throws ZAQErrorException. database may be null. The set-up's time
  // limit stays armed until CreateLuaSession has bound the resolver and the environment.
  LuaSession(const ZAQAllocator* allocator, ILuaRuleDatabase* database, const void* loader_context);
  // The boxes of the session's objects end before the objects do.
  LuaSession(const LuaSession&) = delete;
  LuaSession& operator=(const LuaSession&) = delete;
  virtual ~LuaSession();

  // 0 with *out set, or the code of the failure (nothing stored).
  static uint32_t CreateLuaSession(ZAQHeld<LuaSession>* out, const ZAQAllocator* allocator,
                                   ILuaRuleDatabase* database, const void* loader_context,
                                   Hostseek::IResolver* resolver,
                                   engine::IEnvironment* environment);

  void BindResolver(Hostseek::IResolver* resolver);
  void SetEnvironment(engine::IEnvironment* environment);
  // Loads and runs one named buffer (text or precompiled): 0 or 29.
  uint32_t AddBufferToLua(const LuaChunk& buffer, const char* name);
  void GetDomainListForSGet(zaq_engine::ParsedDomainList& out);

  lua_State* state() const { return holder_.state(); }
  LuaHolder& holder() { return holder_; }
  DNSPreprocessContext& dns_preprocess() { return dns_preprocess_; }
  engine::ISurblParser* surbl_parser() const { return surbl_parser_.object; }

 private:
  template <typename T>
  struct Owned : ZAQHeld<T> {
    ~Owned() { ZAQDeleteHeld(*this); }
  };

  void OpenLibraries();
  void LoadLua(ILuaRuleDatabase* database);
  void LoadRules(ILuaRuleDatabase* database);

  const ZAQAllocator* allocator_;
  LuaHolder holder_;
  // One limit over all rule code of the set-up, from the libraries to the last global; the
  // steps inside it take it instead of arming their own.
  std::optional<zaq_lua::ScopedTimeLimit> set_up_limit_;
  DNSPreprocessContext dns_preprocess_;
  // Destroyed in reverse order: the resolver first, then the SURBL parser.
  Owned<SurblParser> surbl_parser_;
  Owned<Hostseek::IResolverLua> resolver_;
};
