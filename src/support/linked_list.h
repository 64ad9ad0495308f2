// Intrusive doubly linked lists and queues: the event queues, the packet lists, the wait
// table and the timer registry are all LinkedLists.
//
// A node is one zeroed block from AllocNode. Its payload starts at byte 0 (a node pointer is
// a payload pointer); the two links lie behind the payload, each pointer-sized: the next link
// at the smallest multiple of the pointer size not below the list's `linkOffset`, the
// previous link one pointer later. Every node of a list is allocated for its `linkOffset`.
//
// Ownership: a list owns its nodes once appended; removing a node hands it back to the
// caller, who releases it with PlatFree. Only the packet-list and event-queue operations
// release what a payload points to.
//
// Locking: operations with a `noLock` flag take the list's lock unless the flag is set; the
// *Locked operations always take it; ListPopHead, ListPopTail and ListRemove never do (on a
// shared list the caller holds `lock` around them). The lock is held for pointer updates
// or one walk only, and never taken twice by one operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codec/packet_buffer.h"
#include "link/link_layer.h"
#include "support/platform.h"

struct LinkedList {
  void* head;  // none when empty
  void* tail;  // none when empty
  // Written under the list's discipline, but read by other threads without a lock (the
  // timer thread looks at the unacknowledged count), hence atomic; relaxed access suffices.
  std::atomic<int16_t> count;
  uint16_t linkOffset;  // payload size of the nodes; the links lie behind it
  // None in a list created without a lock. The field is always present (unlike the 32-bit
  // original, which left it out) so that a mismatched `noLock` flag can neither read past the
  // record nor leak the mutex.
  PlatMutex lock;
  // Nodes given back for reuse (ListGiveNode), chained through their next link, under the
  // list's discipline; ListDestroy releases them. A list that never gets one keeps none.
  void* spare;
  uint16_t spareCount;
};

// Spare nodes a list keeps at most: enough for the queues and packet lists of a busy link
// (the window is 7 and a burst of host sends a few more), few enough that a quiet link holds
// only a few hundred bytes more than it needs.
constexpr uint16_t LIST_SPARE_LIMIT = 8;

// Payload sizes of the node kinds that carry packets and events. On a 32-bit build these are
// 4 and 8; on a 64-bit build they scale with the pointer.
constexpr uint16_t PACKET_LINK_OFFSET = sizeof(PacketBuffer*);
constexpr uint16_t EVENT_LINK_OFFSET = sizeof(FsmEvent);

// Node block size for a payload with links of `pointerSize` bytes: the payload rounded up to
// a multiple of the pointer size, plus two links. With 4-byte pointers this is
// (payload + 11) & ~3: 12, 16, 24 bytes for payloads 4, 8, 16, and 16 for 5.
constexpr size_t NodeSizeFor(size_t payloadSize, size_t pointerSize) {
  return (payloadSize + pointerSize - 1) / pointerSize * pointerSize + 2 * pointerSize;
}

// A zeroed node for `payloadSize` bytes of payload (at most 65535), or none when no memory
// is left.
void* AllocNode(size_t payloadSize);

// A new empty list, or none when the record or (with a lock) its mutex cannot be made.
LinkedList* ListCreate(uint16_t linkOffset, bool noLock);
// True when the list is gone (or none was given); false, touching nothing, while it still
// holds nodes. Closes the list's mutex whenever it has one and releases its spare nodes.
bool ListDestroy(LinkedList* list, bool noLock);

// Links `node` (both links none, as AllocNode leaves them) behind the tail.
void ListAppend(LinkedList* list, void* node, bool noLock);
// Unlink and return the head (tail), links cleared; none when empty. No lock.
void* ListPopHead(LinkedList* list);
void* ListPopTail(LinkedList* list);
// Unlinks `node`, which must be in `list`, clears its links and returns its successor (none
// when it was the tail, or when no node was given). No lock.
void* ListRemove(LinkedList* list, void* node);
void* ListPopHeadLocked(LinkedList* list);
void* ListRemoveLocked(LinkedList* list, void* node);
// The first node from the head whose first `keyLength` payload bytes equal `key`; none when
// there is none or when the key is longer than the payload.
void* ListFind(LinkedList* list, const void* key, uint32_t keyLength, bool noLock);
// Unlinks and frees every node (the node blocks only).
void ListFreeAll(LinkedList* list, bool noLock);

// A zeroed node for this list: a spare when it has one, else a new block (AllocNode for the
// list's payload); none when the list is missing or no memory is left. Per-packet nodes come
// from here so that a steady link allocates nothing but its packets.
void* ListTakeNode(LinkedList* list, bool noLock);
// Gives back a node taken from this list (or allocated for its payload) and no longer linked
// anywhere: kept as a spare while fewer than LIST_SPARE_LIMIT are, released otherwise.
void ListGiveNode(LinkedList* list, void* node, bool noLock);
// Releases every spare, so that the next ListTakeNode allocates again.
void ListDropSpares(LinkedList* list, bool noLock);

// The node after (before) `node` in `list`, none at the end. For walks under the list's
// discipline.
void* ListNext(const LinkedList* list, const void* node);
void* ListPrev(const LinkedList* list, const void* node);
// True when the list holds no node (or none was given). Emptiness is told by the list itself,
// never by the 16-bit count, which a long queue could wrap. The list's thread only.
inline bool ListIsEmpty(const LinkedList* list) {
  return list == nullptr || list->head == nullptr;
}
// Number of nodes; safe to read from any thread.
inline int16_t ListCount(const LinkedList* list) {
  return list ? list->count.load(std::memory_order_relaxed) : 0;
}

// ----- packet lists (payload: one PacketBuffer pointer) -------------------------------------

inline PacketBuffer* NodePacket(const void* node) {
  return node ? *static_cast<PacketBuffer* const*>(node) : nullptr;
}
// Appends a node holding `packet` (no lock). False when the list or the packet is missing,
// the list's payload cannot hold a pointer, or no node can be allocated; the packet then
// stays with the caller.
bool AppendPacket(LinkedList* list, PacketBuffer* packet);
// Removes `node`, releases its packet and the node, and returns the successor.
void* RemovePacketNode(LinkedList* list, void* node);
// Releases every packet and node; the list stays alive and empty.
void FreePacketList(LinkedList* list);
// FreePacketList, then ListDestroy without a lock.
bool DestroyPacketList(LinkedList* list);

// ----- event queues (payload: FsmEvent) ------------------------------------------------------

// Releases every queued event with its packet; the queue stays alive and empty.
void FlushEventQueue(LinkedList* queue, bool noLock);
