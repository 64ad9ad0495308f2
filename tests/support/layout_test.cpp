// Record layouts on the build's word size. With 4-byte pointers they are exactly the original
// 32-bit ones (the records a host sees, and the list nodes); with wider pointers the list
// links and the operation pointers scale with the pointer and everything else stays put.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bcsp/bcsp.h"
#include "link/link_layer.h"
#include "platform/sim/sim.h"
#include "support/leak_checked_test.h"
#include "support/linked_list.h"

namespace {

constexpr size_t P = sizeof(void*);

// The figures each word size must show.
struct WordLayout {
  size_t eventSize;                      // sizeof(FsmEvent), the event queues' link offset
  size_t eventPacketAt;                  // offsetof(FsmEvent, packet)
  size_t packetLinkAt;                   // next link of a packet-list node (payload: one pointer)
  size_t eventLinkAt;                    // next link of an event node
  size_t nodeFor4, nodeFor8, nodeFor16;  // AllocNode block sizes
  size_t transportSize;                  // sizeof(BcspTL)
};

WordLayout Expected() {
  if (P == 4) return {8, 4, 4, 8, 12, 16, 24, 36};
  // Links are P bytes at the payload rounded up to P; the event's pointer is aligned to P.
  return {
      2 * P, P, P, 2 * P, 3 * P, 3 * P, (16 + P - 1) / P * P + 2 * P, (6 * P + 12 + P - 1) / P * P};
}

TEST(WordLayoutTest, HostRecordsHaveTheirFixedLayout) {
  // PacketBuffer: 16-bit length, 16-bit offset, storage from byte 4, on every word size.
  EXPECT_EQ(offsetof(PacketBuffer, length), 0u);
  EXPECT_EQ(offsetof(PacketBuffer, offset), 2u);
  EXPECT_EQ(offsetof(PacketBuffer, storage), 4u);
  EXPECT_EQ(sizeof(PacketBuffer), 4u);

  // CommSettings: 8 bytes, baud rate first, then the four byte fields.
  EXPECT_EQ(sizeof(CommSettings), 8u);
  EXPECT_EQ(offsetof(CommSettings, baudRate), 0u);
  EXPECT_EQ(offsetof(CommSettings, byteSize), 4u);
  EXPECT_EQ(offsetof(CommSettings, parity), 5u);
  EXPECT_EQ(offsetof(CommSettings, stopBits), 6u);
  EXPECT_EQ(offsetof(CommSettings, reserved), 7u);

  // BcspTL: six operation pointers in order, then the 12-byte name.
  const size_t operations[] = {
      offsetof(BcspTL, TlReturnZero1), offsetof(BcspTL, TlOpen),
      offsetof(BcspTL, TlClose),       offsetof(BcspTL, TlSend),
      offsetof(BcspTL, TlReturnZero2), offsetof(BcspTL, TlReturnFirst),
  };
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(operations[i], i * P) << "operation " << i;
  EXPECT_EQ(offsetof(BcspTL, portName), 6 * P);
  EXPECT_EQ(sizeof(BcspTL::portName), 12u);
  EXPECT_EQ(sizeof(BcspTL), Expected().transportSize);
}

TEST(WordLayoutTest, InternalRecordsScaleWithThePointer) {
  const WordLayout want = Expected();
  EXPECT_EQ(sizeof(FsmEvent), want.eventSize);
  EXPECT_EQ(offsetof(FsmEvent, type), 0u);
  EXPECT_EQ(offsetof(FsmEvent, packet), want.eventPacketAt);
  EXPECT_EQ(EVENT_LINK_OFFSET, want.eventSize);
  EXPECT_EQ(PACKET_LINK_OFFSET, P);
}

// The block sizes the allocator is really asked for.
class WordLayoutAllocTest : public LeakCheckedTest {
 protected:
  template <typename Call>
  std::vector<size_t> SizesAskedBy(Call call) {
    std::vector<size_t> sizes;
    sim::SetAllocFailure([&](size_t size) {
      sizes.push_back(size);
      return false;
    });
    call();
    sim::SetAllocFailure(nullptr);
    return sizes;
  }
};

TEST_F(WordLayoutAllocTest, NodeBlocksHaveTheWordSizesLengths) {
  const WordLayout want = Expected();
  struct Case {
    size_t payload, size;
  };
  for (const Case& c : {Case{4, want.nodeFor4}, Case{8, want.nodeFor8}, Case{16, want.nodeFor16}}) {
    void* node = nullptr;
    EXPECT_EQ(SizesAskedBy([&] { node = AllocNode(c.payload); }), std::vector<size_t>{c.size})
        << "payload " << c.payload;
    PlatFree(node);
  }
}

// Two nodes in a list: the head's next link and the tail's previous link sit where the
// layout puts them, one pointer apart.
TEST_F(WordLayoutAllocTest, LinksSitBehindThePayloadOfEachNodeKind) {
  const WordLayout want = Expected();
  struct Case {
    const char* kind;
    uint16_t linkOffset;
    size_t nextAt;
  };
  for (const Case& c : {Case{"packet list", PACKET_LINK_OFFSET, want.packetLinkAt},
                        Case{"event queue", EVENT_LINK_OFFSET, want.eventLinkAt}}) {
    LinkedList* list = ListCreate(c.linkOffset, true);
    ASSERT_NE(list, nullptr);
    auto* first = static_cast<uint8_t*>(AllocNode(c.linkOffset));
    auto* second = static_cast<uint8_t*>(AllocNode(c.linkOffset));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ListAppend(list, first, true);
    ListAppend(list, second, true);

    void* next = nullptr;
    void* prev = nullptr;
    std::memcpy(&next, first + c.nextAt, P);
    std::memcpy(&prev, second + c.nextAt + P, P);
    EXPECT_EQ(next, second) << c.kind;
    EXPECT_EQ(prev, first) << c.kind;

    ListFreeAll(list, true);
    EXPECT_TRUE(ListDestroy(list, true));
  }
}

TEST(WordLayoutNewTransportTest, AllocatesTheRecordAndAnEightByteSettingsCopy) {
  std::vector<size_t> sizes;
  sim::SetAllocFailure([&](size_t size) {
    sizes.push_back(size);
    return false;
  });
  CommSettings settings = {115200, 8, 0, 0, 0};
  BcspTL* tl = nullptr;
  char name[] = "COM1:";
  BcspTL* made = NewBcspTL(name, &settings, &tl);
  sim::SetAllocFailure(nullptr);
  ASSERT_NE(made, nullptr);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{sizeof(CommSettings), Expected().transportSize}));
  DeleteBcspTL(made);
}

}  // namespace
