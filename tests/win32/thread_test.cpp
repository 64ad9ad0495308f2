// Threads, priorities and the last-error code of the Win32 backend.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_thread.h"
#include "support/platform.h"

namespace {

// The seam's thread value is the Win32 handle itself, which lets the tests check a thread with
// Win32 calls directly.
HANDLE HandleOf(PlatThread thread) {
  return reinterpret_cast<HANDLE>(thread);
}

uint32_t Return42() {
  return 42;
}

TEST(Win32Thread, RunsTheProcAtOnceAndEndsWithItsResult) {
  PlatThread thread = PlatThreadCreate(Return42);
  ASSERT_NE(thread, nullptr);
  // The exit code is read only after the thread has ended; before that GetExitCodeThread reports
  // STILL_ACTIVE.
  ASSERT_EQ(WaitForSingleObject(HandleOf(thread), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(HandleOf(thread), &code));
  EXPECT_EQ(code, 42u);
  PlatThreadClose(thread);
  PlatThreadClose(nullptr);
}

TEST(Win32Thread, NoProcIsRefused) {
  EXPECT_EQ(PlatThreadCreate(nullptr), nullptr);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

// Thread procs take no argument, so the events reach them through globals. A test must create both
// before it starts the thread, and each test that uses them closes its own pair.
PlatEvent gGo = nullptr;
PlatEvent gDone = nullptr;

// Stays blocked until gGo is set, which gives a test a live thread for as long as it needs one.
// Setting gDone is its last use of the globals.
uint32_t WaitForGoThenReport() {
  PlatEventWait(gGo);
  PlatEventSet(gDone);
  return 0;
}

TEST(Win32Thread, ClosingTheHandleLeavesTheThreadRunning) {
  gGo = PlatEventCreate();
  gDone = PlatEventCreate();
  PlatThread thread = PlatThreadCreate(WaitForGoThenReport);
  ASSERT_NE(thread, nullptr);
  // The thread cannot get past gGo yet, so the handle is certainly closed while it still has work
  // to do; gDone then proves that it went on.
  PlatThreadClose(thread);
  PlatEventSet(gGo);
  EXPECT_TRUE(PlatEventWaitFor(gDone, 10000));
  PlatEventClose(gGo);
  PlatEventClose(gDone);
}

// ----- priorities ----------------------------------------------------------------------------

struct PriorityCase {
  // The seam's number, 0 to 255 with smaller more urgent; level is the Win32 value, where larger
  // is more urgent.
  int priority;
  int level;
};

// The documented table, at its edges and at the values the transport uses (100 default,
// 151 during SCO, 251 the original platform's normal level).
const PriorityCase kPriorityTable[] = {
    {0, THREAD_PRIORITY_HIGHEST},        {100, THREAD_PRIORITY_HIGHEST},
    {127, THREAD_PRIORITY_HIGHEST},      {128, THREAD_PRIORITY_ABOVE_NORMAL},
    {151, THREAD_PRIORITY_ABOVE_NORMAL}, {247, THREAD_PRIORITY_ABOVE_NORMAL},
    {250, THREAD_PRIORITY_ABOVE_NORMAL}, {251, THREAD_PRIORITY_NORMAL},
    {252, THREAD_PRIORITY_BELOW_NORMAL}, {253, THREAD_PRIORITY_LOWEST},
    {254, THREAD_PRIORITY_LOWEST},       {255, THREAD_PRIORITY_IDLE},
};

TEST(Win32Priority, EachValueIsAppliedAsItsLevelOnALiveThread) {
  gGo = PlatEventCreate();
  gDone = PlatEventCreate();
  PlatThread thread = PlatThreadCreate(WaitForGoThenReport);
  ASSERT_NE(thread, nullptr);
  // The order of the table matters: its last row, 255, leaves the thread at IDLE, the level the
  // refused values below must not change.
  for (const PriorityCase& c : kPriorityTable) {
    SCOPED_TRACE(c.priority);
    EXPECT_EQ(bcsp_win32::MapPriority(c.priority), c.level);
    EXPECT_EQ(PlatThreadSetPriority(thread, c.priority), 1);
    EXPECT_EQ(GetThreadPriority(HandleOf(thread)), c.level);
  }
  // Out of range: refused, and the thread keeps what it had.
  for (int bad : {-1, 256, 100000}) {
    EXPECT_EQ(PlatThreadSetPriority(thread, bad), 0);
    EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadPriority(HandleOf(thread)), THREAD_PRIORITY_IDLE);
  }
  EXPECT_EQ(PlatThreadSetPriority(nullptr, 100), 0);
  PlatEventSet(gGo);
  EXPECT_TRUE(PlatEventWaitFor(gDone, 10000));
  PlatThreadClose(thread);
  PlatEventClose(gGo);
  PlatEventClose(gDone);
}

// Smaller is never less urgent; the default and the SCO value differ; nothing reaches the
// time-critical level.
TEST(Win32Priority, TheScaleKeepsItsOrderWithinTheNormalLevels) {
  // Stops at 254 because each step also looks at p + 1. The two scales run in opposite directions,
  // so the level may only stay or fall as p grows: 127 gives HIGHEST, 128 ABOVE_NORMAL.
  for (int p = 0; p < 255; ++p) {
    SCOPED_TRACE(p);
    EXPECT_GE(bcsp_win32::MapPriority(p), bcsp_win32::MapPriority(p + 1));
    EXPECT_LT(bcsp_win32::MapPriority(p), THREAD_PRIORITY_TIME_CRITICAL);
  }
  EXPECT_GT(bcsp_win32::MapPriority(100), bcsp_win32::MapPriority(151));
  EXPECT_GT(bcsp_win32::MapPriority(151), THREAD_PRIORITY_NORMAL);
  // The error value is larger than every real level, so it has to be tested for by itself; in a
  // comparison it would pass for the most urgent one.
  EXPECT_EQ(bcsp_win32::MapPriority(-1), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(bcsp_win32::MapPriority(256), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(Win32Priority, AThreadThatHasEndedAnswers0) {
  PlatThread thread = PlatThreadCreate(Return42);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(HandleOf(thread), 10000), WAIT_OBJECT_0);
  // The handle is still open here, so the refusal comes from the thread having ended and not from
  // a bad handle. Which error code is left is not fixed, only that there is one.
  EXPECT_EQ(PlatThreadSetPriority(thread, 151), 0);
  EXPECT_NE(PlatGetLastError(), 0u);
  PlatThreadClose(thread);
}

// StartSco and StopSco may come from any host thread while the FSM thread runs.
PlatThread gTarget = nullptr;
// The flippers count failures here and the main thread checks the sum once they have ended.
std::atomic<int> gRefused{0};

uint32_t FlipPriorities() {
  for (int i = 0; i < 500; ++i) {
    // Even rounds ask for 100 and odd ones for 151, so neighbouring calls always ask for different
    // levels, HIGHEST and ABOVE_NORMAL.
    if (PlatThreadSetPriority(gTarget, i % 2 == 0 ? 100 : 151) != 1) gRefused.fetch_add(1);
  }
  return 0;
}

TEST(Win32Priority, ChangesFromSeveralThreadsAtOnceAllApply) {
  gGo = PlatEventCreate();
  gDone = PlatEventCreate();
  gRefused.store(0);
  // Stored before any flipper starts, as they read gTarget without a lock. The target waits on
  // gGo, so it is alive for all 2000 changes.
  gTarget = PlatThreadCreate(WaitForGoThenReport);
  ASSERT_NE(gTarget, nullptr);
  std::vector<PlatThread> flippers;
  for (int i = 0; i < 4; ++i)
    flippers.push_back(PlatThreadCreate(FlipPriorities));
  // All flippers must be done before gRefused is read and before gTarget is closed, because they
  // use that handle to their last round.
  for (PlatThread t : flippers) {
    EXPECT_EQ(WaitForSingleObject(HandleOf(t), 10000), WAIT_OBJECT_0);
    PlatThreadClose(t);
  }
  EXPECT_EQ(gRefused.load(), 0);
  const int level = GetThreadPriority(HandleOf(gTarget));
  // Which flipper comes last is open, so either level will do; a new thread's NORMAL would mean
  // that no change took hold.
  EXPECT_TRUE(level == THREAD_PRIORITY_HIGHEST || level == THREAD_PRIORITY_ABOVE_NORMAL) << level;
  PlatEventSet(gGo);
  EXPECT_TRUE(PlatEventWaitFor(gDone, 10000));
  PlatThreadClose(gTarget);
  PlatEventClose(gGo);
  PlatEventClose(gDone);
}

// ----- last error ----------------------------------------------------------------------------

std::atomic<uint32_t> gSeenInThread{0};

// Uses a code other than the main thread's 5 and hands back what it read through the atomic, since
// its own last error cannot be read from outside.
uint32_t SetAndReadOwnCode() {
  PlatSetLastError(7);
  gSeenInThread.store(PlatGetLastError());
  return 0;
}

TEST(Win32LastError, IsPerThreadAndIsThePlatformsCode) {
  PlatSetLastError(5);
  PlatThread thread = PlatThreadCreate(SetAndReadOwnCode);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(HandleOf(thread), 10000), WAIT_OBJECT_0);
  PlatThreadClose(thread);
  EXPECT_EQ(gSeenInThread.load(), 7u);
  // Set anew because the thread calls since the first set may have left a code of their own on
  // this thread.
  PlatSetLastError(5);
  EXPECT_EQ(PlatGetLastError(), 5u);
  EXPECT_EQ(GetLastError(), 5u);  // the same code the Win32 calls leave
  PlatSetLastError(0);
  EXPECT_EQ(PlatGetLastError(), 0u);
}

}  // namespace
