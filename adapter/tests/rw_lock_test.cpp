#include "adapter/quarantine/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

using zaq_adapter::RWLock;

TEST(RWLock, AReaderArrivingWhileAWriterWaitsWaitsBehindIt) {
  RWLock lock;
  ASSERT_EQ(0u, lock.Init());
  EXPECT_FALSE(lock.AcquireShared());
  EXPECT_FALSE(lock.AcquireShared());
  EXPECT_TRUE(lock.AcquireExclusive());
  EXPECT_TRUE(lock.AcquireShared());
  EXPECT_EQ(2, lock.count());
  EXPECT_EQ(1, lock.waiting_writers());
  EXPECT_EQ(1, lock.waiting_readers());
  lock.Release();
  EXPECT_EQ(1, lock.count());
  lock.Release();
  EXPECT_EQ(-1, lock.count()) << "the writer holds the lock before the third reader";
  EXPECT_EQ(0, lock.waiting_writers());
  lock.Release();
  EXPECT_EQ(1, lock.count());
  EXPECT_EQ(0, lock.waiting_readers());
  lock.Release();
  EXPECT_FALSE(lock.Close());
}

TEST(RWLock, AWriterHandsOverToAllWaitingReadersAtOnce) {
  RWLock lock;
  ASSERT_EQ(0u, lock.Init());
  ASSERT_FALSE(lock.AcquireExclusive());
  std::vector<std::thread> readers;
  std::atomic<int> inside{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      lock.LockShared();
      ++inside;
    });
  }
  while (lock.waiting_readers() != 3) std::this_thread::yield();
  EXPECT_EQ(0, inside.load());
  lock.Release();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(3, inside.load());
  EXPECT_EQ(3, lock.count());
  EXPECT_TRUE(lock.Close()) << "closed while readers still hold it";
}

TEST(RWLock, WritersExcludeEachOtherAndReaders) {
  RWLock lock;
  ASSERT_EQ(0u, lock.Init());
  int64_t a = 0;
  int64_t b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        zaq_adapter::ExclusiveLock hold(lock);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        zaq_adapter::SharedLock hold(lock);
        if (a != b) torn = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(8000, a);
  EXPECT_EQ(0, lock.count());
}

TEST(Win32ErrorMapping, CodesAndSystemErrors) {
  struct Case {
    uint32_t win32;
    obx::result_t result;
  } cases[] = {{0, 0}, {2, 0x80010102}, {1460, 0x80000221}, {999, 0x80010100}, {80, 0x80010105},
               {112, 0x80000062}, {5, 0x80000045}, {14001, 0x80010108}};
  for (const Case& c : cases) EXPECT_EQ(c.result, zaq_adapter::Win32ErrorToResult(c.win32)) << c.win32;
  EXPECT_EQ(2u, zaq_adapter::ErrnoToWin32(ENOENT));
  EXPECT_EQ(5u, zaq_adapter::ErrnoToWin32(EACCES));
  EXPECT_EQ(80u, zaq_adapter::ErrnoToWin32(EEXIST));
  EXPECT_EQ(112u, zaq_adapter::ErrnoToWin32(ENOSPC));
}

TEST(Win32ErrorMapping, OpeningAMissingFileLeavesTheHandleInvalid) {
  int fd = zaq_adapter::kInvalidFile;
  EXPECT_EQ(0x80010102u, zaq_adapter::OpenFileHandle(&fd, u"/nonexistent-folder-q/file", zaq::os::Access::kRead,
                                                     zaq::os::Creation::kOpenExisting));
  EXPECT_EQ(zaq_adapter::kInvalidFile, fd);
}

}  // namespace
