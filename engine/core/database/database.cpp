#include "engine/core/database/database.h"

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <vector>

#include "engine/core/version/version_helper.h"
#include "foundation/codec/byte_order.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/storage/storage_digest.h"
#include "zaq/errors.h"

namespace database {

namespace {

// The storage of a rule database holds at most this many chunk sections.
constexpr uint32_t kMaxLuaChunks = kLastLuaChunkSectionId - kFirstLuaChunkSectionId + 1;
constexpr uint64_t kMaxTimestampSeconds = 2147483647ull;

// A Lua number or numeric string as an int32, truncated toward zero; anything else is 0.
int32_t ToInt32(lua_State* state, int index) {
  if (!lua_isnumber(state, index)) return 0;
  const double value = std::trunc(static_cast<double>(lua_tonumber(state, index)));
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(value);
}

// A copy of a string or number at index; an empty text for anything else; null on no memory.
char* CopyText(const ZAQAllocator* allocator, lua_State* state, int index) {
  const int type = lua_type(state, index);
  const char* text = "";
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    lua_pushvalue(state, index);  // lua_tostring converts numbers in place
    text = lua_tostring(state, -1);
    char* copy = ZAQStrdup(allocator, text != nullptr ? text : "");
    lua_pop(state, 1);
    return copy;
  }
  return ZAQStrdup(allocator, text);
}

// The configuration chunk is the update's downloaded code, like the rules: the same safe base
// library, the same memory budget and time limit.
int OpenConfigLibraries(lua_State* state) {
  zaq_lua::InstallTimeLimit(state, static_cast<zaq_lua::LuaTimeLimit*>(lua_touserdata(state, 1)));
  lua_pushcfunction(state, luaopen_base);
  lua_pushstring(state, "");
  lua_call(state, 1, 0);
  zaq_lua::OpenSafeBase(state);
  lua_pushcfunction(state, luaopen_table);
  lua_pushstring(state, LUA_TABLIBNAME);
  lua_call(state, 1, 0);
  return 0;
}

// A short-lived state with only the base and table libraries that has run the configuration
// chunk; errors of the chunk are ignored, as a partly failing chunk may still define its
// tables. get() is null when no state could be made.
class ConfigChunkState {
 public:
  ConfigChunkState(const ZAQAllocator* allocator, const void* data, size_t size) {
    budget_.allocator = ZAQResolveAllocator(allocator);
    budget_.limit = zaq_lua::kDefaultLuaMemoryLimit;
    state_ = lua_newstate(zaq_lua::BoundedLuaAlloc, &budget_);
    if (state_ == nullptr) return;
    if (lua_cpcall(state_, OpenConfigLibraries, &limit_) != 0) {
      lua_close(state_);
      state_ = nullptr;
      return;
    }
    zaq_lua::ScopedTimeLimit limit(state_, zaq_lua::kDefaultRuleTimeLimitMs);
    if (luaL_loadbuffer(state_, static_cast<const char*>(data), size, "config") == 0) {
      lua_pcall(state_, 0, 0, 0);
    }
    lua_settop(state_, 0);
  }
  ConfigChunkState(const ConfigChunkState&) = delete;
  ConfigChunkState& operator=(const ConfigChunkState&) = delete;
  ~ConfigChunkState() {
    if (state_ != nullptr) lua_close(state_);
  }
  lua_State* get() const { return state_; }
  // Runs a reader protected: its field reads may reach metamethods of the chunk's making.
  int Read(lua_CFunction reader, void* record) {
    zaq_lua::ScopedTimeLimit limit(state_, zaq_lua::kDefaultRuleTimeLimitMs);
    return lua_cpcall(state_, reader, record);
  }

 private:
  zaq_lua::LuaMemoryBudget budget_;
  zaq_lua::LuaTimeLimit limit_;
  lua_State* state_ = nullptr;
};

struct OptionsRead {
  const ZAQAllocator* allocator;
  ZAQFilterOption* entries = nullptr;
  uint32_t count = 0;
  uint32_t result = ZAQ_ERROR_INVALID_DATA;
};

void FreeOptionEntries(const ZAQAllocator* allocator, ZAQFilterOption* entries, uint32_t count) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    ZAQFree(allocator, entries[i].key);
    ZAQFree(allocator, entries[i].default_str);
  }
  ZAQFree(allocator, entries);
}

// Runs protected: field reads may reach metamethods of the chunk's own making.
int ReadOptions(lua_State* state) {
  auto* read = static_cast<OptionsRead*>(lua_touserdata(state, 1));
  lua_settop(state, 0);
  lua_getfield(state, LUA_GLOBALSINDEX, "OptionsDefault");
  if (!lua_istable(state, 1)) return 0;
  const size_t n = lua_objlen(state, 1);
  if (n == 0) return 0;
  if (n > UINT32_MAX / sizeof(ZAQFilterOption)) {
    read->result = ZAQ_ERROR_NO_MEMORY;
    return 0;
  }
  read->entries = static_cast<ZAQFilterOption*>(ZAQCalloc(read->allocator, n * sizeof(ZAQFilterOption)));
  if (read->entries == nullptr) {
    read->result = ZAQ_ERROR_NO_MEMORY;
    return 0;
  }
  for (size_t i = 1; i <= n; ++i) {
    lua_rawgeti(state, 1, static_cast<int>(i));
    if (!lua_istable(state, 2)) {  // not an option: skipped
      lua_settop(state, 1);
      continue;
    }
    // Counted first, so that the cleanup frees a half-made entry, even after a Lua error.
    ZAQFilterOption& entry = read->entries[read->count++];
    lua_getfield(state, 2, "key");
    entry.key = CopyText(read->allocator, state, 3);
    lua_getfield(state, 2, "id");
    entry.id = ToInt32(state, 4);
    lua_getfield(state, 2, "default");
    entry.default_value = ToInt32(state, 5);
    lua_getfield(state, 2, "min");
    entry.min = ToInt32(state, 6);
    lua_getfield(state, 2, "max");
    entry.max = ToInt32(state, 7);
    lua_getfield(state, 2, "default_str");
    entry.default_str = CopyText(read->allocator, state, 8);
    if (entry.key == nullptr || entry.default_str == nullptr) {
      read->result = ZAQ_ERROR_NO_MEMORY;
      return 0;
    }
    ZAQLogFlood(u"LoadOptionsFromLuaBuffer key: %hs default: %i", entry.key, entry.default_value);
    lua_settop(state, 1);
  }
  read->result = read->count == 0 ? static_cast<uint32_t>(ZAQ_ERROR_INVALID_DATA) : 0u;
  return 0;
}

struct ZonesRead {
  const ZAQAllocator* allocator;
  int kind;
  RblZone* zones = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t result = ZAQ_ERROR_INVALID_DATA;
};

void FreeZoneArray(const ZAQAllocator* allocator, RblZone* zones, uint32_t count) {
  if (zones == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) ZAQFree(allocator, zones[i].zone);
  ZAQFree(allocator, zones);
}

bool AppendZone(ZonesRead* read, int32_t weight, char* zone) {
  if (read->count == read->capacity) {
    const uint32_t grown = read->capacity == 0 ? 8 : read->capacity * 2;
    if (grown <= read->capacity || grown > UINT32_MAX / sizeof(RblZone)) return false;
    auto* zones = static_cast<RblZone*>(ZAQRealloc(read->allocator, read->zones, grown * sizeof(RblZone)));
    if (zones == nullptr) return false;
    read->zones = zones;
    read->capacity = grown;
  }
  read->zones[read->count++] = RblZone{weight, zone};
  return true;
}

int ReadZones(lua_State* state) {
  auto* read = static_cast<ZonesRead*>(lua_touserdata(state, 1));
  lua_settop(state, 0);
  lua_getfield(state, LUA_GLOBALSINDEX, "RBLS");
  if (!lua_istable(state, 1)) return 0;
  const size_t groups = lua_objlen(state, 1);
  if (groups == 0) return 0;
  for (size_t j = 1; j <= groups; ++j) {
    lua_rawgeti(state, 1, static_cast<int>(j));
    if (!lua_istable(state, 2)) {
      lua_settop(state, 1);
      continue;
    }
    lua_getfield(state, 2, "list_type");
    const int32_t list_type = ToInt32(state, 3);
    if (list_type == read->kind || (list_type == 3 && read->kind == 2)) {
      const size_t n = lua_objlen(state, 2);
      for (size_t k = 1; k <= n; ++k) {
        lua_rawgeti(state, 2, static_cast<int>(k));
        if (lua_istable(state, 4)) {
          lua_getfield(state, 4, "zone");
          const int type = lua_type(state, 5);
          // A group element without a zone name names nothing to query: skipped.
          if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            lua_getfield(state, 4, "weight");
            const int32_t weight = ToInt32(state, 6);
            char* zone = CopyText(read->allocator, state, 5);
            if (zone == nullptr || !AppendZone(read, weight, zone)) {
              ZAQFree(read->allocator, zone);
              read->result = ZAQ_ERROR_NO_MEMORY;
              return 0;
            }
          }
        }
        lua_settop(state, 3);
      }
    }
    lua_settop(state, 1);
  }
  read->result = 0;
  return 0;
}

}  // namespace

uint32_t FstorageErrorToZAQError(int result) {
  switch (result) {
    case FSTORAGE_OK:
      return 0;
    case FSTORAGE_ERROR_INVALID_PARAMS:
      return ZAQ_ERROR_INVALID_ARGUMENT;
    case FSTORAGE_ERROR_INVALID_MODE:
    case FSTORAGE_ERROR_NOSECTION:
    case FSTORAGE_ERROR_INVALID_VERS:
    case FSTORAGE_ERROR_INVALID_VERSION:
    case FSTORAGE_ERROR_MUTEX_WAITING:
      return ZAQ_ERROR_BASE_READ;
    case FSTORAGE_ERROR_NOMEMORY:
      return ZAQ_ERROR_NO_MEMORY;
    case FSTORAGE_ERROR_INVALID_FILE:
    case FSTORAGE_ERROR_OPEN:
      return ZAQ_ERROR_OPEN;
    case FSTORAGE_ERROR_READ:
      return ZAQ_ERROR_READ;
    case FSTORAGE_ERROR_WRITE:
      return ZAQ_ERROR_WRITE;
    default:
      return ZAQ_ERROR_UNSPECIFIED;
  }
}

uint32_t ParseTimestampText(const char* text, size_t length, uint64_t* out) {
  if (text == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const ZAQAllocator* allocator = ZAQLibraryAllocator();
  char* copy = static_cast<char*>(ZAQMalloc(allocator, length + 1));
  if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
  std::memcpy(copy, text, length);
  copy[length] = '\0';

  // Tokens end at blanks (and at a zero byte inside the text); a run of blanks is one gap.
  const char* tokens[10] = {};
  size_t count = 0;
  for (char* p = copy; *p != '\0' && count < 10;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') *p++ = '\0';
    if (*p == '\0') break;
    tokens[count++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  }
  uint32_t result = 0;
  int day = 0, month = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  const char* date = tokens[6] != nullptr ? tokens[6] : "";
  const char* time_of_day = tokens[7] != nullptr ? tokens[7] : "";
  // The year takes every digit written, so that 18 and 2018 both read.
  if (std::sscanf(date, "%2d.%2d.%d", &day, &month, &year) != 3) {
    ZAQLogError(u"Error parsing date from db string. String to parse: %hs", date);
    result = ZAQ_ERROR_INVALID_DATA;
  } else if (std::sscanf(time_of_day, "%2d:%2d:%2d", &hours, &minutes, &seconds) != 3) {
    ZAQLogError(u"Error parsing time from db string. String to parse: %hs", time_of_day);
    result = ZAQ_ERROR_INVALID_DATA;
  }
  if (result == 0) {
    bool have_seconds = false;
    if (tokens[9] != nullptr) {
      errno = 0;
      const unsigned long long value = std::strtoull(tokens[9], nullptr, 10);
      if (value == 0 || value > kMaxTimestampSeconds || errno == ERANGE) {
        ZAQLogError(u"Overflow error parsing timestamp from db string. String to parse: %hs",
                    tokens[9]);
      } else {
        *out = value;
        have_seconds = true;
      }
    }
    if (!have_seconds) {
      std::tm parts{};
      parts.tm_mday = day;
      parts.tm_mon = month - 1;
      parts.tm_year = (year < 100 ? 2000 + year : year) - 1900;
      parts.tm_hour = hours;
      parts.tm_min = minutes;
      parts.tm_sec = seconds;
      parts.tm_isdst = -1;
      const time_t when = std::mktime(&parts);
      if (when < 0) {
        ZAQLogError(u"Error parsing date from db string. String to parse: %hs", date);
        result = ZAQ_ERROR_INVALID_DATA;
      } else {
        *out = static_cast<uint64_t>(when);
      }
    }
  }
  ZAQFree(allocator, copy);
  return result;
}

Database::Database(LoaderContext* context, const ZAQAllocator* allocator)
    : AbstractEngineType<Database>(ZAQResolveAllocator(allocator), context),
      m_local_db(ZAQResolveAllocator(allocator), context),
      m_ip_queue(StdAllocator<IpAnalyzerBlock>(ZAQResolveAllocator(allocator))) {}

Database::~Database() {
  Close();
  FreeIpAnalyzerQueue();
  std::lock_guard<std::mutex> lock(m_lazy_mutex);
  FreeZones(m_dnsbl, m_dnsbl_count);
  FreeZones(m_surbl, m_surbl_count);
  FreeOptions();
}

void Database::FreeOptions() {
  if (m_options == nullptr) return;
  FreeOptionEntries(allocator_, m_options->entries, m_options->count);
  ZAQFree(allocator_, m_options);
  m_options = nullptr;
}

void Database::FreeZones(RblZone*& zones, uint32_t& count) {
  FreeZoneArray(allocator_, zones, count);
  zones = nullptr;
  count = 0;
}

void Database::ReleaseStorage() {
  // The reputation views point into the storage's sections.
  m_black = ReputationHolder{};
  m_white = ReputationHolder{};
  if (m_image_base != nullptr && m_image_library != nullptr) {
    m_image_library->DestroyIMQBase(m_image_base);
  }
  m_image_base = nullptr;
  m_image_library = nullptr;
  // The chunks point into the storage's sections.
  ZAQFree(allocator_, m_chunks);
  m_chunks = nullptr;
  m_chunk_count = 0;
  m_options_chunk = LuaChunk{nullptr, 0};
  if (m_storage != nullptr) {
    fstorage_close(m_storage);
    fstorage_destroy(m_storage);
    m_storage = nullptr;
  }
}

void Database::ResetLoaded() {
  std::lock_guard<std::mutex> lock(m_lazy_mutex);
  FreeOptions();
  FreeZones(m_dnsbl, m_dnsbl_count);
  FreeZones(m_surbl, m_surbl_count);
  m_dnsbl_loaded = false;
  m_surbl_loaded = false;
  m_timestamp_text[0] = '\0';
}

uint32_t Database::OpenFile(const char16_t* path) {
  if (path == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  ReleaseStorage();
  ResetLoaded();
  fstorage* storage = fstorage_create(allocator_);
  if (storage == nullptr) return ZAQ_ERROR_NO_MEMORY;
  const uint32_t any_project = 0;
  int result = fstorage_connect_shared(storage, path, &any_project);
  // A compiled base ends at its table: bytes after it are a damaged or foreign file.
  if (result >= 0) result = fstorage_check_file_end(storage);
  if (result < 0) {
    fstorage_destroy(storage);
    return FstorageErrorToZAQError(result);
  }
  m_storage = storage;
  if (const uint32_t opened = Open(storage); opened != 0) return opened;
  return InitIpAnalyzerData();
}

uint32_t Database::Open(fstorage* storage) {
  if (storage == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (storage != m_storage) {
    // Cloned before the held one goes, so a failed clone loses nothing.
    fstorage* clone = fstorage_clone(storage);
    if (clone == nullptr) {
      ZAQLogError(u"%hs, error during fstorage clone:%d(%hs)", "Database::Open",
                  storage->last_error.load(), fstorage_error_text(storage));
      return ZAQ_ERROR_BASE_READ;
    }
    ReleaseStorage();
    ResetLoaded();
    m_storage = clone;
  }
  if (fstorage_load_sections(m_storage) < 0) {
    ZAQLogError(u"%hs, load sections error:%d(%hs)", "Database::Open", m_storage->last_error.load(),
                fstorage_error_text(m_storage));
    return ZAQ_ERROR_BASE_READ;
  }
  // A base whose bytes changed after the compile is refused before anything reads them.
  const StorageDigest digest = CheckStorageDigest(m_storage);
  if (digest != StorageDigest::kMatches && digest != StorageDigest::kAbsent) {
    ZAQLogError(u"%hs: base corrupted: %hs", "Database::Open", StorageDigestText(digest));
    return ZAQ_ERROR_BASE_READ;
  }

  if (m_image_base != nullptr && m_image_library != nullptr) {
    m_image_library->DestroyIMQBase(m_image_base);
  }
  m_image_base = nullptr;
  m_image_library = FindInterfaceAs<IMQLibraryInterface>(context_, kInterfaceIdImq);
  if (m_image_library == nullptr) return ZAQ_ERROR_SHARED_LOADER;
  m_image_base = m_image_library->CreateIMQBase(m_storage, allocator_, 1);
  if (m_image_base == nullptr || m_image_base->Load(0, 1) != 0) return ZAQ_ERROR_NO_MEMORY;

  m_options_chunk = LuaChunk{nullptr, 0};
  uint32_t result = LoadLuaBuffers();
  if (result != 0) return result;
  m_options_chunk = m_chunk_count > 0 ? m_chunks[0] : LuaChunk{nullptr, 0};

  uint64_t scratch = 0;
  result = GetBaseTimestamp(&scratch);
  if (result != 0) return result;

  if (m_options_chunk.data != nullptr) {
    std::lock_guard<std::mutex> lock(m_lazy_mutex);
    result = LoadOptionsFromLuaBuffer();
    if (result != 0) return result;
  }
  return AttachReputationLists();
}

uint32_t Database::AttachReputationLists() {
  for (auto [id, holder] : {std::pair{kWhiteReputationSectionId, &m_white},
                            std::pair{kBlackReputationSectionId, &m_black}}) {
    fstorage_section* section = fstorage_get_section(m_storage, id);
    if (section == nullptr) continue;
    try {
      holder->view = lists::ReputationAddressList::Attach(fstorage_section_data(section),
                                                          fstorage_section_size(section));
      holder->present = true;
    } catch (const std::invalid_argument& e) {
      ZAQLogError(u"%hs: %hs", "Database::Open", e.what());
      holder->present = false;
      return ZAQ_ERROR_BASE_READ;
    }
  }
  return 0;
}

uint32_t Database::Close() {
  ReleaseStorage();
  m_local_db.Close();
  CloseIpAnalyzerDb();
  return 0;
}

uint32_t Database::LoadLuaBuffers() {
  ZAQFree(allocator_, m_chunks);
  m_chunks = nullptr;
  m_chunk_count = 0;
  if (m_storage == nullptr) return ZAQ_ERROR_BASE_READ;

  std::vector<LuaChunk> chunks;
  try {
    if (fstorage_section* index = fstorage_get_section(m_storage, kLuaChunkIndexSectionId)) {
      const uint8_t* data = fstorage_section_data(index);
      if (data == nullptr || fstorage_section_size(index) < 8) return ZAQ_ERROR_BASE_READ;
      const uint32_t count = zaq::ReadLE32(data + 4);
      if (count > kMaxLuaChunks) return ZAQ_ERROR_BASE_READ;
      chunks.reserve(count + 1);
      for (uint32_t j = 0; j < count; ++j) {
        fstorage_section* chunk = fstorage_get_section(m_storage, kFirstLuaChunkSectionId + j);
        if (chunk == nullptr) return ZAQ_ERROR_BASE_READ;
        chunks.push_back(LuaChunk{fstorage_section_data(chunk), fstorage_section_size(chunk)});
      }
    }
    if (fstorage_section* rules = fstorage_get_section(m_storage, kRulesChunkSectionId)) {
      chunks.push_back(LuaChunk{fstorage_section_data(rules), fstorage_section_size(rules)});
    }
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (chunks.empty()) return 0;
  m_chunks = static_cast<LuaChunk*>(ZAQMalloc(allocator_, chunks.size() * sizeof(LuaChunk)));
  if (m_chunks == nullptr) return ZAQ_ERROR_NO_MEMORY;
  std::memcpy(m_chunks, chunks.data(), chunks.size() * sizeof(LuaChunk));
  m_chunk_count = chunks.size();
  return 0;
}

bool Database::HasVondrelRulesSection(fstorage* storage) {
  if (storage == nullptr) return false;
  if (storage->mode == FSTORAGE_MODE_NONE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return false;
  }
  if (fstorage_get_section(storage, kRulesChunkSectionId) == nullptr) {
    storage->last_error = FSTORAGE_ERROR_NOSECTION;
    return false;
  }
  return true;
}

uint32_t Database::GetVondrelRulesSection(fstorage* storage, LuaChunk* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = LuaChunk{nullptr, 0};
  fstorage_section* section =
      storage != nullptr && storage->mode != FSTORAGE_MODE_NONE
          ? fstorage_get_section(storage, kRulesChunkSectionId)
          : nullptr;
  if (section == nullptr) return 0;
  const uint8_t* data = fstorage_section_data(section);
  if (data == nullptr) return 0;
  *out = LuaChunk{data, static_cast<size_t>(fstorage_section_size(section))};
  return 0;
}

const LuaChunk* Database::GetRuleChunks(size_t* count) {
  if (count != nullptr) *count = m_chunk_count;
  return m_chunks;
}

uint32_t Database::GetBaseTimestamp(uint64_t* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (m_storage == nullptr) return ZAQ_ERROR_BASE_READ;
  fstorage_section* section = fstorage_get_section(m_storage, kInfoTextSectionId);
  if (section == nullptr) return ZAQ_ERROR_BASE_READ;
  const uint64_t size = fstorage_section_size(section);
  if (size < 4) return ZAQ_ERROR_INVALID_DATA;
  const uint8_t* data = fstorage_section_data(section);
  if (data == nullptr) return ZAQ_ERROR_BASE_READ;
  return ParseTimestampText(reinterpret_cast<const char*>(data), size, out);
}

uint32_t Database::GetCompilerVersion(vqn::VersionInfoWithBuild* out) {
  if (out == nullptr || m_storage == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return VersionHelper::GetZAQEngineVersion(m_storage, out) == 0 ? 0u : static_cast<uint32_t>(ZAQ_ERROR_INVALID_ARGUMENT);
}

// Called with m_lazy_mutex held.
uint32_t Database::LoadOptionsFromLuaBuffer() {
  if (m_options != nullptr && m_options->count != 0) return 0;
  if (m_options_chunk.data == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  OptionsRead read{allocator_};
  {
    ConfigChunkState state(allocator_, m_options_chunk.data, m_options_chunk.size);
    if (state.get() == nullptr) return ZAQ_ERROR_LUA;
    if (state.Read(ReadOptions, &read) != 0) read.result = ZAQ_ERROR_INVALID_DATA;
  }
  if (read.result != 0) {
    FreeOptionEntries(allocator_, read.entries, read.count);
    return read.result;
  }
  auto* holder = static_cast<ZAQFilterOptions*>(ZAQMalloc(allocator_, sizeof(ZAQFilterOptions)));
  if (holder == nullptr) {
    FreeOptionEntries(allocator_, read.entries, read.count);
    return ZAQ_ERROR_NO_MEMORY;
  }
  FreeOptions();
  holder->entries = read.entries;
  holder->count = read.count;
  m_options = holder;
  return 0;
}

uint32_t Database::GetFilterOptionsList(ZAQFilterOptions* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(m_lazy_mutex);
  if (m_options == nullptr && m_options_chunk.data != nullptr) {
    const uint32_t result = LoadOptionsFromLuaBuffer();
    if (result != 0) return result;
  }
  if (m_options == nullptr || m_options->count == 0) return ZAQ_ERROR_INVALID_DATA;
  *out = *m_options;
  return 0;
}

uint32_t Database::LoadRBLSFromLua(int kind, RblZone** zones, uint32_t* count) {
  if (zones == nullptr || count == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  FreeZones(*zones, *count);
  if (m_storage == nullptr) return ZAQ_ERROR_INVALID_DATA;
  fstorage_section* section = fstorage_get_section(m_storage, kFirstLuaChunkSectionId);
  if (section == nullptr) return ZAQ_ERROR_INVALID_DATA;
  const uint64_t size = fstorage_section_size(section);
  const uint8_t* data = fstorage_section_data(section);
  if (size == 0 || data == nullptr) return ZAQ_ERROR_INVALID_DATA;
  ZonesRead read{allocator_, kind};
  {
    ConfigChunkState state(allocator_, data, size);
    if (state.get() == nullptr) return ZAQ_ERROR_LUA;
    if (state.Read(ReadZones, &read) != 0) read.result = ZAQ_ERROR_INVALID_DATA;
  }
  if (read.result != 0) {
    FreeZoneArray(allocator_, read.zones, read.count);
    return read.result;
  }
  *zones = read.zones;
  *count = read.count;
  return 0;
}

// kind 1: DNSBL, 2: SURBL. With zone null it answers the count (loaded only on success);
// else the entry at index (the list counts as loaded whatever the load gave).
uint32_t Database::GetZones(int kind, uint32_t* count, uint32_t index, const char** zone,
                            int32_t* weight) {
  RblZone*& zones = kind == 1 ? m_dnsbl : m_surbl;
  uint32_t& zone_count = kind == 1 ? m_dnsbl_count : m_surbl_count;
  bool& loaded = kind == 1 ? m_dnsbl_loaded : m_surbl_loaded;
  std::lock_guard<std::mutex> lock(m_lazy_mutex);
  if (!loaded) {
    const uint32_t result = LoadRBLSFromLua(kind, &zones, &zone_count);
    if (result == 0 || zone != nullptr) loaded = true;
    if (result != 0) return result;
  }
  if (zone == nullptr) {
    *count = zone_count;
    return 0;
  }
  if (index >= zone_count) return ZAQ_ERROR_INVALID_ARGUMENT;
  *zone = zones[index].zone;
  *weight = zones[index].weight;
  return 0;
}

uint32_t Database::GetDNSBLCount(uint32_t* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return GetZones(1, out, 0, nullptr, nullptr);
}

uint32_t Database::GetDNSBL(uint32_t index, const char** zone, int32_t* weight) {
  if (zone == nullptr || weight == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return GetZones(1, nullptr, index, zone, weight);
}

uint32_t Database::GetSURBLCount(uint32_t* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return GetZones(2, out, 0, nullptr, nullptr);
}

uint32_t Database::GetSURBL(uint32_t index, const char** zone, int32_t* weight) {
  if (zone == nullptr || weight == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return GetZones(2, nullptr, index, zone, weight);
}

const char* Database::GetTimestamp() {
  std::lock_guard<std::mutex> lock(m_lazy_mutex);
  if (m_timestamp_text[0] == '\0') {
    uint64_t value = 0;
    const uint32_t result = GetBaseTimestamp(&value);
    if (result != 0) {
      ZAQLogError(u"%hs error code %d", "Database::GetTimestamp", static_cast<int>(result));
      return nullptr;
    }
    std::snprintf(m_timestamp_text, sizeof(m_timestamp_text), "%llu",
                  static_cast<unsigned long long>(value));
  }
  return m_timestamp_text;
}

bool Database::CheckReputation(const char* address, int kind) {
  const char* problem = nullptr;
  if (address == nullptr) {
    problem = "invalid address";
  } else if (kind != 0 && kind != 1) {
    problem = "invalid type";
  }
  if (problem != nullptr) {
    ZAQLogError(u"%hs: %hs", "Database::CheckReputation", problem);
    return false;
  }
  const ReputationHolder& holder = kind == 0 ? m_white : m_black;
  return holder.present && lists::ReputationAddressList::Contains(holder.view, address);
}

uint32_t Database::OpenLocalDb(const char16_t* path) {
  if (path == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return m_local_db.Open(path);
}

}  // namespace database
