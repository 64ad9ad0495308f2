// Readable HCI events and hex parsing of the bcsp program.
#include "hci_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hci.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

TEST(DecodeEvent, CommandCompleteWithReturnParameters) {
  // Byte 1 counts what follows it: 0x0A is 10 bytes, made of the packet count 01, the opcode 09 10
  // (low byte first, 0x1009), the status 00 and six address bytes. The address also arrives lowest
  // byte first, so 17 A5 0E 5B 02 00 has to be printed in reverse.
  Bytes bdAddr{0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};
  DecodedEvent d = DecodeEvent(bdAddr.data(), bdAddr.size());
  EXPECT_TRUE(d.valid);
  EXPECT_TRUE(d.answersCommand);
  EXPECT_EQ(d.opcode, OP_READ_BD_ADDR);
  EXPECT_EQ(d.status, 0);
  EXPECT_THAT(d.text, HasSubstr("HCI_Read_BD_ADDR, status 0x00 (Success)"));
  EXPECT_THAT(d.text, HasSubstr("BD_ADDR 00:02:5B:0E:A5:17"));

  // The manufacturer is the pair 0A 00, low byte first, so 0x000A. It follows the status, version
  // 04, revision 5C 0C and the second version byte 04.
  Bytes version{0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x04, 0x5C, 0x0C, 0x04, 0x0A, 0x00, 0x5C, 0x0C};
  d = DecodeEvent(version.data(), version.size());
  EXPECT_THAT(d.text, HasSubstr("HCI version 0x04 (Bluetooth 2.1+EDR)"));
  EXPECT_THAT(d.text, HasSubstr("manufacturer 0x000A (Cambridge Silicon Radio)"));
}

TEST(DecodeEvent, CommandStatusAndVendorEvents) {
  // Command Status has its status first, then the packet count, then the opcode; Command Complete
  // starts with the count and puts the status last. Both leading bytes are 01 here.
  Bytes status{0x0F, 0x04, 0x01, 0x01, 0x45, 0x0C};
  DecodedEvent d = DecodeEvent(status.data(), status.size());
  EXPECT_TRUE(d.answersCommand);
  EXPECT_EQ(d.opcode, 0x0C45);
  EXPECT_EQ(d.status, STATUS_UNKNOWN_COMMAND);
  EXPECT_THAT(d.text, HasSubstr("Unknown HCI Command"));

  Bytes lost{0xFF, 0x0F, 'L', 'i', 'n', 'k', ' ', 'L', 'o', 's', 't', ':', 'Q', 'E', 'L', '!', 0};
  d = DecodeEvent(lost.data(), lost.size());
  EXPECT_FALSE(d.answersCommand);
  EXPECT_THAT(d.text, HasSubstr("Link Lost:QEL!"));
}

TEST(DecodeEvent, ShorterThanItsLengthIsMalformed) {
  // The length promises 10 bytes and 3 follow. The opcode could be read, yet the event must not
  // pass as an answer to a command.
  Bytes cut{0x0E, 0x0A, 0x01, 0x09, 0x10};
  DecodedEvent d = DecodeEvent(cut.data(), cut.size());
  EXPECT_FALSE(d.valid);
  EXPECT_FALSE(d.answersCommand);
  EXPECT_THAT(d.text, HasSubstr("malformed"));
}

struct HexCase {
  std::vector<std::string> tokens;
  bool ok;
  // Compared only when ok is true; refused cases leave it empty.
  Bytes bytes;
};
void PrintTo(const HexCase& c, std::ostream* os) {
  for (const std::string& t : c.tokens)
    *os << '"' << t << "\" ";
}

class ParseHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHex, Tokens) {
  Bytes out;
  std::string error;
  EXPECT_EQ(ParseHexBytes(GetParam().tokens, &out, &error), GetParam().ok) << error;
  if (GetParam().ok) {
    EXPECT_EQ(out, GetParam().bytes);
  }
}

// A token may hold one byte or several, with a 0x prefix or colons. An odd digit count, a non-hex
// character and an empty token are refused.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHex,
                         ::testing::Values(HexCase{{"03", "0C", "00"}, true, {0x03, 0x0C, 0x00}},
                                           HexCase{{"030c00"}, true, {0x03, 0x0C, 0x00}},
                                           HexCase{{"0x01", "10:00"}, true, {0x01, 0x10, 0x00}},
                                           HexCase{{"0C0"}, false, {}}, HexCase{{"zz"}, false, {}},
                                           HexCase{{""}, false, {}}));

}  // namespace
}  // namespace bcsp_tools
