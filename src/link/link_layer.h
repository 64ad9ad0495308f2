// The BCSP link engine: the process-wide link record, the FSM event codes and the
// operations the rest of the transport calls.
//
// Threads: PostFsmEvent may be called from any thread. Everything that changes the link
// record runs on the FSM thread, except InitLinkLayer and ShutdownLinkLayer (the thread that
// opens or closes the port) and the timer callbacks (the timer thread; they only post).
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/packet_buffer.h"
#include "link/rtt_estimator.h"
#include "support/platform.h"

struct LinkedList;
struct SoftTimer;

// FSM event codes. Events 8 and 9 go to the high queue, the others to the low queue.
enum FsmEventType : uint16_t {
  EV_QUIT = 0,
  EV_LE_TIMEOUT = 1,
  EV_SHY_TIMEOUT = 2,
  EV_CONF_TIMEOUT = 3,
  EV_ACK_TIMEOUT = 4,
  EV_RESTART = 5,
  EV_SEND_RELIABLE = 6,
  EV_SEND_UNRELIABLE = 7,
  EV_RX_LE = 8,
  EV_RX_PACKET = 9,
};

// The payload of an event-queue node. `type` stays first: the queue is searched by it.
struct FsmEvent {
  uint16_t type;
  PacketBuffer* packet;  // owned by the event; none for events without a packet
};

enum LeState : uint16_t {
  LE_IDLE = 0,
  LE_SHY = 1,
  LE_CURIOUS = 2,
  LE_GARRULOUS = 3,
};

struct LinkLayer {
  LinkedList* pendingQueue;  // reliable packets waiting for credit or link-up (no lock)
  LinkedList* unackedList;   // written, not yet acknowledged, oldest first (no lock)
  LinkedList* lowQueue;      // events 0..7, with a lock
  LinkedList* highQueue;     // events 8 and 9, with a lock
  PlatEvent wakeEvent;
  PlatEvent threadEnded;
  PlatThread fsmThread;
  SoftTimer* leTimer;    // "$LETo", 12000 ms
  SoftTimer* shyTimer;   // "$ShyTo", 300 ms
  SoftTimer* confTimer;  // "$CfTo", 300 ms
  SoftTimer* ackTimer;   // "$WAckT", 500 ms
  uint16_t leState;
  std::atomic<uint8_t> linkDown;  // written by the FSM thread, read by any thread
  uint8_t txAck;
  uint8_t txSeq;
  uint8_t confRetries;
  uint8_t passive;
  uint8_t windowCredit;
  uint8_t peerActive;
  // Since link-up the peer has acknowledged a packet of ours or sent one we accepted: its end
  // is past SYNC, so a SYNC from it now means it has restarted.
  uint8_t dataExchanged;
  uint8_t linkResetSeen;  // set by the first link reset, never cleared
  // Reliable packets posted and not yet numbered, released or dropped: the EV_SEND_RELIABLE
  // events queued and pendingQueue. Raised by the posting threads under postLock, lowered by
  // the FSM thread; the bound of MAX_WAITING_RELIABLE is checked against it.
  std::atomic<uint32_t> waitingReliable;
  // The adaptive "$WAckT" (registry "AdaptiveAckTimeout"): off keeps the fixed 500 ms.
  struct {
    uint8_t on;
    uint8_t timedSeq;  // seq of the one packet being timed, or NOT_TIMED
    uint64_t timedSentUs;
    uint32_t largestFrame;  // bytes of the largest frame either way since InitLinkLayer
    RttEstimator rtt;
  } adaptiveAck;
};

// The one link record of the process; zero at load.
extern LinkLayer linkLayer;

// Link timer periods, in milliseconds.
constexpr uint32_t LE_TIMEOUT_MS = 12000;
constexpr uint32_t SHY_TIMEOUT_MS = 300;
constexpr uint32_t CONF_TIMEOUT_MS = 300;
constexpr uint32_t ACK_TIMEOUT_MS = 500;
constexpr uint32_t WAIT_FOR_LINK_MS = 10000;
constexpr uint8_t MAX_RETRANSMISSIONS = 20;
// Reliable packets accepted for sending and not yet numbered (queued EV_SEND_RELIABLE events
// and pendingQueue) that a host send may leave waiting. A host send past it is refused
// (SendDataToInt answers 0) and nothing is queued, so a host that ignores HCI flow control
// while the peer withholds acknowledgements gets back-pressure instead of unbounded memory:
// at most about 4 MB of ACL data wait. The link's own posts (the close's HCI_Reset) are not
// refused.
constexpr uint32_t MAX_WAITING_RELIABLE = 4096;

// Takes over `packet` (may be none) in every case: queued with the event, or released when
// the link engine is not running or no memory is left.
void PostFsmEvent(uint16_t type, PacketBuffer* packet);
// PostFsmEvent for a host's send: true when queued. False, with the packet released, when the
// engine is not running, no memory is left, or (EV_SEND_RELIABLE) MAX_WAITING_RELIABLE
// reliable packets wait already. Any thread.
bool PostHostSend(uint16_t type, PacketBuffer* packet);

// Prepares the link record, creates the wait table, lists, timerLock, the four timers and
// the queues, and starts the FSM thread. Leaves the link in LE_IDLE with linkDown set. False
// when any of it cannot be made (no memory, no thread, no timer service): everything built
// is released again, no post is taken, and the caller fails.
bool InitLinkLayer();
// Stops the FSM thread after it has handled what was queued before EV_QUIT, then releases
// everything. linkDown stays set.
void ShutdownLinkLayer();
// True on the FSM thread, where the host's callbacks run: a call that waits for that thread
// (closing the port, a warm reset) must not be made from there.
bool OnFsmThread();
// Sets the FSM thread's priority when there is one. Safe against the engine stopping or
// starting on another thread: it acts on a live thread or does nothing and returns 0.
int SetFsmThreadPriority(int priority);
// Posts EV_RESTART and waits at most 10000 ms for link establishment to answer.
// True when the link is up.
bool WaitForLink();
