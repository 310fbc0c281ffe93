#include "engine/core/database/lua_config_tables.h"

#include <lua.hpp>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/core/database/sections.h"
#include "engine/core/version/version_helper.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "zaq/check_callbacks.h"
#include "zaq/errors.h"
#include "zaq/kwy.h"
#include "zaq/settings.h"

namespace database {

namespace {

constexpr int32_t kFirstConfigId = 1;
constexpr int32_t kLastConfigId = 18;

// Lua's own conversion: a number, or a text read as a decimal or "0x" hexadecimal number with
// blanks around it.
bool LuaNumber(lua_State* L, int index, double* out) {
  const int type = lua_type(L, index);
  if ((type != LUA_TNUMBER && type != LUA_TSTRING) || !lua_isnumber(L, index)) return false;
  *out = static_cast<double>(lua_tonumber(L, index));
  return !std::isnan(*out);
}

// Truncated toward zero, then to 32 bits; 0 for anything that is not a number.
uint32_t LuaUint32(lua_State* L, int index) {
  double value = 0;
  if (!LuaNumber(L, index, &value)) return 0;
  value = std::trunc(value);
  if (value >= 9.2e18 || value <= -9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(value));
}

std::string LuaText(lua_State* L, int index, bool numbers_too) {
  const int type = lua_type(L, index);
  if (type != LUA_TSTRING && !(numbers_too && type == LUA_TNUMBER)) return {};
  lua_pushvalue(L, index);  // lua_tolstring converts a number in place
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  std::string copy(text != nullptr ? text : "", text != nullptr ? length : 0);
  lua_pop(L, 1);
  return copy;
}

struct RawServer {
  std::string address;
  uint32_t port;
};

struct RawEntry {
  int32_t id = 0;
  uint32_t value = 0;
  std::string text;
  std::vector<RawServer> servers;
};

struct OstrelRead {
  std::map<int32_t, RawEntry> entries;
};

// One entry at the top of the stack; anything that is not a table, or an id out of range, is
// skipped.
void ReadOstrelEntry(lua_State* L, OstrelRead* read) {
  const int entry = lua_gettop(L);
  if (!lua_istable(L, entry)) return;
  lua_getfield(L, entry, "id");
  double number = 0;
  const bool have_id = LuaNumber(L, -1, &number);
  lua_pop(L, 1);
  number = std::trunc(number);
  if (!have_id || number < kFirstConfigId || number > kLastConfigId) return;
  RawEntry raw;
  raw.id = static_cast<int32_t>(number);
  if (raw.id == vqn::ClientConfigItem::kTransport_Servers) {
    const size_t count = lua_objlen(L, entry);
    for (size_t j = 1; j <= count; ++j) {
      zaq_lua::CheckTimeLimit(L);
      lua_rawgeti(L, entry, static_cast<int>(j));
      const int server = lua_gettop(L);
      if (lua_istable(L, server)) {
        lua_getfield(L, server, "address");
        std::string address = LuaText(L, -1, false);
        lua_getfield(L, server, "port");
        raw.servers.push_back(RawServer{std::move(address), LuaUint32(L, -1)});
      }
      lua_settop(L, entry);
    }
  } else {
    lua_getfield(L, entry, "value");
    if (raw.id == vqn::ClientConfigItem::kTransport_CACert) {
      raw.text = LuaText(L, -1, true);
    } else {
      raw.value = LuaUint32(L, -1);
    }
    lua_pop(L, 1);
  }
  read->entries[raw.id] = std::move(raw);
}

// Run protected: the tables' field reads may reach metamethods of the update's making.
int ReadOstrelTables(lua_State* L) {
  auto* read = static_cast<OstrelRead*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  for (const char* name : {"OstrelConfig", "OstrelConfig2"}) {
    lua_getfield(L, LUA_GLOBALSINDEX, name);
    if (lua_istable(L, 1)) {
      const size_t count = lua_objlen(L, 1);
      for (size_t i = 1; i <= count; ++i) {
        zaq_lua::CheckTimeLimit(L);
        lua_rawgeti(L, 1, static_cast<int>(i));
        ReadOstrelEntry(L, read);
        lua_settop(L, 1);
      }
    }
    lua_settop(L, 0);
  }
  return 0;
}

// The protected call's status as a code: 3 for no memory, 29 for any other failure.
uint32_t ReadFailure(lua_State* L, int status, const char* what) {
  const char* message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
  ZAQLogError(u"%hs: the update's %hs could not be read: %hs", "DBCompiler::process_lua_configs",
              what, zaq_lua::TimeLimitExpired(L) ? "timeout" : message);
  lua_pop(L, 1);
  return status == LUA_ERRMEM ? static_cast<uint32_t>(ZAQ_ERROR_NO_MEMORY)
                              : static_cast<uint32_t>(ZAQ_ERROR_LUA);
}

int RunProtected(lua_State* L, lua_CFunction reader, void* record) {
  zaq_lua::ScopedTimeLimit limit(L, zaq_lua::kDefaultRuleTimeLimitMs);
  return lua_cpcall(L, reader, record);
}

template <int32_t kId>
void SetNumber(vqn::ClientConfigItem& item, uint32_t value) {
  item.SetChoice(kId);
  *item.GetAlternative<kId>() = value;
}

void FillItem(vqn::ClientConfigItem& item, const RawEntry& raw) {
  using C = vqn::ClientConfigItem;
  switch (raw.id) {
#define ZAQ_CONFIG_NUMBER(id) \
  case id:                    \
    SetNumber<id>(item, raw.value); \
    return;
    ZAQ_CONFIG_NUMBER(C::kCompiler_CompileMinInterval)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxTermsCount)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxIMQ1SigsCount)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxIMQ10SigsCount)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxIMQ12SigsCount)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxIMQ13SigsCount)
    ZAQ_CONFIG_NUMBER(C::kProvider_OldestBigUpdate)
    ZAQ_CONFIG_NUMBER(C::kProvider_StatPostInterval)
    ZAQ_CONFIG_NUMBER(C::kTransport_ElectionInterval)
    ZAQ_CONFIG_NUMBER(C::kCommon_AliveUpdateInterval)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxIMQ11SigsCount)
    ZAQ_CONFIG_NUMBER(C::kHeartBeat_Timeout)
    ZAQ_CONFIG_NUMBER(C::kTransport_Timeout)
    ZAQ_CONFIG_NUMBER(C::kCompiler_MaxAutoXSigsCount)
#undef ZAQ_CONFIG_NUMBER
    case C::kTransport_Servers: {
      item.SetChoice(C::kTransport_Servers);
      auto* servers = item.GetAlternative<C::kTransport_Servers>();
      for (const RawServer& raw_server : raw.servers) {
        vqn::NetworkAddress& address = servers->AppendNew();
        address.Address.Set(raw_server.address.data(),
                            static_cast<int64_t>(raw_server.address.size()));
        address.Port = raw_server.port;
      }
      return;
    }
    case C::kTransport_CACert:
      item.SetChoice(C::kTransport_CACert);
      item.GetAlternative<C::kTransport_CACert>()->Set(raw.text.data(),
                                                       static_cast<int64_t>(raw.text.size()));
      return;
    default:  // 16 and 17: the versions stay empty
      item.SetChoice(raw.id);
      return;
  }
}

int64_t AppendToString(const char* data, size_t length, void* user_data) {
  static_cast<std::string*>(user_data)->append(data, length);
  return static_cast<int64_t>(length);
}

struct TextRead {
  const char* name;
  std::string text;
};

// A global as text (a number reads as its text); anything else is empty.
int ReadGlobalText(lua_State* L) {
  auto* read = static_cast<TextRead*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getfield(L, LUA_GLOBALSINDEX, read->name);
  read->text = LuaText(L, 1, true);
  return 0;
}

struct CfRead {
  bool found = false;
  bool value = true;
};

int ReadCfTable(lua_State* L) {
  auto* read = static_cast<CfRead*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getfield(L, LUA_GLOBALSINDEX, "CFConfig");
  if (!lua_istable(L, 1)) return 0;
  lua_getfield(L, 1, "break_words_on_hieroglyphs");
  if (lua_type(L, 2) == LUA_TBOOLEAN) {
    read->found = true;
    read->value = lua_toboolean(L, 2) != 0;
  }
  return 0;
}

}  // namespace

uint32_t read_ostrel_config_tables(lua_State* state, vqn::SequenceOF<vqn::ClientConfigItem>* out) {
  if (state == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  OstrelRead read;
  if (const int status = RunProtected(state, ReadOstrelTables, &read); status != 0) {
    return ReadFailure(state, status, "cloud service settings");
  }
  if (read.entries.empty()) return ZAQ_ERROR_INVALID_DATA;
  try {
    for (const auto& [id, raw] : read.entries) {
      FillItem(out->AppendNew(), raw);
    }
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

LuaConfigTables::LuaConfigTables(const ZAQAllocator* allocator, LoaderContext* context,
                                 ZAQHostSeek* resolver)
    : m_allocator(ZAQResolveAllocator(allocator)), m_context(context), m_resolver(resolver) {}

uint32_t LuaConfigTables::process_lua_configs(fstorage* storage, lua_State* state) {
  const char* fn = "DBCompiler::process_lua_configs";
  if (state == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  ZAQLogDebug(u"%hs: proceeding ostrel config", fn);
  if (const uint32_t code = send_ostrel_config(storage, state); code != 0) {
    ZAQLogError(u"%hs:LUA configuration: sending config to ostrel failed(%d)", fn,
                static_cast<int>(code));
    return code;
  }
  ZAQLogDebug(u"%hs: proceeding kwy config", fn);
  if (const uint32_t code = compile_kwy_config(state); code != 0) {
    ZAQLogError(u"%hs:LUA configuration: kwy compilation failed(%d)", fn, static_cast<int>(code));
    return code;
  }
  ZAQLogDebug(u"Lua: proceeding cf");
  if (const uint32_t code = read_cf_config(state); code != 0) {
    ZAQLogError(u"%hs:LUA configuration: cf compilation failed(%d)", fn, static_cast<int>(code));
    return code;
  }
  return 0;
}

uint32_t LuaConfigTables::send_ostrel_config(fstorage* storage, lua_State* state) {
  std::string bytes;
  try {
    vqn::ClientInternalItem item(m_allocator);
    item.SetChoice(vqn::ClientInternalItem::kConfig);
    auto* items = item.GetAlternative<vqn::ClientInternalItem::kConfig>();
    const uint32_t read = read_ostrel_config_tables(state, items);
    if (read == ZAQ_ERROR_LUA) return read;
    if (read != 0) {
      ZAQLogWarning(u"Ostrel configuration: getting ostrel configuration from lua failed");
      return 0;
    }
    vqn::VersionInfoWithBuild version;
    if (VersionHelper::GetZAQEngineVersion(m_context, &version) != 0) {
      return ZAQ_ERROR_ENGINE_INIT;
    }
    vqn::ClientConfigItem& running = items->AppendNew();
    running.SetChoice(vqn::ClientConfigItem::kEngineVersionWithBuild);
    *running.GetAlternative<vqn::ClientConfigItem::kEngineVersionWithBuild>() = version;
    if (item.Encode(&AppendToString, &bytes).status != vqn::kCodecDone) {
      ZAQLogError(u"Ostrel configuration: ostrel configuration serializing failed");
      return ZAQ_ERROR_INTERNAL;
    }
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"Ostrel configuration: ostrel configuration serializing failed");
    return e.code() == static_cast<int32_t>(ZAQ_ERROR_NO_MEMORY)
               ? static_cast<uint32_t>(ZAQ_ERROR_NO_MEMORY)
               : static_cast<uint32_t>(ZAQ_ERROR_INTERNAL);
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }

  // The running service takes the settings at once; without one they wait in the base.
  try {
    ostrel::ProviderProxy proxy(m_allocator,
                                GetLoaderSetting(m_context, ZAQ_SETTING_RUNTIME_FOLDER));
    if (proxy.Init(m_context != nullptr ? m_context->service_directory : nullptr) != 0) {
      ZAQLogWarning(u"Ostrel configuration: error during provider proxy initialization");
    } else if (proxy.SendData(ostrel::sys_api::Buffer{bytes.data(), bytes.size()}) != 0) {
      ZAQLogWarning(u"Ostrel configuration: can't set config to ostrel");
    } else {
      ZAQLogDebug(u"Ostrel configuration: ostrel config has set");
    }
  } catch (...) {
    ZAQLogWarning(u"Ostrel configuration: error during provider proxy initialization");
  }

  if (storage == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  fstorage_section* section = fstorage_get_section(storage, kCloudServiceConfigSectionId) == nullptr
                                  ? fstorage_section_create(storage, kCloudServiceConfigSectionId)
                                  : nullptr;
  if (section == nullptr) {
    ZAQLogError(u"Ostrel configuration: fstorage_section_create failed. Error: %hs",
                fstorage_error_text(storage));
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (fstorage_section_realloc(section, bytes.size()) != 0) {
    ZAQLogError(u"Ostrel configuration: fstorage_section_realloc failed. Error: %hs",
                fstorage_error_text(storage));
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (fstorage_section_set_data(section, bytes.data(), bytes.size()) != 0) {
    ZAQLogError(u"Ostrel configuration: fstorage_set_data failed. Error: %hs",
                fstorage_error_text(storage));
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

uint32_t LuaConfigTables::compile_kwy_config(lua_State* state) {
  if (m_resolver == nullptr) {
    ZAQLogError(u"Dns is not available");
    return ZAQ_ERROR_INVALID_DATA;
  }
  ZAQLogInfo(u"Kwy configuration");
  TextRead first{"KWY1Config", {}};
  TextRead second{"KWY2Config", {}};
  for (TextRead* read : {&first, &second}) {
    if (const int status = RunProtected(state, ReadGlobalText, read); status != 0) {
      return ReadFailure(state, status, "hash-lookup configuration");
    }
  }
  if (first.text.empty()) {
    ZAQLogError(u"No kwy1 config in update");
    return ZAQ_ERROR_INVALID_DATA;
  }
  if (second.text.empty()) ZAQLogError(u"No kwy2 config in update");
  auto* kwy = FindInterfaceAs<KwyLibraryInterface>(m_context, kInterfaceIdKwy);
  if (kwy == nullptr) {
    ZAQLogError(u"No kwy interface specified. Error during engine init");
    return ZAQ_ERROR_INVALID_DATA;
  }
  ZAQCheckCallbacks record{};
  record.allocator = m_allocator;
  record.resolver = m_resolver;
  const char16_t* first_map = m_context->kwy_map_file;
  const char16_t* second_map = m_context->kwy2_map_file;
  ZAQLogDebug(u"Compiling kwy1 technology. Destination filename: %s",
              first_map != nullptr ? first_map : u"");
  if (kwy->ConfigureKwy1FromText(&record, first.text.data(), first.text.size(), first_map) < 0) {
    ZAQLogError(u"KWY configuration: make_map failed");
    return ZAQ_ERROR_DB_COMPILER;
  }
  ZAQLogDebug(u"Compiling kwy2 technology. Destination filename: %s",
              second_map != nullptr ? second_map : u"");
  if (!second.text.empty() && second.text.size() <= static_cast<size_t>(INT32_MAX) &&
      kwy->ConfigureKwy2FromText(&record.allocator, second.text.data(),
                                 static_cast<int32_t>(second.text.size()), second_map) < 0) {
    ZAQLogError(u"KWY configuration: make_map2 failed");
  }
  return 0;
}

uint32_t LuaConfigTables::read_cf_config(lua_State* state) {
  m_break_words_on_hieroglyphs = true;
  CfRead read;
  if (const int status = RunProtected(state, ReadCfTable, &read); status != 0) {
    return ReadFailure(state, status, "filtration setting");
  }
  if (read.found) {
    m_break_words_on_hieroglyphs = read.value;
  } else {
    ZAQLogWarning(u"CF configuration: getting cf configuration from lua failed");
  }
  return 0;
}

}  // namespace database
