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

// Called after the byte has been stored at index `collected` of `target`: a pair
// 0xDB 0xDC / 0xDB 0xDD collapses into the byte it stands for; any other byte after 0xDB
// is kept together with the 0xDB and left to validation.
void Unescape(SlipDecoder* d, uint8_t* target, uint8_t b) {
  if (b == SLIP_ESC) {
    d->escaped = true;
    ++d->collected;
  } else if (d->escaped && (b == SLIP_ESC_END || b == SLIP_ESC_ESC)) {
    d->escaped = false;
    target[d->collected - 1] = b == SLIP_ESC_END ? SLIP_END : SLIP_ESC;
  } else {
    d->escaped = false;
    ++d->collected;
  }
}

void EndFrame(SlipDecoder* d, SlipDeliverFn deliver, void* context, SlipValidateFn validate) {
  PacketBuffer* packet = d->packet;
  uint32_t collected = d->collected;
  Reset(d);
  if (validate(packet, &collected)) {
    packet->length = static_cast<uint16_t>(collected);
    uint16_t type = HeaderChannel(packet->storage) == CHANNEL_LE ? EV_RX_LE : EV_RX_PACKET;
    deliver(context, type, packet);
  } else {
    PlatFree(packet);
  }
}

void StartBody(SlipDecoder* d) {
  uint16_t payloadLength = HeaderPayloadLength(d->headerStage);
  d->inBody = true;
  // P + 7 leaves room for the CRC and one more byte, so that an escaped last byte can still
  // complete; anything beyond is an over-long frame.
  d->packet = AllocPacket(static_cast<uint16_t>(payloadLength + 7), 0);
  if (d->packet == nullptr) {
    // No memory: the frame is skipped up to its closing delimiter (inBody without a packet).
    d->escaped = false;
    return;
  }
  PlatCopyBytes(d->packet->storage, d->headerStage, d->collected);
}

}  // namespace

void SlipDecodeWith(SlipDecoder* decoder, const uint8_t* bytes, uint32_t count,
                    SlipDeliverFn deliver, void* context, SlipValidateFn validate) {
  if (decoder == nullptr || deliver == nullptr || validate == nullptr) return;
  SlipDecoder* d = decoder;
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t b = bytes[k];
    if (!d->synchronized) {
      // Bytes before the very first delimiter are noise from before we were listening.
      if (b == SLIP_END) d->synchronized = true;
      continue;
    }
    if (b == SLIP_END) {
      if (d->collected == 0) continue;  // empty frame or an opening delimiter
      if (d->packet == nullptr) {
        Reset(d);  // short frame, or a frame skipped for want of memory
        continue;
      }
      EndFrame(d, deliver, context, validate);
      continue;
    }
    if (d->inBody) {
      if (d->packet == nullptr) continue;  // skipping to the delimiter
      if (d->collected >= d->packet->length) {
        // Over-long: drop the packet and this byte; what follows starts a new frame.
        PlatFree(d->packet);
        Reset(d);
        continue;
      }
      d->packet->storage[d->collected] = b;
      Unescape(d, d->packet->storage, b);
      continue;
    }
    d->headerStage[d->collected] = b;
    Unescape(d, d->headerStage, b);
    // The header is in at four bytes, or at five when the fourth was an escape that the
    // fifth did not collapse.
    if (d->collected > 4 || (d->collected == 4 && !d->escaped)) StartBody(d);
  }
}

void SlipDecoderDiscard(SlipDecoder* decoder) {
  if (decoder == nullptr) return;
  PlatFree(decoder->packet);
  Reset(decoder);
}
