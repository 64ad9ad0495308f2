#include "uart_line.h"

#include <cmath>

namespace bcsp_tools {

bool RatesMatch(uint32_t sentAt, uint32_t readAt) {
  if (sentAt == 0 || readAt == 0) return sentAt == readAt;
  const double ratio = static_cast<double>(sentAt) / static_cast<double>(readAt);
  return std::fabs(ratio - 1.0) <= 0.02;
}

std::vector<uint8_t> ReceiveAtRate(const uint8_t* bytes, size_t count, uint32_t sentAt,
                                   uint32_t readAt) {
  if (RatesMatch(sentAt, readAt)) return std::vector<uint8_t>(bytes, bytes + count);
  std::vector<uint8_t> out;
  if (sentAt == 0 || readAt == 0) return out;
  const size_t bits = count * 10;
  // The level of the sender's line at a time in its own bit times.
  auto level = [&](double t) -> int {
    if (t < 0) return 1;
    const auto i = static_cast<size_t>(t);
    if (i >= bits) return 1;
    const size_t bit = i % 10;
    if (bit == 0) return 0;
    if (bit == 9) return 1;
    return (bytes[i / 10] >> (bit - 1)) & 1;
  };
  // Edges fall on whole sender bit times, so scanning those finds every one.
  auto nextLevel = [&](double from, int want) -> double {
    for (auto i = static_cast<size_t>(std::ceil(from)); i < bits; ++i) {
      if (level(static_cast<double>(i)) == want) return static_cast<double>(i);
    }
    return -1;
  };
  const double step = static_cast<double>(sentAt) / static_cast<double>(readAt);
  double t = 0;
  while (true) {
    const double edge = nextLevel(t, 0);
    if (edge < 0) break;
    if (level(edge + 0.5 * step) != 0) {  // a glitch, not a start bit
      t = edge + 1;
      continue;
    }
    unsigned value = 0;
    for (int k = 0; k < 8; ++k) {
      value |= static_cast<unsigned>(level(edge + (1.5 + k) * step)) << k;
    }
    const double stop = edge + 9.5 * step;
    if (level(stop) == 1) {
      out.push_back(static_cast<uint8_t>(value));
      t = stop;
    } else {
      // Framing error: the byte is lost, and the receiver waits for the line to go high.
      const double high = nextLevel(stop, 1);
      if (high < 0) break;
      t = high;
    }
  }
  return out;
}

}  // namespace bcsp_tools
