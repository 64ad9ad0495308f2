// Reliable and unreliable transfer: numbering, the window of two, acknowledgement,
// retransmission and the receive path.
#include <algorithm>

#include "codec/frame_tap.h"
#include "codec/packet.h"
#include "codec/slip.h"
#include "host/routing.h"
#include "link/link_internal.h"
#include "port/port.h"
#include "support/linked_list.h"

namespace {

constexpr uint8_t WINDOW_SIZE = 2;
constexpr uint8_t HEADER_ACK_MASK = 0x38;
// A received packet arrives without its delimiters and CRC: the frame on the line was longer.
constexpr uint32_t RX_FRAME_OVERHEAD = 4;

// The retransmission count lives in the storage byte just in front of the header (index 2
// of an outgoing data packet, whose offset is 3).
uint8_t& RetransmissionCount(PacketBuffer* packet) {
  return packet->storage[packet->offset - 1];
}

// New reliable packets are numbered only while the link carries data. One handled during a
// re-synchronisation (a send that passed the link check just before the reset) waits in
// pendingQueue: numbered and written then, it would reach a restarted peer that is not
// listening, its "$WAckT" would expire while OnAckTimeout posts nothing, and its number would
// no longer match the peer's, which strands the window for good. Link-up drains the queue.
// The state, not linkDown, decides: ShutdownLinkLayer sets linkDown while the packets the
// close posted before it must still go out.
bool WindowOpen() {
  const bool linkCarriesData = linkLayer.leState == LE_CURIOUS || linkLayer.leState == LE_GARRULOUS;
  return linkCarriesData && linkLayer.windowCredit != 0;
}

// Frames and writes `packet` as it stands; 0 when no frame could be made or the write failed.
int WriteFramed(PacketBuffer* packet) {
  PacketBuffer* frame = FramePacket(packet);
  if (!frame) return 0;
  NoteFrameBytes(frame->length);
  TapFrame(BCSP_TAP_SENT, PacketData(packet), packet->length, BCSP_TAP_OK);
  int result = WriteUart(PacketData(frame), frame->length);
  PlatFree(frame);
  return result;
}

// Sees to it that `list` has a spare node for the next append: `node` becomes it, or goes
// back to the promise pool when the list has one already.
void ProvideSpare(LinkedList* list, void* node) {
  if (list && list->spareCount == 0) {
    ListGiveNode(list, node, true);
  } else {
    GiveBackNode(node);
  }
}

}  // namespace

uint16_t TransmitPacket(PacketBuffer* packet) {
  if (!packet) return 1;
  uint8_t* header = PacketData(packet);
  const bool reliable = packet->length >= BCSP_HEADER_SIZE && HeaderReliable(header);
  if (packet->length < BCSP_HEADER_SIZE || (reliable && packet->offset == 0)) {
    // No header to send, or no room in front of it for the retransmission count.
    PlatFree(packet);
    return 0;
  }
  if (reliable) {
    // Kept before it is numbered: a packet that cannot be kept is released unnumbered, so
    // txSeq and the credit stay as they were.
    if (!AppendPacket(linkLayer.unackedList, packet)) {
      PlatFree(packet);
      return 0;
    }
    SetHeaderFlags(header, 1, linkLayer.txAck, linkLayer.txSeq);
    linkLayer.txSeq = static_cast<uint8_t>((linkLayer.txSeq + 1) & 7);
    --linkLayer.windowCredit;
  }
  const int result = WriteFramed(packet);
  if (reliable) TimeFirstWrite(packet);
  // A numbered packet whose frame could not be made stays on unackedList like one whose write
  // failed: the retransmission timer must run for it all the same.
  if (reliable && ListCount(linkLayer.unackedList) == 1)
    StartLinkTimer(&LinkLayer::ackTimer, AckTimeoutMs());
  if (!reliable) PlatFree(packet);
  return static_cast<uint16_t>(result);
}

void SendAckOnly(uint8_t ack) {
  PacketBuffer* packet = AllocPacket(BCSP_HEADER_SIZE, 0);
  if (!packet) return;  // the peer's retransmission asks again
  PlatFillBytes(packet->storage, 0, BCSP_HEADER_SIZE);
  SetHeaderFlags(packet->storage, 0, ack, 0);
  SetHeaderChannelLength(packet->storage, CHANNEL_ACK, 0);
  TransmitPacket(packet);
}

void SendReliable(PacketBuffer* packet) {
  if (!packet) return;
  if (!ListIsEmpty(linkLayer.pendingQueue)) DrainPendingQueue();
  // The node promised at the post becomes a spare of the list the packet enters (or goes back
  // to the pool when that list has one), so the append there cannot fail for want of memory.
  const bool open = WindowOpen();
  ProvideSpare(open ? linkLayer.unackedList : linkLayer.pendingQueue, TakePromisedNode());
  if (open) {
    LeaveWaiting(1);
    TransmitPacket(packet);
  } else if (!AppendPacket(linkLayer.pendingQueue, packet)) {
    LeaveWaiting(1);
    PlatFree(packet);
  }
}

void SendUnreliable(PacketBuffer* packet) {
  if (!packet) return;
  if (packet->length < BCSP_HEADER_SIZE) {
    PlatFree(packet);
    return;
  }
  SetHeaderFlags(PacketData(packet), 0, linkLayer.txAck, 0);
  TransmitPacket(packet);
}

void DrainPendingQueue() {
  while (WindowOpen()) {
    void* node = ListPopHead(linkLayer.pendingQueue);
    if (!node) break;
    PacketBuffer* packet = NodePacket(node);
    // The node goes on to unackedList, so the packet's append there cannot fail.
    ProvideSpare(linkLayer.unackedList, node);
    LeaveWaiting(1);
    TransmitPacket(packet);
  }
}

void DropPendingQueue() {
  // One by one rather than by the count, which a long queue may have wrapped.
  LinkedList* pending = linkLayer.pendingQueue;
  while (!ListIsEmpty(pending)) {
    RemovePacketNode(pending, pending->head);
    LeaveWaiting(1);
  }
}

int ProcessAck(uint8_t ack) {
  LinkedList* unacked = linkLayer.unackedList;
  if (ListIsEmpty(unacked)) {
    CancelAckTimer();
    return WINDOW_SIZE;
  }
  // Newest first: the acknowledgement names the last packet the peer has, and covers every
  // older one.
  void* named = nullptr;
  for (void* node = unacked->tail; node; node = ListPrev(unacked, node)) {
    if (((HeaderSeq(PacketData(NodePacket(node))) + 1) & 7) == ack) {
      named = node;
      break;
    }
  }
  if (!named) return 0;
  linkLayer.dataExchanged = 1;  // the peer has taken our numbering
  int released = 0;
  for (;;) {
    void* head = unacked->head;
    TimeAcknowledged(NodePacket(head));
    RemovePacketNode(unacked, head);
    ++released;
    if (head == named) break;
  }
  CancelAckTimer();
  if (!ListIsEmpty(unacked)) StartLinkTimer(&LinkLayer::ackTimer, AckTimeoutMs());
  return released;
}

void CancelAckTimer() {
  // Stopped first: once the stop has returned, an expiry either has posted already (and is
  // withdrawn next) or is silenced by the stop. Withdrawn first, an expiry posting between
  // the two would retransmit packets that are now acknowledged.
  StopLinkTimer(&LinkLayer::ackTimer);
  WithdrawQueuedEvent(EV_ACK_TIMEOUT);
}

void Retransmit() {
  StopLinkTimer(&LinkLayer::ackTimer);
  LinkedList* unacked = linkLayer.unackedList;
  for (void* node = unacked ? unacked->head : nullptr; node; node = ListNext(unacked, node)) {
    PacketBuffer* packet = NodePacket(node);
    uint8_t& count = RetransmissionCount(packet);
    if (count >= MAX_RETRANSMISSIONS) {
      FlushEventsKeepingQuit();
      PostFsmEvent(EV_RESTART, nullptr);
      return;
    }
    uint8_t* header = PacketData(packet);
    header[0] = static_cast<uint8_t>((header[0] & ~HEADER_ACK_MASK) | (linkLayer.txAck << 3));
    WriteFramed(packet);  // a failed write is repaired by the next pass
    ++count;
  }
  BackOffAckTimer();
  StartLinkTimer(&LinkLayer::ackTimer, AckTimeoutMs());
}

void ReceivePacket(PacketBuffer* packet) {
  if (!packet) return;
  if (linkLayer.linkDown.load()) {
    DetectPeerActive(packet);
    return;
  }
  if (packet->length < BCSP_HEADER_SIZE) {
    PlatFree(packet);
    return;
  }
  NoteFrameBytes(packet->length + RX_FRAME_OVERHEAD);
  const uint8_t* header = PacketData(packet);
  const int released = ProcessAck(HeaderAck(header));
  if (released != 0) {
    linkLayer.windowCredit =
        static_cast<uint8_t>(std::min<int>(linkLayer.windowCredit + released, WINDOW_SIZE));
    if (!ListIsEmpty(linkLayer.pendingQueue)) DrainPendingQueue();
  }
  if (HeaderChannel(header) == CHANNEL_ACK && HeaderSeq(header) == 0 &&
      HeaderPayloadLength(header) == 0) {
    PlatFree(packet);  // acknowledgement only
    return;
  }
  if (HeaderReliable(header)) {
    if (HeaderSeq(header) != linkLayer.txAck) {
      // Duplicate or out of order: repeat what we expect, so the peer resends from there.
      SendAckOnly(linkLayer.txAck);
      PlatFree(packet);
      return;
    }
    linkLayer.txAck = static_cast<uint8_t>((linkLayer.txAck + 1) & 7);
    linkLayer.dataExchanged = 1;
    SendAckOnly(linkLayer.txAck);
  }
  DispatchReceived(packet);
}
