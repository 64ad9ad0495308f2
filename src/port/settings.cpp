// Line settings handed over by the host, and the registry values (serial time-outs, thread
// priorities) read at every open.
#include "port/settings.h"

#include "host/abi_guard.h"
#include "port/port.h"

namespace {

constexpr CommSettings kDefaultSettings{DEFAULT_BAUD_RATE, 8, 0, 0, 0};

// Reads one 32-bit registry value into *value; a missing value, or one that does not fit in
// 4 bytes, is written back with what *value holds now (a failed write changes nothing). The
// check and the write-back are one step under the registry's lock, so a value that another
// process (bcsp config set) writes meanwhile is read, not overwritten by the default.
// A value stored with fewer than 4 bytes is read into a zeroed buffer, so its missing high
// bytes count as 0 (on this little-endian target a 1-byte 5 reads as 5).
void QueryOrWriteBack(PlatRegKey key, const wchar_t* name, uint32_t* value) {
  uint8_t data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof(data);
  uint32_t type = 0;
  if (PlatRegQueryOrSetDword(key, name, &type, data, &size, *value)) {
    PlatCopyBytes(value, data, sizeof(data));  // processor byte order, whatever the type
  }
}

}  // namespace

PortTimeouts DefaultPortTimeouts() {
  return PortTimeouts{1, 0, 1000, 0, 1000};
}

extern "C" BCSP_API CommSettings* SetDefaultCommSettings(const CommSettings* settings) {
  return AbiGuard<CommSettings*>(nullptr, [settings]() -> CommSettings* {
    // No record to copy: refused like a failed allocation, leaving the pending copy as it was.
    if (settings == nullptr) return nullptr;
    auto* copy = static_cast<CommSettings*>(PlatAlloc(sizeof(CommSettings)));
    if (copy == nullptr) return nullptr;
    PlatCopyBytes(copy, settings, sizeof(CommSettings));
    PlatFree(portState.pendingSettings);
    portState.pendingSettings = copy;
    return copy;
  });
}

void ApplyCommSettings() {
  CommSettings* pending = portState.pendingSettings;
  if (pending != nullptr) {
    portState.currentSettings = *pending;
    portState.pendingSettings = nullptr;
    PlatFree(pending);
  } else {
    portState.currentSettings = kDefaultSettings;
  }
}

// Flow control (CRTSCTS), the modem lines and every other field go back as they were read;
// only the framing and the baud rate are the host's.
extern "C" BCSP_API int32_t ConfigCommPort(uintptr_t /*ignored*/) {
  return AbiGuard<int32_t>(0, [] {
    if (portState.portRunning.load() != 0) return 1;
    const PlatSerial port = portState.portHandle.load();
    // Whatever the read leaves is written back; zeroed so a failed read writes no garbage.
    SerialLineState state{};
    PlatSerialGetLineState(port, &state);
    const CommSettings& settings = portState.currentSettings;
    state.baudRate = settings.baudRate;
    state.byteSize = settings.byteSize;
    state.parity = settings.parity;
    state.stopBits = settings.stopBits;
    state.parityCheck = settings.parity != 0 ? 1 : 0;
    return PlatSerialSetLineState(port, &state) ? 1 : 0;
  });
}

int ReadRegistryConfig(PortTimeouts* timeouts, int32_t* rxPrio, int32_t* fsmPrio) {
  if (timeouts == nullptr || rxPrio == nullptr || fsmPrio == nullptr) return 0;

  PlatRegKey key = 0;
  if (PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, BCSP_PRIORITY_KEY, &key)) {
    uint32_t value = static_cast<uint32_t>(*rxPrio);
    QueryOrWriteBack(key, L"RxThread", &value);
    *rxPrio = static_cast<int32_t>(value);
    value = static_cast<uint32_t>(*fsmPrio);
    QueryOrWriteBack(key, L"FSMThread", &value);
    *fsmPrio = static_cast<int32_t>(value);
    PlatRegCloseKey(key);
  }

  // Every open starts from the fixed retransmission time, as from the default time-outs.
  adaptiveAckTimeout.store(0);
  key = 0;
  if (!PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, BCSP_TIMEOUT_KEY, &key)) return 1;
  QueryOrWriteBack(key, L"ReadIntervalTimeout", &timeouts->readIntervalTimeout);
  QueryOrWriteBack(key, L"ReadTotalTimeoutMultiplier", &timeouts->readTotalTimeoutMultiplier);
  QueryOrWriteBack(key, L"ReadTotalTimeoutConstant", &timeouts->readTotalTimeoutConstant);
  QueryOrWriteBack(key, L"WriteTotalTimeoutMultiplier", &timeouts->writeTotalTimeoutMultiplier);
  QueryOrWriteBack(key, L"WriteTotalTimeoutConstant", &timeouts->writeTotalTimeoutConstant);
  uint32_t adaptive = 0;
  QueryOrWriteBack(key, L"AdaptiveAckTimeout", &adaptive);
  adaptiveAckTimeout.store(adaptive);
  PlatRegCloseKey(key);
  return 1;
}
