// The link-notice listeners that stand in for the broadcast window message.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/posix/notice_listener.h"
#include "support/platform.h"

namespace {

// The defaulted comparison lets a test check whole vectors, so the order and number of notices
// count as well as their fields.
struct Heard {
  int listener;
  uint32_t message;
  uintptr_t wParam;
  uintptr_t lParam;
  bool operator==(const Heard&) const = default;
};

std::vector<Heard> gHeard;  // only the broadcasting (test) thread touches it

struct Tag {
  int number;
};

// The context must point to a Tag that is still alive; its number tells which registration was
// called.
void Record(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  gHeard.push_back({static_cast<Tag*>(context)->number, message, wParam, lParam});
}

class PosixNotices : public ::testing::Test {
 protected:
  void SetUp() override { gHeard.clear(); }
  // Tries every tag, registered or not, and ignores the results. A registration left behind would
  // keep a pointer to a Tag that dies with the fixture.
  void TearDown() override {
    for (Tag* t : {&one_, &two_, &three_})
      BcspRemoveNoticeListener(Record, t);
    gHeard.clear();
  }
  Tag one_{1};
  Tag two_{2};
  Tag three_{3};
};

TEST_F(PosixNotices, ListenersHearTheMessageAndBothParametersInRegistrationOrder) {
  // Tag 2 goes in before tag 1, so registration order can be told from order by number.
  ASSERT_EQ(BcspAddNoticeListener(Record, &two_), 1);
  ASSERT_EQ(BcspAddNoticeListener(Record, &one_), 1);
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0xEFFE);
  // 0x1EFFE and 0xEFFE have the same low 16 bits, so an lParam cut to 16 bits would be noticed.
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0x1EFFE);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{2, 0x500, 0x110, 0xEFFE},
                                        {1, 0x500, 0x110, 0xEFFE},
                                        {2, 0x500, 0x110, 0x1EFFE},
                                        {1, 0x500, 0x110, 0x1EFFE}}));
}

TEST_F(PosixNotices, RemovedListenerHearsNoMore) {
  ASSERT_EQ(BcspAddNoticeListener(Record, &one_), 1);
  ASSERT_EQ(BcspAddNoticeListener(Record, &two_), 1);
  EXPECT_EQ(BcspRemoveNoticeListener(Record, &one_), 1);
  // Removing a pair that is no longer registered returns 0.
  EXPECT_EQ(BcspRemoveNoticeListener(Record, &one_), 0);
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0x2EFFE);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{2, 0x500, 0x110, 0x2EFFE}}));
}

// A registration is identified by function and context together, so the same function may be added
// again with another context.
TEST_F(PosixNotices, RefusesNullAndDuplicates) {
  EXPECT_EQ(BcspAddNoticeListener(nullptr, &one_), 0);
  EXPECT_EQ(BcspAddNoticeListener(Record, &one_), 1);
  EXPECT_EQ(BcspAddNoticeListener(Record, &one_), 0);
  EXPECT_EQ(BcspAddNoticeListener(Record, &two_), 1);  // same function, other context
  EXPECT_EQ(BcspRemoveNoticeListener(nullptr, &one_), 0);
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0xEFFE);
  // One notice each for one_ and two_; had the duplicate been stored there would be three.
  EXPECT_EQ(gHeard.size(), 2u);
}

// There is nothing to compare: the test passes if the call returns normally.
TEST(PosixNoticesNone, BroadcastWithoutListenersDoesNothing) {
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0xEFFE);
}

// A listener that changes the registry while it is being called: it removes itself and the
// listener after it, and adds a new one.
Tag gFirst{1};
Tag gSecond{2};
Tag gLate{3};

// Runs inside PlatBroadcastMessage on the same thread, so a broadcast holding a non-recursive lock
// across its callbacks would hang here. It must be called only once per registration, since a
// second call would find its own entry already gone and fail the first check.
void Rearrange(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  Record(context, message, wParam, lParam);
  EXPECT_EQ(BcspRemoveNoticeListener(Rearrange, &gFirst), 1);
  EXPECT_EQ(BcspRemoveNoticeListener(Record, &gSecond), 1);
  EXPECT_EQ(BcspAddNoticeListener(Record, &gLate), 1);
}

TEST(PosixNoticesReentry, ListenerMayAddAndRemoveListeners) {
  // This test has no fixture, so it empties the record itself.
  gHeard.clear();
  ASSERT_EQ(BcspAddNoticeListener(Rearrange, &gFirst), 1);
  ASSERT_EQ(BcspAddNoticeListener(Record, &gSecond), 1);
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0xEFFE);
  // The removed second listener is not called; the added one waits for the next notice.
  EXPECT_EQ(gHeard, (std::vector<Heard>{{1, 0x500, 0x110, 0xEFFE}}));
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 0x110, 0x1EFFE);
  EXPECT_EQ(gHeard, (std::vector<Heard>{{1, 0x500, 0x110, 0xEFFE}, {3, 0x500, 0x110, 0x1EFFE}}));
  // By now gLate is the only one of the three still registered, and no TearDown would remove it.
  EXPECT_EQ(BcspRemoveNoticeListener(Record, &gLate), 1);
}

}  // namespace
