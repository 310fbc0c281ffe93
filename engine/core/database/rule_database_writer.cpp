#include "engine/core/database/rule_database_writer.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/core/version/version_helper.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "engine/core/database/sections.h"
#include "foundation/storage/fstorage.h"
#include "foundation/storage/storage_digest.h"
#include "zaq/errors.h"
#include "zaq/filtration.h"

namespace database {

namespace {

// Read-write, create, truncate.
constexpr uint32_t kCreateMode = 0x302;
constexpr const char* kRulesChunkName = "vondrel_rules.lua";

int lua_to_fstorage_writer(lua_State*, const void* piece, size_t size, void* section) {
  if (size == 0) return 0;
  if (fstorage_append_data(static_cast<fstorage_section*>(section), piece, size) != 0) {
    ZAQLogError(u"lua_to_fstorage_writer: fstorage_section_set_data failed");
    return 1;
  }
  return 0;
}

fstorage_section* FindOrCreate(fstorage* storage, uint32_t id) {
  fstorage_section* section = fstorage_get_section(storage, id);
  return section != nullptr ? section : fstorage_section_create(storage, id);
}

struct StorageCloser {
  fstorage* storage;
  ~StorageCloser() {
    if (storage != nullptr) fstorage_destroy(storage);
  }
};

// An empty filtration database in the storage, saved final as a compiled update's is, with
// UTF-8 texts as the cloud update service builds its own.
uint32_t WriteEmptyFilterDb(LoaderContext* context, fstorage* storage, std::string* error) {
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  if (cf == nullptr) {
    *error = "the context has no filtration interface";
    return ZAQ_ERROR_ENGINE_INIT;
  }
  cf_filterdb_options options{};
  cf->GetDefaultFilterDbOptions(&options);
  options.linguistic.flags |= 0x4000;
  filterdb* db = cf->filterdb_create(nullptr, context, &options, storage);
  if (db == nullptr) {
    *error = "the filtration plug-in made no database";
    return ZAQ_ERROR_CF;
  }
  const int saved = cf->filterdb_save(db, 1);
  const int closed = cf->filterdb_close(db);
  if (saved != 0 || closed != 0) {
    *error = "the filtration plug-in could not save its database";
    return ZAQ_ERROR_CF;
  }
  return 0;
}

// The filtration database compiled from XML sources, with the options the database compiler
// gives an update's "cfb " sources (word breaks on hieroglyphs) and UTF-8 texts, which is
// what the engine hands the filter.
uint32_t CompileFilterDb(LoaderContext* context, fstorage* storage,
                         const std::vector<std::pair<std::string, std::string>>& sources,
                         std::string* error) {
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  if (cf == nullptr) {
    *error = "the context has no filtration interface";
    return ZAQ_ERROR_ENGINE_INIT;
  }
  cf_build_options options{};
  options.flags = 0x10 | 0x40;
  options.duplicate_threshold = 10000.0;
  std::vector<cf_source_buffer> buffers;
  for (const auto& [name, text] : sources) {
    buffers.push_back({text.data(), text.size(), kCfSourceXml, nullptr});
  }
  auto record = std::make_unique<cf_compile_error>();
  std::memset(record.get(), 0, sizeof(cf_compile_error));
  const uint32_t code = cf->cfdata_compile(nullptr, context, storage, &options, record.get(),
                                           buffers.data(), static_cast<int>(buffers.size()));
  if (code != 0) {
    const cf_compile_message& m = record->message;
    const char* text = cf->GetErrorText(static_cast<int>(m.code));
    char where[96];
    std::snprintf(where, sizeof where, ", line %u, column %u: ", m.line, m.column);
    *error = "the filtration source " +
             (record->source_index < sources.size() ? sources[record->source_index].first : std::string()) +
             " does not compile (code " + std::to_string(code) + ")" + where +
             (text != nullptr ? text : "") + (m.text[0] != '\0' ? std::string(" ") + m.text : "");
    return ZAQ_ERROR_CF;
  }
  return 0;
}

struct StateCloser {
  lua_State* state;
  ~StateCloser() {
    if (state != nullptr) lua_close(state);
  }
};

}  // namespace

uint32_t compile_lua_to_fs(fstorage* storage, uint32_t section_id, lua_State* state, const char* data,
                           size_t size, const char* chunk_name, std::string* lua_error) {
  fstorage_section* section =
      storage != nullptr && section_id != 0 ? FindOrCreate(storage, section_id) : nullptr;
  if (section == nullptr) {
    ZAQLogError(u"%hs: fstorage_get_section failed.error = %hs ", "compile_lua_to_fs",
                storage != nullptr ? fstorage_error_text(storage) : "no storage");
    throw ZAQErrorException(ZAQ_ERROR_WRITE);
  }
  if (luaL_loadbuffer(state, data, size, chunk_name) != 0) {
    const char* message = lua_tostring(state, -1);
    ZAQLogError(u"%hs: luaL_loadbuffer failed,error=%hs", "compile_lua_to_fs",
                message != nullptr ? message : "");
    if (lua_error != nullptr) *lua_error = message != nullptr ? message : "";
    lua_pop(state, 1);
    return ZAQ_ERROR_LUA;
  }
  // A section found again is compiled afresh, not appended to.
  if (fstorage_section_set_data(section, nullptr, 0) != 0 ||
      lua_dump(state, lua_to_fstorage_writer, section) != 0) {
    ZAQLogError(u"%hs: lua_dump failed,error=%hs", "compile_lua_to_fs", fstorage_error_text(storage));
    if (lua_error != nullptr) *lua_error = fstorage_error_text(storage);
    return ZAQ_ERROR_WRITE;
  }
  return 0;
}

uint32_t compile_lua_to_fs_with_pcall(fstorage* storage, uint32_t section_id, lua_State* state,
                                      const char* data, size_t size, const char* chunk_name,
                                      std::string* lua_error) {
  const uint32_t result =
      compile_lua_to_fs(storage, section_id, state, data, size, chunk_name, lua_error);
  if (result != 0) return result;
  if (lua_pcall(state, 0, 0, 0) != 0) {
    const char* message = lua_tostring(state, -1);
    ZAQLogError(u"%hs: load table of functions failed,error=%hs", "compile_lua_to_fs_with_pcall",
                message != nullptr ? message : "");
    if (lua_error != nullptr) *lua_error = message != nullptr ? message : "";
    lua_pop(state, 1);
    return ZAQ_ERROR_LUA;
  }
  return 0;
}

std::string DefaultInfoText(int64_t now) {
  const time_t when = static_cast<time_t>(now);
  std::tm local{};
  localtime_r(&when, &local);
  char text[160];
  std::snprintf(text, sizeof(text),
                "ZAQ rule database written by writer %02d.%02d.%02d %02d:%02d:%02d timestamp %lld",
                local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(now));
  return text;
}

uint32_t WriteRuleDatabase(const char16_t* path, const RuleDatabaseSource& source, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  if (path == nullptr) {
    *error = "no path";
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if (source.chunks.size() > kLastLuaChunkSectionId - kFirstLuaChunkSectionId + 1) {
    *error = "too many Lua chunks";
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  StorageCloser storage{fstorage_create(ZAQLibraryAllocator())};
  if (storage.storage == nullptr) {
    *error = "no memory for the storage";
    return ZAQ_ERROR_NO_MEMORY;
  }
  const uint32_t project = kRuleDatabaseProjectId;
  if (fstorage_connect(storage.storage, path, kCreateMode, 0644, &project) != 0) {
    *error = std::string("cannot create the storage file: ") + fstorage_error_text(storage.storage);
    return ZAQ_ERROR_BASE_CREATE;
  }
  auto put = [&](uint32_t id, const void* data, size_t size) {
    fstorage_section* section = FindOrCreate(storage.storage, id);
    if (section == nullptr || fstorage_section_set_data(section, data, size) != 0) {
      char text[48];
      std::snprintf(text, sizeof(text), "cannot write section 0x%X: ", id);
      *error = text + std::string(fstorage_error_text(storage.storage));
      return false;
    }
    return true;
  };

  StateCloser state{luaL_newstate()};
  if (state.state == nullptr) {
    *error = "no Lua state";
    return ZAQ_ERROR_LUA;
  }
  try {
    if (!source.chunks.empty()) {
      uint8_t index[8];
      zaq::WriteLE32(index, 1);
      zaq::WriteLE32(index + 4, static_cast<uint32_t>(source.chunks.size()));
      if (!put(kLuaChunkIndexSectionId, index, sizeof(index))) return ZAQ_ERROR_BASE_WRITE;
    }
    auto compile = [&](uint32_t id, const std::string& name, const std::string& text) -> uint32_t {
      std::string message;
      const uint32_t result = compile_lua_to_fs(storage.storage, id, state.state, text.data(),
                                                text.size(), name.c_str(), &message);
      lua_settop(state.state, 0);
      if (result != 0) *error = name + ": " + message;
      return result;
    };
    for (size_t i = 0; i < source.chunks.size(); ++i) {
      const auto& [name, text] = source.chunks[i];
      const uint32_t result = compile(kFirstLuaChunkSectionId + static_cast<uint32_t>(i), name, text);
      if (result != 0) return result;
    }
    if (source.rules_section) {
      const uint32_t result = compile(kRulesChunkSectionId, kRulesChunkName, *source.rules_section);
      if (result != 0) return result;
    }
    if (source.cloud_stamp &&
        !put(kCloudBaseStampSectionId, source.cloud_stamp->data(), source.cloud_stamp->size())) {
      return ZAQ_ERROR_BASE_WRITE;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string info = source.info_text.empty() ? DefaultInfoText(now) : source.info_text;
    if (!put(kInfoTextSectionId, info.data(), info.size())) return ZAQ_ERROR_BASE_WRITE;
    uint8_t compiled_at[8];
    zaq::WriteLE64(compiled_at, static_cast<uint64_t>(now));
    if (!put(kCompileTimeSectionId, compiled_at, sizeof(compiled_at))) return ZAQ_ERROR_BASE_WRITE;
    for (const auto& [id, bytes] : source.sections) {
      if (!put(id, bytes.data(), bytes.size())) return ZAQ_ERROR_BASE_WRITE;
    }
    if (source.write_version) {
      const int result =
          VersionHelper::SetZAQEngineVersion(ZAQLibraryAllocator(), storage.storage, source.version);
      if (result != 0) {
        *error = "cannot write the version record";
        return static_cast<uint32_t>(result);
      }
    }
    if (source.filtration_context != nullptr) {
      const uint32_t result =
          source.filtration_sources.empty()
              ? WriteEmptyFilterDb(source.filtration_context, storage.storage, error)
              : CompileFilterDb(source.filtration_context, storage.storage,
                                source.filtration_sources, error);
      if (result != 0) return result;
    }
    // As the compiler does, last: the load checks it.
    if (WriteStorageDigest(storage.storage) != 0) {
      *error = std::string("cannot write the digest of the base: ") + fstorage_error_text(storage.storage);
      return ZAQ_ERROR_BASE_WRITE;
    }
  } catch (const ZAQErrorException& e) {
    *error = "storage failure while writing a Lua chunk";
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    *error = "no memory";
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (fstorage_close(storage.storage) != 0) {
    *error = std::string("cannot save the storage file: ") + fstorage_error_text(storage.storage);
    return ZAQ_ERROR_BASE_SAVE;
  }
  return 0;
}

uint32_t WriteRuleDatabase(const std::string& utf8_path, const RuleDatabaseSource& source,
                           std::string* error) {
  const std::u16string path = ZAQToUtf16(utf8_path);
  return WriteRuleDatabase(path.c_str(), source, error);
}

}  // namespace database
