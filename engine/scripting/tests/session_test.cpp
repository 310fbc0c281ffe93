#include "engine/scripting/lua_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "failing_allocator.h"
#include "foundation/core/errors.h"
#include "foundation/platform/utf.h"
#include "lua_test_support.h"
#include "temp_dir.h"

namespace {

using namespace scripting_test;

struct StorageDeleter {
  void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

// A storage file with the given sections, opened from memory as the database opens it.
class StorageImage {
 public:
  explicit StorageImage(const std::vector<std::pair<uint32_t, std::string>>& sections) {
    TempDir dir;
    std::string path = dir.File("rules.fsh");
    {
      StoragePtr writer(fstorage_create(ZAQDefaultAllocator()));
      uint32_t project = 2;
      EXPECT_EQ(0, fstorage_connect(writer.get(), ZAQToUtf16(path).c_str(), 770, 420, &project));
      for (const auto& [id, bytes] : sections) {
        fstorage_section* section = fstorage_section_create(writer.get(), id);
        EXPECT_NE(nullptr, section);
        EXPECT_EQ(0, fstorage_section_set_data(section, bytes.data(), bytes.size()));
      }
      EXPECT_EQ(0, fstorage_append(writer.get()));
    }
    bytes_ = TempDir::Read(path);
    storage_.reset(fstorage_create(ZAQDefaultAllocator()));
    EXPECT_EQ(0, fstorage_connect_memory(storage_.get(), bytes_.data(), bytes_.size(), nullptr));
  }
  fstorage* get() const { return storage_.get(); }

 private:
  std::vector<uint8_t> bytes_;
  StoragePtr storage_;
};

struct SessionDeleter {
  void operator()(LuaSession* session) const { ZAQDelete(ZAQDefaultAllocator(), session); }
};
using SessionPtr = std::unique_ptr<LuaSession, SessionDeleter>;

SessionPtr Create(FakeDatabase& database, uint32_t* code, Hostseek::IResolver* resolver = nullptr,
                  engine::IEnvironment* environment = nullptr) {
  ZAQHeld<LuaSession> held;
  *code = LuaSession::CreateLuaSession(&held, ZAQDefaultAllocator(), &database, nullptr, resolver,
                                       environment);
  return SessionPtr(held.object);
}

SessionPtr CreateOk(FakeDatabase& database) {
  uint32_t code = 99;
  SessionPtr session = Create(database, &code);
  EXPECT_EQ(0u, code);
  EXPECT_NE(nullptr, session);
  return session;
}

TEST(LuaSession, RunsTextAndBinaryChunksThenPreprocessDNSThenARule) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  database.Add(Compile("order = (order or '') .. 'binary;'\n"
                       "function Interpret(context) interpreted = tolua.type(context) end\n"));
  database.Add("order = (order or '') .. 'text;'\n");
  SessionPtr session = CreateOk(database);
  lua_State* L = session->state();
  EXPECT_EQ("binary;text;", Eval(L, "order"));
  EXPECT_EQ("DNSPreprocessContext", Eval(L, "preprocess_type"));
  EXPECT_EQ("3", Eval(L, "DNSPreprocessContext.DNSCHECKER_RBL_TYPE_ZAQ_SURBL"));

  int dummy = 0;
  ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_engine_open, "tolua_engine_open"));
  LuaUtils::LuaFunction(L, "Interpret").CallWithObject(&dummy, "InterpreterAPI");
  EXPECT_EQ("InterpreterAPI", Eval(L, "interpreted"));
  EXPECT_EQ(0, lua_gettop(L));
}

TEST(LuaSession, RulesSectionRunsAfterTheChunksAndAgainFromTheStorage) {
  const std::string rules = Compile("rules_runs = (rules_runs or 0) + 1\n" + std::string(kPreprocessChunk),
                                    "=rules source");
  StorageImage storage({{0x15e0010, "unused"}, {kRulesSectionId, rules}});
  FakeDatabase database;
  database.Add(rules);
  database.SetStorage(storage.get());
  SessionPtr session = CreateOk(database);
  EXPECT_EQ("2", Eval(session->state(), "rules_runs"));
}

TEST(LuaSession, StorageWithoutRulesSectionIsLeftAlone) {
  StorageImage storage({{0x15e0010, "unused"}});
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  database.SetStorage(storage.get());
  LogCapture capture(ZAQ_LOG_DEBUG);
  SessionPtr session = CreateOk(database);
  EXPECT_FALSE(Logged(capture, u"vondrel.rules"));
}

struct FailureCase {
  const char* why;
  std::vector<std::string> chunks;
  const char* rules_section;  // null: no section
  uint32_t code;
  std::vector<std::u16string> logged;
};

TEST(LuaSession, FailuresOfTheSetUp) {
  const std::vector<FailureCase> cases = {
      {"no chunks, so no PreprocessDNS", {}, nullptr, 29,
       {u"No lua to open", u"LuaFunction: no function with name PreprocessDNS",
        u"LuaFunction: failed to call function with name PreprocessDNS",
        u"LuaSession::CreateLuaSession: ZAQErrorException: ZAQ_ERROR_LUA"}},
      {"a chunk that does not compile; the next is not run",
       {"function (", "error('second ran')", kPreprocessChunk}, nullptr, 7,
       {u"LuaSession::LoadLua: lua_load failed([string \"lua_update\"]:1: '<name>' expected near '('",
        u"ZAQErrorException: ZAQ_ERROR_BASE_READ"}},
      {"a chunk that fails when run", {"error('first')", "error('second ran')"}, nullptr, 7,
       {u"LuaSession::LoadLua: lua_load failed([string \"lua_update\"]:1: first)"}},
      {"a chunk that raises a non-text value", {"error({})"}, nullptr, 7,
       {u"LuaSession::LoadLua: lua_load failed((null))"}},
      {"a rules section that does not load", {kPreprocessChunk}, "\x1bLua garbage", 29,
       {u"LuaSession::AddBufferToLua: can't do luaL_loadbuffer for buffer with name=vondrel.rules",
        u"ZAQErrorException: ZAQ_ERROR_LUA"}},
      {"a rules section that fails when run", {kPreprocessChunk}, "error('rules broke')", 29,
       {u"LuaSession::AddBufferToLua: can't do pcall for buffer with name =vondrel.rules. "
        u"Error = [string \"vondrel.rules\"]:1: rules broke"}},
      {"PreprocessDNS fails", {"function PreprocessDNS() error('dns') end"}, nullptr, 29,
       {u"LuaFunction: lua_pcall returned 2([string \"lua_update\"]:1: dns)",
        u"LuaFunction: failed to call function with name PreprocessDNS"}},
      {"PreprocessDNS is not a function", {"PreprocessDNS = {}"}, nullptr, 29,
       {u"LuaFunction: no function with name PreprocessDNS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<StorageImage> storage;
    FakeDatabase database;
    for (const auto& chunk : c.chunks) database.Add(chunk);
    if (c.rules_section != nullptr) {
      storage = std::make_unique<StorageImage>(
          std::vector<std::pair<uint32_t, std::string>>{{kRulesSectionId, c.rules_section}});
      database.SetStorage(storage->get());
    }
    LogCapture capture(ZAQ_LOG_DEBUG);
    uint32_t code = 0;
    SessionPtr session = Create(database, &code);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(nullptr, session);
    for (const auto& text : c.logged) {
      EXPECT_TRUE(Logged(capture, text)) << std::string(text.begin(), text.end());
    }
    EXPECT_FALSE(Logged(capture, u"second ran"));
  }
}

TEST(LuaSession, AddBufferAcceptsTextAndBinaryAndReportsFailures) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  SessionPtr session = CreateOk(database);
  const std::string text = "added = (added or 0) + 1";
  const std::string binary = Compile(text);
  EXPECT_EQ(0u, session->AddBufferToLua({text.data(), text.size()}, "positive_ostrel.lua"));
  EXPECT_EQ(0u, session->AddBufferToLua({binary.data(), binary.size()}, "negative_ostrel.lua"));
  EXPECT_EQ("2", Eval(session->state(), "added"));

  LogCapture capture;
  const std::string broken = "local = 1";
  EXPECT_EQ(29u, session->AddBufferToLua({broken.data(), broken.size()}, "broken.lua"));
  EXPECT_TRUE(Logged(capture, u"can't do luaL_loadbuffer for buffer with name=broken.lua"));
  const std::string failing = "error('no')";
  EXPECT_EQ(29u, session->AddBufferToLua({failing.data(), failing.size()}, "failing.lua"));
  EXPECT_TRUE(Logged(capture, u"can't do pcall for buffer with name =failing.lua. Error = "
                              u"[string \"failing.lua\"]:1: no"));
  EXPECT_EQ(0, lua_gettop(session->state()));
}

class FakeEnvironment : public engine::IEnvironment {
 public:
  const char* GetEnvironmentVar(const char* name) override {
    last_name_was_null = name == nullptr;
    if (name == nullptr || std::string(name) == "UNSET") return nullptr;
    answer = std::string("expanded:") + name;
    return answer.c_str();
  }
  std::string answer;
  bool last_name_was_null = false;
};

class FakeFacet : public IDatabaseToLua {
 public:
  const char* GetTimestamp() override { return stamp; }
  bool CheckReputation(const char* address, int kind) override {
    return address != nullptr && std::string(address) == "192.0.2.1" && kind == 1;
  }
  const char* stamp = "1700000000123";
};

TEST(LuaSession, GlobalsOfTheSession) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  {
    SessionPtr session = CreateOk(database);
    lua_State* L = session->state();
    EXPECT_EQ("nil", Eval(L, "ObxEnvironment"));
    EXPECT_EQ("nil", Eval(L, "Resolver"));
    EXPECT_EQ("nil", Eval(L, "Database"));
    EXPECT_EQ("engine::ISurblParser", Eval(L, "tolua.type(SurblParser)"));
    EXPECT_EQ("nil", Eval(L, "SurblParser:Parse(nil, false)"));
  }

  FakeEnvironment environment;
  FakeFacet facet;
  database.SetFacet(&facet);
  uint32_t code = 99;
  SessionPtr session = Create(database, &code, nullptr, &environment);
  ASSERT_EQ(0u, code);
  lua_State* L = session->state();
  EXPECT_EQ("expanded:HOME", Eval(L, "ObxEnvironment:GetEnvironmentVar('HOME')"));
  EXPECT_EQ("nil", Eval(L, "ObxEnvironment:GetEnvironmentVar('UNSET')"));
  EXPECT_EQ("nil", Eval(L, "ObxEnvironment:GetEnvironmentVar(nil)"));
  EXPECT_TRUE(environment.last_name_was_null);
  EXPECT_EQ("string 1700000000123", Eval(L, "type(Database:GetTimestamp()) .. ' ' .. Database:GetTimestamp()"));
  facet.stamp = nullptr;
  EXPECT_EQ("nil", Eval(L, "Database:GetTimestamp()"));
  EXPECT_EQ("true", Eval(L, "Database:CheckReputation('192.0.2.1', IDatabaseToLua.REPUTATION_BLACK)"));
  EXPECT_EQ("false", Eval(L, "Database:CheckReputation('192.0.2.1', IDatabaseToLua.REPUTATION_WHITE)"));
}

TEST(LuaSession, SurblParserGivesTheHostOrTheRegisteredDomain) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  SessionPtr session = CreateOk(database);
  lua_State* L = session->state();
  EXPECT_EQ("mail.example.org", Eval(L, "SurblParser:Parse('https://mail.example.org/a', false)"));
  EXPECT_EQ("example.org", Eval(L, "SurblParser:Parse('https://mail.example.org/a', true)"));
  EXPECT_EQ("nil", Eval(L, "SurblParser:Parse('not a url', true)"));
  EXPECT_EQ("nil", Eval(L, "SurblParser:Parse(nil, true)"));
}

// The DNS side's resolver object: counts its destructions.
int g_resolvers_alive = 0;
class FakeResolver : public Hostseek::IResolverLua {
 public:
  FakeResolver() { ++g_resolvers_alive; }
  ~FakeResolver() override { --g_resolvers_alive; }
  uint32_t AddRequest(const char*, const char*, const char*) override { return 1; }
  uint32_t Resolve(uint32_t) override { return 1; }
};

uint32_t FakeCreateHostSeekLua(Hostseek::IResolverLua** out, Hostseek::IResolver*, lua_State* L,
                               const ZAQAllocator* allocator) {
  *out = new (allocator) FakeResolver();
  lua_pushboolean(L, 1);
  lua_setglobal(L, "Resolver");
  return 0;
}

uint32_t FailingCreateHostSeekLua(Hostseek::IResolverLua**, Hostseek::IResolver*, lua_State*,
                                  const ZAQAllocator*) {
  return 10;
}

TEST(LuaSession, ResolverBinding) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  auto* record = reinterpret_cast<Hostseek::IResolver*>(&database);

  SetCreateHostSeekLua(FakeCreateHostSeekLua);
  {
    uint32_t code = 99;
    SessionPtr session = Create(database, &code, record);
    ASSERT_EQ(0u, code);
    EXPECT_EQ("true", Eval(session->state(), "Resolver"));
    EXPECT_EQ(1, g_resolvers_alive);
    session->BindResolver(record);  // the new object replaces the old one
    EXPECT_EQ(1, g_resolvers_alive);
  }
  EXPECT_EQ(0, g_resolvers_alive);

  for (auto create : {FailingCreateHostSeekLua, static_cast<CreateHostSeekLuaFunction>(nullptr)}) {
    SetCreateHostSeekLua(create);
    LogCapture capture;
    uint32_t code = 0;
    SessionPtr session = Create(database, &code, record);
    EXPECT_EQ(10u, code);
    EXPECT_EQ(nullptr, session);
    EXPECT_TRUE(Logged(capture, u"LuaSession::BindResolver CreateHostSeekLua returned error code 10"));
  }
  SetCreateHostSeekLua(nullptr);
}

struct DomainCase {
  const char* rules;
  uint32_t code;  // 0: the list below
  std::vector<std::pair<std::string, std::string>> domains;  // {norm, raw}
  const char16_t* logged;
};

TEST(LuaSession, GetDomainListForSGet) {
  const std::vector<DomainCase> cases = {
      {"return {}", 0, {}, nullptr},
      {"return {{raw_domain='WWW.Example.com', norm_domain='example.com'}, "
       "{raw_domain=12, norm_domain='b.example'}}",
       0, {{"example.com", "WWW.Example.com"}, {"b.example", "12"}}, nullptr},
      {"return nil", 29, {}, u"LuaFunction: result has wrong type, table expected"},
      {"return 5", 29, {}, u"LuaFunction: result has wrong type, table expected"},
      {"return {{raw_domain='a'}}", 29, {}, u"broken table struct"},
      {"return {{raw_domain='a', norm_domain={}}}", 29, {}, u"broken table struct"},
      {"return {'a'}", 29, {}, u"broken table struct"},
      // Numbers in both fields: each converted text lives until it is copied.
      {"return {{raw_domain=3.5, norm_domain=1e300}, {raw_domain=7, norm_domain=8}}", 0,
       {{"1e+300", "3.5"}, {"8", "7"}}, nullptr},
      // Fields are read raw: an element's metamethods do not run (this one never returns).
      {"return {setmetatable({}, {__index = function() while true do end end})}", 29, {},
       u"broken table struct"},
      {"error('list')", 29, {}, u"LuaFunction: lua_pcall returned 2("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    FakeDatabase database;
    database.Add(kPreprocessChunk);
    database.Add(std::string("function GetDomainListForSGet() ") + c.rules + " end");
    SessionPtr session = CreateOk(database);
    zaq_engine::ParsedDomainList list;
    list.emplace_back().raw_domain = "old";
    LogCapture capture;
    uint32_t code = ZAQCallGuarded("test", [&] {
      session->GetDomainListForSGet(list);
      return 0;
    });
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(0, lua_gettop(session->state()));
    if (c.code == 0) {
      ASSERT_EQ(c.domains.size(), list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(c.domains[i].first, list[i].norm_domain.c_str());
        EXPECT_EQ(c.domains[i].second, list[i].raw_domain.c_str());
      }
    } else {
      EXPECT_TRUE(Logged(capture, c.logged));
      EXPECT_EQ(1u, list.size());  // left as it was
    }
  }
}

TEST(LuaSession, SandboxOffersOnlyWhatRulesNeed) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  SessionPtr session = CreateOk(database);
  lua_State* L = session->state();
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"os.execute", "nil"},
      {"os.getenv", "nil"},
      {"os.remove", "nil"},
      {"os.exit", "nil"},
      {"io", "nil"},
      {"dofile", "nil"},
      {"loadfile", "nil"},
      {"require", "nil"},
      {"package", "nil"},
      {"debug.sethook", "nil"},
      {"debug.getregistry", "nil"},
      {"type(os.time()) == 'number' and type(os.clock()) == 'number'", "true"},
      {"os.date('!%Y', 0) .. os.difftime(5, 2)", "19703"},
      {"type(debug.traceback) == 'function' and type(debug.getinfo) == 'function'", "true"},
      {"coroutine.wrap(function() coroutine.yield(4) end)()", "4"},
      {"table.concat({string.upper('a'), math.floor(2.5)})", "A2"},
      {"loadstring('return 1 + 1')()", "2"},
      {"select(2, loadstring(string.dump(function() end)))", "binary chunks are not accepted"},
      {"select(2, loadstring('return +'))", "[string \"return +\"]:1: unexpected symbol near '+'"},
      {"(function() local parts = {'return ', '4', '2'} local i = 0 "
       "return load(function() i = i + 1 return parts[i] end)() end)()",
       "42"},
      {"(function() local dump = string.dump(function() return 1 end) local i = 0 "
       "return select(2, load(function() i = i + 1 return dump:sub(i, i) ~= '' and dump:sub(i, i) or nil end)) end)()",
       "binary chunks are not accepted"},
      {"pcall(load, function() return {} end)", "false"},
      {"rex_pcre.match('abc123def', '\\\\d+')", "123"},
      {"rex_pcre.find('ABC', 'b', 1, 'i')", "2"},
      {"rex_pcre2", "nil"},
      {"select(2, xpcall(function() error('e', 0) end, function(m) return 'handled ' .. m end))",
       "handled e"},
      {"select(3, xpcall(function() return 1, 2 end, error))", "2"},
      {"tolua.cast", "nil"},
      {"tolua.takeownership", "nil"},
      {"tolua.releaseownership", "nil"},
      {"tolua.inherit", "nil"},
      {"tolua.type(IpUtils.create_ip_v4())", "ZAQIPAddress"},
      {"md5 ~= nil and IpUtils ~= nil and TimeUtils ~= nil and Hashes ~= nil", "true"},
      // The writers that note writes into class tables answer as the libraries' own.
      {"(function() local t = {'a', 'b'} table.insert(t, 'c') table.insert(t, 1, 'z') "
       "table.insert(t, 7, 'g') return table.concat(t, ',', 1, 4) .. t[7] .. tostring(t[5]) end)()",
       "z,a,b,cgnil"},
      {"select(2, pcall(function() table.insert({}) end))", "eval:1: wrong number of arguments to 'insert'"},
      {"select(2, pcall(function() table.insert({}, 'x', 1) end))",
       "eval:1: bad argument #2 to 'insert' (number expected, got string)"},
      {"select(2, pcall(function() table.insert(1, 2) end))",
       "eval:1: bad argument #1 to 'insert' (table expected, got number)"},
      {"rawset({}, 'k', 'v').k", "v"},
      {"select(2, pcall(function() rawset(1, 2, 3) end))",
       "eval:1: bad argument #1 to 'rawset' (table expected, got number)"},
      {"select(2, pcall(function() rawset({}, 1) end))",
       "eval:1: bad argument #3 to 'rawset' (value expected)"},
      {"select(2, pcall(function() rawset({}, nil, 1) end))", "table index is nil"},
      {"rex_pcre.flags({x = 1}).x == 1 and rex_pcre.flags().CASELESS == rex_pcre.flags({}).CASELESS", "true"},
      {"select(2, pcall(function() rex_pcre.flags(1) end))",
       "eval:1: bad argument #1 to 'flags' (not a table)"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(expected, Eval(L, expression)) << expression;
  }
}

TEST(LuaSession, TimeLimitStopsARuleThatNeverReturns) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  database.Add("function Loop() while true do end end\n"
               "function Swallow() while true do pcall(function() while true do end end) end end\n"
               "function Handler() while true do xpcall(function() while true do end end, "
               "function() while true do end end) end end\n"
               "function Quick(context) quick = tolua.type(context) end\n"
               "early = coroutine.create(function() while true do end end)\n"
               "function InEarlyCoroutine() return coroutine.resume(early) end\n"
               "function InWrap() coroutine.wrap(function() while true do end end)() end\n"
               "function Fails() error('plain') end\n");
  SessionPtr session = CreateOk(database);
  LuaHolder& holder = session->holder();
  ASSERT_EQ(0u, zaq_lua::OpenProtected(session->state(), tolua_engine_open, "tolua_engine_open"));
  int context = 0;
  LogCapture capture;
  for (const char* rule : {"Loop", "Swallow", "Handler", "InEarlyCoroutine", "InWrap"}) {
    EXPECT_EQ(36u, CallRuleWithTimeLimit(holder, rule, &context, "InterpreterAPI", 30)) << rule;
    EXPECT_TRUE(holder.TimeLimitExpired());
    EXPECT_EQ(0, lua_gettop(session->state()));
  }
  // The state stays usable and the limit does not outlive the run.
  EXPECT_EQ(0u, CallRuleWithTimeLimit(holder, "Quick", &context, "InterpreterAPI", 0));
  EXPECT_EQ("InterpreterAPI", Eval(session->state(), "quick"));
  EXPECT_FALSE(holder.TimeLimitExpired());
  EXPECT_EQ(0u, CallRuleWithTimeLimit(holder, "Quick", &context, "InterpreterAPI", 60000));
  EXPECT_EQ(29u, CallRuleWithTimeLimit(holder, "Fails", &context, "InterpreterAPI", 60000));
  EXPECT_FALSE(holder.TimeLimitExpired());
}

TEST(LuaSession, EveryAllocationFailureGivesACodeAndLeaksNothing) {
  FakeDatabase database;
  database.Add(kPreprocessChunk);
  database.Add(Compile("function Interpret() end"));
  FakeEnvironment environment;
  LogCapture capture(ZAQ_LOG_ERROR);  // keeps the expected failures off the console
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 20000u) << "the set-up never finished without a failure";
    FailingAllocator allocator;
    allocator.FailNth(n);
    ZAQHeld<LuaSession> held;
    uint32_t code = LuaSession::CreateLuaSession(&held, allocator, &database, nullptr, nullptr, &environment);
    if (n == 1) {  // the session object itself
      EXPECT_EQ(3u, code);
      EXPECT_TRUE(Logged(capture, u"LuaSession::CreateLuaSession: ZAQErrorException: ZAQ_ERROR_NO_MEMORY"));
    }
    if (code == 0) {
      ASSERT_NE(nullptr, held.object);
      ZAQDelete(held.allocator, held.object);
    } else {
      EXPECT_EQ(nullptr, held.object);
      EXPECT_TRUE(code == 3 || code == 7 || code == 16 || code == 29) << "n=" << n << " code " << code;
    }
    EXPECT_EQ(0u, allocator.live_blocks()) << "n=" << n;
    EXPECT_EQ(0u, allocator.foreign_frees()) << "n=" << n;
    if (code == 0 && allocator.failures() == 0) break;
  }
}

// The small blocks a state frees are kept for its next ones; the budget counts what Lua asked
// for, moves keep their bytes, and the cache gives everything back at the end.
TEST(LuaBlockCache, ReallocationsKeepTheirBytesAndTheBudgetCountsTheAskedSizes) {
  FailingAllocator allocator;
  zaq_lua::LuaBlockCache cache;
  zaq_lua::LuaMemoryBudget budget{allocator, 0, 0, &cache};
  // One block through the moves a table's or a string's storage makes.
  constexpr size_t kLargest = zaq_lua::LuaBlockCache::kLargest;
  const size_t steps[] = {24, 30, 100, kLargest + 300, kLargest + 400, 200, 17, kLargest, kLargest + 1, 16};
  void* block = nullptr;
  size_t size = 0;
  for (size_t next : steps) {
    void* moved = zaq_lua::BoundedLuaAlloc(&budget, block, size, next);
    ASSERT_NE(nullptr, moved) << size << " -> " << next;
    const size_t kept = size < next ? size : next;
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ(static_cast<unsigned char>(i), static_cast<unsigned char*>(moved)[i]) << next;
    for (size_t i = 0; i < next; ++i) static_cast<unsigned char*>(moved)[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(next, budget.used);
    block = moved;
    size = next;
  }
  EXPECT_EQ(nullptr, zaq_lua::BoundedLuaAlloc(&budget, block, size, 0));
  EXPECT_EQ(0u, budget.used);
  // A freed block of a class comes back for the next block of that class, from no request.
  void* first = zaq_lua::BoundedLuaAlloc(&budget, nullptr, 0, 40);
  zaq_lua::BoundedLuaAlloc(&budget, first, 40, 0);
  const uint64_t requests = allocator.requests();
  EXPECT_EQ(first, zaq_lua::BoundedLuaAlloc(&budget, nullptr, 0, 48));
  EXPECT_EQ(requests, allocator.requests());
  zaq_lua::BoundedLuaAlloc(&budget, first, 48, 0);
  zaq_lua::ReleaseBlockCache(&budget);
  EXPECT_EQ(0u, allocator.live_blocks());
  EXPECT_EQ(0u, allocator.foreign_frees());
}

TEST(LuaBlockCache, LimitsAndFailuresAreThoseOfTheAllocatorWithoutIt) {
  FailingAllocator allocator;
  zaq_lua::LuaBlockCache cache;
  zaq_lua::LuaMemoryBudget budget{allocator, 0, 120, &cache};
  void* block = zaq_lua::BoundedLuaAlloc(&budget, nullptr, 0, 100);
  ASSERT_NE(nullptr, block);
  // Room in its class is no reason to pass the limit.
  EXPECT_EQ(nullptr, zaq_lua::BoundedLuaAlloc(&budget, block, 100, 121));
  EXPECT_EQ(100u, budget.used);
  EXPECT_EQ(block, zaq_lua::BoundedLuaAlloc(&budget, block, 100, 112));
  EXPECT_EQ(112u, budget.used);
  budget.limit = 0;
  // A growth the allocator refuses fails; a shrink it refuses keeps its block.
  allocator.FailFrom(1);
  EXPECT_EQ(nullptr, zaq_lua::BoundedLuaAlloc(&budget, block, 112, 300));
  EXPECT_EQ(nullptr, zaq_lua::BoundedLuaAlloc(&budget, nullptr, 0, 8));
  allocator.Disarm();
  constexpr size_t kLarge = zaq_lua::LuaBlockCache::kLargest + 300;
  void* large = zaq_lua::BoundedLuaAlloc(&budget, block, 112, kLarge);
  ASSERT_NE(nullptr, large);
  allocator.FailFrom(1);
  EXPECT_EQ(large, zaq_lua::BoundedLuaAlloc(&budget, large, kLarge, 20));
  EXPECT_EQ(20u, budget.used);
  allocator.Disarm();
  zaq_lua::BoundedLuaAlloc(&budget, large, 20, 0);
  zaq_lua::ReleaseBlockCache(&budget);
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(LuaBlockCache, KeepsNoMoreThanItsShare) {
  FailingAllocator allocator;
  zaq_lua::LuaBlockCache cache;
  zaq_lua::LuaMemoryBudget budget{allocator, 0, 0, &cache};
  constexpr size_t kSize = zaq_lua::LuaBlockCache::kLargest;
  constexpr size_t kKept = zaq_lua::LuaBlockCache::kKeptBytes / kSize;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kKept + 10; ++i) blocks.push_back(zaq_lua::BoundedLuaAlloc(&budget, nullptr, 0, kSize));
  for (void* block : blocks) zaq_lua::BoundedLuaAlloc(&budget, block, kSize, 0);
  EXPECT_EQ(kKept, allocator.live_blocks());
  EXPECT_EQ(kKept * kSize, allocator.live_bytes());
  zaq_lua::ReleaseBlockCache(&budget);
  EXPECT_EQ(0u, allocator.live_blocks());
}

// A protected call of a kept function: lua_cpcall's answers, and from the second call on no
// memory at all, where lua_cpcall makes a closure at every call.
TEST(KeptProtectedCall, AnswersAsLuaCpcallAndNeedsNoMemoryOnceKept) {
  FailingAllocator allocator;
  // Without a block cache: every allocation asks the allocator.
  zaq_lua::LuaMemoryBudget budget{allocator, 0, 0, nullptr};
  lua_State* L = lua_newstate(zaq_lua::BoundedLuaAlloc, &budget);
  ASSERT_NE(nullptr, L);
  static int calls = 0;
  const lua_CFunction count = [](lua_State* state) {
    calls += *static_cast<int*>(lua_touserdata(state, 1));
    lua_pushboolean(state, 1);  // a result, dropped
    return 1;
  };
  const lua_CFunction raise = [](lua_State* state) { return luaL_error(state, "refused %d", 7); };
  int step = 2;

  // The first call keeps the function; memory short then is lua_cpcall's memory error.
  allocator.FailFrom(1);
  EXPECT_EQ(LUA_ERRMEM, zaq_lua::KeptProtectedCall(L, count, &step));
  lua_pop(L, 1);
  EXPECT_EQ(0, calls);
  allocator.Disarm();
  EXPECT_EQ(0, zaq_lua::KeptProtectedCall(L, count, &step));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(0, lua_gettop(L));
  allocator.FailFrom(1);
  step = 3;
  EXPECT_EQ(0, zaq_lua::KeptProtectedCall(L, count, &step));
  EXPECT_EQ(5, calls);
  EXPECT_EQ(0, lua_gettop(L));
  allocator.Disarm();

  // An error of the function: its status and its message, first call or kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(LUA_ERRRUN, zaq_lua::KeptProtectedCall(L, raise, nullptr));
    ASSERT_EQ(1, lua_gettop(L));
    EXPECT_STREQ("refused 7", lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  lua_close(L);
  EXPECT_EQ(0u, allocator.live_blocks());
}

}  // namespace
