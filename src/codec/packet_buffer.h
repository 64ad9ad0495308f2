// The core's view of the packet buffer. The layout is shared with the host, so the one
// definition is the public C one (bcsp/bcsp.h): 16-bit `length`, 16-bit `offset`, then the
// storage from byte 4 of the block. The data are storage[offset] .. storage[offset + length -
// 1]; the capacity (allocation length + 2) is not recorded. Whoever owns a buffer releases
// the whole block with PlatFree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bcsp/bcsp.h"

static_assert(offsetof(PacketBuffer, length) == 0, "length occupies bytes 0-1");
static_assert(offsetof(PacketBuffer, offset) == 2, "offset occupies bytes 2-3");
static_assert(offsetof(PacketBuffer, storage) == 4, "storage must start at byte 4");

// The first data byte.
inline uint8_t* PacketData(PacketBuffer* packet) {
  return packet->storage + packet->offset;
}
inline const uint8_t* PacketData(const PacketBuffer* packet) {
  return packet->storage + packet->offset;
}
