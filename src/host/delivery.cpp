// Upward routing: received packets to the host's callbacks, and the link notices.
#include "codec/packet.h"
#include "host/routing.h"
#include "port/port.h"
#include "support/platform.h"

std::atomic<AddRcvDataFn> AddRcvData{nullptr};
std::atomic<RcvScoDataIndFn> RcvScoDataInd{nullptr};

namespace {

constexpr uint8_t kLinkLostEvent[18] = {0x04, 0xFF, 0x0F, 'L', 'i', 'n', 'k', ' ', 'L',
                                        'o',  's',  't',  ':', 'Q', 'E', 'L', '!', 0x00};
constexpr uint8_t kVendorEventCode = 0xFF;
constexpr uint8_t kVendorDescriptor = 0xC2;  // bits 6 and 7 set, channel 2
constexpr uint16_t kScoHeaderSize = 3;

constexpr uintptr_t kNoticeParam[4] = {
    BCSP_LINK_NOTICE_LPARAM_LOST, BCSP_LINK_NOTICE_LPARAM_RESTORED, BCSP_LINK_NOTICE_LPARAM_FAILED,
    BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL};

uint8_t TypeByteFor(int channel) {
  switch (channel) {
    case CHANNEL_HCI:
      return 4;
    case CHANNEL_ACL:
      return 2;
    default:
      return 3;  // CHANNEL_SCO
  }
}

}  // namespace

void DispatchReceived(PacketBuffer* packet) {
  if (!packet) return;
  if (packet->length < BCSP_HEADER_SIZE) {
    PlatFree(packet);
    return;
  }
  uint8_t* header = PacketData(packet);
  const uint8_t channel = HeaderChannel(header);
  if (channel == CHANNEL_VENDOR) {
    // The header becomes the head of a vendor-specific event in place; byte 0 takes the type.
    header[1] = kVendorEventCode;
    header[2] = static_cast<uint8_t>((packet->length - 3) & 0xFF);
    header[3] = kVendorDescriptor;
    DeliverToHost(CHANNEL_HCI, packet);
  } else if (channel == CHANNEL_HCI || channel == CHANNEL_ACL || channel == CHANNEL_SCO) {
    // The type byte goes where the header checksum was.
    packet->offset = static_cast<uint16_t>(packet->offset + 3);
    packet->length = static_cast<uint16_t>(packet->length - 3);
    DeliverToHost(channel, packet);
  } else {
    PlatFree(packet);
  }
}

void DeliverToHost(int channel, PacketBuffer* packet) {
  if (!packet) return;
  AddRcvDataFn add = AddRcvData.load();
  if (!portState.portRunning.load() || !add || packet->length == 0) {
    PlatFree(packet);
    return;
  }
  PacketData(packet)[0] = TypeByteFor(channel);
  const uintptr_t handle = portState.portHandle.load();
  if (channel != CHANNEL_SCO) {
    add(handle, packet);  // the host owns it now
    return;
  }
  RcvScoDataIndFn sco = RcvScoDataInd.load();
  // Type byte plus the three-byte SCO header: anything shorter has no data to hand over and
  // would give a negative count.
  if (sco && packet->length >= 1 + kScoHeaderSize) {
    uint8_t* data = PacketData(packet) + 1 + kScoHeaderSize;
    // Four bytes before the type byte, computed from the block start (it lies in the record's
    // own fields when the offset is below 4).
    uint8_t* base = reinterpret_cast<uint8_t*>(packet) + packet->offset;
    sco(handle, static_cast<int32_t>(packet->length - 1 - kScoHeaderSize), data, base);
  }
  // The callback copies what it keeps (see RcvScoDataIndFn), so the packet ends here.
  PlatFree(packet);
}

void SendLinkNotice(int code) {
  AddRcvDataFn add = AddRcvData.load();
  if (!add || code < LINK_NOTICE_LOST || code > LINK_NOTICE_BACKLOG_FULL) return;
  if (code == LINK_NOTICE_LOST) {
    // Without memory for the in-band event the broadcast still tells the host.
    if (PacketBuffer* event = AllocPacket(sizeof kLinkLostEvent, 0)) {
      PlatCopyBytes(event->storage, kLinkLostEvent, sizeof kLinkLostEvent);
      add(portState.portHandle.load(), event);
    }
  }
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, BCSP_WM_LINK_NOTICE, BCSP_LINK_NOTICE_WPARAM,
                       kNoticeParam[code]);
}
