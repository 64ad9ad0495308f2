// Virtual clock, events, sleep and one-shot timers of the sim backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "support/platform.h"

namespace {

// Platform thread procedures take no argument, so the tests share these records; every test
// case runs in its own process.
struct Record {
  std::string what;
  uint64_t time;
  bool operator==(const Record&) const = default;
};

std::mutex gRecordMutex;
std::vector<Record> gRecords;
PlatEvent gEvent = nullptr;
std::atomic<uint32_t> gBoundMs{0};

void Note(const std::string& what) {
  std::lock_guard<std::mutex> lock(gRecordMutex);
  gRecords.push_back({what, sim::Now()});
}

std::vector<Record> Records() {
  std::lock_guard<std::mutex> lock(gRecordMutex);
  return gRecords;
}

void NoteTimer(uint32_t /*id*/, uintptr_t user) {
  Note("timer " + std::to_string(user));
}

// Starts a platform thread and lets it run until it blocks or ends.
void Start(PlatThreadProc proc) {
  PlatThread thread = PlatThreadCreate(proc);
  ASSERT_NE(thread, nullptr);
  PlatThreadClose(thread);
  sim::RunUntilIdle();
}

class SimClock : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvent = PlatEventCreate();
    ASSERT_NE(gEvent, nullptr);
  }
  // Events stay open: a thread the test left blocked may still be waiting on one.
};

// The seam's monotonic clock is the virtual one, in microseconds.
TEST_F(SimClock, MonotonicMicrosecondsFollowVirtualTime) {
  const uint64_t before = PlatMonotonicUs();
  EXPECT_EQ(before, sim::Now() * 1000);
  sim::RunFor(37);
  EXPECT_EQ(PlatMonotonicUs() - before, 37000u);
}

// ----- events -------------------------------------------------------------------------------

TEST_F(SimClock, SetBeforeWaitIsKeptForOneWaitOnly) {
  PlatEventSet(gEvent);
  PlatEventSet(gEvent);  // a second set on a set event is not counted
  EXPECT_TRUE(PlatEventWaitFor(gEvent, 100));
  EXPECT_EQ(sim::Now(), 0u);
  EXPECT_FALSE(PlatEventWaitFor(gEvent, 100));
  EXPECT_EQ(sim::Now(), 100u);
}

TEST_F(SimClock, OneSetReleasesOneWaiterInArrivalOrder) {
  Start([]() -> uint32_t {
    PlatEventWait(gEvent);
    Note("first");
    return 0;
  });
  Start([]() -> uint32_t {
    PlatEventWait(gEvent);
    Note("second");
    return 0;
  });
  EXPECT_EQ(sim::LiveThreads(), 2u);

  PlatEventSet(gEvent);
  sim::RunUntilIdle();
  EXPECT_EQ(Records(), (std::vector<Record>{{"first", 0}}));
  EXPECT_EQ(sim::LiveThreads(), 1u);

  sim::RunFor(7);
  PlatEventSet(gEvent);
  sim::RunUntilIdle();
  EXPECT_EQ(Records(), (std::vector<Record>{{"first", 0}, {"second", 7}}));
  EXPECT_EQ(sim::LiveThreads(), 0u);
}

// A bounded wait in a platform thread ends at exactly its bound, and the clock stops there.
class BoundedWait : public SimClock, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BoundedWait, ReturnsFalseAtExactlyItsBound) {
  gBoundMs = GetParam();
  Start([]() -> uint32_t {
    Note(PlatEventWaitFor(gEvent, gBoundMs) ? "set" : "bound");
    return 0;
  });
  EXPECT_TRUE(sim::RunUntil([] { return !Records().empty(); }, 20000));
  EXPECT_EQ(Records(), (std::vector<Record>{{"bound", GetParam()}}));
  EXPECT_EQ(sim::Now(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Bounds, BoundedWait, ::testing::Values(0u, 1u, 300u, 12000u));

TEST_F(SimClock, BoundedWaitSetBeforeItsBoundReportsTheSet) {
  Start([]() -> uint32_t {
    Note(PlatEventWaitFor(gEvent, 500) ? "set" : "bound");
    return 0;
  });
  sim::RunFor(499);
  EXPECT_TRUE(Records().empty());
  PlatEventSet(gEvent);
  sim::RunFor(1000);
  EXPECT_EQ(Records(), (std::vector<Record>{{"set", 499}}));
}

// The open's pattern: the test thread itself waits in a platform call while the system works.
TEST_F(SimClock, TestThreadWaitIsEndedByAPlatformThread) {
  Start([]() -> uint32_t {
    PlatSleep(100);
    PlatEventSet(gEvent);
    return 0;
  });
  EXPECT_TRUE(PlatEventWaitFor(gEvent, 2000));
  EXPECT_EQ(sim::Now(), 100u);
}

TEST_F(SimClock, TimeStandsStillWithoutAWaitingTestThread) {
  Start([]() -> uint32_t {
    PlatSleep(50);
    Note("slept");
    return 0;
  });
  // Idle does not move the clock, however often it is asked.
  sim::RunUntilIdle();
  sim::RunUntilIdle();
  EXPECT_EQ(sim::Now(), 0u);
  sim::RunFor(49);
  EXPECT_TRUE(Records().empty());
  sim::RunFor(1);
  EXPECT_EQ(Records(), (std::vector<Record>{{"slept", 50}}));
}

TEST_F(SimClock, RunUntilGivesUpAtItsLimit) {
  EXPECT_FALSE(sim::RunUntil([] { return false; }, 250));
  EXPECT_EQ(sim::Now(), 250u);
}

// ----- timers -------------------------------------------------------------------------------

TEST_F(SimClock, TimersFireByDeadlineThenArmOrderAndCancelledOnesNever) {
  const uint32_t a = PlatTimerSet(300, 0, NoteTimer, 1, PLAT_TIMER_ONESHOT);
  const uint32_t b = PlatTimerSet(100, 0, NoteTimer, 2, PLAT_TIMER_ONESHOT);
  const uint32_t c = PlatTimerSet(300, 0, NoteTimer, 3, PLAT_TIMER_ONESHOT);
  const uint32_t d = PlatTimerSet(200, 0, NoteTimer, 4, PLAT_TIMER_ONESHOT);
  for (uint32_t id : {a, b, c, d})
    EXPECT_NE(id, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(c, d);
  EXPECT_EQ(PlatTimerKill(d), 0u);
  EXPECT_NE(PlatTimerKill(d), 0u);  // no longer pending

  sim::RunFor(299);
  EXPECT_EQ(Records(), (std::vector<Record>{{"timer 2", 100}}));
  sim::RunFor(1);
  EXPECT_EQ(Records(), (std::vector<Record>{{"timer 2", 100}, {"timer 1", 300}, {"timer 3", 300}}));
  EXPECT_NE(PlatTimerKill(a), 0u);  // already fired
  sim::RunFor(1000);
  EXPECT_EQ(Records().size(), 3u);
  EXPECT_EQ(sim::LiveThreads(), 0u);  // the timer thread is not one of the system's
}

TEST_F(SimClock, SleepAndTimerFromTwoThreadsHappenInTimeOrder) {
  Start([]() -> uint32_t {
    PlatSleep(500);
    Note("sleep");
    return 0;
  });
  Start([]() -> uint32_t {
    EXPECT_NE(PlatTimerSet(300, 0, NoteTimer, 9, PLAT_TIMER_ONESHOT), 0u);
    return 0;
  });
  sim::RunFor(1000);
  EXPECT_EQ(Records(), (std::vector<Record>{{"timer 9", 300}, {"sleep", 500}}));
  EXPECT_EQ(sim::Now(), 1000u);
}

TEST_F(SimClock, TimerCallbackMayArmTheNextTimer) {
  static PlatTimerProc chain = [](uint32_t, uintptr_t user) {
    Note("timer " + std::to_string(user));
    if (user < 3) PlatTimerSet(65535, 0, chain, user + 1, PLAT_TIMER_ONESHOT);
  };
  ASSERT_NE(PlatTimerSet(65535, 0, chain, 1, PLAT_TIMER_ONESHOT), 0u);
  sim::RunFor(3 * 65535);
  EXPECT_EQ(Records(),
            (std::vector<Record>{{"timer 1", 65535}, {"timer 2", 131070}, {"timer 3", 196605}}));
}

TEST_F(SimClock, ArmFailureReturnsZeroWithALastError) {
  sim::SetTimerArmFailure(true);
  PlatSetLastError(0);
  EXPECT_EQ(PlatTimerSet(10, 0, NoteTimer, 1, PLAT_TIMER_ONESHOT), 0u);
  EXPECT_NE(PlatGetLastError(), 0u);
  sim::SetTimerArmFailure(false);
  EXPECT_NE(PlatTimerSet(10, 0, NoteTimer, 1, PLAT_TIMER_ONESHOT), 0u);
  sim::RunFor(10);
  EXPECT_EQ(Records(), (std::vector<Record>{{"timer 1", 10}}));
}

// ----- threads and deadlock -----------------------------------------------------------------

TEST_F(SimClock, ThreadCreateFailureAndPriorities) {
  sim::SetThreadCreateFailure(true);
  EXPECT_EQ(PlatThreadCreate([]() -> uint32_t { return 0; }), nullptr);
  sim::SetThreadCreateFailure(false);

  PlatThread thread = PlatThreadCreate([]() -> uint32_t {
    PlatEventWait(gEvent);
    return 0;
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(sim::ThreadPriority(thread), -1);
  EXPECT_NE(PlatThreadSetPriority(thread, 151), 0);
  EXPECT_EQ(sim::ThreadPriority(thread), 151);
  EXPECT_EQ(PlatThreadSetPriority(thread, 256), 0);
  EXPECT_EQ(sim::ThreadPriority(thread), 151);
  PlatEventSet(gEvent);
  sim::RunUntilIdle();
  EXPECT_EQ(sim::LiveThreads(), 0u);
  PlatThreadClose(thread);  // after the end: the record goes now
}

// A report that spans lines, matched with std::regex: googletest's own regular expressions
// are POSIX ones on Linux but a small subset without groups or classes on Windows.
MATCHER_P(ReportMatches, pattern, "matches /" + std::string(pattern) + "/") {
  return std::regex_search(arg, std::regex(pattern));
}

TEST_F(SimClock, WaitThatNothingCanEndAbortsWithAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Start([]() -> uint32_t {
          PlatEventWait(gEvent);
          return 0;
        });
        PlatEvent never = PlatEventCreate();
        PlatEventWait(never);
      },
      ReportMatches(
          "deadlock at 0 ms[\\s\\S]*platform thread [0-9]+: PlatEventWait[\\s\\S]*foreign thread"));
}

// ----- threads across cases -------------------------------------------------------------------

// A procedure's second run goes to the parked OS thread of its first (a fuzzer's cases start
// no thread after the first), yet starts as a new thread would: its last-error code clear, no
// priority recorded, counted live while it runs and its clock waits honoured. Another
// procedure never gets that thread while its handle is open.
std::atomic<uint32_t> gSeenError{0};
std::atomic<int> gRunsOnThisOsThread{0};

uint32_t RunOnce() {
  gSeenError.store(PlatGetLastError());
  thread_local int runs = 0;  // a new OS thread starts at 0
  gRunsOnThisOsThread.store(++runs);
  PlatSetLastError(87);  // left behind for the next run on this OS thread
  PlatSleep(100);
  Note("ran");
  return 0;
}

uint32_t Waits() {
  PlatEventWait(gEvent);
  Note("woken");
  return 0;
}

TEST_F(SimClock, ThreadOfAnEndedProcedureRunsItsNextStartAfresh) {
  const uint64_t t0 = sim::Now();
  PlatThread first = PlatThreadCreate(RunOnce);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(PlatThreadSetPriority(first, 7));
  sim::RunFor(100);
  ASSERT_EQ(sim::LiveThreads(), 0u);
  ASSERT_EQ(gRunsOnThisOsThread.load(), 1);
  PlatThread waiting = PlatThreadCreate(Waits);  // the first's handle is still open
  ASSERT_NE(waiting, nullptr);
  sim::RunUntilIdle();
  PlatThreadClose(first);

  PlatThread second = PlatThreadCreate(RunOnce);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(sim::ThreadPriority(second), -1);
  EXPECT_EQ(sim::LiveThreads(), 2u);
  sim::RunFor(100);
  EXPECT_EQ(gSeenError.load(), 0u);
  EXPECT_EQ(gRunsOnThisOsThread.load(), 2) << "the parked OS thread ran it";
  PlatEventSet(gEvent);
  sim::RunUntilIdle();
  EXPECT_EQ(sim::LiveThreads(), 0u);
  EXPECT_EQ(Records(),
            (std::vector<Record>{{"ran", t0 + 100}, {"ran", t0 + 200}, {"woken", t0 + 200}}));
  PlatThreadClose(second);
  PlatThreadClose(waiting);
}

}  // namespace
