// Writes a rule database from Lua sources: the sections the engine's Database reads, laid
// out as the database compiler lays them, without an update folder. The tests make their
// bases with it, and the command-line host its base of a rule program folder (--rules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cloud/vqn/version_info.h"

struct fstorage;
struct lua_State;
struct LoaderContext;

namespace database {

struct RuleDatabaseSource {
  // Lua sources compiled in order into sections 0x15E0010+i with the index 0x15E0000; the
  // first is the configuration chunk (OptionsDefault, RBLS). Pairs {chunk name, source}.
  std::vector<std::pair<std::string, std::string>> chunks;
  std::optional<std::string> rules_section;  // source of section 0x800000, chunk name "vondrel_rules.lua"
  std::string info_text;                     // section 0x400040; empty: a default text with today's date and a token 9 timestamp
  vqn::VersionInfoWithBuild version{5, 8, 4, 0};  // section 0x400041
  std::optional<std::string> cloud_stamp;    // section 0x5F0000 bytes (8 in a good base)
  bool write_version = true;
  // Further sections as {id, bytes} (reputation lists, ...), written last.
  std::vector<std::pair<uint32_t, std::string>> sections;
  // The loader context whose filtration plug-in writes the base's filtration database: the
  // XML sources below compiled as an update's "cfb " container is, or without sources an empty
  // database (created, saved final and closed through the plug-in). Null: the base has no
  // filtration data, and the engine makes no session over it.
  LoaderContext* filtration_context = nullptr;
  std::vector<std::pair<std::string, std::string>> filtration_sources;  // {name, XML text}
};

// 0, or an engine error code with *error set to a readable message (a Lua syntax error names
// the chunk and line, a filtration source its name, line and column; 28 when the filtration
// context has no filtration interface, 12 when the plug-in cannot write its database or a
// source does not compile). error may be null.
uint32_t WriteRuleDatabase(const char16_t* path, const RuleDatabaseSource& source, std::string* error);
uint32_t WriteRuleDatabase(const std::string& utf8_path, const RuleDatabaseSource& source,
                           std::string* error);

// The information text the writer stores when none is given, for the moment `now` (seconds
// since 1970): token 6 the local date dd.mm.yy, token 7 the local time hh:mm:ss, token 9 now.
std::string DefaultInfoText(int64_t now);

// Compiles Lua source into a binary chunk stored as section `section_id` (replacing its
// contents) and leaves the compiled function on the stack: 0; 29 when the source does not
// compile (the Lua message in *lua_error when given); 5 when the dump cannot be stored.
// Throws ZAQErrorException 5 when there is no storage or id, or the section cannot be made.
uint32_t compile_lua_to_fs(fstorage* storage, uint32_t section_id, lua_State* state, const char* data,
                           size_t size, const char* chunk_name, std::string* lua_error = nullptr);
// The same, then runs the chunk protected so that its globals land in the state: 29 when it
// fails.
uint32_t compile_lua_to_fs_with_pcall(fstorage* storage, uint32_t section_id, lua_State* state,
                                      const char* data, size_t size, const char* chunk_name,
                                      std::string* lua_error = nullptr);

}  // namespace database
