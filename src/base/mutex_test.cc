#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "base/wait_testing.h"

namespace tavrix {
namespace {

struct Box {
  Mutex mu;
  std::condition_variable_any cv;
  int value GUARDED_BY(mu) = 0;
};

// Whether another thread can take `mu` at this moment (it lets go of it at once).
template <class M>
bool FreeElsewhere(M& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

// Lets go of a MutexLock by hand, then takes `mu` directly before the lock's scope ends, so
// a second release by the destructor would free it. The analysis cannot follow a mutex held
// past the end of a scoped lock on it; it returns holding `mu`.
void ReleaseByHandThenRelock(Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mu);
  EXPECT_FALSE(FreeElsewhere(mu));
  lock.Unlock();
  EXPECT_TRUE(FreeElsewhere(mu)) << "Unlock() did not let go of the mutex";
  mu.Lock();
}

// A lock let go of mid-scope is not released a second time by its destructor, and one taken
// again is released by it.
TEST(MutexLockTest, DestructorReleasesOnlyWhatIsHeld) {
  Mutex mu;
  ReleaseByHandThenRelock(mu);
  EXPECT_FALSE(FreeElsewhere(mu)) << "a lock released by hand was released again";
  mu.Unlock();
  {
    MutexLock lock(mu);
    lock.Unlock();
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu)) << "a lock taken again was not released at its scope's end";
}

// std::condition_variable_any waits on the mutex itself while a MutexLock holds it: the wait
// lets go of the mutex (so the notifier can take it), returns holding it, and a stop request
// ends it.
TEST(MutexTest, ConditionVariableWaitsOnTheMutex) {
  Box box;
  std::jthread waiter([&](std::stop_token st) {
    MutexLock lock(box.mu);
    bool met = box.cv.wait(box.mu, st, [&]() REQUIRES(box.mu) { return box.value == 1; });
    EXPECT_TRUE(met);
    box.value = 2;
    box.cv.notify_all();
    // Stays until stopped: a stop request ends a wait whose condition never holds.
    EXPECT_FALSE(box.cv.wait(box.mu, st, [&]() REQUIRES(box.mu) { return box.value == 99; }));
    box.value = 3;
  });
  {
    MutexLock lock(box.mu);
    box.value = 1;
    box.cv.notify_all();
    ASSERT_TRUE(
        box.cv.wait_for(box.mu, kTestWaitLimit, [&]() REQUIRES(box.mu) { return box.value == 2; }));
  }
  waiter.request_stop();
  waiter.join();
  MutexLock lock(box.mu);
  EXPECT_EQ(box.value, 3);
}

// Readers share a SharedMutex; a writer gets in only once every reader has left, and keeps
// readers out while it holds it.
TEST(SharedMutexTest, ReadersShareAndAWriterExcludesThem) {
  SharedMutex mu;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  auto reader = [&] {
    ReaderMutexLock lock(mu);
    ++inside;
    EXPECT_TRUE(WaitUntil([&] { return release.load(); }));
  };
  std::thread a(reader), b(reader);
  ASSERT_TRUE(WaitUntil([&] { return inside == 2; })) << "two readers never held it together";
  EXPECT_FALSE(FreeElsewhere(mu)) << "a writer got in beside the readers";
  release = true;
  a.join();
  b.join();
  {
    WriterMutexLock lock(mu);
    bool read = false;
    std::thread([&] {
      if (mu.try_lock_shared()) {
        read = true;
        mu.UnlockShared();
      }
    }).join();
    EXPECT_FALSE(read) << "a reader got in beside the writer";
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

}  // namespace
}  // namespace tavrix
