// One-shot timers of the Win32 backend, with short periods.
//
// No assertion is on time: order and counts are checked against sentinel timers that are
// armed later and fall due later, so "never ran" means "had not run when a later timer did".
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_timer.h"
#include "support/platform.h"

// After <windows.h>, whose types it uses.
#include <mmsystem.h>

namespace {

// Collects expiries: the user value of each, its id and its thread, in order.
struct Recorder {
  std::mutex lock;
  std::vector<uintptr_t> tags;
  std::vector<uint32_t> ids;
  std::set<DWORD> threads;
  PlatEvent sentinel = PlatEventCreate();  // set by the tag kSentinel

  void Record(uint32_t id, uintptr_t tag) {
    std::lock_guard<std::mutex> guard(lock);
    tags.push_back(tag);
    ids.push_back(id);
    threads.insert(GetCurrentThreadId());
  }
  size_t CountOf(uintptr_t tag) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (uintptr_t t : tags)
      n += t == tag ? 1 : 0;
    return n;
  }
};

constexpr uintptr_t kSentinel = 0x5E47;
Recorder* gRec = nullptr;

void OnExpiry(uint32_t id, uintptr_t tag) {
  gRec->Record(id, tag);
  if (tag == kSentinel) PlatEventSet(gRec->sentinel);
}

class Win32Timer : public ::testing::Test {
 protected:
  void SetUp() override { gRec = &rec_; }
  // Arms a sentinel after `ms` and waits for it: every timer due before it has run by then.
  void WaitForSentinel(uint32_t ms) {
    ASSERT_NE(PlatTimerSet(ms, 0, OnExpiry, kSentinel, PLAT_TIMER_ONESHOT), 0u);
    ASSERT_TRUE(PlatEventWaitFor(rec_.sentinel, 10000));
  }
  Recorder rec_;
};

TEST_F(Win32Timer, FiresOnceWithItsIdAndUserValue) {
  const uint32_t id = PlatTimerSet(10, 0, OnExpiry, 0x1234, PLAT_TIMER_ONESHOT);
  ASSERT_NE(id, 0u);
  WaitForSentinel(80);
  std::lock_guard<std::mutex> guard(rec_.lock);
  ASSERT_EQ(rec_.tags.size(), 2u);
  EXPECT_EQ(rec_.tags[0], 0x1234u);
  EXPECT_EQ(rec_.ids[0], id);
  EXPECT_EQ(rec_.tags[1], kSentinel);
}

TEST_F(Win32Timer, ADelayOf0FiresToo) {
  ASSERT_NE(PlatTimerSet(0, 0, OnExpiry, 1, PLAT_TIMER_ONESHOT), 0u);
  WaitForSentinel(30);
  EXPECT_EQ(rec_.CountOf(1), 1u);
}

TEST_F(Win32Timer, CancelledBeforeExpiryNeverRuns) {
  const uint32_t id = PlatTimerSet(20, 0, OnExpiry, 7, PLAT_TIMER_ONESHOT);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(PlatTimerKill(id), 0u);
  EXPECT_NE(PlatTimerKill(id), 0u);  // nothing left to cancel
  WaitForSentinel(60);
  EXPECT_EQ(rec_.CountOf(7), 0u);
}

TEST_F(Win32Timer, KillAfterTheRunOrOfAnUnknownIdAnswersNonZero) {
  const uint32_t id = PlatTimerSet(5, 0, OnExpiry, 3, PLAT_TIMER_ONESHOT);
  ASSERT_NE(id, 0u);
  WaitForSentinel(40);
  ASSERT_EQ(rec_.CountOf(3), 1u);
  EXPECT_NE(PlatTimerKill(id), 0u);
  EXPECT_NE(PlatTimerKill(0), 0u);
  EXPECT_NE(PlatTimerKill(0xDEADBEEF), 0u);
}

TEST(Win32TimerArgs, PeriodicAndNoProcAreRefusedWhileLongDelaysAreTaken) {
  EXPECT_EQ(PlatTimerSet(10, 0, OnExpiry, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(PlatTimerSet(10, 0, nullptr, 0, PLAT_TIMER_ONESHOT), 0u);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  // The longest chunk the transport arms, and more than WinMM takes in one go.
  TIMECAPS caps{};
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), static_cast<MMRESULT>(MMSYSERR_NOERROR));
  for (uint32_t delay : {65535u, caps.wPeriodMax + 1u, 0xFFFFFFFFu}) {
    const uint32_t id = PlatTimerSet(delay, 0, OnExpiry, 0, PLAT_TIMER_ONESHOT);
    EXPECT_NE(id, 0u) << delay;
    EXPECT_EQ(PlatTimerKill(id), 0u);
  }
}

// ----- callbacks that use the timers ---------------------------------------------------------

std::atomic<uint32_t> gOwnId{0};
std::atomic<uint32_t> gOtherId{0};
std::atomic<uint32_t> gKillOwn{12345};
std::atomic<uint32_t> gKillOther{12345};

void KillsItselfAndAnother(uint32_t id, uintptr_t tag) {
  gKillOwn.store(PlatTimerKill(id));
  gKillOther.store(PlatTimerKill(gOtherId.load()));
  // And arms the sentinel from the timer thread, which must run on that thread too.
  PlatTimerSet(1, 0, OnExpiry, kSentinel, PLAT_TIMER_ONESHOT);
  OnExpiry(id, tag);
}

TEST_F(Win32Timer, ACallbackMayCancelItselfAnotherTimerAndArmANewOne) {
  bcsp_win32::TimerServiceHold();  // one thread throughout, as while a port is open
  gKillOwn.store(12345);
  gKillOther.store(12345);
  gOtherId.store(PlatTimerSet(60, 0, OnExpiry, 0xB, PLAT_TIMER_ONESHOT));
  ASSERT_NE(gOtherId.load(), 0u);
  gOwnId.store(PlatTimerSet(5, 0, KillsItselfAndAnother, 0xA, PLAT_TIMER_ONESHOT));
  ASSERT_NE(gOwnId.load(), 0u);
  ASSERT_TRUE(PlatEventWaitFor(rec_.sentinel, 10000));
  EXPECT_NE(gKillOwn.load(), 0u);    // its own run has begun: nothing to cancel
  EXPECT_EQ(gKillOther.load(), 0u);  // the other was pending
  EXPECT_EQ(rec_.CountOf(kSentinel), 1u);
  WaitForSentinel(100);  // after the other's deadline
  EXPECT_EQ(rec_.CountOf(0xA), 1u);
  EXPECT_EQ(rec_.CountOf(0xB), 0u);
  bcsp_win32::TimerServiceRelease();
  std::lock_guard<std::mutex> guard(rec_.lock);
  EXPECT_EQ(rec_.threads.size(), 1u);
}

PlatEvent gInCallback = nullptr;
PlatEvent gLetGo = nullptr;
std::atomic<bool> gLetGoInTime{false};

void BlocksUntilLetGo(uint32_t id, uintptr_t tag) {
  PlatEventSet(gInCallback);
  gLetGoInTime.store(PlatEventWaitFor(gLetGo, 10000));
  OnExpiry(id, tag);
}

// The caller of a kill may hold a lock the callback waits for: the kill must not wait.
TEST_F(Win32Timer, KillDuringTheCallbackAnswersAtOnceWithoutWaitingForIt) {
  gInCallback = PlatEventCreate();
  gLetGo = PlatEventCreate();
  const uint32_t id = PlatTimerSet(1, 0, BlocksUntilLetGo, 0xC, PLAT_TIMER_ONESHOT);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(PlatEventWaitFor(gInCallback, 10000));
  EXPECT_NE(PlatTimerKill(id), 0u);
  PlatEventSet(gLetGo);
  WaitForSentinel(10);
  EXPECT_TRUE(gLetGoInTime.load());
  EXPECT_EQ(rec_.CountOf(0xC), 1u);
}

// ----- one timer thread ----------------------------------------------------------------------

// WinMM ends its own thread when nothing is pending; the expiries still come on one thread,
// across such pauses and with timers armed from several threads at once.
constexpr int kArmers = 4;
constexpr int kPerArmer = 50;
std::atomic<int> gArmFailures{0};

uint32_t ArmMany() {
  for (int i = 0; i < kPerArmer; ++i) {
    if (PlatTimerSet(1 + i % 7, 0, OnExpiry, 0xD, PLAT_TIMER_ONESHOT) == 0) gArmFailures++;
  }
  return 0;
}

// While the service is held (as an open port holds it), every expiry runs on one thread.
TEST_F(Win32Timer, EveryExpiryRunsOnTheOneTimerThread) {
  gArmFailures.store(0);
  bcsp_win32::TimerServiceHold();
  WaitForSentinel(1);
  PlatSleep(150);  // nothing pending for a while
  WaitForSentinel(1);
  std::vector<PlatThread> armers;
  for (int i = 0; i < kArmers; ++i)
    armers.push_back(PlatThreadCreate(ArmMany));
  for (PlatThread t : armers) {
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
    PlatThreadClose(t);
  }
  WaitForSentinel(40);
  EXPECT_EQ(gArmFailures.load(), 0);
  EXPECT_EQ(rec_.CountOf(0xD), static_cast<size_t>(kArmers * kPerArmer));
  std::lock_guard<std::mutex> guard(rec_.lock);
  std::set<uint32_t> distinct(rec_.ids.begin(), rec_.ids.end());
  EXPECT_EQ(distinct.size(), rec_.ids.size());
  ASSERT_EQ(rec_.threads.size(), 1u);
  EXPECT_EQ(*rec_.threads.begin(), bcsp_win32::TimerCountsForTest().threadId);
  EXPECT_NE(*rec_.threads.begin(), GetCurrentThreadId());
  bcsp_win32::TimerServiceRelease();
}

// What the timers take is given back once nothing is pending and nothing holds them: the
// thread ends (the last release waits for it), the timer resolution goes back, and the next
// arming starts afresh.
TEST_F(Win32Timer, TheThreadAndTheResolutionGoOnceNothingIsPendingOrHeld) {
  bcsp_win32::TimerServiceHold();
  WaitForSentinel(1);
  const bcsp_win32::TimerCounts held = bcsp_win32::TimerCountsForTest();
  ASSERT_NE(held.threadId, 0u);
  EXPECT_EQ(held.pending, 0u);
  EXPECT_NE(held.period, 0u);
  HANDLE first = OpenThread(SYNCHRONIZE, FALSE, held.threadId);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "held";
  bcsp_win32::TimerServiceRelease();
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "ended by the release";
  CloseHandle(first);
  EXPECT_EQ(bcsp_win32::TimerCountsForTest().threadId, 0u);
  EXPECT_EQ(bcsp_win32::TimerCountsForTest().period, 0u);

  // Unheld: the thread ends by itself after the last expiry, and a later timer still fires.
  ASSERT_NE(PlatTimerSet(50, 0, OnExpiry, kSentinel, PLAT_TIMER_ONESHOT), 0u);
  const DWORD unheld = bcsp_win32::TimerCountsForTest().threadId;
  ASSERT_NE(unheld, 0u);
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, unheld);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(PlatEventWaitFor(rec_.sentinel, 10000));
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);  // against a hang only
  CloseHandle(thread);
  WaitForSentinel(1);
  EXPECT_EQ(rec_.CountOf(kSentinel), 3u);
}

// A kill racing the expiry: an answer of 0 means the callback never runs, any other answer
// that it has begun (and so runs exactly once).
TEST_F(Win32Timer, KillRacingTheExpiryEitherCancelsOrFindsItBegun) {
  constexpr int kRounds = 200;
  std::map<uintptr_t, uint32_t> answers;
  for (int i = 0; i < kRounds; ++i) {
    const uintptr_t tag = 0x10000 + i;
    const uint32_t id = PlatTimerSet(1, 0, OnExpiry, tag, PLAT_TIMER_ONESHOT);
    ASSERT_NE(id, 0u);
    if (i % 3 != 0) PlatSleep(i % 3);
    answers[tag] = PlatTimerKill(id);
  }
  WaitForSentinel(30);
  int cancelled = 0;
  for (const auto& [tag, answer] : answers) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(rec_.CountOf(tag), answer == 0 ? 0u : 1u);
    cancelled += answer == 0 ? 1 : 0;
  }
  RecordProperty("cancelled", cancelled);
}

TEST_F(Win32Timer, ManyPendingTimersRunInDeadlineOrder) {
  constexpr int kTimers = 100;
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_NE(PlatTimerSet(20 + i, 0, OnExpiry, 0x100 + i, PLAT_TIMER_ONESHOT), 0u) << i;
  }
  EXPECT_EQ(bcsp_win32::TimerCountsForTest().pending, static_cast<size_t>(kTimers));
  WaitForSentinel(200);
  std::lock_guard<std::mutex> guard(rec_.lock);
  ASSERT_EQ(rec_.tags.size(), static_cast<size_t>(kTimers + 1));
  for (int i = 0; i < kTimers; ++i)
    EXPECT_EQ(rec_.tags[i], static_cast<uintptr_t>(0x100 + i));
}

void CALLBACK HogProc(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// A host that holds every multimedia timer of the process does not silence the transport's.
TEST_F(Win32Timer, TimersStillFireWhenTheHostHoldsEveryMultimediaTimer) {
  std::vector<UINT> hogs;
  for (int i = 0; i < 64; ++i) {
    const UINT id = timeSetEvent(60000, 0, HogProc, 0, TIME_ONESHOT | TIME_CALLBACK_FUNCTION);
    if (id == 0) break;
    hogs.push_back(id);
  }
  RecordProperty("multimedia_timers_available", static_cast<int>(hogs.size()));
  ASSERT_NE(PlatTimerSet(5, 0, OnExpiry, 0xF, PLAT_TIMER_ONESHOT), 0u);
  WaitForSentinel(30);
  EXPECT_EQ(rec_.CountOf(0xF), 1u);
  for (UINT id : hogs)
    timeKillEvent(id);
}

TEST_F(Win32Timer, IdsWrapAroundSkipping0AndLiveOnes) {
  bcsp_win32::SetNextTimerIdForTest(0xFFFFFFFF);
  const uint32_t a = PlatTimerSet(5000, 0, OnExpiry, 0xE, PLAT_TIMER_ONESHOT);
  const uint32_t b = PlatTimerSet(5000, 0, OnExpiry, 0xE, PLAT_TIMER_ONESHOT);
  EXPECT_EQ(a, 0xFFFFFFFFu);
  EXPECT_EQ(b, 1u);
  bcsp_win32::SetNextTimerIdForTest(0xFFFFFFFF);
  const uint32_t c = PlatTimerSet(5000, 0, OnExpiry, 0xE, PLAT_TIMER_ONESHOT);
  EXPECT_EQ(c, 2u);
  for (uint32_t id : {a, b, c})
    EXPECT_EQ(PlatTimerKill(id), 0u);
  WaitForSentinel(1);
  EXPECT_EQ(rec_.CountOf(0xE), 0u);
}

}  // namespace
