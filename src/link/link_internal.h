// Inside the link layer: the FSM thread's handlers and the helpers they share. Everything
// here runs on the FSM thread unless its comment says otherwise.
#pragma once

#include <cstdint>

#include "codec/packet_buffer.h"
#include "link/link_layer.h"

// ----- engine (fsm.cpp) ----------------------------------------------------------------------

// Creates the queues, the two events and the FSM thread (InitLinkLayer's last step). False
// when any of them cannot be made: when the queues or events cannot be made nothing is
// published; when only the thread cannot be made the queues are, and the shutdown that
// InitLinkLayer then runs releases them.
bool StartFsmThread();
// Queues EV_QUIT and waits for the thread to handle it; without a thread, does not wait.
void StopFsmThread();
uint32_t FsmThreadMain();

// Timer callbacks (timer thread, timerLock held): they only post.
void OnLeTimeout(void* context);
void OnShyTimeout(void* context);
void OnConfTimeout(void* context);
void OnAckTimeout(void* context);

// Starts (TimerRestart semantics) or stops one of the four link timers. The reference is read
// under timerLock, so a timer that ShutdownLinkLayer has cleared is left alone.
using LinkTimerSlot = SoftTimer* LinkLayer::*;
void StartLinkTimer(LinkTimerSlot slot, uint32_t periodMs);
void StopLinkTimer(LinkTimerSlot slot);

// Removes the first queued low-priority event of `type` (EV_ACK_TIMEOUT) and frees it.
// True when one was removed.
bool WithdrawQueuedEvent(uint16_t type);
// Drops every queued event and its packet, except EV_QUIT: the thread that stops the engine
// waits for its EV_QUIT without a limit, so losing it would hang the shutdown.
void FlushEventsKeepingQuit();

// The packet-list node promised to an EV_SEND_RELIABLE by its post, for the packet it
// carries; none only for an event that was not posted through PostFsmEvent/PostHostSend.
void* TakePromisedNode();
// Returns a node of packet-list size that is not needed, as a spare for later promises.
void GiveBackNode(void* node);

// Lowers waitingReliable by `count`: reliable packets that have been numbered or released.
inline void LeaveWaiting(uint32_t count) {
  linkLayer.waitingReliable.fetch_sub(count);
}

// ----- establishment (establishment.cpp) -----------------------------------------------------

enum LeMessage : uint8_t {
  LE_MSG_SYNC = 0,
  LE_MSG_SYNC_RESP = 1,
  LE_MSG_CONF = 2,
  LE_MSG_CONF_RESP = 3,
  LE_MSG_NONE = 0xFF,  // a channel-1 packet that is none of the four
};

// The four payload bytes of `message`.
const uint8_t* LeMessageBytes(LeMessage message);
// Which message a received channel-1 packet carries (data at the header, length 4 + P).
LeMessage ClassifyLePacket(const PacketBuffer* packet);

void HandleRestart();
void StartLinkEstablishment();
void ResetLink();
void HandleShyTimeout();
void HandleLeTimeout();
void HandleConfTimeout();
// EV_RX_LE: only reads the packet; the caller releases it.
void HandleRxLe(const PacketBuffer* packet);
void ReceiveLeShy(LeMessage message);
void ReceiveLeCurious(LeMessage message);
void ReceiveLeGarrulous(LeMessage message);
void SendLeMessage(LeMessage message);
// A packet received while linkDown is set; releases it.
void DetectPeerActive(PacketBuffer* packet);

// ----- transfer (transfer.cpp) ---------------------------------------------------------------

void SendReliable(PacketBuffer* packet);
void SendUnreliable(PacketBuffer* packet);
// 1 when the frame was written (or for no packet), 0 otherwise. Keeps a reliable packet on
// unackedList; releases anything else.
uint16_t TransmitPacket(PacketBuffer* packet);
void SendAckOnly(uint8_t ack);
// Sends from pendingQueue, oldest first, while the window has credit and the link carries
// data (LE_CURIOUS or LE_GARRULOUS); packets handled before then wait there unnumbered.
void DrainPendingQueue();
// Releases every packet of pendingQueue (a link reset).
void DropPendingQueue();
// Packets released by acknowledgement `ack` (0..2; 2 when nothing was outstanding).
int ProcessAck(uint8_t ack);
void CancelAckTimer();
void Retransmit();

// ----- adaptive retransmission time (adaptive_ack.cpp) ----------------------------------------
// In the fixed mode none of these changes what goes on the line or when.

// Prepares the adaptive "$WAckT" (InitLinkLayer): on, or the fixed 500 ms.
void StartAdaptiveAckTimer(bool on);
// The time "$WAckT" is armed with now: ACK_TIMEOUT_MS in the fixed mode.
uint32_t AckTimeoutMs();
// A frame of `bytes` on the line either way: the floor covers a few of the largest.
void NoteFrameBytes(uint32_t bytes);
// After the first write of reliable `packet`: timed when no other packet is (or it is the only
// one outstanding, so any timing left from before a reset is stale).
void TimeFirstWrite(const PacketBuffer* packet);
// Before an acknowledgement releases `packet`: a sample when it is the timed one, sent once.
void TimeAcknowledged(const PacketBuffer* packet);
// Each retransmission pass: the timing is dropped (a later acknowledgement could answer
// either write) and the next time-out doubles.
void BackOffAckTimer();
void ReceivePacket(PacketBuffer* packet);
