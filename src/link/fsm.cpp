// The link engine: start and stop, the two event queues, the FSM thread and the timers.
#include <atomic>

#include "link/link_internal.h"
#include "port/settings.h"
#include "support/linked_list.h"
#include "support/soft_timer.h"
#include "support/wait_table.h"

namespace {

// Guards "the queue exists" together with the append, against ShutdownLinkLayer clearing
// the queue references. It lives as long as the process (a post may come before the first
// InitLinkLayer or after the last shutdown), so it is a plain static lock rather than a
// platform handle that would need creating and closing. Lock order: timerLock (held by timer
// callbacks), then postLock, then a queue's lock; nothing takes timerLock while holding it.
constinit PlatLock postLock;

// EV_QUIT is allocated when the thread starts, so that stopping never depends on memory.
FsmEvent* quitEvent = nullptr;

// Packet-list nodes: one promised to each EV_SEND_RELIABLE queued with a packet, taken by its
// post (which is refused without one). A send that has been accepted so never needs memory to
// be kept on pendingQueue or unackedList: it is sent, or dropped at a reset, never lost to an
// allocation failure. Nodes beyond the promised ones are spares (at most LIST_SPARE_LIMIT),
// so a steady link allocates none. Under postLock.
LinkedList nodePool{nullptr, nullptr, {0}, PACKET_LINK_OFFSET, nullptr, nullptr, 0};
size_t poolSize = 0;
size_t poolPromised = 0;

// Under postLock: a node promised to a new send; false without memory.
bool PromiseNode() {
  if (poolSize == poolPromised) {
    void* node = AllocNode(PACKET_LINK_OFFSET);
    if (!node) return false;
    ListAppend(&nodePool, node, true);
    ++poolSize;
  }
  ++poolPromised;
  return true;
}

// Under postLock.
void KeepOrFree(void* node) {
  if (poolSize - poolPromised < LIST_SPARE_LIMIT) {
    ListAppend(&nodePool, node, true);
    ++poolSize;
  } else {
    PlatFree(node);
  }
}

// Under postLock: a promise given up (its send was dropped unhandled).
void BreakPromise() {
  if (poolPromised == 0) return;
  --poolPromised;
  if (poolSize - poolPromised > LIST_SPARE_LIMIT) {
    PlatFree(ListPopHead(&nodePool));
    --poolSize;
  }
}

// Under postLock (ShutdownLinkLayer, once nothing can be posted).
void FreePool() {
  ListFreeAll(&nodePool, true);
  poolSize = 0;
  poolPromised = 0;
}

// Guards linkLayer.fsmThread against a priority change from another host thread (StartSco,
// StopSco) while the engine stops or starts. Held only around the field and the priority call,
// never across a wait.
constinit PlatLock fsmThreadLock;

// The FSM thread's identity while it runs (0 otherwise): where the host's receive callbacks
// and notice listeners run. A thread identity rather than thread_local data, which a Windows
// DLL would pay a handle for at each load.
std::atomic<uintptr_t> fsmThreadSelf{0};

// Publishes a timer reference under timerLock, where the timer thread reads the four
// references (to tell link timers from one-shots) and where the FSM thread reads them before
// using them (TimerRestartRef, TimerStopRef).
void SetTimerRef(LinkTimerSlot slot, SoftTimer* timer) {
  PlatMutex lock = timerLock.load();
  if (!lock) {
    linkLayer.*slot = timer;
    return;
  }
  PlatMutexLock(lock);
  linkLayer.*slot = timer;
  PlatMutexUnlock(lock);
}

void CreateTimer(LinkTimerSlot slot, uint32_t periodMs, const char* name, TimerCallback callback) {
  SetTimerRef(slot, TimerCreate(periodMs, nullptr, name, callback));
}

void Dispatch(FsmEvent* event) {
  PacketBuffer* packet = event->packet;
  event->packet = nullptr;
  switch (event->type) {
    case EV_LE_TIMEOUT:
      HandleLeTimeout();
      break;
    case EV_SHY_TIMEOUT:
      HandleShyTimeout();
      break;
    case EV_CONF_TIMEOUT:
      HandleConfTimeout();
      break;
    case EV_ACK_TIMEOUT:
      Retransmit();
      break;
    case EV_RESTART:
      HandleRestart();
      break;
    case EV_SEND_RELIABLE:
      SendReliable(packet);
      packet = nullptr;
      break;
    case EV_SEND_UNRELIABLE:
      SendUnreliable(packet);
      packet = nullptr;
      break;
    case EV_RX_LE:
      if (packet) HandleRxLe(packet);
      break;
    case EV_RX_PACKET:
      ReceivePacket(packet);
      packet = nullptr;
      break;
    default:
      break;
  }
  // Events that carry no packet by design may still have been given one.
  PlatFree(packet);
}

// Posts, refusing a reliable send that would make more than `limit` reliable packets wait.
// False when nothing was queued; the packet is then released. The record is a spare of the
// queue when it has one (the FSM thread gives each back), so a steady link allocates none.
bool Post(uint16_t type, PacketBuffer* packet, uint32_t limit) {
  const bool waits = type == EV_SEND_RELIABLE && packet;
  {
    PlatLockHold lock(postLock);
    LinkedList* queue = type >= EV_RX_LE ? linkLayer.highQueue : linkLayer.lowQueue;
    // Checked and raised under postLock, so concurrent host sends cannot overshoot the bound;
    // raised before the append, so the FSM thread never lowers it below zero.
    if (queue && !(waits && linkLayer.waitingReliable.load() >= limit)) {
      auto* event = static_cast<FsmEvent*>(ListTakeNode(queue, false));
      if (event && waits && !PromiseNode()) {
        ListGiveNode(queue, event, false);
        event = nullptr;
      }
      if (event) {
        if (waits) linkLayer.waitingReliable.fetch_add(1);
        event->type = type;
        event->packet = packet;
        ListAppend(queue, event, false);
        PlatEventSet(linkLayer.wakeEvent);
        return true;
      }
    }
  }
  // No engine, no memory for the record, or no room: the packet is still ours to release.
  PlatFree(packet);
  return false;
}

// The head event of `queue`, copied out, its record given back as a spare in the same hold
// of the queue's lock. False when the queue is empty.
bool TakeEvent(LinkedList* queue, FsmEvent* out) {
  PlatMutexLock(queue->lock);
  void* node = ListPopHead(queue);
  if (node) {
    *out = *static_cast<FsmEvent*>(node);
    ListGiveNode(queue, node, true);
  }
  PlatMutexUnlock(queue->lock);
  return node != nullptr;
}

// An event and its packet, taken out of a queue unhandled. True when it was a reliable send,
// whose promised node the caller gives up (under postLock, which comes before a queue's lock,
// so not here).
bool DropEvent(FsmEvent* event) {
  const bool reliable = event->type == EV_SEND_RELIABLE && event->packet;
  if (reliable) LeaveWaiting(1);
  PlatFree(event->packet);
  PlatFree(event);
  return reliable;
}

}  // namespace

void* TakePromisedNode() {
  PlatLockHold lock(postLock);
  if (poolPromised == 0) return nullptr;
  --poolPromised;
  --poolSize;
  return ListPopHead(&nodePool);
}

void GiveBackNode(void* node) {
  if (!node) return;
  PlatLockHold lock(postLock);
  KeepOrFree(node);
}

void PostFsmEvent(uint16_t type, PacketBuffer* packet) {
  Post(type, packet, UINT32_MAX);
}

bool PostHostSend(uint16_t type, PacketBuffer* packet) {
  return Post(type, packet, MAX_WAITING_RELIABLE);
}

void StartLinkTimer(LinkTimerSlot slot, uint32_t periodMs) {
  TimerRestartRef(&(linkLayer.*slot), periodMs);
}

void StopLinkTimer(LinkTimerSlot slot) {
  TimerStopRef(&(linkLayer.*slot));
}

bool WithdrawQueuedEvent(uint16_t type) {
  LinkedList* queue = linkLayer.lowQueue;
  if (!queue) return false;
  PlatMutexLock(queue->lock);
  void* node = ListFind(queue, &type, sizeof type, true);
  PacketBuffer* packet = nullptr;
  if (node) {
    ListRemove(queue, node);
    packet = static_cast<FsmEvent*>(node)->packet;
    ListGiveNode(queue, node, true);
  }
  PlatMutexUnlock(queue->lock);
  if (!node) return false;
  PlatFree(packet);
  return true;
}

void FlushEventsKeepingQuit() {
  int dropped = 0;
  if (LinkedList* queue = linkLayer.lowQueue) {
    PlatMutexLock(queue->lock);
    void* node = queue->head;
    while (node) {
      auto* event = static_cast<FsmEvent*>(node);
      if (event->type == EV_QUIT) {
        node = ListNext(queue, node);
        continue;
      }
      void* next = ListRemove(queue, node);
      if (DropEvent(event)) ++dropped;
      node = next;
    }
    PlatMutexUnlock(queue->lock);
  }
  if (linkLayer.highQueue) FlushEventQueue(linkLayer.highQueue, false);
  PlatLockHold lock(postLock);
  while (dropped-- > 0)
    BreakPromise();
}

void OnLeTimeout(void*) {
  PostFsmEvent(EV_LE_TIMEOUT, nullptr);
}

void OnShyTimeout(void*) {
  PostFsmEvent(EV_SHY_TIMEOUT, nullptr);
}

void OnConfTimeout(void*) {
  PostFsmEvent(EV_CONF_TIMEOUT, nullptr);
}

void OnAckTimeout(void*) {
  if (!linkLayer.linkDown.load() && ListCount(linkLayer.unackedList) > 0)
    PostFsmEvent(EV_ACK_TIMEOUT, nullptr);
}

uint32_t FsmThreadMain() {
  fsmThreadSelf.store(PlatThreadSelf());
  for (;;) {
    PlatEventWait(linkLayer.wakeEvent);
    // Both queues are emptied, received packets first, before the next wait: a post that
    // came while we were busy left wakeEvent set, so nothing is missed.
    for (;;) {
      FsmEvent event;
      if (!TakeEvent(linkLayer.highQueue, &event) && !TakeEvent(linkLayer.lowQueue, &event)) break;
      if (event.type == EV_QUIT) {
        // Its record went back as a spare of lowQueue, which ShutdownLinkLayer releases.
        PlatFree(event.packet);  // EV_QUIT carries none by design, but a post owns what it got
        fsmThreadSelf.store(0);
        PlatEventSet(linkLayer.threadEnded);
        return 0;
      }
      Dispatch(&event);
    }
  }
}

bool StartFsmThread() {
  LinkedList* low = ListCreate(EVENT_LINK_OFFSET, false);
  LinkedList* high = ListCreate(EVENT_LINK_OFFSET, false);
  PlatEvent wake = PlatEventCreate();
  PlatEvent ended = PlatEventCreate();
  auto* quit = static_cast<FsmEvent*>(AllocNode(EVENT_LINK_OFFSET));
  if (!low || !high || !wake || !ended || !quit) {
    ListDestroy(low, false);
    ListDestroy(high, false);
    PlatEventClose(wake);
    PlatEventClose(ended);
    PlatFree(quit);
    return false;
  }
  quit->type = EV_QUIT;
  quitEvent = quit;
  linkLayer.wakeEvent = wake;
  linkLayer.threadEnded = ended;
  {
    PlatLockHold lock(postLock);
    linkLayer.lowQueue = low;
    linkLayer.highQueue = high;
  }
  PlatThread thread = PlatThreadCreate(FsmThreadMain);
  {
    PlatLockHold lock(fsmThreadLock);
    linkLayer.fsmThread = thread;
    if (thread) PlatThreadSetPriority(thread, fsmPriority.load());
  }
  return thread != nullptr;
}

void StopFsmThread() {
  FsmEvent* quit = quitEvent;
  quitEvent = nullptr;
  if (linkLayer.fsmThread && quit) {
    {
      PlatLockHold lock(postLock);
      ListAppend(linkLayer.lowQueue, quit, false);
      PlatEventSet(linkLayer.wakeEvent);
    }
    PlatEventWait(linkLayer.threadEnded);
  } else {
    // No thread was ever started: there is nobody to wait for.
    PlatFree(quit);
  }
  PlatThread thread;
  {
    PlatLockHold lock(fsmThreadLock);
    thread = linkLayer.fsmThread;
    linkLayer.fsmThread = nullptr;
  }
  PlatThreadClose(thread);
  PlatEventClose(linkLayer.threadEnded);
  linkLayer.threadEnded = nullptr;
}

bool InitLinkLayer() {
  linkLayer.leState = LE_IDLE;
  linkLayer.linkDown.store(1);
  linkLayer.txAck = 0;
  linkLayer.txSeq = 0;
  linkLayer.confRetries = 0;
  linkLayer.passive = 0;
  linkLayer.windowCredit = 2;
  linkLayer.peerActive = 0;
  linkLayer.dataExchanged = 0;
  linkLayer.waitingReliable.store(0);
  StartAdaptiveAckTimer(adaptiveAckTimeout.load() != 0);
  // Each part is checked: a link engine with a part missing would take sends and lose them.
  // What was built is released again by the shutdown, which takes missing parts in its stride.
  bool built = WaitTableCreate();
  linkLayer.unackedList = built ? ListCreate(PACKET_LINK_OFFSET, true) : nullptr;
  linkLayer.pendingQueue = linkLayer.unackedList ? ListCreate(PACKET_LINK_OFFSET, true) : nullptr;
  built = linkLayer.pendingQueue != nullptr && TimerLockCreate() && TimerServiceReady();
  if (built) CreateTimer(&LinkLayer::leTimer, LE_TIMEOUT_MS, "$LETo", OnLeTimeout);
  if (linkLayer.leTimer) CreateTimer(&LinkLayer::shyTimer, SHY_TIMEOUT_MS, "$ShyTo", OnShyTimeout);
  if (linkLayer.shyTimer)
    CreateTimer(&LinkLayer::confTimer, CONF_TIMEOUT_MS, "$CfTo", OnConfTimeout);
  if (linkLayer.confTimer)
    CreateTimer(&LinkLayer::ackTimer, ACK_TIMEOUT_MS, "$WAckT", OnAckTimeout);
  built = linkLayer.ackTimer != nullptr && StartFsmThread();
  if (!built) ShutdownLinkLayer();
  return built;
}

void ShutdownLinkLayer() {
  linkLayer.linkDown.store(1);
  // Each reference is cleared and its timer destroyed in one hold of timerLock: the FSM
  // thread, still running, then finds the reference cleared, and no expiry can run in
  // between and mistake the record for a one-shot of its own.
  TimerDestroyRef(&linkLayer.leTimer);
  TimerDestroyRef(&linkLayer.shyTimer);
  TimerDestroyRef(&linkLayer.confTimer);
  TimerDestroyRef(&linkLayer.ackTimer);
  StopFsmThread();

  // The queue references are cleared before wakeEvent closes, so a late post (Rx thread,
  // timer thread) either finished with both or finds no queue and releases its packet.
  LinkedList* low;
  LinkedList* high;
  {
    PlatLockHold lock(postLock);
    low = linkLayer.lowQueue;
    high = linkLayer.highQueue;
    linkLayer.lowQueue = nullptr;
    linkLayer.highQueue = nullptr;
  }
  TimerLockClose();
  PlatEventClose(linkLayer.wakeEvent);
  linkLayer.wakeEvent = nullptr;

  if (low) FlushEventQueue(low, false);
  if (high) FlushEventQueue(high, false);
  ListDestroy(low, false);
  ListDestroy(high, false);
  {
    PlatLockHold lock(postLock);
    FreePool();
  }

  if (linkLayer.unackedList) DestroyPacketList(linkLayer.unackedList);
  if (linkLayer.pendingQueue) DestroyPacketList(linkLayer.pendingQueue);
  linkLayer.unackedList = nullptr;
  linkLayer.pendingQueue = nullptr;
  // Nothing can be posted any more and everything that waited is gone.
  linkLayer.waitingReliable.store(0);

  WaitTableDestroy();
}

bool OnFsmThread() {
  const uintptr_t fsm = fsmThreadSelf.load();
  return fsm != 0 && fsm == PlatThreadSelf();
}

int SetFsmThreadPriority(int priority) {
  PlatLockHold lock(fsmThreadLock);
  return linkLayer.fsmThread ? PlatThreadSetPriority(linkLayer.fsmThread, priority) : 0;
}

bool WaitForLink() {
  WaitEntry* entry = WaitRegister(0, 0, nullptr, nullptr);
  PostFsmEvent(EV_RESTART, nullptr);
  // A second waiter (or no table) cannot register: it reports the state as it stands.
  if (entry) WaitWithTimeout(entry, WAIT_FOR_LINK_MS);
  return linkLayer.linkDown.load() == 0;
}
