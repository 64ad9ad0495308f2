// The system's receive path: the process-wide decoder record bound to the link engine. Kept
// apart from slip.cpp so that users of SlipDecodeWith alone do not link PostFsmEvent.
#include "codec/slip.h"
#include "link/link_layer.h"

SlipDecoder slipDecoder{};

namespace {

void PostToLink(void*, uint16_t type, PacketBuffer* packet) {
  PostFsmEvent(type, packet);
}

}  // namespace

void SlipDecode(const uint8_t* bytes, uint32_t count) {
  SlipDecodeWith(&slipDecoder, bytes, count, PostToLink, nullptr, ValidateRxPacket);
}
