// Downward host packet routing: the type byte chooses the BCSP channel and service, with the
// local HCI_Reset answer, the vendor tunnel and the warm-reset restart on the way.
//
// Host packets are read only within their `length`: a packet too short for the bytes its
// route looks at, or whose BCSP payload would not fit the 12-bit length field, is refused
// with 0 and nothing is sent.
#include <cstdint>

#include "codec/packet.h"
#include "host/abi_guard.h"
#include "host/routing.h"
#include "link/link_layer.h"
#include "port/port.h"
#include "port/settings.h"
#include "support/platform.h"

namespace {

constexpr uint8_t HOST_TYPE_COMMAND = 1;
constexpr uint8_t HOST_TYPE_ACL = 2;
constexpr uint8_t HOST_TYPE_SCO = 3;
constexpr uint8_t HOST_TYPE_VENDOR = 12;

constexpr uint8_t VENDOR_OPCODE_HIGH = 0xFC;
constexpr uint8_t DESCRIPTOR_CHANNEL_MASK = 0x3F;
constexpr uint16_t COMMAND_MIN_LENGTH = 4;  // type, opcode (2), parameter length
constexpr uint16_t TUNNEL_VIEW_START = 4;   // the descriptor: first command parameter

constexpr uint8_t HCI_RESET[4] = {0x01, 0x03, 0x0C, 0x00};
constexpr uint8_t RESET_ANSWER[7] = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

// Warm-reset request: payload bytes 6 and 7 (view bytes 7 and 8) hold 0x4002.
constexpr uint32_t WARM_RESET_MIN_VIEW = 9;
constexpr uint8_t WARM_RESET_LOW = 0x02;
constexpr uint8_t WARM_RESET_HIGH = 0x40;
constexpr uint32_t WARM_RESET_PAUSE_MS = 500;

// Room in front of the header (the link layer's retransmission count lives there).
constexpr uint16_t OUT_OFFSET = 3;

// Set once the host has been told that the backlog is full; cleared by an accepted send.
std::atomic<bool> backlogFullTold{false};

// SendOnChannel's core, over `count` bytes whose byte 0 is dropped.
int SendBytesOnChannel(int channel, const uint8_t* bytes, uint32_t count) {
  if (linkLayer.linkDown.load() != 0) return 0;
  // Nothing to drop, or a payload the 12-bit length cannot describe: refused rather than
  // truncated, so the peer never gets a packet other than the one the host meant.
  if (bytes == nullptr || count == 0 || count - 1 > BCSP_MAX_PAYLOAD) return 0;

  const auto n = static_cast<uint16_t>(count);
  const auto payloadLength = static_cast<uint16_t>(n - 1);
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(n + 6), OUT_OFFSET);
  // No memory: reported as not sent, like a link that is down; the host may try again.
  if (packet == nullptr) return 0;
  PlatFillBytes(packet->storage, 0, static_cast<size_t>(n) + 6);
  packet->length = static_cast<uint16_t>(n + 3);
  uint8_t* header = packet->storage + OUT_OFFSET;
  PlatCopyBytes(header + BCSP_HEADER_SIZE, bytes + 1, payloadLength);
  SetHeaderChannelLength(header, static_cast<uint8_t>(channel), payloadLength);
  // The whole value decides the service: descriptor 0x57 (channel value 23) is reliable
  // although its header says channel 7.
  if (channel == CHANNEL_SCO) return PostHostSend(EV_SEND_UNRELIABLE, packet) ? 1 : 0;
  SetHeaderFlags(header, 1, 0, 0);
  // Refused when MAX_WAITING_RELIABLE packets wait already: the host's send answers 0 and may
  // be tried again once acknowledgements have let the window move. No link notice follows such
  // a 0, so the host is told the backlog is full instead, once until a send is accepted again
  // (a listener that sends from the notice is refused without another one).
  if (PostHostSend(EV_SEND_RELIABLE, packet)) {
    backlogFullTold.store(false);
    return 1;
  }
  if (linkLayer.waitingReliable.load() >= MAX_WAITING_RELIABLE && !backlogFullTold.exchange(true))
    SendLinkNotice(LINK_NOTICE_BACKLOG_FULL);
  return 0;
}

// Puts the pending baud rate onto the running port; the other line fields keep what the
// port reports. Failures are not acted on: the link establishment that follows tells.
void ApplyPendingBaudRate() {
  if (portState.pendingSettings == nullptr) return;
  const PlatSerial port = portState.portHandle.load();
  SerialLineState state{};
  const bool read = PlatSerialGetLineState(port, &state);
  ApplyCommSettings();
  // Writing back a state that could not be read would put zeroed fields onto the line.
  if (!read) return;
  state.baudRate = portState.currentSettings.baudRate;
  PlatSerialSetLineState(port, &state);
}

}  // namespace

int SendOnChannel(int channel, const PacketBuffer* source) {
  if (source == nullptr) return 0;
  return SendBytesOnChannel(channel, PacketData(source), source->length);
}

int AnswerHciReset(const PacketBuffer* packet) {
  if (packet == nullptr || packet->length < sizeof(HCI_RESET)) return 0;
  if (!PlatBytesEqual(PacketData(packet), HCI_RESET, sizeof(HCI_RESET))) return 0;
  const AddRcvDataFn receive = AddRcvData.load();
  if (receive == nullptr) return 0;
  PacketBuffer* answer = AllocPacket(sizeof(RESET_ANSWER), 0);
  // Without memory for the answer the reset goes to the controller, which answers it itself.
  if (answer == nullptr) return 0;
  PlatCopyBytes(answer->storage, RESET_ANSWER, sizeof(RESET_ANSWER));
  receive(portState.portHandle.load(), answer);
  return 1;
}

int CheckWarmReset(const uint8_t* view, uint32_t length) {
  if (view == nullptr || length < WARM_RESET_MIN_VIEW || view[7] != WARM_RESET_LOW ||
      view[8] != WARM_RESET_HIGH) {
    return 1;
  }
  // Without a running port there is no link to restart, and a link engine started here
  // would outlive everything (only a close of a running port stops it).
  if (portState.portRunning.load() == 0) return 0;
  // On the FSM thread (a callback) the restart would wait for that thread's own end: the
  // request has gone out, the restart is refused, and the host sees 0.
  if (RefusedOnFsmThread(L"Warm reset")) return 0;
  PlatSleep(WARM_RESET_PAUSE_MS);  // lets the request go out and the controller restart
  ShutdownLinkLayer();
  // Without memory for a new engine the link stays down (sends are refused) until the host
  // closes and opens the port again.
  if (!InitLinkLayer()) return 0;
  ApplyPendingBaudRate();
  return WaitForLink() ? 1 : 0;
}

namespace {

int32_t Route(const PacketBuffer* packet) {
  // An empty packet has no type byte to route by.
  if (packet == nullptr || packet->length == 0) return 0;
  const uint8_t* data = PacketData(packet);
  const uint16_t length = packet->length;
  const int32_t accepted = length;

  switch (data[0]) {
    case HOST_TYPE_COMMAND: {
      if (length < COMMAND_MIN_LENGTH) return 0;
      if (AnswerHciReset(packet) != 0) return accepted;
      if (data[2] == VENDOR_OPCODE_HIGH) {
        if (length <= TUNNEL_VIEW_START) return 0;  // no descriptor
        const uint8_t* view = data + TUNNEL_VIEW_START;
        const uint32_t viewLength = length - TUNNEL_VIEW_START;
        if (SendBytesOnChannel(view[0] & DESCRIPTOR_CHANNEL_MASK, view, viewLength) == 0) return 0;
        return CheckWarmReset(view, viewLength) != 0 ? accepted : 0;
      }
      return SendOnChannel(CHANNEL_HCI, packet) != 0 ? accepted : 0;
    }
    case HOST_TYPE_ACL:
      return SendOnChannel(CHANNEL_ACL, packet) != 0 ? accepted : 0;
    case HOST_TYPE_SCO:
      return SendOnChannel(CHANNEL_SCO, packet) != 0 ? accepted : 0;
    case HOST_TYPE_VENDOR:
      if (SendOnChannel(CHANNEL_VENDOR, packet) == 0) return 0;
      return CheckWarmReset(data, length) != 0 ? accepted : 0;
    default:
      return accepted;  // no route: accepted and dropped
  }
}

}  // namespace

extern "C" BCSP_API int32_t SendDataToInt(const PacketBuffer* packet) {
  return AbiGuard<int32_t>(0, [packet] { return Route(packet); });
}
