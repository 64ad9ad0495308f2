// The adaptive retransmission time: which packet is timed, the samples (only of packets
// acknowledged after their one transmission), the floor from the line rate and the back-off.
#include "codec/packet.h"
#include "link/link_internal.h"
#include "port/port.h"
#include "support/linked_list.h"

namespace {

constexpr uint8_t NOT_TIMED = 0xFF;

// Start, data, parity and stop bits of one character as the line is set now. The rate and the
// framing change only while the link is down (open, warm reset), never while a packet is timed.
uint32_t BitsPerChar(const CommSettings& settings) {
  const uint32_t data = settings.byteSize != 0 ? settings.byteSize : 8;
  const uint32_t parity = settings.parity != 0 ? 1 : 0;
  const uint32_t stop = settings.stopBits == 0 ? 1 : 2;  // one and a half counts as two
  return 1 + data + parity + stop;
}

}  // namespace

void StartAdaptiveAckTimer(bool on) {
  auto& a = linkLayer.adaptiveAck;
  a.on = on ? 1 : 0;
  a.timedSeq = NOT_TIMED;
  a.timedSentUs = 0;
  a.largestFrame = 0;
  RttReset(&a.rtt);
}

uint32_t AckTimeoutMs() {
  const auto& a = linkLayer.adaptiveAck;
  if (!a.on) return ACK_TIMEOUT_MS;
  const CommSettings& line = portState.currentSettings;
  const uint32_t floorUs = RttFloorUs(a.largestFrame, line.baudRate, BitsPerChar(line));
  return RttTimeoutMs(&a.rtt, floorUs, ACK_TIMEOUT_MS);
}

void NoteFrameBytes(uint32_t bytes) {
  auto& a = linkLayer.adaptiveAck;
  if (bytes > a.largestFrame) a.largestFrame = bytes;
}

void TimeFirstWrite(const PacketBuffer* packet) {
  auto& a = linkLayer.adaptiveAck;
  if (!a.on) return;
  if (a.timedSeq != NOT_TIMED && ListCount(linkLayer.unackedList) != 1) return;
  a.timedSeq = HeaderSeq(PacketData(packet));
  a.timedSentUs = PlatMonotonicUs();
}

void TimeAcknowledged(const PacketBuffer* packet) {
  auto& a = linkLayer.adaptiveAck;
  if (!a.on || a.timedSeq == NOT_TIMED) return;
  const uint8_t* header = PacketData(packet);
  if (HeaderSeq(header) != a.timedSeq) return;
  a.timedSeq = NOT_TIMED;
  // Karn: after a retransmission the acknowledgement may answer either write. The pass drops
  // the timing already; the count is checked too, so no path can slip a sample through.
  if (packet->storage[packet->offset - 1] != 0) return;
  const uint64_t elapsed = PlatMonotonicUs() - a.timedSentUs;
  RttAddSample(&a.rtt, elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed));
}

void BackOffAckTimer() {
  auto& a = linkLayer.adaptiveAck;
  if (!a.on) return;
  a.timedSeq = NOT_TIMED;
  RttBackOff(&a.rtt);
}
