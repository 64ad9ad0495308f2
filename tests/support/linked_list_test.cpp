/*
 * Exercises a doubly linked list whose nodes hold their payload first and their links behind it,
 * along with the event queues and packet lists built on it. A test typically creates a list,
 * allocates and appends nodes, runs an operation, then empties the list before destroying it,
 * because a list that still holds nodes refuses to be destroyed. The boolean flag passed to many
 * calls tells the list not to take its own lock. Popped or removed nodes belong to the test, and
 * the sim backend's count of live blocks exposes one that is not released.
 */
#include "support/linked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"
#include "support/leak_checked_test.h"

namespace {

// Makes a packet with eight bytes of storage behind the header. The allocation result is used
// unchecked, so call this before switching on allocation failures. The caller owns the packet
// until AppendPacket accepts it.
PacketBuffer* NewPacket() {
  auto* packet = static_cast<PacketBuffer*>(PlatAlloc(sizeof(PacketBuffer) + 8));
  packet->length = 0;
  packet->offset = 0;
  return packet;
}

// Every list test starts and ends with the same number of live blocks and handles.
using ListTest = LeakCheckedTest;

TEST(NodeLayout, SizeScalesWithPointerSize) {
  struct Case {
    size_t payload, pointer, size;
  };
  // The size is the payload rounded up to the pointer size, plus two pointers for the links. A
  // payload of 5 gives 8 + 2 * 4 = 16 with 4-byte pointers and 8 + 2 * 8 = 24 with 8-byte ones; 9
  // with 8-byte pointers gives 16 + 16 = 32.
  const Case cases[] = {
      {4, 4, 12}, {8, 4, 16}, {16, 4, 24}, {5, 4, 16}, {0, 4, 8},   {32, 4, 40},
      {4, 8, 24}, {8, 8, 24}, {16, 8, 32}, {5, 8, 24}, {32, 8, 48}, {9, 8, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodeSizeFor(c.payload, c.pointer), c.size)
        << "payload " << c.payload << " pointer " << c.pointer;
    // With 4-byte pointers the rounding and the two links fold into one expression: for 5, (5 +
    // 11) & 0xFFFC is 16, and for 0 it is 8, the links alone.
    if (c.pointer == 4) {
      EXPECT_EQ(NodeSizeFor(c.payload, 4), (c.payload + 11) & 0xFFFC) << c.payload;
    }
  }
}

TEST_F(ListTest, AllocNodeGivesZeroedBlockOfNodeSize) {
  for (size_t payload : {4, 5, 8, 16}) {
    size_t asked = 0;
    // Used as a probe: the hook notes the size asked for and returns false, so the allocation
    // itself still goes ahead.
    sim::SetAllocFailure([&](size_t size) {
      asked = size;
      return false;
    });
    auto* node = static_cast<uint8_t*>(AllocNode(payload));
    sim::SetAllocFailure(nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(asked, NodeSizeFor(payload, sizeof(void*)));
    EXPECT_EQ(std::vector<uint8_t>(node, node + asked), std::vector<uint8_t>(asked, 0));
    PlatFree(node);
  }
}

TEST_F(ListTest, AllocationFailuresFailCleanly) {
  sim::SetAllocFailure([](size_t) { return true; });
  EXPECT_EQ(AllocNode(4), nullptr);
  EXPECT_EQ(ListCreate(4, true), nullptr);
  sim::SetAllocFailure(nullptr);

  // A list with a lock needs a handle as well as its record. Memory is available here and the
  // handle is not, so creation fails halfway, and the fixture's block count would show a record
  // left behind.
  sim::SetHandleCreateFailure(true);
  EXPECT_EQ(ListCreate(8, false), nullptr);  // the record is released again
  sim::SetHandleCreateFailure(false);

  LinkedList* list = ListCreate(PACKET_LINK_OFFSET, true);
  ASSERT_NE(list, nullptr);
  PacketBuffer* packet = NewPacket();
  // The packet was made before this point, so what fails is the allocation of the node that would
  // carry it. A refused append leaves the packet with the caller, who frees it below.
  sim::SetAllocFailure([](size_t) { return true; });
  EXPECT_FALSE(AppendPacket(list, packet));  // the packet stays ours
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(ListCount(list), 0);
  EXPECT_FALSE(AppendPacket(list, nullptr));
  EXPECT_FALSE(AppendPacket(nullptr, packet));
  PlatFree(packet);
  EXPECT_TRUE(ListDestroy(list, true));
}

TEST_F(ListTest, MissingListIsHarmless) {
  int key = 0;
  EXPECT_TRUE(ListDestroy(nullptr, false));
  ListAppend(nullptr, &key, false);
  EXPECT_EQ(ListPopHead(nullptr), nullptr);
  EXPECT_EQ(ListPopTail(nullptr), nullptr);
  EXPECT_EQ(ListRemove(nullptr, &key), nullptr);
  EXPECT_EQ(ListPopHeadLocked(nullptr), nullptr);
  EXPECT_EQ(ListRemoveLocked(nullptr, &key), nullptr);
  EXPECT_EQ(ListFind(nullptr, &key, 0, false), nullptr);
  ListFreeAll(nullptr, false);
  FreePacketList(nullptr);
  FlushEventQueue(nullptr, false);
  EXPECT_TRUE(DestroyPacketList(nullptr));
  EXPECT_EQ(ListCount(nullptr), 0);
}

// The list edge cases: each case builds a list of `nodes` nodes whose payload starts with
// the byte in `payloads` (0, 1, 2... by default), runs one operation, and checks what it
// returned (an index, -1 for none) and what is left, walked both ways.
struct EdgeCase {
  const char* name;
  std::vector<uint8_t> payloads;
  std::function<void*(LinkedList*, std::vector<void*>&)> op;
  int returned;
  // Indices into the nodes in append order, listed from head to tail.
  std::vector<int> left;
  // Set for pops that return a node. It stays false for removals, which return the successor, and
  // for finds, which return a node still in the list; links of either may rightly be set.
  bool returnedUnlinked;  // the returned node is out of the list, links cleared
};

std::vector<EdgeCase> EdgeCases() {
  // Builds a find operation for a key that starts with the given byte and is zero after it. The
  // inner lambda captures by value because it runs after this call has returned. With length 0 the
  // byte does not matter, so key(9, 0) finds the head of {5, 6}.
  auto key = [](uint8_t byte, uint32_t length) {
    return [=](LinkedList* list, std::vector<void*>&) {
      uint8_t bytes[32] = {byte};
      return ListFind(list, bytes, length, false);
    };
  };
  return {
      {"PopHeadOfOnlyNode", {0}, [](LinkedList* l, auto&) { return ListPopHead(l); }, 0, {}, true},
      {"PopTailOfOnlyNode", {0}, [](LinkedList* l, auto&) { return ListPopTail(l); }, 0, {}, true},
      {"PopHeadOfEmpty", {}, [](LinkedList* l, auto&) { return ListPopHead(l); }, -1, {}, false},
      {"PopTailOfEmpty", {}, [](LinkedList* l, auto&) { return ListPopTail(l); }, -1, {}, false},
      {"PopHeadLocked",
       {0, 1},
       [](LinkedList* l, auto&) { return ListPopHeadLocked(l); },
       0,
       {1},
       true},
      {"PopTail", {0, 1, 2}, [](LinkedList* l, auto&) { return ListPopTail(l); }, 2, {0, 1}, true},
      {"RemoveHeadReturnsNewHead",
       {0, 1, 2},
       [](LinkedList* l, auto& n) {
         // The return value is the new head, so the removed node is checked here and not through
         // returnedUnlinked. A former head had no previous link to begin with, which leaves the
         // next link to test.
         void* next = ListRemove(l, n[0]);
         EXPECT_EQ(ListNext(l, n[0]), nullptr);
         return next;
       },
       1,
       {1, 2},
       false},
      {"RemoveMiddleReturnsSuccessor",
       {0, 1, 2},
       [](LinkedList* l, auto& n) {
         void* next = ListRemoveLocked(l, n[1]);
         EXPECT_EQ(ListNext(l, n[1]), nullptr);
         EXPECT_EQ(ListPrev(l, n[1]), nullptr);
         return next;
       },
       2,
       {0, 2},
       false},
      {"RemoveTailReturnsNone",
       {0, 1, 2},
       [](LinkedList* l, auto& n) {
         void* next = ListRemove(l, n[2]);
         EXPECT_EQ(ListPrev(l, n[2]), nullptr);
         return next;
       },
       -1,
       {0, 1},
       false},
      {"RemoveOnlyNode",
       {0},
       [](LinkedList* l, auto& n) { return ListRemove(l, n[0]); },
       -1,
       {},
       false},
      {"RemoveNoNode",
       {0, 1},
       [](LinkedList* l, auto&) { return ListRemove(l, nullptr); },
       -1,
       {0, 1},
       false},
      {"FindZeroLengthKeyIsHead", {5, 6}, key(9, 0), 0, {0, 1}, false},
      {"FindZeroLengthKeyOnEmpty", {}, key(9, 0), -1, {}, false},
      {"FindFirstMatchFromHead", {3, 7, 7}, key(7, 1), 1, {0, 1, 2}, false},
      {"FindNoMatch", {3, 7}, key(8, 1), -1, {0, 1}, false},
      // Every payload byte is zero beyond the first, so only the length check refuses.
      {"FindKeyLongerThanPayload",
       {0},
       [](LinkedList* l, auto&) {
         uint8_t zeros[32] = {};
         return ListFind(l, zeros, l->linkOffset + 1u, false);
       },
       -1,
       {0},
       false},
      {"FindKeyAsLongAsPayload",
       {0},
       [](LinkedList* l, auto&) {
         uint8_t zeros[32] = {};
         return ListFind(l, zeros, l->linkOffset, true);
       },
       0,
       {0},
       false},
  };
}

TEST_F(ListTest, EdgeCases) {
  // 5 is not a multiple of the pointer size, so it covers links that sit at a rounded-up position
  // and not directly at linkOffset.
  for (uint16_t linkOffset : {4, 5, 16}) {
    for (const EdgeCase& c : EdgeCases()) {
      SCOPED_TRACE(std::string(c.name) + " linkOffset " + std::to_string(linkOffset));
      LinkedList* list = ListCreate(linkOffset, false);
      ASSERT_NE(list, nullptr);
      std::vector<void*> nodes;
      for (uint8_t byte : c.payloads) {
        nodes.push_back(AllocNode(linkOffset));
        *static_cast<uint8_t*>(nodes.back()) = byte;
        ListAppend(list, nodes.back(), false);
      }
      void* got = c.op(list, nodes);
      EXPECT_EQ(got, c.returned < 0 ? nullptr : nodes[c.returned]);
      if (c.returnedUnlinked && got) {
        EXPECT_EQ(ListNext(list, got), nullptr);
        EXPECT_EQ(ListPrev(list, got), nullptr);
      }

      // Both walks end up in head-to-tail order, the backward one by inserting at the front.
      // Walking from the tail as well catches a wrong previous link, which the forward walk alone
      // would miss.
      std::vector<void*> forward, backward, expected;
      for (int i : c.left)
        expected.push_back(nodes[i]);
      for (void* n = list->head; n; n = ListNext(list, n))
        forward.push_back(n);
      for (void* n = list->tail; n; n = ListPrev(list, n))
        backward.insert(backward.begin(), n);
      EXPECT_EQ(forward, expected);
      EXPECT_EQ(backward, expected);
      EXPECT_EQ(ListCount(list), static_cast<int16_t>(expected.size()));
      EXPECT_EQ(list->head == nullptr, list->tail == nullptr);
      // On an empty list this passes a null node, so the accessors must accept null and return
      // null.
      EXPECT_EQ(ListPrev(list, list->head), nullptr);
      EXPECT_EQ(ListNext(list, list->tail), nullptr);

      // Nodes that left the list are freed here by hand and the rest by ListFreeAll below. Freeing
      // a node that is still linked would make ListFreeAll release it twice.
      for (void* n : nodes) {
        bool inList = std::find(expected.begin(), expected.end(), n) != expected.end();
        if (!inList) PlatFree(n);
      }
      ListFreeAll(list, false);
      EXPECT_EQ(ListCount(list), 0);
      EXPECT_EQ(list->tail, nullptr);
      EXPECT_TRUE(ListDestroy(list, false));
    }
  }
}

TEST_F(ListTest, DestroyRefusesNonEmptyListWhichStaysUsable) {
  LinkedList* list = ListCreate(8, false);
  ListAppend(list, AllocNode(8), false);
  EXPECT_FALSE(ListDestroy(list, false));
  // Appending after the refusal shows that the list was left intact: the count goes from 1 to 2
  // and the tail moves to the new node.
  void* second = AllocNode(8);
  ListAppend(list, second, false);
  EXPECT_EQ(ListCount(list), 2);
  EXPECT_EQ(list->tail, second);
  ListFreeAll(list, false);
  EXPECT_TRUE(ListDestroy(list, false));
}

// The lock field is always there, so a flag that does not match how the list was made
// neither reads past the record nor leaks the mutex (the fixture counts handles).
TEST_F(ListTest, MismatchedLockFlagIsSafe) {
  LinkedList* lockless = ListCreate(8, true);
  EXPECT_EQ(lockless->lock, nullptr);
  ListAppend(lockless, AllocNode(8), false);
  // A zero-length key matches the head without being read, so a null key is accepted here.
  EXPECT_NE(ListFind(lockless, nullptr, 0, false), nullptr);
  ListFreeAll(lockless, false);
  EXPECT_TRUE(ListDestroy(lockless, false));

  LinkedList* locked = ListCreate(8, false);
  EXPECT_NE(locked->lock, nullptr);
  EXPECT_TRUE(ListDestroy(locked, true));
}

TEST_F(ListTest, FindOnEventQueueByTwoByteTypeFindsFirstAckTimeout) {
  LinkedList* queue = ListCreate(EVENT_LINK_OFFSET, false);
  std::vector<FsmEvent*> events;
  for (uint16_t type : {EV_RESTART, EV_ACK_TIMEOUT, EV_SEND_RELIABLE, EV_ACK_TIMEOUT}) {
    auto* event = static_cast<FsmEvent*>(AllocNode(EVENT_LINK_OFFSET));
    event->type = type;
    events.push_back(event);
    ListAppend(queue, event, false);
  }
  // Two bytes are compared from the start of the payload, where the event type sits.
  // EV_ACK_TIMEOUT is at positions 1 and 3, and the search from the head must return the first of
  // them.
  const uint16_t key = EV_ACK_TIMEOUT;
  EXPECT_EQ(ListFind(queue, &key, sizeof key, false), events[1]);
  const uint16_t quit = EV_QUIT;
  EXPECT_EQ(ListFind(queue, &quit, sizeof quit, false), nullptr);
  FlushEventQueue(queue, false);
  EXPECT_TRUE(ListDestroy(queue, false));
}

TEST_F(ListTest, FlushEventQueueReleasesPacketsAndNodesAndKeepsQueue) {
  LinkedList* queue = ListCreate(EVENT_LINK_OFFSET, false);
  const size_t before = sim::LiveBlocks();
  for (uint16_t type : {EV_SEND_RELIABLE, EV_SHY_TIMEOUT, EV_RX_PACKET, EV_QUIT}) {
    auto* event = static_cast<FsmEvent*>(AllocNode(EVENT_LINK_OFFSET));
    event->type = type;
    if (type == EV_SEND_RELIABLE || type == EV_RX_PACKET) event->packet = NewPacket();
    ListAppend(queue, event, false);
  }
  // Four nodes plus the two packets attached above. The other two events keep the null packet
  // pointer that AllocNode's zeroing gave them, so the flush must cope with both kinds.
  EXPECT_EQ(sim::LiveBlocks(), before + 6);
  FlushEventQueue(queue, false);
  EXPECT_EQ(sim::LiveBlocks(), before);
  EXPECT_EQ(ListCount(queue), 0);
  EXPECT_EQ(queue->head, nullptr);
  EXPECT_EQ(queue->tail, nullptr);

  void* again = AllocNode(EVENT_LINK_OFFSET);
  ListAppend(queue, again, false);
  EXPECT_EQ(ListPopHeadLocked(queue), again);
  PlatFree(again);
  EXPECT_TRUE(ListDestroy(queue, false));
}

// Spares: reused zeroed, bounded, released by ListDropSpares and ListDestroy, and a take
// allocates only when none is left (so allocation faults still reach it then).
TEST_F(ListTest, SpareNodesAreReusedZeroedAndBounded) {
  for (bool noLock : {true, false}) {
    LinkedList* list = ListCreate(EVENT_LINK_OFFSET, noLock);
    const size_t before = sim::LiveBlocks();
    const size_t nodeSize = NodeSizeFor(EVENT_LINK_OFFSET, sizeof(void*));
    std::vector<void*> nodes;
    // Two nodes more than the list may keep, so that giving them back goes past the bound.
    for (int i = 0; i < LIST_SPARE_LIMIT + 2; ++i) {
      nodes.push_back(ListTakeNode(list, noLock));
      ASSERT_NE(nodes.back(), nullptr);
      PlatFillBytes(nodes.back(), 0xA5, nodeSize);  // dirty payload and links alike
    }
    EXPECT_EQ(sim::LiveBlocks(), before + LIST_SPARE_LIMIT + 2);
    for (void* node : nodes)
      ListGiveNode(list, node, noLock);
    // Kept up to the bound; the rest released at once.
    EXPECT_EQ(list->spareCount, LIST_SPARE_LIMIT);
    EXPECT_EQ(sim::LiveBlocks(), before + LIST_SPARE_LIMIT);

    // While spares last, a take needs no memory and hands out a zeroed node.
    sim::SetAllocFailure([](size_t) { return true; });
    std::vector<void*> again;
    for (int i = 0; i < LIST_SPARE_LIMIT; ++i) {
      auto* node = static_cast<uint8_t*>(ListTakeNode(list, noLock));
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(node, node + nodeSize), std::vector<uint8_t>(nodeSize, 0));
      again.push_back(node);
    }
    EXPECT_EQ(ListTakeNode(list, noLock), nullptr);  // none left: the allocation is asked for
    sim::SetAllocFailure(nullptr);
    // Taking a spare moves an existing block to the caller, so the count is the same as when the
    // list held them.
    EXPECT_EQ(sim::LiveBlocks(), before + LIST_SPARE_LIMIT);

    // A taken node links like an allocated one.
    ListAppend(list, again[0], noLock);
    ListAppend(list, again[1], noLock);
    EXPECT_EQ(ListNext(list, again[0]), again[1]);
    ListFreeAll(list, noLock);
    for (size_t i = 2; i < again.size(); ++i)
      ListGiveNode(list, again[i], noLock);
    // The two nodes that were linked went through ListFreeAll, which released them and did not
    // keep them as spares. The others were given back, which leaves the limit minus 2.
    EXPECT_EQ(list->spareCount, LIST_SPARE_LIMIT - 2);
    ListDropSpares(list, noLock);
    EXPECT_EQ(list->spareCount, 0);
    EXPECT_EQ(sim::LiveBlocks(), before);

    // Spares left behind go with the list (the fixture checks the blocks).
    ListGiveNode(list, ListTakeNode(list, noLock), noLock);
    EXPECT_TRUE(ListDestroy(list, noLock));
  }
  // No list: nothing to take, and a node given back is released.
  EXPECT_EQ(ListTakeNode(nullptr, false), nullptr);
  ListGiveNode(nullptr, AllocNode(EVENT_LINK_OFFSET), false);
  ListGiveNode(nullptr, nullptr, false);
  ListDropSpares(nullptr, false);
}

// A locked list shared by a producer taking nodes and a consumer giving them back, as the
// event queues are.
TEST_F(ListTest, SparesPassBetweenThreadsUnderTheListLock) {
  LinkedList* queue = ListCreate(EVENT_LINK_OFFSET, false);
  constexpr int kEvents = 2000;
  std::atomic<int> produced{0};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    // done is tested before produced. The producer sets done after its last increment, so once
    // done reads true the count is final, and the loop runs until that many events have been seen.
    for (int seen = 0; !done.load() || seen < produced.load();) {
      // One lock spans the pop and the return of the node, which is why ListGiveNode gets true:
      // the lock is already held. The producer holds no lock and passes false.
      PlatMutexLock(queue->lock);
      void* node = ListPopHead(queue);
      if (node) {
        // Types follow the production order modulo 1000, so a lost, repeated or reordered event
        // breaks the match.
        EXPECT_EQ(static_cast<FsmEvent*>(node)->type, static_cast<uint16_t>(seen % 1000));
        ListGiveNode(queue, node, true);
        ++seen;
      }
      PlatMutexUnlock(queue->lock);
      if (!node) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    auto* event = static_cast<FsmEvent*>(ListTakeNode(queue, false));
    // An ASSERT would return from the test while the consumer is still joinable, and destroying
    // such a std::thread ends the process. Breaking out instead still reaches done.store and join.
    if (!event) {
      ADD_FAILURE() << "no node for event " << i;
      break;
    }
    // The node may be a reused spare, so this checks that it comes back cleared even while two
    // threads share the list.
    EXPECT_EQ(event->packet, nullptr);
    event->type = static_cast<uint16_t>(i % 1000);
    ListAppend(queue, event, false);
    produced.fetch_add(1);
  }
  done.store(true);
  consumer.join();
  EXPECT_LE(queue->spareCount, LIST_SPARE_LIMIT);
  EXPECT_TRUE(ListDestroy(queue, false));
}

TEST_F(ListTest, PacketListReleasesPacketsWithTheirNodes) {
  LinkedList* list = ListCreate(PACKET_LINK_OFFSET, true);
  const size_t before = sim::LiveBlocks();
  std::vector<PacketBuffer*> packets = {NewPacket(), NewPacket(), NewPacket(), NewPacket()};
  for (PacketBuffer* p : packets)
    ASSERT_TRUE(AppendPacket(list, p));
  EXPECT_EQ(NodePacket(list->head), packets[0]);

  // Removing the second node releases its packet, keeps the node as a spare and returns the
  // third.
  void* second = ListNext(list, list->head);
  void* third = ListNext(list, second);
  EXPECT_EQ(RemovePacketNode(list, second), third);
  // Four packets and four nodes made eight blocks. One packet is gone and its node is kept as a
  // spare, so seven remain.
  EXPECT_EQ(sim::LiveBlocks(), before + 7);
  EXPECT_EQ(list->spareCount, 1);
  EXPECT_EQ(RemovePacketNode(list, nullptr), nullptr);

  // Three packets and four nodes (one of them the spare) go, then the list record.
  const size_t beforeDestroy = sim::LiveBlocks();
  EXPECT_TRUE(DestroyPacketList(list));
  EXPECT_EQ(sim::LiveBlocks(), beforeDestroy - 8);
}

TEST_F(ListTest, FreePacketListKeepsTheListAlive) {
  LinkedList* list = ListCreate(PACKET_LINK_OFFSET, true);
  ASSERT_TRUE(AppendPacket(list, NewPacket()));
  ASSERT_TRUE(AppendPacket(list, NewPacket()));
  // Empties the list but keeps its record, so the append below must work and start again from a
  // count of 1.
  FreePacketList(list);
  EXPECT_EQ(ListCount(list), 0);
  ASSERT_TRUE(AppendPacket(list, NewPacket()));
  EXPECT_EQ(ListCount(list), 1);
  EXPECT_TRUE(DestroyPacketList(list));
}

TEST_F(ListTest, AppendPacketRefusesPayloadTooSmallForAPointer) {
  // A packet node's payload is the packet pointer, and 2 bytes cannot hold one on a 4-byte or an
  // 8-byte word size. The append must refuse before writing past the payload, and the packet stays
  // with the caller.
  LinkedList* list = ListCreate(2, true);
  PacketBuffer* packet = NewPacket();
  EXPECT_FALSE(AppendPacket(list, packet));
  PlatFree(packet);
  EXPECT_TRUE(ListDestroy(list, true));
}

}  // namespace
