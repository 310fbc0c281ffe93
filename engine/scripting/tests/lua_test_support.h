// Test harness of the rule runtime: a rule database double, rule chunks as text or as
// Lua 5.1 binary chunks, and running Lua text in a state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "engine/scripting/lua_session.h"
#include "foundation/storage/fstorage.h"
#include "log_capture.h"

namespace scripting_test {

// A binary chunk of the source, made by lua_dump in a scratch state.
inline std::string Compile(const std::string& source, const char* name = "=compiled") {
  lua_State* L = luaL_newstate();
  std::string out;
  if (luaL_loadbuffer(L, source.data(), source.size(), name) == 0) {
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t size, void* user) {
          static_cast<std::string*>(user)->append(static_cast<const char*>(p), size);
          return 0;
        },
        &out);
  } else {
    ADD_FAILURE() << lua_tostring(L, -1);
  }
  lua_close(L);
  return out;
}

// The database as the session sees it: chunks, an optional storage and facet.
class FakeDatabase : public ILuaRuleDatabase {
 public:
  void Add(std::string chunk) { texts_.push_back(std::move(chunk)); }
  void SetStorage(fstorage* storage) { storage_ = storage; }
  void SetFacet(IDatabaseToLua* facet) { facet_ = facet; }

  const LuaChunk* GetRuleChunks(size_t* count) override {
    chunks_.clear();
    for (const auto& text : texts_) chunks_.push_back({text.data(), text.size()});
    *count = chunks_.size();
    return chunks_.empty() ? nullptr : chunks_.data();
  }
  fstorage* GetStorage() override { return storage_; }
  IDatabaseToLua* GetDatabaseToLua() override { return facet_; }

 private:
  std::vector<std::string> texts_;
  std::vector<LuaChunk> chunks_;
  fstorage* storage_ = nullptr;
  IDatabaseToLua* facet_ = nullptr;
};

// The chunk every working database needs.
inline const char* kPreprocessChunk =
    "function PreprocessDNS(context) preprocess_type = tolua.type(context) end\n";

// Runs text in the state: "" on success, else the error text.
inline std::string RunLua(lua_State* L, const std::string& code) {
  int top = lua_gettop(L);
  std::string error;
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    const char* text = lua_tostring(L, -1);
    error = text != nullptr ? text : "(non-text error)";
    if (error.empty()) error = "(empty error)";
  }
  lua_settop(L, top);
  return error;
}

// Evaluates "return <expression>" and gives the result as text (tostring), or the error.
inline std::string Eval(lua_State* L, const std::string& expression) {
  int top = lua_gettop(L);
  std::string code = "return tostring(" + expression + ")";
  std::string result;
  if (luaL_loadbuffer(L, code.data(), code.size(), "=eval") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    result = std::string("error: ") + lua_tostring(L, -1);
  } else {
    result = lua_tostring(L, -1);
  }
  lua_settop(L, top);
  return result;
}

inline bool Logged(LogCapture& capture, const std::u16string& text) {
  for (const auto& line : capture.lines()) {
    if (line.text.find(text) != std::u16string::npos) return true;
  }
  return false;
}

inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A session whose state has the engine's Lua classes open; objects go in as globals.
class EngineBindingsTest : public testing::Test {
 protected:
  void SetUp() override {
    database_.Add(kPreprocessChunk);
    ASSERT_EQ(0u, LuaSession::CreateLuaSession(&session_, ZAQDefaultAllocator(), &database_, nullptr,
                                               nullptr, nullptr));
    L = session_.object->state();
    ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_engine_open, "tolua_engine_open"));
    ASSERT_EQ(0u, zaq_lua::SealEngineTypes(L));
  }
  void TearDown() override {
    lua_gc(L, LUA_GCCOLLECT, 0);
    ZAQDelete(session_.allocator, session_.object);
  }

  // The object as the engine hands it to the rules: an object of the message, not
  // collected by Lua.
  void SetGlobal(const char* name, void* object, const char* type) {
    zaq_lua::PushBorrowed(L, object, type, zaq_lua::BoxScope::kMessage);
    lua_setglobal(L, name);
  }

  FakeDatabase database_;
  ZAQHeld<LuaSession> session_;
  lua_State* L = nullptr;
};

}  // namespace scripting_test
