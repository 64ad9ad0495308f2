// Races on real threads and the real clock: timer destruction against expiry, and the wait
// table's answerers and teardown against waiters. Each test runs a bounded number of rounds;
// the sanitizers (TSan, ASan/LSan) are the judges of what they leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "link/link_layer.h"
#include "support/soft_timer.h"
#include "support/wait_table.h"

namespace {

constexpr int kRounds = 300;

// Waits a small, round-dependent time (0 to about 2 ms) so the two sides meet at varying
// points around a 1 ms expiry.
void Jitter(int round) {
  std::this_thread::sleep_for(std::chrono::microseconds((round * 37) % 2100));
}

struct TimerRound {
  std::atomic<int> fired{0};
};
TimerRound timerRounds[kRounds];

void CountFiring(void* context) {
  static_cast<TimerRound*>(context)->fired.fetch_add(1);
}

class SupportRace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TimerLockCreate()); }
  void TearDown() override {
    TimerLockClose();
    EXPECT_EQ(timerLock.load(), nullptr);
  }
};

// Either the firing or the destroy releases each one-shot, never both, and no callback runs
// after a destroy that found the timer alive.
TEST_F(SupportRace, OneShotDestroyAgainstExpiry) {
  std::vector<bool> destroyed(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    uintptr_t serial = 0;
    ASSERT_NE(TimerCreateStarted(1, &timerRounds[round], "WaitTO", CountFiring, &serial), nullptr);
    Jitter(round);
    destroyed[round] = TimerDestroySerial(serial) == &timerRounds[round];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for late expiries
  int fired = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int count = timerRounds[round].fired.load();
    EXPECT_EQ(count + (destroyed[round] ? 1 : 0), 1) << "round " << round;
    fired += count;
  }
  RecordProperty("fired", fired);  // how many rounds the expiry won
}

// A link timer restarted and stopped from one thread while its expiries run on the timer
// thread; destroyed at the end with expiries possibly still on their way.
TEST_F(SupportRace, LinkTimerRestartStopAndDestroyAgainstExpiry) {
  for (int round = 0; round < 40; ++round) {
    TimerRound counter;
    SoftTimer* timer = TimerCreate(1, &counter, "$WAckT", CountFiring);
    ASSERT_NE(timer, nullptr);
    linkLayer.ackTimer = timer;
    for (int i = 0; i < 20; ++i) {
      TimerRestart(timer, i % 3);
      Jitter((round + i) % 40);
      if (i % 4 == 0) TimerStop(timer);
    }
    EXPECT_EQ(TimerDestroy(timer), &counter);
    // A callback that ran after the destroy would bump a counter that is gone by now; the
    // registry keeps any late expiry away from it.
    linkLayer.ackTimer = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

std::atomic<bool> stopAnswering{false};

// Waiters with short time-outs against a thread that signals and cancels them.
TEST_F(SupportRace, SignalAndCancelAgainstWaiters) {
  ASSERT_TRUE(WaitTableCreate());
  stopAnswering = false;
  std::thread answerer([] {
    for (uint32_t i = 0; !stopAnswering.load(); ++i) {
      const uint16_t id = static_cast<uint16_t>(i % 4);
      if (i % 3 == 0) {
        WaitCancel(WaitFind(id, 0, nullptr), i % 2 == 0);
      } else {
        const uint8_t answer[2] = {static_cast<uint8_t>(i), 1};
        WaitSignal(id, 0, nullptr, sizeof answer, answer);
      }
    }
  });
  std::vector<std::thread> waiters;
  std::atomic<int> outcomes[3] = {};
  for (uint16_t id = 0; id < 4; ++id) {
    waiters.emplace_back([id, &outcomes] {
      for (int round = 0; round < 150; ++round) {
        uint8_t result[2] = {};
        WaitEntry* entry = WaitRegister(id, 0, nullptr, result);
        ASSERT_NE(entry, nullptr);
        const int r = WaitWithTimeout(entry, round % 3);
        ASSERT_TRUE(r == WAIT_RESULT_ANSWERED || r == WAIT_RESULT_TIMED_OUT) << r;
        outcomes[r].fetch_add(1);
      }
    });
  }
  for (auto& w : waiters)
    w.join();
  stopAnswering = true;
  answerer.join();
  EXPECT_EQ(outcomes[1].load() + outcomes[2].load(), 4 * 150);
  WaitTableDestroy();
}

// The table torn down while waiters register, wait, or are about to wait. Whoever
// registered in time ends with 1; nothing is used after it is freed and nothing leaks.
TEST_F(SupportRace, TeardownAgainstWaiters) {
  int registeredInTime = 0;
  for (int round = 0; round < 150; ++round) {
    ASSERT_TRUE(WaitTableCreate());
    std::atomic<int> registered{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> waiters;
    for (uint16_t id = 0; id < 3; ++id) {
      waiters.emplace_back([id, round, &registered, &answered] {
        Jitter((round + id) % 8);
        WaitEntry* entry = WaitRegister(id, 0, nullptr, nullptr);
        if (!entry) return;  // the table was already gone
        registered.fetch_add(1);
        if (WaitWithTimeout(entry, 5000) == WAIT_RESULT_ANSWERED) answered.fetch_add(1);
      });
    }
    Jitter(round % 8);
    WaitTableDestroy();
    for (auto& w : waiters)
      w.join();
    EXPECT_EQ(answered.load(), registered.load()) << "round " << round;
    registeredInTime += registered.load();
    EXPECT_EQ(waitTable.load(), nullptr);
  }
  RecordProperty("registeredInTime", registeredInTime);  // of 450 waiters
}

}  // namespace
