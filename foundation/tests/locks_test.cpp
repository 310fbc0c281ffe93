#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/sync/mutex.h"
#include "foundation/sync/rwlock.h"

namespace {

// Waits (without a time limit) until another thread has reached the state the test needs.
template <typename Predicate>
void SpinUntil(Predicate predicate) {
  while (!predicate()) std::this_thread::yield();
}

TEST(ReadWriteLock, UncontendedSectionsOnlyCount) {
  mt::ReadWriteLockHolder holder(ZAQDefaultAllocator());
  mt::ReadWriteLock& lock = holder.lock();
  {
    mt::ReadSLock first(holder);
    mt::ReadSLock second(holder);
    EXPECT_EQ(INT_MAX - 2, lock.readers());
    EXPECT_EQ(0, lock.departing());
  }
  EXPECT_EQ(INT_MAX, lock.readers());
  {
    mt::WriteSLock writer(holder);
    EXPECT_EQ(0, lock.readers());
    EXPECT_EQ(0, lock.writers_gate());
  }
  EXPECT_EQ(INT_MAX, lock.readers());
  EXPECT_EQ(1, lock.writers_gate());
  EXPECT_EQ(0, lock.departing());
}

TEST(ReadWriteLock, WriterWaitsForTheReadersInside) {
  mt::ReadWriteLockHolder holder(ZAQDefaultAllocator());
  auto first = std::make_unique<mt::ReadSLock>(holder);
  auto second = std::make_unique<mt::ReadSLock>(holder);
  std::atomic<bool> readers_gone{false};
  std::atomic<bool> writer_saw_readers{false};
  std::thread writer([&] {
    mt::WriteSLock lock(holder);
    writer_saw_readers = !readers_gone.load();
  });
  // The writer has announced itself once the counter went negative.
  SpinUntil([&] { return holder.lock().readers() < 0; });
  first.reset();
  readers_gone = true;
  second.reset();
  writer.join();
  EXPECT_FALSE(writer_saw_readers);
  EXPECT_EQ(INT_MAX, holder.lock().readers());
}

TEST(ReadWriteLock, ReaderArrivingDuringAWriteWaitsForIt) {
  mt::ReadWriteLockHolder holder(ZAQDefaultAllocator());
  auto write = std::make_unique<mt::WriteSLock>(holder);
  std::atomic<bool> writer_gone{false};
  std::atomic<int> readers_early{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      mt::ReadSLock lock(holder);
      if (!writer_gone.load()) ++readers_early;
    });
  }
  SpinUntil([&] { return holder.lock().readers() == -3; });
  writer_gone = true;
  write.reset();
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, readers_early.load());
  EXPECT_EQ(INT_MAX, holder.lock().readers());
}

TEST(ReadWriteLock, WritersTakeTurns) {
  mt::ReadWriteLockHolder holder(ZAQDefaultAllocator());
  auto first = std::make_unique<mt::WriteSLock>(holder);
  std::atomic<bool> first_gone{false};
  std::atomic<bool> second_early{false};
  std::thread second([&] {
    mt::WriteSLock lock(holder);
    second_early = !first_gone.load();
  });
  SpinUntil([&] { return holder.lock().writers_gate() < 0; });
  first_gone = true;
  first.reset();
  second.join();
  EXPECT_FALSE(second_early);
  EXPECT_EQ(1, holder.lock().writers_gate());
}

// Many readers and writers: a writer is always alone, readers never see a half-done write.
TEST(ReadWriteLock, Stress) {
  mt::ReadWriteLockHolder holder(ZAQDefaultAllocator());
  std::atomic<int> writers_inside{0};
  std::atomic<int> readers_inside{0};
  std::atomic<int> violations{0};
  uint64_t left = 0, right = 0;  // a writer keeps them equal; guarded by the lock
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  std::atomic<int> writes{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < kRounds; ++i) {
        if (random() % 8 == 0) {
          mt::WriteSLock lock(holder);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
          ++left;
          ++right;
          ++writes;
          writers_inside.fetch_sub(1);
        } else {
          mt::ReadSLock lock(holder);
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0 || left != right) ++violations;
          readers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(static_cast<uint64_t>(writes.load()), left);
  EXPECT_EQ(INT_MAX, holder.lock().readers());
  EXPECT_EQ(1, holder.lock().writers_gate());
  EXPECT_EQ(0, holder.lock().departing());
}

void* FailingAlloc(void*, size_t) { return nullptr; }
void* FailingRealloc(void*, void*, size_t) { return nullptr; }
void NoFree(void*, void*) {}

TEST(ReadWriteLock, HolderWithoutMemoryThrowsCode3) {
  const ZAQAllocator failing = {&FailingAlloc, &FailingRealloc, &NoFree, nullptr};
  try {
    mt::ReadWriteLockHolder holder(&failing);
    FAIL() << "no exception";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(3, e.code());
  }
  EXPECT_EQ(nullptr, mutex_create(&failing));
}

TEST(MutexObject, SameThreadTakesItAgainOthersWait) {
  ZAQMutexObject* mutex = mutex_create(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, mutex);
  ASSERT_TRUE(mutex_lock(mutex, kZAQWaitForever));
  ASSERT_TRUE(mutex_lock(mutex, 0)) << "the holder takes it again at once";
  std::atomic<bool> other_got_it{true};
  std::thread other([&] { other_got_it = mutex_lock(mutex, 0); });
  other.join();
  EXPECT_FALSE(other_got_it);
  mutex_unlock(mutex);
  mutex_unlock(mutex);
  std::thread again([&] {
    other_got_it = mutex_lock(mutex, 0);
    if (other_got_it) mutex_unlock(mutex);
  });
  again.join();
  EXPECT_TRUE(other_got_it);
  mutex_destroy(mutex);

  ZAQMutexObject* heap_mutex = mutex_create(nullptr);
  ASSERT_NE(nullptr, heap_mutex);
  EXPECT_EQ(nullptr, heap_mutex->allocator);
  mutex_destroy(heap_mutex);
  EXPECT_FALSE(mutex_lock(nullptr, 0));
}

TEST(MutexObject, GuardReleasesOnlyWhatItHolds) {
  ZAQMutexObject* mutex = mutex_create(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, mutex);
  {
    mt::MutexGuard guard(*mutex, kZAQWaitForever);
    EXPECT_TRUE(guard.held());
    guard.Unlock();
    EXPECT_FALSE(guard.held());
    guard.Unlock();  // nothing more to release
  }
  ASSERT_TRUE(mutex_lock(mutex, 0));
  std::thread other([&] {
    mt::MutexGuard guard(*mutex, 0);
    EXPECT_FALSE(guard.held());
    guard.Unlock();  // must not release the main thread's hold
  });
  other.join();
  std::atomic<bool> free_now{true};
  std::thread probe([&] { free_now = mutex_lock(mutex, 0); });
  probe.join();
  EXPECT_FALSE(free_now) << "the main thread still holds it";
  mutex_unlock(mutex);
  mutex_destroy(mutex);
}

}  // namespace
