// The data manager against the engine's reader of the bases and against the engine's sender
// of commands, with recording stand-ins for the transport and the compiler.
#include "foundation/codec/byte_order.h"
#include "ostrel/data_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/core/database/rule_database_writer.h"
#include "fakes.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "zaq/named_objects.h"

namespace {

namespace fs = std::filesystem;
using ostrel::BaseDescriptor;
using ostrel::OstrelCommandProcessor;
using ostrel::OstrelDataManager;
using ostrel_test::Blob;
using ostrel_test::Clock;
using ostrel_test::ConfigDatagram;
using ostrel_test::OfflineDatagram;

// The permissions ("rw-s", ...) of this process's mappings of a file.
std::multiset<std::string> MappingModes(const std::string& path) {
  std::multiset<std::string> modes;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(path);
    if (at == std::string::npos) continue;
    const size_t end = at + path.size();
    if (end != line.size() && line[end] != ' ') continue;
    modes.insert(line.substr(line.find(' ') + 1, 4));
  }
  return modes;
}

class DataManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.File("objects");
    Clock::seconds = 1700000000;
    Clock::microseconds = 0;
    Clock::fail = false;
    manager_ = std::make_unique<OstrelDataManager>(ZAQDefaultAllocator(), folder_.c_str(),
                                                   &Clock::Now, &ostrel_test::FixedVersion);
    ASSERT_EQ(manager_->Init(nullptr, nullptr, nullptr, &transport_, &compiler_, nullptr), 0u);
    ostrel::IRunnable* runnable = nullptr;
    ASSERT_EQ(manager_->GetCommandProcessor(&runnable), 0u);
    processor_ = static_cast<OstrelCommandProcessor*>(runnable);
  }

  std::string Base(const std::string& name, const char* rules) {
    database::RuleDatabaseSource source;
    source.chunks = {{"config", "OptionsDefault = {}\nRBLS = {}\n"}};
    if (rules != nullptr) source.rules_section = std::string(rules);
    std::string error;
    EXPECT_EQ(database::WriteRuleDatabase(dir_.File(name), source, &error), 0u) << error;
    std::ifstream in(dir_.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static BaseDescriptor Descriptor(const std::string& bytes, uint64_t timestamp) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), timestamp};
  }

  std::vector<std::string> BaseFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("OstrelBase", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  uint32_t Parse(const std::string& bytes) {
    return processor_->ParseInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  TempDir dir_;
  std::string folder_;
  ostrel_test::Journal journal_;
  ostrel_test::FakeTransport transport_{&journal_};
  ostrel_test::FakeCompiler compiler_{&journal_};
  std::unique_ptr<OstrelDataManager> manager_;
  OstrelCommandProcessor* processor_ = nullptr;
};

TEST_F(DataManagerTest, EngineTakesBothColoursThenWhiteAloneAndOldNamesGo) {
  const std::string white = Base("white.fs", "function Positive() end");
  const std::string black = Base("black.fs", nullptr);
  ostrel::ProviderProxy proxy(ZAQDefaultAllocator(), folder_.c_str());
  ASSERT_EQ(proxy.Init(), 0u);

  ASSERT_EQ(manager_->OnCompileComplete(Descriptor(white, 5), Descriptor(black, 6)), 0u);
  ostrel::OnlineDb w{}, b{};
  ASSERT_EQ(proxy.GetNewOnlineDb(&w, &b, 0, 0), 0u);
  ASSERT_NE(w.storage, nullptr);
  ASSERT_NE(b.storage, nullptr);
  EXPECT_EQ(w.timestamp, 5u);
  EXPECT_EQ(b.timestamp, 6u);
  EXPECT_EQ(BaseFiles(), std::vector<std::string>{"OstrelBase1700000000000.shm"});
  // Only the service's writing handle maps the region writable; its handle that keeps the
  // second colour and the engine's reader map it for reading.
  EXPECT_EQ(MappingModes(folder_ + "/OstrelBase1700000000000.shm"),
            (std::multiset<std::string>{"r--s", "r--s", "rw-s"}));

  // The same millisecond again: refused, nothing changed.
  {
    LogCapture log(ZAQ_LOG_ERROR);
    EXPECT_EQ(manager_->OnCompileComplete(Descriptor(white, 7), Descriptor(black, 8)), 1u);
    bool collision = false;
    for (const auto& line : log.lines()) {
      collision |= line.text.find(u"Collision of shared memories' names") != std::u16string::npos;
    }
    EXPECT_TRUE(collision);
  }
  ostrel::OnlineDb w2{}, b2{};
  ASSERT_EQ(proxy.GetNewOnlineDb(&w2, &b2, 5, 6), 0u);
  EXPECT_EQ(w2.storage, w.storage);
  EXPECT_EQ(b2.storage, b.storage);

  // White alone: the black base stays in the first region, which keeps its name.
  Clock::microseconds = 2000;
  ASSERT_EQ(manager_->OnCompileComplete(Descriptor(white, 9), Descriptor("", 0)), 0u);
  ostrel::OnlineDb w3{}, b3{};
  ASSERT_EQ(proxy.GetNewOnlineDb(&w3, &b3, 5, 6), 0u);
  EXPECT_EQ(w3.timestamp, 9u);
  EXPECT_EQ(b3.storage, b.storage);
  EXPECT_EQ(BaseFiles(), (std::vector<std::string>{"OstrelBase1700000000000.shm",
                                                   "OstrelBase1700000000002.shm"}));
  EXPECT_NE(fstorage_get_section(w3.storage, 0x800000), nullptr);

  // Black anew: the first region has no kept handle left and loses its name; the reader's
  // mapping of it stays intact until the reader moves on.
  Clock::microseconds = 3000;
  ASSERT_EQ(manager_->OnCompileComplete(Descriptor("", 0), Descriptor(black, 10)), 0u);
  EXPECT_EQ(BaseFiles(), (std::vector<std::string>{"OstrelBase1700000000002.shm",
                                                   "OstrelBase1700000000003.shm"}));
  EXPECT_NE(fstorage_get_section(w3.storage, 0x800000), nullptr);

  // The provider goes: its bases' names go with it, the index stays.
  manager_.reset();
  EXPECT_TRUE(BaseFiles().empty());
  EXPECT_TRUE(fs::exists(folder_ + "/OstrelNewTimestamps.shm"));
}

TEST_F(DataManagerTest, RepeatedPublicationsOfBothColoursRetireEachNameOnce) {
  LogCapture log(ZAQ_LOG_ERROR);
  for (int i = 1; i <= 3; ++i) {
    Clock::microseconds = i * 1000;
    ASSERT_EQ(manager_->OnCompileComplete(Descriptor("white", i), Descriptor("black", i)), 0u);
  }
  EXPECT_EQ(BaseFiles(), std::vector<std::string>{"OstrelBase1700000000003.shm"});
  for (const auto& line : log.lines()) ADD_FAILURE() << std::string(line.text.begin(), line.text.end());
}

// The base files of the folder that this process still maps after their names went.
std::set<std::string> MappedRemovedBases(const std::string& folder) {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(folder + "/OstrelBase");
    if (at != std::string::npos && line.find(" (deleted)") != std::string::npos) {
      files.insert(fs::path(line.substr(at, line.find(' ', at) - at)).filename().string());
    }
  }
  return files;
}

TEST_F(DataManagerTest, AReplacedRegionsMemoryIsHeldUntilTheNextPublicationOnly) {
  for (int i = 1; i <= 4; ++i) {
    Clock::microseconds = i * 1000;
    ASSERT_EQ(manager_->OnCompileComplete(Descriptor("white", i), Descriptor("black", i)), 0u);
  }
  EXPECT_EQ(BaseFiles(), std::vector<std::string>{"OstrelBase1700000000004.shm"});
  EXPECT_EQ(MappedRemovedBases(folder_), std::set<std::string>{"OstrelBase1700000000003.shm"});
  manager_.reset();
  EXPECT_TRUE(MappedRemovedBases(folder_).empty());
}

TEST_F(DataManagerTest, WhiteOnlyRegionHasTheDocumentedLayout) {
  const std::string white(100, 'w');
  ASSERT_EQ(manager_->OnCompileComplete(Descriptor(white, 1), Descriptor("", 0)), 0u);
  const std::string file = folder_ + "/OstrelBase1700000000000.shm";
  ASSERT_EQ(fs::file_size(file), 124u);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto u64 = [&](size_t at) { return zaq::ReadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + at); };
  EXPECT_EQ(u64(0), 116u);
  EXPECT_EQ(u64(8), 100u);
  EXPECT_EQ(u64(8 + 108), 0u);
  std::ifstream index_in(folder_ + "/OstrelNewTimestamps.shm", std::ios::binary);
  std::string index((std::istreambuf_iterator<char>(index_in)), {});
  ASSERT_GE(index.size(), 40u);
  auto idx = [&](size_t at) { return zaq::ReadLE64(reinterpret_cast<const uint8_t*>(index.data()) + 8 + at); };
  EXPECT_EQ(idx(0), 1u);
  EXPECT_EQ(idx(8), 1700000000000u);
  EXPECT_EQ(idx(16), 0u);
  EXPECT_EQ(idx(24), 0u);
}

TEST_F(DataManagerTest, PublicationErrorsLeaveTheIndexAlone) {
  Clock::fail = true;
  EXPECT_EQ(manager_->OnCompileComplete(Descriptor("abc", 1), Descriptor("", 0)), 1u);
  Clock::fail = false;
  EXPECT_EQ(manager_->OnCompileComplete(Descriptor("", 1), Descriptor("", 2)), 0u);
  EXPECT_TRUE(BaseFiles().empty());
}

TEST_F(DataManagerTest, DeadServicesBasesAreRemovedByTheNextInit) {
  std::ofstream(folder_ + "/OstrelBase123.shm") << "stale";
  std::ofstream(folder_ + "/OstrelBaseX.shm") << "not a base name";
  manager_.reset();  // no service holds the mutex any more
  std::ofstream(folder_ + "/OstrelBase124.shm") << "stale";
  OstrelDataManager next(ZAQDefaultAllocator(), folder_.c_str(), &Clock::Now,
                         &ostrel_test::FixedVersion);
  ASSERT_EQ(next.Init(nullptr, nullptr, nullptr, &transport_, &compiler_, nullptr), 0u);
  EXPECT_EQ(BaseFiles(), std::vector<std::string>{"OstrelBaseX.shm"});
}

struct ParseCase {
  const char* label;
  std::vector<std::string> datagrams;
  std::vector<uint32_t> answers;
  std::vector<std::string> journal;
};

TEST_F(DataManagerTest, CommandDatagramsReachTheModulesInOrder) {
  const std::string config = ConfigDatagram(60);
  const std::string size = std::to_string(config.size());
  const std::vector<std::string> config_fan_out = {"transport config " + size,
                                                   "compiler config " + size};
  const ParseCase cases[] = {
      {"timestamp then config in one datagram",
       {OfflineDatagram(10) + config},
       {0},
       {"transport offline 10", config_fan_out[0], config_fan_out[1]}},
      {"config split over two",
       {config.substr(0, 3), config.substr(3)},
       {0, 0},
       config_fan_out},
      {"zero length", {""}, {0}, {}},
      {"bad bytes then a good atom",
       {std::string("\x03\x01\xac\x02", 4), OfflineDatagram(11)},
       {1, 0},
       {"transport offline 11"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    manager_.reset();
    SetUp();
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
      EXPECT_EQ(Parse(c.datagrams[i]), c.answers[i]) << i;
    }
    EXPECT_EQ(journal_.Get(), c.journal);
    EXPECT_EQ(processor_->pending_size(), 0u);
    journal_.entries.clear();
  }
}

TEST_F(DataManagerTest, RefusedConfigurationDropsThePendingBytes) {
  transport_.config_answer = 1;
  EXPECT_EQ(Parse(ConfigDatagram(60) + OfflineDatagram(10)), 1u);
  EXPECT_EQ(processor_->pending_size(), 0u);
  transport_.config_answer = 0;
  EXPECT_EQ(Parse(OfflineDatagram(12)), 0u);
  EXPECT_EQ(journal_.Get().back(), "transport offline 12");
}

TEST_F(DataManagerTest, OfflineListKeepsTheNewestAndHandsTheOldestToTheCompiler) {
  for (uint64_t ts : {10, 20, 30, 25}) EXPECT_EQ(manager_->RegisterOfflineDb(ts), 0u);
  EXPECT_EQ(manager_->OfflineTimestamps(), (std::vector<uint64_t>{20, 30}));
  EXPECT_EQ(journal_.Get(), (std::vector<std::string>{
                                "transport offline 10", "transport offline 20",
                                "compiler offline 10", "transport offline 30",
                                "transport offline 25"}));
}

TEST_F(DataManagerTest, ConfigurationSetsTheKeptVersionAndTheLimit) {
  EXPECT_EQ(manager_->GetEngineVersion(), vqn::VersionInfoWithBuild(5, 8, 4, 100));
  ASSERT_EQ(manager_->SetConfig(Blob(ConfigDatagram(60, 101, 3))), 0u);
  EXPECT_EQ(manager_->GetEngineVersion(), vqn::VersionInfoWithBuild(5, 8, 4, 101));
  EXPECT_EQ(manager_->oldest_big_update(), 3u);
  // No key 17: the kept version becomes 0.0.0.0, the limit stays.
  ASSERT_EQ(manager_->SetConfig(Blob(ConfigDatagram(60))), 0u);
  EXPECT_EQ(manager_->GetEngineVersion(), vqn::VersionInfoWithBuild());
  EXPECT_EQ(manager_->oldest_big_update(), 3u);
  EXPECT_EQ(manager_->SetConfig(Blob(OfflineDatagram(5))), 1u);
  EXPECT_EQ(manager_->SetConfig({nullptr, 0}), 1u);
}

TEST_F(DataManagerTest, ListenerThreadTakesTheEngineProxysDatagrams) {
  ASSERT_EQ(processor_->Start(), 0u);
  {
    // A proxy that goes right after sending: its datagram is still taken.
    ostrel::ProviderProxy proxy(ZAQDefaultAllocator(), folder_.c_str());
    ASSERT_EQ(proxy.Init(), 0u);
    std::string config = ConfigDatagram(60, 100);
    ASSERT_EQ(proxy.SendData({config.data(), config.size()}), 0u);
  }
  EXPECT_TRUE(journal_.WaitFor(2));
  EXPECT_EQ(processor_->Stop(), 0u);
  processor_->Join();
  ASSERT_GE(journal_.Get().size(), 2u);
  EXPECT_EQ(journal_.Get()[0].rfind("transport config", 0), 0u);
}

TEST_F(DataManagerTest, DatagramOfAnotherUserIsNotTaken) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  ASSERT_EQ(processor_->Start(), 0u);
  ASSERT_TRUE(ostrel_test::SendAsNobody({folder_.c_str()}, OfflineDatagram(77)));
  // Then one of our own, which must arrive first in the journal.
  ostrel::ProviderProxy proxy(ZAQDefaultAllocator(), folder_.c_str());
  ASSERT_EQ(proxy.Init(), 0u);
  std::string datagram = OfflineDatagram(78);
  ASSERT_EQ(proxy.SendData({datagram.data(), datagram.size()}), 0u);
  EXPECT_TRUE(journal_.WaitFor(1));
  processor_->Stop();
  processor_->Join();
  EXPECT_EQ(journal_.Get(), std::vector<std::string>{"transport offline 78"});
}

// Whether some service holds the index mutex, as a new engine session asks.
bool ServiceRuns(const std::string& folder) {
  ostrel::sys_api::SysFactoryImpl factory(ZAQDefaultAllocator(), folder.c_str());
  ostrel::sys_api::IInterprocessLock* lock = nullptr;
  factory.CreateInterprocessLock(zaq::named::kTimestampsLockName, &lock);
  const bool runs = lock != nullptr && lock->Open() == 0;
  factory.DestroyInterprocessLock(lock);
  return runs;
}

TEST(DataManagerProcessTest, AfterAKillNoServiceIsFound) {
  TempDir dir;
  const std::string folder = dir.File("objects");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ostrel_test::Journal journal;
    ostrel_test::FakeTransport transport(&journal);
    ostrel_test::FakeCompiler compiler(&journal);
    OstrelDataManager manager(ZAQDefaultAllocator(), folder.c_str(), &Clock::Now,
                              &ostrel_test::FixedVersion);
    char ok = manager.Init(nullptr, nullptr, nullptr, &transport, &compiler, nullptr) == 0 ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(ServiceRuns(folder));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ServiceRuns(folder));
}

TEST_F(DataManagerTest, StopBeforeTheThreadRunsIsNotLost) {
  EXPECT_EQ(processor_->Stop(), 0u);
  EXPECT_EQ(processor_->Start(), 0u);
  processor_->Join();  // returns: the loop never ran
}

}  // namespace
