// The frame tap's setting against calls on other threads: the pair set as one, a change that
// waits for the calls to the old tap, and a change from inside a tap refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bcsp/bcsp.h"
#include "codec/frame_tap.h"
#include "platform/sim/sim.h"

namespace {

const uint8_t kFrame[4] = {0x00, 0x00, 0x00, 0xFF};

struct Owner {
  std::atomic<int> calls{0};
  std::atomic<int> strangers{0};  // calls that came with another tap's context
};
Owner ownerA;
Owner ownerB;

void TapA(void* context, int32_t, const uint8_t*, uint32_t, int32_t) {
  ownerA.calls.fetch_add(1);
  if (context != &ownerA) ownerA.strangers.fetch_add(1);
}
void TapB(void* context, int32_t, const uint8_t*, uint32_t, int32_t) {
  ownerB.calls.fetch_add(1);
  if (context != &ownerB) ownerB.strangers.fetch_add(1);
}

TEST(FrameTapTest, EveryCallGetsTheContextSetWithItsFunction) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&stop] {
      while (!stop.load())
        TapFrame(BCSP_TAP_SENT, kFrame, sizeof kFrame, BCSP_TAP_OK);
    });
  }
  // Until the callers have been through a tap at least once: under Wine they may not have run
  // at all within the first 20000 changes.
  for (int i = 0; i < 10000 || (ownerA.calls.load() + ownerB.calls.load() == 0 && i < 10000000);
       ++i) {
    BcspSetFrameTap(TapA, &ownerA);
    BcspSetFrameTap(TapB, &ownerB);
  }
  stop.store(true);
  for (std::thread& t : callers)
    t.join();
  EXPECT_EQ(BcspSetFrameTap(nullptr, nullptr), TapB);
  EXPECT_GT(ownerA.calls.load() + ownerB.calls.load(), 0);
  EXPECT_EQ(ownerA.strangers.load(), 0);
  EXPECT_EQ(ownerB.strangers.load(), 0);
}

// A tap that holds its call until released, on a context the host frees after the unset.
struct Held {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool>* unsetReturned = nullptr;
};
// Whether the unset had returned when the held call ended; kept outside the freed context.
std::atomic<bool> unsetReturnedWhileInCall{false};

void HoldingTap(void* context, int32_t, const uint8_t*, uint32_t, int32_t) {
  auto* held = static_cast<Held*>(context);
  held->entered.store(true);
  while (!held->release.load())
    std::this_thread::yield();
  unsetReturnedWhileInCall.store(held->unsetReturned->load());
}

template <typename Done>
bool WaitBriefly(Done done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(FrameTapTest, UnsetReturnsOnlyOnceCallsInFlightHaveReturned) {
  std::atomic<bool> unsetReturned{false};
  auto* held = new Held;
  held->unsetReturned = &unsetReturned;
  BcspSetFrameTap(HoldingTap, held);
  std::thread caller([] { TapFrame(BCSP_TAP_RECEIVED, kFrame, sizeof kFrame, BCSP_TAP_OK); });
  ASSERT_TRUE(WaitBriefly([held] { return held->entered.load(); }, 10000));
  std::thread host([&] {
    EXPECT_EQ(BcspSetFrameTap(nullptr, nullptr), HoldingTap);
    unsetReturned.store(true);
    delete held;  // once the unset has returned the tap is done with its context
  });
  // An unset that does not wait returns at once; one that waits is still waiting after this.
  WaitBriefly([&] { return unsetReturned.load(); }, 200);
  held->release.store(true);  // the tap still runs, so `held` is still alive
  caller.join();
  host.join();
  EXPECT_FALSE(unsetReturnedWhileInCall.load());
  // No tap any more: a frame calls nothing.
  TapFrame(BCSP_TAP_SENT, kFrame, sizeof kFrame, BCSP_TAP_OK);
}

void ReplacingTap(void* context, int32_t, const uint8_t*, uint32_t, int32_t) {
  *static_cast<BcspFrameTapFn*>(context) = BcspSetFrameTap(TapA, &ownerA);
}

TEST(FrameTapTest, ChangeFromInsideATapIsRefusedAndChangesNothing) {
  BcspFrameTapFn answer = TapB;
  BcspSetFrameTap(ReplacingTap, &answer);
  TapFrame(BCSP_TAP_SENT, kFrame, sizeof kFrame, BCSP_TAP_OK);
  EXPECT_EQ(answer, nullptr);
  const std::vector<std::string> texts = sim::DebugTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "[QEL BCSP]ERROR : BcspSetFrameTap refused: called from a transport "
                       "callback.\r\n"),
            1);
  // The tap in place is still the one that asked.
  EXPECT_EQ(BcspSetFrameTap(nullptr, nullptr), ReplacingTap);
  EXPECT_EQ(ownerA.calls.load(), 0);
}

// A tap whose first call sends a frame of its own (tapped again on the same thread, inside the
// first call) and, once that has returned, tries a change: the thread is still inside the first
// call, so the change must be refused rather than wait for that call, that is for itself.
struct NestedTry {
  int depth = 0;
  bool tried = false;
  BcspFrameTapFn answer = TapB;
};

void NestingTap(void* context, int32_t, const uint8_t*, uint32_t, int32_t) {
  auto* nested = static_cast<NestedTry*>(context);
  if (nested->depth++ == 0) {
    TapFrame(BCSP_TAP_SENT, kFrame, sizeof kFrame, BCSP_TAP_OK);
    nested->tried = true;
    nested->answer = BcspSetFrameTap(TapA, &ownerA);
  }
}

TEST(FrameTapTest, ChangeAfterANestedCallInsideATapIsStillRefused) {
  NestedTry nested;
  BcspSetFrameTap(NestingTap, &nested);
  TapFrame(BCSP_TAP_SENT, kFrame, sizeof kFrame, BCSP_TAP_OK);
  EXPECT_TRUE(nested.tried);
  EXPECT_EQ(nested.depth, 2);
  EXPECT_EQ(nested.answer, nullptr);
  EXPECT_EQ(BcspSetFrameTap(nullptr, nullptr), NestingTap);
  // Out of every call, the same thread may change the tap again.
  EXPECT_EQ(BcspSetFrameTap(TapA, &ownerA), nullptr);
  EXPECT_EQ(BcspSetFrameTap(nullptr, nullptr), TapA);
}

}  // namespace
