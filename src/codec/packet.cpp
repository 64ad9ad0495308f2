#include "codec/packet.h"

#include <cstddef>

#include "support/platform.h"

std::atomic<bool> RxIntegrityFailed{false};

namespace {

// Nibble table of the reflected CCITT polynomial 0x8408: entry i is i * 0x1081.
constexpr uint16_t kCrcTable[16] = {0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285, 0x6306, 0x7387,
                                    0x8408, 0x9489, 0xA50A, 0xB58B, 0xC60C, 0xD68D, 0xE70E, 0xF78F};

constexpr uint16_t ReverseBits16(uint16_t value) {
  uint16_t result = 0;
  for (int bit = 0; bit < 16; ++bit) {
    result = static_cast<uint16_t>((result << 1) | (value & 1));
    value = static_cast<uint16_t>(value >> 1);
  }
  return result;
}

}  // namespace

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
  header[3] = HeaderChecksumOf(header);
}

uint16_t BcspCrc16(const uint8_t* bytes, uint32_t count) {
  uint16_t reg = 0xFFFF;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t d = bytes[i];
    reg = static_cast<uint16_t>((reg >> 4) ^ kCrcTable[(reg ^ d) & 0x0F]);
    reg = static_cast<uint16_t>((reg >> 4) ^ kCrcTable[(reg ^ (d >> 4)) & 0x0F]);
  }
  uint16_t r = ReverseBits16(reg);
  return static_cast<uint16_t>((r >> 8) | ((r & 0xFF) << 8));
}

RxCheck CheckRxPacket(const PacketBuffer* packet, uint32_t* collected) {
  if (packet == nullptr || collected == nullptr || *collected < BCSP_HEADER_SIZE) {
    return RX_CHECK_BAD_LENGTH;
  }
  const uint8_t* s = packet->storage;
  uint32_t n = *collected;
  if (HeaderChecksumOf(s) != s[3]) return RX_CHECK_BAD_CHECKSUM;

  bool crcPresent = HeaderCrcPresent(s);
  uint32_t expected = HeaderPayloadLength(s) + BCSP_HEADER_SIZE + (crcPresent ? BCSP_CRC_SIZE : 0u);
  if (n != expected) return RX_CHECK_BAD_LENGTH;
  if (!crcPresent) return RX_CHECK_OK;

  uint16_t crc = BcspCrc16(s, n - BCSP_CRC_SIZE);
  uint16_t received = static_cast<uint16_t>(s[n - 2] | (s[n - 1] << 8));
  *collected = n - BCSP_CRC_SIZE;
  return crc == received ? RX_CHECK_OK : RX_CHECK_BAD_CRC;
}

bool ValidateRxPacket(PacketBuffer* packet, uint32_t* collected) {
  RxCheck check = CheckRxPacket(packet, collected);
  if (check == RX_CHECK_BAD_CHECKSUM) {
    PlatDebugOutput(L"%s", L"[QEL BCSP]WARNING : Check Integrity fail.\r\n");
    RxIntegrityFailed.store(true);
  }
  return check == RX_CHECK_OK;
}
