// SLIP framing of BCSP packets: the encoder for outgoing packets and the byte-at-a-time
// decoder for the received stream.
//
// Frames begin and end with 0xC0; inside a frame 0xC0 travels as 0xDB 0xDC and 0xDB as
// 0xDB 0xDD.
//
// The decoder runs over a SlipDecoder record that its caller owns. The system's receive path
// uses one process-wide record bound to PostFsmEvent (SlipDecode, slip_decode.cpp); test
// peers and the controller emulator own records of their own and use SlipDecodeWith.
#pragma once

#include <cstdint>

#include "codec/packet.h"
#include "codec/packet_buffer.h"

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;  // 0xDB 0xDC stands for 0xC0
constexpr uint8_t SLIP_ESC_ESC = 0xDD;  // 0xDB 0xDD stands for 0xDB

// Decoder state. All zero is the starting state: unsynchronised, nothing collected.
struct SlipDecoder {
  // The first bytes of a frame, kept until the header is complete. The fifth slot takes the
  // byte after an escape byte in fourth place.
  uint8_t headerStage[5];
  // The packet being filled once the header is in (allocation length payload + 7, whose
  // `length` bounds the collection). None with `inBody` set means the packet could not be
  // allocated and the frame is being skipped up to its closing delimiter.
  PacketBuffer* packet;
  uint32_t collected;  // bytes of the current frame stored so far, after unescaping
  bool inBody;         // the header is in; bytes go to `packet`
  bool escaped;        // the last byte stored was 0xDB
  bool synchronized;   // a 0xC0 has been seen; never cleared
};

// Receives each validated packet with EV_RX_LE (channel 1) or EV_RX_PACKET (any other
// channel), its data at storage index 0 and `length` = 4 + payload length. The callee owns
// the packet.
using SlipDeliverFn = void (*)(void* context, uint16_t type, PacketBuffer* packet);
// Validation applied to each complete frame; same contract as ValidateRxPacket.
using SlipValidateFn = bool (*)(PacketBuffer* packet, uint32_t* collected);

// The frame of `packet`: a new buffer whose data run from the opening to the closing 0xC0,
// allocated at the worst case 2 * (length + 1) and filled from the back, so the frame ends
// at the end of the allocation. The input is neither changed nor released; the caller owns
// both. None when `packet` is none, longer than the largest BCSP packet (4101 bytes), or no
// memory is left; the caller then skips the transmission.
PacketBuffer* SlipEncode(const PacketBuffer* packet);

// Writes the header checksum of `packet`, then returns SlipEncode(packet). Same results.
PacketBuffer* FramePacket(PacketBuffer* packet);

// Feeds `count` bytes to `decoder`, in order. Every complete frame that `validate` accepts is
// handed to `deliver` from inside the call; rejected frames are released. A frame may span
// any number of calls. When a packet cannot be allocated the frame is dropped up to the next
// delimiter. Not thread-safe per record: one thread at a time per decoder, and `deliver` must
// not feed or discard the record it is called from (the call holds the record's state in
// locals until it returns).
void SlipDecodeWith(SlipDecoder* decoder, const uint8_t* bytes, uint32_t count,
                    SlipDeliverFn deliver, void* context,
                    SlipValidateFn validate = ValidateRxPacket);

// Releases a partly collected packet and returns the record to Idle (`synchronized` stays).
// For owners of their own record that go away mid-frame; the system's record never needs it.
void SlipDecoderDiscard(SlipDecoder* decoder);

// The process-wide decoder record of the receive path (defined with SlipDecode, so using it
// links PostFsmEvent); zero at start. Only the Rx thread touches it. Closing or reopening the port
// does not reset it.
extern SlipDecoder slipDecoder;

// Feeds bytes read from the port to the process-wide decoder; valid packets are posted with
// PostFsmEvent. Rx thread only.
void SlipDecode(const uint8_t* bytes, uint32_t count);
