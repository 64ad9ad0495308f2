// Host packet routing: host packets to BCSP channels and back, the local HCI_Reset answer,
// the vendor tunnel, the warm-reset restart and the link notices.
#pragma once

#include <atomic>
#include <cstdint>

#include "bcsp/bcsp.h"

// Host callback slots, empty at load; written by the registration exports and TlOpen, read
// on the FSM thread.
extern std::atomic<AddRcvDataFn> AddRcvData;
extern std::atomic<RcvScoDataIndFn> RcvScoDataInd;

enum LinkNotice : int {
  LINK_NOTICE_LOST = 0,
  LINK_NOTICE_RESTORED = 1,
  LINK_NOTICE_FAILED = 2,
  LINK_NOTICE_BACKLOG_FULL = 3,  // broadcast only, on the refused host's thread
};

// Downward (host threads; SendDataToInt is an export, bcsp/bcsp.h). The caller keeps its
// buffer in every case.
// Builds the outgoing packet from `source` (its first data byte dropped) and posts it.
// 1 when posted; 0 when the link is down, the packet cannot be built or posted, or (reliable
// channels) MAX_WAITING_RELIABLE packets wait already.
int SendOnChannel(int channel, const PacketBuffer* source);
int AnswerHciReset(const PacketBuffer* packet);
// `view`: `length` bytes whose byte 0 is the type byte or the channel descriptor.
int CheckWarmReset(const uint8_t* view, uint32_t length);

// Upward (FSM thread). Takes over `packet`: data at the 4-byte header, length 4 + payload.
void DispatchReceived(PacketBuffer* packet);
void DeliverToHost(int channel, PacketBuffer* packet);
void SendLinkNotice(int code);

// The transport object (exports.cpp). HostRcv and hostContext are set by TlOpen and read by
// TlRcvAdapter on whichever thread AddRcvData is called; nothing clears them.
extern std::atomic<HostRcvFn> HostRcv;
extern std::atomic<uintptr_t> hostContext;

// The six operations NewBcspTL puts into every record.
int32_t TlReturnZero1(BcspTL* tl);
int32_t TlOpen(BcspTL* tl, const TlHostFns* fns, uintptr_t context);
int32_t TlClose(BcspTL* tl);
int32_t TlSend(BcspTL* tl, const uint8_t* bytes, uint32_t count);
int32_t TlReturnZero2(BcspTL* tl);
uintptr_t TlReturnFirst(uintptr_t value, uintptr_t unused);
// The AddRcvData callback TlOpen installs: hands the packet's bytes to HostRcv, then
// releases the packet. Returns HostRcv's result, 0 when there is none.
int32_t TlRcvAdapter(uintptr_t portHandle, PacketBuffer* packet);
