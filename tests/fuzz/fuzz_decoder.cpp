// Feeds arbitrary bytes, cut into chunks that the input itself chooses, through the SLIP
// decoder and receive validation, and aborts on any broken invariant:
//   - every delivered packet has a right header checksum, offset 0, length 4 + payload
//     length, the event type of its channel, and, when it carried a CRC, the CRC stripped
//     from `length` but correct in the two bytes behind the data;
//   - the same bytes fed in one call deliver exactly the same packets (chunking is invisible);
//   - every delivered packet, encoded again and decoded by a fresh record, comes back
//     unchanged.
// Leaks and out-of-bounds accesses are AddressSanitizer's part.
//
// Input layout: byte 0 picks the mode.
//   Raw modes (bit 1 clear): repeatedly, one control byte gives the next chunk's length
//     (bit 0 set: 0..7, else 0..255) and that many stream bytes follow.
//   Built mode (bit 1 set): the input describes a stream of well-formed frames (right
//     checksum and CRC, which random bytes almost never have), raw bytes, delimiters and
//     single-byte corruptions; the stream is then cut with chunk lengths 0..15 taken from the
//     input bytes in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec_bytes.h"
#include "codec/packet.h"
#include "codec/slip.h"
#include "link/link_layer.h"
#include "support/platform.h"

namespace {

using codec_bytes::Bytes;

struct Got {
  uint16_t type;
  Bytes bytes;
};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "fuzz_decoder: invariant broken: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}

void Collect(void* context, uint16_t type, PacketBuffer* packet) {
  Check(packet != nullptr, "delivered none");
  const uint8_t* s = packet->storage;
  Check(packet->offset == 0, "offset not 0");
  Check(packet->length >= BCSP_HEADER_SIZE, "shorter than a header");
  Check(HeaderChecksumOf(s) == s[3], "header checksum wrong");
  Check(packet->length == BCSP_HEADER_SIZE + HeaderPayloadLength(s), "length != 4 + payload");
  Check(type == (HeaderChannel(s) == CHANNEL_LE ? EV_RX_LE : EV_RX_PACKET), "wrong event type");
  if (HeaderCrcPresent(s)) {
    // The trailer stays in the block right behind the data (allocation is payload + 7).
    uint16_t crc = BcspCrc16(s, packet->length);
    uint16_t trailer = static_cast<uint16_t>(s[packet->length] | (s[packet->length + 1] << 8));
    Check(crc == trailer, "CRC not checked or not stripped");
  }
  static_cast<std::vector<Got>*>(context)->push_back({type, Bytes(s, s + packet->length)});
  PlatFree(packet);
}

std::vector<Got> DecodeWhole(const Bytes& stream) {
  SlipDecoder decoder{};
  std::vector<Got> got;
  SlipDecodeWith(&decoder, stream.data(), static_cast<uint32_t>(stream.size()), Collect, &got);
  SlipDecoderDiscard(&decoder);
  return got;
}

bool Same(const std::vector<Got>& a, const std::vector<Got>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

// Reads the input front to back; past its end every read is 0.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos;
  bool More() const { return pos < size; }
  uint8_t Next() { return pos < size ? data[pos++] : 0; }
};

// A frame of a well-formed packet: flags, channel and payload from the input, checksum and
// (when the flags ask for it) CRC computed.
void AppendBuiltFrame(Reader& in, Bytes& stream, bool corrupt) {
  uint8_t flags = in.Next();
  uint8_t channel = in.Next();
  // Mostly short payloads, now and then up to the 12-bit maximum.
  uint16_t length = in.Next();
  if (length == 0xFF) length = static_cast<uint16_t>((in.Next() << 4 | in.Next()) & 0x0FFF);
  Bytes payload(length);
  for (auto& b : payload)
    b = in.Next();
  Bytes packet =
      codec_bytes::PacketBytes(channel, payload, (flags & HEADER_CRC_PRESENT) != 0, flags);
  if (corrupt) packet[in.Next() % packet.size()] ^= static_cast<uint8_t>(in.Next() | 1);
  PacketBuffer* buffer = AllocPacket(static_cast<uint16_t>(packet.size()), 0);
  Check(buffer != nullptr, "no memory");
  PlatCopyBytes(buffer->storage, packet.data(), packet.size());
  PacketBuffer* frame = SlipEncode(buffer);
  PlatFree(buffer);
  Check(frame != nullptr, "a packet of at most 4101 bytes was not framed");
  stream.insert(stream.end(), PacketData(frame), PacketData(frame) + frame->length);
  PlatFree(frame);
}

Bytes BuildStream(Reader& in) {
  Bytes stream;
  while (in.More()) {
    switch (in.Next() & 3) {
      case 0: {  // raw bytes
        uint8_t count = in.Next() & 0x1F;
        for (uint8_t i = 0; i < count; ++i)
          stream.push_back(in.Next());
        break;
      }
      case 1:
        AppendBuiltFrame(in, stream, false);
        break;
      case 2:
        AppendBuiltFrame(in, stream, true);
        break;
      default:
        stream.push_back(SLIP_END);
        break;
    }
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Header checksum failures print a diagnostic each; keep the fuzzer's output readable.
  setenv("BCSP_DEBUG", "off", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t style = data[0];

  SlipDecoder decoder{};
  std::vector<Got> got;
  Bytes stream;
  if (style & 2) {
    Reader in{data, size, 1};
    stream = BuildStream(in);
    // Chunk lengths come from the input bytes in turn; after a bounded number of cuts (a run
    // of zero lengths) the rest goes in one call.
    size_t pos = 0;
    for (size_t cut = 0; pos < stream.size() && cut < 4 * stream.size(); ++cut) {
      size_t want = data[1 + cut % (size - 1)] & 0x0F;
      size_t take = want < stream.size() - pos ? want : stream.size() - pos;
      SlipDecodeWith(&decoder, stream.data() + pos, static_cast<uint32_t>(take), Collect, &got);
      pos += take;
    }
    SlipDecodeWith(&decoder, stream.data() + pos, static_cast<uint32_t>(stream.size() - pos),
                   Collect, &got);
  } else {
    size_t pos = 1;
    while (pos < size) {
      size_t want = style & 1 ? data[pos] & 0x07 : data[pos];
      ++pos;
      size_t take = want < size - pos ? want : size - pos;
      SlipDecodeWith(&decoder, data + pos, static_cast<uint32_t>(take), Collect, &got);
      stream.insert(stream.end(), data + pos, data + pos + take);
      pos += take;
    }
  }
  SlipDecoderDiscard(&decoder);

  Check(Same(got, DecodeWhole(stream)), "chunking changed what was delivered");

  for (const Got& g : got) {
    PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(g.bytes.size()), 0);
    if (packet == nullptr) continue;
    PlatCopyBytes(packet->storage, g.bytes.data(), g.bytes.size());
    PacketBuffer* frame = SlipEncode(packet);
    PlatFree(packet);
    Check(frame != nullptr, "a delivered packet could not be framed");
    Bytes again(PacketData(frame), PacketData(frame) + frame->length);
    PlatFree(frame);
    std::vector<Got> back = DecodeWhole(again);
    // A CRC-flagged packet comes back without its trailer, so it fails the length check.
    if (HeaderCrcPresent(g.bytes.data())) {
      Check(back.empty(), "a stripped packet decoded as whole");
    } else {
      Check(back.size() == 1 && back[0].type == g.type && back[0].bytes == g.bytes,
            "re-encoded packet did not decode to itself");
    }
  }
  return 0;
}
