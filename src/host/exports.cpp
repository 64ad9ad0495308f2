// The transport object and the exports that only register or forward. Every object shares
// the one port, link and set of callback slots of the process.
#include <cstring>

#include "codec/packet.h"
#include "host/routing.h"
#include "port/port.h"
#include "support/platform.h"

std::atomic<HostRcvFn> HostRcv{nullptr};
std::atomic<uintptr_t> hostContext{0};

int32_t TlReturnZero1(BcspTL* /*tl*/) {
  return 0;
}

int32_t TlReturnZero2(BcspTL* /*tl*/) {
  return 0;
}

uintptr_t TlReturnFirst(uintptr_t value, uintptr_t /*unused*/) {
  return value;
}

int32_t TlRcvAdapter(uintptr_t /*portHandle*/, PacketBuffer* packet) {
  if (packet == nullptr) return 0;
  const HostRcvFn receive = HostRcv.load();
  int32_t result = 0;
  if (receive != nullptr) result = receive(hostContext.load(), PacketData(packet), packet->length);
  PlatFree(packet);
  return result;
}

int32_t TlOpen(BcspTL* tl, const TlHostFns* fns, uintptr_t context) {
  // Without a receive function every event would be thrown away unseen: refused like a
  // missing record, with the slots left as they were.
  if (tl == nullptr || fns == nullptr) return 1;
  hostContext.store(context);
  HostRcv.store(fns->HostRcv);
  // Before the open, so that everything received while the link comes up is delivered.
  AddRcvData.store(TlRcvAdapter);
  return OpenCommPort(tl->portName) != 0 ? 0 : 1;
}

int32_t TlClose(BcspTL* /*tl*/) {
  return CloseCommPort(portState.portHandle.load());
}

int32_t TlSend(BcspTL* /*tl*/, const uint8_t* bytes, uint32_t count) {
  // A PacketBuffer's length holds 16 bits; a longer packet cannot be carried whole.
  if (bytes == nullptr || count == 0 || count > UINT16_MAX) return 0;
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(count), 0);
  if (packet == nullptr) return 0;  // not sent; the host may try again
  PlatCopyBytes(packet->storage, bytes, count);
  const int32_t result = SendDataToInt(packet);
  PlatFree(packet);
  return result;
}

extern "C" BCSP_API BcspTL* NewBcspTL(const char* portName, const CommSettings* settings,
                                      BcspTL** out) {
  if (out != nullptr) *out = nullptr;
  // The name must fit portName whole: a shortened name would open another device.
  if (portName == nullptr || settings == nullptr) return nullptr;
  if (strnlen(portName, sizeof(BcspTL::portName)) >= sizeof(BcspTL::portName)) return nullptr;

  auto* tl = static_cast<BcspTL*>(PlatAlloc(sizeof(BcspTL)));
  if (tl == nullptr) return nullptr;
  tl->TlReturnZero1 = TlReturnZero1;
  tl->TlOpen = TlOpen;
  tl->TlClose = TlClose;
  tl->TlSend = TlSend;
  tl->TlReturnZero2 = TlReturnZero2;
  tl->TlReturnFirst = TlReturnFirst;
  PlatFillBytes(tl->portName, 0, sizeof(tl->portName));
  PlatCopyBytes(tl->portName, portName, std::strlen(portName) + 1);
  // Without memory for the settings copy the object is useless: no record, and
  // pendingSettings keeps what it had.
  if (SetDefaultCommSettings(settings) == nullptr) {
    PlatFree(tl);
    return nullptr;
  }
  if (out != nullptr) *out = tl;
  return tl;
}

extern "C" BCSP_API void DeleteBcspTL(BcspTL* tl) {
  PlatFree(tl);
}

extern "C" BCSP_API AddRcvDataFn RegisterAddRcvData(AddRcvDataFn fn) {
  AddRcvData.store(fn);
  return fn;
}

extern "C" BCSP_API RcvScoDataIndFn RegisterRcvScoDataInd(RcvScoDataIndFn fn) {
  RcvScoDataInd.store(fn);
  return fn;
}

extern "C" BCSP_API uintptr_t RegisterHandleRcvData(uintptr_t value) {
  return value;
}

extern "C" BCSP_API uintptr_t ChangeFirst(uintptr_t value) {
  return value;
}
