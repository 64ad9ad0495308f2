/*
 * Checks the table that pairs waiters with answers. A waiter registers an entry under an id and an
 * optional key, then waits on it until a signal, a cancel, a time-out or the teardown of the table
 * decides the result. The decision may come before the wait starts, in which case the wait returns
 * without blocking. The wait also removes the entry, so each successful registration must be
 * followed by one wait. Tests that need a blocked waiter run it on a second thread, which takes
 * its input from and leaves its result in the atomics below, while virtual time shows whether and
 * how long it blocked.
 */
#include "support/wait_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "support/leak_checked_test.h"
#include "support/soft_timer.h"

namespace {

// What a waiter thread does; the thread procedure takes no argument.
std::atomic<WaitEntry*> waiterEntry{nullptr};
std::atomic<uint32_t> waiterTimeout{0};
// StartWaiter does not reset this, so the value of an earlier waiter stands until the next one has
// finished.
std::atomic<int> waiterResult{-100};
std::atomic<uint64_t> waiterEndedAt{0};

uint32_t WaiterMain() {
  waiterResult = WaitWithTimeout(waiterEntry.load(), waiterTimeout.load());
  waiterEndedAt = sim::Now();
  return 0;
}

std::atomic<int> signalCode{-100};
// Signals id 0 without key or data from a thread of its own and keeps the code for the test to
// read.
uint32_t SignalIdZeroMain() {
  signalCode = WaitSignal(0, 0, nullptr, 0, nullptr);
  return 0;
}

// A table and timerLock as the link engine provides them; every block and handle comes back.
class WaitTableTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // The lock comes first because a bounded wait needs a soft timer, and none can be created
    // without timerLock. Such waits would then end at once instead of blocking.
    ASSERT_TRUE(TimerLockCreate());
    ASSERT_TRUE(WaitTableCreate());
    start_ = sim::Now();
  }
  void TearDown() override {
    // The failure hooks are lifted first, also for a test that stopped early at a failed
    // assertion. Waiter threads then get to run before the table and the lock are taken away.
    sim::SetAllocFailure(nullptr);
    sim::SetTimerArmFailure(false);
    sim::RunUntilIdle();
    WaitTableDestroy();
    TimerLockClose();
    EXPECT_EQ(waitTable.load(), nullptr);
    LeakCheckedTest::TearDown();
  }
  // Starts a thread that waits on `entry` with `timeoutMs` and lets it block.
  void StartWaiter(WaitEntry* entry, uint32_t timeoutMs) {
    // The thread reads these when it starts, so they must be set before it is created. They hold
    // one waiter at a time.
    waiterEntry = entry;
    waiterTimeout = timeoutMs;
    PlatThread thread = PlatThreadCreate(WaiterMain);
    ASSERT_NE(thread, nullptr);
    // Gives back the handle only; the thread itself runs on. RunUntilIdle then lets it reach its
    // wait without moving the virtual clock.
    PlatThreadClose(thread);
    sim::RunUntilIdle();
  }

  uint64_t start_ = 0;
};

TEST_F(WaitTableTest, UnansweredWaitTimesOutAtItsBoundAndLeavesNoEntry) {
  WaitEntry* entry = WaitRegister(7, 0, nullptr, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(WaitFind(7, 0, nullptr), entry);
  // Waits on the test thread itself, so the virtual clock moves on by the 50 ms of the bound
  // during this call.
  EXPECT_EQ(WaitWithTimeout(entry, 50), WAIT_RESULT_TIMED_OUT);
  EXPECT_EQ(sim::Now(), start_ + 50);
  EXPECT_EQ(WaitFind(7, 0, nullptr), nullptr);
}

TEST_F(WaitTableTest, AnswerBeforeTheWaitEndsItWithoutBlocking) {
  WaitEntry* entry = WaitRegister(0, 0, nullptr, nullptr);
  ASSERT_NE(entry, nullptr);
  PlatThread thread = PlatThreadCreate(SignalIdZeroMain);
  ASSERT_NE(thread, nullptr);
  PlatThreadClose(thread);
  sim::RunUntilIdle();
  // The code tells the answerer that nobody was blocked yet. The answer stays with the entry, and
  // the wait below picks it up with no time passing.
  EXPECT_EQ(signalCode.load(), WAIT_NOT_BLOCKED);
  EXPECT_EQ(WaitWithTimeout(entry, WAIT_FOR_LINK_MS), WAIT_RESULT_ANSWERED);
  EXPECT_EQ(sim::Now(), start_);
}

TEST_F(WaitTableTest, SignalWakesABlockedWaiter) {
  StartWaiter(WaitRegister(3, 0, nullptr, nullptr), 1000);
  sim::RunFor(20);
  // For a waiter that is already blocked, the signal returns WAIT_RESULT_ANSWERED instead of
  // WAIT_NOT_BLOCKED.
  EXPECT_EQ(WaitSignal(3, 0, nullptr, 0, nullptr), WAIT_RESULT_ANSWERED);
  sim::RunUntilIdle();
  EXPECT_EQ(waiterResult.load(), WAIT_RESULT_ANSWERED);
  EXPECT_EQ(waiterEndedAt.load(), start_ + 20);
  EXPECT_EQ(WaitSignal(3, 0, nullptr, 0, nullptr), WAIT_NO_ENTRY);  // gone with its wait
  sim::RunFor(2000);  // the released "WaitTO" never calls back
}

TEST_F(WaitTableTest, KeyedAnswersLandInTheResultBuffer) {
  struct Case {
    const char* name;
    uint16_t signalId;
    std::vector<uint8_t> signalKey;
    bool answerIsBuffer;
    int code;
    std::vector<uint8_t> buffer;
    int waitResult;
  };
  // Id and whole key must both match. {0x12, 0x35} differs in its last byte only, and {0x12} is a
  // mere prefix, yet neither reaches the entry.
  const std::vector<uint8_t> key = {0x12, 0x34};
  const Case cases[] = {
      {"SameKey", 9, key, false, WAIT_NOT_BLOCKED, {0xAA, 0xBB, 0}, WAIT_RESULT_ANSWERED},
      {"OtherKey", 9, {0x12, 0x35}, false, WAIT_NO_ENTRY, {0, 0, 0}, WAIT_RESULT_TIMED_OUT},
      {"ShorterKey", 9, {0x12}, false, WAIT_NO_ENTRY, {0, 0, 0}, WAIT_RESULT_TIMED_OUT},
      {"OtherId", 8, key, false, WAIT_NO_ENTRY, {0, 0, 0}, WAIT_RESULT_TIMED_OUT},
      {"AnswerIsTheBuffer", 9, key, true, WAIT_NOT_BLOCKED, {0, 0, 0}, WAIT_RESULT_ANSWERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte longer than the answer: the third byte must stay 0, which shows that no more than
    // the given two bytes are copied.
    std::vector<uint8_t> buffer(3, 0);
    WaitEntry* entry = WaitRegister(9, 2, key.data(), buffer.data());
    ASSERT_NE(entry, nullptr);
    const uint8_t answer[] = {0xAA, 0xBB};
    // In the last case the answer already lies in the waiter's buffer, so source and destination
    // are the same and the content must stay as it is.
    const void* bytes = c.answerIsBuffer ? static_cast<const void*>(buffer.data()) : answer;
    EXPECT_EQ(WaitSignal(c.signalId, static_cast<uint8_t>(c.signalKey.size()), c.signalKey.data(),
                         2, bytes),
              c.code);
    // Checked before the wait, because the signal itself copies the answer.
    EXPECT_EQ(buffer, c.buffer);
    // After a signal that matched nothing, the entry is still undecided and runs into its 5 ms
    // bound. The wait also removes it, which frees the id and key for the next case.
    EXPECT_EQ(WaitWithTimeout(entry, 5), c.waitResult);
  }
}

TEST_F(WaitTableTest, DuplicateRegistrationIsRefused) {
  const uint8_t key[] = {1, 2};
  WaitEntry* first = WaitRegister(4, 2, key, nullptr);
  ASSERT_NE(first, nullptr);
  // The refused duplicate must not leave a block behind or disturb the first entry.
  const size_t live = sim::LiveBlocks();
  EXPECT_EQ(WaitRegister(4, 2, key, nullptr), nullptr);
  EXPECT_EQ(sim::LiveBlocks(), live);
  EXPECT_EQ(WaitFind(4, 2, key), first);
  // Same id with another key, or without a key, is a different waiter.
  WaitEntry* other = WaitRegister(4, 0, nullptr, nullptr);
  EXPECT_NE(other, nullptr);
  // WaitForEntry has no bound, so each entry is decided before the wait; otherwise this thread
  // would block with nobody to wake it. The waits are needed to release both entries.
  EXPECT_EQ(WaitCancel(first, false), WAIT_NOT_BLOCKED);
  EXPECT_EQ(WaitForEntry(first), WAIT_RESULT_ANSWERED);
  EXPECT_EQ(WaitCancel(other, false), WAIT_NOT_BLOCKED);
  EXPECT_EQ(WaitForEntry(other), WAIT_RESULT_ANSWERED);
}

TEST_F(WaitTableTest, CancelBeforeTheWait) {
  struct Case {
    const char* name;
    std::vector<bool> cancels;  // time-out flags, in order
    // Paired with cancels by index, so both lists must have the same length.
    std::vector<int> codes;
    bool signalLast;
    int waitResult;
  };
  // Until the wait begins, the last decision counts: an answer after a time-out gives answered,
  // and a time-out after an answer gives timed out.
  const Case cases[] = {
      {"WithoutTimeout", {false}, {WAIT_NOT_BLOCKED}, false, WAIT_RESULT_ANSWERED},
      {"WithTimeout", {true}, {WAIT_NOT_BLOCKED_TIMED_OUT}, false, WAIT_RESULT_TIMED_OUT},
      {"AnswerAfterTimeoutWins", {true}, {WAIT_NOT_BLOCKED_TIMED_OUT}, true, WAIT_RESULT_ANSWERED},
      {"TimeoutAfterAnswerWins",
       {false, true},
       {WAIT_NOT_BLOCKED, WAIT_NOT_BLOCKED_TIMED_OUT},
       false,
       WAIT_RESULT_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = sim::Now();
    WaitEntry* entry = WaitRegister(5, 0, nullptr, nullptr);
    ASSERT_NE(entry, nullptr);
    for (size_t i = 0; i < c.cancels.size(); ++i) {
      EXPECT_EQ(WaitCancel(entry, c.cancels[i]), c.codes[i]);
    }
    if (c.signalLast) {
      EXPECT_EQ(WaitSignal(5, 0, nullptr, 0, nullptr), WAIT_NOT_BLOCKED);
    }
    EXPECT_EQ(WaitWithTimeout(entry, 1000), c.waitResult);
    EXPECT_EQ(sim::Now(), before);  // never blocked
  }
}

TEST_F(WaitTableTest, CancelOfABlockedWaiter) {
  for (bool timedOut : {false, true}) {
    SCOPED_TRACE(timedOut);
    StartWaiter(WaitRegister(6, 0, nullptr, nullptr), 1000);
    // StartWaiter was given the entry directly, so the test looks it up by its id. This also shows
    // that a blocked waiter's entry is still in the table.
    WaitEntry* entry = WaitFind(6, 0, nullptr);
    ASSERT_NE(entry, nullptr);
    // The code only says that a blocked waiter was woken, whatever the flag. The flag shows in the
    // result the waiter itself gets.
    EXPECT_EQ(WaitCancel(entry, timedOut), WAIT_RESULT_ANSWERED);
    sim::RunUntilIdle();
    EXPECT_EQ(waiterResult.load(), timedOut ? WAIT_RESULT_TIMED_OUT : WAIT_RESULT_ANSWERED);
    // The entry has been removed: a late cancel finds nothing and touches nothing.
    EXPECT_EQ(WaitCancel(entry, true), WAIT_NO_ENTRY);
  }
  EXPECT_EQ(WaitCancel(nullptr, true), WAIT_NO_ENTRY_GIVEN);
  EXPECT_EQ(WaitForEntry(nullptr), WAIT_RESULT_NONE);
  EXPECT_EQ(WaitWithTimeout(nullptr, 10), WAIT_RESULT_NONE);
  // The clock has not moved: both waiters were woken by their cancel, and the calls without an
  // entry returned at once.
  EXPECT_EQ(sim::Now(), start_);
}

TEST_F(WaitTableTest, TeardownWakesABlockedWaiterWithAnAnswer) {
  StartWaiter(WaitRegister(0, 0, nullptr, nullptr), WAIT_FOR_LINK_MS);
  sim::RunFor(30);
  // Teardown counts as an answer, not as a time-out, so the waiter ends at 30 ms with
  // WAIT_RESULT_ANSWERED. The fixture's second destroy then finds no table.
  WaitTableDestroy();
  EXPECT_EQ(waitTable.load(), nullptr);
  sim::RunUntilIdle();
  EXPECT_EQ(waiterResult.load(), WAIT_RESULT_ANSWERED);
  EXPECT_EQ(waiterEndedAt.load(), start_ + 30);
}

// Registered, then the table goes before the waiter waits: the wait still returns 1 at once
// and the waiter releases its entry and the last of the table.
TEST_F(WaitTableTest, TeardownBeforeTheWaitLeavesTheEntryToItsWaiter) {
  const uint8_t key[] = {7};
  WaitEntry* entry = WaitRegister(1, 1, key, nullptr);
  ASSERT_NE(entry, nullptr);
  WaitTableDestroy();
  // The entry can no longer be found by id and key, but its memory stays valid until the waiter
  // has waited on it. Unlike before the teardown, a cancel with the time-out flag no longer
  // changes the result.
  EXPECT_EQ(WaitSignal(1, 1, key, 0, nullptr), WAIT_NO_ENTRY);
  EXPECT_EQ(WaitCancel(entry, true), WAIT_NO_ENTRY);  // the sweep has decided
  EXPECT_EQ(WaitRegister(2, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(WaitWithTimeout(entry, 1000), WAIT_RESULT_ANSWERED);
  EXPECT_EQ(sim::Now(), start_);
}

// A new table can come while an old one still has a waiter; each keeps its own entries.
TEST_F(WaitTableTest, WaiterOfAnOldTableOutlivesItsTeardown) {
  StartWaiter(WaitRegister(0, 0, nullptr, nullptr), 100);
  WaitTableDestroy();
  ASSERT_TRUE(WaitTableCreate());
  // Id 0 was also used in the old table, which does not make this registration a duplicate.
  WaitEntry* fresh = WaitRegister(0, 0, nullptr, nullptr);
  ASSERT_NE(fresh, nullptr);
  sim::RunUntilIdle();
  EXPECT_EQ(waiterResult.load(), WAIT_RESULT_ANSWERED);
  // The new entry runs its full 40 ms, so the end of the old table and its waiter did not decide
  // it.
  EXPECT_EQ(WaitWithTimeout(fresh, 40), WAIT_RESULT_TIMED_OUT);
  EXPECT_EQ(sim::Now(), start_ + 40);
}

TEST_F(WaitTableTest, RegistrationFailuresLeaveNothingBehind) {
  const uint8_t key[] = {1, 2};
  struct Case {
    const char* name;
    int failAllocation;  // 1: the entry, 2: the key copy; 0: none
    bool failHandles;
  };
  const Case cases[] = {{"NoEntry", 1, false}, {"NoKeyCopy", 2, false}, {"NoEvent", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Fails exactly the allocation with the chosen number. Counting starts at 1, so 0 lets them
    // all succeed. The hook refers to the local counter and must be removed before the pass ends.
    sim::SetAllocFailure([&](size_t) { return ++calls == c.failAllocation; });
    sim::SetHandleCreateFailure(c.failHandles);
    const size_t blocks = sim::LiveBlocks();
    const size_t handles = sim::LiveHandles();
    // Whatever had been obtained before the failing step must be given back, which the block and
    // handle counts below confirm.
    EXPECT_EQ(WaitRegister(1, 2, key, nullptr), nullptr);
    sim::SetAllocFailure(nullptr);
    sim::SetHandleCreateFailure(false);
    EXPECT_EQ(sim::LiveBlocks(), blocks);
    EXPECT_EQ(sim::LiveHandles(), handles);
    EXPECT_EQ(WaitFind(1, 2, key), nullptr);
  }
}

// Without a working "WaitTO" timer a wait cannot be bounded, so it does not block at all:
// neither when the timer cannot be allocated nor when the platform refuses to arm it.
TEST_F(WaitTableTest, WithoutAWorkingTimerTheWaitEndsAtOnce) {
  for (bool refuseArming : {false, true}) {
    for (bool answered : {false, true}) {
      SCOPED_TRACE(std::string(refuseArming ? "arming refused" : "no memory") +
                   (answered ? ", answered" : ""));
      WaitEntry* entry = WaitRegister(2, 0, nullptr, nullptr);
      ASSERT_NE(entry, nullptr);
      if (answered) WaitSignal(2, 0, nullptr, 0, nullptr);
      // The failure is switched on only now, because registering the entry needs memory itself.
      if (refuseArming) {
        sim::SetTimerArmFailure(true);
      } else {
        sim::SetAllocFailure([](size_t) { return true; });
      }
      // An answer that is already there still counts. Without one the wait reports a time-out at
      // once, although 1000 ms were asked for.
      EXPECT_EQ(WaitWithTimeout(entry, 1000),
                answered ? WAIT_RESULT_ANSWERED : WAIT_RESULT_TIMED_OUT);
      sim::SetAllocFailure(nullptr);
      sim::SetTimerArmFailure(false);
      EXPECT_EQ(sim::Now(), start_);
      EXPECT_EQ(WaitFind(2, 0, nullptr), nullptr);
    }
  }
}

TEST_F(WaitTableTest, NoTableMeansNoEntries) {
  WaitTableDestroy();
  WaitTableDestroy();  // twice is harmless
  EXPECT_EQ(WaitRegister(0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(WaitFind(0, 0, nullptr), nullptr);
  // A missing table gives the same code as a table without a matching entry, so answerers need not
  // tell the two apart.
  EXPECT_EQ(WaitSignal(0, 0, nullptr, 0, nullptr), WAIT_NO_ENTRY);
  // The time-out callback must also accept a null context and return without doing anything.
  OnWaitTimeout(nullptr);
}

}  // namespace
