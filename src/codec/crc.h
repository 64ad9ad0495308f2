// The CRC-16 of BCSP (reflected CCITT polynomial 0x8408, register starting at 0xFFFF, no final
// XOR, result bit-reversed) as a register that can be carried across slices.
//
// The 16-entry nibble table is the definition: CrcNibbleUpdate works with it directly, and the
// byte tables that CrcUpdate uses eight bytes at a time are derived from it at compile time,
// so the two cannot drift apart. Validation on the Rx thread runs the CRC over every received
// packet that carries one, where two dependent nibble lookups per byte were most of the
// decoder's time.
#pragma once

#include <array>
#include <cstdint>

namespace bcsp_crc {

constexpr uint16_t kStart = 0xFFFF;

// Entry i is i * 0x1081: the nibble table of the reflected polynomial 0x8408.
constexpr uint16_t kNibbleTable[16] = {0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285,
                                       0x6306, 0x7387, 0x8408, 0x9489, 0xA50A, 0xB58B,
                                       0xC60C, 0xD68D, 0xE70E, 0xF78F};

// One byte, low nibble first, two lookups in the nibble table.
constexpr uint16_t CrcNibbleByte(uint16_t reg, uint8_t d) {
  reg = static_cast<uint16_t>((reg >> 4) ^ kNibbleTable[(reg ^ d) & 0x0F]);
  reg = static_cast<uint16_t>((reg >> 4) ^ kNibbleTable[(reg ^ (d >> 4)) & 0x0F]);
  return reg;
}

// The register after `count` bytes, a nibble at a time: the reference for CrcUpdate.
constexpr uint16_t CrcNibbleUpdate(uint16_t reg, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    reg = CrcNibbleByte(reg, bytes[i]);
  return reg;
}

using ByteTables = std::array<std::array<uint16_t, 256>, 8>;

// tables[0][x]: the register x after one zero byte, built from two nibble steps. tables[k][x]:
// the same after k + 1 zero bytes, so eight bytes fold into eight independent lookups.
constexpr ByteTables MakeByteTables() {
  ByteTables t{};
  for (unsigned x = 0; x < 256; ++x)
    t[0][x] = CrcNibbleByte(static_cast<uint16_t>(x), 0);
  for (unsigned k = 1; k < 8; ++k) {
    for (unsigned x = 0; x < 256; ++x)
      t[k][x] = static_cast<uint16_t>((t[k - 1][x] >> 8) ^ t[0][t[k - 1][x] & 0xFF]);
  }
  return t;
}

inline constexpr ByteTables kByteTables = MakeByteTables();

// Same result as CrcNibbleUpdate, eight bytes per step. Reads bytes one by one, so neither
// alignment nor the host's byte order matters.
constexpr uint16_t CrcUpdate(uint16_t reg, const uint8_t* bytes, uint32_t count) {
  const auto& t = kByteTables;
  uint32_t i = 0;
  for (; count - i >= 8; i += 8) {
    const uint8_t* p = bytes + i;
    reg = static_cast<uint16_t>(t[7][(p[0] ^ reg) & 0xFF] ^ t[6][(p[1] ^ (reg >> 8)) & 0xFF] ^
                                t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
                                t[0][p[7]]);
  }
  for (; i < count; ++i)
    reg = static_cast<uint16_t>((reg >> 8) ^ t[0][(reg ^ bytes[i]) & 0xFF]);
  return reg;
}

constexpr uint16_t ReverseBits16(uint16_t value) {
  uint16_t result = 0;
  for (int bit = 0; bit < 16; ++bit) {
    result = static_cast<uint16_t>((result << 1) | (value & 1));
    value = static_cast<uint16_t>(value >> 1);
  }
  return result;
}

// The value BcspCrc16 returns for a final register: bit-reversed, then the first wire byte
// (the reversed value's high byte) in the low 8 bits.
constexpr uint16_t CrcFinish(uint16_t reg) {
  const uint16_t r = ReverseBits16(reg);
  return static_cast<uint16_t>((r >> 8) | ((r & 0xFF) << 8));
}

// The published check value: "123456789" leaves the register at 0x6F91, by either route.
inline constexpr uint8_t kCheckInput[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(CrcNibbleUpdate(kStart, kCheckInput, 9) == 0x6F91, "nibble table");
static_assert(CrcUpdate(kStart, kCheckInput, 9) == 0x6F91, "derived byte tables");

}  // namespace bcsp_crc
