/*
 * Runs soft timers on the simulator's virtual clock and checks when callbacks run, how often, and
 * when a timer's record is released. A test arms a timer, moves the clock with sim::RunFor and
 * compares the times stored by the recording callback with times counted from the start of the
 * test. Records that a linkLayer field points to survive their firings and must be destroyed by
 * the test, while other records release themselves when they fire. The timerLock brackets each
 * test: it has to exist before a timer is created, and it goes away only once no record is left.
 */
#include "support/soft_timer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link/link_layer.h"
#include "platform/sim/sim.h"
#include "support/leak_checked_test.h"

namespace {

// Virtual times at which the recording callback ran, with the context it got.
std::mutex firedMutex;
// Written by whichever thread fires the timer and read by the test thread, hence the mutex.
std::vector<uint64_t> firedAt;
std::vector<void*> firedWith;

void Record(void* context) {
  std::lock_guard<std::mutex> lock(firedMutex);
  firedAt.push_back(sim::Now());
  firedWith.push_back(context);
}

// Returns a copy made under the lock, so a test compares a snapshot that later firings cannot
// change.
std::vector<uint64_t> FiredAt() {
  std::lock_guard<std::mutex> lock(firedMutex);
  return firedAt;
}

// Only its address matters: callbacks receive it and a successful destroy returns it, which tells
// that result apart from the null of a destroy that found nothing.
int context = 0;

class TimerTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(TimerLockCreate());
    start_ = sim::Now();
  }
  void TearDown() override {
    // Clearing the fields releases no record, so a test must destroy its link timers itself. It
    // does keep a pointer to a destroyed timer from reaching the next test through the global
    // linkLayer.
    linkLayer.leTimer = linkLayer.shyTimer = linkLayer.confTimer = linkLayer.ackTimer = nullptr;
    TimerLockClose();
    // A live record holds the lock open after the close, so a null lock here shows that the test
    // left no timer behind.
    EXPECT_EQ(timerLock.load(), nullptr);
    LeakCheckedTest::TearDown();
  }
  // Expected times are relative to the clock reading in SetUp, because the virtual clock need not
  // stand at 0 when a test begins.
  uint64_t At(uint64_t ms) const { return start_ + ms; }

  uint64_t start_ = 0;
};

TEST_F(TimerTest, LongPeriodFiresOnceAtItsTimeAfterFourArmings) {
  // The platform is armed for at most MAX_TIMER_CHUNK at a time, so this period takes three full
  // chunks and a last piece of 1234 ms, which makes four armings.
  const uint32_t period = 3 * MAX_TIMER_CHUNK + 1234;
  SoftTimer* timer = TimerCreateStarted(period, &context, "WaitTO", Record);
  ASSERT_NE(timer, nullptr);
  std::set<uint32_t> armings = {timer->platformId.load()};
  EXPECT_EQ(timer->remaining.load(), period - MAX_TIMER_CHUNK);
  // The remaining field holds the time not yet handed to the platform. It starts at two chunks
  // plus 1234, then drops to one chunk plus 1234, to 1234, and to 0 once the last piece is armed,
  // although the timer still has 1234 ms to run.
  for (uint32_t left : {period - 2 * MAX_TIMER_CHUNK, 1234u, 0u}) {
    sim::RunFor(MAX_TIMER_CHUNK);
    EXPECT_EQ(timer->remaining.load(), left);
    armings.insert(timer->platformId.load());
  }
  // The set holds four different platform ids, so each chunk was a fresh arming. Id 0 would mean
  // that an arming had failed.
  EXPECT_EQ(armings.size(), 4u);
  EXPECT_EQ(armings.count(0), 0u);
  sim::RunFor(1233);
  EXPECT_TRUE(FiredAt().empty());
  sim::RunFor(1);  // releases the record: a one-shot
  EXPECT_EQ(FiredAt(), std::vector<uint64_t>{At(period)});
  sim::RunFor(3 * MAX_TIMER_CHUNK);
  EXPECT_EQ(FiredAt().size(), 1u);
}

TEST_F(TimerTest, FiresExactlyAtItsPeriod) {
  struct Case {
    uint32_t period;
    uint64_t firesAt;
  };
  // 0 ms is armed as 1 ms: it still fires once, on the timer thread.
  const Case cases[] = {{1, 1},
                        {300, 300},
                        {0, 1},
                        {MAX_TIMER_CHUNK, MAX_TIMER_CHUNK},
                        {MAX_TIMER_CHUNK + 1, MAX_TIMER_CHUNK + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    {
      // The cases share one recording, so the firing of the previous case has to go first.
      std::lock_guard<std::mutex> lock(firedMutex);
      firedAt.clear();
    }
    const uint64_t start = sim::Now();
    ASSERT_NE(TimerCreateStarted(c.period, &context, "WaitTO", Record), nullptr);
    // Stops 1 ms short of the expected firing to catch an early one. When the firing is due at 1
    // ms there is nothing to run beforehand.
    if (c.firesAt > 1) sim::RunFor(c.firesAt - 1);
    EXPECT_TRUE(FiredAt().empty());
    sim::RunFor(1);
    EXPECT_EQ(FiredAt(), std::vector<uint64_t>{start + c.firesAt});
  }
}

TEST_F(TimerTest, LinkTimerSurvivesManyFiringsAndRestarts) {
  SoftTimer* timer = TimerCreate(ACK_TIMEOUT_MS, &context, "$WAckT", Record);
  ASSERT_NE(timer, nullptr);
  // The reference from linkLayer is what keeps the record alive through its firings. Without it
  // the first firing would release the record and the next restart would use a dead timer.
  linkLayer.ackTimer = timer;
  std::vector<uint64_t> expected;
  for (int i = 0; i < 10; ++i) {
    TimerRestart(timer, ACK_TIMEOUT_MS);
    sim::RunFor(ACK_TIMEOUT_MS - 1);
    EXPECT_EQ(FiredAt(), expected);
    sim::RunFor(1);
    expected.push_back(sim::Now());
    EXPECT_EQ(FiredAt(), expected);
    // A firing must leave the reference count where it was: a drop would free the record too
    // early, a rise would leak it.
    EXPECT_EQ(timer->refCount, 1);
  }
  EXPECT_EQ(expected.back(), At(10 * ACK_TIMEOUT_MS));
  EXPECT_EQ(TimerDestroy(timer), &context);
  linkLayer.ackTimer = nullptr;
}

TEST_F(TimerTest, EachLinkTimerFieldKeepsItsRecord) {
  // Pointers to members let one loop body try each of the four fields, since a firing has to
  // recognise a record held by whichever of them it is.
  SoftTimer* LinkLayer::*fields[] = {&LinkLayer::leTimer, &LinkLayer::shyTimer,
                                     &LinkLayer::confTimer, &LinkLayer::ackTimer};
  for (auto field : fields) {
    SoftTimer* timer = TimerCreate(10, &context, "$LETo", Record);
    linkLayer.*field = timer;
    TimerRestart(timer, 10);
    sim::RunFor(10);
    EXPECT_EQ(timer->refCount, 1);
    EXPECT_EQ(TimerDestroy(timer), &context);
    linkLayer.*field = nullptr;
  }
  EXPECT_EQ(FiredAt().size(), 4u);
}

TEST_F(TimerTest, OneShotFiresOnceAndReleasesItself) {
  uintptr_t serial = 0;
  SoftTimer* timer = TimerCreateStarted(50, &context, "WaitTO", Record, &serial);
  ASSERT_NE(timer, nullptr);
  EXPECT_NE(serial, 0u);
  // Counted while the record is alive. The firing must bring the count down by exactly one block.
  const size_t live = sim::LiveBlocks();
  sim::RunFor(50);
  EXPECT_EQ(FiredAt(), std::vector<uint64_t>{At(50)});
  EXPECT_EQ(firedWith, std::vector<void*>{&context});
  EXPECT_EQ(sim::LiveBlocks(), live - 1);
  // A late destroy of the released record does nothing.
  EXPECT_EQ(TimerDestroySerial(serial), nullptr);
  EXPECT_EQ(TimerDestroy(timer), nullptr);
  sim::RunFor(1000);
  EXPECT_EQ(FiredAt().size(), 1u);
}

TEST_F(TimerTest, OneShotDestroyedBeforeFiringNeverCallsBack) {
  uintptr_t serial = 0;
  ASSERT_NE(TimerCreateStarted(50, &context, "WaitTO", Record, &serial), nullptr);
  // Stops 1 ms before the expiry, so the destroy meets a timer that is still armed.
  sim::RunFor(49);
  EXPECT_EQ(TimerDestroySerial(serial), &context);
  sim::RunFor(1000);
  EXPECT_TRUE(FiredAt().empty());
}

// A late destroy by serial must not hit a newer timer, even one at the same address.
TEST_F(TimerTest, LateDestroyBySerialSparesANewerTimer) {
  uintptr_t first = 0;
  SoftTimer* a = TimerCreateStarted(5, &context, "WaitTO", Record, &first);
  sim::RunFor(5);
  SoftTimer* b = TimerCreateStarted(5, nullptr, "WaitTO", Record);
  // The newer timer has a null context, so destroying it by mistake would return null as well. The
  // proof that it was spared is its own firing at 10 ms, checked below.
  EXPECT_EQ(TimerDestroySerial(first), nullptr);
  sim::RunFor(5);
  EXPECT_EQ(FiredAt(), (std::vector<uint64_t>{At(5), At(10)}));
  (void)a;
  (void)b;
}

// The link engine reaches its timers through linkLayer, which its teardown clears under
// timerLock: a restart or stop after that finds no timer.
TEST_F(TimerTest, OperationsThroughAClearedReferenceDoNothing) {
  linkLayer.leTimer = TimerCreate(LE_TIMEOUT_MS, &context, "$LETo", Record);
  // Armed at 0 for 100 ms, stopped at 50 and armed again for 100 ms, the timer fires once, at 150.
  TimerRestartRef(&linkLayer.leTimer, 100);
  sim::RunFor(50);
  EXPECT_EQ(TimerStopRef(&linkLayer.leTimer), 1);
  TimerRestartRef(&linkLayer.leTimer, 100);
  sim::RunFor(100);
  EXPECT_EQ(FiredAt(), std::vector<uint64_t>{At(150)});
  EXPECT_EQ(linkLayer.leTimer->refCount, 1);
  TimerRestartRef(&linkLayer.leTimer, 100);
  // Destroys the timer while an arming is pending and clears the field in the same call. That
  // arming must stay silent, so the count at the end is still one.
  EXPECT_EQ(TimerDestroyRef(&linkLayer.leTimer), &context);
  EXPECT_EQ(linkLayer.leTimer, nullptr);
  TimerRestartRef(&linkLayer.leTimer, 10);
  // Stop returns 1 here too, so its result does not tell whether there was a timer.
  EXPECT_EQ(TimerStopRef(&linkLayer.leTimer), 1);
  EXPECT_EQ(TimerDestroyRef(&linkLayer.leTimer), nullptr);
  sim::RunFor(1000);
  EXPECT_EQ(FiredAt().size(), 1u);
}

TEST_F(TimerTest, RestartWithoutStopLetsTheEarlierExpiryRunToo) {
  SoftTimer* timer = TimerCreate(SHY_TIMEOUT_MS, &context, "$ShyTo", Record);
  linkLayer.shyTimer = timer;
  TimerRestart(timer, SHY_TIMEOUT_MS);
  sim::RunFor(100);
  // A restart does not cancel the arming before it. The first one falls due at 300 ms and the
  // second, made at 100 ms, at 400 ms, so callers that want a single firing must stop first.
  TimerRestart(timer, SHY_TIMEOUT_MS);
  sim::RunFor(1000);
  EXPECT_EQ(FiredAt(), (std::vector<uint64_t>{At(300), At(400)}));
  EXPECT_EQ(TimerDestroy(timer), &context);
}

// An expiry the platform has already taken off its list (its timer thread is on its way to
// deliver it) when the timer is stopped and armed again: that late delivery belongs to the
// stopped arming and must not fire; the new arming fires at its own time.
TEST_F(TimerTest, StopSilencesAnExpiryAlreadyOnItsWay) {
  SoftTimer* timer = TimerCreate(ACK_TIMEOUT_MS, &context, "$WAckT", Record);
  linkLayer.ackTimer = timer;
  TimerRestartRef(&linkLayer.ackTimer, ACK_TIMEOUT_MS);
  sim::RunFor(ACK_TIMEOUT_MS - 1);
  // The id must be read before the stop and restart, because the new arming replaces it in the
  // record.
  const uint32_t late = timer->platformId.load();
  ASSERT_EQ(PlatTimerKill(late), 0u);  // off the platform's list, as when it falls due
  TimerStopRef(&linkLayer.ackTimer);
  TimerRestartRef(&linkLayer.ackTimer, ACK_TIMEOUT_MS);
  TimerExpired(late, timer->serial);  // the late delivery
  EXPECT_TRUE(FiredAt().empty());
  // The second arming was made at ACK_TIMEOUT_MS - 1, so it falls due a full period later, at 2 *
  // ACK_TIMEOUT_MS - 1.
  sim::RunFor(ACK_TIMEOUT_MS - 1);
  EXPECT_TRUE(FiredAt().empty());
  sim::RunFor(1);
  EXPECT_EQ(FiredAt(), std::vector<uint64_t>{At(2 * ACK_TIMEOUT_MS - 1)});
  // An expiry delivered before the stop has fired already; stopping afterwards swallows
  // nothing that comes later.
  TimerStopRef(&linkLayer.ackTimer);
  TimerRestartRef(&linkLayer.ackTimer, ACK_TIMEOUT_MS);
  sim::RunFor(ACK_TIMEOUT_MS);
  EXPECT_EQ(FiredAt().size(), 2u);
  EXPECT_EQ(TimerDestroy(timer), &context);
}

TEST_F(TimerTest, StopThenRestartFiresOnceAfterTheNewPeriod) {
  SoftTimer* timer = TimerCreate(SHY_TIMEOUT_MS, &context, "$ShyTo", Record);
  linkLayer.shyTimer = timer;
  TimerRestart(timer, SHY_TIMEOUT_MS);
  sim::RunFor(100);
  // The stop removes the expiry due at 300 ms. The new period counts from the restart at 100 ms,
  // which gives one firing at 600.
  EXPECT_EQ(TimerStop(timer), 1);
  TimerRestart(timer, 500);
  sim::RunFor(2000);
  EXPECT_EQ(FiredAt(), std::vector<uint64_t>{At(600)});
  EXPECT_EQ(TimerStop(nullptr), 1);
  EXPECT_EQ(TimerDestroy(timer), &context);
}

TEST_F(TimerTest, NamesAreCutAfterSixCharacters) {
  struct Case {
    const char* given;
    std::string stored;
  };
  // The longest stored name has six characters: "$WAckT" fits exactly, while "$LongName" loses its
  // last three.
  const Case cases[] = {
      {nullptr, ""}, {"", ""}, {"$CfTo", "$CfTo"}, {"$WAckT", "$WAckT"}, {"$LongName", "$LongN"}};
  for (const Case& c : cases) {
    SoftTimer* timer = TimerCreate(1, nullptr, c.given, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(std::string(timer->name), c.stored);
    EXPECT_EQ(timer->refCount, 1);
    EXPECT_EQ(timer->remaining.load(), 1u);
    EXPECT_EQ(TimerDestroy(timer), nullptr);  // its context is none
  }
}

TEST_F(TimerTest, FailedArmingStaysSilentUntilArmedAgain) {
  SoftTimer* timer = TimerCreate(100, &context, "$CfTo", Record);
  linkLayer.confTimer = timer;
  // A refused arming leaves platformId at 0 and reports nothing to the caller, but the record
  // stays usable. Armed again at 1000 ms for 100 ms, it fires at 1100.
  sim::SetTimerArmFailure(true);
  TimerRestart(timer, 100);
  EXPECT_EQ(timer->platformId.load(), 0u);
  sim::RunFor(1000);
  EXPECT_TRUE(FiredAt().empty());
  sim::SetTimerArmFailure(false);
  TimerRestart(timer, 100);
  sim::RunFor(100);
  EXPECT_EQ(FiredAt(), std::vector<uint64_t>{At(1100)});
  TimerDestroy(timer);
}

TEST_F(TimerTest, NoMemoryCreatesNothingAndArmsNothing) {
  sim::SetAllocFailure([](size_t) { return true; });
  EXPECT_EQ(TimerCreate(10, &context, "$LETo", Record), nullptr);
  EXPECT_EQ(TimerCreateStarted(10, &context, "WaitTO", Record), nullptr);
  // The hook has to be removed again, or later allocations would go on failing.
  sim::SetAllocFailure(nullptr);
  sim::RunFor(100);
  EXPECT_TRUE(FiredAt().empty());
}

TEST_F(TimerTest, MissingTimerIsHarmless) {
  TimerRestart(nullptr, 10);
  TimerFire(nullptr);
  EXPECT_EQ(TimerDestroy(nullptr), nullptr);
  EXPECT_EQ(TimerDestroySerial(0), nullptr);
}

TEST_F(TimerTest, FireRunsTheCallbackAndAppliesTheReferenceRule) {
  SoftTimer* link = TimerCreate(10, &context, "$LETo", Record);
  linkLayer.leTimer = link;
  // Fires by direct call, without the clock. Both timers come from TimerCreate, but only the first
  // is held by a linkLayer field, so it keeps its record while the second is released after its
  // callback.
  TimerFire(link);
  EXPECT_EQ(link->refCount, 1);
  SoftTimer* oneShot = TimerCreate(10, nullptr, "WaitTO", Record);
  const size_t live = sim::LiveBlocks();
  TimerFire(oneShot);
  EXPECT_EQ(sim::LiveBlocks(), live - 1);
  EXPECT_EQ(FiredAt().size(), 2u);
  EXPECT_EQ(TimerDestroy(link), &context);
}

TEST_F(TimerTest, WithoutTheLockNoTimerIsCreated) {
  TimerLockClose();
  EXPECT_EQ(timerLock.load(), nullptr);
  EXPECT_EQ(TimerCreate(10, &context, "$LETo", Record), nullptr);
  // Puts a lock back, so that the fixture's TearDown has one to close.
  ASSERT_TRUE(TimerLockCreate());
}

// A one-shot alive at close keeps the lock until the record goes, by firing or by destroy.
TEST_F(TimerTest, CloseWaitsForTheLastRecord) {
  // Each pass closes the lock with one record alive. The lock must outlast the close and vanish
  // with the record, whichever way the record goes, and only the first pass runs the callback.
  for (bool byFiring : {true, false}) {
    SCOPED_TRACE(byFiring);
    uintptr_t serial = 0;
    ASSERT_NE(TimerCreateStarted(20, &context, "WaitTO", Record, &serial), nullptr);
    TimerLockClose();
    EXPECT_NE(timerLock.load(), nullptr);
    if (byFiring) {
      sim::RunFor(20);
    } else {
      EXPECT_EQ(TimerDestroySerial(serial), &context);
    }
    EXPECT_EQ(timerLock.load(), nullptr);
    ASSERT_TRUE(TimerLockCreate());
  }
  EXPECT_EQ(FiredAt().size(), 1u);
}

TEST_F(TimerTest, CreateAfterPendingCloseKeepsTheLock) {
  SoftTimer* timer = TimerCreate(20, &context, "$LETo", Record);
  TimerLockClose();
  // The handle is kept for comparison: creating the lock again must cancel the pending close and
  // go on with the same mutex, because the live record still depends on it.
  PlatMutex kept = timerLock.load();
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(TimerLockCreate());
  EXPECT_EQ(timerLock.load(), kept);
  EXPECT_EQ(TimerDestroy(timer), &context);
  EXPECT_EQ(timerLock.load(), kept);  // no longer pending: the fixture closes it
}

}  // namespace
