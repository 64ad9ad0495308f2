// Memory, mutexes and auto-reset events of the POSIX backend, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ----- memory --------------------------------------------------------------------------------

TEST(PosixMemory, ZeroSizeAllocationIsARealBlock) {
  void* block = PlatAlloc(0);
  EXPECT_NE(block, nullptr);
  PlatFree(block);
  PlatFree(nullptr);
}

TEST(PosixMemory, ByteOperations) {
  uint8_t a[8];
  uint8_t b[8];
  PlatFillBytes(a, 0x5A, sizeof a);
  PlatCopyBytes(b, a, sizeof a);
  EXPECT_TRUE(PlatBytesEqual(a, b, sizeof a));
  b[7] = 0;
  EXPECT_FALSE(PlatBytesEqual(a, b, sizeof a));
  EXPECT_TRUE(PlatBytesEqual(a, b, 7));
  EXPECT_TRUE(PlatBytesEqual(nullptr, nullptr, 0));
}

// ----- mutexes -------------------------------------------------------------------------------

PlatMutex gMutex = nullptr;
long gCounter = 0;  // deliberately not atomic: only the mutex protects it
constexpr int kRounds = 20000;
std::atomic<int> gFinished{0};
PlatEvent gFinishedEvent = nullptr;

void CountUnderMutex() {
  for (int i = 0; i < kRounds; ++i) {
    PlatMutexLock(gMutex);
    ++gCounter;
    PlatMutexUnlock(gMutex);
  }
}

uint32_t CountAndReport() {
  CountUnderMutex();
  gFinished.fetch_add(1);
  PlatEventSet(gFinishedEvent);
  return 0;
}

TEST(PosixMutex, ExcludesConcurrentThreads) {
  gCounter = 0;
  gFinished.store(0);
  gMutex = PlatMutexCreate();
  gFinishedEvent = PlatEventCreate();
  ASSERT_NE(gMutex, nullptr);
  ASSERT_NE(gFinishedEvent, nullptr);
  PlatThread a = PlatThreadCreate(CountAndReport);
  PlatThread b = PlatThreadCreate(CountAndReport);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CountUnderMutex();  // the main thread contends too
  // Two sets may merge into one release; the count tells when both are done.
  while (gFinished.load() < 2)
    ASSERT_TRUE(PlatEventWaitFor(gFinishedEvent, 5000));
  PlatMutexLock(gMutex);
  EXPECT_EQ(gCounter, 3L * kRounds);
  PlatMutexUnlock(gMutex);
  PlatThreadClose(a);
  PlatThreadClose(b);
  PlatMutexClose(gMutex);
  PlatMutexClose(nullptr);
}

// ----- events --------------------------------------------------------------------------------

class PosixEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = PlatEventCreate();
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override { PlatEventClose(event_); }
  PlatEvent event_ = nullptr;
};

TEST_F(PosixEvent, SetWithNoWaiterStaysSetForOneWait) {
  PlatEventSet(event_);
  EXPECT_TRUE(PlatEventWaitFor(event_, 0));
  EXPECT_FALSE(PlatEventWaitFor(event_, 0));
}

TEST_F(PosixEvent, TwoSetsWithoutAWaitReleaseOneWait) {
  PlatEventSet(event_);
  PlatEventSet(event_);
  PlatEventWait(event_);
  EXPECT_FALSE(PlatEventWaitFor(event_, 20));
}

TEST_F(PosixEvent, BoundedWaitFailsOnlyAfterItsBound) {
  for (uint32_t bound : {1u, 20u, 50u}) {
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(PlatEventWaitFor(event_, bound));
    EXPECT_GE(MsSince(start), bound) << "bound " << bound;
  }
}

TEST(PosixEventNone, NullEventIsHarmless) {
  PlatEventSet(nullptr);
  PlatEventWait(nullptr);
  EXPECT_FALSE(PlatEventWaitFor(nullptr, 1));
  PlatEventClose(nullptr);
}

PlatEvent gGo = nullptr;
PlatEvent gWoke = nullptr;
std::atomic<int> gWakeups{0};

uint32_t WaitForGo() {
  PlatEventWait(gGo);
  gWakeups.fetch_add(1);
  PlatEventSet(gWoke);
  return 0;
}

TEST(PosixEventWaiters, OneSetReleasesExactlyOneOfTwoWaiters) {
  gGo = PlatEventCreate();
  gWoke = PlatEventCreate();
  gWakeups.store(0);
  ASSERT_NE(gGo, nullptr);
  ASSERT_NE(gWoke, nullptr);
  PlatThread a = PlatThreadCreate(WaitForGo);
  PlatThread b = PlatThreadCreate(WaitForGo);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  PlatSleep(20);  // let both block (if they have not, the set waits for the first anyway)

  PlatEventSet(gGo);
  ASSERT_TRUE(PlatEventWaitFor(gWoke, 5000));
  EXPECT_FALSE(PlatEventWaitFor(gWoke, 50));
  EXPECT_EQ(gWakeups.load(), 1);

  PlatEventSet(gGo);
  ASSERT_TRUE(PlatEventWaitFor(gWoke, 5000));
  EXPECT_EQ(gWakeups.load(), 2);

  PlatThreadClose(a);
  PlatThreadClose(b);
  // Both threads have set gWoke for the last time before their wakeup count was read, but
  // they may still be on their way out of PlatEventSet; the events stay for the process.
}

// Two threads handing a token back and forth, as the posting threads and the FSM thread do:
// no set is lost whether the other side is blocked, about to block, or still busy.
TEST(PosixEventWaiters, PingPongLosesNoSet) {
  constexpr int kRounds = 20000;
  PlatEvent ping = PlatEventCreate();
  PlatEvent pong = PlatEventCreate();
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  std::atomic<int> answered{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!PlatEventWaitFor(ping, 5000)) return;
      answered.fetch_add(1);
      PlatEventSet(pong);
    }
  });
  int received = 0;
  for (int i = 0; i < kRounds; ++i) {
    PlatEventSet(ping);
    if (!PlatEventWaitFor(pong, 5000)) break;
    ++received;
  }
  other.join();
  EXPECT_EQ(received, kRounds);
  EXPECT_EQ(answered.load(), kRounds);
  PlatEventClose(ping);
  PlatEventClose(pong);
}

// The waiter closes the event as soon as its wait returns, while the setter may still be on
// its way out of PlatEventSet (the sanitizer builds report a use after the close). Both
// orders: the set before the wait and the set while the wait is blocked.
TEST(PosixEventWaiters, WaiterMayCloseAsSoonAsItsWaitReturns) {
  for (int i = 0; i < 400; ++i) {
    PlatEvent event = PlatEventCreate();
    ASSERT_NE(event, nullptr);
    std::atomic<bool> waiting{false};
    const bool setFirst = i % 2 == 0;
    std::thread setter([&] {
      if (!setFirst) {
        while (!waiting.load())
          std::this_thread::yield();
      }
      PlatEventSet(event);
    });
    if (setFirst) {
      while (!PlatEventWaitFor(event, 0))
        std::this_thread::yield();
    } else {
      waiting.store(true);
      PlatEventWait(event);
    }
    PlatEventClose(event);
    setter.join();
  }
}

}  // namespace
