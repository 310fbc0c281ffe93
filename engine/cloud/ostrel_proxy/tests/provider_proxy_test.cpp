// The engine's client of the cloud update service against a publisher in another process:
// what it sends, which regions it maps and when, and what it refuses from the publisher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/cloud/vqn/config.h"
#include "engine/core/database/rule_database_writer.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "publisher_harness.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrel::OnlineDb;
using ostrel::ProviderProxy;

// Builds the text a test expects from the publisher: the stamp goes through the vqn codec and
// comes out as the upper-case hex the publisher reports, so whole strings can be compared.
// SetChoice comes first because GetAlternative is then asked for the alternative it selected.
std::string OfflineStampDatagram(uint64_t timestamp) {
  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kOfflineBasesTimestamp);
  *item.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>() = timestamp;
  return DatagramHex(item);
}

// The permissions ("r--s", ...) of this process's mappings of an object of the folder.
std::vector<std::string> MappingModes(const std::string& folder, const std::string& file) {
  // The kernel produces this list afresh for each reader, so every call sees the mappings of that
  // moment and can be repeated around a call of the proxy.
  std::ifstream maps("/proc/self/maps");
  const std::string name = folder + "/" + file;
  std::vector<std::string> modes;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find(name);
    if (at == std::string::npos) continue;
    const size_t end = at + name.size();
    // A space may follow the name as well as the end of the line. For a mapping whose file has
    // been unlinked the kernel prints " (deleted)" after the path, and a retired region that is
    // still mapped has to be counted.
    if (end != line.size() && line[end] != ' ') continue;  // another name that begins so
    std::istringstream fields(line);
    std::string range, mode;
    fields >> range >> mode;
    modes.push_back(mode);
  }
  return modes;
}

// Whether this process maps the base region of that time.
bool Mapped(const std::string& folder, uint64_t time) {
  return !MappingModes(folder, "OstrelBase" + std::to_string(time) + ".shm").empty();
}

class ProviderProxyTest : public ::testing::Test {
 protected:
  // The two bases differ only in file name and rules section: white has rules, black has none. The
  // tests use that difference to tell which storage they were handed.
  void SetUp() override {
    folder_ = dir_.File("objects");
    white_ = WriteBase("white.fs", "function Positive() end");
    black_ = WriteBase("black.fs", std::nullopt);
  }

  // Failures are reported with EXPECT because the ASSERT macros return without a value and cannot
  // be used in a function that returns one; MakeProxy uses EXPECT for the same reason.
  std::string WriteBase(const std::string& name, std::optional<std::string> rules) {
    database::RuleDatabaseSource source;
    source.chunks = {{"config", "OptionsDefault = {}\nRBLS = {}\n"}};
    source.rules_section = rules;
    std::string error;
    EXPECT_EQ(database::WriteRuleDatabase(dir_.File(name), source, &error), 0u) << error;
    return dir_.File(name);
  }

  std::unique_ptr<ProviderProxy> MakeProxy() {
    auto proxy = std::make_unique<ProviderProxy>(ZAQDefaultAllocator(), folder_.c_str());
    EXPECT_EQ(proxy->Init(), 0u);
    return proxy;
  }

  // Members are destroyed in reverse order, so the destructor of publisher_ kills a child that is
  // still running before dir_ goes away.
  TempDir dir_;
  std::string folder_;
  std::string white_;
  std::string black_;
  FakePublisher publisher_;
};

TEST_F(ProviderProxyTest, WithoutAServiceNothingChangesAndNothingFails) {
  LogCapture log(ZAQ_LOG_FLOOD);
  ProviderProxy proxy(ZAQDefaultAllocator(), folder_.c_str());
  // Before Init a stamp is only kept: the call answers 0, but GetOfflineDbTimestamp still reports
  // 0 after Init. Registering 0 later on means "use the kept stamp", which is how 77 becomes the
  // registered one at the end of the test.
  EXPECT_EQ(proxy.RegisterOfflineDb(0), 0u);
  EXPECT_EQ(proxy.RegisterOfflineDb(77), 0u);  // stored; not initialised yet
  EXPECT_EQ(proxy.SendCommand(ostrel::sys_api::Buffer{nullptr, 0}), 1u);
  ASSERT_EQ(proxy.Init(), 0u);
  EXPECT_EQ(proxy.GetOfflineDbTimestamp(), 0u);
  bool said = false;
  for (const auto& line : log.lines()) {
    // The message is matched letter for letter as it is logged, so its spelling here must follow
    // the proxy's. The flag ends up true only if the last matching line has the INFO level.
    if (ZAQToUtf8(line.text).find("No oflline db was registered yet") != std::string::npos) {
      said = line.level == ZAQ_LOG_INFO;
    }
  }
  EXPECT_TRUE(said);
  // These pointers are markers, not storages, and must never be dereferenced. Without a service
  // the proxy answers 0 and leaves both results as the caller filled them, so a caller cannot take
  // 0 alone as a sign of a new base.
  OnlineDb white{reinterpret_cast<fstorage*>(0x1), 11};
  OnlineDb black{reinterpret_cast<fstorage*>(0x2), 12};
  EXPECT_EQ(proxy.GetNewOnlineDb(&white, &black, 0, 0), 0u);
  EXPECT_EQ(white.storage, reinterpret_cast<fstorage*>(0x1));
  EXPECT_EQ(black.timestamp, 12u);
  // The stamp goes out although nobody listens, as a datagram would.
  EXPECT_EQ(proxy.RegisterOfflineDb(0), 0u);
  EXPECT_EQ(proxy.GetOfflineDbTimestamp(), 77u);
}

TEST_F(ProviderProxyTest, TheOfflineStampGoesOutOnceWithItsSender) {
  ASSERT_TRUE(publisher_.Start(folder_));
  ProviderProxy proxy(ZAQDefaultAllocator(), folder_.c_str());
  EXPECT_EQ(proxy.RegisterOfflineDb(300), 0u);
  ASSERT_EQ(proxy.Init(), 0u);
  // The first registration after Init sends the stamp kept before it, 300. The following 400
  // replaces the value that GetOfflineDbTimestamp reports but is not sent, so exactly one datagram
  // is expected.
  EXPECT_EQ(proxy.RegisterOfflineDb(0), 0u);
  EXPECT_EQ(proxy.RegisterOfflineDb(400), 0u);
  std::string pid;
  EXPECT_EQ(publisher_.NextDatagram(3000, &pid), OfflineStampDatagram(300));
  EXPECT_EQ(pid, std::to_string(::getpid()));
  // An empty string means that nothing arrived in time. This check always uses up its whole wait
  // when it passes, hence 200 ms instead of the default 3000.
  EXPECT_EQ(publisher_.NextDatagram(200), "");
  EXPECT_EQ(proxy.GetOfflineDbTimestamp(), 400u);
  // A command's bytes go out as given, with nothing added around them: 1, 2, 3 are reported as
  // 010203.
  char command[] = {1, 2, 3};
  EXPECT_EQ(proxy.SendCommand(ostrel::sys_api::Buffer{command, 3}), 0u);
  EXPECT_EQ(publisher_.NextDatagram(), "010203");
  publisher_.Stop();
}

TEST_F(ProviderProxyTest, PublicationsAreTakenInPlaceAndReleasedWhenReplaced) {
  ASSERT_TRUE(publisher_.Start(folder_));
  // The first number names the region, here OstrelBase1000.shm; then come stamp and file of the
  // white base and stamp and file of the black one. A base that is left out is written as "0 -".
  ASSERT_EQ(publisher_.Command("publish 1000 5 " + white_ + " 6 " + black_), "ok");
  auto proxy = MakeProxy();
  OnlineDb white{}, black{};
  ASSERT_EQ(proxy->GetNewOnlineDb(&white, &black, 0, 0), 0u);
  ASSERT_NE(white.storage, nullptr);
  ASSERT_NE(black.storage, nullptr);
  EXPECT_EQ(white.timestamp, 5u);
  EXPECT_EQ(black.timestamp, 6u);
  // Only the white file was written with rules, so this pair of checks would also notice the two
  // storages being swapped.
  EXPECT_NE(fstorage_get_section(white.storage, 0x800000), nullptr);
  EXPECT_EQ(fstorage_get_section(black.storage, 0x800000), nullptr);
  EXPECT_TRUE(Mapped(folder_, 1000));
  // What the service published is mapped here for reading only: no store of this process
  // reaches the bytes every other session reads.
  EXPECT_EQ(MappingModes(folder_, "OstrelBase1000.shm"), std::vector<std::string>{"r--s"});
  EXPECT_EQ(MappingModes(folder_, "OstrelNewTimestamps.shm"), std::vector<std::string>{"r--s"});

  // An unchanged index opens nothing: the retired region's name is gone, yet the answer
  // names the storages already connected.
  ASSERT_EQ(publisher_.Command("retire 1000"), "ok");
  OnlineDb white2{}, black2{};
  // Passing 5 and 6, the stamps already held, is what makes the index count as unchanged. An
  // attempt to open region 1000 by name would fail at this point.
  ASSERT_EQ(proxy->GetNewOnlineDb(&white2, &black2, 5, 6), 0u);
  EXPECT_EQ(white2.storage, white.storage);
  EXPECT_EQ(black2.storage, black.storage);
  EXPECT_NE(fstorage_get_section(white.storage, 0x800000), nullptr);

  // A new publication of the white base only: taken, and the old region let go once no
  // kind holds it.
  ASSERT_EQ(publisher_.Command("publish 2000 9 " + white_ + " 0 -"), "ok");
  OnlineDb white3{}, black3{};
  ASSERT_EQ(proxy->GetNewOnlineDb(&white3, &black3, 5, 6), 0u);
  // The handle stays the same across publications while the region behind it changes. Anything
  // built over the old contents has to be closed before the proxy is asked again.
  EXPECT_EQ(white3.storage, white.storage);
  EXPECT_EQ(white3.timestamp, 9u);
  EXPECT_EQ(black3.storage, black.storage);  // still held from the first publication
  EXPECT_EQ(black3.timestamp, 0u);
  EXPECT_TRUE(Mapped(folder_, 2000));
  EXPECT_TRUE(Mapped(folder_, 1000));  // the black base still lives there
  // White is already at 9, so it stays in region 2000, while black goes from 6 to 7 and moves to
  // region 3000. That takes the last holder away from region 1000, which is unmapped.
  ASSERT_EQ(publisher_.Command("publish 3000 9 " + white_ + " 7 " + black_), "ok");
  ASSERT_EQ(proxy->GetNewOnlineDb(&white3, &black3, 9, 6), 0u);
  EXPECT_EQ(black3.timestamp, 7u);
  EXPECT_FALSE(Mapped(folder_, 1000));
  EXPECT_TRUE(Mapped(folder_, 2000));
  // Destroying the proxy unmaps the regions its storages live in, so the storage pointers obtained
  // above must not be used after this line.
  proxy.reset();
  EXPECT_FALSE(Mapped(folder_, 2000));
  EXPECT_FALSE(Mapped(folder_, 3000));
  publisher_.Stop();
}

TEST_F(ProviderProxyTest, OnlyTheBaseThatGrewIsOpened) {
  ASSERT_TRUE(publisher_.Start(folder_));
  ASSERT_EQ(publisher_.Command("publish 1000 5 " + white_ + " 0 -"), "ok");
  // The arguments are white stamp, white region, black stamp, black region. White 5 is above the 4
  // passed below and is opened; black 0 is not above 0, and its marker pointer is replaced by
  // null.
  ASSERT_EQ(publisher_.Command("index 5 1000 0 0"), "ok");
  auto proxy = MakeProxy();
  OnlineDb white{}, black{reinterpret_cast<fstorage*>(0x1), 3};
  ASSERT_EQ(proxy->GetNewOnlineDb(&white, &black, 4, 0), 0u);
  ASSERT_NE(white.storage, nullptr);
  EXPECT_EQ(white.timestamp, 5u);
  EXPECT_EQ(black.storage, nullptr);
  // Equal timestamps: no change.
  ASSERT_EQ(publisher_.Command("index 5 4444 0 0"), "ok");
  ASSERT_EQ(proxy->GetNewOnlineDb(&white, &black, 5, 0), 0u);
  EXPECT_NE(white.storage, nullptr);
  publisher_.Stop();
}

TEST_F(ProviderProxyTest, ForgedRegionsAreRefusedWithNothingConnected) {
  LogCapture log;
  ASSERT_TRUE(publisher_.Start(folder_));
  ASSERT_EQ(publisher_.Command("publish 1000 5 " + white_ + " 6 " + black_), "ok");
  auto proxy = MakeProxy();
  OnlineDb white{}, black{};
  ASSERT_EQ(proxy->GetNewOnlineDb(&white, &black, 0, 0), 0u);
  // Kept so that each round can check that a refusal leaves the earlier connection readable.
  fstorage* connected = white.storage;

  // The region command takes the region's number, the white and black lengths it declares, and a
  // size too small for them. The wrapping case declares 2^64 - 1: adding even 1 to it in 64 bits
  // gives 0, so a bounds check that sums first would let it pass.
  struct Case {
    const char* what;
    std::string setup;  // publisher command making region 5000
    std::function<void()> spoil;
  } cases[] = {
      {"white length past the payload", "region 5000 1000 0 16", [] {}},
      {"black length past the payload", "region 5000 0 100 24", [] {}},
      {"white length that wraps", "region 5000 18446744073709551615 0 32", [] {}},
      {"region readable by others", "publish 5000 0 - 0 -",
       [this] { ::chmod((folder_ + "/OstrelBase5000.shm").c_str(), 0644); }},
      {"region of another user", "publish 5000 0 - 0 -",
       [this] { ASSERT_EQ(::chown((folder_ + "/OstrelBase5000.shm").c_str(), 65534, 65534), 0); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(publisher_.Command(c.setup), "ok") << c.what;
    c.spoil();
    // Stamps 50 and 60 are above the 5 and 6 passed below, so the proxy has a reason to open
    // region 5000 for both kinds.
    ASSERT_EQ(publisher_.Command("index 50 5000 60 5000"), "ok");
    OnlineDb w{}, b{};
    EXPECT_EQ(proxy->GetNewOnlineDb(&w, &b, 5, 6), 1u) << c.what;
    EXPECT_EQ(w.storage, nullptr) << c.what;
    EXPECT_FALSE(Mapped(folder_, 5000)) << c.what;
    // The base connected before is untouched.
    EXPECT_NE(fstorage_get_section(connected, 0x800000), nullptr) << c.what;
    // Frees the name so that the next case can create region 5000 again.
    ASSERT_EQ(publisher_.Command("retire 5000"), "ok");
  }
  publisher_.Stop();
}

TEST_F(ProviderProxyTest, AShortIndexIsRefused) {
  // The extra argument is handed to the publisher as the size of its index. A bad index is
  // answered with 1, unlike a missing service, which gives 0.
  ASSERT_TRUE(publisher_.Start(folder_, "16"));
  auto proxy = MakeProxy();
  OnlineDb white{}, black{};
  EXPECT_EQ(proxy->GetNewOnlineDb(&white, &black, 0, 0), 1u);
  EXPECT_EQ(white.storage, nullptr);
  publisher_.Stop();
}

// Probes without a service are spaced out, yet a service that comes up later is found by
// the proxy that missed it, without a new session.
TEST_F(ProviderProxyTest, AServiceThatStartsLaterIsFound) {
  auto proxy = MakeProxy();
  OnlineDb white{}, black{};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(proxy->GetNewOnlineDb(&white, &black, 0, 0), 0u);
  ASSERT_EQ(white.storage, nullptr);
  ASSERT_TRUE(publisher_.Start(folder_));
  ASSERT_EQ(publisher_.Command("publish 1000 5 " + white_ + " 6 " + black_), "ok");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A call that falls between two probes answers 0 with no storage, just as if there were no
  // service, so the test has to poll. The five seconds bound the loop if the service is never
  // found.
  while (white.storage == nullptr && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(proxy->GetNewOnlineDb(&white, &black, 0, 0), 0u);
    if (white.storage == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(white.storage, nullptr);
  EXPECT_EQ(white.timestamp, 5u);
  EXPECT_EQ(black.timestamp, 6u);
  publisher_.Stop();
}

TEST_F(ProviderProxyTest, AKilledPublisherIsNoService) {
  ASSERT_TRUE(publisher_.Start(folder_));
  ASSERT_EQ(publisher_.Command("publish 1000 5 " + white_ + " 6 " + black_), "ok");
  // SIGKILL leaves the publisher no chance to remove its objects, so the index and lock files stay
  // behind. The proxy must not take their mere existence for a running service: it answers 0 with
  // no storages.
  publisher_.Kill();
  EXPECT_TRUE(fs::exists(folder_ + "/OstrelNewTimestamps.shm"));
  EXPECT_TRUE(fs::exists(folder_ + "/OstrelNewTimestampsLock.lock"));
  auto proxy = MakeProxy();
  OnlineDb white{}, black{};
  EXPECT_EQ(proxy->GetNewOnlineDb(&white, &black, 0, 0), 0u);
  EXPECT_EQ(white.storage, nullptr);
  EXPECT_EQ(black.storage, nullptr);
}

}  // namespace
