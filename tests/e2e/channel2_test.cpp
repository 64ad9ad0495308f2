// Channel 2 end to end: BCCMD-style requests reach the controller by the private type 12 or
// the vendor tunnel, answers come back as vendor-specific events, and a warm-reset request
// restarts the link before SendDataToInt returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "hci.h"

namespace e2e {
namespace {

using ::testing::ElementsAreArray;

// A BCCMD request of `type` (GETREQ 0, SETREQ 2) for `varId`: type, length in words,
// sequence number, variable id, status and a 16-bit value, all little endian. Variable id
// 0x4002 makes payload bytes 6 and 7 read 02 40: the warm reset.
Bytes BccmdRequest(uint16_t type, uint16_t varId) {
  return {
      static_cast<uint8_t>(type & 0xFF),  static_cast<uint8_t>(type >> 8),  0x06, 0x00, 0x01, 0x00,
      static_cast<uint8_t>(varId & 0xFF), static_cast<uint8_t>(varId >> 8), 0x00, 0x00, 0x00, 0x00};
}

enum class Route { Type12, VendorTunnel };

// The host packet that carries `payload` on channel 2 by `route`.
Bytes OnChannel2(Route route, const Bytes& payload) {
  Bytes p;
  if (route == Route::Type12) {
    p = {12};
  } else {
    // Vendor command 0xFC00 whose first parameter is the channel descriptor 0xC2.
    p = {1, 0x00, 0xFC, static_cast<uint8_t>(1 + payload.size()), 0xC2};
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

struct RouteCase {
  const char* name;
  Route route;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.name;
}

class Channel2Test : public E2eTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  }
};

TEST_P(Channel2Test, RequestIsAnsweredAsVendorSpecificEvent) {
  const Bytes request = BccmdRequest(bcsp_tools::BCCMD_GETREQ, bcsp_tools::BCCMD_VARID_BUILDID);
  const Bytes packet = OnChannel2(GetParam().route, request);
  ASSERT_EQ(SendHostPacket(packet), static_cast<int32_t>(packet.size()));
  auto answer = host().TakePacket(
      [](const HostPacket& p) {
        return p.bytes.size() > 3 && p.bytes[0] == 4 && p.bytes[1] == 0xFF;
      },
      kAnswerWait);
  ASSERT_TRUE(answer.has_value());
  // 04 FF, parameter length (payload + descriptor), descriptor C2, then the GETRESP.
  Bytes expected{4, 0xFF, static_cast<uint8_t>(request.size() + 1), 0xC2};
  Bytes reply = request;
  reply[0] = 0x01;  // GETRESP, status OK, the emulator's build id in place of the value
  reply[10] = static_cast<uint8_t>(bcsp_tools::ControllerIdentity{}.buildId & 0xFF);
  reply[11] = static_cast<uint8_t>(bcsp_tools::ControllerIdentity{}.buildId >> 8);
  expected.insert(expected.end(), reply.begin(), reply.end());
  EXPECT_THAT(answer->bytes, ElementsAreArray(expected));
  EXPECT_EQ(emulator().Stats().restarts, 0u);
}

TEST_P(Channel2Test, WarmResetRequestBringsTheLinkBackBeforeSendReturns) {
  const Bytes packet = OnChannel2(
      GetParam().route, BccmdRequest(bcsp_tools::BCCMD_SETREQ, bcsp_tools::BCCMD_VARID_WARM_RESET));
  const auto start = Clock::now();
  // Blocks while the chip reboots (silent for a second here) and the link is set up again.
  EXPECT_EQ(SendHostPacket(packet), static_cast<int32_t>(packet.size()));
  EXPECT_GE(Clock::now() - start, milliseconds(500)) << "the restart waits 500 ms first";
  EXPECT_EQ(emulator().Stats().restarts, 1u) << "the request reached the controller";
  // The link is up again at once: a command goes through and is answered.
  auto answer = Transact(bcsp_tools::OP_READ_BD_ADDR);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->port, handle_);
  // A restart of the link engine is no link loss: neither the event nor a notice.
  EXPECT_TRUE(host().Packets([](const HostPacket& p) { return IsLinkLostEvent(p.bytes); }).empty());
  EXPECT_TRUE(host().Notices().empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, Channel2Test,
                         ::testing::Values(RouteCase{"Type12", Route::Type12},
                                           RouteCase{"VendorTunnel", Route::VendorTunnel}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace e2e
