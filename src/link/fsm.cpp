// The link engine: start and stop, the two event queues, the FSM thread and the timers.
#include <mutex>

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
std::mutex postLock;

// EV_QUIT is allocated when the thread starts, so that stopping never depends on memory.
FsmEvent* quitEvent = nullptr;

// Serials of the four link timers, for destroying exactly these records (see DestroyTimer).
uintptr_t leSerial = 0;
uintptr_t shySerial = 0;
uintptr_t confSerial = 0;
uintptr_t ackSerial = 0;

// Publishes or clears a timer reference under timerLock, which is where the timer thread
// reads the four references and where the FSM thread reads them before using them.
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

SoftTimer* CreateTimer(LinkTimerSlot slot, uintptr_t* serial, uint32_t periodMs, const char* name,
                       TimerCallback callback) {
  SoftTimer* timer = TimerCreate(periodMs, nullptr, name, callback);
  *serial = timer ? timer->serial : 0;
  SetTimerRef(slot, timer);
  return timer;
}

// The reference goes first, so the FSM thread finds it cleared. Between that and the destroy
// an expiry may treat the record as an ordinary one-shot and release it; destroying by serial
// then does nothing instead of hitting a record that reused the address.
void DestroyTimer(LinkTimerSlot slot, uintptr_t* serial) {
  SetTimerRef(slot, nullptr);
  if (*serial) TimerDestroySerial(*serial);
  *serial = 0;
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

}  // namespace

void PostFsmEvent(uint16_t type, PacketBuffer* packet) {
  auto* event = static_cast<FsmEvent*>(AllocNode(EVENT_LINK_OFFSET));
  {
    std::lock_guard<std::mutex> lock(postLock);
    LinkedList* queue = type >= EV_RX_LE ? linkLayer.highQueue : linkLayer.lowQueue;
    if (queue && event) {
      event->type = type;
      event->packet = packet;
      ListAppend(queue, event, false);
      PlatEventSet(linkLayer.wakeEvent);
      return;
    }
  }
  // No engine, or no memory for the record: the packet is still ours to release.
  PlatFree(event);
  PlatFree(packet);
}

void StartLinkTimer(LinkTimerSlot slot, uint32_t periodMs) {
  PlatMutex lock = timerLock.load();
  if (!lock) return;
  // TimerRestart takes timerLock itself, which is not recursive; under the lock the record
  // behind a non-cleared reference is alive, so arming it directly is what TimerRestart does.
  PlatMutexLock(lock);
  if (SoftTimer* timer = linkLayer.*slot) {
    timer->remaining.store(periodMs);
    TimerArm(timer);
  }
  PlatMutexUnlock(lock);
}

void StopLinkTimer(LinkTimerSlot slot) {
  PlatMutex lock = timerLock.load();
  if (!lock) return;
  PlatMutexLock(lock);
  if (SoftTimer* timer = linkLayer.*slot) TimerStop(timer);
  PlatMutexUnlock(lock);
}

bool WithdrawQueuedEvent(uint16_t type) {
  LinkedList* queue = linkLayer.lowQueue;
  if (!queue) return false;
  PlatMutexLock(queue->lock);
  void* node = ListFind(queue, &type, sizeof type, true);
  if (node) ListRemove(queue, node);
  PlatMutexUnlock(queue->lock);
  if (!node) return false;
  PlatFree(static_cast<FsmEvent*>(node)->packet);
  PlatFree(node);
  return true;
}

void FlushEventsKeepingQuit() {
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
      PlatFree(event->packet);
      PlatFree(node);
      node = next;
    }
    PlatMutexUnlock(queue->lock);
  }
  if (linkLayer.highQueue) FlushEventQueue(linkLayer.highQueue, false);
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
  for (;;) {
    PlatEventWait(linkLayer.wakeEvent);
    // Both queues are emptied, received packets first, before the next wait: a post that
    // came while we were busy left wakeEvent set, so nothing is missed.
    for (;;) {
      void* node = ListPopHeadLocked(linkLayer.highQueue);
      if (!node) node = ListPopHeadLocked(linkLayer.lowQueue);
      if (!node) break;
      auto* event = static_cast<FsmEvent*>(node);
      if (event->type == EV_QUIT) {
        PlatFree(event);
        PlatEventSet(linkLayer.threadEnded);
        return 0;
      }
      Dispatch(event);
      PlatFree(event);
    }
  }
}

void StartFsmThread() {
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
    return;
  }
  quit->type = EV_QUIT;
  quitEvent = quit;
  linkLayer.wakeEvent = wake;
  linkLayer.threadEnded = ended;
  {
    std::lock_guard<std::mutex> lock(postLock);
    linkLayer.lowQueue = low;
    linkLayer.highQueue = high;
  }
  linkLayer.fsmThread = PlatThreadCreate(FsmThreadMain);
  if (linkLayer.fsmThread) PlatThreadSetPriority(linkLayer.fsmThread, fsmPriority.load());
}

void StopFsmThread() {
  FsmEvent* quit = quitEvent;
  quitEvent = nullptr;
  if (linkLayer.fsmThread && quit) {
    {
      std::lock_guard<std::mutex> lock(postLock);
      ListAppend(linkLayer.lowQueue, quit, false);
      PlatEventSet(linkLayer.wakeEvent);
    }
    PlatEventWait(linkLayer.threadEnded);
  } else {
    // No thread was ever started: there is nobody to wait for.
    PlatFree(quit);
  }
  PlatThreadClose(linkLayer.fsmThread);
  linkLayer.fsmThread = nullptr;
  PlatEventClose(linkLayer.threadEnded);
  linkLayer.threadEnded = nullptr;
}

void InitLinkLayer() {
  WaitTableCreate();
  linkLayer.leState = LE_IDLE;
  linkLayer.linkDown.store(1);
  linkLayer.txAck = 0;
  linkLayer.txSeq = 0;
  linkLayer.confRetries = 0;
  linkLayer.passive = 0;
  linkLayer.unackedList = ListCreate(PACKET_LINK_OFFSET, true);
  linkLayer.pendingQueue = ListCreate(PACKET_LINK_OFFSET, true);
  linkLayer.windowCredit = 2;
  linkLayer.peerActive = 0;
  TimerLockCreate();
  CreateTimer(&LinkLayer::leTimer, &leSerial, LE_TIMEOUT_MS, "$LETo", OnLeTimeout);
  CreateTimer(&LinkLayer::shyTimer, &shySerial, SHY_TIMEOUT_MS, "$ShyTo", OnShyTimeout);
  CreateTimer(&LinkLayer::confTimer, &confSerial, CONF_TIMEOUT_MS, "$CfTo", OnConfTimeout);
  CreateTimer(&LinkLayer::ackTimer, &ackSerial, ACK_TIMEOUT_MS, "$WAckT", OnAckTimeout);
  StartFsmThread();
}

void ShutdownLinkLayer() {
  linkLayer.linkDown.store(1);
  DestroyTimer(&LinkLayer::leTimer, &leSerial);
  DestroyTimer(&LinkLayer::shyTimer, &shySerial);
  DestroyTimer(&LinkLayer::confTimer, &confSerial);
  DestroyTimer(&LinkLayer::ackTimer, &ackSerial);
  StopFsmThread();

  // The queue references are cleared before wakeEvent closes, so a late post (Rx thread,
  // timer thread) either finished with both or finds no queue and releases its packet.
  LinkedList* low;
  LinkedList* high;
  {
    std::lock_guard<std::mutex> lock(postLock);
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

  if (linkLayer.unackedList) DestroyPacketList(linkLayer.unackedList);
  if (linkLayer.pendingQueue) DestroyPacketList(linkLayer.pendingQueue);
  linkLayer.unackedList = nullptr;
  linkLayer.pendingQueue = nullptr;

  WaitTableDestroy();
}

bool WaitForLink() {
  WaitEntry* entry = WaitRegister(0, 0, nullptr, nullptr);
  PostFsmEvent(EV_RESTART, nullptr);
  // A second waiter (or no table) cannot register: it reports the state as it stands.
  if (entry) WaitWithTimeout(entry, WAIT_FOR_LINK_MS);
  return linkLayer.linkDown.load() == 0;
}
