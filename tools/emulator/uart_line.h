// What a UART receiving at one rate makes of bytes sent at another: the sender's frames
// (start bit, 8 data bits least significant first, stop bit, back to back) sampled at the
// middle of the receiver's own bit times. Within 2% the bytes come through unchanged; beyond,
// bytes with a bad stop bit (framing errors) are lost and the rest are what the samples read.
// Pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bcsp_tools {

// True when a receiver at `readAt` reads what a sender at `sentAt` sends (rates within 2%).
bool RatesMatch(uint32_t sentAt, uint32_t readAt);

// The bytes a receiver at `readAt` takes from `count` bytes sent back to back at `sentAt`,
// the line idle (high) before and after.
std::vector<uint8_t> ReceiveAtRate(const uint8_t* bytes, size_t count, uint32_t sentAt,
                                   uint32_t readAt);

}  // namespace bcsp_tools
