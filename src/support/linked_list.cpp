/*
 * Keeps doubly linked lists whose links lie inside each node, behind a payload of linkOffset
 * bytes, so one allocation holds both. A node comes from the list's spare chain or the heap, is
 * linked in, and after unlinking goes back to the spares or is freed. The basic operations lock
 * only when noLock is false and the list has a mutex; the packet functions at the end never lock,
 * so their callers must serialise access themselves.
 */
#include "support/linked_list.h"

#include <new>

namespace {

constexpr size_t kLink = sizeof(void*);

// The next link sits at the payload rounded up to a pointer, the previous link after it.
void** NextLink(const LinkedList* list, const void* node) {
  // With 8-byte pointers, a linkOffset of 12 gives (12 + 7) / 8 * 8 = 16: the next link is at byte
  // 16, the previous one at 24.
  size_t at = (list->linkOffset + kLink - 1) / kLink * kLink;
  return reinterpret_cast<void**>(static_cast<uint8_t*>(const_cast<void*>(node)) + at);
}
void** PrevLink(const LinkedList* list, const void* node) {
  return NextLink(list, node) + 1;
}

void AddCount(LinkedList* list, int delta) {
  // A separate load and store, not an atomic increment: two unserialised changes could lose one,
  // so writers must hold the lock or share one thread.
  list->count.store(static_cast<int16_t>(list->count.load(std::memory_order_relaxed) + delta),
                    std::memory_order_relaxed);
}

using LinkOf = void** (*)(const LinkedList*, const void*);

// Unlinks the node at one end of the list. `end` is the head or the tail, `otherEnd` the
// other one, `inward` the link that leads from `end` into the list and `outward` the one
// that leads out of it.
void* PopEnd(LinkedList* list, void** end, void** otherEnd, LinkOf inward, LinkOf outward) {
  void* node = *end;
  if (!node) return nullptr;
  *end = *inward(list, node);
  AddCount(list, -1);
  // With nodes A and B, popping the head leaves B as head and clears its previous link. Popping B
  // leaves no node, so the other end is cleared too.
  if (*end) {
    *outward(list, *end) = nullptr;
  } else {
    *otherEnd = nullptr;
  }
  *NextLink(list, node) = nullptr;
  *PrevLink(list, node) = nullptr;
  return node;
}

// A lockless list asked to lock runs unlocked: there is nothing to take.
void Lock(LinkedList* list, bool noLock) {
  if (!noLock && list->lock) PlatMutexLock(list->lock);
}
void Unlock(LinkedList* list, bool noLock) {
  if (!noLock && list->lock) PlatMutexUnlock(list->lock);
}

void FreeAllNodes(LinkedList* list, bool releaseEventPackets) {
  // Only read the event when the payload really holds one.
  bool events = releaseEventPackets && list->linkOffset >= sizeof(FsmEvent);
  while (void* node = ListPopHead(list)) {
    if (events) PlatFree(static_cast<FsmEvent*>(node)->packet);
    PlatFree(node);
  }
  list->tail = nullptr;
}

}  // namespace

void* AllocNode(size_t payloadSize) {
  // linkOffset has 16 bits, so no list could describe a larger payload.
  if (payloadSize > UINT16_MAX) return nullptr;
  size_t size = NodeSizeFor(payloadSize, kLink);
  void* node = PlatAlloc(size);
  if (node) PlatFillBytes(node, 0, size);
  return node;
}

LinkedList* ListCreate(uint16_t linkOffset, bool noLock) {
  void* block = PlatAlloc(sizeof(LinkedList));
  if (!block) return nullptr;
  auto* list = new (block) LinkedList{nullptr, nullptr, {0}, linkOffset, nullptr, nullptr, 0};
  if (!noLock) {
    list->lock = PlatMutexCreate();
    if (!list->lock) {
      PlatFree(block);
      return nullptr;
    }
  }
  return list;
}

bool ListDestroy(LinkedList* list, bool /*noLock*/) {
  if (!list) return true;
  // A list that still holds nodes is refused and stays usable; the caller must empty it first.
  // Spares don't count as content.
  if (list->head || ListCount(list) != 0) return false;
  ListDropSpares(list, true);
  PlatMutexClose(list->lock);
  PlatFree(list);
  return true;
}

void ListAppend(LinkedList* list, void* node, bool noLock) {
  if (!list || !node) return;
  Lock(list, noLock);
  *PrevLink(list, node) = list->tail;
  if (list->tail) {
    *NextLink(list, list->tail) = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  AddCount(list, 1);
  Unlock(list, noLock);
}

void* ListPopHead(LinkedList* list) {
  return list ? PopEnd(list, &list->head, &list->tail, NextLink, PrevLink) : nullptr;
}

// The mirror image: the tail's previous link leads inward.
void* ListPopTail(LinkedList* list) {
  return list ? PopEnd(list, &list->tail, &list->head, PrevLink, NextLink) : nullptr;
}

// Returns the node that followed the removed one, so a loop can go on from there; null after the
// tail. The node must belong to this list, which is not checked.
void* ListRemove(LinkedList* list, void* node) {
  if (!list || !node) return nullptr;
  if (node == list->head) {
    ListPopHead(list);
    return list->head;
  }
  if (node == list->tail) {
    ListPopTail(list);
    return nullptr;
  }
  void* next = *NextLink(list, node);
  void* prev = *PrevLink(list, node);
  *NextLink(list, prev) = next;
  *PrevLink(list, next) = prev;
  *NextLink(list, node) = nullptr;
  *PrevLink(list, node) = nullptr;
  AddCount(list, -1);
  return next;
}

void* ListPopHeadLocked(LinkedList* list) {
  if (!list) return nullptr;
  Lock(list, false);
  void* node = ListPopHead(list);
  Unlock(list, false);
  return node;
}

void* ListRemoveLocked(LinkedList* list, void* node) {
  if (!list) return nullptr;
  Lock(list, false);
  void* next = ListRemove(list, node);
  Unlock(list, false);
  return next;
}

void* ListFind(LinkedList* list, const void* key, uint32_t keyLength, bool noLock) {
  // A longer key would compare link bytes as if they were payload.
  if (!list || keyLength > list->linkOffset) return nullptr;
  if (!key && keyLength != 0) return nullptr;
  Lock(list, noLock);
  void* node = list->head;
  while (node && !PlatBytesEqual(node, key, keyLength))
    node = *NextLink(list, node);
  Unlock(list, noLock);
  return node;
}

void ListFreeAll(LinkedList* list, bool noLock) {
  if (!list) return;
  Lock(list, noLock);
  // Pointers inside the payloads are not followed, and the spares stay with the list.
  FreeAllNodes(list, false);
  Unlock(list, noLock);
}

void* ListTakeNode(LinkedList* list, bool noLock) {
  if (!list) return nullptr;
  Lock(list, noLock);
  void* node = list->spare;
  if (node) {
    // Spares form a stack chained through their next links alone; the one given back last is taken
    // first.
    list->spare = *NextLink(list, node);
    --list->spareCount;
  }
  Unlock(list, noLock);
  // A new block is allocated outside the lock; a spare is zeroed like one.
  if (!node) return AllocNode(list->linkOffset);
  PlatFillBytes(node, 0, NodeSizeFor(list->linkOffset, kLink));
  return node;
}

// The node must already be unlinked, because its next link is reused for the spare chain. Without
// a list, or with the spares at their limit, it is freed.
void ListGiveNode(LinkedList* list, void* node, bool noLock) {
  if (!node) return;
  if (list) {
    Lock(list, noLock);
    const bool kept = list->spareCount < LIST_SPARE_LIMIT;
    if (kept) {
      *NextLink(list, node) = list->spare;
      list->spare = node;
      ++list->spareCount;
    }
    Unlock(list, noLock);
    if (kept) return;
  }
  PlatFree(node);
}

void ListDropSpares(LinkedList* list, bool noLock) {
  if (!list) return;
  Lock(list, noLock);
  // The whole chain is detached under the lock and freed after it, so other threads don't wait for
  // the frees.
  void* node = list->spare;
  list->spare = nullptr;
  list->spareCount = 0;
  Unlock(list, noLock);
  while (node) {
    void* next = *NextLink(list, node);
    PlatFree(node);
    node = next;
  }
}

void* ListNext(const LinkedList* list, const void* node) {
  return list && node ? *NextLink(list, node) : nullptr;
}

void* ListPrev(const LinkedList* list, const void* node) {
  return list && node ? *PrevLink(list, node) : nullptr;
}

// On true the packet belongs to the list and is freed with its node; on false it stays with the
// caller.
bool AppendPacket(LinkedList* list, PacketBuffer* packet) {
  if (!list || !packet || list->linkOffset < sizeof(PacketBuffer*)) return false;
  void* node = ListTakeNode(list, true);
  if (!node) return false;
  *static_cast<PacketBuffer**>(node) = packet;
  ListAppend(list, node, true);
  return true;
}

void* RemovePacketNode(LinkedList* list, void* node) {
  if (!list || !node) return nullptr;
  // Unlinking comes first, since ListGiveNode overwrites the next link or frees the node.
  void* next = ListRemove(list, node);
  PlatFree(NodePacket(node));
  ListGiveNode(list, node, true);
  return next;
}

void FreePacketList(LinkedList* list) {
  if (!list) return;
  while (list->head)
    RemovePacketNode(list, list->head);
}

bool DestroyPacketList(LinkedList* list) {
  FreePacketList(list);
  return ListDestroy(list, true);
}

void FlushEventQueue(LinkedList* queue, bool noLock) {
  if (!queue) return;
  Lock(queue, noLock);
  // Frees each event's packet with its node; the nodes go to the heap, not to the spares.
  FreeAllNodes(queue, true);
  Unlock(queue, noLock);
}
