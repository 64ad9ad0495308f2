// The line trace of `--trace`: the library's frame tap on a scripted exchange, turned into
// lines by the program's FrameTrace, on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bcsp/bcsp.h"
#include "fixtures/sim/sim_peer.h"
#include "platform/sim/sim.h"
#include "trace.h"

namespace bcsp_tools {
namespace {

struct TraceLines {
  std::mutex lock;
  FrameTrace trace;
  std::vector<std::string> lines;
};

void Collect(void* context, int32_t direction, const uint8_t* frame, uint32_t length,
             int32_t status) {
  auto* t = static_cast<TraceLines*>(context);
  std::lock_guard<std::mutex> guard(t->lock);
  t->lines.push_back(t->trace.Line(static_cast<double>(sim::Now()), direction == BCSP_TAP_RECEIVED,
                                   frame, length, status));
}

uintptr_t Open(const char* name) {
  std::string copy = name;
  return OpenCommPort(copy.data());
}

int32_t Drop(uintptr_t, PacketBuffer* packet) {
  free(packet);
  return 0;
}

// Establishment, a command that the controller leaves unacknowledged until it has been sent
// again, its answer with a CRC, a damaged frame and the acknowledgements.
TEST(LineTrace, ScriptedExchangeLineByLine) {
  sim::AddDevice(L"COM1");
  testkit::SimPeer peer(testkit::SimPeer::Mode::Line);
  peer->SetAuto({true, true, false});
  TraceLines trace;
  EXPECT_EQ(BcspSetFrameTap(&Collect, &trace), nullptr);
  RegisterAddRcvData(&Drop);
  ASSERT_NE(Open("COM1"), 0u);
  sim::RunFor(1000);

  const uint8_t command[] = {0x01, 0x09, 0x10, 0x00};
  auto* packet = static_cast<PacketBuffer*>(malloc(sizeof(PacketBuffer) + sizeof command));
  packet->length = sizeof command;
  packet->offset = 0;
  memcpy(packet->storage, command, sizeof command);
  ASSERT_EQ(SendDataToInt(packet), 4);
  free(packet);
  sim::RunFor(600);  // one retransmission after 500 ms
  peer->Send(5, {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00}, true, 0,
             1, true);
  sim::RunFor(50);  // the acknowledgement goes out before the damaged frame comes in
  std::vector<uint8_t> damaged = testkit::BuildFrame(5, {0x0E, 0x00}, true, 1, 1);
  damaged[4] ^= 0xFF;  // header checksum byte (after the opening 0xC0)
  peer->SendRaw(damaged);
  sim::RunFor(50);
  CloseCommPort(0);
  BcspSetFrameTap(nullptr, nullptr);

  const std::vector<std::string> expected{
      "[    0.000 ms] < unrel seq 0 ack 0 ch 1 le     len    4 crc none  SYNC",
      "[    0.000 ms] > unrel seq 0 ack 0 ch 1 le     len    4 crc none  SYNC-RESP",
      "[    0.000 ms] < unrel seq 0 ack 0 ch 1 le     len    4 crc none  CONF",
      "[    0.000 ms] > unrel seq 0 ack 0 ch 1 le     len    4 crc none  CONF-RESP",
      "[ 1000.000 ms] < rel   seq 0 ack 0 ch 5 hci    len    3 crc none  Read BD ADDR "
      "(0x04|0x0009) plen 0",
      "[ 1500.000 ms] < rel   seq 0 ack 0 ch 5 hci    len    3 crc none  retransmission",
      "[ 1600.000 ms] > rel   seq 0 ack 1 ch 5 hci    len   12 crc ok  Command Complete (0x0e) "
      "plen 10: Read BD ADDR (0x04|0x0009) ncmd 1, status 0x00 (Success)\n"
      "                 BD_ADDR 00:02:5B:0E:A5:17",
      "[ 1600.000 ms] < unrel seq 0 ack 1 ch 0 ack    len    0 crc none  ack-only",
      "[ 1650.000 ms] > rel   seq 1 ack 1 ch 5 hci    len    2 crc none BAD-HEADER-CHECKSUM",
      // The HCI_Reset that the close sends: a new frame, not a retransmission.
      "[ 1700.000 ms] < rel   seq 1 ack 1 ch 5 hci    len    3 crc none  Reset (0x03|0x0003) "
      "plen 0",
  };
  std::lock_guard<std::mutex> guard(trace.lock);
  ASSERT_EQ(trace.lines.size(), expected.size()) << ::testing::PrintToString(trace.lines);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(trace.lines[i], expected[i]) << "line " << i;
}

// What the lines say about frames the exchange above does not produce.
TEST(FrameTrace, MarksEachKindOfFrame) {
  struct Case {
    bool received;
    std::vector<uint8_t> frame;
    int32_t status;
    const char* expected;
  } cases[] = {
      {true,
       {0x40, 0x00, 0x00, 0xBF, 0x12, 0x34},
       BCSP_TAP_BAD_CRC,
       "[    0.000 ms] > unrel seq 0 ack 0 ch 0 ack    len    0 crc bad BAD-CRC"},
      {true,
       {0x00, 0x41},
       BCSP_TAP_BAD_LENGTH,
       "[    0.000 ms] > short frame of 2 bytes BAD-LENGTH"},
      {false,
       {0x00, 0x07, 0x00, 0xF8},
       BCSP_TAP_OK,
       "[    0.000 ms] < unrel seq 0 ack 0 ch 7 sco    len    0 crc none  malformed SCO packet "},
      {false,
       {0x00, 0x37, 0x00, 0xC8, 0x2A, 0x00, 0x00},
       BCSP_TAP_OK,
       "[    0.000 ms] < unrel seq 0 ack 0 ch 7 sco    len    3 crc none  SCO handle 0x002A "
       "flags 0x0 dlen 0"},
      // A controller's name is escaped: its ESC and BEL never reach the terminal.
      {true,
       {0x80, 0xF5, 0x00, 0x8A, 0x07, 0x0D, 0x00, 1, 2, 3, 4, 5, 6, 'n', 0x1B, '[', '2', 'J', 0x07},
       BCSP_TAP_OK,
       "[    0.000 ms] > rel   seq 0 ack 0 ch 5 hci    len   15 crc none  Remote Name Request "
       "Complete (0x07) plen 13\n"
       "                 status 0x00 (Success)\n"
       "                 address 06:05:04:03:02:01\n"
       "                 remote name \"n\\x1b[2J\\x07\""},
      {true,
       {0x80, 0x66, 0x00, 0x19, 0x2A, 0x20, 0x02, 0x00, 0x1B, 0x07},
       BCSP_TAP_OK,
       "[    0.000 ms] > rel   seq 0 ack 0 ch 6 acl    len    6 crc none  ACL handle 0x002A "
       "flags 0x2 dlen 2\n"
       "                 data 1B 07"},
      // Channel 1 with another payload is not a link-establishment message.
      {false,
       {0x00, 0x41, 0x00, 0xBE, 1, 2, 3, 4},
       BCSP_TAP_OK,
       "[    0.000 ms] < unrel seq 0 ack 0 ch 1 le     len    4 crc none"},
  };
  for (const Case& c : cases) {
    FrameTrace trace;
    EXPECT_EQ(
        trace.Line(0, c.received, c.frame.data(), static_cast<uint32_t>(c.frame.size()), c.status),
        c.expected);
  }
}

// The same seq with other content is a new frame (the sequence wrapped after an ack); the
// same content again after its acknowledgement is new too.
TEST(FrameTrace, RetransmissionOnlyWhileUnacknowledged) {
  FrameTrace trace;
  const std::vector<uint8_t> first{0x80, 0x15, 0x00, 0x6A, 0xAA};  // rel seq 0, 1 byte
  const std::vector<uint8_t> other{0x80, 0x15, 0x00, 0x6A, 0xBB};
  const std::vector<uint8_t> ack1{0x08, 0x00, 0x00, 0xF7};  // ack-only, ack 1
  auto line = [&](bool received, const std::vector<uint8_t>& f) {
    return trace.Line(0, received, f.data(), static_cast<uint32_t>(f.size()), BCSP_TAP_OK);
  };
  EXPECT_THAT(line(false, first), ::testing::Not(::testing::HasSubstr("retransmission")));
  EXPECT_THAT(line(false, first), ::testing::HasSubstr("retransmission"));
  EXPECT_THAT(line(false, other), ::testing::Not(::testing::HasSubstr("retransmission")));
  EXPECT_THAT(line(true, ack1), ::testing::HasSubstr("ack-only"));
  EXPECT_THAT(line(false, first), ::testing::Not(::testing::HasSubstr("retransmission")));
  // A frame the controller repeats is marked as well.
  EXPECT_THAT(line(true, first), ::testing::Not(::testing::HasSubstr("retransmission")));
  EXPECT_THAT(line(true, first), ::testing::HasSubstr("retransmission"));
}

}  // namespace
}  // namespace bcsp_tools
