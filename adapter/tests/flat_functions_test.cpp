// The flat functions over the engine double: the process functions, the call frame's
// refusals and log lines, the log level reaching the interfaces, the authentication results,
// the overall plug-in version text and the database load's failures.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "adapter/flat/process_state.h"
#include "adapter/plugins/dll_info.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tests/doubles/engine_double_control.h"
#include "zaq/engine_api.h"

namespace {

struct EngineDouble {
  EngineDouble() {
    handle = ::dlopen(ZAQ_ENGINE_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    reset = reinterpret_cast<EngineDoubleResetFn>(::dlsym(handle, "EngineDoubleReset"));
    set_code = reinterpret_cast<EngineDoubleSetCodeFn>(::dlsym(handle, "EngineDoubleSetCode"));
    calls = reinterpret_cast<EngineDoubleCallsFn>(::dlsym(handle, "EngineDoubleCalls"));
    set_extra = reinterpret_cast<EngineDoubleSetExtraInterfacesFn>(::dlsym(handle, "EngineDoubleSetExtraInterfaces"));
    set_register_engine =
        reinterpret_cast<EngineDoubleSetRegisterEngineFn>(::dlsym(handle, "EngineDoubleSetRegisterEngine"));
    level_calls = reinterpret_cast<EngineDoubleLogLevelCallsFn>(::dlsym(handle, "EngineDoubleLogLevelCalls"));
    reset();
  }
  ~EngineDouble() {
    if (handle != nullptr) ::dlclose(handle);
  }
  void* handle = nullptr;
  EngineDoubleResetFn reset = nullptr;
  EngineDoubleSetCodeFn set_code = nullptr;
  EngineDoubleCallsFn calls = nullptr;
  EngineDoubleSetExtraInterfacesFn set_extra = nullptr;
  EngineDoubleSetRegisterEngineFn set_register_engine = nullptr;
  EngineDoubleLogLevelCallsFn level_calls = nullptr;
};

bool Logged(LogCapture& log, const std::u16string& text) {
  for (const CapturedLine& line : log.lines()) {
    if (line.text.find(text) != std::u16string::npos) return true;
  }
  return false;
}

size_t CountLines(LogCapture& log, const std::u16string& text) {
  size_t n = 0;
  for (const CapturedLine& line : log.lines()) n += line.text.find(text) != std::u16string::npos;
  return n;
}

class FlatFunctions : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, double_.handle) << ::dlerror();
    ZAQSetLogLevel(ZAQ_LOG_WARNING);
  }
  void TearDown() override {
    ZAQSetLogLevel(ZAQ_LOG_WARNING);
    ZAQEngineDestroy();
  }

  // A base whose description names the double as library id 16 with these loader versions.
  std::u16string Base(uint32_t crfix = 4) {
    zaq_adapter::PluginDescription description;
    zaq_adapter::AppendLibrary(description, {16, ZAQ_ENGINE_DOUBLE_FILE, 5, 8, crfix});
    zaq_adapter::AppendWorkingDir(description, ZAQ_LIBRARY_DIR);
    const std::u16string path = dir_.Wide("base" + std::to_string(crfix) + ".fs");
    zaq_adapter::SavePluginsInformationToFStorage(nullptr, path.c_str(), description);
    return path;
  }

  EngineDouble double_;
  TempDir dir_;
};

TEST_F(FlatFunctions, EngineCreateAcceptsOnlyTheSameAllocatorAndFolderAgain) {
  const ZAQAllocator other = {ZAQDefaultAllocator()->alloc, ZAQDefaultAllocator()->realloc,
                              ZAQDefaultAllocator()->free, this};
  struct Step {
    const char* what;
    bool destroy_first;
    const ZAQAllocator* allocator;
    const char16_t* directory;
    uint32_t code;
    std::u16string line;  // empty: none checked
  };
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const Step steps[] = {
      {"empty folder", true, a, u"", 1, u""},
      {"null folder", false, a, nullptr, 1, u""},
      {"first", false, a, u"C:\\base", 0, u"ZAQEngineCreate succeeded"},
      {"same", false, a, u"C:\\base", 0, u""},
      {"same with separator", false, a, u"C:\\base\\", 0, u""},
      {"other folder", false, a, u"C:\\other", 28, u"with different service dir directory"},
      {"null allocator", false, nullptr, u"C:\\base", 28, u"To re-create it cancel all pending"},
      {"other allocator", false, &other, u"C:\\base", 28, u"must be identifing with allocator"},
      {"after destroy", true, &other, u"D:\\svc", 0, u""},
      {"null twice", true, nullptr, u"D:\\svc", 0, u""},
      {"null again", false, nullptr, u"D:\\svc", 28, u"To re-create it cancel all pending"},
  };
  for (const Step& s : steps) {
    if (s.destroy_first) ZAQEngineDestroy();
    LogCapture log(ZAQ_LOG_INFO);
    EXPECT_EQ(s.code, ZAQEngineCreate(s.allocator, nullptr, s.directory)) << s.what;
    if (!s.line.empty()) {
      EXPECT_TRUE(Logged(log, s.line)) << s.what;
    }
  }
}

TEST_F(FlatFunctions, EngineCreateKeepsTheMapPathsInTheServiceFolder) {
  struct Case {
    const char16_t* directory;
    std::u16string kwy, kwy2;
  };
  const Case cases[] = {
      {u"D:\\svc", u"D:\\svc\\kwy.map", u"D:\\svc\\kwy2.map"},
      {u"D:\\svc/", u"D:\\svc/kwy.map", u"D:\\svc/kwy2.map"},
  };
  for (const Case& c : cases) {
    ZAQEngineDestroy();
    ASSERT_EQ(0u, ZAQEngineCreate(nullptr, nullptr, c.directory));
    const zaq_adapter::ProcessState& state = zaq_adapter::Process();
    EXPECT_EQ(c.kwy, std::u16string(state.kwy_map_file));
    EXPECT_EQ(c.kwy2, std::u16string(state.kwy2_map_file));
    // Every new context carries them.
    LoaderContext* context = zaq_adapter::CreateDynamicContext(ZAQDefaultAllocator());
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(c.kwy, std::u16string(context->kwy_map_file));
    zaq_adapter::DestroyDynamicContext(context);
  }
}

TEST_F(FlatFunctions, TheFrameRefusesHandlesWithoutEngine) {
  // A session object whose context has no engine interface.
  class Orphan final : public AbstractEngineType<void> {
   public:
    using AbstractEngineType<void>::AbstractEngineType;
    void* Get() override { return nullptr; }
  };
  LoaderContext* bare = zaq_adapter::CreateDynamicContext(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, bare);
  Orphan orphan(ZAQDefaultAllocator(), bare);
  ZAQSessionImpl orphan_cell{&orphan};
  ZAQSessionImpl empty_cell{nullptr};
  struct Case {
    const char* what;
    ZAQSessionImpl* session;
    uint32_t code;
    std::u16string line;
  };
  const Case cases[] = {
      {"null session", nullptr, 1, u"ZAQCheck: error 1"},
      {"empty cell", &empty_cell, 28, u"Engine is not initialized correctly"},
      {"no engine interface", &orphan_cell, 28, u"Can't query Engine interface"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.code, ZAQCheck(nullptr, "x", 1, 1, c.session, nullptr, nullptr, nullptr)) << c.what;
    EXPECT_TRUE(Logged(log, c.line)) << c.what;
    EXPECT_TRUE(Logged(log, u"InterfaceFuncCaller<8, EngineInterface, const ZAQEnvelope*, const char*, "
                            u"unsigned int, unsigned int, ZAQSessionImpl*, const ZAQCheckConfig*, "
                            u"const ZAQFilterCheckOptions*, const ZAQBWLists*, EmptyStruct, "
                            u"EmptyStruct>::InterfaceFuncCaller: ZAQErrorException: "))
        << c.what;
    EXPECT_TRUE(Logged(log, u"ZAQCheck: error " + ZAQToUtf16(std::to_string(c.code)))) << c.what;
  }
  zaq_adapter::DestroyDynamicContext(bare);
}

TEST_F(FlatFunctions, ALoadedDoubleAnswersThroughSessionsAndFreesEverything) {
  double_.set_extra(2);
  ZAQDataBaseImpl* database = nullptr;
  ASSERT_EQ(0u, ZAQDataBaseLoad(nullptr, Base().c_str(), nullptr, &database));
  ASSERT_NE(nullptr, database);
  ZAQSessionImpl* session = nullptr;
  ASSERT_EQ(0u, ZAQSessionCreate(database, nullptr, &session));

  // A new level reaches every interface of the context once, on the next call.
  ZAQSetLogLevel(ZAQ_LOG_FLOOD);
  EXPECT_EQ(0u, ZAQCheck(nullptr, "x", 1, 1, session, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, ZAQCheckNext("y", 1, 1, session));
  for (uint32_t i = 0; i < 3; ++i) {
    int32_t level = 0;
    EXPECT_EQ(1u, double_.level_calls(i, &level)) << i;
    EXPECT_EQ(ZAQ_LOG_FLOOD, level) << i;
  }
  ZAQSetLogLevel(ZAQ_LOG_WARNING);

  // Codes pass through unchanged.
  double_.set_code(7, 36);
  EXPECT_EQ(36u, ZAQCheck(nullptr, "x", 1, 1, session, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, ZAQIsCheckNextNeeded(session, nullptr));
  EXPECT_EQ(0u, double_.calls(9));

  // The authentication results: a failing part does not stop the others.
  double_.set_code(34, 5);
  zaq_engine::DmarcResult dmarc;
  zaq_engine::SpfResult spf;
  zaq_engine::DkimResultList dkim;
  ZaqAuthResults auth{&dmarc, &spf, &dkim};
  {
    LogCapture log;
    EXPECT_EQ(16u, ZaqGetAuthResults(session, auth));
    EXPECT_TRUE(Logged(log, u"ZaqGetAuthResults: error 5"));
  }
  EXPECT_EQ(33, dmarc.result);
  EXPECT_EQ(0, spf.result);
  ASSERT_EQ(1u, dkim.size());
  EXPECT_EQ(35, dkim[0].result);
  {
    LogCapture log;
    EXPECT_EQ(1u, ZaqGetAuthResults(nullptr, auth));
    EXPECT_TRUE(Logged(log, u"ZaqGetAuthResults: NULL ptr to session"));
  }

  // The lemmatizer finds the interface itself and passes slot 60 its code.
  double_.set_code(60, 12);
  char* lemmas = nullptr;
  uint64_t lemmas_length = 0;
  EXPECT_EQ(12u, ZAQSrvTermlikeLemmatizeText(session, "words", &lemmas, &lemmas_length, 1, 0, 1, 1049, 0));
  EXPECT_EQ(1u, double_.calls(60));
  {
    LogCapture log;
    EXPECT_EQ(28u, ZAQSrvTermlikeLemmatizeText(nullptr, "words", &lemmas, &lemmas_length, 1, 0, 1, 1049, 0));
    EXPECT_TRUE(Logged(log, u"Cannot lemmatize text without initialized session"));
  }

  uint32_t major = 0, minor = 0, crfix = 0;
  const char* build = nullptr;
  EXPECT_EQ(0u, ZAQEngineGetVersion(database, &major, &minor, &crfix, &build));
  EXPECT_STREQ("double", build);

  EXPECT_EQ(0u, ZAQSessionDestroy(session));
  ZAQDataBaseFree(database);
  EXPECT_EQ(1u, double_.calls(15));
}

TEST_F(FlatFunctions, TheOverallVersionTextKeepsWholePiecesBelowOneHundred) {
  double_.set_extra(13);
  LogCapture log(ZAQ_LOG_DEBUG);
  ZAQSetLogLevel(ZAQ_LOG_DEBUG);
  ZAQDataBaseImpl* database = nullptr;
  ASSERT_EQ(0u, ZAQDataBaseLoad(nullptr, Base().c_str(), nullptr, &database));
  const char* text = nullptr;
  EXPECT_EQ(0u, ZAQEngineGetPluginsVersion(database, &text));
  std::string expected = "5.8.4.0";
  for (int i = 1; i < 11; ++i) expected += ", 5.8.4.0";
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(97u, expected.size());
  EXPECT_EQ(expected, text);
  EXPECT_EQ(3u, CountLines(log, u"Size exceeded (106 vs 100)"));
  ZAQDataBaseFree(database);
}

TEST_F(FlatFunctions, AFailedLoadLeavesNothing) {
  struct Case {
    const char* what;
    bool register_engine;
    uint32_t load_code;  // what the double's DataBaseLoad answers
    uint32_t crfix;
    uint32_t code;
    std::u16string line;
  };
  const Case cases[] = {
      {"version 5.8.5 named", true, 0, 5, 28, u"Ubllist description doesn't corresponds to dll: 16,5,8,4"},
      {"no engine interface", false, 0, 4, 28, u"Can't query Engine interface"},
      {"base refused", true, 2, 4, 2, u""},
  };
  for (const Case& c : cases) {
    double_.reset();
    double_.set_register_engine(c.register_engine);
    double_.set_code(14, c.load_code);
    LogCapture log;
    ZAQDataBaseImpl* database = reinterpret_cast<ZAQDataBaseImpl*>(this);
    EXPECT_EQ(c.code, ZAQDataBaseLoad(nullptr, Base(c.crfix).c_str(), nullptr, &database)) << c.what;
    EXPECT_EQ(nullptr, database) << c.what;
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(log, c.line)) << c.what;
    }
  }
  ZAQDataBaseImpl* database = nullptr;
  // No base file: the storage cannot be opened.
  EXPECT_EQ(4u, ZAQDataBaseLoad(nullptr, dir_.Wide("missing.fs").c_str(), nullptr, &database));
  EXPECT_EQ(nullptr, database);
}

TEST_F(FlatFunctions, FileInfoUnloadsTheEngineWhateverTheInfoGives) {
  ZAQDataBaseInfo info{};
  EXPECT_EQ(0u, ZAQGetDBFileInfo(Base().c_str(), &info));
  EXPECT_EQ(1234u, info.timestamp);
  double_.set_code(16, 9);
  EXPECT_EQ(9u, ZAQGetDBFileInfo(Base().c_str(), &info));
  EXPECT_EQ(2u, double_.calls(15));
}

TEST_F(FlatFunctions, VersionQueriesWithoutADatabase) {
  uint32_t major = 0, minor = 0, crfix = 0;
  EXPECT_EQ(28u, ZAQEngineGetVersion(nullptr, &major, &minor, &crfix, nullptr));
  EXPECT_EQ(5u, major);
  EXPECT_EQ(8u, minor);
  EXPECT_EQ(4u, crfix);
  major = minor = 0;
  EXPECT_EQ(1u, ZAQEngineGetVersion(nullptr, &major, &minor, nullptr, nullptr));
  EXPECT_EQ(0u, major + minor);
  const char* text = nullptr;
  EXPECT_EQ(1u, ZAQEngineGetPluginsVersion(nullptr, &text));
  EXPECT_EQ(nullptr, ZAQIPListCreate(nullptr, nullptr));
  ZAQIPListDestroy(nullptr);
}

}  // namespace
