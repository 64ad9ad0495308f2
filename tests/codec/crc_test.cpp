// The eight-byte CRC step against the nibble-table definition it is derived from.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/crc.h"
#include "codec/packet.h"

namespace {

using bcsp_crc::CrcFinish;
using bcsp_crc::CrcNibbleUpdate;
using bcsp_crc::CrcUpdate;
using bcsp_crc::kStart;
using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(std::mt19937& rng, size_t length) {
  Bytes data(length);
  for (auto& b : data)
    b = static_cast<uint8_t>(rng());
  return data;
}

// Every length up to a few eight-byte steps (each tail length), at every start alignment,
// from random starting registers as well as the real one.
TEST(CrcUpdate, EqualsTheNibbleCrcForEveryLengthAlignmentAndStart) {
  std::mt19937 rng(7);
  const Bytes data = RandomBytes(rng, 64 + 8);
  for (uint32_t start = 0; start < 8; ++start) {
    for (uint32_t length = 0; length <= 64; ++length) {
      for (uint16_t reg : {kStart, static_cast<uint16_t>(rng()), uint16_t{0}}) {
        ASSERT_EQ(CrcUpdate(reg, data.data() + start, length),
                  CrcNibbleUpdate(reg, data.data() + start, length))
            << "start " << start << " length " << length << " reg " << reg;
      }
    }
  }
}

TEST(CrcUpdate, EqualsTheNibbleCrcOnRandomPacketsAndBcspCrc16Agrees) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    const Bytes data = RandomBytes(rng, rng() % 4102);
    const auto n = static_cast<uint32_t>(data.size());
    const uint16_t nibble = CrcNibbleUpdate(kStart, data.data(), n);
    ASSERT_EQ(CrcUpdate(kStart, data.data(), n), nibble) << "length " << n;
    ASSERT_EQ(BcspCrc16(data.data(), n), CrcFinish(nibble)) << "length " << n;
  }
}

// Bytes made of the SLIP specials and runs of one value: patterns that a table mistake in
// one lane would show where random bytes might not.
TEST(CrcUpdate, EqualsTheNibbleCrcOnRepeatedAndSpecialBytes) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xC0}, uint8_t{0xDB}, uint8_t{0x80}}) {
    for (uint32_t length : {1u, 7u, 8u, 9u, 1021u, 4101u}) {
      const Bytes data(length, fill);
      ASSERT_EQ(CrcUpdate(kStart, data.data(), length),
                CrcNibbleUpdate(kStart, data.data(), length))
          << "fill " << int{fill} << " length " << length;
    }
  }
}

// The register carried across slices, cut anywhere and computed either way per slice, ends
// where one pass over the whole ends.
TEST(CrcUpdate, SlicesCutAnywhereEqualOnePassOverTheWhole) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    const Bytes data = RandomBytes(rng, 1 + rng() % 1100);
    const auto n = static_cast<uint32_t>(data.size());
    const uint16_t whole = CrcNibbleUpdate(kStart, data.data(), n);
    uint16_t reg = kStart;
    uint32_t at = 0;
    while (at < n) {
      const uint32_t slice = std::min<uint32_t>(n - at, rng() % 20);
      reg = (rng() & 1) ? CrcUpdate(reg, data.data() + at, slice)
                        : CrcNibbleUpdate(reg, data.data() + at, slice);
      at += slice;
    }
    ASSERT_EQ(reg, whole) << "round " << round;
  }
}

}  // namespace
