// The service's command listener in the default per-user folder, fed by the engine: sessions of
// the loaded engine send their offline stamps and, refusing a base of another version, the
// running version; the engine's proxy, with no folder setting, sends the datagrams a peer
// could. Every such test shares the folder: one at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/core/version/version_helper.h"
#include "fakes.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/named_objects.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "ostrel/data_manager.h"
#include "ostrel_test_paths.h"
#include "temp_dir.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::ConfigDatagram;
using ostrel_test::OfflineDatagram;

// The service on the default folder with recording modules, its listener running.
class DefaultFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = zaq::os::NamedObjectFolder(nullptr);
    existed_ = fs::exists(folder_);
    ostrel_test::Clock::seconds = 1700000000;
    ostrel_test::Clock::microseconds = 0;
    ostrel_test::Clock::fail = false;
    manager_ = std::make_unique<ostrel::OstrelDataManager>(
        ZAQDefaultAllocator(), nullptr, &ostrel_test::Clock::Now, &ostrel_test::FixedVersion);
    ASSERT_EQ(manager_->Init(nullptr, nullptr, nullptr, &transport_, &compiler_, nullptr), 0u);
    ostrel::IRunnable* runnable = nullptr;
    ASSERT_EQ(manager_->GetCommandProcessor(&runnable), 0u);
    processor_ = static_cast<ostrel::OstrelCommandProcessor*>(runnable);
    ASSERT_EQ(processor_->Start(), 0u);
  }

  void TearDown() override {
    if (processor_ != nullptr) {
      processor_->Stop();
      processor_->Join();
    }
    manager_.reset();
    std::error_code ignored;
    // Only what this test made is removed again.
    if (!existed_) fs::remove_all(folder_, ignored);
  }

  // Sends through a proxy of the engine that goes right after sending.
  static void Send(std::string datagram) {
    ostrel::ProviderProxy proxy(ZAQDefaultAllocator(), nullptr);
    ASSERT_EQ(proxy.Init(), 0u);
    ASSERT_EQ(proxy.SendData({datagram.data(), datagram.size()}), 0u);
  }

  std::string folder_;
  bool existed_ = false;
  TempDir dir_;
  ostrel_test::Journal journal_;
  ostrel_test::FakeTransport transport_{&journal_};
  ostrel_test::FakeCompiler compiler_{&journal_};
  std::unique_ptr<ostrel::OstrelDataManager> manager_;
  ostrel::OstrelCommandProcessor* processor_ = nullptr;
};

struct DatagramCase {
  const char* label;
  std::vector<std::string> datagrams;
  std::vector<std::string> journal;
};

TEST_F(DefaultFolder, TheEngineProxysDatagramsReachTheModulesInOrder) {
  const std::string config = ConfigDatagram(60);
  const std::string size = std::to_string(config.size());
  const std::string to_transport = "transport config " + size;
  const std::string to_compiler = "compiler config " + size;
  const DatagramCase cases[] = {
      {"timestamp then config in one datagram",
       {OfflineDatagram(10) + config},
       {"transport offline 10", to_transport, to_compiler}},
      {"config split over two", {config.substr(0, 3), config.substr(3)}, {to_transport, to_compiler}},
      // The listener goes on after an empty datagram.
      {"zero length", {"", OfflineDatagram(11)}, {"transport offline 11"}},
      {"bad bytes then a good atom",
       {std::string("\x03\x01\xac\x02", 4), OfflineDatagram(12)},
       {"transport offline 12"}},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh service for each: its offline list starts empty.
    TearDown();
    journal_.entries.clear();
    SetUp();
    for (const std::string& datagram : c.datagrams) Send(datagram);
    EXPECT_TRUE(journal_.WaitFor(c.journal.size()));
    // Nothing beyond: a late entry would show here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(journal_.Get(), c.journal);
  }
}

TEST_F(DefaultFolder, ADatagramOfAnotherUserIsNotTaken) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  const std::string nobodys = "/dev/shm/zaq-65534";
  const bool nobodys_existed = fs::exists(nobodys);
  // Its own default folder has no listener; the service's keeps it out.
  ASSERT_TRUE(ostrel_test::SendAsNobody({nullptr, folder_.c_str()}, OfflineDatagram(77)));
  Send(OfflineDatagram(78));
  EXPECT_TRUE(journal_.WaitFor(1));
  EXPECT_EQ(journal_.Get(), std::vector<std::string>{"transport offline 78"});
  std::error_code ignored;
  if (!nobodys_existed) fs::remove_all(nobodys, ignored);
}

// The loaded engine with no folder setting, its rules asking for the cloud bases.
class LoadedEngine : public DefaultFolder {
 protected:
  void SetUp() override {
    DefaultFolder::SetUp();
    host::LoaderContextSettings settings;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_TEST_ENGINE_PATH)});
    for (const auto& setting : doubles::kTestSettings) {
      settings.named.push_back({setting.name, setting.value});
    }
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    for (int32_t id : {8, 1, 2, 4, 3, 16}) ASSERT_TRUE(context_.Load(id)) << id;
    engine_ = FindInterfaceAs<EngineInterface>(context_.get(), kInterfaceIdEngine);
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(database::VersionHelper::GetZAQEngineVersion(context_.get(), &running_), 0);
    // A rule database must be of the loaded engine's own version.
    uint32_t v[4] = {};
    ASSERT_EQ(engine_->GetVersion(&v[0], &v[1], &v[2], &v[3], nullptr), 0u);
    engine_version_ = vqn::VersionInfoWithBuild(v[0], v[1], v[2], v[3]);
  }

  void TearDown() override {
    for (ZAQSessionImpl* session : sessions_) EXPECT_EQ(engine_->SessionDestroy(session), 0u);
    for (auto& handle : databases_) engine_->DataBaseFree(handle.get());
    databases_.clear();
    context_.reset();
    DefaultFolder::TearDown();
  }

  std::string WriteBase(const std::string& name, std::optional<uint64_t> stamp,
                        const vqn::VersionInfoWithBuild& version) {
    database::RuleDatabaseSource source;
    source.chunks = {{"config", "OptionsDefault = { { id = 1, key = 'a', default = 3, min = 0, "
                                "max = 9, default_str = '' } }\nRBLS = {}\n"},
                     {"rules", "function PreprocessDNS(ctx) end\n"
                               "function Interpret(ctx) ctx:InitVondrelRules() end\n"}};
    if (stamp) source.cloud_stamp = std::string(reinterpret_cast<const char*>(&*stamp), 8);
    source.version = version;
    source.filtration_context = context_.get();
    std::string error;
    EXPECT_EQ(database::WriteRuleDatabase(dir_.File(name), source, &error), 0u) << error;
    return dir_.File(name);
  }

  // A session on a database whose cloud stamp is `stamp`.
  ZAQSessionImpl* Session(uint64_t stamp) {
    databases_.push_back(std::make_unique<ZAQDataBaseImpl>());
    ZAQDataBaseImpl* out = databases_.back().get();
    const std::string path =
        WriteBase("rules" + std::to_string(stamp) + ".fs", stamp, engine_version_);
    EXPECT_EQ(engine_->DataBaseLoad(nullptr, ZAQToUtf16(path).c_str(), &out), 0u);
    ZAQSessionImpl* session = nullptr;
    EXPECT_EQ(engine_->SessionCreate(databases_.back().get(), nullptr, &session), 0u);
    if (session != nullptr) sessions_.push_back(session);
    return session;
  }

  host::LoaderContextOwner context_;
  EngineInterface* engine_ = nullptr;
  vqn::VersionInfoWithBuild running_;  // what the sessions compare cloud bases with
  vqn::VersionInfoWithBuild engine_version_;
  std::vector<std::unique_ptr<ZAQDataBaseImpl>> databases_;
  std::vector<ZAQSessionImpl*> sessions_;
};

TEST_F(LoadedEngine, SessionsOfferedStampsKeepTheNewestTwo) {
  // Each session's datagram is taken before the next session is made; the third stamp also
  // hands the oldest to the compiler.
  const struct {
    uint64_t stamp;
    size_t entries;
  } sessions[] = {{10, 1}, {20, 2}, {30, 4}, {25, 5}};
  for (const auto& s : sessions) {
    ASSERT_NE(Session(s.stamp), nullptr) << s.stamp;
    EXPECT_TRUE(journal_.WaitFor(s.entries)) << s.stamp;
  }
  EXPECT_EQ(journal_.Get(), (std::vector<std::string>{
                                "transport offline 10", "transport offline 20",
                                "compiler offline 10", "transport offline 30",
                                "transport offline 25"}));
  EXPECT_EQ(manager_->OfflineTimestamps(), (std::vector<uint64_t>{20, 30}));
}

TEST_F(LoadedEngine, ABaseOfAnotherVersionGetsTheRunningVersionSentToEveryModule) {
  ZAQSessionImpl* session = Session(5);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(journal_.WaitFor(1));
  vqn::VersionInfoWithBuild other(running_.VersionMajor, running_.VersionMinor,
                                  running_.VersionCrFix + 1, running_.VersionBuild);
  std::ifstream in(WriteBase("white.fs", std::nullopt, other), std::ios::binary);
  const std::string white((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(manager_->OnCompileComplete(
                {reinterpret_cast<const uint8_t*>(white.data()), white.size(), 7}, {nullptr, 0, 0}),
            0u);

  const std::string message = "From: ann@example.org\r\nSubject: s\r\n\r\nbody\r\n";
  ZAQCheckConfig config{};
  config.received_headers_limit = 10;
  ASSERT_EQ(engine_->Check(nullptr, message.data(), static_cast<uint32_t>(message.size()), 1,
                           session, &config, nullptr, nullptr),
            0u);
  ASSERT_TRUE(journal_.WaitFor(3));
  const std::vector<std::string> journal = journal_.Get();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], "transport offline 5");
  // The transport first, then the compiler, with the same configuration.
  EXPECT_EQ(journal[1].rfind("transport config ", 0), 0u);
  EXPECT_EQ(journal[2], "compiler config " + journal[1].substr(17));
  EXPECT_EQ(manager_->GetEngineVersion(), running_);
}

}  // namespace
