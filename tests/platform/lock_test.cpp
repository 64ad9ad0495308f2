// The zero-initialised locks and conditions every backend shares, and the thread identity: a
// lock that excludes from its first use as a plain static, a wake that reaches every waiter, and
// identities that tell live threads apart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/platform.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

// Statics with no constructor call: what the core's own locks are.
constinit PlatLock countLock;
constinit PlatCondition countChanged;
long count = 0;

#ifndef _WIN32
// The shared implementation takes the zero bytes as the initialised native objects.
TEST(PlatLockTest, ZeroBytesAreThePthreadInitialisers) {
  const pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  const pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  const unsigned char zeros[sizeof(pthread_cond_t) > sizeof(pthread_mutex_t)
                                ? sizeof(pthread_cond_t)
                                : sizeof(pthread_mutex_t)] = {};
  EXPECT_EQ(std::memcmp(&mutex, zeros, sizeof mutex), 0);
  EXPECT_EQ(std::memcmp(&cond, zeros, sizeof cond), 0);
}
#endif

TEST(PlatLockTest, AStaticLockExcludesFromItsFirstUse) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        PlatLockHold hold(countLock);
        const long seen = count;
        PlatYield();  // widens the window an unexcluded increment would lose in
        count = seen + 1;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(count, long{kThreads} * kEach);
}

TEST(PlatLockTest, AWakeReachesEveryWaiterAndEachSeesTheChange) {
  constexpr int kWaiters = 5;
  count = 0;
  std::atomic<int> waiting{0};
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&] {
      PlatLockHold hold(countLock);
      waiting.fetch_add(1);
      while (count == 0)
        PlatConditionWait(countChanged, countLock);
      released.fetch_add(1);
    });
  }
  // Every waiter has the lock once before the change; each then waits or sees it.
  while (waiting.load() < kWaiters)
    PlatYield();
  {
    PlatLockHold hold(countLock);
    count = 1;
    PlatConditionWakeAll(countChanged);
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

TEST(PlatThreadSelfTest, NonZeroStableAndDistinctAmongLiveThreads) {
  const uintptr_t mine = PlatThreadSelf();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(PlatThreadSelf(), mine);
  constexpr int kThreads = 4;
  std::vector<uintptr_t> seen(kThreads);
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = PlatThreadSelf();
      arrived.fetch_add(1);
      while (arrived.load() < kThreads)  // all alive at once
        PlatYield();
    });
  }
  for (auto& t : threads)
    t.join();
  for (int a = 0; a < kThreads; ++a) {
    EXPECT_NE(seen[a], 0u);
    EXPECT_NE(seen[a], mine);
    for (int b = a + 1; b < kThreads; ++b)
      EXPECT_NE(seen[a], seen[b]) << a << " and " << b;
  }
}

}  // namespace
