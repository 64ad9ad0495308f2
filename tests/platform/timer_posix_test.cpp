// One-shot timers of the POSIX backend, on the real clock with short periods.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_timer.h"
#include "support/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects expiries: the tag (user value) of each, in order, and when they all arrived.
struct Recorder {
  std::mutex lock;
  std::vector<uintptr_t> tags;
  std::vector<uint32_t> ids;
  std::vector<pthread_t> threads;
  std::vector<Clock::time_point> times;
  size_t expected = 0;
  PlatEvent done = PlatEventCreate();

  void Record(uint32_t id, uintptr_t tag) {
    std::lock_guard<std::mutex> guard(lock);
    tags.push_back(tag);
    ids.push_back(id);
    threads.push_back(pthread_self());
    times.push_back(Clock::now());
    if (tags.size() == expected) PlatEventSet(done);
  }
  // Starts a test: forgets earlier expiries and waits for `count` new ones.
  void Expect(size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    tags.clear();
    ids.clear();
    threads.clear();
    times.clear();
    expected = count;
    PlatEventWaitFor(done, 0);
  }
  std::vector<uintptr_t> Tags() {
    std::lock_guard<std::mutex> guard(lock);
    return tags;
  }
};

// The recorder lives for the process: a late expiry after a failed test still finds it.
Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;
  return *recorder;
}

void RecordExpiry(uint32_t id, uintptr_t tag) {
  TheRecorder().Record(id, tag);
}

uint32_t Arm(uint32_t delayMs, uintptr_t tag, PlatTimerProc proc = RecordExpiry) {
  const uint32_t id = PlatTimerSet(delayMs, 0, proc, tag, PLAT_TIMER_ONESHOT);
  EXPECT_NE(id, 0u);
  return id;
}

TEST(PosixTimer, FiresInDeadlineOrderThenArmOrder) {
  Recorder& r = TheRecorder();
  // Deadlines count from each arming: only four armings within 40 ms (the first one's lead
  // over the 80 ms pair) fix the order. A round that a busy machine stretched says nothing
  // about it and is tried again.
  for (int round = 0; round < 10; ++round) {
    r.Expect(4);
    const Clock::time_point start = Clock::now();
    Arm(120, 1);
    Arm(40, 2);
    Arm(80, 3);
    Arm(80, 4);  // same delay, armed later: a later deadline
    const bool tight = Clock::now() - start < std::chrono::milliseconds(40);
    ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
    if (!tight) continue;
    EXPECT_EQ(r.Tags(), (std::vector<uintptr_t>{2, 3, 4, 1}));
    return;
  }
  FAIL() << "no round armed its four timers within 40 ms";
}

TEST(PosixTimer, FiresNoEarlierThanItsDelayOnOneTimerThread) {
  Recorder& r = TheRecorder();
  r.Expect(3);
  const Clock::time_point start = Clock::now();
  const uint32_t delays[] = {20, 30, 40};
  for (uint32_t d : delays)
    Arm(d, d);
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  std::lock_guard<std::mutex> guard(r.lock);
  for (size_t i = 0; i < r.tags.size(); ++i) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.times[i] - start).count();
    EXPECT_GE(waited, static_cast<int64_t>(r.tags[i])) << "delay " << r.tags[i];
    EXPECT_TRUE(pthread_equal(r.threads[i], r.threads[0]));
    EXPECT_FALSE(pthread_equal(r.threads[i], pthread_self()));
  }
}

TEST(PosixTimer, CancelledTimersNeverCallBack) {
  Recorder& r = TheRecorder();
  constexpr int kCount = 200;
  r.Expect(kCount / 2);
  std::vector<uint32_t> ids;
  for (int i = 0; i < kCount; ++i)
    ids.push_back(Arm(100 + static_cast<uint32_t>(i % 41), i));
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size()) << "ids unique";
  std::set<uintptr_t> kept;
  for (int i = 0; i < kCount; ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(PlatTimerKill(ids[i]), 0u) << i;
    } else {
      kept.insert(i);
    }
  }
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  PlatSleep(60);  // past every deadline: a cancelled timer that still fired would show now
  const std::vector<uintptr_t> fired = r.Tags();
  EXPECT_EQ(fired.size(), kept.size());
  EXPECT_EQ(std::set<uintptr_t>(fired.begin(), fired.end()), kept);
}

TEST(PosixTimer, KillAnswersNonZeroWhenNothingIsPending) {
  Recorder& r = TheRecorder();
  r.Expect(1);
  const uint32_t id = Arm(1, 7);
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  EXPECT_NE(PlatTimerKill(id), 0u);  // fired
  EXPECT_NE(PlatTimerKill(0), 0u);   // never an id
  const uint32_t pending = Arm(10000, 8);
  EXPECT_EQ(PlatTimerKill(pending), 0u);
  EXPECT_NE(PlatTimerKill(pending), 0u);  // cancelled already
}

TEST(PosixTimer, RefusesWhatItCannotDo) {
  PlatSetLastError(0);
  EXPECT_EQ(PlatTimerSet(10, 0, nullptr, 0, PLAT_TIMER_ONESHOT), 0u);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(EINVAL));
  PlatSetLastError(0);
  EXPECT_EQ(PlatTimerSet(10, 0, RecordExpiry, 0, 1 /* periodic */), 0u);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(EINVAL));
}

// ----- callbacks that use the timers themselves ------------------------------------------------

std::atomic<uint32_t> gVictim{0};
std::atomic<uint32_t> gKillResult{99};
std::atomic<uint32_t> gSelfKillResult{99};

void KillVictim(uint32_t id, uintptr_t tag) {
  gKillResult.store(PlatTimerKill(gVictim.load()));
  gSelfKillResult.store(PlatTimerKill(id));  // its own callback has begun: nothing to cancel
  RecordExpiry(id, tag);
}

TEST(PosixTimer, CallbackCanCancelAnotherTimer) {
  Recorder& r = TheRecorder();
  r.Expect(2);
  gVictim.store(Arm(200, 2));
  Arm(20, 1, KillVictim);
  Arm(250, 3);
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  EXPECT_EQ(gKillResult.load(), 0u);
  EXPECT_NE(gSelfKillResult.load(), 0u);
  EXPECT_EQ(r.Tags(), (std::vector<uintptr_t>{1, 3}));
}

void ArmFollower(uint32_t id, uintptr_t tag) {
  RecordExpiry(id, tag);
  if (tag < 3) PlatTimerSet(5, 0, ArmFollower, tag + 1, PLAT_TIMER_ONESHOT);
}

TEST(PosixTimer, CallbackCanArmTheNextTimer) {
  Recorder& r = TheRecorder();
  r.Expect(3);
  Arm(5, 1, ArmFollower);
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  EXPECT_EQ(r.Tags(), (std::vector<uintptr_t>{1, 2, 3}));
}

// A callback that blocks until the test releases it: a cancel in the meantime must answer
// at once instead of waiting for it.
PlatEvent gInCallback = PlatEventCreate();
PlatEvent gLetGo = PlatEventCreate();
std::atomic<bool> gLetGoInTime{false};

void BlockingCallback(uint32_t, uintptr_t) {
  PlatEventSet(gInCallback);
  gLetGoInTime.store(PlatEventWaitFor(gLetGo, 5000));
}

TEST(PosixTimer, KillOfARunningCallbackDoesNotWait) {
  const uint32_t id = Arm(1, 0, BlockingCallback);
  ASSERT_TRUE(PlatEventWaitFor(gInCallback, 5000));
  EXPECT_NE(PlatTimerKill(id), 0u);
  PlatEventSet(gLetGo);
  // The callback saw the release, so the kill returned while it was still blocked.
  Recorder& r = TheRecorder();
  r.Expect(1);
  Arm(1, 5);  // queued behind the blocking callback on the one timer thread
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  EXPECT_TRUE(gLetGoInTime.load());
}

// ----- restarts: the acknowledgement timer's pattern --------------------------------------------

// Cancel, then arm again later, as the link does for nearly every packet: the timer thread
// sleeps on undisturbed and the queue does not grow.
TEST(PosixTimer, RestartToALaterDeadlineNeitherWakesTheThreadNorGrowsTheQueue) {
  if (bcsp_posix::TimerCountsForTest().pending != 0) {
    GTEST_SKIP() << "timers of earlier tests are pending in this process; their expiries would "
                    "wake the thread (ctest runs each test in a process of its own)";
  }
  uint32_t id = Arm(10000, 1);
  // Until the thread sleeps towards the first deadline; nothing else wakes it before then.
  for (int i = 0; i < 5000 && !bcsp_posix::TimerCountsForTest().asleep; ++i)
    PlatSleep(1);
  const bcsp_posix::TimerCounts before = bcsp_posix::TimerCountsForTest();
  ASSERT_TRUE(before.asleep);
  for (uint32_t i = 1; i <= 2000; ++i) {
    ASSERT_EQ(PlatTimerKill(id), 0u);
    id = Arm(10000 + i, 1);  // later than every deadline before it
  }
  const bcsp_posix::TimerCounts after = bcsp_posix::TimerCountsForTest();
  EXPECT_EQ(after.wakeups, before.wakeups);
  EXPECT_EQ(after.queueCapacity, before.queueCapacity);
  EXPECT_EQ(PlatTimerKill(id), 0u);
}

// The thread sleeps towards the deadline of a timer that is cancelled and replaced by a later
// one: it must still fire the later one, and only that one.
TEST(PosixTimer, CancelledDeadlineThatTheThreadSleepsTowardsStillLeadsToTheNextOne) {
  Recorder& r = TheRecorder();
  r.Expect(2);
  const uint32_t first = Arm(30, 1);
  PlatSleep(5);  // the thread is now asleep towards 30 ms
  ASSERT_EQ(PlatTimerKill(first), 0u);
  Arm(60, 2);
  Arm(90, 3);
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));
  EXPECT_EQ(r.Tags(), (std::vector<uintptr_t>{2, 3}));
}

// An earlier deadline than the one the thread sleeps towards must wake it.
TEST(PosixTimer, EarlierDeadlineWakesTheSleepingThread) {
  Recorder& r = TheRecorder();
  const uint32_t late = Arm(10000, 1);
  PlatSleep(5);
  r.Expect(1);
  Arm(10, 2);
  ASSERT_TRUE(PlatEventWaitFor(r.done, 5000));  // long before the 10 s deadline
  EXPECT_EQ(r.Tags(), (std::vector<uintptr_t>{2}));
  EXPECT_EQ(PlatTimerKill(late), 0u);
}

// ----- identifiers ---------------------------------------------------------------------------

TEST(PosixTimer, IdsSkipZeroAndPendingIdsOnWrap) {
  bcsp_posix::SetNextTimerIdForTest(0xFFFFFFFFu);
  const uint32_t last = Arm(10000, 0);
  const uint32_t wrapped = Arm(10000, 0);
  EXPECT_EQ(last, 0xFFFFFFFFu);
  EXPECT_EQ(wrapped, 1u);
  bcsp_posix::SetNextTimerIdForTest(0xFFFFFFFFu);
  EXPECT_EQ(Arm(10000, 0), 2u);  // 0xFFFFFFFF and 1 are still pending, 0 is never an id
  for (uint32_t id : {last, wrapped, 2u})
    EXPECT_EQ(PlatTimerKill(id), 0u);
}

}  // namespace

namespace {

// What the timer thread runs with, seen from inside one of its callbacks.
struct SeenSchedule {
  std::atomic<int> policy{-1};
  std::atomic<int> nice{0};
  PlatEvent done = PlatEventCreate();
  ~SeenSchedule() { PlatEventClose(done); }
};

void RecordSchedule(uint32_t, uintptr_t user) {
  auto* seen = reinterpret_cast<SeenSchedule*>(user);
  seen->policy = sched_getscheduler(0);
  seen->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  PlatEventSet(seen->done);
}

struct ArmerCase {
  const char* name;
  int policy;  // of the thread that arms the first timer
  int rtPriority;
  int nice;
};

void PrintTo(const ArmerCase& c, std::ostream* os) {
  *os << c.name;
}

class TimerThreadSchedule : public ::testing::TestWithParam<ArmerCase> {};

// The timer thread is created by the first PlatTimerSet of the process, on whatever thread
// that is; it must not take that thread's scheduling (the FSM thread's real-time priority, or
// a host thread's nice value) but run as the process does.
TEST_P(TimerThreadSchedule, DoesNotDependOnTheArmingThread) {
  const ArmerCase& c = GetParam();
  SeenSchedule seen;
  std::atomic<int> armerSetUp{0};  // 1 applied, -1 not permitted here
  std::thread armer([&] {
    sched_param param{};
    param.sched_priority = c.rtPriority;
    bool applied = pthread_setschedparam(pthread_self(), c.policy, &param) == 0;
    if (applied && c.nice != 0) {
      applied = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), c.nice) == 0;
    }
    armerSetUp = applied ? 1 : -1;
    if (applied)
      PlatTimerSet(1, 0, RecordSchedule, reinterpret_cast<uintptr_t>(&seen), PLAT_TIMER_ONESHOT);
  });
  armer.join();
  if (armerSetUp < 0) GTEST_SKIP() << "this process may not use that scheduling";
  ASSERT_TRUE(PlatEventWaitFor(seen.done, 5000));
  errno = 0;
  const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  EXPECT_EQ(seen.policy.load(), SCHED_OTHER);
  EXPECT_EQ(seen.nice.load(), processNice);
}

INSTANTIATE_TEST_SUITE_P(Platform, TimerThreadSchedule,
                         ::testing::Values(ArmerCase{"NicedHostThread", SCHED_OTHER, 0, 7},
                                           ArmerCase{"RealTimeThread", SCHED_FIFO, 60, 0}),
                         [](const ::testing::TestParamInfo<ArmerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
