// SLIP framing: the encoder, the decoder's state table and its failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_bytes.h"
#include "codec/packet.h"
#include "codec/slip.h"
#include "link/link_layer.h"
#include "platform/sim/sim.h"

namespace {

using codec_bytes::Bytes;
using codec_bytes::PacketBytes;

// SLIP delimits frames with 0xC0. Inside a frame 0xC0 is sent as 0xDB 0xDC and 0xDB as 0xDB 0xDD.
constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
const std::string kIntegrityFail = "[QEL BCSP]WARNING : Check Integrity fail.\r\n";

// A header on channel 5 whose checksum byte is `checksum`, with crcPresent as asked; the
// payload length is the smallest from `minPayload` on that allows it.
Bytes HeaderWithChecksum(uint8_t checksum, bool crc, uint16_t* payloadLength,
                         uint16_t minPayload = 0) {
  for (uint16_t p = minPayload; p < 64; ++p) {
    Bytes h(4);
    SetHeaderChannelLength(h.data(), CHANNEL_HCI, p);
    // Solves the checksum rule for byte 0, since the four bytes must add up to 0xFF modulo 256.
    // The cast wraps: for checksum 0xC0 with a CRC, payload lengths 0 to 3 leave crcPresent clear,
    // while length 4 gives 0xFF - 0xC0 - 0x45 = -6, stored as 0xFA, which has the bit set.
    h[0] = static_cast<uint8_t>(0xFF - checksum - h[1] - h[2]);
    // Byte 0 is dictated by the checksum, so its crcPresent bit cannot be chosen freely; trying
    // the next payload length shifts byte 0 until the bit comes out as wanted.
    if (HeaderCrcPresent(h.data()) != crc) continue;
    h[3] = checksum;
    *payloadLength = p;
    return h;
  }
  ADD_FAILURE() << "no header found";
  return {};
}

// SLIP escaping of raw bytes, independent of SlipEncode.
Bytes Escape(const Bytes& raw) {
  // The frame always has both delimiters, so empty input gives two delimiters, the same as the
  // encoder's Empty case.
  Bytes out{kEnd};
  for (uint8_t b : raw) {
    if (b == kEnd) {
      out.push_back(kEsc);
      out.push_back(0xDC);
    } else if (b == kEsc) {
      out.push_back(kEsc);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kEnd);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns a packet the caller must release with PlatFree, or none when the allocation fails. A
// nonzero offset puts unused bytes before the data, which exposes code that reads from the start
// of the storage.
PacketBuffer* MakeBuffer(const Bytes& bytes, uint16_t offset = 0) {
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(bytes.size() + offset), offset);
  if (packet == nullptr) return nullptr;
  // The allocation counted the offset in the length; from here on the length covers the data
  // alone, as DataOf expects.
  packet->length = static_cast<uint16_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), PacketData(packet));
  return packet;
}

// Copies the bytes out, so the result stays valid after the packet has been released.
Bytes DataOf(const PacketBuffer* packet) {
  return Bytes(PacketData(packet), PacketData(packet) + packet->length);
}

// ----- encoder -------------------------------------------------------------------------------

TEST(SlipEncode, SyncMessageFrame) {
  Bytes sync = {0x00, 0x41, 0x00, 0x00, 0xDA, 0xDC, 0xED, 0xED};  // checksum written below
  PacketBuffer* packet = MakeBuffer(sync);
  ASSERT_NE(packet, nullptr);
  std::vector<size_t> sizes;
  sim::SetAllocFailure([&](size_t size) {
    sizes.push_back(size);
    return false;
  });
  // FramePacket writes the checksum and then encodes, while SlipEncode takes the header as it
  // stands. That is why the input's fourth byte may start as zero here.
  PacketBuffer* frame = FramePacket(packet);
  sim::SetAllocFailure(nullptr);
  ASSERT_NE(frame, nullptr);
  // Eight packet bytes need at most 2 * (8 + 1) = 18 frame bytes. None of them needs escaping, so
  // the frame takes 10 and starts at offset 8. The single entry also shows that framing allocates
  // nothing else.
  EXPECT_EQ(sizes, (std::vector<size_t>{18 + 6}));  // allocation length 18
  EXPECT_EQ(frame->offset, 8);
  EXPECT_EQ(DataOf(frame), (Bytes{0xC0, 0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED, 0xC0}));
  EXPECT_EQ(packet->storage[3], 0xBE);  // FramePacket completed the header in place
  PlatFree(frame);
  PlatFree(packet);
}

struct EncodeCase {
  const char* name;
  Bytes packet;
  Bytes frame;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

class SlipEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SlipEncodeTest, FrameBytesAndPlacement) {
  const EncodeCase& c = GetParam();
  // The offset of 5 makes sure the encoder starts at the packet's data and not at the start of its
  // storage.
  PacketBuffer* packet = MakeBuffer(c.packet, 5);
  ASSERT_NE(packet, nullptr);
  PacketBuffer* frame = SlipEncode(packet);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(DataOf(frame), c.frame);
  // The frame ends at the end of the worst-case allocation 2 * (L + 1).
  EXPECT_EQ(frame->offset + frame->length, 2 * (c.packet.size() + 1));
  // The input is left as it was.
  EXPECT_EQ(packet->offset, 5);
  EXPECT_EQ(DataOf(packet), c.packet);
  PlatFree(frame);
  PlatFree(packet);
}

// The offset shows how much of the worst case went unused. Plain has 3 bytes, an allocation of 8
// and a frame of 5, so it starts at 3; AllSpecial has 4 bytes and fills all 10, so it starts at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlipEncodeTest,
    ::testing::Values(EncodeCase{"Empty", {}, {0xC0, 0xC0}},
                      EncodeCase{"Plain", {0x01, 0x02, 0x03}, {0xC0, 0x01, 0x02, 0x03, 0xC0}},
                      EncodeCase{"EscapesDelimiterAndEscape",
                                 {0xC0, 0x11, 0xDB},
                                 {0xC0, 0xDB, 0xDC, 0x11, 0xDB, 0xDD, 0xC0}},
                      EncodeCase{"AllSpecial",
                                 {0xDB, 0xC0, 0xDB, 0xC0},
                                 {0xC0, 0xDB, 0xDD, 0xDB, 0xDC, 0xDB, 0xDD, 0xDB, 0xDC, 0xC0}},
                      // The escape's second bytes need no escaping of their own.
                      EncodeCase{"SecondBytesPassThrough", {0xDC, 0xDD}, {0xC0, 0xDC, 0xDD, 0xC0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlipEncode, LargestPacketAllSpecialBytes) {
  Bytes bytes(BCSP_MAX_PACKET);
  // Alternating the two special bytes doubles every byte, the one input that uses the worst-case
  // allocation completely and leaves an offset of 0.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = (i % 2) ? kEnd : kEsc;
  PacketBuffer* packet = MakeBuffer(bytes);
  ASSERT_NE(packet, nullptr);
  PacketBuffer* frame = SlipEncode(packet);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->offset, 0);
  EXPECT_EQ(DataOf(frame), Escape(bytes));
  PlatFree(frame);
  PlatFree(packet);
}

TEST(SlipEncode, RefusesPacketsLongerThanTheLargestBcspPacket) {
  size_t before = sim::LiveBlocks();
  // The first length is just past the limit. For 32767 and 65535 the worst case 2 * (length + 1)
  // is 65536 and 131072, both of which would become 0 in 16 bits.
  for (uint16_t length : {uint16_t(BCSP_MAX_PACKET + 1), uint16_t(32767), uint16_t(65535)}) {
    PacketBuffer* packet = AllocPacket(length, 0);
    ASSERT_NE(packet, nullptr);
    std::fill(packet->storage, packet->storage + length, uint8_t{0xC0});
    size_t allocations = 0;
    // Installed after the packet itself is allocated, so only allocations made by the encoder are
    // counted. The refusal has to come before any memory is requested.
    sim::SetAllocFailure([&](size_t) {
      ++allocations;
      return false;
    });
    EXPECT_EQ(SlipEncode(packet), nullptr) << length;
    EXPECT_EQ(FramePacket(packet), nullptr) << length;
    sim::SetAllocFailure(nullptr);
    EXPECT_EQ(allocations, 0u) << length;
    PlatFree(packet);
  }
  EXPECT_EQ(SlipEncode(nullptr), nullptr);
  EXPECT_EQ(sim::LiveBlocks(), before);
}

TEST(SlipEncode, NoFrameWhenNoMemoryIsLeft) {
  PacketBuffer* packet = MakeBuffer(PacketBytes(CHANNEL_HCI, {1, 2, 3}));
  ASSERT_NE(packet, nullptr);
  // Taken after the input packet exists, so the comparison shows only what the failed framing left
  // behind.
  size_t before = sim::LiveBlocks();
  sim::SetAllocFailure([](size_t) { return true; });
  EXPECT_EQ(FramePacket(packet), nullptr);
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(sim::LiveBlocks(), before);
  PlatFree(packet);
}

// ----- decoder -------------------------------------------------------------------------------

struct Delivered {
  uint16_t type;
  Bytes bytes;
  // Comparing whole vectors of deliveries checks type, content, number and order in one step.
  bool operator==(const Delivered& o) const { return type == o.type && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  os << "{type " << d.type << ":";
  // The cast to int prints a number; streamed directly, a uint8_t would appear as a character. The
  // stream is put back to decimal after each byte.
  for (uint8_t b : d.bytes)
    os << " " << std::hex << int(b) << std::dec;
  return os << "}";
}

// An explicit decoder record with a delivery function that records and releases what it is
// given; checks at the end that nothing is left allocated.
class DecoderFixture : public ::testing::Test {
 protected:
  void SetUp() override { baseBlocks_ = sim::LiveBlocks(); }
  void TearDown() override {
    // A frame still being collected is a legitimate holding of the decoder, so it is dropped first
    // and only real leaks are left in the count.
    SlipDecoderDiscard(&decoder_);
    EXPECT_EQ(sim::LiveBlocks(), baseBlocks_) << "packets leaked";
  }

  // A static function has no `this`, so the fixture travels through the context pointer that Feed
  // passes along.
  static void Deliver(void* context, uint16_t type, PacketBuffer* packet) {
    auto* self = static_cast<DecoderFixture*>(context);
    EXPECT_EQ(packet->offset, 0);
    self->delivered_.push_back({type, DataOf(packet)});
    // Delivery hands the packet over: the receiver must release it, and only after its bytes have
    // been copied.
    PlatFree(packet);
  }

  // All state between calls lives in `decoder_`, so a frame may be fed in as many pieces as a test
  // likes.
  void Feed(const Bytes& bytes) {
    SlipDecodeWith(&decoder_, bytes.data(), static_cast<uint32_t>(bytes.size()), Deliver, this);
  }

  SlipDecoder decoder_{};
  std::vector<Delivered> delivered_;
  size_t baseBlocks_ = 0;
};

struct DecodeCase {
  const char* name;
  Bytes input;
  std::vector<Delivered> expected;
  size_t diagnostics;
  size_t heldAfter;  // packets still held by the decoder after the input
};

Bytes Sync() {
  return PacketBytes(CHANNEL_LE, {0xDA, 0xDC, 0xED, 0xED});
}
// The flag 0x80 sets the reliable bit, so these headers differ from Sync's in byte 0 as well as in
// the channel.
Bytes Hci(const Bytes& payload, bool crc = false) {
  return PacketBytes(CHANNEL_HCI, payload, crc, 0x80);
}
// The shape a packet with a CRC is delivered in: the two trailer bytes are gone, but crcPresent
// stays set in byte 0 and the header checksum still matches. The input must have at least two
// bytes.
Bytes Stripped(Bytes withCrc) {
  withCrc.resize(withCrc.size() - 2);
  return withCrc;
}

// Header with checksum 0xDB sent raw, followed by one non-escape byte: the five-byte stage.
Bytes InvalidEscapeInFourthPlace(Bytes* decoded) {
  uint16_t p = 0;
  // A payload of at least one byte is needed, or the closing delimiter would follow the raw 0xDB
  // directly. The search yields 0F 15 00 DB with length 1, so the frame is C0 0F 15 00 DB 55 C0
  // and both DB and 55 must be kept.
  Bytes h = HeaderWithChecksum(0xDB, false, &p, 1);
  Bytes payload(p, 0x55);
  *decoded = Concat({h, payload});
  Bytes frame = Concat({{kEnd}, h, payload, {kEnd}});  // the 0xDB goes unescaped
  return frame;
}

// Header with checksum 0xDB sent raw, and a payload starting with an escaped 0xDB: the
// staged fifth byte is itself an escape whose pair completes in the body.
Bytes DoubleEscapeInFourthPlace(Bytes* decoded) {
  uint16_t p = 0;
  Bytes h = HeaderWithChecksum(0xDB, false, &p, 1);
  Bytes payload(p, 0x66);
  // The frame becomes C0 0F 15 00 DB DB DD C0 and must decode to 0F 15 00 DB DB. The first DB is
  // an invalid escape and stands for itself; the second opens a valid pair, so the decoder must
  // not treat it as plain data.
  payload[0] = kEsc;
  *decoded = Concat({h, payload});
  Bytes frame =
      Concat({{kEnd}, h, Bytes{kEsc, 0xDD}, Bytes(payload.begin() + 1, payload.end()), {kEnd}});
  return frame;
}

std::vector<DecodeCase> DecodeCases() {
  uint16_t p = 0;
  Bytes checksumDb = HeaderWithChecksum(0xDB, false, &p);
  Bytes withDb = Concat({checksumDb, Bytes(p, 0x01)});
  // `p` is reused for each header, so the payload built from it has to be made before the next
  // call overwrites it. This call gives length 4 and the header FA 45 00 C0.
  Bytes checksumC0 = HeaderWithChecksum(0xC0, true, &p);
  Bytes withC0 = Concat({checksumC0, Bytes(p, 0x02)});
  Bytes withC0Crc = withC0;
  // The trailer goes on a copy; `withC0` without it is what the decoder is expected to deliver.
  codec_bytes::AppendCrc(withC0Crc);
  Bytes invalidEscapeDecoded, doubleEscapeDecoded;
  Bytes invalidEscapeFrame = InvalidEscapeInFourthPlace(&invalidEscapeDecoded);
  Bytes doubleEscapeFrame = DoubleEscapeInFourthPlace(&doubleEscapeDecoded);
  Bytes crcPacket = Hci({0x0E, 0xC0, 0xDB, 0x01}, true);
  Bytes badCrc = crcPacket;
  badCrc.back() ^= 0x01;
  // Two payload bytes announced, ten carried.
  Bytes overLongHeader = PacketBytes(CHANNEL_HCI, {0, 0});
  // Only the header is kept, still announcing two payload bytes, while its two real ones are cut
  // off.
  overLongHeader.resize(4);
  // The decoder takes at most payload length + 7 = 9 bytes: the header and 01 to 05. Byte 06
  // overflows and is lost with the packet. 07 to 0A are then read as a new header whose sum is
  // 0x22, not 0xFF, which accounts for the one diagnostic.
  Bytes overLong = Concat({{kEnd},
                           overLongHeader,
                           {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
                           {kEnd}});
  // Invalid escape in the payload: both bytes stay and are counted.
  Bytes rawInvalid = Hci({0x10, kEsc, 0x41});
  // Sent without escaping, so DB 41 is on the wire as it stands. The packet's length and checksum
  // already count both bytes, and validation therefore accepts it.
  Bytes rawInvalidFrame = Concat({{kEnd}, rawInvalid, {kEnd}});

  // Frames with fewer than four bytes vanish without a diagnostic, since there is no complete
  // header to check. A row counts a diagnostic only where four header bytes arrived and their sum
  // was wrong; a bad CRC counts none.
  return {
      {"BytesBeforeFirstDelimiterDropped",
       Concat({{0x11, 0x22}, Escape(Sync())}),
       {{EV_RX_LE, Sync()}},
       0,
       0},
      {"SameBytesAfterSyncStartAShortFrame",
       Concat({Escape(Sync()), {0x11, 0x22, kEnd}}),
       {{EV_RX_LE, Sync()}},
       0,
       0},
      {"EmptyFrames", {kEnd, kEnd, kEnd}, {}, 0, 0},
      {"ShortFrameSilent", {kEnd, 0x01, 0x02, kEnd}, {}, 0, 0},
      {"ThreeHeaderBytesSilent", {kEnd, 0x01, 0x02, 0x03, kEnd}, {}, 0, 0},
      {"OverLongTailBecomesNewFrame", overLong, {}, 1, 0},
      {"ChecksumByteIsEscapedDb", Escape(withDb), {{EV_RX_PACKET, withDb}}, 0, 0},
      {"ChecksumByteIsEscapedC0WithCrc", Escape(withC0Crc), {{EV_RX_PACKET, withC0}}, 0, 0},
      {"InvalidEscapeInFourthPlaceUsesFifthStage",
       invalidEscapeFrame,
       {{EV_RX_PACKET, invalidEscapeDecoded}},
       0,
       0},
      {"DoubleEscapeInFourthPlace", doubleEscapeFrame, {{EV_RX_PACKET, doubleEscapeDecoded}}, 0, 0},
      {"CrcStripped", Escape(crcPacket), {{EV_RX_PACKET, Stripped(crcPacket)}}, 0, 0},
      {"BadCrcDroppedSilently", Escape(badCrc), {}, 0, 0},
      {"InvalidEscapeLeftToValidation", rawInvalidFrame, {{EV_RX_PACKET, rawInvalid}}, 0, 0},
      {"AckOnlyAndLeShareDelimiters",
       Concat({{kEnd}, PacketBytes(CHANNEL_ACK, {}), {kEnd}, Sync(), {kEnd}}),
       {{EV_RX_PACKET, PacketBytes(CHANNEL_ACK, {})}, {EV_RX_LE, Sync()}},
       0,
       0},
      {"BadChecksumThenGoodFrame",
       Concat({{kEnd, 0x01, 0x02, 0x03, 0x04, kEnd}, Escape(Sync())}),
       {{EV_RX_LE, Sync()}},
       1,
       0},
      {"UnfinishedFrameIsHeld", Concat({{kEnd}, Hci({1, 2, 3})}), {}, 0, 1},
  };
}

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

// DecoderFixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SlipDecodeTableTest : public DecoderFixture,
                            public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(SlipDecodeTableTest, Outcome) {
  const DecodeCase& c = GetParam();
  Feed(c.input);
  EXPECT_EQ(delivered_, c.expected);
  auto texts = sim::DebugTexts();
  EXPECT_EQ(texts.size(), c.diagnostics);
  for (const auto& text : texts)
    EXPECT_EQ(text, kIntegrityFail);
  EXPECT_EQ(RxIntegrityFailed.load(), c.diagnostics != 0);
  // Checked here because TearDown discards a held packet before it counts.
  EXPECT_EQ(sim::LiveBlocks(), baseBlocks_ + c.heldAfter);
  // Each row contains a delimiter, and neither a rejected nor an over-long frame may cost the
  // decoder its synchronization afterwards.
  EXPECT_TRUE(decoder_.synchronized);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlipDecodeTableTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderFixture, SyncFrameDecodesToLePacketOfLengthEight) {
  // The wire bytes are written out rather than built with the helpers, so a mistake shared by
  // PacketBytes and the decoder would still show.
  Feed({0xC0, 0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED, 0xC0});
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].type, EV_RX_LE);
  EXPECT_EQ(delivered_[0].bytes, (Bytes{0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED}));
}

TEST_F(DecoderFixture, OverLongFrameStoresNineBytesThenStartsAgain) {
  Bytes header = PacketBytes(CHANNEL_HCI, {0, 0});
  header.resize(4);
  Feed(Concat({{kEnd}, header, {0x01, 0x02, 0x03, 0x04, 0x05}}));
  EXPECT_EQ(decoder_.collected, 9u);  // the bound: payload length 2 + 7
  ASSERT_NE(decoder_.packet, nullptr);
  Feed({0x06});  // overflows: the packet goes, the byte is lost
  EXPECT_EQ(decoder_.packet, nullptr);
  EXPECT_EQ(decoder_.collected, 0u);
  EXPECT_EQ(sim::LiveBlocks(), baseBlocks_);
  // No delimiter has come since the overflow, yet these bytes are collected as a new frame because
  // the decoder is still synchronized.
  Feed({0x07, 0x08, 0x09, 0x0A});
  EXPECT_EQ(decoder_.collected, 4u);
  // A packet exists although this header is wrong: it is allocated as soon as the fourth byte is
  // known, and the checksum is tested only when the delimiter below ends the frame.
  EXPECT_EQ(Bytes(decoder_.packet->storage, decoder_.packet->storage + 4),
            (Bytes{0x07, 0x08, 0x09, 0x0A}));
  Feed({kEnd});
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(sim::DebugTexts(), std::vector<std::string>{kIntegrityFail});
}

TEST_F(DecoderFixture, EscapedChecksumWaitsForItsPairBeforeAllocating) {
  uint16_t p = 0;
  Bytes h = HeaderWithChecksum(0xC0, false, &p);
  // The search gives length 0 and the header 3A 05 00 C0, so the whole frame is C0 3A 05 00 DB DC
  // C0. The first five bytes end on the DB, the sixth completes the pair, and the last is the
  // delimiter.
  Bytes packet = Concat({h, Bytes(p, 0x33)});
  Bytes frame = Escape(packet);  // C0 h0 h1 h2 DB DC ...
  Feed(Bytes(frame.begin(), frame.begin() + 5));
  EXPECT_EQ(decoder_.packet, nullptr);  // the fourth byte is not known yet
  EXPECT_TRUE(decoder_.escaped);
  Feed(Bytes(frame.begin() + 5, frame.begin() + 6));
  ASSERT_NE(decoder_.packet, nullptr);
  // While a frame is being collected the length holds the capacity, here 0 + 7. The delivery below
  // has only four bytes, so the decoder sets the real length before handing the packet over.
  EXPECT_EQ(decoder_.packet->length, p + 7);
  Feed(Bytes(frame.begin() + 6, frame.end()));
  EXPECT_EQ(delivered_, (std::vector<Delivered>{{EV_RX_PACKET, packet}}));
}

TEST_F(DecoderFixture, NoMemoryDropsFrameUpToNextDelimiter) {
  // The first packet allocation fails; escape pairs and a would-be header inside the
  // dropped frame must not start anything.
  Bytes dropped = Hci({0xC0, 0xDB, 0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED});
  int calls = 0;
  // Only the first request fails. The count of two checked below leaves room for just one more,
  // the packet of the Sync frame, so nothing in the dropped frame asked for memory.
  sim::SetAllocFailure([&](size_t) { return calls++ == 0; });
  Feed(Concat({Escape(dropped), Escape(Sync())}));
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(delivered_, (std::vector<Delivered>{{EV_RX_LE, Sync()}}));
  EXPECT_TRUE(sim::DebugTexts().empty());
}

TEST_F(DecoderFixture, NoMemoryMidChunkResumesWithTheNextFrameAcrossCalls) {
  sim::SetAllocFailure([](size_t) { return true; });
  Bytes first = Escape(Hci({1, 2, 3, 4}));
  // Seven bytes are the delimiter, the four header bytes and two payload bytes, so the failed
  // allocation has already happened when this piece ends.
  Feed(Bytes(first.begin(), first.begin() + 7));
  sim::SetAllocFailure(nullptr);
  // The dropping state has to outlast the call. Otherwise the remaining 03 and 04 would be
  // collected as the start of a new frame.
  Feed(Bytes(first.begin() + 7, first.end()));  // still dropped though memory is back
  Feed(Escape(Hci({5, 6})));
  EXPECT_EQ(delivered_, (std::vector<Delivered>{{EV_RX_PACKET, Hci({5, 6})}}));
}

TEST_F(DecoderFixture, DiscardReleasesPartlyCollectedPacket) {
  Feed(Concat({{kEnd}, Hci({1, 2, 3})}));
  EXPECT_EQ(sim::LiveBlocks(), baseBlocks_ + 1);
  SlipDecoderDiscard(&decoder_);
  EXPECT_EQ(sim::LiveBlocks(), baseBlocks_);
  // Discarding drops the packet but keeps the synchronization, so collection can go on without
  // first finding the stream's framing again.
  EXPECT_TRUE(decoder_.synchronized);
  Feed(Escape(Sync()));
  EXPECT_EQ(delivered_, (std::vector<Delivered>{{EV_RX_LE, Sync()}}));
}

// ----- round trip ----------------------------------------------------------------------------

class SlipRoundTripTest : public DecoderFixture, public ::testing::WithParamInterface<int> {};

// Random packets (payloads rich in 0xC0 and 0xDB, with and without CRC) are encoded,
// concatenated and cut at random points, including right after every kind of escape byte,
// and must decode to exactly the packets sent.
TEST_P(SlipRoundTripTest, RandomPacketsSurviveRandomCuts) {
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<Delivered> sent;
  Bytes stream{kEnd};
  for (int i = 0; i < 60; ++i) {
    // About one packet in ten may have any payload length up to the maximum; the rest stay below
    // 40 bytes, which keeps the stream short and header-only packets likely.
    uint32_t size = pick(10) == 0 ? pick(BCSP_MAX_PAYLOAD + 1) : pick(40);
    Bytes payload(size);
    for (auto& b : payload) {
      uint32_t r = pick(10);
      // About three bytes in ten are 0xC0 and three are 0xDB, so escape pairs, also directly after
      // one another, are frequent.
      b = r < 3 ? kEnd : r < 6 ? kEsc : static_cast<uint8_t>(rng());
    }
    bool crc = pick(2) == 1;
    uint8_t channel = static_cast<uint8_t>(pick(16));
    // The mask leaves out bit 6, crcPresent, which PacketBytes sets from `crc` so that the flag
    // and the trailer agree.
    uint8_t flags = static_cast<uint8_t>(rng() & 0xBF);
    Bytes packet = PacketBytes(channel, payload, crc, flags);
    PacketBuffer* buffer = MakeBuffer(packet);
    ASSERT_NE(buffer, nullptr);
    // PacketBytes has already written the checksum and any trailer, so the packet is encoded as it
    // is, without FramePacket.
    PacketBuffer* frame = SlipEncode(buffer);
    ASSERT_NE(frame, nullptr);
    Bytes encoded = DataOf(frame);
    PlatFree(frame);
    PlatFree(buffer);
    // Frames share a delimiter half of the time.
    stream.insert(stream.end(), encoded.begin() + (pick(2) ? 1 : 0), encoded.end());
    // The expectation follows the decoder's rules: the channel alone selects the event type, and a
    // trailer is removed before delivery.
    sent.push_back(
        {channel == CHANNEL_LE ? EV_RX_LE : EV_RX_PACKET, crc ? Stripped(packet) : packet});
  }

  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < stream.size(); ++i) {
    // In an encoded stream 0xDB appears only as the first half of an escape pair, so cutting after
    // each one splits every pair across two calls. About one in fifty of the other positions is
    // cut as well.
    if (stream[i] == kEsc || pick(50) == 0) cuts.push_back(i + 1);
  }
  size_t start = 0;
  for (size_t cut : cuts) {
    Feed(Bytes(stream.begin() + start, stream.begin() + cut));
    start = cut;
  }
  // Cuts stop before the last byte, so this final piece is never empty and brings the delimiter
  // that completes the last packet.
  Feed(Bytes(stream.begin() + start, stream.end()));

  EXPECT_EQ(delivered_, sent);
  EXPECT_TRUE(sim::DebugTexts().empty());
}

// Fixed seeds make a failing stream reproducible, since std::mt19937 yields the same sequence for
// a given seed everywhere.
INSTANTIATE_TEST_SUITE_P(Seeds, SlipRoundTripTest, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace
