#include "foundation/storage/fstorage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/files/simple_file.h"
#include "foundation/platform/fs.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct StorageDeleter {
  void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

StoragePtr NewStorage() { return StoragePtr(fstorage_create(ZAQDefaultAllocator())); }

Bytes Fixture(const char* name) {
  return TempDir::Read(std::string(ZAQ_TEST_DATA_DIR) + "/" + name);
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

void Add(fstorage* storage, uint32_t id, const Bytes& bytes) {
  fstorage_section* section = fstorage_section_create(storage, id);
  ASSERT_NE(nullptr, section) << "id " << id;
  ASSERT_EQ(0, fstorage_section_set_data(section, bytes.data(), bytes.size()));
}

// The contents of a section as every user sees them, loading it when needed.
Bytes Contents(fstorage* storage, uint32_t id) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) return {0xDE, 0xAD};
  const uint8_t* data = fstorage_section_data(section);
  uint64_t size = fstorage_section_size(section);
  if (data == nullptr) return size == 0 ? Bytes{} : Bytes{0xDE, 0xAD};
  return Bytes(data, data + size);
}

std::vector<uint32_t> Ids(fstorage* storage) {
  std::vector<uint32_t> ids;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    ids.push_back(storage->sections.items[i]->id);
  }
  return ids;
}

uint32_t BE32(const Bytes& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void PutBE32(Bytes& bytes, size_t at, uint32_t v) {
  bytes[at] = static_cast<uint8_t>(v >> 24);
  bytes[at + 1] = static_cast<uint8_t>(v >> 16);
  bytes[at + 2] = static_cast<uint8_t>(v >> 8);
  bytes[at + 3] = static_cast<uint8_t>(v);
}

const uint32_t kProject = 2;

TEST(Storage, GoldenEmptyFile) {
  TempDir dir;
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("e").c_str(), 770, 420, &kProject));
  ASSERT_EQ(0, fstorage_append(storage.get()));
  EXPECT_EQ(Fixture("empty.fsh"), TempDir::Read(dir.File("e")));
  EXPECT_EQ(0, fstorage_close(storage.get()));
  storage.reset();
  EXPECT_EQ(Fixture("empty.fsh"), TempDir::Read(dir.File("e")));
}

// One section of 1 byte (header, data, 31 bytes of padding; table length 33) and one of
// 32 bytes without padding, written by an append and by a replace-on-close.
TEST(Storage, GoldenSmallFile) {
  Bytes first = {'A'};
  Bytes second;
  for (uint8_t b = 0x20; b < 0x40; ++b) second.push_back(b);
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "append");
    TempDir dir;
    StoragePtr storage = NewStorage();
    ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("s").c_str(), 770, 420, &kProject));
    Add(storage.get(), 7, first);
    Add(storage.get(), 0x400041, second);
    ASSERT_EQ(0, by_close ? fstorage_close(storage.get()) : fstorage_append(storage.get()));
    EXPECT_EQ(Fixture("small.fsh"), TempDir::Read(dir.File("s")));
    EXPECT_EQ(std::vector<std::string>{"s"}, dir.Names());
  }
}

// A memory block file that reads the headers from another copy of the image.
class ElsewhereReader : public MemBuffer {
 public:
  ElsewhereReader(void* block, const Bytes& source, int* reads)
      : MemBuffer(ZAQDefaultAllocator(), block, source.size()), source_(source), reads_(reads) {}
  int64_t Read(void* buffer, uint32_t count) override {
    ++*reads_;
    const uint64_t at = static_cast<uint64_t>(position());
    if (at >= source_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(count, source_.size() - at);
    std::memcpy(buffer, source_.data() + at, n);
    Seek(static_cast<int64_t>(at + n), 0);
    return static_cast<int64_t>(n);
  }

 private:
  const Bytes& source_;
  int* reads_;
};

TEST(Storage, ReadsTheSmallFileThroughEveryConnection) {
  TempDir dir;
  Bytes image = Fixture("small.fsh");
  TempDir::Write(dir.File("s"), image);
  Bytes second;
  for (uint8_t b = 0x20; b < 0x40; ++b) second.push_back(b);

  Bytes block = image;
  int reads = 0;
  enum Kind { kPath, kMemory, kMemoryShared, kShared, kCallerFile, kBufferShared };
  for (Kind kind : {kPath, kMemory, kMemoryShared, kShared, kCallerFile, kBufferShared}) {
    SCOPED_TRACE(kind);
    StoragePtr storage = NewStorage();
    std::unique_ptr<MemBuffer> caller_file;
    int r = -100;
    switch (kind) {
      case kPath: r = fstorage_connect(storage.get(), dir.Wide("s").c_str(), 2, 420, nullptr); break;
      case kMemory: r = fstorage_connect_memory(storage.get(), image.data(), image.size(), nullptr); break;
      case kMemoryShared:
        r = fstorage_connect_memory_shared(storage.get(), image.data(), image.size(), &kProject);
        break;
      case kShared: r = fstorage_connect_shared(storage.get(), dir.Wide("s").c_str(), nullptr); break;
      case kCallerFile:
        caller_file = std::make_unique<MemBuffer>(ZAQDefaultAllocator(), image.data(), image.size());
        r = fstorage_connect_mmfile(storage.get(), 1, caller_file.get(), nullptr);
        break;
      case kBufferShared:
        r = fstorage_connect_buffer_shared(
            storage.get(), new (ZAQDefaultAllocator()) ElsewhereReader(block.data(), image, &reads),
            nullptr);
        EXPECT_GT(reads, 0) << "the headers come through the file";
        break;
    }
    ASSERT_EQ(0, r);
    EXPECT_EQ(kProject, storage->project_id);
    EXPECT_EQ((std::vector<uint32_t>{7, 0x400041}), Ids(storage.get()));
    EXPECT_EQ(Bytes{'A'}, Contents(storage.get(), 7));
    EXPECT_EQ(second, Contents(storage.get(), 0x400041));
    fstorage_section* section = fstorage_get_section(storage.get(), 0x400041);
    if (kind == kMemoryShared) {
      EXPECT_EQ(image.data() + 128, section->data) << "direct sections point into the block";
    }
    if (kind == kBufferShared) {
      EXPECT_EQ(block.data() + 128, section->data);
    }
    EXPECT_EQ(0, fstorage_load_sections(storage.get()));
    EXPECT_EQ(0, fstorage_close(storage.get()));
    storage.reset();
  }
  EXPECT_EQ(image, TempDir::Read(dir.File("s")));
}

TEST(Storage, ABufferHandedOverIsTheStoragesAlsoOnFailure) {
  Bytes garbage(64, 0x5A);
  int reads = 0;
  StoragePtr storage = NewStorage();
  LogCapture quiet(ZAQ_LOG_QUIET);
  EXPECT_GT(0, fstorage_connect_buffer_shared(
                   storage.get(),
                   new (ZAQDefaultAllocator()) ElsewhereReader(garbage.data(), garbage, &reads),
                   nullptr));
  EXPECT_EQ(FSTORAGE_MODE_NONE, storage->mode);
  EXPECT_GT(0, fstorage_connect_buffer_shared(
                   nullptr, new (ZAQDefaultAllocator()) ElsewhereReader(garbage.data(), garbage, &reads),
                   nullptr));
  EXPECT_GT(0, fstorage_connect_buffer_shared(storage.get(), nullptr, nullptr));
}

TEST(Storage, EmptyFilesAndProjectIds) {
  TempDir dir;
  TempDir::Write(dir.File("zero"), {});
  const uint32_t five = 5, zero = 0;
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("zero").c_str(), 2, 420, &five));
  EXPECT_EQ(5u, storage->project_id);
  EXPECT_EQ(0u, storage->sections.number);
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("zero").c_str(), 2, 420, nullptr));
  EXPECT_EQ(0u, storage->project_id);

  Bytes image = Fixture("small.fsh");
  EXPECT_EQ(0, fstorage_connect_memory(storage.get(), image.data(), image.size(), &zero));
  EXPECT_EQ(0u, storage->project_id) << "the caller's id, also 0";
  EXPECT_EQ(-7, fstorage_connect_memory(storage.get(), image.data(), image.size(), &five));
  EXPECT_EQ(-7, fstorage_connect_memory(storage.get(), nullptr, 10, nullptr));
  EXPECT_EQ(-7, fstorage_connect(storage.get(), dir.Wide("missing").c_str(), 2, 420, nullptr));
  EXPECT_EQ(-7, fstorage_connect_shared(storage.get(), dir.Wide("missing").c_str(), nullptr));
  EXPECT_EQ(0, fstorage_connect_shared(storage.get(), dir.Wide("zero").c_str(), nullptr));
  EXPECT_EQ(0u, storage->sections.number);
}

// A builder connects to a new file and appends after adding each section.
TEST(Storage, BuilderAppendsFiveTimes) {
  TempDir dir;
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("b").c_str(), 770, 420, &kProject));
  for (uint32_t id = 1; id <= 5; ++id) {
    Add(storage.get(), id, Pattern(id * 10, static_cast<uint8_t>(id)));
    ASSERT_EQ(0, fstorage_append(storage.get()));
    EXPECT_EQ(nullptr, fstorage_get_section(storage.get(), id)->data) << "written data leave memory";
  }
  // Written sections read back from their new places.
  EXPECT_EQ(Pattern(20, 2), Contents(storage.get(), 2));
  ASSERT_EQ(0, fstorage_close(storage.get()));
  storage.reset();

  Bytes file = TempDir::Read(dir.File("b"));
  EXPECT_EQ(5u, BE32(file, 12));
  EXPECT_EQ(file.size() - 5 * 8, BE32(file, 16)) << "one table, after the last section";
  StoragePtr reader = NewStorage();
  ASSERT_EQ(0, fstorage_connect_memory(reader.get(), file.data(), file.size(), &kProject));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), Ids(reader.get()));
  for (uint32_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(Pattern(id * 10, static_cast<uint8_t>(id)), Contents(reader.get(), id));
  }
}

// Appends in place after changing, growing and removing sections keep every offset right.
TEST(Storage, AppendsAfterChangesAndRemovals) {
  TempDir dir;
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("c").c_str(), 770, 420, nullptr));
  Add(storage.get(), 1, Pattern(40, 1));
  Add(storage.get(), 2, Pattern(70, 2));
  Add(storage.get(), 3, Pattern(5, 3));
  ASSERT_EQ(0, fstorage_append(storage.get()));

  ASSERT_EQ(0, fstorage_remove_section(storage.get(), 2));
  fstorage_section* first = fstorage_get_section(storage.get(), 1);
  ASSERT_EQ(0, fstorage_section_set_data(first, Pattern(100, 9).data(), 100));
  ASSERT_EQ(0, fstorage_append(storage.get()));

  fstorage_section* fourth = fstorage_section_create(storage.get(), 4);
  ASSERT_NE(nullptr, fourth);
  Bytes expected;
  for (int i = 0; i < 3; ++i) {
    Bytes chunk = Pattern(33, static_cast<uint8_t>(i));
    ASSERT_EQ(0, fstorage_append_data(fourth, chunk.data(), chunk.size()));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  // Appending to a section that is only on disk appends to what is stored.
  fstorage_section* third = fstorage_get_section(storage.get(), 3);
  ASSERT_EQ(nullptr, third->data);
  ASSERT_EQ(0, fstorage_append_data(third, "xyz", 3));
  ASSERT_EQ(0, fstorage_append(storage.get()));
  ASSERT_EQ(0, fstorage_append(storage.get())) << "an append with nothing new";
  storage.reset();

  Bytes third_expected = Pattern(5, 3);
  third_expected.insert(third_expected.end(), {'x', 'y', 'z'});
  Bytes file = TempDir::Read(dir.File("c"));
  StoragePtr reader = NewStorage();
  ASSERT_EQ(0, fstorage_connect_memory(reader.get(), file.data(), file.size(), nullptr));
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 4}), Ids(reader.get()));
  EXPECT_EQ(Pattern(100, 9), Contents(reader.get(), 1));
  EXPECT_EQ(third_expected, Contents(reader.get(), 3));
  EXPECT_EQ(expected, Contents(reader.get(), 4));
}

Bytes BuildFile(const std::string& path, const std::vector<std::pair<uint32_t, Bytes>>& sections) {
  StoragePtr storage = NewStorage();
  EXPECT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 770, 420, &kProject));
  for (const auto& [id, bytes] : sections) Add(storage.get(), id, bytes);
  EXPECT_EQ(0, fstorage_append(storage.get()));
  storage.reset();
  return TempDir::Read(path);
}

TEST(Storage, CloseRewritesThroughATemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("r");
  BuildFile(path, {{1, Pattern(50, 1)}, {2, Pattern(60, 2)}, {3, Pattern(3000, 3)}});
  ::chmod(path.c_str(), 0640);

  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  EXPECT_EQ(Pattern(50, 1), Contents(storage.get(), 1));
  ASSERT_EQ(0, fstorage_remove_section(storage.get(), 2));
  Add(storage.get(), 9, Pattern(8, 9));
  ASSERT_EQ(0, fstorage_close(storage.get()));
  EXPECT_EQ(std::vector<std::string>{"r"}, dir.Names()) << "no temporary file is left";
  EXPECT_EQ(0640, zaq::os::FileMode(ZAQToUtf16(path).c_str()));
  // The handle reads the new file, also sections that the save wrote out of memory.
  EXPECT_EQ(Pattern(3000, 3), Contents(storage.get(), 3));
  EXPECT_EQ(Pattern(8, 9), Contents(storage.get(), 9));
  storage.reset();

  StoragePtr reader = NewStorage();
  ASSERT_EQ(0, fstorage_connect(reader.get(), ZAQToUtf16(path).c_str(), 2, 420, &kProject));
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 9}), Ids(reader.get()));
  EXPECT_EQ(Pattern(50, 1), Contents(reader.get(), 1));
  EXPECT_EQ(Pattern(3000, 3), Contents(reader.get(), 3));
  EXPECT_EQ(Pattern(8, 9), Contents(reader.get(), 9));
}

TEST(Storage, ReplaceKeepsTheExclusiveLock) {
  TempDir dir;
  const std::string path = dir.File("locked");
  BuildFile(path, {{1, Pattern(10, 1)}});
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect(storage.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
  Add(storage.get(), 2, Pattern(5, 2));
  ASSERT_EQ(0, fstorage_close(storage.get()));
  SimpleFile probe(ZAQDefaultAllocator());
  ASSERT_EQ(0, probe.Open(ZAQToUtf16(path).c_str(), 0x0, 0));
  EXPECT_EQ(-1, zaq::os::TryLockFirstByte(probe.descriptor(), false))
      << "the replacement is locked again";
  storage.reset();
  EXPECT_EQ(0, zaq::os::TryLockFirstByte(probe.descriptor(), false));
}

// Without a path the save goes into the caller's file itself: what is only on disk must be read
// before the file is cut.
TEST(Storage, SaveIntoTheCallersFileKeepsUnloadedSections) {
  TempDir dir;
  const std::string path = dir.File("own");
  BuildFile(path, {{1, Pattern(50, 1)}, {2, Pattern(70, 2)}});
  SimpleFile file(ZAQDefaultAllocator());
  ASSERT_EQ(0, file.Open(ZAQToUtf16(path).c_str(), 0x8002, 0));
  StoragePtr storage = NewStorage();
  ASSERT_EQ(0, fstorage_connect_mmfile(storage.get(), 2, &file, nullptr));
  Add(storage.get(), 3, Pattern(10, 3));
  ASSERT_EQ(0, fstorage_close(storage.get()));
  storage.reset();
  EXPECT_TRUE(file.IsOpen()) << "the caller keeps its file";
  file.Close();

  StoragePtr reader = NewStorage();
  ASSERT_EQ(0, fstorage_connect(reader.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Ids(reader.get()));
  EXPECT_EQ(Pattern(70, 2), Contents(reader.get(), 2));
  EXPECT_EQ(Pattern(10, 3), Contents(reader.get(), 3));
}

// A replace-on-close that cannot finish (the file size limit makes a write fail, or kills the
// writer) leaves the old file as it was.
TEST(Storage, InterruptedReplaceKeepsTheOldFile) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "writer killed" : "write fails");
    TempDir dir;
    const std::string path = dir.File("old");
    Bytes before = BuildFile(path, {{1, Pattern(3000, 1)}, {2, Pattern(9000, 2)}});
    ASSERT_GT(before.size(), 8192u);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      fstorage* storage = fstorage_create(ZAQDefaultAllocator());
      if (fstorage_connect(storage, ZAQToUtf16(path).c_str(), 2, 420, nullptr) != 0) _exit(2);
      if (fstorage_load_sections(storage) != 0) _exit(3);
      fstorage_section* first = fstorage_get_section(storage, 1);
      if (fstorage_section_set_data(first, "changed", 7) != 0) _exit(4);
      rlimit core{0, 0};
      setrlimit(RLIMIT_CORE, &core);
      rlimit size{4096, 4096};
      setrlimit(RLIMIT_FSIZE, &size);
      if (!killed) signal(SIGXFSZ, SIG_IGN);
      ZAQLogSetCallback(nullptr);
      int r = fstorage_close(storage);
      _exit(r == FSTORAGE_ERROR_WRITE ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(SIGXFSZ, WTERMSIG(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(0, WEXITSTATUS(status));
      EXPECT_EQ(std::vector<std::string>{"old"}, dir.Names()) << "the failed temporary is removed";
    }
    EXPECT_EQ(before, TempDir::Read(path));
    StoragePtr reader = NewStorage();
    ASSERT_EQ(0, fstorage_connect(reader.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
    EXPECT_EQ(Pattern(3000, 1), Contents(reader.get(), 1));
    EXPECT_EQ(Pattern(9000, 2), Contents(reader.get(), 2));
  }
}

TEST(Storage, ClonesOutliveThePrimary) {
  TempDir dir;
  const std::string path = dir.File("cl");
  BuildFile(path, {{1, Pattern(10, 1)}, {2, Pattern(20, 2)}, {3, Pattern(30, 3)}});
  StoragePtr primary = NewStorage();
  // Connected with the exclusive lock, so the test can see when the file is let go.
  ASSERT_EQ(0, fstorage_connect(primary.get(), ZAQToUtf16(path).c_str(), 1026, 420, nullptr));
  EXPECT_EQ(Pattern(10, 1), Contents(primary.get(), 1));
  fstorage* clone = fstorage_clone(primary.get());
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(2, primary->refs);
  EXPECT_EQ(-2, fstorage_append(clone));
  EXPECT_EQ(-2, fstorage_save(clone, primary->file));
  EXPECT_EQ(-2, fstorage_connect(clone, ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  EXPECT_EQ(-2, fstorage_connect(primary.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr))
      << "content that a clone reads is not released under it";

  // The primary replaces a buffer the clone shares: the clone keeps reading the old one.
  fstorage_section* shared = fstorage_get_section(primary.get(), 1);
  ASSERT_EQ(0, fstorage_section_realloc(shared, 64));
  ASSERT_EQ(0, fstorage_append_data(shared, "more", 4));
  EXPECT_EQ(Pattern(10, 1), Contents(clone, 1));
  ASSERT_EQ(0, fstorage_section_set_data(shared, "new", 3));
  ASSERT_EQ(0, fstorage_remove_section(primary.get(), 1));
  EXPECT_EQ(Pattern(10, 1), Contents(clone, 1));

  EXPECT_EQ(0, fstorage_destroy(primary.release()));
  EXPECT_EQ(Pattern(20, 2), Contents(clone, 2));
  EXPECT_EQ(Pattern(30, 3), Contents(clone, 3));

  SimpleFile probe(ZAQDefaultAllocator());
  ASSERT_EQ(0, probe.Open(ZAQToUtf16(path).c_str(), 0x0, 0));
  EXPECT_EQ(-1, zaq::os::TryLockFirstByte(probe.descriptor(), false));
  EXPECT_EQ(0, fstorage_destroy(clone));
  EXPECT_EQ(0, zaq::os::TryLockFirstByte(probe.descriptor(), false)) << "the file is released";
}

// After the primary moved sections in its file, a clone's unloaded copy gives an error rather
// than bytes from the wrong place; what it had loaded stays readable.
TEST(Storage, CloneAfterThePrimaryRewroteItsFile) {
  TempDir dir;
  const std::string path = dir.File("moved");
  BuildFile(path, {{1, Pattern(10, 1)}, {2, Pattern(20, 2)}, {3, Pattern(30, 3)}});
  StoragePtr primary = NewStorage();
  ASSERT_EQ(0, fstorage_connect(primary.get(), ZAQToUtf16(path).c_str(), 2, 420, nullptr));
  StoragePtr clone(fstorage_clone(primary.get()));
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(Pattern(20, 2), Contents(clone.get(), 2));
  fstorage_section* first = fstorage_get_section(primary.get(), 1);
  ASSERT_EQ(0, fstorage_section_set_data(first, Pattern(300, 9).data(), 300));
  LogCapture quiet(ZAQ_LOG_QUIET);
  ASSERT_EQ(0, fstorage_append(primary.get()));
  EXPECT_EQ(Pattern(30, 3), Contents(primary.get(), 3));
  EXPECT_EQ(-8, fstorage_load_section(clone.get(), 3));
  EXPECT_EQ(Pattern(20, 2), Contents(clone.get(), 2));
}

TEST(Storage, CloneOfAMemoryImage) {
  Bytes image = Fixture("small.fsh");
  StoragePtr primary = NewStorage();
  ASSERT_EQ(0, fstorage_connect_memory_shared(primary.get(), image.data(), image.size(), nullptr));
  StoragePtr clone(fstorage_clone(primary.get()));
  ASSERT_NE(nullptr, clone);
  StoragePtr clone_of_clone(fstorage_clone(clone.get()));
  ASSERT_NE(nullptr, clone_of_clone);
  EXPECT_EQ(primary.get(), clone_of_clone->owner);
  EXPECT_EQ(3, primary->refs);
  EXPECT_EQ(Bytes{'A'}, Contents(clone_of_clone.get(), 7));
  EXPECT_EQ(nullptr, fstorage_get_section(primary.get(), 7)->data)
      << "a clone loads into its own records";
  clone.reset();
  EXPECT_EQ(2, primary->refs);
}

// Damaged files from outside give an error code, never a read outside the file.
TEST(Storage, DamagedFiles) {
  const Bytes good = Fixture("small.fsh");
  struct Case {
    const char* what;
    int code;
    void (*damage)(Bytes&);
  };
  const Case cases[] = {
      {"the fixture itself", 0, [](Bytes&) {}},
      {"three bytes", -8, [](Bytes& b) { b.resize(3); }},
      {"not FSH1", -5, [](Bytes& b) { b[3] = '2'; }},
      {"header length 15", -5, [](Bytes& b) { PutBE32(b, 4, 15); }},
      {"header length 16 is read", 0, [](Bytes& b) { PutBE32(b, 4, 16); }},
      {"header cut after 10 bytes", -8, [](Bytes& b) { b.resize(10); }},
      {"version 2", -10, [](Bytes& b) { b[21] = 2; }},
      {"table cut off", -8, [](Bytes& b) { b.resize(b.size() - 4); }},
      {"table offset past the end", -8, [](Bytes& b) { PutBE32(b, 16, 0xFFFFFFF0); }},
      {"huge section count", -8, [](Bytes& b) { PutBE32(b, 12, 0xFFFFFFFF); }},
      {"table inside the header", -5, [](Bytes& b) { PutBE32(b, 16, 8); }},
      {"section offset past the end", -8, [](Bytes& b) { PutBE32(b, 160, 0x7FFFFFFF); }},
      {"section header cut by the end", -8, [](Bytes& b) { PutBE32(b, 168, 170); }},
      {"section inside the header", -5, [](Bytes& b) { PutBE32(b, 160, 4); }},
      {"section size past the end", -5, [](Bytes& b) { PutBE32(b, 100, 0xFFFFFFFF); }},
      {"section size runs into the table", -5, [](Bytes& b) { PutBE32(b, 100, 40); }},
      {"section header length below 12", -5, [](Bytes& b) { PutBE32(b, 32, 11); }},
      {"section header length past the end", -5, [](Bytes& b) { PutBE32(b, 96, 0xFFFFFF00); }},
      {"overlapping sections", -5, [](Bytes& b) { PutBE32(b, 36, 40); }},
      {"two entries for one section", -5, [](Bytes& b) { PutBE32(b, 168, 32); }},
  };
  LogCapture quiet(ZAQ_LOG_QUIET);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = good;
    c.damage(bytes);
    // An exact-size heap copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    MemBuffer file(ZAQDefaultAllocator(), copy.get(), bytes.size());
    StoragePtr storage = NewStorage();
    EXPECT_EQ(c.code, fstorage_connect_mmfile(storage.get(), 1, &file, nullptr));
    if (c.code != 0) {
      EXPECT_EQ(c.code, storage->last_error);
      EXPECT_EQ(0u, storage->sections.number);
      EXPECT_EQ(nullptr, storage->file);
    } else {
      EXPECT_EQ(0, fstorage_load_sections(storage.get()));
    }
  }
}

// Bytes past the table connect (a block may be larger than its image) but are no whole file;
// a writer's save ends the file at the table again.
TEST(Storage, BytesAfterTheTable) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  const struct {
    const char* what;
    const char* fixture;
    size_t extra;
    int code;
  } cases[] = {
      {"the fixture", "small.fsh", 0, 0},
      {"one byte after the table", "small.fsh", 1, -5},
      {"a section's worth after the table", "small.fsh", 64, -5},
      {"a header of no sections, then what a stopped writer left", "empty.fsh", 64, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = Fixture(c.fixture);
    bytes.resize(bytes.size() + c.extra, 0xEE);
    MemBuffer file(ZAQDefaultAllocator(), bytes.data(), bytes.size());
    StoragePtr storage = NewStorage();
    ASSERT_EQ(0, fstorage_connect_mmfile(storage.get(), 1, &file, nullptr));
    EXPECT_EQ(c.code, fstorage_check_file_end(storage.get()));
    StoragePtr clone(fstorage_clone(storage.get()));
    EXPECT_EQ(c.code, fstorage_check_file_end(clone.get())) << "a clone asks its primary's file";
  }
  StoragePtr unconnected = NewStorage();
  EXPECT_EQ(-2, fstorage_check_file_end(unconnected.get()));
  EXPECT_EQ(-1, fstorage_check_file_end(nullptr));

  TempDir dir;
  Bytes bytes = Fixture("small.fsh");
  bytes.resize(bytes.size() + 40, 0xEE);
  TempDir::Write(dir.File("s"), bytes);
  StoragePtr writer = NewStorage();
  ASSERT_EQ(0, fstorage_connect(writer.get(), dir.Wide("s").c_str(), 2, 420, nullptr));
  ASSERT_EQ(0, fstorage_close(writer.get()));
  writer.reset();
  EXPECT_EQ(Fixture("small.fsh"), TempDir::Read(dir.File("s")));
  StoragePtr reader = NewStorage();
  ASSERT_EQ(0, fstorage_connect_shared(reader.get(), dir.Wide("s").c_str(), nullptr));
  EXPECT_EQ(0, fstorage_check_file_end(reader.get()));
}

TEST(Storage, ErrorTexts) {
  const std::pair<int, const char*> table[] = {
      {0, "no error"},
      {-1, "invalid call parameters i.e hfs :: NOSTORAGE"},
      {-2, "action is not possible in current open mode or storage is not opened"},
      {-3, "no section with given id"},
      {-4, "no memory to allocate internal buffer"},
      {-5, "file is not fstorage"},
      {-6, "invalid fstorage version or project_id"},
      {-7, "system error while opening file"},
      {-8, "system error while reading data from file"},
      {-9, "system error while writing data to file"},
      {-10, "unknown fstorage error"},
      {-11, "unknown fstorage error"},
      {-12, "unknown fstorage error"},
      {1, "unknown fstorage error"},
  };
  StoragePtr storage = NewStorage();
  for (const auto& [code, text] : table) {
    storage->last_error = code;
    EXPECT_STREQ(text, fstorage_error_text(storage.get())) << code;
  }
  EXPECT_STREQ(table[1].second, fstorage_error_text(nullptr));
}

TEST(Storage, SectionOperationsAndTheirRefusals) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  StoragePtr storage = NewStorage();
  EXPECT_EQ(nullptr, fstorage_get_section(storage.get(), 1));
  EXPECT_EQ(-2, storage->last_error);
  EXPECT_EQ(-2, fstorage_load_section(storage.get(), 1));
  EXPECT_EQ(nullptr, fstorage_section_create(storage.get(), 1));
  EXPECT_EQ(-1, storage->last_error);
  EXPECT_EQ(-2, fstorage_remove_section(storage.get(), 1));
  EXPECT_EQ(-2, fstorage_append(storage.get()));
  EXPECT_EQ(-1, fstorage_remove_section(nullptr, 1));
  EXPECT_EQ(-1, fstorage_destroy(nullptr));
  EXPECT_EQ(-1, fstorage_close(nullptr));
  EXPECT_EQ(nullptr, fstorage_clone(nullptr));

  TempDir dir;
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("ops").c_str(), 770, 420, nullptr));
  Add(storage.get(), 5, {'a', 'b'});
  EXPECT_EQ(-1, fstorage_load_section(storage.get(), 0));
  EXPECT_EQ(-3, fstorage_load_section(storage.get(), 6));
  EXPECT_EQ(nullptr, fstorage_get_section(storage.get(), 6));
  EXPECT_EQ(-3, storage->last_error);
  EXPECT_EQ(nullptr, fstorage_section_create(storage.get(), 5));
  EXPECT_EQ((Bytes{'a', 'b'}), Contents(storage.get(), 5)) << "the existing section is untouched";
  EXPECT_EQ(-3, fstorage_remove_section(storage.get(), 6));

  fstorage_section* section = fstorage_get_section(storage.get(), 5);
  EXPECT_EQ(0, fstorage_section_realloc(section, 1));
  EXPECT_EQ(1u, section->length);
  EXPECT_EQ(0, fstorage_section_realloc(section, 64));
  EXPECT_EQ(1u, section->length);
  EXPECT_EQ(64u, section->capacity);
  // Sizes the 32-bit fields cannot hold are refused before anything is allocated.
  EXPECT_EQ(-1, fstorage_section_realloc(section, uint64_t{1} << 32));
  EXPECT_EQ(-1, fstorage_section_set_data(section, "x", uint64_t{1} << 32));
  EXPECT_EQ(-1, fstorage_append_data(section, "x", FSTORAGE_MAX_SECTION_SIZE));
  EXPECT_EQ(-1, fstorage_section_set_data(nullptr, "x", 1));
  EXPECT_EQ(1u, section->length);
  // Setting a section to its own bytes.
  ASSERT_EQ(0, fstorage_section_set_data(section, "hello", 5));
  ASSERT_EQ(0, fstorage_append_data(section, section->data, 5));
  EXPECT_EQ(0, std::memcmp(section->data, "hellohello", 10));
  ASSERT_EQ(0, fstorage_section_set_data(section, section->data + 5, 3));
  EXPECT_EQ(0, std::memcmp(section->data, "hel", 3));
  // An emptied section stays empty, also after it was written.
  ASSERT_EQ(0, fstorage_append(storage.get()));
  ASSERT_EQ(0, fstorage_section_set_data(section, nullptr, 0));
  EXPECT_EQ(0u, fstorage_section_size(section));
  ASSERT_EQ(0, fstorage_append(storage.get()));
  EXPECT_EQ(Bytes{}, Contents(storage.get(), 5));
  storage.reset();

  Bytes image = Fixture("small.fsh");
  StoragePtr reader = NewStorage();
  ASSERT_EQ(0, fstorage_connect_memory(reader.get(), image.data(), image.size(), nullptr));
  EXPECT_EQ(nullptr, fstorage_section_create(reader.get(), 9));
  fstorage_section* read_only = fstorage_get_section(reader.get(), 7);
  EXPECT_EQ(-2, fstorage_section_set_data(read_only, "x", 1));
  EXPECT_EQ(-2, fstorage_append_data(read_only, "x", 1));
  EXPECT_EQ(-2, fstorage_section_realloc(read_only, 4));
  EXPECT_EQ(-2, fstorage_remove_section(reader.get(), 7));
  EXPECT_EQ(-2, fstorage_append(reader.get()));
  EXPECT_EQ(0, fstorage_close(reader.get()));
}

}  // namespace
