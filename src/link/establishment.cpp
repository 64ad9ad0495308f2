// Link establishment: SYNC / SYNC-RESP / CONF / CONF-RESP on channel 1, the link reset after
// a peer restart, and the detection of a peer that is already up.
#include "codec/packet.h"
#include "host/routing.h"
#include "link/link_internal.h"
#include "support/linked_list.h"
#include "support/wait_table.h"

namespace {

constexpr uint8_t kLeMessages[4][4] = {
    {0xDA, 0xDC, 0xED, 0xED},  // SYNC
    {0xAC, 0xAF, 0xEF, 0xEE},  // SYNC-RESP
    {0xAD, 0xEF, 0xAC, 0xED},  // CONF
    {0xDE, 0xAD, 0xD0, 0xD0},  // CONF-RESP
};

// An HCI Command Status event with status 0, one credit and opcode 0: a controller whose
// end of the link is already up sends it unprompted.
constexpr uint8_t kPeerActiveSignature[6] = {0x0F, 0x04, 0x00, 0x01, 0x00, 0x00};

// Answers the WaitForLink waiter; once a reset has been seen the host also hears of link
// changes through notices. The waiter is answered then too: a reopen or a warm reset after an
// earlier link loss would otherwise wait the whole 10 s although the link came up at once.
// With nobody waiting the answer finds no entry and does nothing.
void ReportLinkChange(int notice) {
  if (linkLayer.linkResetSeen) SendLinkNotice(notice);
  WaitSignal(0, 0, nullptr, 0, nullptr);
}

}  // namespace

const uint8_t* LeMessageBytes(LeMessage message) {
  return message <= LE_MSG_CONF_RESP ? kLeMessages[message] : nullptr;
}

LeMessage ClassifyLePacket(const PacketBuffer* packet) {
  if (!packet || packet->length < BCSP_HEADER_SIZE + 4) return LE_MSG_NONE;
  const uint8_t* data = PacketData(packet);
  if (HeaderPayloadLength(data) != 4) return LE_MSG_NONE;
  for (uint8_t m = LE_MSG_SYNC; m <= LE_MSG_CONF_RESP; ++m) {
    if (PlatBytesEqual(data + BCSP_HEADER_SIZE, kLeMessages[m], 4)) return LeMessage(m);
  }
  return LE_MSG_NONE;
}

void SendLeMessage(LeMessage message) {
  const uint8_t* bytes = LeMessageBytes(message);
  if (!bytes) return;
  PacketBuffer* packet = AllocPacket(BCSP_HEADER_SIZE + 4, 0);
  if (!packet) return;  // this message is lost; the timers repeat SYNC and CONF
  PlatFillBytes(packet->storage, 0, BCSP_HEADER_SIZE + 4);
  SetHeaderFlags(packet->storage, 0, linkLayer.txAck, 0);
  SetHeaderChannelLength(packet->storage, CHANNEL_LE, 4);
  PlatCopyBytes(packet->storage + BCSP_HEADER_SIZE, bytes, 4);
  TransmitPacket(packet);
}

void HandleRestart() {
  switch (linkLayer.leState) {
    case LE_IDLE:
      StartLinkEstablishment();
      break;
    case LE_CURIOUS:
    case LE_GARRULOUS:
      ResetLink();
      break;
    default:  // LE_SHY: an attempt is already running
      break;
  }
}

void StartLinkEstablishment() {
  StartLinkTimer(&LinkLayer::leTimer, LE_TIMEOUT_MS);
  if (!linkLayer.passive) SendLeMessage(LE_MSG_SYNC);
  StartLinkTimer(&LinkLayer::shyTimer, SHY_TIMEOUT_MS);
  linkLayer.leState = LE_SHY;
}

void ResetLink() {
  // An expiry already queued is withdrawn too: handled after the reset it would arm "$WAckT"
  // again, and that arming would retransmit the first packet after link-up early.
  CancelAckTimer();
  if (linkLayer.leState == LE_CURIOUS) StopLinkTimer(&LinkLayer::confTimer);
  linkLayer.linkDown.store(1);
  linkLayer.passive = 0;
  linkLayer.txAck = 0;
  linkLayer.txSeq = 0;
  linkLayer.peerActive = 0;
  linkLayer.dataExchanged = 0;
  FreePacketList(linkLayer.unackedList);
  DropPendingQueue();
  linkLayer.windowCredit = 2;
  linkLayer.linkResetSeen = 1;
  linkLayer.leState = LE_SHY;
  // No SYNC now: the first one goes out when "$ShyTo" expires.
  StartLinkTimer(&LinkLayer::shyTimer, SHY_TIMEOUT_MS);
  StartLinkTimer(&LinkLayer::leTimer, LE_TIMEOUT_MS);
  SendLinkNotice(LINK_NOTICE_LOST);
}

void HandleShyTimeout() {
  if (linkLayer.leState != LE_SHY) return;
  if (!linkLayer.passive) SendLeMessage(LE_MSG_SYNC);
  StartLinkTimer(&LinkLayer::shyTimer, SHY_TIMEOUT_MS);
}

void HandleLeTimeout() {
  if (linkLayer.leState != LE_SHY) return;
  linkLayer.passive = 1;
  ReportLinkChange(LINK_NOTICE_FAILED);
  // "$ShyTo" keeps running; its next expiry finds LE_IDLE and ends the repetition.
  linkLayer.leState = LE_IDLE;
}

void HandleConfTimeout() {
  if (linkLayer.leState != LE_CURIOUS) return;
  if (linkLayer.confRetries < 2) {
    ++linkLayer.confRetries;
    SendLeMessage(LE_MSG_CONF);
    StartLinkTimer(&LinkLayer::confTimer, CONF_TIMEOUT_MS);
  } else {
    linkLayer.confRetries = 0;  // stop asking; data flow in LE_CURIOUS anyway
  }
}

void HandleRxLe(const PacketBuffer* packet) {
  LeMessage message = ClassifyLePacket(packet);
  if (message == LE_MSG_NONE) return;
  switch (linkLayer.leState) {
    case LE_SHY:
      ReceiveLeShy(message);
      break;
    case LE_CURIOUS:
      ReceiveLeCurious(message);
      break;
    case LE_GARRULOUS:
      ReceiveLeGarrulous(message);
      break;
    default:
      break;
  }
}

void ReceiveLeShy(LeMessage message) {
  if (message == LE_MSG_SYNC) {
    linkLayer.passive = 0;
    SendLeMessage(LE_MSG_SYNC_RESP);
  } else if (message == LE_MSG_SYNC_RESP) {
    StopLinkTimer(&LinkLayer::leTimer);
    StopLinkTimer(&LinkLayer::shyTimer);
    linkLayer.linkDown.store(0);
    ReportLinkChange(LINK_NOTICE_RESTORED);
    linkLayer.confRetries = 0;
    SendLeMessage(LE_MSG_CONF);
    StartLinkTimer(&LinkLayer::confTimer, CONF_TIMEOUT_MS);
    linkLayer.leState = LE_CURIOUS;
    DrainPendingQueue();  // what was handled while the link was down goes out now
  }
}

void ReceiveLeCurious(LeMessage message) {
  if (message == LE_MSG_SYNC) {
    // A SYNC from a peer known to be past its own SYNC (it looked already active, or data has
    // flowed) means it has restarted: answered with SYNC-RESP, the link would go on with
    // numbers the restarted peer no longer shares, and stall. Before any data it may just not
    // have heard our SYNC-RESP, and both ends still number from 0.
    if (linkLayer.peerActive || linkLayer.dataExchanged) {
      PostFsmEvent(EV_RESTART, nullptr);
    } else {
      SendLeMessage(LE_MSG_SYNC_RESP);
    }
  } else if (message == LE_MSG_CONF) {
    SendLeMessage(LE_MSG_CONF_RESP);
  } else if (message == LE_MSG_CONF_RESP) {
    StopLinkTimer(&LinkLayer::confTimer);
    linkLayer.confRetries = 0;
    linkLayer.leState = LE_GARRULOUS;
  }
}

void ReceiveLeGarrulous(LeMessage message) {
  if (message == LE_MSG_SYNC) {
    PostFsmEvent(EV_RESTART, nullptr);  // the peer has restarted
  } else if (message == LE_MSG_CONF) {
    SendLeMessage(LE_MSG_CONF_RESP);
  }
}

void DetectPeerActive(PacketBuffer* packet) {
  if (packet && packet->length >= BCSP_HEADER_SIZE + sizeof kPeerActiveSignature) {
    const uint8_t* data = PacketData(packet);
    if (HeaderPayloadLength(data) >= sizeof kPeerActiveSignature &&
        PlatBytesEqual(data + BCSP_HEADER_SIZE, kPeerActiveSignature,
                       sizeof kPeerActiveSignature)) {
      // Adopt the peer's numbering so its next reliable packet is accepted in order.
      linkLayer.txAck = static_cast<uint8_t>((HeaderSeq(data) + 1) & 7);
      linkLayer.peerActive = 1;
      SendAckOnly(linkLayer.txAck);
    }
  }
  PlatFree(packet);
}
