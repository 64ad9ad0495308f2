// The handle table both real backends' serial devices sit on: which handles it refuses, how
// it reuses a slot, and that a close waits for the calls holding the slot.
#include "platform/common/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

namespace {

struct Contents {
  int value = 0;
};
using Table = bcsp_platform::HandleTable<Contents, 4>;

uintptr_t OpenWith(Table& t, int value) {
  return t.Open([value](Contents& c) { c.value = value; });
}

bool CloseQuietly(Table& t, uintptr_t handle) {
  return t.Close(
      handle, [](Contents&) {}, [](Contents&) {});
}

TEST(HandleTable, RefusesEveryHandleButTheOpenOne) {
  Table t;
  const uintptr_t first = OpenWith(t, 1);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(CloseQuietly(t, first));
  const uintptr_t reopened = OpenWith(t, 2);
  // The same slot again, under a new generation.
  ASSERT_EQ(reopened & Table::kIndexMask, first & Table::kIndexMask);
  ASSERT_NE(reopened, first);

  const uintptr_t generation = reopened & ~Table::kIndexMask;
  const struct {
    const char* what;
    uintptr_t handle;
  } refused[] = {
      {"zero", 0},
      {"all bits set", ~uintptr_t{0}},
      {"stale: closed, its slot open again", first},
      {"a later generation of the open slot", reopened + (uintptr_t{1} << Table::kIndexBits)},
      {"a slot never opened", reopened + 1},
      {"index bits 0", generation},
      {"an index past the table", generation | 5},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Table::Hold(t, c.handle));
    EXPECT_FALSE(CloseQuietly(t, c.handle));
  }

  const Table::Hold hold(t, reopened);
  ASSERT_TRUE(hold);
  EXPECT_EQ((*hold).value, 2);
}

// A backend that names its slots by the system's own handles (Win32's device handle).
TEST(HandleTable, OpensUnderAChosenHandleAndRefusesItOnceClosed) {
  Table t;
  const auto openAs = [&t](uintptr_t handle, int value) {
    return t.OpenAs(handle, [value](Contents& c) { c.value = value; });
  };
  const uintptr_t own = OpenWith(t, 1);
  ASSERT_NE(own, 0u);
  EXPECT_EQ(openAs(0, 2), 0u);
  EXPECT_EQ(openAs(~uintptr_t{0}, 2), 0u);
  EXPECT_EQ(openAs(own, 2), 0u) << "an open slot's handle";
  ASSERT_EQ(openAs(0x44, 3), 0x44u);
  EXPECT_EQ(openAs(0x44, 4), 0u) << "twice";
  {
    const Table::Hold hold(t, 0x44);
    ASSERT_TRUE(hold);
    EXPECT_EQ((*hold).value, 3);
    EXPECT_FALSE(Table::Hold(t, 0x45));
    EXPECT_FALSE(Table::Hold(t, 0x48));
  }
  ASSERT_TRUE(CloseQuietly(t, 0x44));
  EXPECT_FALSE(Table::Hold(t, 0x44));
  EXPECT_FALSE(CloseQuietly(t, 0x44));
  const Table::Hold hold(t, own);
  ASSERT_TRUE(hold);
  EXPECT_EQ((*hold).value, 1);
}

TEST(HandleTable, AFullTableRefusesAnOpenUntilASlotIsClosed) {
  Table t;
  uintptr_t handles[4];
  for (int i = 0; i < 4; ++i) {
    handles[i] = OpenWith(t, i);
    ASSERT_NE(handles[i], 0u);
    for (int j = 0; j < i; ++j)
      EXPECT_NE(handles[i] & Table::kIndexMask, handles[j] & Table::kIndexMask);
  }
  EXPECT_EQ(OpenWith(t, 9), 0u);

  ASSERT_TRUE(CloseQuietly(t, handles[2]));
  const uintptr_t again = OpenWith(t, 9);
  EXPECT_EQ(again & Table::kIndexMask, handles[2] & Table::kIndexMask);
  // The other slots kept their contents and handles.
  for (int i : {0, 1, 3}) {
    const Table::Hold hold(t, handles[i]);
    ASSERT_TRUE(hold);
    EXPECT_EQ((*hold).value, i);
  }
}

// A close that has begun lets no new call in, and lets go of the device only after every
// call holding the slot has ended.
TEST(HandleTable, CloseWaitsForEveryCallInside) {
  Table t;
  const uintptr_t handle = OpenWith(t, 7);
  std::optional<Table::Hold> holds[2];
  holds[0].emplace(t, handle);
  holds[1].emplace(t, handle);
  ASSERT_TRUE(*holds[0]);
  ASSERT_TRUE(*holds[1]);

  std::atomic<int> stillHeld{2};
  std::atomic<int> heldAtRelease{-1};
  std::promise<void> woken;
  std::thread closer([&] {
    EXPECT_TRUE(t.Close(
        handle, [&](Contents&) { woken.set_value(); },
        [&](Contents& c) {
          heldAtRelease = stillHeld.load();
          c.value = 0;
        }));
  });
  woken.get_future().wait();
  EXPECT_FALSE(Table::Hold(t, handle));
  EXPECT_EQ((**holds[0]).value, 7);

  for (auto& hold : holds) {
    --stillHeld;
    hold.reset();
  }
  closer.join();
  EXPECT_EQ(heldAtRelease.load(), 0);
  EXPECT_FALSE(Table::Hold(t, handle));
  EXPECT_FALSE(CloseQuietly(t, handle));
}

}  // namespace
