// The real engine and its plug-ins through the adapter library: the bundled messages give the
// direct road's verdicts in any chunk size, versions come from the loaded libraries, one base
// loads twice at once, and nothing of the libraries stays mapped once the last base is freed
// or when a load fails.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/plugins/dll_info.h"
#include "foundation/platform/utf.h"
#include "host/cli/engine_host.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_api.h"
#include "zaq_check_paths.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> TestSettings() {
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& s : doubles::kTestSettings) named.emplace_back(s.name, s.value);
  return named;
}

// What a host reads of a verdict.
std::string Verdict(cli::CheckSession& session) {
  const ZAQCheckResult* r = session.Result();
  if (r == nullptr) return "no result";
  std::ostringstream out;
  out << r->status << " " << r->rate << " " << (r->method != nullptr ? r->method : "") << " "
      << r->quarantine;
  for (uint32_t i = 0; i < r->line_count; ++i) out << "|" << (r->lines[i] != nullptr ? r->lines[i] : "");
  const ZAQSrvCheckResult* s = session.ServiceResult();
  if (s != nullptr) {
    out << " category " << s->category;
    for (uint32_t i = 0; i < s->executed_rule_count; ++i) out << " " << s->executed_rules[i].rule_id;
  }
  return out.str();
}

std::vector<std::string> Messages() {
  std::vector<std::string> problems;
  std::vector<std::string> out;
  for (const fs::path& file : cli::CollectMessages({ZAQ_CHECK_SAMPLES_DIR}, &problems)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

// Library files that stay mapped (asked without loading them). The code-page plug-in is built
// to stay loaded with ICU, which it cannot clean up.
std::vector<std::string> StillMapped() {
  std::vector<std::string> paths = {ZAQ_CHECK_ENGINE_PATH};
  for (const auto& row : doubles::kPluginLibraryPaths) {
    if (row.library_id != kLibraryIdTxMorph) paths.emplace_back(row.path);
  }
  std::vector<std::string> mapped;
  for (const std::string& path : paths) {
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(handle);
      mapped.push_back(path);
    }
  }
  return mapped;
}

// What zaq-check prints of a verdict, also the category text.
std::string Record(cli::CheckSession& session) {
  std::string out = Verdict(session);
  const ZAQSrvCheckResult* s = session.ServiceResult();
  if (s != nullptr && s->category_text != nullptr) out += std::string(" (") + s->category_text + ")";
  return out;
}

// What the direct road reads of each message, whole.
void DirectRoad(const std::vector<std::string>& messages,
                std::string (*read)(cli::CheckSession&), std::vector<std::string>* out) {
  cli::EngineHost direct(cli::Road::kDirect);
  std::string error;
  ASSERT_TRUE(direct.Load(ZAQ_LOG_ERROR, &error, TestSettings())) << error;
  ASSERT_TRUE(direct.LoadRuleProgram(ZAQ_CHECK_RULES_DIR, &error)) << error;
  cli::CheckSession session(direct);
  ASSERT_EQ(0u, session.Open());
  for (const std::string& message : messages) {
    ASSERT_EQ(0u, session.CheckBytes(message, 65536));
    out->push_back(read(session));
  }
}

TEST(AdapterRoad, TheComponentsGiveTheDirectRoadsRecords) {
  const std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  std::vector<std::string> direct_records;
  ASSERT_NO_FATAL_FAILURE(DirectRoad(messages, Record, &direct_records));
  cli::EngineHost components;  // zaq-check's road
  ASSERT_EQ(cli::Road::kComponents, components.road());
  std::string error;
  ASSERT_TRUE(components.Load(ZAQ_LOG_ERROR, &error, TestSettings())) << error;
  ASSERT_TRUE(components.LoadRuleProgram(ZAQ_CHECK_RULES_DIR, &error)) << error;
  cli::CheckSession session(components);
  ASSERT_EQ(0u, session.Open());
  for (size_t chunk : {size_t{7}, size_t{65536}}) {
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(0u, session.CheckBytes(messages[i], chunk)) << i << " in chunks of " << chunk;
      EXPECT_EQ(direct_records[i], Record(session)) << i << " in chunks of " << chunk;
    }
  }
}

TEST(AdapterRoad, BundledMessagesGetTheDirectRoadsVerdictsInAnyChunkSize) {
  const std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  std::vector<std::string> direct_verdicts;
  ASSERT_NO_FATAL_FAILURE(DirectRoad(messages, Verdict, &direct_verdicts));
  cli::EngineHost adapter(cli::Road::kAdapter);
  std::string error;
  ASSERT_TRUE(adapter.Load(ZAQ_LOG_ERROR, &error, TestSettings())) << error;
  ASSERT_TRUE(adapter.LoadRuleProgram(ZAQ_CHECK_RULES_DIR, &error)) << error;
  cli::CheckSession session(adapter);
  ASSERT_EQ(0u, session.Open());
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(0u, session.CheckBytes(messages[i], chunk)) << i << " in chunks of " << chunk;
      EXPECT_EQ(direct_verdicts[i], Verdict(session)) << i << " in chunks of " << chunk;
    }
  }

  uint32_t major = 0, minor = 0, crfix = 0;
  EXPECT_EQ(0u, ZAQEngineGetVersion(adapter.database(), &major, &minor, &crfix, nullptr));
  EXPECT_EQ(5u, major);
  EXPECT_EQ(8u, minor);
  EXPECT_EQ(4u, crfix);
  const char* text = nullptr;
  ASSERT_EQ(0u, ZAQEngineGetPluginsVersion(adapter.database(), &text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(0u, std::string(text).rfind("5.8.4.0, 5.8.4.0, ", 0)) << text;
}

TEST(AdapterRoad, OneBaseLoadsTwiceAtOnceAndNothingStaysMappedAfterTheLastFree) {
  std::string path;
  {
    cli::EngineHost writer(cli::Road::kAdapter);
    std::string error;
    ASSERT_TRUE(writer.Load(ZAQ_LOG_ERROR, &error, TestSettings())) << error;
    ASSERT_TRUE(writer.LoadRuleProgram(ZAQ_CHECK_RULES_DIR, &error)) << error;
    // A copy outlives the host's temporary folder.
    path = (fs::temp_directory_path() / ("adapter_road_" + std::to_string(::getpid()) + ".fs")).string();
    fs::copy_file(writer.database_path(), path, fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(std::vector<std::string>{}, StillMapped());
  ASSERT_EQ(0u, ZAQEngineCreate(nullptr, nullptr, u"/tmp"));
  const std::u16string wide = ZAQToUtf16(path);
  const std::u16string libraries = ZAQToUtf16(ZAQ_CHECK_LIBRARY_DIR);
  ZAQDataBaseImpl* first = nullptr;
  ZAQDataBaseImpl* second = nullptr;
  ASSERT_EQ(0u, ZAQDataBaseLoad(nullptr, wide.c_str(), libraries.c_str(), &first));
  ASSERT_EQ(0u, ZAQDataBaseLoad(nullptr, wide.c_str(), libraries.c_str(), &second));
  ASSERT_NE(first, second);
  const std::string gtube = "Subject: t\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
  for (ZAQDataBaseImpl* database : {first, second}) {
    ZAQSessionImpl* session = nullptr;
    ASSERT_EQ(0u, ZAQSessionCreate(database, nullptr, &session));
    ZAQCheckConfig config = cli::DefaultCheckConfig();
    ASSERT_EQ(0u, ZAQCheck(nullptr, gtube.data(), static_cast<uint32_t>(gtube.size()), 1, session,
                           &config, nullptr, nullptr));
    ZAQCheckResult* result = nullptr;
    ASSERT_EQ(0u, ZAQGetResult(session, &result));
    EXPECT_EQ(5, result->status);
    EXPECT_EQ(0u, ZAQSessionDestroy(session));
  }
  ZAQDataBaseFree(first);
  EXPECT_FALSE(StillMapped().empty());
  // The file's own description finds the libraries without a folder given.
  ZAQDataBaseInfo info{};
  EXPECT_EQ(0u, ZAQGetDBFileInfo(wide.c_str(), &info));
  ZAQDataBaseFree(second);
  EXPECT_EQ(std::vector<std::string>{}, StillMapped());

  // A plug-in that must report another version: the engine loaded for it goes again.
  zaq_adapter::PluginDescription description;
  zaq_adapter::ReadPluginsInformationFromFStorage(nullptr, wide.c_str(), description);
  for (size_t i = 0; i < description.size(); ++i) {
    auto* items = description[i].GetDllInfo();
    vqn::ZaqDllInfoItem id;
    if (items == nullptr || !zaq_adapter::FindLibraryIdItem(*items, id) ||
        id.GetLibraryId()->GetChoice() != kLibraryIdTxMorph) {
      continue;
    }
    for (size_t k = 0; k < items->size(); ++k) {
      if (uint32_t* crfix = (*items)[k].GetLoaderCrFixVersion()) *crfix = 5;
    }
  }
  zaq_adapter::SavePluginsInformationToFStorage(nullptr, wide.c_str(), description);
  ZAQDataBaseImpl* refused = nullptr;
  EXPECT_EQ(28u, ZAQDataBaseLoad(nullptr, wide.c_str(), libraries.c_str(), &refused));
  EXPECT_EQ(nullptr, refused);
  EXPECT_EQ(std::vector<std::string>{}, StillMapped());
  ZAQEngineDestroy();
  fs::remove(path);
}

// Rule programs that make the session's set-up fail: the host gets the code and nothing of
// the half-made session is left behind (the leak checker sees what stays).
TEST(AdapterRoad, RulesThatFailTheSetUpLeaveNothingBehind) {
  struct Case {
    const char* what;
    const char* rules;
    uint32_t code;
  };
  const Case cases[] = {
      {"an error at load", "error('refused at load')\n", 7},
      {"PreprocessDNS raises", "function PreprocessDNS() error('refused') end\nfunction Interpret() end\n", 29},
      {"PreprocessDNS never returns", "function PreprocessDNS() while true do end end\nfunction Interpret() end\n", 36},
  };
  const fs::path dir = fs::temp_directory_path() / ("adapter_road_rules_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(fs::path(ZAQ_CHECK_RULES_DIR) / "config.lua", dir / "config.lua",
                fs::copy_options::overwrite_existing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "rules.lua", std::ios::binary | std::ios::trunc) << c.rules;
    cli::EngineHost adapter(cli::Road::kAdapter);
    std::string error;
    ASSERT_TRUE(adapter.Load(ZAQ_LOG_ERROR, &error, TestSettings())) << error;
    ASSERT_TRUE(adapter.LoadRuleProgram(dir.string(), &error)) << error;
    ZAQSessionImpl* session = nullptr;
    EXPECT_EQ(c.code, ZAQSessionCreate(adapter.database(), nullptr, &session));
    EXPECT_EQ(nullptr, session);
  }
  fs::remove_all(dir);
}

// The envelope a host gives reaches the rules alike on each road: the components convert
// their own record, the flat functions and the engine interface take the engine's.
TEST(AdapterRoad, TheEnvelopeReachesTheRulesOnEveryRoad) {
  const fs::path folder =
      fs::temp_directory_path() / ("adapter_road_envelope_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::copy_file(fs::path(ZAQ_CHECK_RULES_DIR) / "config.lua", folder / "config.lua",
                fs::copy_options::overwrite_existing);
  std::ofstream(folder / "rules.lua") << R"(
function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
function Interpret(api)
  api:SetRegister(16, 6)
  local e = api:GetEnvelope()
  local text = "none"
  if e then
    local a = e.client_address
    text = string.format("%d.%d.%d.%d/%d ", a.p1, a.p2, a.p3, a.p4, a.mask) ..
           string.gsub(e.client_address_v6.p, ".", function(c) return string.format("%02x", string.byte(c)) end) ..
           " " .. tostring(e.helo_name) .. " <" .. tostring(e.mail_from) .. "> " ..
           table.concat(e.recipients or {}, ",")
  end
  api:GetHeaders(0):AddHeader("X-Quorvane-Envelope", text)
end
)";
  cli::MessageEnvelope v4;
  v4.client_ip = "192.0.2.7";
  v4.helo = "helo.example";
  v4.mail_from = "";
  v4.recipients = {"one@example.org", "two@example.org"};
  cli::MessageEnvelope v6;
  v6.client_ip = "2001:db8::25";
  const std::string message = "Subject: t\r\n\r\nbody\r\n";
  for (const cli::Road road : {cli::Road::kComponents, cli::Road::kAdapter, cli::Road::kDirect}) {
    SCOPED_TRACE(static_cast<int>(road));
    cli::EngineHost host(road);
    std::string error;
    ASSERT_TRUE(host.Load(ZAQ_LOG_ERROR, &error, TestSettings())) << error;
    ASSERT_TRUE(host.LoadRuleProgram(folder.string(), &error)) << error;
    cli::CheckSession session(host);
    ASSERT_EQ(0u, session.Open());
    auto line = [&session]() -> std::string {
      const ZAQCheckResult* r = session.Result();
      return r != nullptr && r->line_count == 1 && r->lines[0] != nullptr ? r->lines[0] : "no line";
    };
    ASSERT_EQ(0u, session.CheckBytes(message, 5));
    EXPECT_EQ("Envelope: none", line());
    session.SetEnvelope(v4);
    ASSERT_EQ(0u, session.CheckBytes(message, 5));
    EXPECT_EQ("Envelope: 192.0.2.7/0  helo.example <> one@example.org,two@example.org", line());
    session.SetEnvelope(v6);
    ASSERT_EQ(0u, session.CheckBytes(message, 5));
    EXPECT_EQ("Envelope: 0.0.0.0/0 20010db8 nil <nil> ", line());
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
