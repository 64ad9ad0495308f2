// BCSP packets: buffer allocation, the four-byte header, the header checksum, the CRC-16
// trailer and the check every received packet passes before any other layer sees it.
//
// Wire layout: header (4 bytes), payload (0..4095 bytes), CRC-16 (2 bytes, only when the
// header's crcPresent bit is set). Header bytes:
//   byte 0: seq (bits 0-2), ack (bits 3-5), crcPresent (bit 6), reliable (bit 7)
//   byte 1: channel (bits 0-3), payload length bits 0-3 (bits 4-7)
//   byte 2: payload length bits 4-11
//   byte 3: checksum, the complement of the 8-bit sum of bytes 0..2
//
// Threads: the header and CRC functions touch only what they are given and may run on any
// thread. ValidateRxPacket runs on the thread that decodes received bytes.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/packet_buffer.h"

// Channel numbers.
constexpr uint8_t CHANNEL_ACK = 0;     // acknowledgement-only packets: header only, never delivered
constexpr uint8_t CHANNEL_LE = 1;      // link establishment (SYNC, SYNC-RESP, CONF, CONF-RESP)
constexpr uint8_t CHANNEL_VENDOR = 2;  // host packet type 12 out; vendor-specific events in
constexpr uint8_t CHANNEL_HCI = 5;     // HCI commands out, HCI events in
constexpr uint8_t CHANNEL_ACL = 6;     // ACL data, both ways
constexpr uint8_t CHANNEL_SCO = 7;     // SCO data, both ways, unreliable

constexpr uint16_t BCSP_HEADER_SIZE = 4;
constexpr uint16_t BCSP_CRC_SIZE = 2;
constexpr uint16_t BCSP_MAX_PAYLOAD = 4095;  // 12-bit length field
constexpr uint16_t BCSP_MAX_PACKET = BCSP_HEADER_SIZE + BCSP_MAX_PAYLOAD + BCSP_CRC_SIZE;

// Header byte 0 flag bits.
constexpr uint8_t HEADER_CRC_PRESENT = 0x40;
constexpr uint8_t HEADER_RELIABLE = 0x80;

// Field readers over a header's four bytes (callers guarantee four readable bytes).
inline uint8_t HeaderSeq(const uint8_t* header) {
  return header[0] & 0x07;
}
inline uint8_t HeaderAck(const uint8_t* header) {
  return (header[0] >> 3) & 0x07;
}
inline bool HeaderCrcPresent(const uint8_t* header) {
  return (header[0] & HEADER_CRC_PRESENT) != 0;
}
inline bool HeaderReliable(const uint8_t* header) {
  return (header[0] & HEADER_RELIABLE) != 0;
}
inline uint8_t HeaderChannel(const uint8_t* header) {
  return header[1] & 0x0F;
}
inline uint16_t HeaderPayloadLength(const uint8_t* header) {
  return static_cast<uint16_t>((header[1] >> 4) | (header[2] << 4));
}
// The checksum byte that makes the four header bytes add up to 0xFF modulo 256.
inline uint8_t HeaderChecksumOf(const uint8_t* header) {
  return static_cast<uint8_t>(~(header[0] + header[1] + header[2]));
}

// A new buffer of `allocLength` + 2 bytes of storage with `length` = `allocLength` and the
// given `offset`; the storage is not cleared. None when no memory is left. The caller owns
// it and releases the whole block with PlatFree.
PacketBuffer* AllocPacket(uint16_t allocLength, uint16_t offset);

// Sets the channel (low 4 bits) and payload length (low 12 bits) in bytes 1 and 2; bytes 0
// and 3 stay. A length of 4096 therefore stores 0. False with no header, true otherwise.
bool SetHeaderChannelLength(uint8_t* header, uint8_t channel, uint16_t payloadLength);

// Rewrites byte 0 from `reliable` (bit 0), `ack` and `seq` (low 3 bits each); crcPresent
// ends up clear because this system never sends a CRC. Bytes 1..3 stay. False with no
// header, true otherwise.
bool SetHeaderFlags(uint8_t* header, uint8_t reliable, uint8_t ack, uint8_t seq);

// Writes the checksum of the header at the packet's data start. Does nothing for none or for
// a packet of fewer than 4 data bytes (it has no header to complete).
void SetHeaderChecksum(PacketBuffer* packet);

// CRC-16 of `count` bytes (reflected CCITT, start 0xFFFF, no final XOR, then bit-reversed),
// with the first wire byte in the low 8 bits: storing the result low byte first gives wire
// order. `bytes` may be none when `count` is 0.
uint16_t BcspCrc16(const uint8_t* bytes, uint32_t count);

// Outcome of checking a collected packet, without side effects.
enum RxCheck : int {
  RX_CHECK_OK = 0,
  RX_CHECK_BAD_CHECKSUM = 1,  // header bytes do not add up to 0xFF
  RX_CHECK_BAD_LENGTH = 2,    // byte count differs from the header (CRC counted when present)
  RX_CHECK_BAD_CRC = 3,       // CRC trailer wrong
};

// Checks a collected packet whose data start at storage index 0 and whose byte count
// (header, payload and CRC if any) is *collected, in the order checksum, length, CRC. When
// crcPresent is set and the length matches, *collected loses the two CRC bytes whatever the
// CRC outcome. A count below 4, a none packet or a none count is RX_CHECK_BAD_LENGTH.
RxCheck CheckRxPacket(const PacketBuffer* packet, uint32_t* collected);

// CheckRxPacket for the system's own receive path: true when the packet may be used. A
// header checksum failure also prints "[QEL BCSP]WARNING : Check Integrity fail.\r\n" and
// sets RxIntegrityFailed; length and CRC failures are silent. The caller releases a
// rejected packet.
bool ValidateRxPacket(PacketBuffer* packet, uint32_t* collected);

// Set by ValidateRxPacket on a header checksum failure; read and cleared by the Rx thread,
// which then discards its next read. Clear at start. Atomic only so that tests and tools that
// decode on several threads stay race-free; the system itself touches it from one thread.
extern std::atomic<bool> RxIntegrityFailed;
