// Packet buffer, header fields, CRC-16 and receive validation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "platform/sim/sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Written independently of the nibble table: bit-serial reflected CCITT (poly 0x8408), start
// 0xFFFF, no final XOR. Returns the register before the bit reversal.
uint16_t ReferenceRegister(const Bytes& data) {
  uint16_t reg = 0xFFFF;
  for (uint8_t d : data) {
    reg ^= d;
    // The bit tested is the one the shift drops, so each byte is consumed least significant bit
    // first. With no bytes the start value comes back unchanged, which is the 0xFFFF of the Empty
    // vector.
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
  }
  return reg;
}

// Moves bit n to bit 15 - n. For the Digits vector the register 0x6F91 becomes 0x89F6, whose high
// byte 0x89 is the first on the wire.
uint16_t Reverse16(uint16_t v) {
  uint16_t r = 0;
  for (int bit = 0; bit < 16; ++bit)
    r |= static_cast<uint16_t>(((v >> bit) & 1) << (15 - bit));
  return r;
}

Bytes Ascii(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// ----- CRC -----------------------------------------------------------------------------------

struct CrcVector {
  const char* name;
  Bytes data;
  uint16_t registerBeforeReversal;
  uint8_t wireFirst;
  uint8_t wireSecond;
};

// GoogleTest finds this through argument-dependent lookup and prints the name for a failing
// parameter instead of the struct's contents.
void PrintTo(const CrcVector& v, std::ostream* os) {
  *os << v.name;
}

class CrcVectorTest : public ::testing::TestWithParam<CrcVector> {};

TEST_P(CrcVectorTest, MatchesPublishedVector) {
  const CrcVector& v = GetParam();
  // The reference must agree with the vector too, or the comparison below proves nothing.
  EXPECT_EQ(ReferenceRegister(v.data), v.registerBeforeReversal);
  uint16_t crc = BcspCrc16(v.data.data(), static_cast<uint32_t>(v.data.size()));
  // The trailer carries the low byte first, so this pair fixes the wire order as well as the
  // value.
  EXPECT_EQ(crc & 0xFF, v.wireFirst);
  EXPECT_EQ(crc >> 8, v.wireSecond);
}

// The last argument turns each vector's name into part of the test name, so names must be unique
// here and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, CrcVectorTest,
                         ::testing::Values(CrcVector{"Digits", Ascii("123456789"), 0x6F91, 0x89,
                                                     0xF6},
                                           CrcVector{"Abc", Ascii("abc"), 0x61DA, 0x5B, 0x86},
                                           CrcVector{"Empty", {}, 0xFFFF, 0xFF, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BcspCrc16, DigitsReturnF689) {
  Bytes digits = Ascii("123456789");
  EXPECT_EQ(BcspCrc16(digits.data(), 9), 0xF689);
  // A null pointer is allowed with a count of zero. The untouched start register 0xFFFF stays the
  // same through bit reversal and byte swap.
  EXPECT_EQ(BcspCrc16(nullptr, 0), 0xFFFF);
}

TEST(BcspCrc16, AgreesWithBitwiseReferenceOnRandomData) {
  std::mt19937 rng(1234);
  // The short lengths sit around a multiple of 16. 4101 is a four-byte header, 4095 payload bytes
  // and a two-byte trailer.
  for (size_t length : {1u, 2u, 3u, 15u, 16u, 17u, 255u, 1021u, 4101u}) {
    Bytes data(length);
    for (auto& b : data)
      b = static_cast<uint8_t>(rng());
    // BcspCrc16 returns the reversed register with its bytes swapped, so the reference needs both
    // steps: 0x6F91 reverses to 0x89F6 and swaps to 0xF689.
    uint16_t r = Reverse16(ReferenceRegister(data));
    uint16_t expected = static_cast<uint16_t>((r >> 8) | ((r & 0xFF) << 8));
    EXPECT_EQ(BcspCrc16(data.data(), static_cast<uint32_t>(length)), expected) << length;
  }
}

// ----- header --------------------------------------------------------------------------------

TEST(Header, SyncHeaderWithAckZero) {
  // Starting from all ones shows that the setters clear bits as well as set them; a setter that
  // only ORed its fields in would leave 0xFF behind.
  uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(SetHeaderFlags(header, 0, 0, 0));
  ASSERT_TRUE(SetHeaderChannelLength(header, CHANNEL_LE, 4));
  PacketBuffer* packet = AllocPacket(8, 0);
  ASSERT_NE(packet, nullptr);
  for (int i = 0; i < 4; ++i)
    packet->storage[i] = header[i];
  SetHeaderChecksum(packet);
  // Byte 1 holds the low four length bits above the channel: length 4 on channel 1 gives 0x41. The
  // checksum brings the sum of the four bytes to 0xFF, so 0xFF - 0x41 = 0xBE.
  EXPECT_EQ(Bytes(packet->storage, packet->storage + 4), (Bytes{0x00, 0x41, 0x00, 0xBE}));
  PlatFree(packet);
}

struct FlagsCase {
  uint8_t before, reliable, ack, seq, after;
};

// Byte 0 holds seq in bits 0 to 2, ack in bits 3 to 5, crcPresent in bit 6 and reliable in bit 7.
// Reliable 1, ack 2 and seq 5 give 0x80 + 0x10 + 0x05 = 0x95. In the last row 3, 9 and 15 are cut
// to 1, 1 and 7, giving 0x8F, so an oversized field cannot spill into its neighbour.
TEST(Header, SetHeaderFlagsRewritesByteZeroOnly) {
  const FlagsCase cases[] = {
      {0x40, 0, 0, 0, 0x00},  // crcPresent is cleared
      {0xFF, 1, 7, 7, 0xBF},  // everything but crcPresent
      {0x00, 1, 2, 5, 0x95},
      {0x00, 3, 9, 15, 0x8F},  // only the low bits of each field count
  };
  for (const FlagsCase& c : cases) {
    uint8_t header[4] = {c.before, 0x11, 0x22, 0x33};
    ASSERT_TRUE(SetHeaderFlags(header, c.reliable, c.ack, c.seq));
    EXPECT_EQ(header[0], c.after) << int(c.before) << " " << int(c.ack) << " " << int(c.seq);
    EXPECT_EQ(header[1], 0x11);
    EXPECT_EQ(header[2], 0x22);
    EXPECT_EQ(header[3], 0x33);
  }
}

struct ChannelLengthCase {
  uint8_t channel;
  uint16_t payloadLength;
  uint8_t byte1, byte2;
};

// The length is split: its low four bits go into the high half of byte 1, the other eight into
// byte 2. 0x123 on channel 6 therefore gives 0x36 and 0x12. Channel 0x1F keeps only its low four
// bits and leaves the length bits alone.
TEST(Header, SetHeaderChannelLengthKeepsTwelveBitsAndFourBits) {
  const ChannelLengthCase cases[] = {
      {CHANNEL_LE, 4, 0x41, 0x00},      {CHANNEL_HCI, 4095, 0xF5, 0xFF},
      {CHANNEL_ACL, 0x123, 0x36, 0x12}, {0x1F, 0, 0x0F, 0x00},
      {CHANNEL_SCO, 4096, 0x07, 0x00},  // 4096 wraps to 0: payloads stay at 4095 or fewer
  };
  for (const ChannelLengthCase& c : cases) {
    // Bytes 0 and 3 are markers that must survive, so the checksum is stale after this call and
    // has to be written last.
    uint8_t header[4] = {0xA5, 0, 0, 0x5A};
    ASSERT_TRUE(SetHeaderChannelLength(header, c.channel, c.payloadLength));
    EXPECT_EQ(header[1], c.byte1) << c.payloadLength;
    EXPECT_EQ(header[2], c.byte2) << c.payloadLength;
    EXPECT_EQ(header[0], 0xA5);
    EXPECT_EQ(header[3], 0x5A);
    EXPECT_EQ(HeaderChannel(header), c.channel & 0x0F);
    EXPECT_EQ(HeaderPayloadLength(header), c.payloadLength & 0x0FFF);
  }
}

TEST(Header, OperationsWithoutHeaderDoNothing) {
  EXPECT_FALSE(SetHeaderFlags(nullptr, 1, 1, 1));
  EXPECT_FALSE(SetHeaderChannelLength(nullptr, 5, 1));
  SetHeaderChecksum(nullptr);  // must not crash
  // AllocPacket reserves two bytes beyond the requested length, so index 3 is still inside the
  // block although it is outside the packet.
  PacketBuffer* shortPacket = AllocPacket(3, 0);
  ASSERT_NE(shortPacket, nullptr);
  shortPacket->storage[3] = 0x77;  // a spare byte: a 3-byte packet has no checksum slot
  SetHeaderChecksum(shortPacket);
  EXPECT_EQ(shortPacket->storage[3], 0x77);
  PlatFree(shortPacket);
}

TEST(Header, ChecksumIsWrittenAtDataStart) {
  PacketBuffer* packet = AllocPacket(10, 3);
  ASSERT_NE(packet, nullptr);
  // AllocPacket stores the full 10 as the length even with an offset of 3. Reducing it to 7 makes
  // offset plus length end at the requested size again.
  packet->length = 7;
  uint8_t* h = PacketData(packet);
  h[0] = 0x8A;
  h[1] = 0x35;
  h[2] = 0x00;
  SetHeaderChecksum(packet);
  // The cast matters: the sum is computed as int, and only its low byte has to be 0xFF. Here 0x8A
  // + 0x35 + 0x00 = 0xBF, which leaves 0x40 for the checksum.
  EXPECT_EQ(static_cast<uint8_t>(h[0] + h[1] + h[2] + h[3]), 0xFF);
  EXPECT_EQ(h[3], 0x40);
  PlatFree(packet);
}

// ----- allocation ----------------------------------------------------------------------------

TEST(AllocPacket, SetsFieldsAndAllocatesTwoSpareBytes) {
  std::vector<size_t> sizes;
  // The hook sees each requested size, and returning false lets the allocation go ahead.
  sim::SetAllocFailure([&](size_t size) {
    sizes.push_back(size);
    return false;
  });
  size_t before = sim::LiveBlocks();
  PacketBuffer* packet = AllocPacket(18, 8);
  // The hook refers to the local `sizes`, so it is removed before the assertion below can leave
  // the test early.
  sim::SetAllocFailure(nullptr);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->length, 18);
  EXPECT_EQ(packet->offset, 8);
  // One request covers everything: 18 data bytes plus six for the length and offset fields and the
  // two spare bytes.
  EXPECT_EQ(sizes, (std::vector<size_t>{18 + 6}));
  EXPECT_EQ(sim::LiveBlocks(), before + 1);
  PlatFree(packet);
  EXPECT_EQ(sim::LiveBlocks(), before);
}

TEST(AllocPacket, ReturnsNoneWhenNoMemoryIsLeft) {
  size_t before = sim::LiveBlocks();
  sim::SetAllocFailure([](size_t) { return true; });
  EXPECT_EQ(AllocPacket(8, 0), nullptr);
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(sim::LiveBlocks(), before);
}

// ----- receive validation --------------------------------------------------------------------

// Header (checksum right unless `breakChecksum`), payload, and with `crc` a correct trailer
// unless `breakCrc`. `extra` bytes are appended after everything (before a CRC computed over
// the whole when `crcOverAll`).
struct RxShape {
  uint16_t payloadLength;
  bool crc;
  // With a payload of 10 and a CRC the real count is 4 + 10 + 2 = 16, so a delta of -1 reports 15
  // and a delta of 1 builds and reports 17.
  int countDelta;       // collected = real byte count + countDelta (bytes appended when > 0)
  bool crcOverCounted;  // CRC computed over the first collected - 2 bytes, as if the length
                        // were right
  bool breakChecksum;
  bool breakCrc;
};

struct ValidateCase {
  const char* name;
  RxShape shape;
  bool accepted;
  int collectedAfterDelta;  // collected after the call minus collected before
  size_t diagnostics;
};

void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << c.name;
}

class ValidateRxPacketTest : public ::testing::TestWithParam<ValidateCase> {};

// Builds the bytes a decoder would have collected, spoils them as the shape asks, and checks the
// verdict, the adjusted count, the diagnostics and the integrity flag. The order of the build
// matters, because the CRC is computed over whatever has been changed before it.
TEST_P(ValidateRxPacketTest, Outcome) {
  const ValidateCase& c = GetParam();
  const RxShape& s = c.shape;
  Bytes bytes(4 + s.payloadLength);
  bytes[0] = static_cast<uint8_t>(0x80 | (s.crc ? HEADER_CRC_PRESENT : 0) | (2 << 3) | 1);
  SetHeaderChannelLength(bytes.data(), CHANNEL_HCI, s.payloadLength);
  for (uint16_t i = 0; i < s.payloadLength; ++i)
    bytes[4 + i] = static_cast<uint8_t>(i * 37);
  bytes[3] = HeaderChecksumOf(bytes.data());
  // Flipped before the CRC is computed, so a CRC added below covers the altered byte and a broken
  // checksum does not by itself make the trailer wrong.
  if (s.breakChecksum) bytes[3] ^= 0x01;
  // Surplus bytes go in ahead of the trailer, so the CRC matches them and the length is the only
  // thing wrong.
  if (s.countDelta > 0) bytes.resize(bytes.size() + s.countDelta, 0x5A);
  if (s.crc) {
    uint16_t crc = BcspCrc16(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (s.breakCrc) crc ^= 0x0100;
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
  }
  uint32_t collected = static_cast<uint32_t>(bytes.size());
  if (s.countDelta < 0) {
    collected -= static_cast<uint32_t>(-s.countDelta);
    if (s.crcOverCounted) {
      // Put a CRC that matches the shortened count at its end.
      uint16_t crc = BcspCrc16(bytes.data(), collected - 2);
      // For a payload of 10 cut to 15 bytes, the CRC covers the first 13 and lands at indexes 13
      // and 14, over the last payload byte and the first byte of the old trailer.
      bytes[collected - 2] = static_cast<uint8_t>(crc & 0xFF);
      bytes[collected - 1] = static_cast<uint8_t>(crc >> 8);
    }
  }

  // Payload length plus 7 is the size the SLIP decoder also allocates: header, payload, trailer
  // and one surplus byte. The longest rows, 17 bytes for a payload of 10 and 10 for a payload of
  // 3, just fit.
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(s.payloadLength + 7), 0);
  ASSERT_NE(packet, nullptr);
  for (size_t i = 0; i < bytes.size() && i < size_t(s.payloadLength) + 7; ++i) {
    packet->storage[i] = bytes[i];
  }
  ASSERT_LE(collected, s.payloadLength + 7u);

  // The call may lower `collected` through the pointer, so the earlier value is kept to measure
  // the change.
  uint32_t before = collected;
  EXPECT_EQ(ValidateRxPacket(packet, &collected), c.accepted);
  EXPECT_EQ(static_cast<int>(collected) - static_cast<int>(before), c.collectedAfterDelta);
  auto texts = sim::DebugTexts();
  EXPECT_EQ(texts.size(), c.diagnostics);
  for (const auto& text : texts)
    EXPECT_EQ(text, "[QEL BCSP]WARNING : Check Integrity fail.\r\n");
  // Only a failed header checksum raises the flag and writes the text. Wrong lengths and wrong
  // CRCs are refused silently.
  EXPECT_EQ(RxIntegrityFailed.load(), c.diagnostics != 0);
  PlatFree(packet);
}

// The count drops by two once the length fits and a CRC is present, whether or not that CRC is
// right: 16 becomes 14 in both CrcCorrectIsStripped and CrcWrongStillStripsCount. When the
// checksum or the length fails, the count stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateRxPacketTest,
    ::testing::Values(
        // name, {P, crc, countDelta, crcOverCounted, breakChecksum, breakCrc}, ok, delta, diag
        ValidateCase{"AckOnly", {0, false, 0, false, false, false}, true, 0, 0},
        ValidateCase{"PayloadNoCrc", {10, false, 0, false, false, false}, true, 0, 0},
        ValidateCase{"CrcCorrectIsStripped", {10, true, 0, false, false, false}, true, -2, 0},
        ValidateCase{"CrcWrongStillStripsCount", {10, true, 0, false, false, true}, false, -2, 0},
        ValidateCase{"OneByteShortNoCrc", {10, false, -1, false, false, false}, false, 0, 0},
        ValidateCase{"OneByteLongNoCrc", {10, false, 1, false, false, false}, false, 0, 0},
        // A CRC that matches the bytes actually collected does not excuse a wrong length.
        ValidateCase{"LongerWithMatchingCrc", {10, true, 1, false, false, false}, false, 0, 0},
        ValidateCase{"ShorterWithMatchingCrc", {10, true, -1, true, false, false}, false, 0, 0},
        ValidateCase{"CrcFlagButNoTrailer", {10, true, -2, false, false, false}, false, 0, 0},
        ValidateCase{"ChecksumFailure", {10, false, 0, false, true, false}, false, 0, 1},
        // The checksum is checked first, whatever the rest holds.
        ValidateCase{"ChecksumFailureWithBadLength", {3, true, 1, false, true, true}, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateRxPacket, RejectsMissingPacketOrCount) {
  uint32_t collected = 4;
  EXPECT_FALSE(ValidateRxPacket(nullptr, &collected));
  PacketBuffer* packet = AllocPacket(7, 0);
  ASSERT_NE(packet, nullptr);
  EXPECT_FALSE(ValidateRxPacket(packet, nullptr));
  collected = 3;  // fewer bytes than a header: never read as one
  EXPECT_FALSE(ValidateRxPacket(packet, &collected));
  // All three refusals come before the checksum test, so none of them may write the integrity
  // warning.
  EXPECT_TRUE(sim::DebugTexts().empty());
  PlatFree(packet);
}

}  // namespace
