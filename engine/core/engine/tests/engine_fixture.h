// The engine loaded through the loader with the plug-ins of its library table, a rule
// database written from Lua sources, one session and streamed checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/core/database/rule_database_writer.h"
#include "engine_test_paths.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"

namespace engine_test {

namespace fs = std::filesystem;

// The engine's log lines, from every thread.
inline std::mutex g_log_mutex;
inline std::vector<std::string> g_log;

inline void CaptureLog(uint32_t, const char16_t* text, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(ZAQToUtf8(std::u16string_view(text, length)));
}

inline bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return std::any_of(g_log.begin(), g_log.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

inline const char kConfigChunk[] = R"(
OptionsDefault = {
  { id = 1, key = "StatusRegister", default = 6, min = 0, max = 100, default_str = "" },
  { id = 2, key = "SpamRate", default = 50, min = 0, max = 100, default_str = "50" },
  { id = 3, key = "Mode", default = 0, min = 0, max = 2, default_str = "off" },
}
RBLS = {
  { list_type = 1, { zone = "bl.example.test", weight = 40 } },
  { list_type = 2, { zone = "uri.example.test", weight = 30 } },
}
)";

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Real messages: the bundled samples, else messages that the test machine carries.
inline std::vector<fs::path> SampleMessages() {
  std::vector<fs::path> found;
  for (const char* dir : {ZAQ_TEST_SAMPLES_DIR, "/usr/lib/python3.11/test/test_email/data"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".eml" || name.rfind("msg_", 0) == 0) {
        found.push_back(entry.path());
      }
    }
    if (!found.empty()) break;
  }
  std::sort(found.begin(), found.end());
  return found;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zaq_engine_road_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    host::LoaderContextSettings settings;
    settings.log_level = log_level_;
    settings.log_callback = CaptureLog;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    for (const auto& setting : doubles::kTestSettings) settings.named.push_back({setting.name, setting.value});
    settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_TEST_ENGINE_PATH)});
    settings.kwy_map_file = kwy_map_file_;
    settings.kwy2_map_file = kwy2_map_file_;
    if (with_service_directory_) {
      fs::create_directories(ServiceDirectory());
      settings.service_directory = ZAQToUtf16(ServiceDirectory().string());
    }
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(16));
    engine_ = FindInterfaceAs<EngineInterface>(context_.get(), kInterfaceIdEngine);
    ASSERT_NE(engine_, nullptr);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      for (const std::string& line : g_log) std::fprintf(stderr, "engine log: %s\n", line.c_str());
    }
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    if (session_ != nullptr) {
      EXPECT_EQ(engine_->SessionDestroy(session_), 0u);
    }
    if (cell_.object != nullptr) engine_->DataBaseFree(&cell_);
    context_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string WriteBase(const std::string& rules,
                        vqn::VersionInfoWithBuild version = {5, 8, 4, 0}) {
    database::RuleDatabaseSource source;
    source.chunks = {{"config", config_chunk_}, {"rules", rules}};
    source.version = version;
    source.cloud_stamp = std::string(8, '\0');
    source.sections = sections_;
    if (with_filtration_data_) source.filtration_context = context_.get();
    std::string path = (dir_ / "base.fs").string();
    std::string error;
    EXPECT_EQ(database::WriteRuleDatabase(path, source, &error), 0u) << error;
    return path;
  }

  uint32_t Load(const std::string& path) {
    ZAQDataBaseImpl* handle = &cell_;
    return engine_->DataBaseLoad(nullptr, ZAQToUtf16(path).c_str(), &handle);
  }

  void OpenSession(const std::string& rules) {
    ASSERT_EQ(Load(WriteBase(rules)), 0u);
    ASSERT_EQ(engine_->SessionCreate(&cell_, nullptr, &session_), 0u);
  }

  // Streams the message in chunks of the given size.
  uint32_t Stream(const std::string& message, size_t chunk,
                  const ZAQFilterCheckOptions* options = nullptr) {
    size_t first = std::min(chunk, message.size());
    uint32_t code = engine_->Check(&envelope_, message.data(), static_cast<uint32_t>(first),
                                   first == message.size(), session_, &config_, options, nullptr);
    for (size_t at = first; code == 0 && at < message.size(); at += chunk) {
      size_t n = std::min(chunk, message.size() - at);
      code = engine_->CheckNext(message.data() + at, static_cast<uint32_t>(n),
                                at + n == message.size(), session_);
    }
    return code;
  }

  ZAQCheckResult* Result() {
    ZAQCheckResult* result = nullptr;
    EXPECT_EQ(engine_->GetResult(session_, &result), 0u);
    return result;
  }

  std::vector<std::string> Lines() {
    ZAQCheckResult* r = Result();
    std::vector<std::string> lines(r->lines, r->lines + r->line_count);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  fs::path ServiceDirectory() const { return dir_ / "service"; }

  fs::path dir_;
  // Set before SetUp: the context names a service directory of the test's own.
  bool with_service_directory_ = false;
  // Set before SetUp: the engine's log threshold.
  int32_t log_level_ = 4;
  // Set before SetUp: the hash-lookup map files the context names (empty: none).
  std::u16string kwy_map_file_;
  std::u16string kwy2_map_file_;
  // Whether the bases WriteBase writes carry a (empty) filtration database.
  bool with_filtration_data_ = true;
  // Further sections of the bases WriteBase writes.
  std::vector<std::pair<uint32_t, std::string>> sections_;
  std::string config_chunk_ = kConfigChunk;
  host::LoaderContextOwner context_;
  EngineInterface* engine_ = nullptr;
  ZAQDataBaseImpl cell_{};
  ZAQSessionImpl* session_ = nullptr;
  ZAQEnvelope envelope_{};
  ZAQCheckConfig config_{};
};

}  // namespace engine_test
