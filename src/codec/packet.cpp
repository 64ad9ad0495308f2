/*
 * Fills in the headers of outgoing BCSP packets and checks received ones. The two header setters
 * write separate bytes and may run in either order, but SetHeaderChecksum must follow both because
 * it sums what they wrote. On receive, ValidateRxPacket leaves the verdict to CheckRxPacket and
 * adds the warning and the flag.
 */
#include "codec/packet.h"

#include <cstddef>

#include "codec/crc.h"
#include "support/platform.h"

std::atomic<bool> RxIntegrityFailed{false};

PacketBuffer* AllocPacket(uint16_t allocLength, uint16_t offset) {
  // Two spare bytes of storage behind the allocation length, as every layer expects.
  size_t size = offsetof(PacketBuffer, storage) + static_cast<size_t>(allocLength) + 2;
  auto* packet = static_cast<PacketBuffer*>(PlatAlloc(size));
  if (packet == nullptr) return nullptr;
  packet->length = allocLength;
  packet->offset = offset;
  return packet;
}

bool SetHeaderChannelLength(uint8_t* header, uint8_t channel, uint16_t payloadLength) {
  if (header == nullptr) return false;
  // Channel 5 with length 300 (0x12C) gives 0xC5 here and 0x12 in byte 2.
  header[1] = static_cast<uint8_t>((channel & 0x0F) | ((payloadLength & 0x0F) << 4));
  header[2] = static_cast<uint8_t>((payloadLength >> 4) & 0xFF);
  return true;
}

bool SetHeaderFlags(uint8_t* header, uint8_t reliable, uint8_t ack, uint8_t seq) {
  if (header == nullptr) return false;
  header[0] = static_cast<uint8_t>(((reliable & 1) << 7) | ((ack & 7) << 3) | (seq & 7));
  return true;
}

void SetHeaderChecksum(PacketBuffer* packet) {
  if (packet == nullptr || packet->length < BCSP_HEADER_SIZE) return;
  uint8_t* header = PacketData(packet);
  // Header bytes 9D C5 12 sum to 0x174, so the checksum is the complement of 0x74, 0x8B.
  header[3] = HeaderChecksumOf(header);
}

uint16_t BcspCrc16(const uint8_t* bytes, uint32_t count) {
  if (count == 0) return bcsp_crc::CrcFinish(bcsp_crc::kStart);
  return bcsp_crc::CrcFinish(bcsp_crc::CrcUpdate(bcsp_crc::kStart, bytes, count));
}

RxCheck CheckRxPacket(const PacketBuffer* packet, uint32_t* collected) {
  if (packet == nullptr || collected == nullptr || *collected < BCSP_HEADER_SIZE) {
    return RX_CHECK_BAD_LENGTH;
  }
  const uint8_t* s = packet->storage;
  uint32_t n = *collected;
  // The checksum goes first because the CRC flag and length read below come from these header
  // bytes.
  if (HeaderChecksumOf(s) != s[3]) return RX_CHECK_BAD_CHECKSUM;

  bool crcPresent = HeaderCrcPresent(s);
  uint32_t expected = HeaderPayloadLength(s) + BCSP_HEADER_SIZE + (crcPresent ? BCSP_CRC_SIZE : 0u);
  if (n != expected) return RX_CHECK_BAD_LENGTH;
  if (!crcPresent) return RX_CHECK_OK;

  uint16_t crc = BcspCrc16(s, n - BCSP_CRC_SIZE);
  // The trailer's low byte comes first, matching the byte order CrcFinish produces.
  uint16_t received = static_cast<uint16_t>(s[n - 2] | (s[n - 1] << 8));
  *collected = n - BCSP_CRC_SIZE;
  return crc == received ? RX_CHECK_OK : RX_CHECK_BAD_CRC;
}

bool ValidateRxPacket(PacketBuffer* packet, uint32_t* collected) {
  RxCheck check = CheckRxPacket(packet, collected);
  if (check == RX_CHECK_BAD_CHECKSUM) {
    PlatDebugOutput(L"%s", L"[QEL BCSP]WARNING : Check Integrity fail.\r\n");
    // Only ever set here: a good packet afterwards does not clear it.
    RxIntegrityFailed.store(true);
  }
  return check == RX_CHECK_OK;
}
