// The command-line host's side of the engine: the engine library loaded through the loader
// with the plug-ins of its library table, a rule database (the caller's file, or one written
// from a rule program's Lua sources into a temporary folder), and sessions that check whole
// messages by streaming them in chunks. zaq-check and the throughput benchmark stand on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/loader/loader_context.h"
#include "zaq/check_config.h"
#include "zaq/engine_interface.h"

namespace cli {

// The word for a verdict code of ZAQCheckResult::status.
const char* VerdictWord(int32_t status);

// The .eml files named: a file as it is, a folder as its .eml files in name order (not
// descending). Names that are neither, and folders without one, go to problems.
std::vector<std::filesystem::path> CollectMessages(const std::vector<std::string>& names,
                                                   std::vector<std::string>* problems);

class EngineHost {
 public:
  EngineHost() = default;
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  // Frees the database, destroys the loader context (unloading the libraries) and removes
  // the temporary folder. Sessions must be gone first.
  ~EngineHost();

  // Loads the engine and its plug-ins and finds its interface, the named settings in the
  // loader context. False with *error set.
  bool Load(int32_t log_level, std::string* error,
            const std::vector<std::pair<std::string, std::string>>& settings = {});

  // Loads the rule database file. False with *error set (the engine's code in it).
  bool LoadDatabase(const std::string& path, std::string* error);
  // Writes a rule database from <rules_dir>/config.lua (the configuration chunk) and
  // <rules_dir>/rules.lua into a temporary folder, stamped with the running engine's version,
  // and loads it. False with *error set.
  bool LoadRuleProgram(const std::string& rules_dir, std::string* error);

  EngineInterface* engine() const { return engine_; }
  const ZAQDataBaseImpl* database() const { return database_cell_.object != nullptr ? &database_cell_ : nullptr; }

 private:
  host::LoaderContextOwner context_;
  EngineInterface* engine_ = nullptr;
  ZAQDataBaseImpl database_cell_{};
  std::filesystem::path temp_dir_;
};

// The check configuration the command-line host uses: the plain-text and HTML readers on,
// the network checks off, a time limit on the rules.
ZAQCheckConfig DefaultCheckConfig();

// One session of a loaded engine and database.
class CheckSession {
 public:
  explicit CheckSession(const EngineHost& host) : host_(host) {}
  CheckSession(const CheckSession&) = delete;
  CheckSession& operator=(const CheckSession&) = delete;
  ~CheckSession();

  // 0 or the engine's code.
  uint32_t Open();
  // Checks one message held in memory, handing it over in chunks of chunk_size bytes
  // (at least 1): 0 or the engine's code.
  uint32_t CheckBytes(std::string_view message, size_t chunk_size);
  // Checks a file read in chunks of chunk_size bytes: 0, the engine's code, or
  // kReadFailure with *error set when the file cannot be read.
  uint32_t CheckFile(const std::filesystem::path& file, size_t chunk_size, std::string* error);

  // The records of the last check (the session's); null when the engine gives none.
  ZAQCheckResult* Result() const;
  ZAQSrvCheckResult* ServiceResult() const;

  static constexpr uint32_t kReadFailure = 0xFFFFFFFFu;

 private:
  const EngineHost& host_;
  ZAQSessionImpl* session_ = nullptr;
  ZAQCheckConfig config_ = DefaultCheckConfig();
};

}  // namespace cli
