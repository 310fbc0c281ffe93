// The option lists of a check: conversion of the catalogue, the merge by id and the rules'
// "Options" table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/session/engine_session.h"
#include "engine/scripting/lua_include.h"
#include "failing_allocator.h"

namespace {

std::vector<ZAQFilterOption> Catalogue(int n) {
  std::vector<ZAQFilterOption> entries;
  for (int i = 1; i <= n; ++i) entries.push_back({i, nullptr, i * 10, 0, 100, nullptr});
  return entries;
}

TEST(CheckOptions, CatalogueBecomesPairsOfIdAndDefault) {
  auto entries = Catalogue(3);
  ZAQFilterOptions options{entries.data(), 3};
  ZAQFilterCheckOptions* list = engine::ConvertOptions2CheckOptions(ZAQDefaultAllocator(), &options);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 3u);
  EXPECT_EQ(list->pairs[2].id, 3);
  EXPECT_EQ(list->pairs[2].value, 30);
  engine::FreeCheckOptions(ZAQDefaultAllocator(), list);

  ZAQFilterOptions empty{nullptr, 0};
  list = engine::ConvertOptions2CheckOptions(ZAQDefaultAllocator(), &empty);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0u);
  engine::FreeCheckOptions(ZAQDefaultAllocator(), list);
}

TEST(CheckOptions, ConversionWithoutMemoryLeavesNothing) {
  auto entries = Catalogue(3);
  ZAQFilterOptions options{entries.data(), 3};
  for (uint64_t nth : {1, 2}) {
    FailingAllocator failing;
    failing.FailNth(nth);
    EXPECT_EQ(engine::ConvertOptions2CheckOptions(failing.record(), &options), nullptr);
    EXPECT_EQ(failing.live_blocks(), 0u);
  }
}

TEST(CheckOptions, MergeOverridesByIdAndKeepsTheSessionShape) {
  auto entries = Catalogue(10);
  ZAQFilterOptions catalogue{entries.data(), 10};
  ZAQFilterCheckOptions* session = engine::ConvertOptions2CheckOptions(ZAQDefaultAllocator(), &catalogue);
  ZAQFilterCheckOption host[] = {{5, 1}, {99, 7}};
  ZAQFilterCheckOptions in_force{host, 2};
  std::vector<MergedOption, StdAllocator<MergedOption>> merged{StdAllocator<MergedOption>(ZAQDefaultAllocator())};
  ASSERT_EQ(engine::MergeCheckOptions(session, &in_force, merged), 0u);
  ASSERT_EQ(merged.size(), 10u);
  for (const MergedOption& pair : merged) {
    EXPECT_EQ(pair.value, pair.id == 5 ? 1 : static_cast<int32_t>(pair.id) * 10);
  }
  engine::FreeCheckOptions(ZAQDefaultAllocator(), session);
}

TEST(CheckOptions, OptionsTableHoldsThePairsInForce) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ZAQFilterCheckOption host[] = {{5, 1}, {99, 7}};
  ZAQFilterCheckOptions in_force{host, 2};
  engine::PassOptionsToLua(L, &in_force);
  ASSERT_EQ(luaL_dostring(L, "local t = {} for i, o in ipairs(Options) do "
                             "t[#t + 1] = o.opt_id .. '=' .. o.opt_value end "
                             "return table.concat(t, ',')"), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "5=1,99=7");
  lua_pop(L, 1);
  ZAQFilterCheckOptions none{nullptr, 0};
  engine::PassOptionsToLua(L, &none);
  ASSERT_EQ(luaL_dostring(L, "return #Options"), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 0);
  lua_close(L);
}

// What the rules see of the options, in one text: every entry of "Options" in walking order
// with its two fields and its field count, and any metatable.
const char kDescribeOptions[] = R"(
  if type(Options) ~= 'table' then return tostring(Options) end
  local out = {}
  if getmetatable(Options) ~= nil then out[#out + 1] = 'meta' end
  for k, o in next, Options do
    if type(o) ~= 'table' then
      out[#out + 1] = tostring(k) .. ':' .. tostring(o)
    else
      local fields = 0
      for _ in next, o do fields = fields + 1 end
      out[#out + 1] = tostring(k) .. ':' .. tostring(rawget(o, 'opt_id')) .. '=' ..
          tostring(rawget(o, 'opt_value')) .. '/' .. fields .. (getmetatable(o) and ' meta' or '')
    end
  end
  return table.concat(out, ',')
)";

std::string DescribeOptions(lua_State* L) {
  if (luaL_dostring(L, kDescribeOptions) != 0) return std::string("error: ") + lua_tostring(L, -1);
  std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  return text;
}

// Whatever the rules did to the options of one check, the next check sees the options as
// passed, whether the same list is passed again or another one.
TEST(CheckOptions, WhatTheRulesWroteIntoTheOptionsIsGoneAtTheNextCheck) {
  const char* const kTampers[] = {
      "",
      "Options = nil",
      "Options = {}",
      "Options[1].opt_value = 99",
      "Options[1].opt_id = '5'",
      "Options[1].opt_id = nil",
      "Options[1].extra = 1",
      "Options[2] = {opt_id = 99, opt_value = 7}",
      "setmetatable(Options[1], {__index = function() return 0 end})",
      "setmetatable(Options, {})",
      "Options[3] = Options[1]",
      "Options.extra = true",
      "table.remove(Options)",
      "Options[1], Options[2] = Options[2], Options[1]",
      "Options[2].opt_id, Options[2].opt_value = 5, 1",
  };
  ZAQFilterCheckOption host[] = {{5, 1}, {99, 7}};
  ZAQFilterCheckOptions in_force{host, 2};
  ZAQFilterCheckOption other_pairs[] = {{5, 2}, {99, 7}, {6, 0}};
  ZAQFilterCheckOptions other{other_pairs, 3};
  for (const char* tamper : kTampers) {
    SCOPED_TRACE(tamper);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    engine::PassOptionsToLua(L, &in_force);
    ASSERT_EQ(luaL_dostring(L, tamper), 0);
    engine::PassOptionsToLua(L, &in_force);
    EXPECT_EQ(DescribeOptions(L), "1:5=1/2,2:99=7/2");
    ASSERT_EQ(luaL_dostring(L, tamper), 0);
    engine::PassOptionsToLua(L, &other);
    EXPECT_EQ(DescribeOptions(L), "1:5=2/2,2:99=7/2,3:6=0/2");
    engine::PassOptionsToLua(L, nullptr);
    EXPECT_EQ(DescribeOptions(L), "");
    lua_close(L);
  }
}

}  // namespace
