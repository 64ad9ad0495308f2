// Downward routing of host packets: channel and service per type byte, the local HCI_Reset
// answer, the vendor tunnel, refusals, and the warm-reset restart.
#include <optional>

#include "codec/packet.h"
#include "host_fixture.h"
#include "link/link_layer.h"
#include "port/settings.h"

namespace hosttest {
namespace {

using testkit::Frame;
using testkit::LeMsg;

struct ExpectedFrame {
  uint8_t channel;
  bool reliable;
  Bytes payload;
};

struct RouteCase {
  const char* name;
  Bytes packet;
  bool callback;  // an AddRcvData callback is registered
  bool linkUp;    // false: the port was opened and closed again, so the link is down
  int32_t result;
  bool localAnswer;  // the callback got the reset answer on the calling thread
  std::optional<ExpectedFrame> frame;
  bool restart = false;    // a warm-reset request: the link layer restarts
  int failAllocation = 0;  // the n-th allocation of the sending thread fails (0: none)
};

Bytes Repeat(Bytes head, size_t total, uint8_t fill = 0x5A) {
  head.resize(total, fill);
  return head;
}
Bytes Tail(const Bytes& bytes, size_t from) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end());
}

const Bytes kReset = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetAnswer = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
// Payload bytes 6 and 7 are 02 40 (bytes 7 and 8 counting the type byte).
const Bytes kWarmResetType12 = {0x0C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02, 0x40};
const Bytes kWarmResetTunnel = {0x01, 0x00, 0xFC, 0x09, 0xC2, 0x01, 0x02,
                                0x03, 0x04, 0x05, 0x06, 0x02, 0x40};
const Bytes kAclMaxPayload = Repeat({0x02, 0x01, 0x00}, 4096);  // payload 4095
const Bytes kAclOverlong = Repeat({0x02, 0x01, 0x00}, 4097);    // payload 4096
const Bytes kTunnelOverlong = Repeat({0x01, 0x00, 0xFC, 0xFF, 0xC2}, 4101);

const RouteCase kRouteCases[] = {
    // Types without a route: accepted, nothing posted.
    {"EventTypeIsNotSent", kResetAnswer, false, true, 7, false, std::nullopt},
    {"TypeZeroIsNotSent", {0x00, 0x01, 0x02}, false, true, 3, false, std::nullopt},
    {"Type13IsNotSent", {0x0D, 0xAA}, false, true, 2, false, std::nullopt},
    // HCI_Reset.
    {"ResetAnsweredLocally", kReset, true, true, 4, true, std::nullopt},
    {"ResetAnsweredLocallyWhileLinkDown", kReset, true, false, 4, true, std::nullopt},
    {"ResetWithoutCallbackGoesToChannel5", kReset, false, true, 4, false,
     ExpectedFrame{5, true, {0x03, 0x0C, 0x00}}},
    {"ResetWithoutCallbackRefusedWhileLinkDown", kReset, false, false, 0, false, std::nullopt},
    {"ResetWithParameterIsAnOrdinaryCommand",
     {0x01, 0x03, 0x0C, 0x01, 0xAA},
     true,
     true,
     5,
     false,
     ExpectedFrame{5, true, {0x03, 0x0C, 0x01, 0xAA}}},
    {"ResetAnswerWithoutMemoryGoesToController", kReset, true, true, 4, false,
     ExpectedFrame{5, true, {0x03, 0x0C, 0x00}}, false, 1},
    // Ordinary traffic.
    {"CommandOnChannel5",
     {0x01, 0x01, 0x10, 0x00},
     false,
     true,
     4,
     false,
     ExpectedFrame{5, true, {0x01, 0x10, 0x00}}},
    {"AclOnChannel6",
     {0x02, 0x01, 0x00, 0x02, 0x00, 0xAA, 0xBB},
     false,
     true,
     7,
     false,
     ExpectedFrame{6, true, {0x01, 0x00, 0x02, 0x00, 0xAA, 0xBB}}},
    {"AclRefusedWhileLinkDown",
     {0x02, 0x01, 0x00, 0x00, 0x00},
     false,
     false,
     0,
     false,
     std::nullopt},
    {"AclWithoutMemoryIsNotSent",
     {0x02, 0x01, 0x00, 0x00, 0x00},
     false,
     true,
     0,
     false,
     std::nullopt,
     false,
     1},
    {"ScoUnreliableOnChannel7",
     {0x03, 0x01, 0x00, 0x02, 0xAA, 0xBB},
     false,
     true,
     6,
     false,
     ExpectedFrame{7, false, {0x01, 0x00, 0x02, 0xAA, 0xBB}}},
    {"Type12OnChannel2",
     {0x0C, 0x01, 0x02, 0x03},
     false,
     true,
     4,
     false,
     ExpectedFrame{2, true, {0x01, 0x02, 0x03}}},
    // The vendor tunnel: channel = descriptor AND 0x3F, unreliable only for 7.
    {"TunnelDescriptorC2ReliableChannel2",
     {0x01, 0x00, 0xFC, 0x05, 0xC2, 0x11, 0x22, 0x33, 0x44},
     false,
     true,
     9,
     false,
     ExpectedFrame{2, true, {0x11, 0x22, 0x33, 0x44}}},
    {"TunnelDescriptor47UnreliableChannel7",
     {0x01, 0x00, 0xFC, 0x03, 0x47, 0xAA, 0xBB},
     false,
     true,
     7,
     false,
     ExpectedFrame{7, false, {0xAA, 0xBB}}},
    {"TunnelDescriptor57ReliableHeaderChannel7",
     {0x01, 0x00, 0xFC, 0x03, 0x57, 0xAA, 0xBB},
     false,
     true,
     7,
     false,
     ExpectedFrame{7, true, {0xAA, 0xBB}}},
    {"TunnelRefusedWhileLinkDown",
     {0x01, 0x00, 0xFC, 0x02, 0xC2, 0xAA},
     false,
     false,
     0,
     false,
     std::nullopt},
    // Warm-reset requests, and the same bytes where they mean nothing.
    {"WarmResetByType12", kWarmResetType12, false, true, 9, false,
     ExpectedFrame{2, true, Tail(kWarmResetType12, 1)}, true},
    {"WarmResetThroughTunnel", kWarmResetTunnel, false, true, 13, false,
     ExpectedFrame{2, true, Tail(kWarmResetTunnel, 5)}, true},
    {"Type12WithoutBothBytesIsNoWarmReset",
     {0x0C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02},
     false,
     true,
     8,
     false,
     ExpectedFrame{2, true, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02}}},
    {"WarmResetBytesInAclAreData",
     {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02, 0x40},
     false,
     true,
     9,
     false,
     ExpectedFrame{6, true, Tail(kWarmResetType12, 1)}},
    {"WarmResetBytesInCommandAreData",
     {0x01, 0x01, 0x10, 0x03, 0x04, 0x05, 0x06, 0x02, 0x40},
     false,
     true,
     9,
     false,
     ExpectedFrame{5, true, {0x01, 0x10, 0x03, 0x04, 0x05, 0x06, 0x02, 0x40}}},
    // Too short for the bytes the route reads.
    {"EmptyPacketRefused", {}, true, true, 0, false, std::nullopt},
    {"CommandTypeByteOnlyRefused", {0x01}, true, true, 0, false, std::nullopt},
    {"ThreeByteCommandRefused", {0x01, 0x03, 0x0C}, true, true, 0, false, std::nullopt},
    {"TunnelWithoutDescriptorRefused",
     {0x01, 0x00, 0xFC, 0x05},
     true,
     true,
     0,
     false,
     std::nullopt},
    // The 12-bit payload length.
    {"AclWith4095BytePayloadSent", kAclMaxPayload, false, true, 4096, false,
     ExpectedFrame{6, true, Tail(kAclMaxPayload, 1)}},
    {"AclWith4096BytePayloadRefused", kAclOverlong, false, true, 0, false, std::nullopt},
    {"TunnelWith4096BytePayloadRefused", kTunnelOverlong, false, true, 0, false, std::nullopt},
};

// Test names carry the case's name instead of its bytes.
void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.name;
}

class RouteTest : public LinkedPortTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, RoutesHostPacket) {
  const RouteCase& c = GetParam();
  OpenLinked();
  if (!c.linkUp) {
    CloseCommPort(0);
    ASSERT_NE(linkLayer.linkDown.load(), 0);
    peer()->ClearFrames();
  }
  if (c.callback) RegisterAddRcvData(RecordPacket);
  const PacketPtr packet = MakeHostPacket(c.packet);
  if (c.failAllocation != 0) FailThisThreadsAllocations(c.failAllocation);

  const uint64_t sentAt = sim::Now();
  EXPECT_EQ(SendDataToInt(packet.get()), c.result);
  sim::SetAllocFailure(nullptr);
  const uint64_t returnedAt = sim::Now();
  const std::vector<Delivery> answered = recorder.Packets();
  sim::RunFor(100);

  if (c.localAnswer) {
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].bytes, kResetAnswer);
    EXPECT_EQ(answered[0].offset, 0);
    EXPECT_EQ(answered[0].handle, portState.portHandle.load());
    EXPECT_EQ(answered[0].thread, std::this_thread::get_id());
  } else {
    EXPECT_TRUE(recorder.Packets().empty());
  }

  const std::vector<Frame> data = peer()->DataFrames();
  if (c.frame) {
    ASSERT_EQ(data.size(), 1u) << (data.empty() ? "" : data.back().Describe());
    EXPECT_EQ(data[0].channel, c.frame->channel);
    EXPECT_EQ(data[0].reliable, c.frame->reliable);
    EXPECT_EQ(data[0].payloadLength, c.frame->payload.size());
    EXPECT_EQ(data[0].payload, c.frame->payload);
    EXPECT_TRUE(data[0].checksumOk && data[0].lengthOk) << data[0].Describe();
    EXPECT_EQ(data[0].time, sentAt);
  } else {
    EXPECT_TRUE(data.empty()) << data[0].Describe();
  }

  const std::vector<Frame> syncs =
      peer()->FramesMatching([](const Frame& f) { return f.IsLe(LeMsg::Sync); });
  if (c.restart) {
    // 500 ms pause, then a new link engine that starts with SYNC and is answered at once.
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ(syncs[0].time, sentAt + 500);
    EXPECT_EQ(returnedAt, sentAt + 500);
    EXPECT_EQ(linkLayer.linkDown.load(), 0);
  } else {
    EXPECT_TRUE(syncs.empty()) << syncs[0].Describe();
    EXPECT_EQ(returnedAt, sentAt);
  }
}

INSTANTIATE_TEST_SUITE_P(Host, RouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const ::testing::TestParamInfo<RouteCase>& info) {
                           return std::string(info.param.name);
                         });

class SendOnChannelTest : public LinkedPortTest {};

// Only the unreliable service is chosen by the whole channel value; the header keeps 4 bits.
TEST_F(SendOnChannelTest, BuildsTheOutgoingPacketShape) {
  OpenLinked();
  EXPECT_EQ(SendOnChannel(23, MakeHostPacket({0x99, 0x01, 0x02}).get()), 1);
  EXPECT_EQ(SendOnChannel(5, MakeHostPacket({0x99}).get()), 1);  // empty payload
  EXPECT_EQ(SendOnChannel(5, nullptr), 0);
  sim::RunFor(100);
  const std::vector<Frame> data = peer()->DataFrames();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].channel, 7);
  EXPECT_TRUE(data[0].reliable);
  EXPECT_FALSE(data[0].crcPresent);
  EXPECT_EQ(data[0].payload, (Bytes{0x01, 0x02}));
  EXPECT_EQ(data[1].channel, 5);
  EXPECT_EQ(data[1].payloadLength, 0);
}

class WarmResetTest : public LinkedPortTest {};

// A record handed over while the port runs changes only the baud rate at the warm reset.
TEST_F(WarmResetTest, PutsPendingBaudRateOntoRunningPort) {
  OpenLinked();
  const SerialLineState before = sim::LineState();
  ASSERT_EQ(before.baudRate, DEFAULT_BAUD_RATE);
  const CommSettings next{115200, 7, 2, 2, 0};
  ASSERT_NE(SetDefaultCommSettings(&next), nullptr);

  EXPECT_EQ(Send(kWarmResetType12), 9);

  const SerialLineState after = sim::LineState();
  EXPECT_EQ(after.baudRate, 115200u);
  EXPECT_EQ(after.byteSize, before.byteSize);
  EXPECT_EQ(after.parity, before.parity);
  EXPECT_EQ(after.stopBits, before.stopBits);
  EXPECT_EQ(after.parityCheck, before.parityCheck);
  EXPECT_EQ(portState.pendingSettings, nullptr);
  EXPECT_EQ(portState.currentSettings.baudRate, 115200u);
}

TEST_F(WarmResetTest, WithoutPendingRecordLeavesLineAlone) {
  OpenLinked();
  const PlatSerial port = portState.portHandle.load();
  const PlatThread rx = portState.rxThread;
  // A restart that closed and reopened the device would find it busy and lose the link.
  sim::SetDeviceBusy(L"COM1", true);
  EXPECT_EQ(Send(kWarmResetType12), 9);
  EXPECT_EQ(sim::LineState().baudRate, DEFAULT_BAUD_RATE);
  EXPECT_EQ(portState.currentSettings.baudRate, DEFAULT_BAUD_RATE);
  EXPECT_TRUE(sim::DeviceOpen());
  EXPECT_EQ(portState.portHandle.load(), port);
  EXPECT_EQ(portState.rxThread, rx);
  EXPECT_EQ(portState.portRunning.load(), 1);
}

TEST_F(WarmResetTest, ReturnsZeroWhenLinkDoesNotComeBack) {
  OpenLinked();
  peer()->SetAuto({false, false, true});  // the controller no longer answers SYNC
  const uint64_t sentAt = sim::Now();
  EXPECT_EQ(Send(kWarmResetType12), 0);
  EXPECT_EQ(sim::Now(), sentAt + 500 + WAIT_FOR_LINK_MS);
  EXPECT_NE(linkLayer.linkDown.load(), 0);
  // The link engine still runs and keeps trying.
  const size_t syncsBefore =
      peer()->FramesMatching([](const Frame& f) { return f.IsLe(LeMsg::Sync); }).size();
  sim::RunFor(1000);
  EXPECT_GT(peer()->FramesMatching([](const Frame& f) { return f.IsLe(LeMsg::Sync); }).size(),
            syncsBefore);
}

// Before any open there is no link engine to restart; starting one would leave it running
// with no port to close.
TEST(WarmResetWithoutPort, IsRefusedAndStartsNothing) {
  EXPECT_EQ(CheckWarmReset(kWarmResetType12.data(), static_cast<uint32_t>(kWarmResetType12.size())),
            0);
  EXPECT_EQ(sim::LiveThreads(), 0u);
  EXPECT_EQ(CheckWarmReset(kWarmResetType12.data(), 8), 1);  // too short: no request
  EXPECT_EQ(CheckWarmReset(nullptr, 0), 1);
}

}  // namespace
}  // namespace hosttest
