// The option lists of a check: the database's defaults, the host's per-check pairs, their
// merge for the message context and the rules' "Options" table.
#include "engine/core/session/engine_session.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace engine {

ZAQFilterCheckOptions* ConvertOptions2CheckOptions(const ZAQAllocator* allocator,
                                                   const ZAQFilterOptions* options) {
  if (options == nullptr) return nullptr;
  auto* list =
      static_cast<ZAQFilterCheckOptions*>(ZAQCalloc(allocator, sizeof(ZAQFilterCheckOptions)));
  if (list == nullptr) return nullptr;
  list->count = options->count;
  if (options->count != 0) {
    list->pairs = static_cast<ZAQFilterCheckOption*>(
        ZAQMalloc(allocator, sizeof(ZAQFilterCheckOption) * options->count));
    if (list->pairs == nullptr) {
      ZAQFree(allocator, list);
      return nullptr;
    }
    for (uint32_t i = 0; i < options->count; ++i) {
      list->pairs[i] = {options->entries[i].id, options->entries[i].default_value};
    }
  }
  return list;
}

void FreeCheckOptions(const ZAQAllocator* allocator, ZAQFilterCheckOptions* options) {
  if (options == nullptr) return;
  ZAQFree(allocator, options->pairs);
  ZAQFree(allocator, options);
}

uint32_t ResetSessionOptions(ZAQSessionImpl* handle, const ZAQFilterCheckOptions* per_check) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  Session& s = *engine_session->Get();
  auto drop_owned = [&] {
    if (s.check_options_owned) FreeCheckOptions(allocator, s.check_options);
    s.check_options = nullptr;
    s.check_options_owned = false;
  };
  if (per_check != nullptr) {
    drop_owned();
    s.check_options = const_cast<ZAQFilterCheckOptions*>(per_check);
  } else {
    database::Database* db = DatabaseOf(s.database);
    ZAQFilterOptions options{};
    uint32_t code = db != nullptr ? db->GetFilterOptionsList(&options) : ZAQ_ERROR_INVALID_DATA;
    if (code != 0) {
      drop_owned();
      ZAQLogError(u"Recheck failed -- GetFilterOptionsList returned [%d]",
                  static_cast<int>(code));
      return code;
    }
    if (s.check_options_owned && s.check_options->count == options.count) {
      // The last check's copy of as many defaults takes them again: no new blocks per check.
      for (uint32_t i = 0; i < options.count; ++i) {
        s.check_options->pairs[i] = {options.entries[i].id, options.entries[i].default_value};
      }
    } else {
      drop_owned();
      s.check_options = ConvertOptions2CheckOptions(allocator, &options);
      if (s.check_options == nullptr) {
        ZAQLogError(u"%hs out of memory during ConvertOptions2CheckOptions",
                    "ResetSessionOptions");
        return ZAQ_ERROR_NO_MEMORY;
      }
      s.check_options_owned = true;
    }
  }
  if (s.lua != nullptr) PassOptionsToLua(s.lua->state(), s.check_options);
  return ZAQ_OK;
}

namespace {

// Registry key of what the last build left: {the table "Options", its option tables in order},
// with the texts "Options", "opt_id" and "opt_value" at -1, -2 and -3 (no text is made to compare).
char g_options_built_key;

bool SameNumber(lua_State* L, int index, int32_t expected) {
  return lua_type(L, index) == LUA_TNUMBER && lua_tonumber(L, index) == static_cast<lua_Number>(expected);
}

// True when the option table at index holds exactly {opt_id = id, opt_value = value} and has
// no metatable. The two key texts are at id_key and value_key.
bool OptionTableHolds(lua_State* L, int table, int id_key, int value_key, const ZAQFilterCheckOption& pair) {
  if (lua_getmetatable(L, table)) {
    lua_pop(L, 1);
    return false;
  }
  int seen = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    bool same = false;
    if (lua_rawequal(L, -2, id_key)) {
      same = SameNumber(L, -1, pair.id);
    } else if (lua_rawequal(L, -2, value_key)) {
      same = SameNumber(L, -1, pair.value);
    }
    lua_pop(L, 1);
    if (!same || ++seen > 2) {
      lua_pop(L, 1);
      return false;
    }
  }
  return seen == 2;
}

// True when the global "Options" is still the table the last build made, holding what a build
// from these options would hold: the same list, and nothing the rules wrote into any of it
// (a key added, changed or removed, a table replaced, a metatable set).
bool BuiltTablesHold(lua_State* L, const ZAQFilterCheckOptions* options) {
  const int top = lua_gettop(L);
  lua_pushlightuserdata(L, &g_options_built_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const int built = lua_gettop(L);
  if (!lua_istable(L, built)) {
    lua_settop(L, top);
    return false;
  }
  lua_rawgeti(L, built, -1);
  lua_rawget(L, LUA_GLOBALSINDEX);
  const int outer = lua_gettop(L);
  lua_rawgeti(L, built, 1);
  bool same = lua_istable(L, outer) && lua_rawequal(L, -1, outer) != 0;
  lua_pop(L, 1);
  if (same && lua_getmetatable(L, outer)) same = false;
  const uint32_t count = options != nullptr ? options->count : 0;
  lua_rawgeti(L, built, -2);
  const int id_key = lua_gettop(L);
  lua_rawgeti(L, built, -3);
  const int value_key = lua_gettop(L);
  // Walked in the order of its entries: the option tables at 1 to count and nothing else.
  uint32_t i = 0;
  lua_pushnil(L);
  while (same && lua_next(L, outer) != 0) {
    ++i;
    const int option = lua_gettop(L);
    same = i <= count && lua_type(L, option - 1) == LUA_TNUMBER &&
           lua_tonumber(L, option - 1) == static_cast<lua_Number>(i);
    if (same) {
      lua_rawgeti(L, built, static_cast<int>(i) + 1);
      same = lua_rawequal(L, -1, option) != 0 &&
             OptionTableHolds(L, option, id_key, value_key, options->pairs[i - 1]);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  same = same && i == count;
  lua_settop(L, top);
  return same;
}

// What BuildOptionsTable is given: the options, and whether their tables were found holding
// them already (then there is no need to look again).
struct OptionsToPass {
  const ZAQFilterCheckOptions* options;
  bool looked;
};

int BuildOptionsTable(lua_State* L) {
  auto* pass = static_cast<const OptionsToPass*>(lua_touserdata(L, 1));
  const ZAQFilterCheckOptions* options = pass->options;
  const uint32_t count = options != nullptr ? options->count : 0;
  // Made once and kept while every check passes the same options and the rules leave them be.
  if (!pass->looked && count <= INT32_MAX - 1 && BuiltTablesHold(L, options)) return 0;
  // Made at their sizes: grown key by key, every table would be allocated again on the way.
  // The keys go in in the same order, so the rules walk them as before.
  const int size = count <= INT32_MAX - 1 ? static_cast<int>(count) : 0;
  lua_createtable(L, size + 1, 3);
  const int built = lua_gettop(L);
  lua_pushliteral(L, "Options");
  lua_rawseti(L, built, -1);
  lua_pushliteral(L, "opt_id");
  lua_rawseti(L, built, -2);
  lua_pushliteral(L, "opt_value");
  lua_rawseti(L, built, -3);
  lua_createtable(L, size, 0);
  const int outer = lua_gettop(L);
  lua_pushvalue(L, outer);
  lua_rawseti(L, built, 1);
  for (uint32_t i = 0; i < count; ++i) {
    const ZAQFilterCheckOption& pair = options->pairs[i];
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, pair.id);
    lua_setfield(L, -2, "opt_id");
    lua_pushnumber(L, pair.value);
    lua_setfield(L, -2, "opt_value");
    if (i < static_cast<uint32_t>(size)) {
      lua_pushvalue(L, -1);
      lua_rawseti(L, built, static_cast<int>(i + 2));
    }
    lua_rawseti(L, outer, static_cast<int>(i + 1));
  }
  // Raw: a metatable the rules put on the globals must not run here.
  lua_pushliteral(L, "Options");
  lua_pushvalue(L, outer);
  lua_rawset(L, LUA_GLOBALSINDEX);
  lua_pushlightuserdata(L, &g_options_built_key);
  lua_pushvalue(L, built);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

// Slots the look at the kept tables takes, and the depth up to which the stack has them
// without growing: a state's stack never shrinks below twice LUA_MINSTACK.
constexpr int kLookSlots = 16;
constexpr int kLookDepth = 2 * LUA_MINSTACK - 2 * kLookSlots;

void PassOptionsToLua(lua_State* state, const ZAQFilterCheckOptions* options) {
  if (state == nullptr) return;
  const uint32_t count = options != nullptr ? options->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    ZAQLogDebug(u"Passing option to lua, %u = %i", static_cast<uint32_t>(options->pairs[i].id),
                options->pairs[i].value);
  }
  // The look at the kept tables allocates nothing and raises nothing (raw reads and lua_next
  // over keys it was given), so the usual check, whose tables hold, needs no protected call.
  OptionsToPass pass{options, false};
  if (count <= INT32_MAX - 1 && lua_gettop(state) <= kLookDepth && lua_checkstack(state, kLookSlots)) {
    if (BuiltTablesHold(state, options)) return;
    pass.looked = true;
  }
  // Protected: a table that cannot be made must not take the process down.
  if (zaq_lua::KeptProtectedCall(state, BuildOptionsTable, &pass) != 0) {
    ZAQLogError(u"%hs: %hs", "PassOptionsToLua", lua_tostring(state, -1));
    lua_pop(state, 1);
  }
}

uint32_t MergeCheckOptions(const ZAQFilterCheckOptions* session_options,
                           const ZAQFilterCheckOptions* in_force,
                           std::vector<MergedOption, StdAllocator<MergedOption>>& out) {
  out.clear();
  if (session_options == nullptr) return ZAQ_OK;
  try {
    out.reserve(session_options->count);
  } catch (...) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < session_options->count; ++i) {
    out.push_back({static_cast<uint32_t>(session_options->pairs[i].id),
                   session_options->pairs[i].value});
  }
  if (in_force == nullptr) return ZAQ_OK;
  for (uint32_t j = 0; j < in_force->count; ++j) {
    for (MergedOption& pair : out) {
      if (static_cast<int32_t>(pair.id) == in_force->pairs[j].id) pair.value = in_force->pairs[j].value;
    }
  }
  return ZAQ_OK;
}

}  // namespace engine
