// Upward delivery of accepted packets to the host callbacks, and the link notices.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/link_fixture.h"

namespace linktest {
namespace {

// Runs packets and link notices through the delivery code and compares what reaches the host
// callbacks with tables of expected bytes. The fixture installs capturing callbacks on a simulated
// port: AddRcvData traffic is read back through Deliveries(), SCO calls through scoCalls, and
// broadcasts through sim::Messages(). SCO tests must set scoPacket before they dispatch, because
// the capture measures from it. Each fixture test also ends with a check that no memory block
// stayed allocated.
struct ScoCall {
  int32_t count;
  std::vector<uint8_t> data;
  ptrdiff_t baseToType;  // type byte address minus `base`
};
std::vector<ScoCall> scoCalls;
PacketBuffer* scoPacket = nullptr;  // the packet under test, to locate its type byte

// Copies the bytes during the call, since the packet is released once the callback returns.
// PacketData is read here too, while the type byte is in place and the packet is still alive.
int32_t CaptureSco(uintptr_t, int32_t count, uint8_t* data, uint8_t* base) {
  const uint8_t* type = PacketData(scoPacket);
  // A count of zero or less becomes an empty range, so the vector constructor never gets an end
  // before its start.
  scoCalls.push_back(
      {count, std::vector<uint8_t>(data, data + (count > 0 ? count : 0)), type - base});
  return 0;
}

// A received packet as the link layer hands it on: data at the header, length 4 + payload.
PacketBuffer* Received(uint8_t channel, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> bytes = Packet(0x80, channel, payload);
  // Asks for three bytes more than the packet fills. With a 10-byte payload that is 17 bytes for
  // 14 used, and the length set below leaves the spare bytes out.
  PacketBuffer* p = AllocPacket(static_cast<uint16_t>(bytes.size() + 3), 0);
  PlatCopyBytes(p->storage, bytes.data(), bytes.size());
  p->length = static_cast<uint16_t>(bytes.size());
  return p;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::OpenSimPortForLinkTests();
    AddRcvData.store(CaptureRcvData);
    RcvScoDataInd.store(CaptureSco);
    // Taken after the port is open, so blocks the port itself holds belong to the baseline and not
    // to the test.
    blocks_ = sim::LiveBlocks();
  }
  // This is what proves release on the paths that deliver nothing: a dropped packet that was kept
  // would leave the count above the baseline.
  void TearDown() override { EXPECT_EQ(sim::LiveBlocks(), blocks_); }
  size_t blocks_ = 0;
};

struct DispatchCase {
  const char* name;
  uint8_t channel;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> handedUp;  // empty: nothing reaches AddRcvData
};
void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << c.name;
}

// Consecutive values make a shifted or truncated copy show up in the comparison; they wrap past
// 0xFF.
std::vector<uint8_t> Seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(from + i);
  return v;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DispatchTest : public DeliveryTest, public ::testing::WithParamInterface<DispatchCase> {};

// For channel 2 the expected event carries a length that counts the 0xC2 byte as well as the
// payload: 10 bytes give 0x0B, and an empty payload still gives an event with length 0x01.
TEST_P(DispatchTest, ChannelChoosesTypeByte) {
  const DispatchCase& c = GetParam();
  DispatchReceived(Received(c.channel, c.payload));
  const std::vector<Delivered> d = Deliveries();
  if (c.handedUp.empty()) {
    EXPECT_TRUE(d.empty());
  } else {
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].bytes, c.handedUp);
  }
  EXPECT_TRUE(scoCalls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Link, DispatchTest,
    ::testing::Values(
        DispatchCase{"HciEvent", 5, {0x0E, 0x01, 0x00}, {0x04, 0x0E, 0x01, 0x00}},
        DispatchCase{"Acl", 6, {0x01, 0x20, 0x00, 0x00}, {0x02, 0x01, 0x20, 0x00, 0x00}},
        DispatchCase{"VendorChannel", 2, Seq(1, 10), Cat({0x04, 0xFF, 0x0B, 0xC2}, Seq(1, 10))},
        DispatchCase{"VendorChannelEmpty", 2, {}, {0x04, 0xFF, 0x01, 0xC2}},
        DispatchCase{"UnroutedChannel", 3, {0x01}, {}},
        DispatchCase{"LinkEstablishmentChannel", 1, {0xDA, 0xDC, 0xED, 0xED}, {}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(DeliveryTest, NothingIsDeliveredWhilePortIsNotRunning) {
  // Set after SetUp has opened the port. Both the ordinary and the SCO route must drop their
  // packet, and TearDown checks that both were released.
  portState.portRunning = 0;
  DispatchReceived(Received(5, {0x0E}));
  scoPacket = Received(7, Seq(0, 10));
  DispatchReceived(scoPacket);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_TRUE(scoCalls.empty());
}

struct ScoCase {
  const char* name;
  size_t payload;  // SCO header (3 bytes) included
  bool called;
  int32_t count;
};
void PrintTo(const ScoCase& c, std::ostream* os) {
  *os << c.name;
}

class ScoTest : public DeliveryTest, public ::testing::WithParamInterface<ScoCase> {};

// The count handed up is the payload less its 3-byte header: 51 bytes give 48, and exactly 3 give
// a call with count 0. A payload of 2 or 0 bytes cannot hold the header, so no call is made.
TEST_P(ScoTest, DataAfterScoHeaderReachesScoCallback) {
  const ScoCase& c = GetParam();
  const std::vector<uint8_t> payload = Seq(0x10, c.payload);
  scoPacket = Received(7, payload);
  DispatchReceived(scoPacket);  // released by the delivery once the callback has returned
  EXPECT_TRUE(Deliveries().empty());
  ASSERT_EQ(scoCalls.size(), c.called ? 1u : 0u);
  // Must come before the checks below: there is no call to index, and begin() + 3 would lie past
  // the end of a shorter payload.
  if (!c.called) return;
  EXPECT_EQ(scoCalls[0].count, c.count);
  EXPECT_EQ(scoCalls[0].data, std::vector<uint8_t>(payload.begin() + 3, payload.end()));
  EXPECT_EQ(scoCalls[0].baseToType, 4);
}

INSTANTIATE_TEST_SUITE_P(Link, ScoTest,
                         ::testing::Values(ScoCase{"FortyEightBytes", 3 + 48, true, 48},
                                           ScoCase{"HeaderOnly", 3, true, 0},
                                           ScoCase{"ShorterThanHeader", 2, false, 0},
                                           ScoCase{"Empty", 0, false, 0}),
                         [](const ::testing::TestParamInfo<ScoCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DeliveryTest, ScoWithoutScoCallbackIsReleased) {
  // Nobody is left to take the data, so the packet must be neither rerouted to AddRcvData nor
  // leaked; the second part is checked in TearDown.
  RcvScoDataInd.store(nullptr);
  scoPacket = Received(7, Seq(0, 10));
  DispatchReceived(scoPacket);
  EXPECT_TRUE(Deliveries().empty());
}

struct NoticeCase {
  const char* name;
  int code;
  bool withCallback;
  bool event;        // the in-band link-lost event
  uintptr_t lParam;  // 0: no broadcast
};
void PrintTo(const NoticeCase& c, std::ostream* os) {
  *os << c.name;
}

class NoticeTest : public DeliveryTest, public ::testing::WithParamInterface<NoticeCase> {};

// The code lands above the low 16 bits of lParam: 0 gives 0xEFFE, 1 gives 0x1EFFE, 2 gives
// 0x2EFFE. Only code 0 also produces the event. Without an AddRcvData callback even the broadcast
// is left out.
TEST_P(NoticeTest, InBandEventThenBroadcast) {
  const NoticeCase& c = GetParam();
  if (!c.withCallback) AddRcvData.store(nullptr);
  SendLinkNotice(c.code);
  const std::vector<Delivered> d = Deliveries();
  ASSERT_EQ(d.size(), c.event ? 1u : 0u);
  if (c.event) {
    // The length byte 0x0F covers the 14 characters of text and the terminating zero.
    const std::vector<uint8_t> linkLost = {0x04, 0xFF, 0x0F, 'L', 'i', 'n', 'k', ' ', 'L',
                                           'o',  's',  't',  ':', 'Q', 'E', 'L', '!', 0x00};
    EXPECT_EQ(d[0].bytes, linkLost);
    EXPECT_EQ(d[0].messages, 0u);  // before the broadcast
  }
  const std::vector<sim::Message> messages = sim::Messages();
  ASSERT_EQ(messages.size(), c.lParam ? 1u : 0u);
  if (!c.lParam) return;
  EXPECT_EQ(messages[0].target, 0xFFFFu);
  EXPECT_EQ(messages[0].message, 0x500u);
  EXPECT_EQ(messages[0].wParam, 0x110u);
  EXPECT_EQ(messages[0].lParam, c.lParam);
}

INSTANTIATE_TEST_SUITE_P(Link, NoticeTest,
                         ::testing::Values(NoticeCase{"Lost", 0, true, true, 0xEFFE},
                                           NoticeCase{"Restored", 1, true, false, 0x1EFFE},
                                           NoticeCase{"Failed", 2, true, false, 0x2EFFE},
                                           NoticeCase{"BacklogFull", 3, true, false, 0x3EFFE},
                                           NoticeCase{"UnknownCode", 4, true, false, 0},
                                           NoticeCase{"NoCallbackLost", 0, false, false, 0},
                                           NoticeCase{"NoCallbackFailed", 2, false, false, 0}),
                         [](const ::testing::TestParamInfo<NoticeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace linktest
