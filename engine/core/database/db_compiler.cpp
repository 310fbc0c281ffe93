#include "engine/core/database/db_compiler.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/checks/dns/default_hostseek.h"
#include "engine/cloud/vqn/autox.h"
#include "engine/core/database/lua_config_tables.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/core/database/sections.h"
#include "engine/core/version/version_helper.h"
#include "engine/lists/reputation_address_list.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/obx/shingles.h"
#include "foundation/platform/directory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/storage/storage_digest.h"
#include "foundation/xml/xml_tag.h"
#include "zaq/errors.h"
#include "zaq/filtration.h"
#include "zaq/imq.h"

namespace database {
namespace {

constexpr const char16_t* kChecksumListName = u"data.check.wqb";
constexpr const char16_t* kUpdateListName = u"data.set.wqb";
constexpr const char16_t* kInformationName = u"data.set.idn.wqb";
constexpr const char* kRuleSetName = "VondrelRules";
// Read-write, create, truncate.
constexpr uint32_t kTargetOpenMode = 0x302;
constexpr uint32_t kTargetPermission = 0644;
constexpr int kImageBaseAccess = 3;

bool IsFileNameBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A stage failure: the code travels as a ZAQErrorException to the end of update().
[[noreturn]] void Fail(uint32_t code) { throw ZAQErrorException(static_cast<int32_t>(code)); }

struct StorageHandle {
  fstorage* storage = nullptr;
  ~StorageHandle() {
    if (storage != nullptr) fstorage_destroy(storage);
  }
};

void Append(fstorage* storage) {
  if (fstorage_append(storage) < 0) Fail(ZAQ_ERROR_WRITE);
}

fstorage_section* GetOrCreate(fstorage* storage, uint32_t id) {
  fstorage_section* section = fstorage_get_section(storage, id);
  return section != nullptr ? section : fstorage_section_create(storage, id);
}

// Reads a whole file: 0, or 4 when it cannot be opened or read.
uint32_t ReadWholeFile(const std::u16string& path, std::string* out) {
  const std::string narrow = ZAQToUtf8(path);
  FILE* file = std::fopen(narrow.c_str(), "rb");
  if (file == nullptr) return ZAQ_ERROR_READ;
  out->clear();
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out->append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? static_cast<uint32_t>(ZAQ_ERROR_READ) : 0u;
}

zaq_sqz::FileHandle MakeFileEntry(const ZAQAllocator* allocator, std::string_view name, std::string_view data) {
  auto* entry = new (allocator) zaq_sqz::FileEntry(allocator);
  zaq_sqz::FileHandle handle = zaq_sqz::FileHandle::Make(allocator, entry);
  if (entry->name.Set(name.data(), static_cast<int64_t>(name.size())) != ZAQ_OK ||
      (!data.empty() && entry->data.append(data.data(), data.size()) != ZAQ_OK)) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  return handle;
}

void AppendDirectory(std::u16string* out, const char16_t* text) {
  out->assign(text);
  if (out->back() != u'\\' && out->back() != u'/') out->push_back(u'/');
}

// The base library (safe form), table, string (with the bounded matcher) and of debug only
// traceback and getinfo: the rules' library set without the session's modules.
int OpenCompileLibraries(lua_State* L) {
  const std::pair<lua_CFunction, const char*> libraries[] = {{luaopen_base, ""},
                                                             {luaopen_table, LUA_TABLIBNAME},
                                                             {luaopen_string, LUA_STRLIBNAME},
                                                             {luaopen_debug, LUA_DBLIBNAME}};
  for (const auto& [open, name] : libraries) {
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
  }
  zaq_lua::OpenSafeBase(L);
  zaq_lua::OpenBoundedPatterns(L);
  lua_getglobal(L, LUA_DBLIBNAME);
  lua_createtable(L, 0, 2);
  for (const char* kept : {"traceback", "getinfo"}) {
    lua_getfield(L, -2, kept);
    lua_setfield(L, -2, kept);
  }
  lua_pushvalue(L, -1);
  lua_setglobal(L, LUA_DBLIBNAME);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, LUA_DBLIBNAME);
  lua_pop(L, 3);
  return 0;
}

int InstallLimit(lua_State* L) {
  zaq_lua::InstallTimeLimit(L, static_cast<zaq_lua::LuaTimeLimit*>(lua_touserdata(L, 1)));
  return 0;
}

// The state the update's Lua files run in: the rules' memory budget and time limit.
class CompileState {
 public:
  explicit CompileState(const ZAQAllocator* allocator) {
    budget_.allocator = allocator;
    budget_.limit = zaq_lua::kDefaultLuaMemoryLimit;
    state_ = lua_newstate(zaq_lua::BoundedLuaAlloc, &budget_);
    if (state_ != nullptr && lua_cpcall(state_, InstallLimit, &limit_) != 0) {
      lua_close(state_);
      state_ = nullptr;
    }
  }
  CompileState(const CompileState&) = delete;
  CompileState& operator=(const CompileState&) = delete;
  ~CompileState() {
    if (state_ != nullptr) lua_close(state_);
  }
  lua_State* get() const { return state_; }

 private:
  zaq_lua::LuaMemoryBudget budget_;
  zaq_lua::LuaTimeLimit limit_;
  lua_State* state_ = nullptr;
};

}  // namespace

std::string NormaliseFileName(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (IsFileNameBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

bool FindTagEntry(std::string_view list, std::string_view tag, size_t* position, std::string* name) {
  if (tag.empty() || *position > list.size()) return false;
  size_t at = list.find(tag, *position);
  if (at == std::string_view::npos) return false;
  const size_t line_end = list.find('\n', at);
  if (line_end == std::string_view::npos) return false;
  // A tag repeated on its line: the last occurrence counts.
  for (size_t again = list.find(tag, at + 1); again != std::string_view::npos && again < line_end;
       again = list.find(tag, again + 1)) {
    at = again;
  }
  const size_t start = std::min(at + tag.size(), line_end);
  *name = NormaliseFileName(list.substr(start, line_end - start));
  *position = at + 1;
  return true;
}

bool IsSafeUpdateFileName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void DBCompiler::AutoXDeleter::operator()(autox::AutoXCompiler* compiler) const {
  if (compiler != nullptr) ZAQDelete(compiler->allocator(), compiler);
}

DBCompiler::DBCompiler(void* host_context, LoaderContext* context, const ZAQCheckCallbacks& callbacks)
    : AbstractInterfaceImpl(callbacks.allocator, context), resolver_(callbacks.resolver) {
  if (host_context != nullptr) {
    host_context_ = obx::Ptr<obx::IServiceLocator>(static_cast<obx::IServiceLocator*>(host_context));
  }
  if (allocator_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  auto* image_library = FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq);
  if (image_library == nullptr) throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
  autox_.reset(new (allocator_) autox::AutoXCompiler(image_library, allocator_));
  obx::Ptr<autox::ISearchWriter> writer;
  if (autox::helpers::CreateShinglesWriter(host_context_.get(),
                                           context != nullptr ? context->service_directory : nullptr,
                                           writer) != 0) {
    throw ZAQErrorException(ZAQ_ERROR_UNSPECIFIED);
  }
  if (const uint32_t code = autox_->Init(kRuleSetName, {writer.get(), autox::kAutoXAddShingles}); code != 0) {
    throw ZAQErrorException(static_cast<int32_t>(code));
  }
}

DBCompiler::~DBCompiler() {
  if (owns_resolver_ && resolver_ != nullptr) {
    if (const uint32_t code = DestroyDefaultHostSeekWrapper(GetLoaderContext(), allocator_, resolver_); code != 0) {
      ZAQLogError(u"DBCompiler::~DBCompiler error: DestroyDefaultHostSeekWrapper returned [%d]",
                  static_cast<int>(code));
    }
  }
}

uint32_t DBCompiler::init(const DBCompilerPaths& paths) {
  constexpr const char* kWhere = "DBCompiler::init";
  try {
    auto directory = [&](const char16_t* text, std::u16string* out, bool required, int line) -> uint32_t {
      if (text == nullptr || *text == u'\0') {
        if (!required) return 0;
        ZAQLogError(u"%hs: can't perform AssignStringAndDirEnd operation(%hs at %d),error code = %d", kWhere,
                    __FILE_NAME__, line, ZAQ_ERROR_INVALID_ARGUMENT);
        return ZAQ_ERROR_INVALID_ARGUMENT;
      }
      AppendDirectory(out, text);
      return 0;
    };
    if (uint32_t code = directory(paths.update_directory, &update_directory_, true, __LINE__); code != 0) {
      return code;
    }
    if (uint32_t code = directory(paths.bases_directory, &bases_directory_, true, __LINE__); code != 0) {
      return code;
    }
    if (paths.target_file == nullptr || *paths.target_file == u'\0') {
      ZAQLogError(u"%hs: invalid argument (%hs at %d),error code = %d", kWhere, __FILE_NAME__, __LINE__,
                  ZAQ_ERROR_INVALID_ARGUMENT);
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
    target_file_ = paths.target_file;
    return directory(paths.extra_directory, &extra_directory_, false, __LINE__);
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"%hs: can't perform AssignStringAndDirEnd operation(%hs at %d),error code = %d", kWhere,
                __FILE_NAME__, __LINE__, ZAQ_ERROR_NO_MEMORY);
    return ZAQ_ERROR_NO_MEMORY;
  }
}

std::u16string DBCompiler::UpdatePath(std::string_view name) const {
  // Names are written for either separator; the file call takes "/".
  std::u16string path = update_directory_ + ZAQToUtf16(name);
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(update_directory_.size()), path.end(), u'\\', u'/');
  return path;
}

uint32_t DBCompiler::load_file(const char16_t* name, std::string* out) const {
  std::u16string path = update_directory_ + name;
  if (ReadWholeFile(path, out) != 0) return ZAQ_ERROR_DB_COMPILER;
  if (out->size() > 23 && out->compare(0, 4, "SQZE", 4) == 0) {
    zaq_sqz::FileEntry squeezed(allocator_);
    zaq_sqz::FileList files(allocator_);
    zaq_sqz::ZAQSqueezeTracer tracer;
    if (squeezed.name.Set(ZAQToUtf8(path).c_str()) != ZAQ_OK ||
        squeezed.data.append(out->data(), out->size()) != ZAQ_OK) {
      return ZAQ_ERROR_NO_MEMORY;
    }
    if (zaq_sqz::Unsqueeze(allocator_, squeezed, files, &tracer) != 0 || files.empty() ||
        files[0].get() == nullptr) {
      return ZAQ_ERROR_DB_COMPILER;
    }
    const auto& data = files[0].get()->data;
    out->assign(reinterpret_cast<const char*>(data.data()), static_cast<size_t>(data.size()));
  }
  return 0;
}

uint32_t DBCompiler::check_md5() const {
  ZAQLogInfo(u"Checking md5 checksum");
  std::string checksums;
  if (const uint32_t code = load_file(kChecksumListName, &checksums); code != 0) {
    ZAQLogError(u"Loading md5 checksum file failed. File: %s", kChecksumListName);
    return code;
  }
  std::string list;
  if (const uint32_t code = load_file(kUpdateListName, &list); code != 0) {
    ZAQLogError(u"Loading file failed. File: %s", kUpdateListName);
    return code;
  }
  for (size_t line_feed = list.find('\n'); line_feed != std::string::npos;
       line_feed = list.find('\n', line_feed + 1)) {
    size_t start = line_feed;
    while (start > 0 && list[start - 1] != ' ' && list[start - 1] != '\n') --start;
    const std::string word = NormaliseFileName(std::string_view(list).substr(start, line_feed - start));
    if (checksums.find(word) == std::string::npos) {
      ZAQLogError(u"Update is not consistent. %s file contains entries with no specified checksum in %s.",
                  kUpdateListName, kChecksumListName);
      return ZAQ_ERROR_DB_COMPILER;
    }
  }
  return 0;
}

uint32_t DBCompiler::check_file_names() const {
  for (std::string_view tag : {kTagLua, kTagFiltration, kTagImage, kTagAutoX, kTagWhiteAddresses,
                               kTagBlackAddresses, kTagCloudStamp}) {
    size_t position = 0;
    std::string name;
    while (FindTagEntry(type_list_, tag, &position, &name)) {
      if (!IsSafeUpdateFileName(name)) {
        ZAQLogError(u"Update file list names a file outside the update folder: %hs", name.c_str());
        return ZAQ_ERROR_DB_COMPILER;
      }
    }
  }
  return 0;
}

void DBCompiler::unsqueeze_update_file(std::string_view name, zaq_sqz::FileList& files) const {
  zaq_sqz::ZAQSqueezeTracer tracer;
  if (zaq_sqz::UnsqueezeFile(allocator_, UpdatePath(name).c_str(), files, &tracer) != 0) {
    ZAQLogError(u"UPDATE configuration: unsqueeze failed");
    Fail(ZAQ_ERROR_DB_COMPILER);
  }
}

uint32_t DBCompiler::list_extra_files(const char16_t* suffix, std::vector<std::u16string>* out) const {
  out->clear();
  size_t count = 0;
  char16_t** array = nullptr;
  const uint32_t code = get_directory_file_list(allocator_, extra_directory_.c_str(), &count, &array, suffix);
  if (code == ZAQ_ERROR_READ) return 0;  // nothing found
  if (code != 0) return code;
  try {
    for (size_t i = 0; i < count; ++i) out->emplace_back(array[i]);
  } catch (...) {
    for (size_t i = 0; i < count; ++i) ZAQFree(allocator_, array[i]);
    ZAQFree(allocator_, array);
    throw;
  }
  for (size_t i = 0; i < count; ++i) ZAQFree(allocator_, array[i]);
  ZAQFree(allocator_, array);
  // Every run compiles the same: the listing order of the file system is no order.
  std::sort(out->begin(), out->end());
  return 0;
}

uint32_t DBCompiler::proceed_lua_rules(lua_State* state, fstorage* storage, const zaq_sqz::FileList& files) {
  return proceed_lua(state, storage, files, kLuaChunkIndexSectionId, kFirstLuaChunkSectionId,
                     kLastLuaChunkSectionId);
}

uint32_t DBCompiler::proceed_lua(lua_State* state, fstorage* storage, const zaq_sqz::FileList& files,
                                 uint32_t index_id, uint32_t first_id, uint32_t last_id) {
  constexpr const char* kWhere = "DBCompiler::proceed_lua";
  if (state == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  try {
    if (last_id < first_id || files.size() > last_id - first_id) {
      ZAQLogError(u"%hs: invalid number of lua files in update", kWhere);
      return ZAQ_ERROR_READ;
    }
    if (lua_cpcall(state, OpenCompileLibraries, nullptr) != 0) {
      lua_pop(state, 1);
      return ZAQ_ERROR_LUA;
    }
    for (uint64_t i = 0; i < files.size(); ++i) {
      const zaq_sqz::FileEntry* file = files[i].get();
      if (file == nullptr) return ZAQ_ERROR_INVALID_DATA;
      ZAQLogFlood(u"LUA configuration: load file %hs", file->name.c_str());
      zaq_lua::ScopedTimeLimit limit(state, zaq_lua::kDefaultRuleTimeLimitMs);
      const uint32_t code = compile_lua_to_fs_with_pcall(
          storage, first_id + static_cast<uint32_t>(i), state, reinterpret_cast<const char*>(file->data.data()),
          static_cast<size_t>(file->data.size()), file->name.c_str());
      lua_settop(state, 0);
      if (code != 0) return code;
    }
    fstorage_section* index = GetOrCreate(storage, index_id);
    if (index == nullptr) {
      ZAQLogError(u"%hs: fstorage_get_section failed", kWhere);
      return ZAQ_ERROR_WRITE;
    }
    uint8_t bytes[8];
    zaq::WriteLE32(bytes, 1);
    zaq::WriteLE32(bytes + 4, static_cast<uint32_t>(files.size()));
    if (fstorage_append_data(index, bytes, sizeof(bytes)) != 0) {
      ZAQLogError(u"%hs: fstorage_append_data failed", kWhere);
      return ZAQ_ERROR_WRITE;
    }
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs exception(%hs) while compiling lua. Exception code:%d", kWhere, e.name(), e.code());
    return static_cast<uint32_t>(e.code());
  } catch (...) {
    ZAQLogError(u"%hs unknown exception while compiling lua", kWhere);
    return ZAQ_ERROR_UNSPECIFIED;
  }
}

void DBCompiler::proceed_lua_stage(fstorage* storage) {
  if (type_list_.empty() || storage == nullptr) {
    ZAQLogError(u"LUA configuration: invalid data");
    Fail(ZAQ_ERROR_INVALID_DATA);
  }
  size_t position = 0;
  std::string name;
  if (!FindTagEntry(type_list_, kTagLua, &position, &name)) {
    ZAQLogInfo(u"LUA configuration: No lua updates");
    return;
  }
  zaq_sqz::FileList files(allocator_);
  position = 0;
  while (FindTagEntry(type_list_, kTagLua, &position, &name)) unsqueeze_update_file(name, files);
  if (!extra_directory_.empty()) {
    std::vector<std::u16string> paths;
    if (const uint32_t code = list_extra_files(u"lua", &paths); code != 0) Fail(code);
    for (const std::u16string& path : paths) {
      ZAQLogDebug(u"Loading file %s", path.c_str());
      std::string utf8;
      if (!ZAQUtf16ToUtf8(path, utf8, ZAQUtfMode::kRefuse)) {
        ZAQLogError(u"%hs: can't convert to utf-8 - invalid unicode characters %hs", "DBCompiler::load_file", "");
        Fail(ZAQ_ERROR_INVALID_ARGUMENT);
      }
      std::string data;
      if (ReadWholeFile(path, &data) != 0) {
        ZAQLogError(u"%hs. Error while reading file(%s)", "DBCompiler::load_file", path.c_str());
        Fail(ZAQ_ERROR_READ);
      }
      if (files.push_back(MakeFileEntry(allocator_, utf8, data)) != ZAQ_OK) Fail(ZAQ_ERROR_NO_MEMORY);
    }
  }
  CompileState state(allocator_);
  if (state.get() == nullptr) Fail(ZAQ_ERROR_NO_MEMORY);
  if (const uint32_t code = proceed_lua_rules(state.get(), storage, files); code != 0) {
    ZAQLogError(u"%hs: compilation error. Error code:%d", "DBCompiler::proceed_lua", static_cast<int>(code));
    Fail(ZAQ_ERROR_LUA);
  }
  LuaConfigTables tables(allocator_, GetLoaderContext(), resolver_);
  const uint32_t code = tables.process_lua_configs(storage, state.get());
  if (code != 0) {
    ZAQLogError(u"process_lua_configs failed");
    // Configuration tables that cannot be read (a table that never ends) fail the update.
    if (code == ZAQ_ERROR_LUA) Fail(code);
  }
  break_words_on_hieroglyphs_ = tables.break_words_on_hieroglyphs();
}

void DBCompiler::proceed_trb(fstorage* storage, bool first_flag, bool second_flag) {
  if (allocator_ == nullptr || type_list_.empty() || storage == nullptr) {
    ZAQLogError(u"LCF configuration: invalid data");
    Fail(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  size_t position = 0;
  std::string name;
  if (!FindTagEntry(type_list_, kTagFiltration, &position, &name)) return;
  try {
    zaq_sqz::FileList files(allocator_);
    std::vector<std::string> names;
    position = 0;
    while (FindTagEntry(type_list_, kTagFiltration, &position, &name)) {
      const std::u16string path = UpdatePath(name);
      zaq_sqz::ZAQSqueezeTracer tracer;
      if (zaq_sqz::UnsqueezeFile(allocator_, path.c_str(), files, &tracer) != 0) {
        ZAQLogError(u"LCF configuration: unsqueeze %s failed", path.c_str());
        Fail(ZAQ_ERROR_BASE_READ);
      }
    }
    for (uint64_t i = 0; i < files.size(); ++i) names.emplace_back(files[i].get()->name.c_str());
    if (!extra_directory_.empty()) {
      std::vector<std::u16string> paths;
      if (const uint32_t code = list_extra_files(u"terms", &paths); code != 0) Fail(code);
      for (const std::u16string& path : paths) {
        ZAQLogDebug(u"Loading file %s", path.c_str());
        std::string data;
        if (ReadWholeFile(path, &data) != 0) {
          ZAQLogError(u"%hs. Error while reading file(%s)", "DBCompiler::load_file", path.c_str());
          Fail(ZAQ_ERROR_READ);
        }
        char* narrow = ZAQWideToMultiByteDup(allocator_, path.c_str());
        if (narrow == nullptr) Fail(ZAQ_ERROR_NO_MEMORY);
        std::string narrow_name(narrow);
        ZAQFree(allocator_, narrow);
        if (files.push_back(MakeFileEntry(allocator_, narrow_name, data)) != ZAQ_OK) Fail(ZAQ_ERROR_NO_MEMORY);
        names.push_back(std::move(narrow_name));
      }
    }
    auto* filtration = FindInterfaceAs<CFLibraryInterface>(GetLoaderContext(), kInterfaceIdFiltration);
    if (filtration == nullptr) Fail(ZAQ_ERROR_ENGINE_INIT);
    cf_build_options options{};
    options.duplicate_threshold = 10000.0;
    if (first_flag) options.flags |= 0x10;
    if (second_flag) options.flags |= 0x20;
    if (break_words_on_hieroglyphs_) options.flags |= 0x40;
    std::vector<cf_source_buffer> sources(files.size());
    for (uint64_t i = 0; i < files.size(); ++i) {
      const zaq_sqz::FileEntry* file = files[i].get();
      sources[i] = {file->data.data(), file->data.size(), kCfSourceXml, nullptr};
    }
    auto error = std::make_unique<cf_compile_error>();
    std::memset(error.get(), 0, sizeof(cf_compile_error));
    const uint32_t code = filtration->cfdata_compile(allocator_, GetLoaderContext(), storage, &options, error.get(),
                                                     sources.data(), static_cast<int>(sources.size()));
    if (code != 0) {
      const cf_compile_message& message = error->message;
      const char* source_name = error->source_index < names.size() ? names[error->source_index].c_str() : "";
      char16_t description[1024] = {};
      filtration->FormatCompileError(&message, description, static_cast<int>(std::size(description)), 0);
      const char* code_text = filtration->GetErrorText(static_cast<int>(message.code));
      const char* sub_text = filtration->GetCompileMessageText(message.detail);
      ZAQLogError(u"Error XML parsing: file = (%hs), line=%d, column=%d, errCode=%d(%hs), errSubCode=%d(%hs), desc=%s",
                  source_name, static_cast<int>(message.line), static_cast<int>(message.column),
                  static_cast<int>(message.code), code_text != nullptr ? code_text : "", message.detail,
                  sub_text != nullptr ? sub_text : "", description);
      ZAQLogError(u"LCF configuration -- cfdata_compile failed: %d", static_cast<int>(code));
      Fail(ZAQ_ERROR_CF);
    }
  } catch (const ZAQErrorException&) {
    ZAQLogError(u"%hs. Exception was thrown", "DBCompiler::proceed_trb");
    throw;
  }
}

struct DBCompiler::ImqUpdate {
  IMQLibraryInterface* library = nullptr;
  IMQBase* base = nullptr;
  fstorage* storage = nullptr;
  ImqUpdate() = default;
  ImqUpdate(const ImqUpdate&) = delete;
  ImqUpdate& operator=(const ImqUpdate&) = delete;
  ~ImqUpdate() {
    if (base != nullptr) library->DestroyIMQBase(base);
    if (storage != nullptr) {
      if (const int code = fstorage_destroy(storage); code != 0) {
        ZAQLogError(u"Error while destroying fstorage, error code:%d", code);
      }
    }
  }
};

void DBCompiler::proceed_imq(fstorage* storage, bool second_flag) {
  if (storage == nullptr || type_list_.empty()) Fail(ZAQ_ERROR_INVALID_ARGUMENT);
  auto* library = FindInterfaceAs<IMQLibraryInterface>(GetLoaderContext(), kInterfaceIdImq);
  if (library == nullptr) Fail(ZAQ_ERROR_ENGINE_INIT);
  // The unsqueezed bytes stay while the bases over them live.
  zaq_sqz::FileList files(allocator_);
  std::vector<std::unique_ptr<ImqUpdate>> updates;
  size_t position = 0;
  std::string name;
  while (FindTagEntry(type_list_, kTagImage, &position, &name)) {
    if (const size_t full = name.find(", full"); full != std::string::npos) name.erase(full, 6);
    const std::u16string path = UpdatePath(name);
    const uint64_t first = files.size();
    zaq_sqz::ZAQSqueezeTracer tracer;
    if (zaq_sqz::UnsqueezeFile(allocator_, path.c_str(), files, &tracer) != 0) {
      ZAQLogError(u"load_imq_updates: unsqueeze failed");
      Fail(ZAQ_ERROR_BASE_READ);
    }
    for (uint64_t i = first; i < files.size(); ++i) {
      const zaq_sqz::FileEntry* file = files[i].get();
      auto update = std::make_unique<ImqUpdate>();
      update->library = library;
      update->storage = fstorage_create(allocator_);
      if (update->storage == nullptr ||
          fstorage_connect_memory(update->storage, file->data.data(), file->data.size(), nullptr) != 0) {
        ZAQLogError(u"%hs: couldn't create storage %s.", "DBCompiler::unsqueeze_imq_file", path.c_str());
        Fail(ZAQ_ERROR_BASE_READ);
      }
      update->base = library->CreateIMQBase(update->storage, allocator_, kImageBaseAccess);
      if (update->base == nullptr) Fail(ZAQ_ERROR_NO_MEMORY);
      if (update->base->Load(0, 0) != 0) Fail(ZAQ_ERROR_BASE_READ);
      updates.push_back(std::move(update));
    }
  }
  if (updates.empty()) return;
  ZAQLogInfo(u"Trying open %s", target_file_.c_str());
  std::unique_ptr<ImqUpdate> target = std::make_unique<ImqUpdate>();
  target->library = library;
  target->base = library->CreateIMQBase(storage, allocator_, kImageBaseAccess);
  if (target->base == nullptr) Fail(ZAQ_ERROR_INVALID_DATA);
  if (target->base->Load(1, 0) != 0) {
    ZAQLogError(u"%hs: load sections failed", "DBCompiler::proceed_imq");
    Fail(ZAQ_ERROR_IMQ);
  }
  std::vector<IMQBase*> bases;
  for (const auto& update : updates) bases.push_back(update->base);
  if (target->base->CompileUpdates(bases.data(), static_cast<uint32_t>(bases.size()), second_flag ? 1 : 0) != 0) {
    ZAQLogError(u"IMQ configuration: UpdateByDiffs failed");
    Fail(ZAQ_ERROR_NO_MEMORY);
  }
}

void DBCompiler::compile_autox_feature(const uint8_t* data, size_t size, uint32_t id) {
  constexpr const char* kWhere = "DBCompiler::compile_autox_feature";
  ZAQLogFlood(u"%hs started", kWhere);
  vqn::AutoXSignature signature(allocator_);
  const vqn::CodecResult r = signature.Decode(data, size);
  if (r.status != vqn::kCodecDone) {
    ZAQLogError(u"%hs: can't decode autox buffer(%d)", kWhere, r.status);
    Fail(ZAQ_ERROR_INVALID_DATA);
  }
  if (signature.SignatureId != id) {
    ZAQLogError(u"%hs: Mismatch signature id in xml (%u) and blob: (%u)", kWhere, id, signature.SignatureId);
    Fail(ZAQ_ERROR_INVALID_DATA);
  }
  if (const uint32_t code = autox_->AddFeature(signature); code != 0) Fail(code);
  ZAQLogFlood(u"%hs finished", kWhere);
}

void DBCompiler::proceed_autox_feature(fstorage* storage) {
  constexpr const char* kWhere = "DBCompiler::proceed_autox_feature";
  if (allocator_ == nullptr || type_list_.empty() || storage == nullptr) {
    ZAQLogError(u"AUTOX configuration: invalid data");
    Fail(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  size_t position = 0;
  std::string name;
  if (!FindTagEntry(type_list_, kTagAutoX, &position, &name)) return;
  position = 0;
  while (FindTagEntry(type_list_, kTagAutoX, &position, &name)) {
    ZAQLogDebug(u"Processing AUTOX file: %hs\n", name.c_str());
    zaq_sqz::FileList files(allocator_);
    unsqueeze_update_file(name, files);
    for (uint64_t i = 0; i < files.size(); ++i) {
      const zaq_sqz::FileEntry* file = files[i].get();
      const char* file_name = file->name.c_str();
      XMLTag root(allocator_);
      TEStringA error(allocator_);
      if (ParseXMLBuffer(allocator_, GetLoaderContext(), reinterpret_cast<const char*>(file->data.data()),
                         static_cast<size_t>(file->data.size()), &root, &error) != 0) {
        ZAQLogError(u"AUTOX configuration: %hs parsing failed: %hs", file_name, error.c_str());
        Fail(ZAQ_ERROR_INVALID_DATA);
      }
      if (root.name.view() != "rules") {
        ZAQLogError(u"AUTOX configuration: %hs has wrong feature xml schema: expecting features tag on root.",
                    file_name);
        Fail(ZAQ_ERROR_INVALID_DATA);
      }
      const TEStringA id_key(allocator_, "id");
      for (int32_t k = 0; k < root.children.Count(); ++k) {
        const XMLTag* rule = root.children.Get(k);
        if (rule == nullptr || rule->name.view() != "rule") continue;
        if (rule->text.empty() && rule->children.Count() == 0 && rule->single_children.first_node() == nullptr) continue;
        const TEStringA* id_text = rule->attributes.find(id_key);
        if (id_text == nullptr || id_text->empty()) {
          ZAQLogError(u"AUTOX configuration: %hs has wrong feature xml schema: missing or empty id attribute in "
                      u"feature tag.",
                      file_name);
          Fail(ZAQ_ERROR_INVALID_DATA);
        }
        uint32_t id = 0;
        try {
          std::istringstream in(std::string(id_text->view()));
          in >> std::hex >> id;
          if (in.fail()) id = 0;
        } catch (const std::exception&) {
          ZAQLogError(u"AUTOX configuration: %hs has wrong feature xml schema: id attribute has invalid value: "
                      u"'%hs'. Integer is expected.",
                      file_name, id_text->c_str());
          Fail(ZAQ_ERROR_INVALID_DATA);
        }
        const size_t text_length = static_cast<size_t>(rule->text.size());
        std::vector<uint8_t> decoded;
        try {
          decoded.resize(Base64DecodedSizeBound(text_length) + 1);
        } catch (const std::bad_alloc&) {
          Fail(ZAQ_ERROR_NO_MEMORY);
        }
        const uint64_t bytes = Base64Decode(rule->text.c_str(), text_length, decoded.data());
        compile_autox_feature(decoded.data(), static_cast<size_t>(bytes), id);
      }
    }
  }
  if (const uint32_t code = autox_->CompileTo(storage); code != 0) {
    ZAQLogError(u"%hs: something happened while compiling autox", kWhere);
    Fail(code);
  }
}

void DBCompiler::proceed_xip(fstorage_section* section, std::string_view tag) {
  constexpr const char* kWhere = "DBCompiler::proceed_xip";
  if (section == nullptr || tag.empty()) Fail(ZAQ_ERROR_INVALID_ARGUMENT);
  ZAQLogFlood(u"%hs started", kWhere);
  lists::ReputationAddressList addresses;
  size_t position = 0;
  std::string name;
  while (FindTagEntry(type_list_, tag, &position, &name)) {
    zaq_sqz::FileList files(allocator_);
    unsqueeze_update_file(name, files);
    for (uint64_t i = 0; i < files.size(); ++i) {
      const auto& data = files[i].get()->data;
      const std::string_view text(reinterpret_cast<const char*>(data.data()), static_cast<size_t>(data.size()));
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
          const std::string token(text.substr(start, end - start));
          if (!addresses.Add(token.c_str())) {
            ZAQLogWarning(u"%hs: unexpected address %hs", kWhere, token.c_str());
          }
        }
        start = end + 1;
      }
    }
  }
  const uint64_t size = addresses.Finish();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  addresses.Serialize(bytes.data(), size);
  if (fstorage_section_set_data(section, bytes.data(), size) != 0) {
    throw std::runtime_error(fstorage_error_text(section->storage));
  }
  ZAQLogFlood(u"%hs finished", kWhere);
}

void DBCompiler::proceed_ostrel(fstorage* storage) {
  if (storage == nullptr) Fail(ZAQ_ERROR_INVALID_ARGUMENT);
  ZAQLogInfo(u"Ostrel configuration");
  if (type_list_.empty()) {
    ZAQLogError(u"Ostrel configuration: wrong buffer specified");
    Fail(ZAQ_ERROR_INVALID_DATA);
  }
  size_t position = 0;
  std::string name;
  // Only the first entry counts.
  if (!FindTagEntry(type_list_, kTagCloudStamp, &position, &name)) {
    ZAQLogInfo(u"Ostrel configuration: No ostrel updates");
    return;
  }
  const std::u16string path = UpdatePath(name);
  FILE* file = std::fopen(ZAQToUtf8(path).c_str(), "rb");
  if (file == nullptr) {
    ZAQLogError(u"Ostrel configuration: can't open ostrel update file: %s", path.c_str());
    Fail(ZAQ_ERROR_DB_COMPILER);
  }
  uint8_t stamp[8] = {};
  const size_t got = std::fread(stamp, 1, sizeof(stamp), file);
  const bool failed = got < sizeof(stamp) && std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    ZAQLogError(u"Ostrel configuration: can't open ostrel update file: %s", path.c_str());
    Fail(ZAQ_ERROR_DB_COMPILER);
  }
  // A short file would leave zero bytes standing in for the stamp's missing ones.
  if (got < sizeof(stamp)) {
    ZAQLogError(u"Ostrel configuration: ostrel update file %s holds %Iu bytes, not a whole stamp", path.c_str(),
                got);
    Fail(ZAQ_ERROR_DB_COMPILER);
  }
  fstorage_section* section = fstorage_section_create(storage, kCloudBaseStampSectionId);
  if (section == nullptr) {
    ZAQLogError(u"Ostrel configuration: fstorage_section_create failed. Error: %hs", fstorage_error_text(storage));
    Fail(ZAQ_ERROR_NO_MEMORY);
  }
  if (fstorage_section_set_data(section, stamp, sizeof(stamp)) != 0) {
    ZAQLogError(u"Ostrel configuration: fstorage_set_data failed. Error: %hs", fstorage_error_text(storage));
    Fail(ZAQ_ERROR_NO_MEMORY);
  }
}

uint32_t DBCompiler::write_database_information(fstorage* storage) {
  if (storage == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  zaq_sqz::FileList files(allocator_);
  zaq_sqz::ZAQSqueezeTracer tracer;
  const std::u16string path = update_directory_ + kInformationName;
  if (zaq_sqz::UnsqueezeFile(allocator_, path.c_str(), files, &tracer) != 0 || files.empty()) {
    ZAQLogError(u"Writing database information: unsqueeze failed");
    return ZAQ_ERROR_BASE_WRITE;
  }
  fstorage_section* info = GetOrCreate(storage, kInfoTextSectionId);
  if (info == nullptr) {
    ZAQLogError(u"Writing database information: fstorage_get_section failed");
    return ZAQ_ERROR_NO_MEMORY;
  }
  const auto& text = files[0].get()->data;
  if (fstorage_section_set_data(info, text.data(), text.size()) != 0) {
    ZAQLogError(u"Writing database information: fstorage_section_set_data failed");
    return ZAQ_ERROR_BASE_WRITE;
  }
  fstorage_section* time_section = GetOrCreate(storage, kCompileTimeSectionId);
  if (time_section == nullptr) {
    ZAQLogError(u"Writing database information: fstorage_get_section failed");
    return ZAQ_ERROR_NO_MEMORY;
  }
  uint8_t now[8];
  zaq::WriteLE64(now, static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))));
  if (fstorage_section_set_data(time_section, now, sizeof(now)) != 0) {
    ZAQLogError(u"Writing database information: fstorage_section_set_data failed");
    return ZAQ_ERROR_BASE_WRITE;
  }
  return 0;
}

uint32_t DBCompiler::write_engine_version(fstorage* storage) {
  constexpr const char* kWhere = "DBCompiler::write_engine_version";
  if (FindInterface(GetLoaderContext(), kInterfaceIdEngine) == nullptr) {
    ZAQLogError(u"%hs: can't query engine plugin interface", kWhere);
    return ZAQ_ERROR_ENGINE_INIT;
  }
  vqn::VersionInfoWithBuild version;
  if (VersionHelper::GetZAQEngineVersion(GetLoaderContext(), &version) != 0) {
    ZAQLogError(u"%hs. Can't get plugins versions", "database::VersionHelper::GetZAQEngineVersion");
    ZAQLogError(u"%hs: can't get the engine version", kWhere);
    return ZAQ_ERROR_ENGINE_INIT;
  }
  return static_cast<uint32_t>(VersionHelper::SetZAQEngineVersion(allocator_, storage, version));
}

uint32_t DBCompiler::update(bool first_flag, bool second_flag, uint32_t) {
  constexpr const char* kWhere = "DBCompiler::update";
  try {
    // The folders keep "/": the "\" of the Windows form is no separator here.
    if (resolver_ == nullptr) {
      if (const uint32_t code = CreateDefaultHostSeekWrapper(GetLoaderContext(), allocator_, &resolver_); code != 0) {
        ZAQLogError(u"update failed: CreateDefaultHostSeekWrapper returned [%d]", static_cast<int>(code));
        resolver_ = nullptr;
      } else {
        owns_resolver_ = true;
      }
    }
    if (const uint32_t code = check_md5(); code != 0) {
      ZAQLogError(u"Checking md5 checksum file failed");
      Fail(code);
    }
    ZAQLogInfo(u"Loading type list");
    if (const uint32_t code = load_file(kUpdateListName, &type_list_); code != 0) {
      ZAQLogError(u"Loading type list failed");
      Fail(code);
    }
    if (!type_list_.empty() && type_list_.back() != '\n') {
      ZAQLogError(u"Wrong format of type list detected");
      Fail(ZAQ_ERROR_INVALID_DATA);
    }
    // Listed names become paths: none may leave the update folder.
    if (const uint32_t code = check_file_names(); code != 0) Fail(code);
    if (const uint32_t code = MakeDirectoryPath(allocator_, bases_directory_.c_str()); code != 0) {
      ZAQLogError(u"Makedir failed");
      Fail(code);
    }
    StorageHandle target;
    target.storage = fstorage_create(allocator_);
    if (target.storage == nullptr) Fail(ZAQ_ERROR_NO_MEMORY);
    const uint32_t project = kRuleDatabaseProjectId;
    if (fstorage_connect(target.storage, target_file_.c_str(), kTargetOpenMode, kTargetPermission, &project) != 0) {
      ZAQLogError(u"Can't connect to fstorage %s", target_file_.c_str());
      Fail(ZAQ_ERROR_BASE_READ);
    }
    fstorage* storage = target.storage;

    ZAQLogInfo(u"Starting LUA configuration");
    proceed_lua_stage(storage);
    ZAQLogInfo(u"Finish LUA configuration");
    Append(storage);

    ZAQLogInfo(u"Starting LCF configuration");
    proceed_trb(storage, first_flag, second_flag);
    ZAQLogInfo(u"Finish LCF configuration");
    Append(storage);

    ZAQLogInfo(u"Starting IMQ configuration");
    proceed_imq(storage, second_flag);
    Append(storage);
    ZAQLogInfo(u"Finish IMQ configuration");

    ZAQLogInfo(u"Starting AUTOX_FEATURE configuration");
    proceed_autox_feature(storage);
    ZAQLogInfo(u"Finish AUTOX_FEATURE configuration");
    Append(storage);

    ZAQLogInfo(u"Starting reputation configuration");
    proceed_xip(GetOrCreate(storage, kWhiteReputationSectionId), kTagWhiteAddresses);
    proceed_xip(GetOrCreate(storage, kBlackReputationSectionId), kTagBlackAddresses);
    ZAQLogInfo(u"Finish reputation configuration");
    Append(storage);

    ZAQLogInfo(u"Starting ostrel configuration");
    proceed_ostrel(storage);
    ZAQLogInfo(u"Finish ostrel configuration");

    ZAQLogInfo(u"Writing database information");
    if (const uint32_t code = write_database_information(storage); code != 0) {
      ZAQLogError(u"Writing database information failed");
      Fail(code);
    }
    ZAQLogInfo(u"Writing version information");
    if (const uint32_t code = write_engine_version(storage); code != 0) {
      ZAQLogError(u"Writing version information failed");
      Fail(code);
    }
    Append(storage);
    // Last, over everything written: the load refuses a base that no longer matches it.
    ZAQLogInfo(u"Writing the digest of the base");
    if (WriteStorageDigest(storage) != FSTORAGE_OK) {
      ZAQLogError(u"Writing the digest of the base failed: %hs", fstorage_error_text(storage));
      Fail(ZAQ_ERROR_BASE_WRITE);
    }
    Append(storage);
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"ZAQ exception in %hs:%hs.Error code:%d", kWhere, e.name(), e.code());
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc& e) {
    ZAQLogError(u"STD exception in %hs:%hs.", kWhere, e.what());
    return ZAQ_ERROR_NO_MEMORY;
  } catch (const std::exception& e) {
    ZAQLogError(u"STD exception in %hs:%hs.", kWhere, e.what());
    return ZAQ_ERROR_UNSPECIFIED;
  } catch (...) {
    ZAQLogError(u"Unknown exception in %hs", kWhere);
    return ZAQ_ERROR_UNSPECIFIED;
  }
}

uint32_t DataBaseCompile(LoaderContext* context, const ZAQAllocator* default_allocator,
                         const ZAQCheckCallbacks* callbacks, const char16_t* update_directory,
                         const char16_t* second_directory, const char16_t* base_directory,
                         const char16_t* target_file, const int flags[2], bool flag) {
  return ZAQCallGuarded("EngineInterface::DataBaseCompile", [&]() -> uint32_t {
    if (FindInterface(context, kInterfaceIdTxMorph) == nullptr) return ZAQ_ERROR_ENGINE_INIT;
    ZAQCheckCallbacks copy = callbacks != nullptr ? *callbacks : ZAQCheckCallbacks{};
    if (copy.allocator == nullptr) copy.allocator = ZAQResolveAllocator(default_allocator);
    // Destroyed on every path, also when init or update throws.
    std::unique_ptr<DBCompiler, void (*)(DBCompiler*)> compiler(
        new (copy.allocator) DBCompiler(copy.host_context, context, copy),
        [](DBCompiler* c) { ZAQDelete(c->GetAllocator(), c); });
    const DBCompilerPaths paths{update_directory, base_directory, second_directory, target_file};
    if (const uint32_t code = compiler->init(paths); code != 0) return code;
    const bool first = flags != nullptr && flags[0] != 0;
    const bool second = flags != nullptr && flags[1] != 0;
    return compiler->update(first, second, flag ? 1u : 0u);
  });
}

}  // namespace database
