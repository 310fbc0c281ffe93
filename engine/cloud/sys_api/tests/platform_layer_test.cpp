// The cloud side's platform layer: sockets and their stop, regions and their bounds, waits,
// the tick, dotted quads, named mutexes between processes, and the refusal of objects that
// another user could have planted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/cloud/sys_api/sys_factory.h"
#include "foundation/platform/datagram.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace ostrel::sys_api;
namespace fs = std::filesystem;

bool Logged(LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines()) {
    if (ZAQToUtf8(line.text).find(part) != std::string::npos) return true;
  }
  return false;
}

// Waits for a child with a bound; SIGKILL when it overstays.
int WaitChild(pid_t pid, int seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class PlatformLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.File("objects");
    factory_ = std::make_unique<SysFactoryImpl>(ZAQDefaultAllocator(), folder_.c_str());
  }

  IUdpSocket* Socket() {
    IUdpSocket* socket = nullptr;
    factory_->CreateUdpSocket(&socket);
    return socket;
  }

  IShmemRegion* Region() {
    IShmemRegion* region = nullptr;
    factory_->CreateShmemRegion(&region);
    return region;
  }

  TempDir dir_;
  std::string folder_;
  std::unique_ptr<SysFactoryImpl> factory_;
};

TEST_F(PlatformLayer, ReceiveEndsByTimeOutStopOrEmptyDatagram) {
  LogCapture log(ZAQ_LOG_FLOOD);
  IUdpSocket* socket = Socket();
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(socket->Bind(0, htonl(0x7F000001)), 0u);
  char data[64];
  Buffer buffer{data, sizeof(data)};

  // No datagram: time-out with nothing received.
  EXPECT_EQ(socket->Receive(30, buffer, nullptr, nullptr), CodeTimeout);
  EXPECT_EQ(buffer.length, 0u);

  // Close from another thread ends a wait without limit.
  std::atomic<uint32_t> result{99};
  std::thread waiter([&] {
    char more[16];
    Buffer b{more, sizeof(more)};
    result = socket->Receive(kInfinite, b, nullptr, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(socket->Close(), 0u);
  waiter.join();
  EXPECT_EQ(result.load(), CodeError);
  EXPECT_TRUE(Logged(log, "Ostrel Socket AsyncRecvPreProcess: User stop event"));
  EXPECT_EQ(socket->Close(), 0u);
  buffer.length = sizeof(data);
  EXPECT_EQ(socket->Receive(10, buffer, nullptr, nullptr), CodeError);
  factory_->DestroyUdpSocket(socket);
  EXPECT_EQ(socket, nullptr);
}

TEST_F(PlatformLayer, DatagramsOverUdpAndTheCommandChannel) {
  LogCapture log(ZAQ_LOG_FLOOD);
  // Plain UDP: a zero-length datagram, then one with bytes and its sender.
  int probe = zaq::os::OpenDatagramSocket();
  ASSERT_GE(probe, 0);
  ASSERT_EQ(zaq::os::BindDatagramSocket(probe, htonl(0x7F000001), 0), 0);
  const uint16_t port = ntohs(zaq::os::DatagramLocalPort(probe));
  zaq::os::CloseDatagramSocket(probe);
  IUdpSocket* receiver = Socket();
  ASSERT_EQ(receiver->Bind(port, htonl(0x7F000001)), 0u);
  IUdpSocket* sender = Socket();
  ASSERT_EQ(sender->Bind(0, htonl(0x7F000001)), 0u);
  char empty = 0;
  ASSERT_EQ(sender->SendTo(Buffer{&empty, 0}, 0x7F000001, port), 0u);
  char data[16];
  Buffer buffer{data, sizeof(data)};
  EXPECT_EQ(receiver->Receive(2000, buffer, nullptr, nullptr), CodeError);
  EXPECT_TRUE(Logged(log, "Ostrel Socket: recv failed: peer shutdown"));
  char hello[] = "hello";
  ASSERT_EQ(sender->SendTo(Buffer{hello, 5}, 0x7F000001, port), 0u);
  buffer.length = sizeof(data);
  uint32_t from = 0;
  uint16_t from_port = 0;
  ASSERT_EQ(receiver->Receive(2000, buffer, &from, &from_port), CodeOk);
  EXPECT_EQ(std::string(data, buffer.length), "hello");
  EXPECT_EQ(from, 0x7F000001u);
  EXPECT_NE(from_port, 0);

  // 127.0.0.1:12345 is the folder's command socket; the receiver learns the sender's pid.
  IUdpSocket* service = Socket();
  ASSERT_EQ(service->Bind(12345, htonl(0x7F000001)), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/command.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(sender->SendTo(Buffer{hello, 5}, 0x7F000001, 12345), 0u);
  buffer.length = sizeof(data);
  ASSERT_EQ(service->Receive(2000, buffer, &from, nullptr), CodeOk);
  EXPECT_EQ(std::string(data, buffer.length), "hello");
  EXPECT_EQ(static_cast<SystemSpecificSocket*>(service)->LastSender().pid, ::getpid());
  EXPECT_EQ(static_cast<SystemSpecificSocket*>(service)->LastSender().uid, ::geteuid());

  // Nobody listening: lost like a UDP datagram to a closed port.
  factory_->DestroyUdpSocket(service);
  EXPECT_EQ(sender->SendTo(Buffer{hello, 5}, 0x7F000001, 12345), 0u);
  factory_->DestroyUdpSocket(sender);
  factory_->DestroyUdpSocket(receiver);
}

TEST_F(PlatformLayer, RegionBounds) {
  LogCapture log(ZAQ_LOG_FLOOD);
  IShmemRegion* writer = Region();
  ASSERT_EQ(writer->Create("Probe", 32), 0u);
  EXPECT_EQ(fs::file_size(folder_ + "/Probe.shm"), 40u);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/Probe.shm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  IShmemRegion* reader = Region();
  ASSERT_EQ(reader->TryOpen("Probe"), 0u);
  EXPECT_EQ(static_cast<WindowsShMemRegion*>(reader)->size(), 32u);

  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    uint32_t write;
  } cases[] = {
      {"last eight bytes", 24, 8, CodeOk},
      {"one past the end", 25, 8, CodeError},
      {"nothing at the end", 32, 0, CodeOk},
      {"offset past the end", 33, 0, CodeError},
      {"length that wraps", 8, UINT64_MAX - 4, CodeError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writer->Write(c.offset, Buffer{bytes, c.length}), c.write) << c.what;
    uint8_t copy[8] = {};
    // Copies have the same bounds, read through the object.
    EXPECT_EQ(reader->Copy(c.offset, c.length <= 8 ? copy : nullptr, c.length), c.write)
        << c.what;
  }
  ConstBuffer view{nullptr, 0};
  ASSERT_EQ(reader->Read(24, &view), 0u);
  EXPECT_EQ(view.length, 8u);
  EXPECT_EQ(std::memcmp(view.data, bytes, 8), 0);
  uint8_t copy[8] = {};
  ASSERT_EQ(reader->Copy(24, copy, 8), 0u);
  EXPECT_EQ(std::memcmp(copy, bytes, 8), 0);
  // Bytes written through the mapping are the object's too.
  std::memset(const_cast<uint8_t*>(view.data), 9, 1);
  ASSERT_EQ(writer->Copy(24, copy, 1), 0u);
  EXPECT_EQ(copy[0], 9);
  std::memcpy(const_cast<uint8_t*>(view.data), bytes, 1);
  ASSERT_EQ(reader->Read(32, &view), 0u);
  EXPECT_EQ(view.length, 0u);
  EXPECT_EQ(reader->Read(33, &view), CodeError);
  EXPECT_TRUE(Logged(log, "Offset and buffer size exceeds mapped region size"));

  // Create never shrinks an object that another process may have mapped.
  IShmemRegion* again = Region();
  ASSERT_EQ(again->Create("Probe", 8), 0u);
  EXPECT_EQ(fs::file_size(folder_ + "/Probe.shm"), 40u);

  std::vector<std::string> names;
  ASSERT_EQ(factory_->ListNamedObjects(&names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"Probe.shm"});

  // Removing the name keeps the mappings.
  EXPECT_EQ(writer->Remove(), 0u);
  ASSERT_EQ(factory_->ListNamedObjects(&names), 0u);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs::exists(folder_ + "/Probe.shm"));
  ASSERT_EQ(reader->Read(24, &view), 0u);
  EXPECT_EQ(view.data[7], 8);
  IShmemRegion* gone = Region();
  EXPECT_EQ(gone->Open("Probe"), CodeError);
  EXPECT_TRUE(Logged(log, "Error during opening named shared memory region(region:Local\\Probe"));

  // An object cut below its size header by its owner: a copy from past its end fails where a
  // read of the mapping would fault.
  IShmemRegion* cut = Region();
  ASSERT_EQ(cut->Create("Cut", 32), 0u);
  ASSERT_EQ(::truncate((folder_ + "/Cut.shm").c_str(), 20), 0);
  EXPECT_EQ(cut->Copy(4, copy, 8), 0u);
  EXPECT_EQ(cut->Copy(16, copy, 8), CodeError);
  EXPECT_EQ(cut->Remove(), 0u);

  IShmemRegion* closed = Region();
  EXPECT_EQ(closed->Write(0, Buffer{bytes, 1}), CodeError);
  EXPECT_EQ(closed->Read(0, &view), CodeError);
  EXPECT_EQ(closed->Copy(0, copy, 1), CodeError);
  EXPECT_TRUE(Logged(log, "Shared memory region is not opened"));
  for (IShmemRegion* r : {writer, reader, again, gone, cut, closed}) {
    factory_->DestroyShmemRegion(r);
  }
}

// The permissions ("r--s", ...) of this process's mappings of a file, sorted.
std::multiset<std::string> MappingModes(const std::string& path) {
  std::multiset<std::string> modes;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      modes.insert(line.substr(line.find(' ') + 1, 4));
    }
  }
  return modes;
}

TEST_F(PlatformLayer, ARegionOpenedForReadingIsReadButNeverWritten) {
  LogCapture log;
  IShmemRegion* writer = Region();
  ASSERT_EQ(writer->Create("Probe", 16), 0u);
  IShmemRegion* reader = Region();
  ASSERT_EQ(reader->OpenForReading("Probe"), 0u);
  EXPECT_EQ(static_cast<WindowsShMemRegion*>(reader)->size(), 16u);
  EXPECT_EQ(MappingModes(folder_ + "/Probe.shm"), (std::multiset<std::string>{"r--s", "rw-s"}));

  uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(reader->Write(0, Buffer{bytes, 4}), CodeError);
  EXPECT_TRUE(Logged(log, "Error during writing to shared memory region(region:Local\\Probe"));
  // The writer's bytes reach the reader, in its view and through its object.
  ASSERT_EQ(writer->Write(4, Buffer{bytes, 4}), 0u);
  ConstBuffer view{nullptr, 0};
  ASSERT_EQ(reader->Read(4, &view), 0u);
  EXPECT_EQ(std::memcmp(view.data, bytes, 4), 0);
  uint8_t copy[4] = {};
  ASSERT_EQ(reader->Copy(4, copy, 4), 0u);
  EXPECT_EQ(std::memcmp(copy, bytes, 4), 0);

  // Closed, it opens again; a missing name fails quietly only when tried.
  ASSERT_EQ(reader->Close(), 0u);
  ASSERT_EQ(reader->TryOpenForReading("Probe"), 0u);
  EXPECT_EQ(MappingModes(folder_ + "/Probe.shm"), (std::multiset<std::string>{"r--s", "rw-s"}));
  IShmemRegion* missing = Region();
  const size_t lines = log.lines().size();
  EXPECT_EQ(missing->TryOpenForReading("Absent"), CodeError);
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(missing->OpenForReading("Absent"), CodeError);
  EXPECT_TRUE(Logged(log, "Error during opening named shared memory region(region:Local\\Absent"));
  for (IShmemRegion* r : {writer, reader, missing}) factory_->DestroyShmemRegion(r);
}

TEST_F(PlatformLayer, ObjectsAnotherUserCouldHavePlantedAreRefused) {
  LogCapture log;
  IShmemRegion* region = Region();
  ASSERT_EQ(region->Create("Mine", 16), 0u);
  factory_->DestroyShmemRegion(region);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"object readable by others", [](const std::string& f) { ::chmod((f + "/Mine.shm").c_str(), 0644); }},
      {"object of another user", [](const std::string& f) { ASSERT_EQ(::chown((f + "/Mine.shm").c_str(), 65534, 65534), 0); }},
      {"folder readable by others", [](const std::string& f) { ::chmod(f.c_str(), 0755); }},
      {"object is a link", [](const std::string& f) {
         fs::rename(f + "/Mine.shm", f + "/Real.shm");
         fs::create_symlink(f + "/Real.shm", f + "/Mine.shm");
       }},
      {"short of its size header", [](const std::string& f) { fs::resize_file(f + "/Mine.shm", 20); }},
      {"name with a separator", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    std::string folder = dir_.File(std::string("case-") + std::to_string(&c - cases));
    SysFactoryImpl factory(ZAQDefaultAllocator(), folder.c_str());
    IShmemRegion* made = nullptr;
    factory.CreateShmemRegion(&made);
    ASSERT_EQ(made->Create("Mine", 24), 0u);
    c.spoil(folder);
    IShmemRegion* opened = nullptr;
    factory.CreateShmemRegion(&opened);
    const char* name = std::strcmp(c.what, "name with a separator") == 0 ? "../Mine" : "Mine";
    EXPECT_EQ(opened->Open(name), CodeError) << c.what;
    factory.DestroyShmemRegion(opened);
    factory.DestroyShmemRegion(made);
  }
}

TEST_F(PlatformLayer, SleepsAndEvents) {
  ISleep* sleep = nullptr;
  factory_->CreateSleep(&sleep);
  EXPECT_EQ(sleep->Sleep(20), CodeTimeout);
  EXPECT_EQ(sleep->Interrupt(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sleep->Sleep(kInfinite), CodeInterrupted);
  factory_->DestroySleep(sleep);

  IEvent* event = nullptr;
  factory_->CreateEvent(&event);
  EXPECT_EQ(event->Wait(10), CodeTimeout);
  EXPECT_EQ(event->Set(), 0u);
  EXPECT_EQ(event->Wait(0), CodeOk);
  EXPECT_EQ(event->Wait(10), CodeTimeout);  // the signal was taken
  std::thread setter([&] { event->Set(); });
  EXPECT_EQ(event->Wait(kInfinite), CodeOk);
  setter.join();
  EXPECT_EQ(event->Interrupt(), 0u);
  EXPECT_EQ(event->Set(), 0u);
  EXPECT_EQ(event->Wait(kInfinite), CodeInterrupted);
  factory_->DestroyEvent(event);
}

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }

TEST_F(PlatformLayer, MeasureAcrossTheTickWrap) {
  factory_->SetTickSource(&FakeTick);
  IMeasure* measure = nullptr;
  factory_->CreateMeasure(&measure);
  g_tick = 0xFFFFFFF0u;
  EXPECT_EQ(measure->Start(), 0xFFFFFFF0u);
  g_tick = 0x10;
  EXPECT_EQ(measure->Elapsed(), 0x20u);
  factory_->DestroyMeasure(measure);
}

TEST(DottedQuad, Parse) {
  struct Case {
    const char* text;
    bool parsed;
    uint32_t value;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"010.0.0.1", true, 0x0A000001},
      {"1.2.3.4.9", true, 0x01020304},
      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1..2.3", false, 0},
      {"1.2.3.0004", false, 0},
      {"1.2.3.4x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(ParseDottedQuad(c.text, &value), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  SysFactoryImpl factory(ZAQDefaultAllocator(), "/nonexistent");
  IResolver* resolver = nullptr;
  factory.CreateResolver(&resolver);
  uint32_t address = 1;
  EXPECT_EQ(resolver->Resolve("127.0.0.1", &address, 100), 0u);
  EXPECT_EQ(address, 0x7F000001u);
  factory.DestroyResolver(resolver);
}

TEST_F(PlatformLayer, NamedMutexBetweenTwoProcesses) {
  LogCapture log(ZAQ_LOG_FLOOD);
  IInterprocessLock* lock = nullptr;
  factory_->CreateInterprocessLock("Guard", &lock);
  ASSERT_NE(lock, nullptr);
  // No creator yet: Open fails quietly.
  EXPECT_EQ(lock->Open(), CodeError);
  for (const auto& line : log.lines()) EXPECT_GT(line.level, static_cast<uint32_t>(ZAQ_LOG_WARNING));

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The creator: takes the mutex, says so, waits for the word, lets go, then dies holding
    // it again when told.
    SysFactoryImpl factory(ZAQDefaultAllocator(), folder_.c_str());
    IInterprocessLock* own = nullptr;
    factory.CreateInterprocessLock("Guard", &own);
    char c = 0;
    if (own->Create() != 0 || own->Lock() != 0) ::_exit(2);
    (void)!::write(to_parent[1], "L", 1);
    (void)!::read(to_child[0], &c, 1);
    own->Unlock();
    (void)!::write(to_parent[1], "U", 1);
    (void)!::read(to_child[0], &c, 1);
    own->Lock();
    (void)!::write(to_parent[1], "H", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(lock->Open(), CodeOk);
  EXPECT_EQ(lock->TryLock(), CodeTimeout);
  ASSERT_EQ(::write(to_child[1], "1", 1), 1);
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(lock->TryLock(), CodeOk);
  EXPECT_EQ(lock->Unlock(), CodeOk);
  ASSERT_EQ(::write(to_child[1], "2", 1), 1);
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  WaitChild(child);
  // The holder died with it: the waiter owns it, told so.
  EXPECT_EQ(lock->Lock(), CodeError);
  EXPECT_TRUE(Logged(log, "Acquire lock: Mutex abandoned"));
  EXPECT_EQ(lock->Unlock(), CodeOk);
  EXPECT_EQ(lock->TryLock(), CodeOk);
  EXPECT_EQ(lock->Unlock(), CodeOk);
  // Its creator is gone: the file stays, a new Open finds no mutex.
  EXPECT_TRUE(fs::exists(folder_ + "/Guard.lock"));
  IInterprocessLock* late = nullptr;
  factory_->CreateInterprocessLock("Guard", &late);
  EXPECT_EQ(late->Open(), CodeError);
  factory_->DestroyInterprocessLock(late);
  factory_->DestroyInterprocessLock(lock);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(PlatformLayer, InProcessLockBelongsToItsThread) {
  ILock* lock = nullptr;
  factory_->CreateLock(&lock);
  EXPECT_EQ(lock->Lock(), CodeOk);
  EXPECT_EQ(lock->TryLock(), CodeOk);  // the owner takes it again
  std::thread other([&] {
    EXPECT_EQ(lock->TryLock(), CodeTimeout);
    EXPECT_EQ(lock->Unlock(), CodeError);
  });
  other.join();
  EXPECT_EQ(lock->Unlock(), CodeOk);
  EXPECT_EQ(lock->Unlock(), CodeOk);
  EXPECT_EQ(lock->Unlock(), CodeError);
  factory_->DestroyLock(lock);
}

TEST(NamedObjectFolder, DefaultIsPerUserOnTmpfs) {
  const std::string expected = "/dev/shm/zaq-" + std::to_string(::geteuid());
  EXPECT_EQ(SysFactoryImpl(ZAQDefaultAllocator(), nullptr).folder(), expected);
  EXPECT_EQ(SysFactoryImpl(ZAQDefaultAllocator(), "").folder(), expected);
  EXPECT_EQ(SysFactoryImpl(ZAQDefaultAllocator(), "/run/x").folder(), "/run/x");
}

TEST(LogStreamLine, PiecesAndAOneShotHexSwitch) {
  LogCapture log(ZAQ_LOG_FLOOD);
  {
    LogStream line(ZAQDefaultAllocator(), ZAQ_LOG_ERROR);
    line << "fd='";
    line.Hex() << 255u << "' " << 255u << " " << -3 << " ";
    line.Hex() << uint64_t{1} << " " << uint64_t{1} << " " << u"\u00e9";
  }
  {
    LogStream quiet(ZAQDefaultAllocator(), ZAQ_LOG_FLOOD + 1);
    quiet << "never";
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, static_cast<uint32_t>(ZAQ_LOG_ERROR));
  EXPECT_EQ(ZAQToUtf8(log.lines()[0].text), "fd='0x000000ff' 255 -3 0x0000000000000001 1 \xC3\xA9");
}

TEST(LogStreamLine, SignedNumbersAndTheTextAsUtf8) {
  LogStream text(ZAQDefaultAllocator());
  text << u"\u00e9 ";
  text.AppendSigned(-5) << " ";
  text.Hex().AppendSigned(-1) << " " << int64_t{-7};
  EXPECT_EQ(std::string(text.ToNarrow().c_str()), "\xC3\xA9 -5 0xffffffffffffffff -7");
}

TEST(BaseRegionName, Decimal) {
  TEString<char> name;
  MakeBaseRegionName(1234, name);
  EXPECT_STREQ(name.c_str(), "OstrelBase1234");
  MakeBaseRegionName(UINT64_MAX, name);
  EXPECT_STREQ(name.c_str(), "OstrelBase18446744073709551615");
}

}  // namespace
