// Saves that are killed, fail or race another writer never lose or mix up a storage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/files/simple_file.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/fs.h"
#include "foundation/storage/fstorage.h"
#include "zaq/settings.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace os = zaq::os;

struct StorageDeleter {
  void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

StoragePtr NewStorage() { return StoragePtr(fstorage_create(ZAQDefaultAllocator())); }

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

using Sections = std::vector<std::pair<uint32_t, Bytes>>;

// What a storage holds, read through a fresh handle; empty with a note when it cannot be read.
Sections ReadBack(const std::string& path, uint32_t flags, int* result) {
  StoragePtr storage = NewStorage();
  *result = fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), flags, 420, nullptr);
  Sections out;
  if (*result != 0) return out;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    const uint8_t* data = fstorage_section_data(section);
    const uint64_t size = fstorage_section_size(section);
    if (data == nullptr && size != 0) {
      *result = -100;
      return {};
    }
    out.push_back({section->id, data != nullptr ? Bytes(data, data + size) : Bytes{}});
  }
  return out;
}

void Build(const std::string& path, const Sections& sections) {
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 770, 420, nullptr));
  for (const auto& [id, bytes] : sections) {
    fstorage_section* section = fstorage_section_create(storage.get(), id);
    ASSERT_NE(nullptr, section);
    ASSERT_EQ(0, fstorage_section_set_data(section, bytes.data(), bytes.size()));
  }
  ASSERT_EQ(0, fstorage_append(storage.get()));
}

// Gives an open storage exactly these sections: changed, created, and the others removed.
bool Change(fstorage* storage, const Sections& sections) {
  std::vector<uint32_t> gone;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    const uint32_t id = storage->sections.items[i]->id;
    bool kept = false;
    for (const auto& entry : sections) kept = kept || entry.first == id;
    if (!kept) gone.push_back(id);
  }
  for (uint32_t id : gone) {
    if (fstorage_remove_section(storage, id) != 0) return false;
  }
  for (const auto& [id, bytes] : sections) {
    fstorage_section* section = fstorage_get_section(storage, id);
    if (section == nullptr) section = fstorage_section_create(storage, id);
    if (section == nullptr ||
        fstorage_section_set_data(section, bytes.data(), bytes.size()) != 0) {
      return false;
    }
  }
  return true;
}

// The file layer fails or kills on demand.
struct Faults {
  static inline int countdown = -1;       // operations to let through before acting
  static inline bool cut_write = false;   // at that point, write half and stop at the next one
  static inline bool kill = false;        // act by SIGKILL (else fail with EIO)
  static inline int only = -1;            // the FileOp that counts, -1 for all
  static inline bool stop_next = false;

  static int Hook(os::FileOp op, size_t* count) {
    if (stop_next) raise(SIGKILL);
    if (only >= 0 && static_cast<int>(op) != only) return 0;
    if (countdown < 0) return 0;
    if (countdown-- != 0) return 0;
    // A kill can cut a large write short; a write within one page goes in whole.
    if (cut_write && op == os::FileOp::kWrite && *count > 4096) {
      *count /= 2;
      stop_next = true;
      return 0;
    }
    if (kill) raise(SIGKILL);
    return EIO;
  }
  static void Reset() {
    countdown = -1;
    cut_write = false;
    kill = false;
    only = -1;
    stop_next = false;
    os::SetFileFaultHook(nullptr);
  }
};

const Sections kOld = {
    {1, Pattern(1536 << 10, 1)}, {2, Pattern(2 << 20, 2)}, {3, Pattern(1 << 20, 3)}};
const Sections kNew = {
    {1, Pattern(1 << 20, 11)}, {2, Pattern(2560 << 10, 12)}, {4, Pattern(300, 13)}, {5, {}}};

// A writer killed at any point of a save leaves the old or the new storage whole, and the next
// exclusive open clears what the killed replace left.
TEST(StorageDurability, KilledSavesLeaveTheOldOrTheNewStorage) {
  enum Way { kReplace, kAppendInPlace };
  for (Way way : {kReplace, kAppendInPlace}) {
    SCOPED_TRACE(way == kReplace ? "replace on close" : "append in place");
    TempDir dir;
    const std::string path = dir.File("db");
    Build(path, kOld);
    const Bytes old_image = TempDir::Read(path);
    int points_old = 0, points_new = 0, left_over = 0;
    bool finished = false;
    for (int point = 0; !finished && point < 200; ++point) {
      TempDir::Write(path, old_image);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        ZAQLogSetCallback(nullptr);
        fstorage* storage = fstorage_create(ZAQDefaultAllocator());
        if (fstorage_connect(storage, ZAQToUtf16(path).c_str(), 1026, 420, nullptr) != 0) _exit(2);
        if (!Change(storage, kNew)) _exit(3);
        Faults::countdown = point / 2;
        Faults::cut_write = point % 2 == 1;
        Faults::kill = true;
        os::SetFileFaultHook(&Faults::Hook);
        if (way == kAppendInPlace && fstorage_append(storage) != 0) _exit(4);
        if (fstorage_close(storage) != 0) _exit(5);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      if (WIFEXITED(status)) {
        ASSERT_EQ(0, WEXITSTATUS(status)) << "point " << point;
        finished = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(SIGKILL, WTERMSIG(status));
      }
      if (dir.Names().size() > 1) ++left_over;
      int r = 0;
      Sections seen = ReadBack(path, 1026, &r);
      ASSERT_EQ(0, r) << "point " << point;
      if (seen == kOld) {
        ++points_old;
      } else {
        ASSERT_TRUE(seen == kNew) << "a mixed or damaged storage at point " << point;
        ++points_new;
      }
      EXPECT_EQ(std::vector<std::string>{"db"}, dir.Names()) << "point " << point;
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points_old, 5);
    EXPECT_GE(points_new, 1);
    if (way == kReplace) {
      EXPECT_GT(left_over, 5) << "killed replaces left temporaries";
    }
  }
}

// A failure at the end of a replace answers an error only with the old file whole at the path,
// and success only with the new one there; the retry goes through a new temporary file.
TEST(StorageDurability, FailedReplaceAndItsRetry) {
  const struct {
    const char* what;
    os::FileOp op;
    int skip;
  } cases[] = {
      {"first write", os::FileOp::kWrite, 0},
      {"a data write", os::FileOp::kWrite, 4},
      {"first fsync", os::FileOp::kSync, 0},
      {"second fsync", os::FileOp::kSync, 1},
      {"close", os::FileOp::kClose, 0},
      {"rename", os::FileOp::kRename, 0},
      {"truncate", os::FileOp::kTruncate, 0},
  };
  const Sections old_sections = {{1, Pattern(5000, 1)}, {2, Pattern(70000, 2)}};
  const Sections new_sections = {{1, Pattern(300, 9)}, {2, Pattern(90000, 8)}};
  LogCapture quiet(ZAQ_LOG_QUIET);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("db");
    Build(path, old_sections);
    StoragePtr storage = NewStorage();
    ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
    ASSERT_TRUE(Change(storage.get(), new_sections));
    Faults::Reset();
    Faults::only = static_cast<int>(c.op);
    Faults::countdown = c.skip;
    os::SetFileFaultHook(&Faults::Hook);
    const int first = fstorage_close(storage.get());
    const bool struck = Faults::countdown < 0;
    Faults::Reset();
    EXPECT_TRUE(struck) << "the failure was injected";
    int r = 0;
    Sections seen = ReadBack(path, 2, &r);
    ASSERT_EQ(0, r);
    if (first == 0) {
      EXPECT_TRUE(seen == new_sections);
    } else {
      EXPECT_EQ(FSTORAGE_ERROR_WRITE, first);
      EXPECT_TRUE(seen == old_sections) << "the old file is whole";
    }
    EXPECT_EQ(std::vector<std::string>{"db"}, dir.Names());

    ASSERT_EQ(0, fstorage_close(storage.get())) << "the retry";
    EXPECT_TRUE(ReadBack(path, 2, &r) == new_sections);
    EXPECT_EQ(std::vector<std::string>{"db"}, dir.Names());
    // The handle reads the file at the path.
    fstorage_section* second = fstorage_get_section(storage.get(), 2);
    ASSERT_NE(nullptr, second);
    const uint8_t* data = fstorage_section_data(second);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(new_sections[1].second, Bytes(data, data + fstorage_section_size(second)));
  }
}

// A failed in-place append leaves the old storage, and the retry writes the new one.
TEST(StorageDurability, FailedInPlaceAppendAndItsRetry) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  const Sections old_sections = {{1, Pattern(5000, 1)}, {2, Pattern(7000, 2)}};
  const Sections new_sections = {{1, Pattern(9000, 5)}, {2, Pattern(7000, 2)}};
  for (os::FileOp op : {os::FileOp::kWrite, os::FileOp::kSync}) {
    TempDir dir;
    const std::string path = dir.File("db");
    Build(path, old_sections);
    StoragePtr storage = NewStorage();
    ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
    ASSERT_TRUE(Change(storage.get(), new_sections));
    Faults::Reset();
    Faults::only = static_cast<int>(op);
    Faults::countdown = 0;
    os::SetFileFaultHook(&Faults::Hook);
    EXPECT_EQ(FSTORAGE_ERROR_WRITE, fstorage_append(storage.get()));
    Faults::Reset();
    int r = 0;
    EXPECT_TRUE(ReadBack(path, 2, &r) == old_sections);
    ASSERT_EQ(0, fstorage_append(storage.get()));
    EXPECT_TRUE(ReadBack(path, 2, &r) == new_sections);
  }
}

// Saving in place over and over reuses the space earlier saves left.
TEST(StorageDurability, RepeatedInPlaceSavesDoNotGrowTheFile) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(4000, 1)}, {2, Pattern(100, 2)}, {3, Pattern(6000, 3)}});
  const size_t first_size = TempDir::Read(path).size();
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  for (int round = 0; round < 30; ++round) {
    fstorage_section* section = fstorage_get_section(storage.get(), 2 + round % 2);
    Bytes bytes = Pattern(round % 2 == 0 ? 100 + round : 6000 - round, static_cast<uint8_t>(round));
    ASSERT_EQ(0, fstorage_section_set_data(section, bytes.data(), bytes.size()));
    ASSERT_EQ(0, fstorage_append(storage.get()));
  }
  EXPECT_LT(TempDir::Read(path).size(), first_size * 3);
  int r = 0;
  Sections seen = ReadBack(path, 2, &r);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(Pattern(4000, 1), seen[0].second);
  EXPECT_EQ(Pattern(128, 28), seen[1].second);
  EXPECT_EQ(Pattern(5971, 29), seen[2].second);
}

// Two processes update their own section of one storage under the exclusive lock, one by
// replacing the file, one by appending in place: no update of either is lost.
TEST(StorageDurability, TwoLockedWritersLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, {}}, {2, {}}, {3, Pattern(200000, 3)}});
  constexpr int kRounds = 40;
  pid_t children[2];
  for (uint32_t id = 1; id <= 2; ++id) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ZAQLogSetCallback(nullptr);
      for (int round = 0; round < kRounds; ++round) {
        fstorage* storage = fstorage_create(ZAQDefaultAllocator());
        if (fstorage_connect(storage, ZAQToUtf16(path).c_str(), 1026, 420, nullptr) != 0) _exit(2);
        fstorage_section* section = fstorage_get_section(storage, id);
        if (section == nullptr) _exit(3);
        const uint8_t entry[2] = {static_cast<uint8_t>(id), static_cast<uint8_t>(round)};
        if (fstorage_append_data(section, entry, sizeof entry) != 0) _exit(4);
        if (id == 2 && fstorage_append(storage) != 0) _exit(5);
        if (fstorage_close(storage) != 0) _exit(6);
        fstorage_destroy(storage);
      }
      _exit(0);
    }
    children[id - 1] = child;
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  int r = 0;
  Sections seen = ReadBack(path, 2, &r);
  ASSERT_EQ(0, r);
  ASSERT_EQ(3u, seen.size());
  for (uint32_t id = 1; id <= 2; ++id) {
    Bytes expected;
    for (int round = 0; round < kRounds; ++round) {
      expected.push_back(static_cast<uint8_t>(id));
      expected.push_back(static_cast<uint8_t>(round));
    }
    EXPECT_EQ(expected, seen[id - 1].second) << "section " << id;
  }
  EXPECT_EQ(Pattern(200000, 3), seen[2].second);
  EXPECT_EQ(std::vector<std::string>{"db"}, dir.Names());
}

class LockWait : public ::testing::Test {};

TEST_F(LockWait, ReconnectingALockedHandleToItsOwnPath) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(10, 1)}});
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
  LogCapture quiet(ZAQ_LOG_QUIET);
  StoragePtr other = NewStorage();
  fstorage_set_lock_wait(other.get(), 0);
  EXPECT_EQ(FSTORAGE_ERROR_MUTEX_WAITING,
            fstorage_connect(other.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr))
      << "the reconnected handle holds the lock";
}

TEST_F(LockWait, TheWaitForTheLockEnds) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(10, 1)}});
  SimpleFile holder(ZAQDefaultAllocator());
  ASSERT_EQ(0, holder.Open(ZAQToUtf16(path).c_str(), 0x402, 0));
  LogCapture log(ZAQ_LOG_ERROR);
  StoragePtr storage = NewStorage();
  EXPECT_EQ(SimpleFile::kDefaultLockWaitMs, storage->lock_wait_ms);
  fstorage_set_lock_wait(storage.get(), 150);
  EXPECT_EQ(FSTORAGE_ERROR_MUTEX_WAITING,
            fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
  EXPECT_EQ(FSTORAGE_ERROR_MUTEX_WAITING, storage->last_error);
  bool named = false;
  for (const CapturedLine& line : log.lines()) {
    if (line.text.find(ZAQToUtf16(path)) != std::u16string::npos) named = true;
  }
  EXPECT_TRUE(named) << "the log names the file";
  SimpleFile waiter(ZAQDefaultAllocator());
  waiter.SetLockWait(150);
  EXPECT_EQ(22, waiter.Open(ZAQToUtf16(path).c_str(), 0x402, 0));
  EXPECT_TRUE(waiter.lock_timed_out());
  holder.Close();
  EXPECT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
}

// The wait comes from the loader context; anything but a number of milliseconds leaves the
// default.
TEST_F(LockWait, TheWaitSetting) {
  const struct {
    const char* value;  // null: no setting
    uint32_t wait_ms;
  } cases[] = {
      {nullptr, SimpleFile::kDefaultLockWaitMs},
      {"250", 250},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", SimpleFile::kDefaultLockWaitMs},
      {"99999999999999999999999", SimpleFile::kDefaultLockWaitMs},
      {"", SimpleFile::kDefaultLockWaitMs},
      {"-1", SimpleFile::kDefaultLockWaitMs},
      {"10s", SimpleFile::kDefaultLockWaitMs},
      {" 10", SimpleFile::kDefaultLockWaitMs},
  };
  LogCapture quiet(ZAQ_LOG_QUIET);
  EXPECT_EQ(SimpleFile::kDefaultLockWaitMs, fstorage_lock_wait_setting(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
    LoaderContext* context = CreateLoaderContext(ZAQDefaultAllocator());
    ASSERT_NE(nullptr, context);
    ASSERT_TRUE(SetLoaderSetting(context, "SomethingElse", "1"));
    if (c.value != nullptr) {
      ASSERT_TRUE(SetLoaderSetting(context, ZAQ_SETTING_STORAGE_LOCK_WAIT, c.value));
    }
    EXPECT_EQ(c.wait_ms, fstorage_lock_wait_setting(context));
    DestroyLoaderContext(context);
  }
}

// Read-only access with the exclusive flag holds the shared lock: readers together, writers out.
TEST_F(LockWait, ExclusiveReadOnlyOpen) {
  TempDir dir;
  const std::string path = dir.File("f");
  TempDir::Write(path, {1, 2, 3});
  SimpleFile reader(ZAQDefaultAllocator());
  ASSERT_EQ(0, reader.Open(ZAQToUtf16(path).c_str(), 0x400, 0));
  SimpleFile second(ZAQDefaultAllocator());
  EXPECT_EQ(0, second.Open(ZAQToUtf16(path).c_str(), 0x400, 0));
  LogCapture quiet(ZAQ_LOG_QUIET);
  SimpleFile writer(ZAQDefaultAllocator());
  writer.SetLockWait(50);
  EXPECT_EQ(22, writer.Open(ZAQToUtf16(path).c_str(), 0x402, 0));
  reader.Close();
  second.Close();
  EXPECT_EQ(0, writer.Open(ZAQToUtf16(path).c_str(), 0x402, 0));
}

// Creating with truncation and the lock cuts the file only once the lock is held.
TEST_F(LockWait, TruncationWaitsForTheLock) {
  TempDir dir;
  const std::string path = dir.File("f");
  TempDir::Write(path, {1, 2, 3});
  SimpleFile holder(ZAQDefaultAllocator());
  ASSERT_EQ(0, holder.Open(ZAQToUtf16(path).c_str(), 0x402, 0));
  LogCapture quiet(ZAQ_LOG_QUIET);
  SimpleFile cutter(ZAQDefaultAllocator());
  cutter.SetLockWait(50);
  EXPECT_EQ(22, cutter.Open(ZAQToUtf16(path).c_str(), 0x702, 0));
  EXPECT_EQ((Bytes{1, 2, 3}), TempDir::Read(path));
  holder.Close();
  EXPECT_EQ(0, cutter.Open(ZAQToUtf16(path).c_str(), 0x702, 0));
  EXPECT_EQ(Bytes{}, TempDir::Read(path));
}

// Only left-overs of this storage's replaces that no one uses are removed.
TEST(StorageDurability, StaleTemporaries) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(10, 1)}});
  TempDir::Write(path + "~fstmpAb12Cd", {1});
  TempDir::Write(path + "~fstmpInUse1", {2});
  TempDir::Write(path + "~fstmpTooLong7", {3});
  TempDir::Write(path + ".backup", {4});
  TempDir::Write(dir.File("other~fstmpAb12Cd"), {5});
  SimpleFile user(ZAQDefaultAllocator());
  ASSERT_EQ(0, user.Open(ZAQToUtf16(path + "~fstmpInUse1").c_str(), 0x402, 0));
  StoragePtr plain = NewStorage();
  ASSERT_EQ(0, fstorage_connect(plain.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  EXPECT_EQ(6u, dir.Names().size()) << "an open without the lock removes nothing";
  plain.reset();
  StoragePtr locked = NewStorage();
  ASSERT_EQ(0, fstorage_connect(locked.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
  std::vector<std::string> names = dir.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"db", "db.backup", "db~fstmpInUse1", "db~fstmpTooLong7",
                                      "other~fstmpAb12Cd"}),
            names);
}

// A caller's memory block is never connected for writing, so no save can wipe it.
TEST(StorageDurability, MemoryBlockIsNotWritable) {
  Bytes block(256, 0x5A);
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(40, 1)}});
  Bytes image = TempDir::Read(path);
  block.assign(image.begin(), image.end());
  block.resize(256, 0x5A);
  const Bytes before = block;
  MemBuffer file(ZAQDefaultAllocator(), block.data(), block.size());
  StoragePtr storage = NewStorage();
  LogCapture quiet(ZAQ_LOG_QUIET);
  EXPECT_EQ(FSTORAGE_ERROR_INVALID_MODE, fstorage_connect_mmfile(storage.get(), 2, &file, nullptr));
  EXPECT_EQ(nullptr, fstorage_section_create(storage.get(), 9));
  EXPECT_EQ(0, fstorage_close(storage.get()));
  EXPECT_EQ(before, block);
  ASSERT_EQ(0, fstorage_connect_mmfile(storage.get(), 1, &file, nullptr));
  EXPECT_EQ(0, fstorage_close(storage.get()));
  EXPECT_EQ(before, block);
  // Nor is it the output of a save.
  StoragePtr writer = NewStorage();
  ASSERT_EQ(0, fstorage_connect(writer.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  EXPECT_EQ(FSTORAGE_ERROR_INVALID_MODE, fstorage_save(writer.get(), &file));
  EXPECT_EQ(before, block);
}

// Resizing a section that was never loaded keeps its stored bytes.
TEST(StorageDurability, ReallocOfAnUnloadedSection) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(40, 1)}, {2, Pattern(50, 2)}});
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "append" : "close");
    StoragePtr storage = NewStorage();
    ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
    fstorage_section* first = fstorage_get_section(storage.get(), 1);
    ASSERT_EQ(nullptr, first->data);
    ASSERT_EQ(0, fstorage_section_realloc(first, 4096));
    ASSERT_EQ(0, in_place ? fstorage_append(storage.get()) : fstorage_close(storage.get()));
    storage.reset();
    int r = 0;
    Sections seen = ReadBack(path, 2, &r);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(Pattern(40, 1), seen[0].second);
  }
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  ASSERT_EQ(0, fstorage_section_realloc(fstorage_get_section(storage.get(), 2), 10));
  ASSERT_EQ(0, fstorage_close(storage.get()));
  storage.reset();
  int r = 0;
  EXPECT_EQ(Pattern(10, 2), ReadBack(path, 2, &r)[1].second) << "a smaller size cuts";
}

// A new section that was only looked at is written, empty, at a place of its own.
TEST(StorageDurability, NewSectionReadBeforeItsFirstSave) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path, {{1, Pattern(40, 1)}});
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  fstorage_section* fresh = fstorage_section_create(storage.get(), 2);
  ASSERT_NE(nullptr, fresh);
  fstorage_section_data(fresh);
  ASSERT_EQ(0, fstorage_append(storage.get()));
  int r = 0;
  Sections seen = ReadBack(path, 2, &r);
  ASSERT_EQ(0, r);
  EXPECT_TRUE(seen == (Sections{{1, Pattern(40, 1)}, {2, {}}}));
}

}  // namespace
