// The transport object and the exports that only register or forward. Every object shares
// the one port, link and set of callback slots of the process.
#include <cstddef>
#include <cstring>

#include "codec/packet.h"
#include "host/abi_guard.h"
#include "host/routing.h"
#include "port/port.h"
#include "support/platform.h"

// Hosts call through the record and read its name, so its layout is fixed: six operation
// pointers in this order, then the 12-byte name right behind them.
constexpr size_t kOpSize = sizeof(void*);
static_assert(sizeof(TlReturnZeroFn) == kOpSize && sizeof(TlOpenFn) == kOpSize &&
                  sizeof(TlCloseFn) == kOpSize && sizeof(TlSendFn) == kOpSize &&
                  sizeof(TlReturnFirstFn) == kOpSize,
              "each operation is one pointer");
static_assert(offsetof(BcspTL, TlReturnZero1) == 0 * kOpSize);
static_assert(offsetof(BcspTL, TlOpen) == 1 * kOpSize);
static_assert(offsetof(BcspTL, TlClose) == 2 * kOpSize);
static_assert(offsetof(BcspTL, TlSend) == 3 * kOpSize);
static_assert(offsetof(BcspTL, TlReturnZero2) == 4 * kOpSize);
static_assert(offsetof(BcspTL, TlReturnFirst) == 5 * kOpSize);
static_assert(offsetof(BcspTL, portName) == 6 * kOpSize, "the name follows the operations");
static_assert(sizeof(BcspTL::portName) == 12, "11 characters and the terminating zero");
// The 8-byte line-settings record the host hands over.
static_assert(sizeof(CommSettings) == 8 && offsetof(CommSettings, byteSize) == 4 &&
              offsetof(CommSettings, parity) == 5 && offsetof(CommSettings, stopBits) == 6 &&
              offsetof(CommSettings, reserved) == 7);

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

namespace {

// One transport per process: the record whose TlOpen opened the port that is open now (or is
// opening it), and that port's handle. Another record's TlOpen would close the port under its
// holder and take over its answers, so it is refused while the holder's port is open; the
// holder itself may reopen. Released by a failed open, and by DeleteBcspTL of the holder
// (whose address a later record may get). Host threads only; the lock is never held across
// the open itself.
constinit PlatLock holdLock;
BcspTL* holder = nullptr;
PlatSerial heldPort = PLAT_SERIAL_NONE;
bool holderOpening = false;

// True (with the diagnostic) when another record holds the port; otherwise `tl` holds it,
// opening, from now on.
bool ClaimPort(BcspTL* tl) {
  {
    PlatLockHold lock(holdLock);
    const bool held = holder != nullptr && holder != tl &&
                      (holderOpening ||
                       (heldPort != PLAT_SERIAL_NONE && portState.portHandle.load() == heldPort));
    if (!held) {
      holder = tl;
      holderOpening = true;
      return false;
    }
  }
  PlatDebugOutput(
      L"[QEL BCSP]ERROR : TlOpen refused: another transport object holds the port.\r\n");
  return true;
}

void SettleClaim(BcspTL* tl, bool opened) {
  PlatLockHold lock(holdLock);
  if (holder != tl) return;
  holderOpening = false;
  heldPort = opened ? portState.portHandle.load() : PLAT_SERIAL_NONE;
  if (!opened) holder = nullptr;
}

}  // namespace

int32_t TlOpen(BcspTL* tl, const TlHostFns* fns, uintptr_t context) {
  // From a callback the open is refused before the slots change: the running port keeps
  // delivering to the receive function it has.
  if (RefusedOnFsmThread(L"TlOpen")) return 1;
  // Without a receive function every event would be thrown away unseen: refused like a
  // missing record, with the slots left as they were.
  if (tl == nullptr || fns == nullptr) return 1;
  // Refused before the slots change too: the holder keeps its receive function and context.
  if (ClaimPort(tl)) return 1;
  hostContext.store(context);
  HostRcv.store(fns->HostRcv);
  // Before the open, so that everything received while the link comes up is delivered.
  AddRcvData.store(TlRcvAdapter);
  const int32_t result =
      AbiGuard<int32_t>(1, [tl] { return OpenCommPort(tl->portName) != 0 ? 0 : 1; });
  SettleClaim(tl, result == 0);
  return result;
}

// CloseCommPort's result: 1, or 0 when refused from a callback.
int32_t TlClose(BcspTL* /*tl*/) {
  return CloseCommPort(portState.portHandle.load());
}

int32_t TlSend(BcspTL* /*tl*/, const uint8_t* bytes, uint32_t count) {
  // A PacketBuffer's length holds 16 bits; a longer packet cannot be carried whole.
  if (bytes == nullptr || count == 0 || count > UINT16_MAX) return 0;
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(count), 0);
  if (packet == nullptr) return 0;  // not sent; the host may try again
  PlatCopyBytes(packet->storage, bytes, count);
  const int32_t result = SendDataToInt(packet);  // catches what is thrown below it
  PlatFree(packet);
  return result;
}

namespace {

BcspTL* NewTransport(const char* portName, const CommSettings* settings, BcspTL** out) {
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

}  // namespace

extern "C" BCSP_API BcspTL* NewBcspTL(const char* portName, const CommSettings* settings,
                                      BcspTL** out) {
  return AbiGuard<BcspTL*>(nullptr, [&] { return NewTransport(portName, settings, out); });
}

// Releases the record only, so it is safe from a callback too.
extern "C" BCSP_API void DeleteBcspTL(BcspTL* tl) {
  {
    PlatLockHold lock(holdLock);
    if (tl != nullptr && holder == tl) holder = nullptr;
  }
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
