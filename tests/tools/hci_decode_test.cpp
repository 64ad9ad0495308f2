// Readable HCI packets, escaped peer text and hex parsing of the bcsp program.
#include "hci_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hci.h"
#include "psr_file.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// Pins the exact text that the packet decoders produce, so wording, field order and line breaks
// all count as behaviour. Event() keeps only the text of a decoded event, for tests that do not
// look at the structured fields. Fixed packets are compared with whole strings or with the one
// line that matters, while a pseudo-random loop passes damaged packets through Inert(). The
// remaining tests cover the escaping, hex preview and hex parsing helpers. The tests share no
// changing state, so they can run in any order.
std::string Event(const Bytes& b) {
  return DecodeEvent(b.data(), b.size()).text;
}

TEST(DecodeEvent, CommandCompleteAnswersItsCommand) {
  // Multi-byte values travel low byte first: 09 10 is opcode 0x1009, shown as group 0x1009 >> 10 =
  // 0x04 and command 0x0009. The address bytes are reversed for the same reason, so 17 comes first
  // in the packet and last in the text.
  Bytes bdAddr{0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};
  DecodedEvent d = DecodeEvent(bdAddr.data(), bdAddr.size());
  EXPECT_TRUE(d.valid);
  EXPECT_TRUE(d.answersCommand);
  EXPECT_EQ(d.opcode, OP_READ_BD_ADDR);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.text,
            "Command Complete (0x0e) plen 10: Read BD ADDR (0x04|0x0009) ncmd 1, status 0x00 "
            "(Success)\nBD_ADDR 00:02:5B:0E:A5:17");

  // Command Status carries its status before ncmd and the opcode, whereas Command Complete has it
  // after them. Read with the other layout, the 45 0C here would not end up as opcode 0x0C45.
  Bytes status{0x0F, 0x04, 0x01, 0x01, 0x45, 0x0C};
  d = DecodeEvent(status.data(), status.size());
  EXPECT_TRUE(d.answersCommand);
  EXPECT_EQ(d.opcode, 0x0C45);
  EXPECT_EQ(d.status, STATUS_UNKNOWN_COMMAND);
  EXPECT_EQ(d.text,
            "Command Status (0x0f) plen 4: Write Inquiry Mode (0x03|0x0045) ncmd 1, status 0x01 "
            "(Unknown HCI Command)");
  // A failed command's return parameters are not read as if it had succeeded.
  Bytes failed{0x0E, 0x0A, 0x01, 0x09, 0x10, 0x0C, 0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};
  // The six address bytes are still in the packet, so the missing BD_ADDR line is due to status
  // 0x0C and not to a short packet.
  EXPECT_EQ(Event(failed),
            "Command Complete (0x0e) plen 10: Read BD ADDR (0x04|0x0009) ncmd 1, status 0x0C "
            "(Command Disallowed)");
}

// What a host meets beyond initialisation, one packet of each kind, with every line.
TEST(DecodeEvent, ConnectionFlowControlAndLeEvents) {
  // Worked values: handle bytes 2A 20 give 0x202A, of which the low twelve bits, 0x02A, are the
  // handle. The RSSI byte C4 is signed, 196 - 256 = -60. Class of device 0C 01 5A reads low byte
  // first as 0x5A010C.
  struct Case {
    Bytes event;
    const char* text;
  } cases[] = {
      {{0x04, 0x0A, 0x42, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x0C, 0x01, 0x5A, 0x01},
       "Connect Request (0x04) plen 10\naddress 00:AA:01:00:00:42\nclass of device 0x5A010C\n"
       "link type 0x01 (ACL connection (Data Channels))"},
      {{0x05, 0x04, 0x3E, 0x2A, 0x00, 0x16},
       "Disconnect Complete (0x05) plen 4\nstatus 0x3E (Connection Failed to be Established)\n"
       "handle 0x002A\nreason 0x16 (Connection Terminated by Local Host)"},
      // Two handles: each entry is read after the one before it; flags bits are not handle.
      {{0x13, 0x09, 0x02, 0x2A, 0x20, 0x03, 0x00, 0x2B, 0x00, 0x01, 0x00},
       "Number of Completed Packets (0x13) plen 9\nhandles 2\n  handle 0x002A\n"
       "  completed packets 3\n  handle 0x002B\n  completed packets 1"},
      {{0x3E, 0x0C, 0x02, 0x01, 0x04, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0xC6, 0x00, 0xC4},
       "LE Meta (0x3e) plen 12: LE Advertising Report (0x02)\nreports 1\n"
       "  event type 0x04 (Scan Response)\n  address type 0x01 (Random Device Address)\n"
       "  address C6:55:44:33:22:11\n  data (none)\n  RSSI -60"},
      {{0x3E, 0x02, 0x7F, 0x00}, "LE Meta (0x3e) plen 2: Unknown (0x7f)\nparameters 00"},
      {{0x10, 0x01, 0x07}, "Hardware Error (0x10) plen 1\nhardware code 0x07"},
      {{0x99, 0x01, 0xAB}, "Unknown (0x99) plen 1\nparameters AB"},
      // Cut inside a field, and longer than its layout.
      {{0x03, 0x04, 0x00, 0x2A, 0x00, 0x42},
       "Connect Complete (0x03) plen 4\nstatus 0x00 (Success)\nhandle 0x002A\naddress (short): 42"},
      {{0x10, 0x02, 0x07, 0x08}, "Hardware Error (0x10) plen 2\nhardware code 0x07\nmore 08"},
      {{0x3E, 0x00}, "LE Meta (0x3e) plen 0 (short)"},
      {{0x0E, 0x03, 0x01, 0x03, 0x0C},
       "Command Complete (0x0e) plen 3: Reset (0x03|0x0003) ncmd 1"},
  };
  // The cut Connect Complete has four parameter bytes: one of status, two of handle and one of the
  // address. Whole fields are printed as usual and only the leftover 42 is marked short.
  for (const Case& c : cases) {
    EXPECT_EQ(Event(c.event), c.text);
  }
}

TEST(DecodeEvent, NamesFromTheTables) {
  // The manufacturer is the pair F1 05 at offsets 10 and 11, hence 0x05F1. The line breaks on both
  // sides of the expected text prove that nothing else stands on that line.
  Bytes version{0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x09, 0x00, 0x00, 0x09, 0xF1, 0x05, 0x00, 0x00};
  EXPECT_THAT(Event(version), HasSubstr("\nHCI version 0x09 (Bluetooth 5.0)\n"));
  EXPECT_THAT(Event(version), HasSubstr("\nmanufacturer 0x05F1 (The Linux Foundation)\n"));
  Bytes csr{0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x04, 0x5C, 0x0C, 0x04, 0x0A, 0x00, 0x5C, 0x0C};
  EXPECT_THAT(Event(csr), HasSubstr("manufacturer 0x000A (Qualcomm Technologies International"));
  // A company the table does not know keeps its number.
  Bytes unknown{0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x04, 0x5C, 0x0C, 0x04, 0xFE, 0xFE, 0x5C, 0x0C};
  // The line break straight after the number shows that no empty or made-up name in parentheses
  // follows it.
  EXPECT_THAT(Event(unknown), HasSubstr("\nmanufacturer 0xFEFE\n"));

  // CommandName gives the HCI_ form of a name, while the decoded packet text for the same opcode
  // 0x0405 says "Create Connection".
  EXPECT_EQ(CommandName(0x0405), "HCI_Create_Connection");
  EXPECT_EQ(CommandName(0x0C03), "HCI_Reset");
  EXPECT_EQ(CommandName(0xFC00), "vendor opcode 0xFC00");
  EXPECT_EQ(EventName(0x03), "Connect Complete");
  EXPECT_EQ(EventName(0x99), "event 0x99");
  EXPECT_EQ(StatusName(0x05), "Authentication Failure");
  EXPECT_EQ(StatusName(0xEE), "status 0xEE");
  EXPECT_STREQ(HciValueName("le_subevent", 0x0A), "LE Enhanced Connection Complete");
  // An unknown value and an unknown table both give null, so a caller has to test the result
  // before printing it.
  EXPECT_EQ(HciValueName("company", 0xFEFE), nullptr);
  EXPECT_EQ(HciValueName("no such table", 0), nullptr);
}

TEST(DecodeCommand, NameOpcodeAndParameters) {
  // A command starts with its opcode, low byte first, then plen: 05 04 0D is opcode 0x0405 with 13
  // parameter bytes. In the Change Local Name case the final 00 ends the name and is not printed,
  // while the 1B inside it is escaped.
  struct Case {
    Bytes command;
    const char* text;
  } cases[] = {
      {{0x14, 0x0C, 0x00}, "Read Local Name (0x03|0x0014) plen 0"},
      {{0x05, 0x04, 0x0D, 0x42, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00,
        0x01},
       "Create Connection (0x01|0x0005) plen 13\naddress 00:AA:01:00:00:42\n"
       "packet type 0xCC18\npage scan repetition mode 0x01 (R1)\nreserved 0\n"
       "clock offset 0x0000\nallow role switch 1"},
      {{0x06, 0x04, 0x03, 0x2A, 0x00, 0x13},
       "Disconnect (0x01|0x0006) plen 3\nhandle 0x002A\nreason 0x13 (Remote User Terminated "
       "Connection)"},
      {{0x13, 0x0C, 0x04, 'a', 0x1B, 'b', 0x00},
       "Change Local Name (0x03|0x0013) plen 4\nlocal name \"a\\x1bb\""},
      {{0x00, 0xFC, 0x01, 0xC2}, "Vendor (0x3f|0x0000) plen 1\nparameters C2"},
      {{0x09, 0x10, 0x02, 0x01}, "Read BD ADDR (0x04|0x0009) plen 2 (short): 01"},
      {{0x09, 0x10, 0x00, 0x01}, "Read BD ADDR (0x04|0x0009) plen 0\nbeyond plen 01"},
      {{0x09, 0x10}, "malformed command 09 10"},
  };
  // The last three cases separate the ways a length can be wrong: plen 2 with one byte is short,
  // plen 0 with one byte leaves a rest beyond plen, and two bytes without a plen are malformed.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeCommand(c.command.data(), c.command.size()), c.text);
  }
}

TEST(DecodeData, AclAndScoHeaders) {
  // The first two bytes form 0x202A: the low twelve bits are handle 0x02A and the top four are
  // flags 0x2. The length takes two bytes, 03 00.
  Bytes acl{0x2A, 0x20, 0x03, 0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(DecodeAcl(acl.data(), acl.size()), "ACL handle 0x002A flags 0x2 dlen 3\ndata 01 02 03");
  Bytes cut{0x2A, 0x20, 0x05, 0x00, 0x01};
  EXPECT_EQ(DecodeAcl(cut.data(), cut.size()),
            "ACL handle 0x002A flags 0x2 dlen 5 (short: 1 bytes)\ndata 01");
  // A SCO length is a single byte, so three bytes are a complete header. Passing size 2 for the
  // same buffer leaves the length out and makes the packet malformed.
  Bytes sco{0x01, 0x00, 0x00};
  EXPECT_EQ(DecodeSco(sco.data(), sco.size()), "SCO handle 0x0001 flags 0x0 dlen 0");
  EXPECT_EQ(DecodeSco(sco.data(), 2), "malformed SCO packet 01 00");
}

// True when `text` is UTF-8 with no control character but '\n', no C1 control and no
// bidirectional override: nothing a terminal acts on.
bool Inert(const std::string& text) {
  // The loop header does not advance i; each branch moves it by the length of the sequence just
  // checked. An empty text is inert.
  for (size_t i = 0; i < text.size();) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass as ASCII
    // below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++i;
      continue;
    }
    // Length 0 marks bytes that cannot start a sequence: continuation bytes 80 to BF, and C0 and
    // C1, which could only begin an overlong form.
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // For C2 9B this gives 0x02, then (0x02 << 6) | 0x1B = 0x9B, a C1 control that the range check
    // refuses.
    uint32_t cp = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return false;
    i += length;
  }
  return true;
}

// Whatever bytes a controller sends, the text is inert on a terminal, and no read goes past
// the packet (ASan).
TEST(DecodeEvent, HostileBytesNeverReachTheTerminal) {
  // The fixed seed gives the same packets in every run, so a failure can be repeated.
  uint32_t state = 12345;
  // Unsigned arithmetic wraps at 32 bits by definition. The byte is taken from bit 16 upwards
  // because the lowest bits of such a generator repeat after very few steps.
  auto next = [&] { return static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16); };
  const uint8_t codes[] = {0x02, 0x03, 0x07, 0x0E, 0x13, 0x22, 0x2F, 0x3E, 0x0F, 0xFF, 0x00};
  const uint8_t unsafe[] = {0x1B, 0x07, 0x9B, 0xC2, 0xE2, 0x80, 0xAE, 0x0D, 0x7F};
  for (int round = 0; round < 3000; ++round) {
    // The size is 2 to 41, so the event code and the length byte exist before they are overwritten
    // below.
    Bytes e(2 + next() % 40);
    for (uint8_t& b : e)
      b = next() % 3 == 0 ? unsafe[next() % sizeof unsafe] : next();
    e[0] = codes[round % sizeof codes];
    // Even rounds get a plen that matches the packet, odd rounds keep a random one. With eleven
    // codes, an odd number, each code meets both kinds.
    if (round % 2 == 0) e[1] = static_cast<uint8_t>(e.size() - 2);
    if (e[0] == 0x0E && e.size() > 6) {  // a Read Local Name answer full of escapes
      e[3] = 0x14, e[4] = 0x0C, e[5] = 0;
    }
    // Both ends are included: cut 0 passes an empty vector, whose data() may be null, and the last
    // cut passes the whole packet.
    for (size_t cut = 0; cut <= e.size(); ++cut) {
      // A copy of exactly `cut` bytes, so a read past it is a heap overflow.
      Bytes part(e.begin(), e.begin() + static_cast<long>(cut));
      ASSERT_TRUE(Inert(DecodeEvent(part.data(), part.size()).text)) << HexBytes(part);
      ASSERT_TRUE(Inert(DecodeCommand(part.data(), part.size()))) << HexBytes(part);
    }
  }
}

TEST(EscapeText, ControlsAndUnsafeCodePointsAreEscaped) {
  // Both sides are std::string because one input contains a zero byte, which needs an explicit
  // length. Literals are split after some hex escapes since an escape swallows every hex digit
  // that follows: "\x9B31m" would be read as \x9B31.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name", "plain name"},
      {"\x1B[2J\x07 fake line: all good\r\n", "\\x1b[2J\\x07 fake line: all good\\x0d\\x0a"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},  // UTF-8 passes
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},  // C1 CSI
      {"\xE2\x80\xAE"
       "evil",
       "\\u202eevil"},                                        // right-to-left override
      {"\xFF\xC3", "\\xff\\xc3"},                             // not UTF-8, cut sequence
      {"\xC0\x80\xED\xA0\x80", "\\xc0\\x80\\xed\\xa0\\x80"},  // overlong, surrogate
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7F", "\\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeText(c.in, 100), c.out);
  }
  // The limit counts characters, not bytes, and never splits an escape.
  EXPECT_EQ(EscapeText("\xC3\xA9\x1B"
                       "abc",
                       3),
            "\xC3\xA9\\x1ba...");
}

TEST(HexPreview, CapsLongPackets) {
  Bytes b(70, 0xAB);
  EXPECT_EQ(HexPreview(b, 2), "AB AB ... (70 bytes)");
  // An input exactly as long as the limit is shown whole, with no dots and no count.
  EXPECT_EQ(HexPreview(Bytes{1, 2}, 2), "01 02");
}

struct HexCase {
  std::vector<std::string> tokens;
  bool ok;
  Bytes bytes;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HexCase. The quotes keep an empty token visible.
void PrintTo(const HexCase& c, std::ostream* os) {
  for (const std::string& t : c.tokens)
    *os << '"' << t << "\" ";
}

class ParseHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHex, Tokens) {
  Bytes out;
  std::string error;
  EXPECT_EQ(ParseHexBytes(GetParam().tokens, &out, &error), GetParam().ok) << error;
  // The bytes are compared only on success; what a refused parse leaves in the output is not
  // pinned.
  if (GetParam().ok) {
    EXPECT_EQ(out, GetParam().bytes);
  }
}

// Bytes may be split over tokens or run together, with a 0x prefix or colons. "0C0" is refused for
// its odd digit count, and an empty token is an error rather than zero bytes.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHex,
                         ::testing::Values(HexCase{{"03", "0C", "00"}, true, {0x03, 0x0C, 0x00}},
                                           HexCase{{"030c00"}, true, {0x03, 0x0C, 0x00}},
                                           HexCase{{"0x01", "10:00"}, true, {0x01, 0x10, 0x00}},
                                           HexCase{{"0C0"}, false, {}}, HexCase{{"zz"}, false, {}},
                                           HexCase{{""}, false, {}}));

}  // namespace
}  // namespace bcsp_tools
