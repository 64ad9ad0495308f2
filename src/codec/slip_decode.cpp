// The system's receive path: the process-wide decoder record bound to the link engine. Kept
// apart from slip.cpp so that users of SlipDecodeWith alone do not link PostFsmEvent.
#include "codec/frame_tap.h"
#include "codec/slip.h"
#include "link/link_layer.h"

SlipDecoder slipDecoder{};

namespace {

void PostToLink(void*, uint16_t type, PacketBuffer* packet) {
  PostFsmEvent(type, packet);
}

// The receive check, shown to the frame tap first (with the whole frame, CRC included).
bool TapAndValidate(PacketBuffer* packet, uint32_t* collected) {
  if (FrameTapSet() && packet != nullptr && collected != nullptr) {
    uint32_t count = *collected;
    const RxCheck check = CheckRxPacket(packet, &count);
    TapFrame(BCSP_TAP_RECEIVED, packet->storage, *collected, check);
  }
  return ValidateRxPacket(packet, collected);
}

}  // namespace

void SlipDecode(const uint8_t* bytes, uint32_t count) {
  SlipDecodeWith(&slipDecoder, bytes, count, PostToLink, nullptr, TapAndValidate);
}
