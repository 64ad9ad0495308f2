// Threads, priorities, sleep and the last-error code of the POSIX backend.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/posix/posix_thread.h"
#include "support/platform.h"

namespace {

using bcsp_posix::AppliedSchedule;
using bcsp_posix::MapPriority;
using bcsp_posix::PriorityMapping;
using Clock = std::chrono::steady_clock;

// Checks the POSIX backend's threads, priorities, sleep and last-error code against the real
// kernel. Most thread tests park a thread on an event: StartParked returns once it runs, the test
// acts on its handle, and setting gRelease lets it finish and report through gEnded. Priority
// tests compare the returned result with the schedule read back from the thread, so they hold with
// or without real-time rights. Times come from a steady clock and are cut down to whole
// milliseconds, so a lower bound never passes by rounding up.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A thread that stays until released, reporting when it started and ended.
PlatEvent gStarted = nullptr;
PlatEvent gRelease = nullptr;
PlatEvent gEnded = nullptr;
// False when the thread gave up after its 5 s bound instead of being released.
std::atomic<bool> gReleasedInTime{false};

// The bound keeps a failed test from leaving the thread blocked for good. The outcome is stored
// before gEnded is set, so a test that has waited for gEnded reads the final value.
uint32_t ParkedThread() {
  PlatEventSet(gStarted);
  gReleasedInTime.store(PlatEventWaitFor(gRelease, 5000));
  PlatEventSet(gEnded);
  return 0;
}

// New events for each test, so a set left over from an earlier one cannot release this test's
// thread too early.
class PosixThread : public ::testing::Test {
 protected:
  void SetUp() override {
    gStarted = PlatEventCreate();
    gRelease = PlatEventCreate();
    gEnded = PlatEventCreate();
    ASSERT_NE(gStarted, nullptr);
    ASSERT_NE(gRelease, nullptr);
    ASSERT_NE(gEnded, nullptr);
  }
  // The events stay for the process: a parked thread may still be leaving PlatEventSet.
  PlatThread StartParked() {
    // Returns only after the thread has reported in, so callers act on a running thread. The
    // checks are EXPECT because ASSERT needs a function that returns void.
    PlatThread thread = PlatThreadCreate(ParkedThread);
    EXPECT_NE(thread, nullptr);
    EXPECT_TRUE(PlatEventWaitFor(gStarted, 5000));
    return thread;
  }
  void ReleaseAndClose(PlatThread thread) {
    PlatEventSet(gRelease);
    // gEnded is set just before the proc returns, so the thread may still be finishing when its
    // handle is closed.
    EXPECT_TRUE(PlatEventWaitFor(gEnded, 5000));
    PlatThreadClose(thread);
  }
};

TEST_F(PosixThread, ProcStartsAtOnce) {
  PlatThread thread = StartParked();
  ReleaseAndClose(thread);
  EXPECT_TRUE(gReleasedInTime.load());
}

TEST_F(PosixThread, CloseDoesNotWaitForARunningThread) {
  PlatThread thread = StartParked();
  PlatThreadClose(thread);  // would hang for the thread's 5 s bound if it joined
  PlatEventSet(gRelease);
  ASSERT_TRUE(PlatEventWaitFor(gEnded, 5000));
  // Also tells whether the close blocked: had it waited for the thread, the bound would have run
  // out before gRelease was set, leaving false.
  EXPECT_TRUE(gReleasedInTime.load());
}

TEST_F(PosixThread, CloseAfterTheThreadHasEnded) {
  PlatThread thread = StartParked();
  PlatEventSet(gRelease);
  ASSERT_TRUE(PlatEventWaitFor(gEnded, 5000));
  PlatSleep(20);  // let it return from its proc
  PlatThreadClose(thread);
  PlatThreadClose(nullptr);
}

// The seam's monotonic clock is CLOCK_MONOTONIC in microseconds: it brackets a reading of that
// clock taken between two of its own, and a sleep moves it on by at least the sleep.
TEST(PosixMonotonicClock, IsTheMonotonicClockInMicroseconds) {
  const uint64_t before = PlatMonotonicUs();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t after = PlatMonotonicUs();
  const uint64_t direct =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  EXPECT_LE(before, direct);
  EXPECT_LE(direct, after);
  PlatSleep(2);
  EXPECT_GE(PlatMonotonicUs() - after, 2000u);
}

TEST(PosixThreadErrors, CreateWithoutProcFails) {
  // Cleared first, so the EINVAL below can only come from the refused create.
  PlatSetLastError(0);
  EXPECT_EQ(PlatThreadCreate(nullptr), nullptr);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(EINVAL));
}

// ----- priorities ----------------------------------------------------------------------------

struct MappingCase {
  // Runs from 0, the most urgent, to 255, the least.
  int priority;
  PriorityMapping expected;
};

TEST(PosixPriorityMapping, DocumentedPoints) {
  // Each row gives policy, real-time priority and nice value. Values up to 247 are real-time and
  // those from 248 on are normal with a real-time priority of 0. Real-time rows carry a nice value
  // as well, for use when real-time scheduling is refused.
  const MappingCase cases[] = {
      {0, {SCHED_FIFO, 99, -20}},  {100, {SCHED_FIFO, 60, -16}}, {151, {SCHED_FIFO, 40, -14}},
      {247, {SCHED_FIFO, 1, -10}}, {248, {SCHED_OTHER, 0, -10}}, {249, {SCHED_OTHER, 0, -6}},
      {250, {SCHED_OTHER, 0, -3}}, {251, {SCHED_OTHER, 0, 0}},   {252, {SCHED_OTHER, 0, 4}},
      {253, {SCHED_OTHER, 0, 9}},  {254, {SCHED_OTHER, 0, 14}},  {255, {SCHED_OTHER, 0, 19}},
  };
  for (const MappingCase& c : cases) {
    const PriorityMapping m = MapPriority(c.priority);
    EXPECT_EQ(m.policy, c.expected.policy) << c.priority;
    EXPECT_EQ(m.rtPriority, c.expected.rtPriority) << c.priority;
    EXPECT_EQ(m.nice, c.expected.nice) << c.priority;
  }
}

// Compares each value with the next: the real-time priority must not rise and the nice value must
// not fall. At 247 the policy changes, so only the nice values, -10 and -10, are compared there.
TEST(PosixPriorityMapping, MoreUrgentNeverMapsLower) {
  for (int p = 0; p < 255; ++p) {
    const PriorityMapping a = MapPriority(p);
    const PriorityMapping b = MapPriority(p + 1);
    if (a.policy == SCHED_FIFO && b.policy == SCHED_FIFO) {
      EXPECT_GE(a.rtPriority, b.rtPriority) << p;
      EXPECT_GE(a.rtPriority, 1);
      EXPECT_LE(a.rtPriority, 99);
    }
    EXPECT_LE(a.nice, b.nice) << p;
    EXPECT_GE(a.nice, -20);
    EXPECT_LE(b.nice, 19);
  }
}

// What the read-back must show for the call to count as applied: the mapping itself, or
// for a real-time value the nice fallback under the normal policy.
bool ShowsMapping(const AppliedSchedule& s, int priority) {
  const PriorityMapping m = MapPriority(priority);
  // For 100 this accepts FIFO at 60, or else the normal policy at nice -16. A normal value such as
  // 255 never passes while the thread still runs under FIFO.
  if (m.policy == SCHED_FIFO && s.policy == SCHED_FIFO) return s.rtPriority == m.rtPriority;
  return s.policy == SCHED_OTHER && s.nice == m.nice;
}

TEST_F(PosixThread, ResultIsNonZeroExactlyWhenTheMappingShows) {
  PlatThread thread = StartParked();
  // In an order that goes from real-time to normal and back.
  for (int priority : {100, 151, 255, 248, 0, 251, 247, 100}) {
    // Cleared on each round, so a non-zero code after a refusal belongs to this call and not to an
    // earlier one.
    PlatSetLastError(0);
    const int applied = PlatThreadSetPriority(thread, priority);
    AppliedSchedule s{};
    ASSERT_TRUE(bcsp_posix::ReadThreadSchedule(thread, &s));
    EXPECT_EQ(applied != 0, ShowsMapping(s, priority))
        << "priority " << priority << ": policy " << s.policy << " rt " << s.rtPriority << " nice "
        << s.nice;
    if (applied == 0) {
      EXPECT_NE(PlatGetLastError(), 0u) << priority;
    }
  }
  ReleaseAndClose(thread);
}

TEST_F(PosixThread, OutOfRangeValuesAreRefused) {
  PlatThread thread = StartParked();
  // The nearest values on either side of the valid range 0 to 255.
  for (int priority : {-1, 256}) {
    PlatSetLastError(0);
    EXPECT_EQ(PlatThreadSetPriority(thread, priority), 0);
    EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(EINVAL));
  }
  EXPECT_EQ(PlatThreadSetPriority(nullptr, 100), 0);
  ReleaseAndClose(thread);
}

// The handle is still open although its thread is gone, so the call must report ESRCH. The
// priority is a valid one, which rules out EINVAL as the cause.
TEST_F(PosixThread, EndedThreadTakesNoPriority) {
  PlatThread thread = StartParked();
  PlatEventSet(gRelease);
  ASSERT_TRUE(PlatEventWaitFor(gEnded, 5000));
  PlatSleep(20);  // let it return from its proc
  PlatSetLastError(0);
  EXPECT_EQ(PlatThreadSetPriority(thread, 100), 0);
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ESRCH));
  AppliedSchedule s{};
  EXPECT_FALSE(bcsp_posix::ReadThreadSchedule(thread, &s));
  PlatThreadClose(thread);
}

// The fallback without the real-time privilege. Capabilities belong to a thread, so a
// helper thread gives up CAP_SYS_NICE and makes the call; the limits are process-wide and
// only their soft values change, which are put back afterwards.
bool DropOwnNicePrivilege() {
  // Version 3 spreads the capability bits over two data structures, hence the array of two. A pid
  // of 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Clears only the effective bit, which is the one the kernel checks. The raw system call changes
  // this thread alone.
  data[0].effective &= ~(1u << CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

// Sets a soft resource limit for as long as the object lives. When ok() is false nothing was
// changed, so the destructor has nothing to put back.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    // A value above the hard limit is turned down here, before anything is set.
    ok_ = getrlimit(resource, &saved_) == 0 && value <= saved_.rlim_max;
    if (ok_) {
      // Keeps the hard limit as it was; lowering that could not be undone without privilege.
      const rlimit lowered{value, saved_.rlim_max};
      ok_ = setrlimit(resource, &lowered) == 0;
    }
  }
  ~SoftLimit() {
    if (ok_) setrlimit(resource_, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  int resource_;
  rlimit saved_{};
  bool ok_ = false;
};

struct FallbackCase {
  const char* what;
  rlim_t niceLimit;  // RLIMIT_NICE: the nice value may go down to 20 - limit
  int priority;
  bool applied;
};

void PrintTo(const FallbackCase& c, std::ostream* os) {
  *os << c.what;
}

class PosixPriorityFallback : public PosixThread,
                              public ::testing::WithParamInterface<FallbackCase> {};

// Each case takes the real-time path away and then checks whether the nice value alone could be
// applied.
TEST_P(PosixPriorityFallback, NiceValueStandsInForRealTime) {
  const FallbackCase& c = GetParam();
  // With a soft limit of 0 and no CAP_SYS_NICE, the kernel refuses SCHED_FIFO, so a real-time
  // value has to fall back to nice.
  SoftLimit noRealTime(RLIMIT_RTPRIO, 0);
  SoftLimit nice(RLIMIT_NICE, c.niceLimit);
  // Raising the hard RLIMIT_NICE would need CAP_SYS_RESOURCE, which a container may lack.
  if (!noRealTime.ok() || !nice.ok()) GTEST_SKIP() << "RLIMIT_NICE cannot be set that high";
  PlatThread thread = StartParked();
  bool dropped = false;
  int result = 0;
  uint32_t lastError = 0;
  std::thread caller([&] {
    dropped = DropOwnNicePrivilege();
    if (!dropped) return;
    PlatSetLastError(0);
    result = PlatThreadSetPriority(thread, c.priority);
    // The last error belongs to the thread that made the call, so it is read here and not after
    // the join.
    lastError = PlatGetLastError();
  });
  caller.join();
  AppliedSchedule s{};
  // Read while the thread is still parked, since an ended thread has no schedule to read.
  ASSERT_TRUE(bcsp_posix::ReadThreadSchedule(thread, &s));
  ReleaseAndClose(thread);
  // The skip returns from the test, so it comes after the release; otherwise the parked thread
  // would sit out its bound.
  if (!dropped) GTEST_SKIP() << "cannot give up CAP_SYS_NICE here";

  EXPECT_EQ(result != 0, c.applied);
  EXPECT_EQ(s.policy, SCHED_OTHER);
  if (c.applied) {
    EXPECT_EQ(s.nice, MapPriority(c.priority).nice);
  } else {
    EXPECT_NE(s.nice, MapPriority(c.priority).nice);
    EXPECT_NE(lastError, 0u);
  }
}

// Priority 100 falls back to nice -16. A limit of 40 allows values down to -20, so it is applied;
// a limit of 0 puts the floor at 20, so it is refused. Priority 255 maps to nice 19, and raising
// the nice value needs no privilege.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixPriorityFallback,
    ::testing::Values(FallbackCase{"RealTimeValueNiceAllowed", 40, 100, true},
                      FallbackCase{"RealTimeValueNiceRefused", 0, 100, false},
                      FallbackCase{"NormalValueThatOnlyRaisesNice", 0, 255, true}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.what; });

// ----- sleep and last error -------------------------------------------------------------------

TEST(PosixSleep, LastsAtLeastItsTime) {
  const Clock::time_point start = Clock::now();
  PlatSleep(30);
  EXPECT_GE(MsSince(start), 30);
}

std::atomic<int> gSignals{0};
// Runs on the sleeping thread in the middle of its sleep, so it does no more than an atomic add.
void CountSignal(int) {
  gSignals.fetch_add(1);
}

TEST(PosixSleep, SignalDoesNotCutItShort) {
  gSignals.store(0);
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Taken here so that the helper signals exactly this thread; a signal sent to the process could
  // land on another one.
  const pthread_t sleeper = pthread_self();
  const Clock::time_point start = Clock::now();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(sleeper, SIGUSR1);
  });
  PlatSleep(50);
  // Measured before the join, so time spent waiting for the helper cannot hide a short sleep.
  const int64_t slept = MsSince(start);
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  // Proves that the signal arrived: about 10 ms into the sleep, which must still last its full 50
  // ms.
  EXPECT_EQ(gSignals.load(), 1);
  EXPECT_GE(slept, 50);
}

TEST(PosixLastError, IsPerThread) {
  PlatSetLastError(5);
  // Starts at 99, so the 0 below shows that the new thread read a clean code of its own. The 7 it
  // then sets must not replace the 5 here.
  uint32_t seenByOther = 99;
  std::thread other([&seenByOther] {
    seenByOther = PlatGetLastError();
    PlatSetLastError(7);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(PlatGetLastError(), 5u);
}

}  // namespace
