// Wire bytes of BCSP packets, built independently of the encoder, for the codec's tests, its
// benchmark and its fuzzer.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/packet.h"

namespace codec_bytes {

using Bytes = std::vector<uint8_t>;

// Appends the CRC-16 of everything in `bytes` as its trailer, in wire order.
inline void AppendCrc(Bytes& bytes) {
  uint16_t crc = BcspCrc16(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
}

// Header with a right checksum (`flags` gives byte 0 but for crcPresent), the payload, and
// with `crc` crcPresent set and a right trailer.
inline Bytes PacketBytes(uint8_t channel, const Bytes& payload, bool crc = false,
                         uint8_t flags = 0) {
  Bytes bytes(BCSP_HEADER_SIZE);
  bytes[0] = static_cast<uint8_t>((flags & ~HEADER_CRC_PRESENT) | (crc ? HEADER_CRC_PRESENT : 0));
  SetHeaderChannelLength(bytes.data(), channel, static_cast<uint16_t>(payload.size()));
  bytes[3] = HeaderChecksumOf(bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  if (crc) AppendCrc(bytes);
  return bytes;
}

}  // namespace codec_bytes
