// The software timers on the POSIX backend without memory, with the failing allocator: no
// timer call may throw, and none may leave timerLock taken. Each case runs in a process of its
// own, so the arming below is the first of the process (the timer state used to be built by
// it: `new TimerState` threw std::bad_alloc with timerLock held).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures/failing_alloc/failing_alloc.h"
#include "support/platform.h"
#include "support/soft_timer.h"

namespace {

std::atomic<int> fired{0};

void CountFiring(void*) {
  fired.fetch_add(1);
}

void NoExpiry(uint32_t, uintptr_t) {}

// True when `work` ends within a bound only a stuck lock runs out of; a stuck thread is left.
template <typename Work>
bool EndsInTime(Work work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done, work] {
    work();
    done->store(true);
  }).detach();
  for (int i = 0; i < 1000 && !done->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done->load();
}

TEST(TimerNoMemoryPosixTest, FirstArmingWithoutMemoryNeitherThrowsNorKeepsTheLock) {
  ASSERT_TRUE(TimerLockCreate());
  SoftTimer* timer = TimerCreate(20, nullptr, "$WAckT", CountFiring);
  ASSERT_NE(timer, nullptr);
  bool threw = false;
  failalloc::Arm(1, failalloc::Mode::FromN);
  try {
    TimerRestart(timer, 20);
  } catch (...) {
    threw = true;
  }
  failalloc::Disarm();
  EXPECT_FALSE(threw);
  // The lock is free again: another thread's destroy gets it.
  const bool free = EndsInTime([timer] { TimerDestroy(timer); });
  EXPECT_TRUE(free);
  if (free) TimerLockClose();
}

TEST(TimerNoMemoryPosixTest, PlatformTimerCallsWithoutMemoryDoNotThrow) {
  bool threw = false;
  uint32_t id = 0;
  failalloc::Arm(1, failalloc::Mode::FromN);
  try {
    id = PlatTimerSet(60000, 0, NoExpiry, 0, PLAT_TIMER_ONESHOT);
    if (id != 0) PlatTimerKill(id);
  } catch (...) {
    threw = true;
  }
  failalloc::Disarm();
  EXPECT_FALSE(threw);
  // With memory again the service arms as before.
  id = PlatTimerSet(60000, 0, NoExpiry, 0, PLAT_TIMER_ONESHOT);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(PlatTimerKill(id), 0u);
}

// The link engine's probe: a service that cannot arm makes the engine's start fail instead of
// leaving its timers silent.
TEST(TimerNoMemoryPosixTest, ServiceReadyArmsAndCancelsAProbe) {
  EXPECT_TRUE(TimerServiceReady());
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
