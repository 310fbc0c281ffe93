// A session of the engine's session layer on a rule database written from Lua sources, the
// cloud update service's objects in a folder of the test's own, and a publisher in another
// process to serve cloud bases there. The includer defines ZAQ_TEST_ENGINE_PATH.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/core/session/engine_session.h"
#include "engine/core/version/version_helper.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "publisher_harness.h"
#include "temp_dir.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"
#include "zaq/settings.h"

namespace session_bases_test {

inline constexpr char kConfig[] =
    "OptionsDefault = { { id = 1, key = 'a', default = 3, min = 0, max = 9, default_str = '' } }\n"
    "RBLS = {}\n";
inline constexpr char kRules[] = "function PreprocessDNS(ctx) end\nfunction Interpret(ctx) end\n";

class CloudBasesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.File("objects");
    host::LoaderContextSettings settings;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_TEST_ENGINE_PATH)});
    for (const auto& setting : doubles::kTestSettings) settings.named.push_back({setting.name, setting.value});
    settings.named.push_back({ZAQ_SETTING_RUNTIME_FOLDER, folder_});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    for (int32_t id : {8, 1, 2, 4, 3, 16}) ASSERT_TRUE(context_.Load(id)) << id;
    ASSERT_EQ(database::VersionHelper::GetZAQEngineVersion(context_.get(), &running_), 0);
  }

  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(engine::SessionDestroy(context_.get(), session_), 0u);
    }
    if (db_ != nullptr) {
      db_->Close();
      ZAQDelete(ZAQDefaultAllocator(), db_);
    }
    publisher_.Stop();
    context_.reset();
  }

  // A storage file: a cloud base with its own rules section, or without one; no filtration
  // database in it.
  std::string WriteBase(const std::string& name, std::optional<std::string> stamp,
                        std::optional<std::string> rules_section = std::nullopt,
                        std::optional<vqn::VersionInfoWithBuild> version = std::nullopt,
                        bool filtration_data = false) {
    database::RuleDatabaseSource source;
    source.chunks = {{"config", kConfig}, {"rules", rules_}};
    source.cloud_stamp = stamp;
    source.rules_section = rules_section;
    source.version = version.value_or(running_);
    if (filtration_data) source.filtration_context = context_.get();
    std::string error;
    EXPECT_EQ(database::WriteRuleDatabase(dir_.File(name), source, &error), 0u) << error;
    return dir_.File(name);
  }

  // A session's rule database: with the (empty) filtration database its content filter opens.
  std::string WriteRuleBase(const std::string& name, std::optional<std::string> stamp) {
    return WriteBase(name, std::move(stamp), std::nullopt, std::nullopt, true);
  }

  static std::string Stamp(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

  engine::Session* MakeSession(const std::optional<std::string>& stamp) {
    db_ = new (ZAQDefaultAllocator()) database::Database(context_.get(), ZAQDefaultAllocator());
    EXPECT_EQ(db_->OpenFile(ZAQToUtf16(WriteRuleBase("rules.fs", stamp)).c_str()), 0u);
    cell_.object = db_;
    EXPECT_EQ(engine::SessionCreate(context_.get(), &cell_, nullptr, &session_), 0u);
    return engine::SessionOf(session_);
  }

  static engine::OstrelSessionContext* Bases(engine::Session* s) {
    return static_cast<engine::OstrelSessionContext*>(s->ostrel_context);
  }

  // The rules chunk of the bases WriteBase writes.
  std::string rules_ = kRules;
  TempDir dir_;
  std::string folder_;
  host::LoaderContextOwner context_;
  vqn::VersionInfoWithBuild running_;
  database::Database* db_ = nullptr;
  ZAQDataBaseImpl cell_{};
  ZAQSessionImpl* session_ = nullptr;
  FakePublisher publisher_;
};

}  // namespace session_bases_test
