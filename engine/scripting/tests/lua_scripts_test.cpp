// Runs the Lua test scripts of tests/lua/ in a session's state.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lua_test_support.h"

namespace {

using namespace scripting_test;

class LuaScript : public testing::TestWithParam<const char*> {};

TEST_P(LuaScript, Passes) {
  std::ifstream in(std::string(ZAQ_SCRIPTING_LUA_DIR) + "/" + GetParam(), std::ios::binary);
  ASSERT_TRUE(in) << "missing script " << GetParam();
  std::stringstream script;
  script << in.rdbuf();

  FakeDatabase database;
  database.Add(kPreprocessChunk);
  ZAQHeld<LuaSession> held;
  ASSERT_EQ(0u, LuaSession::CreateLuaSession(&held, ZAQDefaultAllocator(), &database, nullptr,
                                             nullptr, nullptr));
  EXPECT_EQ("", RunLua(held.object->state(), script.str()));
  ZAQDelete(held.allocator, held.object);
}

INSTANTIATE_TEST_SUITE_P(Modules, LuaScript,
                         testing::Values("md5.lua", "hashes.lua", "iputils.lua", "timeutils.lua"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
