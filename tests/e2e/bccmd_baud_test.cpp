// The baud-rate change over BCCMD through the real library on a pty: the rate key set over
// channel 2, the new rate handed to the library, the warm reset that restarts the link on the
// new rate; and what happens when one side does not follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "bccmd_client.h"
#include "e2e_fixture.h"
#include "hci.h"
#include "peer_rate.h"
#include "ps_bccmd_handler.h"

namespace e2e {
namespace {

using bcsp_tools::BccmdExchange;
using bcsp_tools::PsBccmdHandler;
namespace bccmd = bcsp_tools::bccmd;

// The time a warm reset may take: 500 ms pause, the chip's second of silence, a round trip.
constexpr milliseconds kSwitchWait{15'000};

class BccmdBaudTest : public E2eTest {
 protected:
  // The chip paced at `chipBaud` and checking the host's rate; the host opening at `hostBaud`.
  void StartChip(uint32_t chipBaud) {
    bcsp_tools::EmulatorConfig config;
    config.baud = chipBaud;
    config.checkPeerRate = true;
    emulator_ = std::make_unique<bcsp_tools::ControllerEmulator>(config, nullptr, &handler_);
    ASSERT_TRUE(emulator_->Start(pty_.master));
  }
  static void HostRate(uint32_t baud) {
    const CommSettings settings{baud, 8, 0, 0, 0};
    ASSERT_NE(SetDefaultCommSettings(&settings), nullptr);
  }

  // A BCCMD request through the library and its answer, matched by sequence number.
  BccmdExchange Send(const bccmd::Pdu& request) {
    const Bytes packet = bcsp_tools::BccmdHostPacket(request);
    if (SendHostPacket(packet) != static_cast<int32_t>(packet.size())) {
      return {std::nullopt, "not sent"};
    }
    auto answer = host().TakePacket(
        [&](const HostPacket& p) { return bcsp_tools::AnswerSeq(p.bytes) == request.seq; },
        kAnswerWait);
    if (!answer) return {std::nullopt, "no answer"};
    BccmdExchange x;
    x.answer = bcsp_tools::ReadAnswer(answer->bytes, request.seq, request.varId, &x.error);
    return x;
  }
  bcsp_tools::BccmdTransport Transport() {
    return [this](const bccmd::Pdu& r) { return Send(r); };
  }
  std::optional<uint16_t> BuildId() {
    BccmdExchange x = Send({bccmd::GETREQ, seq_++, bccmd::VARID_BUILDID, 0, {}});
    if (!x.answer || x.answer->status != bccmd::STATUS_OK) return std::nullopt;
    return x.answer->value.at(0);
  }
  // The warm reset: SendDataToInt returns once the link is back (its length), or 0.
  int32_t WarmReset() {
    const Bytes packet =
        bcsp_tools::BccmdHostPacket({bccmd::SETREQ, seq_++, bccmd::VARID_WARM_RESET, 0, {}});
    return SendHostPacket(packet) == static_cast<int32_t>(packet.size());
  }
  // The rate the emulator's line is paced at, read on its own thread.
  uint32_t ChipPace() {
    auto rate = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> got = rate->get_future();
    emulator().Post(
        [rate](bcsp_tools::FaultLine& line, bcsp_tools::EmuTime) { rate->set_value(line.Baud()); });
    return got.wait_for(kAnswerWait) == std::future_status::ready ? got.get() : 0;
  }
  // The switch as `bcsp bccmd baud` makes it.
  void SwitchTo(uint32_t rate) {
    bcsp_tools::PsReply set = bcsp_tools::PsSet(Transport(), &seq_, bccmd::PSKEY_UART_BAUDRATE,
                                                bccmd::STORE_RAM, {bccmd::BaudToPs(rate)});
    ASSERT_EQ(set.error, "");
    ASSERT_EQ(set.status, bccmd::STATUS_OK) << bccmd::StatusName(set.status);
    ASSERT_NO_FATAL_FAILURE(HostRate(rate));
    ASSERT_EQ(WarmReset(), 1) << "the link did not come back at " << rate;
  }

  PsBccmdHandler handler_{bcsp_tools::PsStore(*bcsp_tools::FindPsChip("bc4"))};
  uint16_t seq_ = 1;
};

TEST_F(BccmdBaudTest, SwitchesTo921600AndBackWithTheLinkUpAtEachRate) {
  ASSERT_NO_FATAL_FAILURE(StartChip(115200));
  ASSERT_NO_FATAL_FAILURE(HostRate(115200));
  ASSERT_NO_FATAL_FAILURE(OpenLink());
  ASSERT_EQ(BuildId(), 0x0C5C);
  for (uint32_t rate : {921600u, 115200u}) {
    SCOPED_TRACE(rate);
    ASSERT_NO_FATAL_FAILURE(SwitchTo(rate));
    EXPECT_EQ(bcsp_tools::PeerLineRate(pty_.master), rate) << "the library's port";
    EXPECT_EQ(ChipPace(), rate) << "the emulator's line";
    // Both kinds of traffic are answered at the new rate.
    EXPECT_EQ(BuildId(), 0x0C5C);
    auto answer = Transact(bcsp_tools::OP_READ_BD_ADDR);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes.size(), 13u);
  }
  EXPECT_EQ(emulator().Stats().restarts, 2u);
  // A restart on request is no lost link: neither the event nor a notice reached the host.
  EXPECT_TRUE(host().Packets([](const HostPacket& p) { return IsLinkLostEvent(p.bytes); }).empty());
  EXPECT_TRUE(host().Notices().empty());
}

TEST_F(BccmdBaudTest, ARateTheChipRefusesChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartChip(115200));
  ASSERT_NO_FATAL_FAILURE(HostRate(115200));
  ASSERT_NO_FATAL_FAILURE(OpenLink());
  bcsp_tools::PsReply set = bcsp_tools::PsSet(Transport(), &seq_, bccmd::PSKEY_UART_BAUDRATE,
                                              bccmd::STORE_RAM, {bccmd::BaudToPs(3'000'000)});
  ASSERT_EQ(set.error, "");
  EXPECT_EQ(set.status, bccmd::STATUS_BAD_REQ);
  bcsp_tools::PsReply key =
      bcsp_tools::PsGet(Transport(), &seq_, bccmd::PSKEY_UART_BAUDRATE, bccmd::STORE_DEFAULT);
  EXPECT_THAT(key.words, ::testing::ElementsAre(0x01D8)) << "still 115200";
  EXPECT_EQ(BuildId(), 0x0C5C);
  EXPECT_EQ(emulator().Stats().restarts, 0u);
}

TEST_F(BccmdBaudTest, ALibraryRateTheChipDoesNotFollowLeavesTheLinkDown) {
  ASSERT_NO_FATAL_FAILURE(StartChip(115200));
  ASSERT_NO_FATAL_FAILURE(HostRate(115200));
  ASSERT_NO_FATAL_FAILURE(OpenLink());
  // The library moves to 921600 at the warm reset; the chip's rate key still says 115200.
  ASSERT_NO_FATAL_FAILURE(HostRate(921600));
  EXPECT_EQ(WarmReset(), 0) << "reported as not back";
  EXPECT_EQ(bcsp_tools::PeerLineRate(pty_.master), 921600u);
  EXPECT_EQ(ChipPace(), 115200u);
  EXPECT_EQ(SendHostPacket(HciCommand(bcsp_tools::OP_READ_BD_ADDR)), 0) << "the link is down";
}

TEST_F(BccmdBaudTest, WarmResetKeepsRamKeysAColdOneDropsThem) {
  ASSERT_NO_FATAL_FAILURE(StartChip(115200));
  ASSERT_NO_FATAL_FAILURE(HostRate(115200));
  ASSERT_NO_FATAL_FAILURE(OpenLink());
  auto ramKey = [this] { return bcsp_tools::PsGet(Transport(), &seq_, 0x0100, bccmd::STORE_RAM); };
  ASSERT_EQ(bcsp_tools::PsSet(Transport(), &seq_, 0x0100, bccmd::STORE_RAM, {0x1234}).status,
            bccmd::STATUS_OK);
  ASSERT_EQ(WarmReset(), 1);
  EXPECT_THAT(ramKey().words, ::testing::ElementsAre(0x1234));

  // The library does not restart for a cold reset: it sees the chip's new SYNC as a lost
  // link, and sets it up again itself.
  const Bytes cold =
      bcsp_tools::BccmdHostPacket({bccmd::SETREQ, seq_++, bccmd::VARID_COLD_RESET, 0, {}});
  ASSERT_EQ(SendHostPacket(cold), static_cast<int32_t>(cold.size()));
  ASSERT_TRUE(host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_RESTORED, kSwitchWait));
  EXPECT_TRUE(host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_LOST, milliseconds(0)));
  EXPECT_EQ(ramKey().status, bccmd::STATUS_NO_VALUE);
  EXPECT_EQ(emulator().Stats().restarts, 2u);
}

// Both directions cross the wrong rate here (uart_line has the bit-level cases each way).
TEST_F(BccmdBaudTest, MismatchedRatesGarbleAndTheLinkNeverComesUp) {
  ASSERT_NO_FATAL_FAILURE(StartChip(115200));
  ASSERT_NO_FATAL_FAILURE(HostRate(921600));
  host().Install();
  std::string name = pty_.slavePath;
  EXPECT_EQ(OpenCommPort(name.data()), 0u);
  const bcsp_tools::EmulatorStats s = emulator().Stats();
  EXPECT_GT(s.bytesRead, 0u) << "the host did send";
  EXPECT_EQ(s.framesReceived, 0u) << "no frame survived the wrong rate";
  EXPECT_EQ(s.linkUps, 0u);
}

}  // namespace
}  // namespace e2e
