// Memory, mutexes and auto-reset events of the Win32 backend, on real threads.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/win32/win32_internal.h"
#include "support/platform.h"

namespace {

HANDLE HandleOf(PlatThread thread) {
  return reinterpret_cast<HANDLE>(thread);
}

// Waits for every thread and closes the handles; false when one did not end in 10 s.
bool JoinAll(std::vector<PlatThread>& threads) {
  bool ended = true;
  for (PlatThread t : threads) {
    ended = WaitForSingleObject(HandleOf(t), 10000) == WAIT_OBJECT_0 && ended;
    PlatThreadClose(t);
  }
  threads.clear();
  return ended;
}

// ----- memory --------------------------------------------------------------------------------

// The host frees received packets with its own free(): the blocks must be the C runtime's.
TEST(Win32Memory, BlocksBelongToTheCRuntimeTheHostFreesWith) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4}, size_t{4096}, size_t{70000}}) {
    SCOPED_TRACE(size);
    void* block = PlatAlloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(_msize(block), size == 0 ? 1 : size);  // known to this runtime's heap
    PlatFillBytes(block, 0xA5, size);
    block = std::realloc(block, size + 100000);  // and grown by it
    ASSERT_NE(block, nullptr);
    std::free(block);
  }
  PlatFree(std::malloc(32));  // and the other way round
  PlatFree(nullptr);
}

TEST(Win32Memory, ByteOperations) {
  uint8_t a[8];
  uint8_t b[8];
  PlatFillBytes(a, 0x5A, sizeof a);
  PlatCopyBytes(b, a, sizeof a);
  EXPECT_TRUE(PlatBytesEqual(a, b, sizeof a));
  b[7] = 0;
  EXPECT_FALSE(PlatBytesEqual(a, b, sizeof a));
  EXPECT_TRUE(PlatBytesEqual(a, b, 7));
  PlatCopyBytes(nullptr, nullptr, 0);
  PlatFillBytes(nullptr, 0, 0);
  EXPECT_TRUE(PlatBytesEqual(nullptr, nullptr, 0));
}

// ----- mutexes -------------------------------------------------------------------------------

PlatMutex gMutex = nullptr;
long gCounter = 0;  // deliberately not atomic: only the mutex protects it
constexpr int kRounds = 20000;

uint32_t CountUnderMutex() {
  for (int i = 0; i < kRounds; ++i) {
    PlatMutexLock(gMutex);
    ++gCounter;
    PlatMutexUnlock(gMutex);
  }
  return 0;
}

TEST(Win32Mutex, ExcludesConcurrentThreads) {
  gCounter = 0;
  gMutex = PlatMutexCreate();
  ASSERT_NE(gMutex, nullptr);
  std::vector<PlatThread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(PlatThreadCreate(CountUnderMutex));
    ASSERT_NE(threads.back(), nullptr);
  }
  CountUnderMutex();  // the main thread contends too
  ASSERT_TRUE(JoinAll(threads));
  EXPECT_EQ(gCounter, 5L * kRounds);
  PlatMutexClose(gMutex);
  PlatMutexClose(nullptr);
  PlatMutexLock(nullptr);  // "none" is ignored, not dereferenced
  PlatMutexUnlock(nullptr);
}

// ----- events --------------------------------------------------------------------------------

class Win32Event : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(event_, nullptr); }
  void TearDown() override { PlatEventClose(event_); }
  PlatEvent event_ = PlatEventCreate();
};

TEST_F(Win32Event, StartsClearAndASetWithoutWaiterIsKeptForOneWait) {
  EXPECT_FALSE(PlatEventWaitFor(event_, 0));
  PlatEventSet(event_);
  PlatEventSet(event_);  // two sets before a wait release one wait
  EXPECT_TRUE(PlatEventWaitFor(event_, 0));
  EXPECT_FALSE(PlatEventWaitFor(event_, 0));
  PlatEventSet(event_);
  PlatEventWait(event_);  // the unbounded wait takes a kept set at once, and clears it
  EXPECT_FALSE(PlatEventWaitFor(event_, 0));
}

TEST_F(Win32Event, BoundedWaitTimesOutWhenNothingSetsIt) {
  EXPECT_FALSE(PlatEventWaitFor(event_, 20));
  PlatEventSet(event_);
  // The largest bound is a bound, not INFINITE; a set event answers at once either way.
  EXPECT_TRUE(PlatEventWaitFor(event_, 0xFFFFFFFF));
}

TEST(Win32EventNone, NoneIsIgnoredAndABoundedWaitOnItFails) {
  PlatEventSet(nullptr);
  PlatEventWait(nullptr);
  EXPECT_FALSE(PlatEventWaitFor(nullptr, 10));
  PlatEventClose(nullptr);
}

PlatEvent gShared = nullptr;
HANDLE gReleased = nullptr;  // a semaphore: one count per released waiter
std::atomic<int> gReleaseCount{0};

uint32_t WaitOnceThenReport() {
  PlatEventWait(gShared);
  gReleaseCount.fetch_add(1);
  ReleaseSemaphore(gReleased, 1, nullptr);
  return 0;
}

// With many threads waiting, each set releases exactly one of them: were one set to release
// two, the last set would find no waiter and stay set.
TEST_F(Win32Event, EachSetReleasesExactlyOneOfManyWaiters) {
  constexpr int kWaiters = 8;
  gShared = event_;
  gReleaseCount.store(0);
  gReleased = CreateSemaphoreW(nullptr, 0, kWaiters * 2, nullptr);
  std::vector<PlatThread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.push_back(PlatThreadCreate(WaitOnceThenReport));
  for (int i = 1; i <= kWaiters; ++i) {
    PlatEventSet(event_);
    ASSERT_EQ(WaitForSingleObject(gReleased, 10000), WAIT_OBJECT_0) << "set " << i;
  }
  ASSERT_TRUE(JoinAll(threads));
  EXPECT_EQ(gReleaseCount.load(), kWaiters);
  EXPECT_FALSE(PlatEventWaitFor(event_, 0));
  EXPECT_EQ(WaitForSingleObject(gReleased, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(gReleased);
}

PlatEvent gPing = nullptr;
PlatEvent gPong = nullptr;
constexpr int kHandOffs = 5000;
std::atomic<int> gMissed{0};

uint32_t Ponger() {
  for (int i = 0; i < kHandOffs; ++i) {
    if (!PlatEventWaitFor(gPing, 5000)) gMissed.fetch_add(1);
    PlatEventSet(gPong);
  }
  return 0;
}

TEST_F(Win32Event, HandOffsBetweenTwoThreadsAreNeverLost) {
  gPing = event_;
  gMissed.store(0);
  gPong = PlatEventCreate();
  std::vector<PlatThread> threads{PlatThreadCreate(Ponger)};
  for (int i = 0; i < kHandOffs; ++i) {
    PlatEventSet(gPing);
    if (!PlatEventWaitFor(gPong, 5000)) gMissed.fetch_add(1);
  }
  ASSERT_TRUE(JoinAll(threads));
  EXPECT_EQ(gMissed.load(), 0);
  PlatEventClose(gPong);
}

// The released waiter closes the event at once, while the setter may still be inside its set.
PlatEvent gClosing = nullptr;
uint32_t SetClosing() {
  PlatEventSet(gClosing);
  return 0;
}

TEST(Win32EventClose, TheReleasedWaiterMayCloseTheEventAtOnce) {
  for (int i = 0; i < 500; ++i) {
    gClosing = PlatEventCreate();
    ASSERT_NE(gClosing, nullptr);
    std::vector<PlatThread> threads{PlatThreadCreate(SetClosing)};
    ASSERT_TRUE(PlatEventWaitFor(gClosing, 5000)) << "round " << i;
    PlatEventClose(gClosing);
    ASSERT_TRUE(JoinAll(threads));
  }
}

}  // namespace
