#include "codec/slip.h"

#include "codec/packet.h"
#include "link/link_layer.h"
#include "support/platform.h"

// The largest frame, every byte escaped plus two delimiters, must fit the 16-bit allocation
// length and index arithmetic of the encoder.
static_assert(2 * (BCSP_MAX_PACKET + 1) <= UINT16_MAX, "worst-case frame must fit 16 bits");

PacketBuffer* SlipEncode(const PacketBuffer* packet) {
  // Anything longer than a BCSP packet is a caller's fault; refusing it keeps 2 * (L + 1)
  // and the 16-bit indices below from wrapping and writing outside the frame.
  if (packet == nullptr || packet->length > BCSP_MAX_PACKET) return nullptr;
  const uint16_t length = packet->length;
  const uint16_t allocLength = static_cast<uint16_t>(2 * (length + 1));
  PacketBuffer* frame = AllocPacket(allocLength, 0);
  if (frame == nullptr) return nullptr;

  const uint8_t* in = PacketData(packet);
  uint8_t* out = frame->storage;
  uint16_t i = static_cast<uint16_t>(allocLength - 1);
  out[i--] = SLIP_END;
  for (uint16_t k = length; k > 0; --k) {
    uint8_t b = in[k - 1];
    if (b == SLIP_END || b == SLIP_ESC) {
      out[i] = b == SLIP_END ? SLIP_ESC_END : SLIP_ESC_ESC;
      out[i - 1] = SLIP_ESC;
      i = static_cast<uint16_t>(i - 2);
    } else {
      out[i--] = b;
    }
  }
  out[i] = SLIP_END;
  frame->offset = i;
  frame->length = static_cast<uint16_t>(allocLength - i);
  return frame;
}

PacketBuffer* FramePacket(PacketBuffer* packet) {
  SetHeaderChecksum(packet);
  return SlipEncode(packet);
}

namespace {

void Reset(SlipDecoder* d) {
  d->collected = 0;
  d->escaped = false;
  d->packet = nullptr;
  d->inBody = false;
}

// The decoder record's fields, held in locals for the length of one call so that the byte
// loop does not go through memory for each of them; the record is written back whenever a
// call leaves or hands a packet on.
struct Cursor {
  PacketBuffer* packet;
  uint32_t collected;
  bool inBody;
  bool escaped;

  explicit Cursor(const SlipDecoder* d)
      : packet(d->packet), collected(d->collected), inBody(d->inBody), escaped(d->escaped) {}
  void Store(SlipDecoder* d) const {
    d->packet = packet;
    d->collected = collected;
    d->inBody = inBody;
    d->escaped = escaped;
  }
  void Reset() {
    packet = nullptr;
    collected = 0;
    inBody = false;
    escaped = false;
  }
  // Called after the byte has been stored at index `collected` of `target`: a pair
  // 0xDB 0xDC / 0xDB 0xDD collapses into the byte it stands for; any other byte after 0xDB
  // is kept together with the 0xDB and left to validation.
  void Unescape(uint8_t* target, uint8_t b) {
    if (b == SLIP_ESC) {
      escaped = true;
      ++collected;
    } else if (escaped && (b == SLIP_ESC_END || b == SLIP_ESC_ESC)) {
      escaped = false;
      target[collected - 1] = b == SLIP_ESC_END ? SLIP_END : SLIP_ESC;
    } else {
      escaped = false;
      ++collected;
    }
  }
};

// Hands a complete frame to validation and delivery. The record is already back in Idle
// when `deliver` runs.
void EndFrame(SlipDecoder* d, PacketBuffer* packet, uint32_t collected, SlipDeliverFn deliver,
              void* context, SlipValidateFn validate) {
  Reset(d);
  if (validate(packet, &collected)) {
    packet->length = static_cast<uint16_t>(collected);
    uint16_t type = HeaderChannel(packet->storage) == CHANNEL_LE ? EV_RX_LE : EV_RX_PACKET;
    deliver(context, type, packet);
  } else {
    PlatFree(packet);
  }
}

void StartBody(const uint8_t* headerStage, Cursor* c) {
  uint16_t payloadLength = HeaderPayloadLength(headerStage);
  c->inBody = true;
  // P + 7 leaves room for the CRC and one more byte, so that an escaped last byte can still
  // complete; anything beyond is an over-long frame.
  c->packet = AllocPacket(static_cast<uint16_t>(payloadLength + 7), 0);
  if (c->packet == nullptr) {
    // No memory: the frame is skipped up to its closing delimiter (inBody without a packet).
    c->escaped = false;
    return;
  }
  PlatCopyBytes(c->packet->storage, headerStage, c->collected);
}

}  // namespace

void SlipDecodeWith(SlipDecoder* decoder, const uint8_t* bytes, uint32_t count,
                    SlipDeliverFn deliver, void* context, SlipValidateFn validate) {
  if (decoder == nullptr || deliver == nullptr || validate == nullptr) return;
  SlipDecoder* d = decoder;
  uint32_t k = 0;
  if (!d->synchronized) {
    // Bytes before the very first delimiter are noise from before we were listening.
    while (k < count && bytes[k] != SLIP_END)
      ++k;
    if (k == count) return;
    d->synchronized = true;
    ++k;
  }
  Cursor c(d);
  while (k < count) {
    uint8_t b = bytes[k++];
    if (b == SLIP_END) {
      if (c.collected == 0) continue;  // empty frame or an opening delimiter
      if (c.packet == nullptr) {
        c.Reset();  // short frame, or a frame skipped for want of memory
        continue;
      }
      EndFrame(d, c.packet, c.collected, deliver, context, validate);
      c.Reset();
      continue;
    }
    if (c.inBody) {
      if (c.packet == nullptr) continue;  // skipping to the delimiter
      uint8_t* storage = c.packet->storage;
      const uint32_t bound = c.packet->length;
      if (c.collected >= bound) {
        // Over-long: drop the packet and this byte; what follows starts a new frame.
        PlatFree(c.packet);
        c.Reset();
        continue;
      }
      storage[c.collected] = b;
      c.Unescape(storage, b);
      // The run of plain bytes that follows goes straight in, up to the bound; the byte that
      // would pass it is left to the check above.
      if (!c.escaped) {
        uint32_t collected = c.collected;
        while (k < count && collected < bound) {
          const uint8_t next = bytes[k];
          if (next == SLIP_END || next == SLIP_ESC) break;
          storage[collected++] = next;
          ++k;
        }
        c.collected = collected;
      }
      continue;
    }
    d->headerStage[c.collected] = b;
    c.Unescape(d->headerStage, b);
    // The header is in at four bytes, or at five when the fourth was an escape that the
    // fifth did not collapse.
    if (c.collected > 4 || (c.collected == 4 && !c.escaped)) StartBody(d->headerStage, &c);
  }
  c.Store(d);
}

void SlipDecoderDiscard(SlipDecoder* decoder) {
  if (decoder == nullptr) return;
  PlatFree(decoder->packet);
  Reset(decoder);
}
