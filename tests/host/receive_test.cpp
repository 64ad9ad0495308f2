// Upward: packets the controller sends reach the host's callbacks as host packets.
#include "host_fixture.h"
#include "link/link_layer.h"

namespace hosttest {
namespace {

class ReceiveTest : public LinkedPortTest {
 protected:
  void SetUp() override {
    LinkedPortTest::SetUp();
    RegisterAddRcvData(RecordPacket);
    RegisterRcvScoDataInd(RecordSco);
    OpenLinked();
  }
};

TEST_F(ReceiveTest, Channel2PacketArrivesAsVendorEvent) {
  const Bytes payload = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  peer()->SendReliableNext(2, payload);
  sim::RunFor(100);

  const std::vector<Delivery> got = recorder.Packets();
  ASSERT_EQ(got.size(), 1u);
  Bytes expected = {0x04, 0xFF, 0x0B, 0xC2};
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(got[0].bytes, expected);
  EXPECT_EQ(got[0].handle, handle_);
}

TEST_F(ReceiveTest, ScoDataReachScoCallbackPastTheirHeader) {
  Bytes payload = {0x01, 0x00, 0x30};  // SCO header: handle, 48 data bytes
  for (uint8_t i = 0; i < 48; ++i)
    payload.push_back(static_cast<uint8_t>(0xA0 + i));
  peer()->Send(7, payload, false, 0, peer()->ExpectedSeq());
  sim::RunFor(100);

  const std::vector<ScoDelivery> got = recorder.Sco();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handle, handle_);
  EXPECT_EQ(got[0].count, 48);
  EXPECT_EQ(got[0].data, Bytes(payload.begin() + 3, payload.end()));
  // The fourth argument lies four bytes before the type byte, which precedes the SCO header.
  EXPECT_EQ(got[0].baseToData, 4 + 1 + 3);
  EXPECT_TRUE(recorder.Packets().empty());
}

TEST_F(ReceiveTest, EventAndAclArriveWithTheirTypeByte) {
  peer()->SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
  peer()->SendReliableNext(6, {0x01, 0x20, 0x01, 0x00, 0x77});
  sim::RunFor(100);

  const std::vector<Delivery> got = recorder.Packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, (Bytes{0x04, 0x0E, 0x04, 0x01, 0x01, 0x10, 0x00}));
  EXPECT_EQ(got[1].bytes, (Bytes{0x02, 0x01, 0x20, 0x01, 0x00, 0x77}));
  EXPECT_NE(got[0].thread, std::this_thread::get_id());  // the FSM thread
}

// Without the Rx thread (which would stop on its own when the port stops running), the
// peer's frames go straight to the decoder, so only delivery looks at portRunning.
TEST(ReceiveWhilePortStopped, NothingIsDeliveredUntilThePortRunsAgain) {
  testkit::SimPeer peer(testkit::SimPeer::Mode::Decoder);
  peer->Cooperate();
  ASSERT_NE(testkit::OpenSimPortForLinkTests(L"COM1"), PLAT_SERIAL_NONE);
  RegisterAddRcvData(RecordPacket);
  InitLinkLayer();
  ASSERT_TRUE(WaitForLink());
  sim::RunFor(1000);

  portState.portRunning.store(0);
  peer->SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
  sim::RunFor(100);
  EXPECT_TRUE(recorder.Packets().empty());
  // The link layer accepted it (and acknowledged it); delivery dropped it.
  EXPECT_FALSE(
      peer->FramesMatching([](const testkit::Frame& f) { return f.IsAckOnly() && f.ack == 1; })
          .empty());

  portState.portRunning.store(1);
  peer->SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
  sim::RunFor(100);
  EXPECT_EQ(recorder.Packets().size(), 1u);

  ShutdownLinkLayer();
  PlatSerialClose(portState.portHandle.load());
}

}  // namespace
}  // namespace hosttest
