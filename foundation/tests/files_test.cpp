#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/core/memory.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/files/simple_file.h"
#include "foundation/platform/fs.h"
#include "temp_dir.h"

namespace {

struct FileDeleter {
  void operator()(IFile* file) const { ZAQDelete(ZAQDefaultAllocator(), file); }
};
using SimplePtr = std::unique_ptr<SimpleFile, FileDeleter>;
using MapPtr = std::unique_ptr<MemMapFile, FileDeleter>;
using BufferPtr = std::unique_ptr<MemBuffer, FileDeleter>;

SimplePtr NewSimple() { return SimplePtr(SimpleFile::Create(ZAQDefaultAllocator())); }
MapPtr NewMap() { return MapPtr(MemMapFile::Create(ZAQDefaultAllocator())); }

// Other libraries implement IFile too: the order of its virtual operations is shared.
template <typename Member>
size_t VirtualSlot(Member member) {
  struct {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  } representation;
  static_assert(sizeof(representation) == sizeof(member));
  std::memcpy(&representation, &member, sizeof(member));
  return (representation.pointer - 1) / sizeof(void*);
}

TEST(IFile, OrderOfTheVirtualOperations) {
  // Slots 0 and 1 are the two destructor entries of this ABI.
  const size_t slots[] = {
      VirtualSlot(&IFile::Open),     VirtualSlot(&IFile::Close),   VirtualSlot(&IFile::Read),
      VirtualSlot(&IFile::Write),    VirtualSlot(&IFile::Seek),    VirtualSlot(&IFile::ReadAt),
      VirtualSlot(&IFile::WriteAt),  VirtualSlot(&IFile::SeekDirect), VirtualSlot(&IFile::Flush),
      VirtualSlot(&IFile::Truncate), VirtualSlot(&IFile::IsOpen),  VirtualSlot(&IFile::Lock),
      VirtualSlot(&IFile::Unlock),   VirtualSlot(&IFile::IsEmpty),
  };
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(i + 2, slots[i]) << "operation " << i + 1;
}

TEST(SimpleFile, OpenModes) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool exists;
    int32_t result;
    bool can_read;
    bool can_write;
    bool truncated;  // an existing file's contents are gone
  };
  const Case cases[] = {
      {"read, missing", 0x0, false, 22, false, false, false},
      {"read, existing", 0x0, true, 0, true, false, false},
      {"write, existing", 0x1, true, 0, false, true, false},
      {"read-write, existing", 0x2, true, 0, true, true, false},
      {"other access bits: no data access", 0xF, true, 0, false, false, false},
      {"create when missing", 0x100, false, 0, true, true, false},
      {"create opens an existing file, read-write whatever the low bits", 0x100, true, 0, true,
       true, false},
      {"truncate needs the file", 0x200, false, 22, false, false, false},
      {"truncate existing", 0x200, true, 0, true, true, true},
      {"create always, missing", 0x300, false, 0, true, true, false},
      {"create always, existing", 0x300, true, 0, true, true, true},
      {"create new refuses an existing file", 0x500, true, 22, false, false, false},
      {"create new, missing", 0x500, false, 0, true, true, false},
      {"create always with the lock", 0x702, true, 0, true, true, true},
      {"binary and hints change nothing", 0x8032, true, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.File("f");
    if (c.exists) TempDir::Write(path, {'a', 'b', 'c'});
    SimplePtr file = NewSimple();
    ASSERT_EQ(c.result, file->Open(ZAQToUtf16(path).c_str(), c.flags, 420));
    EXPECT_EQ(c.result == 0, file->IsOpen());
    if (c.result != 0) {
      EXPECT_EQ(c.exists, std::filesystem::exists(path));
      continue;
    }
    char buffer[8] = {};
    int64_t got = file->Read(buffer, sizeof(buffer));
    if (c.can_read) {
      EXPECT_EQ((c.exists && !c.truncated) ? 3 : 0, got);
    } else {
      EXPECT_EQ(-1, got);
    }
    EXPECT_EQ(c.can_write ? 2 : -1, file->Write("xy", 2));
    EXPECT_EQ(0, file->Close());
    std::vector<uint8_t> after = TempDir::Read(path);
    if (c.can_write) {
      // Written at the position the read left: after the old bytes, or over them.
      const size_t old_size = c.exists && !c.truncated ? 3u : 0u;
      EXPECT_EQ(c.can_read ? old_size + 2 : std::max<size_t>(old_size, 2), after.size());
    } else {
      EXPECT_EQ(3u, after.size());
    }
  }
}

TEST(SimpleFile, DeleteOnCloseAndDirectories) {
  TempDir dir;
  SimplePtr file = NewSimple();
  std::u16string path = dir.Wide("gone");
  ASSERT_EQ(0, file->Open(path.c_str(), 0x140, 0));
  EXPECT_TRUE(std::filesystem::exists(dir.File("gone")));
  EXPECT_EQ(0, file->Close());
  EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
  EXPECT_EQ(0, file->Close());  // closing a closed file is fine

  EXPECT_EQ(22, file->Open(ZAQToUtf16(dir.path()).c_str(), 0x0, 0));
  EXPECT_EQ(22, file->Open(nullptr, 0x0, 0));
}

TEST(SimpleFile, BackslashesInPaths) {
  TempDir dir;
  TempDir::Write(dir.File("b"), {'q'});
  std::u16string path = dir.Wide("b");
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  SimplePtr file = NewSimple();
  ASSERT_EQ(0, file->Open(path.c_str(), 0x0, 0));
  char c = 0;
  EXPECT_EQ(1, file->Read(&c, 1));
  EXPECT_EQ('q', c);
}

TEST(SimpleFile, IsEmpty) {
  TempDir dir;
  SimplePtr file = NewSimple();
  EXPECT_EQ(1, file->IsEmpty());
  ASSERT_EQ(0, file->Open(dir.Wide("e").c_str(), 0x102, 0));
  EXPECT_EQ(1, file->IsEmpty());
  ASSERT_EQ(1, file->Write("z", 1));
  EXPECT_EQ(0, file->IsEmpty());
  file->Close();
  EXPECT_EQ(1, file->IsEmpty());
}

TEST(SimpleFile, PositioningAndTruncation) {
  TempDir dir;
  SimplePtr file = NewSimple();
  ASSERT_EQ(0, file->Open(dir.Wide("p").c_str(), 0x302, 0));
  ASSERT_EQ(10, file->Write("0123456789", 10));
  EXPECT_EQ(4, file->Seek(4, 0));
  EXPECT_EQ(6, file->Seek(2, 1));
  EXPECT_EQ(7, file->Seek(-3, 2));
  EXPECT_EQ(-1, file->Seek(0, 3));
  EXPECT_EQ(-1, file->Seek(-1, 0));
  void* address = &address;
  EXPECT_EQ(2, file->SeekDirect(2, 0, &address));
  EXPECT_EQ(nullptr, address);

  char buffer[4] = {};
  EXPECT_EQ(3, file->ReadAt(5, buffer, 3));
  EXPECT_EQ(0, std::memcmp(buffer, "567", 3));
  EXPECT_EQ(2, file->WriteAt(8, "XY", 2));
  EXPECT_EQ(-1, file->ReadAt(-1, buffer, 1));

  EXPECT_EQ(0, file->Truncate(3));
  EXPECT_EQ(3, file->Seek(0, 2));
  EXPECT_EQ(0, file->Flush());
  EXPECT_EQ(0, file->Seek(0, 0));
  EXPECT_EQ(3, file->Read(buffer, 4));
  EXPECT_EQ(0, file->Read(buffer, 4));
  file->Close();
  EXPECT_EQ(14, file->Flush());
  EXPECT_EQ(14, file->Truncate(0));
  EXPECT_EQ(-1, file->Read(buffer, 1));
}

// The exclusive open takes the first byte; a second object of this process sees it taken.
TEST(SimpleFile, ByteLockBetweenTwoObjectsOfOneProcess) {
  TempDir dir;
  std::u16string path = dir.Wide("locked");
  SimplePtr holder = NewSimple();
  ASSERT_EQ(0, holder->Open(path.c_str(), 0x702, 0));

  SimplePtr other = NewSimple();
  ASSERT_EQ(0, other->Open(path.c_str(), 0x2, 0));
  EXPECT_EQ(-1, zaq::os::TryLockFirstByte(other->descriptor(), false));
  EXPECT_EQ(EAGAIN, errno);

  // A waiting exclusive opener gets the lock only after the holder let go.
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread waiter([&] {
    SimplePtr second = NewSimple();
    if (second->Open(path.c_str(), 0x402, 0) == 0) saw_release = released.load();
  });
  released = true;
  holder->Close();
  waiter.join();
  EXPECT_TRUE(saw_release);

  EXPECT_EQ(0, zaq::os::TryLockFirstByte(other->descriptor(), true));
  other->Unlock();
  // Lock() without the exclusive flag takes a shared lock: readers go together.
  other->Lock();
  SimplePtr reader = NewSimple();
  ASSERT_EQ(0, reader->Open(path.c_str(), 0x0, 0));
  EXPECT_EQ(0, zaq::os::TryLockFirstByte(reader->descriptor(), false));
  EXPECT_EQ(-1, zaq::os::TryLockFirstByte(reader->descriptor(), true));
  other->Unlock();
}

TEST(SimpleFile, ByteLockAgainstAChildProcess) {
  TempDir dir;
  std::u16string path = dir.Wide("shared");
  std::string marker = dir.File("released");
  SimplePtr holder = NewSimple();
  ASSERT_EQ(0, holder->Open(path.c_str(), 0x702, 0));

  pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    SimpleFile child(ZAQDefaultAllocator());
    if (child.Open(path.c_str(), 0x2, 0) != 0) _exit(2);
    _exit(zaq::os::TryLockFirstByte(child.descriptor(), false) == -1 && errno == EAGAIN ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(probe, waitpid(probe, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the child must see the byte locked";

  // A child that waits for the lock gets it only after the parent released it.
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    SimpleFile child(ZAQDefaultAllocator());
    if (child.Open(path.c_str(), 0x402, 0) != 0) _exit(2);
    _exit(std::filesystem::exists(marker) ? 0 : 1);
  }
  TempDir::Write(marker, {});
  holder->Close();
  ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

TEST(MemMapFile, ReadOnlyImageOutlivesTheFile) {
  TempDir dir;
  TempDir::Write(dir.File("img"), Bytes(100));
  MapPtr file = NewMap();
  ASSERT_EQ(0, file->Open(dir.Wide("img").c_str(), 0x8000, 420));
  ASSERT_NE(nullptr, file->view());
  EXPECT_EQ(-1, file->descriptor()) << "the file on disk is not held open";
  EXPECT_TRUE(file->IsOpen());
  ASSERT_TRUE(std::filesystem::remove(dir.File("img")));

  EXPECT_EQ(30, file->Seek(30, 0));
  EXPECT_EQ(40, file->Seek(10, 1));
  EXPECT_EQ(90, file->Seek(-10, 2));
  EXPECT_EQ(-1, file->Seek(-91, 1));
  EXPECT_EQ(90, file->Seek(0, 1));
  uint8_t buffer[20] = {};
  EXPECT_EQ(10, file->Read(buffer, 20));
  EXPECT_EQ(90, buffer[0]);
  EXPECT_EQ(99, buffer[9]);
  EXPECT_EQ(0, file->Read(buffer, 20));

  void* address = nullptr;
  EXPECT_EQ(5, file->SeekDirect(5, 0, &address));
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(5, *static_cast<uint8_t*>(address));
  EXPECT_EQ(100, file->SeekDirect(0, 2, &address));
  EXPECT_EQ(nullptr, address);

  EXPECT_EQ(-1, file->Write("x", 1));
  EXPECT_EQ(-1, file->ReadAt(0, buffer, 1));
  EXPECT_EQ(-1, file->WriteAt(0, "x", 1));
  EXPECT_EQ(-1, file->Truncate(0));
  EXPECT_EQ(0, file->IsEmpty());
  EXPECT_EQ(0, file->Close());
  EXPECT_FALSE(file->IsOpen());
}

TEST(MemMapFile, EmptyFileStaysAPlainFile) {
  TempDir dir;
  TempDir::Write(dir.File("empty"), {});
  MapPtr file = NewMap();
  ASSERT_EQ(0, file->Open(dir.Wide("empty").c_str(), 0x0, 0));
  EXPECT_EQ(nullptr, file->view());
  EXPECT_TRUE(file->IsOpen());
  EXPECT_EQ(1, file->IsEmpty());
}

TEST(MemMapFile, WritableMappingShowsTheFile) {
  TempDir dir;
  TempDir::Write(dir.File("rw"), Bytes(64));
  MapPtr file = NewMap();
  ASSERT_EQ(0, file->Open(dir.Wide("rw").c_str(), 0x2, 0));
  ASSERT_NE(nullptr, file->view());
  EXPECT_GE(file->descriptor(), 0);
  EXPECT_EQ(2, file->WriteAt(10, "\xAA\xBB", 2));
  void* address = nullptr;
  EXPECT_EQ(10, file->SeekDirect(10, 0, &address));
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(0xAA, static_cast<uint8_t*>(address)[0]);
  EXPECT_EQ(0, file->Close());
  EXPECT_EQ(nullptr, file->view());
}

TEST(MemBuffer, EdgesOfTheBlock) {
  uint8_t block[10];
  std::memcpy(block, "0123456789", 10);
  BufferPtr file(MemBuffer::Create(ZAQDefaultAllocator(), block, sizeof(block)));
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(0, file->Open(nullptr, 0x8000, 420));
  EXPECT_TRUE(file->IsOpen());

  char out[8] = {};
  EXPECT_EQ(8, file->Seek(8, 0));
  EXPECT_EQ(2, file->Read(out, 5));
  EXPECT_EQ(0, std::memcmp(out, "89", 2));
  EXPECT_EQ(0, file->Read(out, 5));

  EXPECT_EQ(20, file->Seek(20, 0));
  EXPECT_EQ(0, file->Read(out, 1));
  void* address = &address;
  EXPECT_EQ(20, file->SeekDirect(0, 1, &address));
  EXPECT_EQ(nullptr, address);
  EXPECT_EQ(0, file->Write("x", 1));

  EXPECT_EQ(8, file->Seek(8, 0));
  EXPECT_EQ(2, file->Write("WXYZ", 4));
  EXPECT_EQ(0, std::memcmp(block + 8, "WX", 2));

  // Positions before the block are refused and leave the position alone.
  EXPECT_EQ(-1, file->Seek(-1, 0));
  EXPECT_EQ(-1, file->Seek(-11, 2));
  EXPECT_EQ(-1, file->Seek(INT64_MAX, 2));
  EXPECT_EQ(10, file->Seek(0, 1));
  EXPECT_EQ(-1, file->Seek(0, 7));

  EXPECT_EQ(3, file->SeekDirect(3, 0, &address));
  EXPECT_EQ(block + 3, address);

  EXPECT_EQ(1, file->Truncate(4));
  const uint8_t zeros[6] = {};
  EXPECT_EQ(0, std::memcmp(block + 4, zeros, 6));
  EXPECT_EQ(0, std::memcmp(block, "0123", 4));
  EXPECT_EQ(10, file->Seek(0, 2));
  EXPECT_EQ(0, file->Truncate(10));
  EXPECT_EQ(0, file->Truncate(-1));

  EXPECT_EQ(-1, file->ReadAt(0, out, 1));
  EXPECT_EQ(-1, file->WriteAt(0, out, 1));
  EXPECT_EQ(1, file->Flush());
  EXPECT_EQ(0, file->IsEmpty());
  EXPECT_EQ(0, file->Close());
  EXPECT_TRUE(file->IsOpen());
}

TEST(MemBuffer, WithoutABlock) {
  BufferPtr file(MemBuffer::Create(ZAQDefaultAllocator(), nullptr, 10));
  ASSERT_NE(nullptr, file);
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(1, file->IsEmpty());
  EXPECT_EQ(-1, file->Write("x", 1));
  char c;
  EXPECT_EQ(0, file->Read(&c, 1));
  void* address = &address;
  EXPECT_EQ(0, file->SeekDirect(0, 0, &address));
  EXPECT_EQ(nullptr, address);
}

}  // namespace
