// The option lists of a check: the database's defaults, the host's per-check pairs, their
// merge for the message context and the rules' "Options" table.
#include "engine/core/session/engine_session.h"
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
  if (s.check_options_owned) FreeCheckOptions(allocator, s.check_options);
  s.check_options = nullptr;
  s.check_options_owned = false;
  if (per_check != nullptr) {
    s.check_options = const_cast<ZAQFilterCheckOptions*>(per_check);
  } else {
    database::Database* db = DatabaseOf(s.database);
    ZAQFilterOptions options{};
    uint32_t code = db != nullptr ? db->GetFilterOptionsList(&options) : ZAQ_ERROR_INVALID_DATA;
    if (code != 0) {
      ZAQLogError(u"Recheck failed -- GetFilterOptionsList returned [%d]",
                  static_cast<int>(code));
      return code;
    }
    s.check_options = ConvertOptions2CheckOptions(allocator, &options);
    if (s.check_options == nullptr) {
      ZAQLogError(u"%hs out of memory during ConvertOptions2CheckOptions",
                  "ResetSessionOptions");
      return ZAQ_ERROR_NO_MEMORY;
    }
    s.check_options_owned = true;
  }
  if (s.lua != nullptr) PassOptionsToLua(s.lua->state(), s.check_options);
  return ZAQ_OK;
}

namespace {

int BuildOptionsTable(lua_State* L) {
  auto* options = static_cast<const ZAQFilterCheckOptions*>(lua_touserdata(L, 1));
  // Made at their sizes: grown key by key, every table would be allocated again on the way.
  // The keys go in in the same order, so the rules walk them as before.
  const uint32_t count = options != nullptr ? options->count : 0;
  lua_createtable(L, count <= INT32_MAX ? static_cast<int>(count) : 0, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const ZAQFilterCheckOption& pair = options->pairs[i];
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, pair.id);
    lua_setfield(L, -2, "opt_id");
    lua_pushnumber(L, pair.value);
    lua_setfield(L, -2, "opt_value");
    lua_rawseti(L, -2, static_cast<int>(i + 1));
    ZAQLogDebug(u"Passing option to lua, %u = %i", static_cast<uint32_t>(pair.id), pair.value);
  }
  // Raw: a metatable the rules put on the globals must not run here.
  lua_pushliteral(L, "Options");
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
  return 0;
}

}  // namespace

void PassOptionsToLua(lua_State* state, const ZAQFilterCheckOptions* options) {
  if (state == nullptr) return;
  // Protected: a table that cannot be made must not take the process down.
  if (lua_cpcall(state, BuildOptionsTable, const_cast<ZAQFilterCheckOptions*>(options)) != 0) {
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
