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

#include "host/cli/message_envelope.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"
#include "host/loader/loader_context.h"
#include "zaq/check_config.h"
#include "zaq/engine_interface.h"
#include "zaq/envelope.h"
#include "zaq/obx/engine.h"
#include "zaq/obx/session.h"

namespace cli {

// The word for a verdict code of ZAQCheckResult::status.
const char* VerdictWord(int32_t status);

// The .eml files named: a file as it is, a folder as its .eml files in name order (not
// descending). Names that are neither, and folders without one, go to problems.
std::vector<std::filesystem::path> CollectMessages(const std::vector<std::string>& names,
                                                   std::vector<std::string>* problems);

// How the host reaches the engine: through the adapter module's components, as a mail server
// does (the flat functions run beneath them); through the adapter's flat functions; or
// straight through the engine interface of a loader context of its own.
enum class Road { kComponents, kAdapter, kDirect };

class EngineHost {
 public:
  explicit EngineHost(Road road = Road::kComponents) : road_(road) {}
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  // Frees the database, destroys the loader context (unloading the libraries) and removes
  // the temporary folder. Sessions must be gone first.
  ~EngineHost();

  // Direct road: loads the engine and its plug-ins and finds its interface, the named
  // settings in the loader context. Adapter road: creates the adapter's engine with a
  // service folder of its own, the named settings handed over by the host's environment
  // service. False with *error set.
  bool Load(int32_t log_level, std::string* error,
            const std::vector<std::pair<std::string, std::string>>& settings = {});
  // Components road: the tracer neither shows nor keeps the engine's lines (a benchmark
  // measures the engine, not the terminal). Call before Load.
  void DropTraceLines() { drop_trace_lines_ = true; }

  // Loads the rule database file (through the adapter: with the plug-ins its description
  // names, from the build's library folder). False with *error set (the engine's code in it).
  bool LoadDatabase(const std::string& path, std::string* error);
  // Compiles an update folder into a rule database in the temporary folder. Adapter roads:
  // through the adapter's compiler component, into the build's plug-in folder (the base
  // gets the plug-in description of the update's plug-in list); the component ends the
  // adapter's process state, so call it before Load. Direct road: through the engine's
  // DataBaseCompile in a loader context of its own. *path is the new file. False with *error
  // set (the code in it).
  bool CompileUpdate(const std::string& update_dir, std::string* path, std::string* error,
                     const std::vector<std::pair<std::string, std::string>>& settings = {});
  // Writes a rule database from <rules_dir>/config.lua (the configuration chunk) and
  // <rules_dir>/rules.lua into a temporary folder, stamped with the running engine's version,
  // and loads it. False with *error set.
  bool LoadRuleProgram(const std::string& rules_dir, std::string* error);

  Road road() const { return road_; }
  // The rule database file loaded last (empty before).
  const std::string& database_path() const { return database_path_; }
  // Direct road only.
  EngineInterface* engine() const { return engine_; }
  // The database handle of the flat and direct roads (null on the components road).
  const ZAQDataBaseImpl* database() const {
    if (road_ == Road::kAdapter) return adapter_database_;
    return database_cell_.object != nullptr ? &database_cell_ : nullptr;
  }
  // Components road only: the database component (null before a load).
  zaq_engine::zaq_engine580::IZAQDataBase* database_component() const {
    return database_component_;
  }

 private:
  bool MakeTempDir(std::string* error);
  bool LoadComponents(const std::vector<std::pair<std::string, std::string>>& named,
                      std::string* error);
  bool CompileThroughCompiler(const std::string& update_dir, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& settings,
                              std::string* error);

  Road road_;
  host::LoaderContextOwner context_;
  EngineInterface* engine_ = nullptr;
  ZAQDataBaseImpl database_cell_{};
  ZAQDataBaseImpl* adapter_database_ = nullptr;
  bool adapter_created_ = false;
  host::StandardServices services_;
  bool drop_trace_lines_ = false;
  host::ComponentModule module_;
  zaq_engine::IZAQEngine* engine_component_ = nullptr;
  zaq_engine::zaq_engine580::IZAQDataBase* database_component_ = nullptr;
  std::filesystem::path temp_dir_;
  std::string database_path_;
};

// The plug-in description of the build's libraries (ids 1, 2, 3, 4, 8 and 16, loader 5.8.4)
// written into a rule database file: 0, or the code of the writer.
uint32_t WriteBuildPluginDescription(const std::string& base_path, std::string* error);

// The check configuration the command-line host uses: the plain-text and HTML readers on,
// the network checks off, a time limit on the rules.
ZAQCheckConfig DefaultCheckConfig();
// zaq-check's configuration, a mail server's with every local check on: the above with the
// image check, SPF, DNS, the DNSBL and SURBL checks with their default lists and a DNS
// time-out; the cloud checks stay off.
ZAQCheckConfig MailServerCheckConfig();
// Whether the configuration asks the DNS servers anything (SPF, DNS, DNSBL or SURBL).
bool UsesDns(const ZAQCheckConfig& config);
// Sets the field of the check configuration named as in ZAQCheckConfig to a decimal value:
// false, with *error set, for an unknown name or a value out of the field's range.
bool SetCheckConfigField(ZAQCheckConfig* config, const std::string& name, const std::string& value,
                         std::string* error);

// One session of a loaded engine and database.
class CheckSession {
 public:
  explicit CheckSession(const EngineHost& host, const ZAQCheckConfig& config = DefaultCheckConfig())
      : host_(host),
        adapter_(host.road() == Road::kAdapter),
        components_(host.road() == Road::kComponents),
        config_(config) {}
  CheckSession(const CheckSession&) = delete;
  CheckSession& operator=(const CheckSession&) = delete;
  ~CheckSession();

  // 0 or the engine's code.
  uint32_t Open();
  // The envelope fields the mail server gave; each one left unset is taken from every
  // message checked after this (its first hop), and without any the check has no envelope.
  void SetEnvelope(MessageEnvelope given) { given_envelope_ = std::move(given); }
  // The envelope of the last check (empty when it had none).
  const MessageEnvelope& LastEnvelope() const { return envelope_; }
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
  // The envelope records of a message whose header is in head.
  void PrepareEnvelope(std::string_view head);
  uint32_t First(const char* data, uint32_t size, bool last);
  uint32_t Next(const char* data, uint32_t size, bool last);

  const EngineHost& host_;
  const bool adapter_;
  const bool components_;
  ZAQSessionImpl* session_ = nullptr;
  ZAQCheckConfig config_;
  // The envelope of the current message and the records of it each road takes; they stay
  // as they are until the next check, since the engine keeps them for the message.
  MessageEnvelope given_envelope_;
  MessageEnvelope envelope_;
  std::vector<const char*> recipient_views_;
  bool has_envelope_ = false;
  ZAQEnvelope engine_envelope_{};
  zaq_engine::Envelope component_envelope_{};
  // Components road: the session component, its request, and the host records of the last
  // check with the plain views of them that Result and ServiceResult give.
  zaq_engine::IZAQSession* component_ = nullptr;
  zaq_engine::CheckParams params_;
  mutable zaq_engine::SessionResult host_result_;
  mutable zaq_engine::ServiceResult host_service_;
  mutable std::vector<char*> line_views_;
  mutable std::vector<ZAQExecutedRule> rule_views_;
  mutable ZAQCheckResult result_view_{};
  mutable ZAQSrvCheckResult service_view_{};
};

}  // namespace cli
