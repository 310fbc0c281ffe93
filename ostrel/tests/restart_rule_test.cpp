// The restart answer over a stand-in heartbeat and data manager, and over a rule database
// file whose version record the engine's writer made.
#include "ostrel/restart_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/database/rule_database_writer.h"
#include "engine/core/version/version_helper.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using vqn::VersionInfoWithBuild;

// Both answers are plain fields, so a table row can set the stop flag and the age of the beats
// independently of each other.
class StubHeartBeat : public ostrel::IHeartBeat {
 public:
  uint32_t Init(const char16_t*) override { return 0; }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t Beat(uint32_t) override { return 0; }
  bool IsDead() override { return dead; }
  bool IsStopFlagSet() override { return stop; }
  bool dead = false;
  bool stop = false;
};

class StubManager : public ostrel::IDbHandler {
 public:
  uint32_t OnCompileComplete(const ostrel::BaseDescriptor&, const ostrel::BaseDescriptor&) override {
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, const char16_t*, ostrel::IChannel*,
                ostrel::IServerBasesHandler*, ostrel::IHeartBeat*) override {
    return 0;
  }
  // Clears the out pointer and returns a non-zero code, so a caller that checks either one sees
  // that there is no processor.
  uint32_t GetCommandProcessor(ostrel::IRunnable** out) override {
    *out = nullptr;
    return 1;
  }
  VersionInfoWithBuild GetEngineVersion() override { return kept; }
  VersionInfoWithBuild kept{5, 8, 4, 100};
};

// The version readers below are free functions with no argument for test data, so they answer from
// these globals. The table loop sets g_file and g_file_answer again for each row; g_running keeps
// its value.
VersionInfoWithBuild g_running{5, 8, 4, 100};
VersionInfoWithBuild g_file{5, 8, 4, 100};
int g_file_answer = 0;

int Running(const LoaderContext*, VersionInfoWithBuild* v) {
  *v = g_running;
  return 0;
}
int NoRunning(const LoaderContext*, VersionInfoWithBuild*) { return 1; }
// Writes the version even when the answer is an error. The row with answer 4 therefore has
// matching versions, and its code 28 can come only from the answer.
int File(const ZAQAllocator*, const char16_t*, VersionInfoWithBuild* v) {
  *v = g_file;
  return g_file_answer;
}

TEST(RestartRuleTest, AnswersByFlagBeatsAndVersions) {
  struct Case {
    const char* label;
    bool stop, dead;
    VersionInfoWithBuild kept, file;
    int file_answer;
    bool running_readable;
    uint32_t code;
    bool need;
    const char16_t* message;
  };
  const VersionInfoWithBuild same{5, 8, 4, 100};
  // The rows differ from "all equal" in what they test. The stop row also has old beats, so its
  // message shows that the stop flag is reported first. In "build only differs", 101 against 100
  // asks for a restart although the logged text shows 5.8.4 on both sides.
  const Case cases[] = {
      {"all equal", false, false, same, same, 0, true, 0, false, nullptr},
      {"stop flag", true, true, same, same, 0, true, 0, true, u"stop flag set"},
      {"old beats", false, true, same, same, 0, true, 0, true, u"beats are old"},
      {"build only differs", false, false, {5, 8, 4, 101}, same, 0, true, 0, true,
       u"Current ostrel version:5.8.4. Version from compiler:5.8.4"},
      {"no key 17", false, false, {0, 0, 0, 0}, same, 0, true, 0, true,
       u"Version from compiler:0.0.0"},
      {"database of another version", false, false, same, {5, 9, 0, 1}, 0, true, 0, true,
       u"Version from base:5.9.0"},
      {"database unreadable", false, false, same, same, 4, true, 28, false,
       u"Ostrel is not initialized correctly"},
      {"engine unreadable", false, false, same, same, 0, false, 28, false,
       u"Ostrel is not initialized correctly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StubHeartBeat heartbeat;
    heartbeat.stop = c.stop;
    heartbeat.dead = c.dead;
    StubManager manager;
    manager.kept = c.kept;
    g_file = c.file;
    g_file_answer = c.file_answer;
    LogCapture log(ZAQ_LOG_DEBUG);
    // Starts as the opposite of the expected value, so a call that leaves it unwritten fails the
    // row.
    bool need = !c.need;
    ostrel::RestartSources sources{c.running_readable ? &Running : &NoRunning, &File};
    EXPECT_EQ(ostrel::NeedRestart(&heartbeat, &manager, nullptr, nullptr, u"rules.db", &need,
                                  sources),
              c.code);
    EXPECT_EQ(need, c.need);
    // A row without a message passes here whatever was logged; the others need one line that
    // contains their text.
    bool found = c.message == nullptr;
    for (const auto& line : log.lines()) {
      found |= c.message != nullptr && line.text.find(c.message) != std::u16string::npos;
    }
    EXPECT_TRUE(found);
  }
  // Starts true, so the check below proves that the refused call with null pointers clears the
  // flag itself.
  bool need = true;
  EXPECT_EQ(ostrel::NeedRestart(nullptr, nullptr, nullptr, nullptr, u"x", &need), 31u);
  EXPECT_FALSE(need);
}

TEST(RestartRuleTest, DatabaseFileVersionIsReadFromItsRecord) {
  TempDir dir;
  database::RuleDatabaseSource source;
  // No version is set here, so the one read back comes from the writer itself.
  source.chunks = {{"config", "OptionsDefault = {}\nRBLS = {}\n"}};
  std::string error;
  const std::string path = dir.File("rules.db");
  ASSERT_EQ(database::WriteRuleDatabase(path, source, &error), 0u) << error;
  std::u16string wide = ZAQToUtf16(path);
  VersionInfoWithBuild version;
  EXPECT_EQ(database::VersionHelper::GetZAQEngineVersion(ZAQDefaultAllocator(), wide.c_str(),
                                                         &version),
            0);
  // Only a non-zero major is required, which keeps the test valid when the engine's version number
  // changes.
  EXPECT_NE(version.VersionMajor, 0u);
  std::u16string missing = ZAQToUtf16(dir.File("missing.db"));
  EXPECT_EQ(database::VersionHelper::GetZAQEngineVersion(ZAQDefaultAllocator(), missing.c_str(),
                                                         &version),
            4);
  // The path is still the missing file, so 1 instead of 4 shows that the null allocator is
  // reported ahead of the file.
  EXPECT_EQ(database::VersionHelper::GetZAQEngineVersion(nullptr, missing.c_str(), &version), 1);
}

}  // namespace
