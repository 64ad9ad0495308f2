// The emulated controller's answers, without a line.
#include "responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hci.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The empty fallback
// keeps events[0] from being read when no event came, so the caller's comparison fails instead.
Bytes Answer1(HciResponder& r, const Bytes& command) {
  auto events = r.Answer(command.data(), command.size());
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? Bytes{} : events[0];
}

struct Case {
  const char* name;
  Bytes command;   // opcode low, opcode high, parameter length, parameters
  Bytes expected;  // the whole event: code, length, parameters
};
// gtest finds this by argument lookup and prints the case name on a failure instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class HciAnswers : public ::testing::TestWithParam<Case> {};

TEST_P(HciAnswers, MatchTheCommand) {
  // A new responder for each case, so nothing written by one command can alter the answer to
  // another.
  HciResponder responder;
  EXPECT_THAT(Answer1(responder, GetParam().command), ElementsAreArray(GetParam().expected));
}

// Known commands get Command Complete (0x0E), refused ones Command Status (0x0F) with status 0x01
// for an unknown opcode or 0x12 for bad parameters. Three cases lead to 0x12: a length of 2 with
// one byte behind it, no length byte at all, and a consistent length of 0 for a command that needs
// a value. The lambda turns each name into part of the test name, so names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Commands, HciAnswers,
    ::testing::Values(
        Case{"Reset", {0x03, 0x0C, 0x00}, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
        Case{"ReadBdAddr",
             {0x09, 0x10, 0x00},
             {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00}},
        Case{"ReadLocalVersion",
             {0x01, 0x10, 0x00},
             {0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x04, 0x5C, 0x0C, 0x04, 0x0A, 0x00, 0x5C, 0x0C}},
        Case{"ReadBufferSize",
             {0x05, 0x10, 0x00},
             {0x0E, 0x0B, 0x01, 0x05, 0x10, 0x00, 0x36, 0x01, 0x40, 0x08, 0x00, 0x08, 0x00}},
        Case{"SetEventMask",
             {0x01, 0x0C, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00},
             {0x0E, 0x04, 0x01, 0x01, 0x0C, 0x00}},
        Case{"HostBufferSize",
             {0x33, 0x0C, 0x07, 0x00, 0x01, 0x40, 0x08, 0x00, 0x08, 0x00},
             {0x0E, 0x04, 0x01, 0x33, 0x0C, 0x00}},
        Case{"UnknownCommand", {0x45, 0x0C, 0x00}, {0x0F, 0x04, 0x01, 0x01, 0x45, 0x0C}},
        Case{"VendorCommand", {0x00, 0xFC, 0x01, 0xC2}, {0x0F, 0x04, 0x01, 0x01, 0x00, 0xFC}},
        Case{"ParametersShorterThanTheirLength",
             {0x1A, 0x0C, 0x02, 0x03},
             {0x0F, 0x04, 0x12, 0x01, 0x1A, 0x0C}},
        Case{"OnlyTheOpcode", {0x03, 0x0C}, {0x0F, 0x04, 0x12, 0x01, 0x03, 0x0C}},
        Case{"WriteScanEnableWithoutValue",
             {0x1A, 0x0C, 0x00},
             {0x0F, 0x04, 0x12, 0x01, 0x1A, 0x0C}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HciResponder, SupportedCommandsAndFeaturesHaveTheirSizes) {
  HciResponder responder;
  Bytes commands = Answer1(responder, {0x02, 0x10, 0x00});
  // Two header bytes, then packet count, opcode and status (4), then the 64-octet mask. Octet n of
  // the mask is therefore at index 6 + n, and the length byte is 4 + 64 = 68. ASSERT stops the
  // test before the indexing below could run past a short answer.
  ASSERT_EQ(commands.size(), 2u + 4 + 64);
  EXPECT_EQ(commands[1], 68);
  EXPECT_EQ(commands[6 + 5], 0xC0) << "octet 5: Set Event Mask and Reset";
  EXPECT_EQ(commands[6 + 15] & 0x02, 0x02) << "octet 15: Read BD_ADDR";
  Bytes features = Answer1(responder, {0x03, 0x10, 0x00});
  ASSERT_EQ(features.size(), 2u + 4 + 8);
  EXPECT_EQ(features[5], STATUS_SUCCESS);
}

TEST(HciResponder, ReadsBackWhatTheHostWrote) {
  HciResponder responder;
  // Length 6 covers the five letters and the terminating zero.
  Bytes write{0x13, 0x0C, 0x06, 'd', 'o', 'n', 'g', 'l', 0x00};
  EXPECT_THAT(Answer1(responder, write), ElementsAreArray({0x0E, 0x04, 0x01, 0x13, 0x0C, 0x00}));
  Bytes name = Answer1(responder, {0x14, 0x0C, 0x00});
  // The name comes back as a fixed 248-byte field however short the written one was. The string
  // built from it ends at the first zero.
  ASSERT_EQ(name.size(), 2u + 4 + 248);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&name[6])), "dongl");

  Answer1(responder, {0x1A, 0x0C, 0x01, 0x03});
  EXPECT_THAT(Answer1(responder, {0x19, 0x0C, 0x00}),
              ElementsAreArray({0x0E, 0x05, 0x01, 0x19, 0x0C, 0x00, 0x03}));
  Answer1(responder, {0x03, 0x0C, 0x00});  // HCI_Reset forgets it
  EXPECT_EQ(responder.ScanEnable(), 0);
}

TEST(Bccmd, RequestsAreEchoedAsGetrespWithStatusOk) {
  // SETREQ (type 2), 9 words, seq 7, varid 0x6802, status 0x1234, value 01 00.
  Bytes request{0x02, 0x00, 0x09, 0x00, 0x07, 0x00, 0x02, 0x68, 0x34, 0x12, 0x01, 0x00};
  auto reply = BccmdReply(request.data(), request.size());
  ASSERT_TRUE(reply.has_value());
  // Type 02 becomes 01 and the status 34 12 becomes 00 00; every other byte is returned as sent.
  // The header says 9 words, which is 18 bytes, but 12 came in and 12 go out.
  EXPECT_THAT(*reply, ElementsAreArray({0x01, 0x00, 0x09, 0x00, 0x07, 0x00, 0x02, 0x68, 0x00, 0x00,
                                        0x01, 0x00}));
}

TEST(Bccmd, WarmResetAndShortRequestsGetNoReply) {
  // The varid is in bytes 6 and 7, low byte first: 02 40 is 0x4002.
  Bytes warm{0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x02, 0x40, 0x00, 0x00};
  EXPECT_TRUE(IsWarmResetRequest(warm.data(), warm.size()));
  EXPECT_FALSE(BccmdReply(warm.data(), warm.size()).has_value());
  // Ends after the low byte of the varid, so it can't be identified as a warm reset.
  Bytes seven{0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x02};
  EXPECT_FALSE(IsWarmResetRequest(seven.data(), seven.size()));
  EXPECT_FALSE(BccmdReply(seven.data(), seven.size()).has_value());
  // Eight bytes are enough to hold a varid, but 40 02 reads as 0x0240. A comparison with the wrong
  // byte order would accept it.
  Bytes swapped{0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x40, 0x02};
  EXPECT_FALSE(IsWarmResetRequest(swapped.data(), swapped.size()));
}

}  // namespace
}  // namespace bcsp_tools
