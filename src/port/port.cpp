// Port lifecycle: opening the serial device and bringing the link up, closing it again, and
// the SCO thread priorities.
#include "port/port.h"

#include <cstring>

#include "codec/packet.h"
#include "host/abi_guard.h"
#include "host/routing.h"
#include "link/link_layer.h"
#include "port/rx_signal.h"
#include "port/settings.h"

namespace {

constexpr uint32_t HCI_COMMAND_CHANNEL = 5;
constexpr uint8_t HCI_RESET_COMMAND[4] = {0x01, 0x03, 0x0C, 0x00};  // type byte, then HCI_Reset

// The converted port name that the messages print; rewritten at every open.
wchar_t wideName[WIDE_NAME_CHARS];

// Guards portState.rxThread against StartSco/StopSco on another host thread while the port
// opens or closes; held only around the field and the priority call, never across a wait.
constinit PlatLock rxThreadLock;

void SetRxThread(PlatThread thread) {
  PlatLockHold lock(rxThreadLock);
  portState.rxThread = thread;
}

// Decodes UTF-8 (this system's code page for port names) into `out`. Fails, leaving `out`
// empty, when the name with its terminator does not fit in `capacity` characters. Invalid
// sequences become U+FFFD, as a lenient code-page conversion does.
bool Utf8ToWideName(const char* name, wchar_t* out, size_t capacity) {
  out[0] = L'\0';
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  const size_t count = std::strlen(name);
  size_t used = 0;
  auto put = [&](uint32_t codePoint) {
    if constexpr (sizeof(wchar_t) == 2) {
      if (codePoint > 0xFFFF) {
        codePoint -= 0x10000;
        if (used < capacity) out[used] = static_cast<wchar_t>(0xD800 + (codePoint >> 10));
        ++used;
        codePoint = 0xDC00 + (codePoint & 0x3FF);
      }
    }
    if (used < capacity) out[used] = static_cast<wchar_t>(codePoint);
    ++used;
  };
  for (size_t i = 0; i < count;) {
    const unsigned char lead = bytes[i];
    size_t extra = 0;
    uint32_t codePoint = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
      put(0xFFFD);
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken <= extra && i + taken < count && (bytes[i + taken] & 0xC0) == 0x80) {
      codePoint = (codePoint << 6) | (bytes[i + taken] & 0x3F);
      ++taken;
    }
    const bool valid = taken == extra + 1 && codePoint >= minimum && codePoint <= 0x10FFFF &&
                       (codePoint < 0xD800 || codePoint > 0xDFFF);
    put(valid ? codePoint : 0xFFFD);
    i += taken;
  }
  if (used + 1 > capacity) {
    out[0] = L'\0';
    return false;
  }
  out[used] = L'\0';
  return true;
}

// The close sequence; the failure paths of the open run it too.
void ClosePort() {
  if (portState.portRunning.load() != 0) {
    portState.portRunning.store(0);
    // SendOnChannel copies, so the buffer is ours to release either way. Without memory the
    // reset is skipped: the controller is reset again by the next link establishment.
    PacketBuffer* reset = AllocPacket(sizeof(HCI_RESET_COMMAND), 0);
    if (reset != nullptr) {
      PlatCopyBytes(PacketData(reset), HCI_RESET_COMMAND, sizeof(HCI_RESET_COMMAND));
      SendOnChannel(HCI_COMMAND_CHANNEL, reset);
      PlatFree(reset);
    }
    ShutdownLinkLayer();
    EndWriteFailureStreak();  // nothing writes any more
  }

  const PlatSerial port = portState.portHandle.load();
  if (port != PLAT_SERIAL_NONE) {
    // Forgotten before it is closed, so that an Rx thread in mid-pass picks up none (and
    // fails) rather than a handle that is going away.
    portState.portHandle.store(PLAT_SERIAL_NONE);
    PlatSerialSetEventMask(port, 0);  // releases the Rx thread from its wait
    PlatSerialPurge(port, SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR);
    PlatSerialClose(port);
  }

  if (portState.rxThread != nullptr) {
    // A thread that has already let go of the signal has ended; its end signal may have
    // merged with its start signal (an auto-reset event counts no more than one), so waiting
    // would only cost the full 3000 ms.
    if (RxSignalThreadHolds(currentRxSignal.load())) {
      PlatEventWaitFor(portState.rxSignal, RX_END_WAIT_MS);
    }
    PlatThread thread = portState.rxThread;
    SetRxThread(nullptr);
    PlatThreadClose(thread);
  }

  // A share the Rx thread never took, then the port's own. The Rx thread may not have ended
  // within the wait; it still holds the signal then.
  RxSignalRelease(rxThreadShare.exchange(nullptr));
  RxSignalRelease(currentRxSignal.exchange(nullptr));
  portState.rxSignal = nullptr;
}

uintptr_t OpenPort(char* portName) {
  // A second open while a port is open re-opens it: the running port is closed first, so that
  // its device, link engine and Rx thread are not forgotten.
  if (portState.portHandle.load() != PLAT_SERIAL_NONE || currentRxSignal.load() != nullptr ||
      portState.portRunning.load() != 0) {
    ClosePort();
  }

  // No name is treated as an empty one: it converts to nothing and the device open fails.
  static char emptyName[] = "";
  char* name = portName != nullptr ? portName : emptyName;
  const size_t length = std::strlen(name);
  if (length > PORT_NAME_COLON_LIMIT && name[length - 1] == ':') name[length - 1] = '\0';

  portState.portRunning.store(0);
  portState.portHandle.store(PLAT_SERIAL_NONE);
  SetRxThread(nullptr);

  ApplyCommSettings();

  RxSignal* signal = RxSignalCreate();
  currentRxSignal.store(signal);
  portState.rxSignal = signal != nullptr ? signal->event : nullptr;
  if (signal == nullptr) {
    // Without it the open could neither see the Rx thread start nor the close see it end.
    ClosePort();
    return 0;
  }

  Utf8ToWideName(name, wideName, WIDE_NAME_CHARS);

  PortTimeouts timeouts = DefaultPortTimeouts();
  int32_t rx = rxPriority.load();
  int32_t fsm = fsmPriority.load();
  ReadRegistryConfig(&timeouts, &rx, &fsm);
  rxPriority.store(rx);
  fsmPriority.store(fsm);

  const PlatSerial port = PlatSerialOpen(wideName);
  if (port == PLAT_SERIAL_NONE) {
    if (PlatGetLastError() == 0) {
      PlatDebugOutput(L"[QEL BCSP]ERROR : %s do not exist.\r\n", wideName);
    } else {
      PlatDebugOutput(L"[QEL BCSP]ERROR : Can not open %s.\r\n", wideName);
    }
    ClosePort();
    return 0;
  }
  portState.portHandle.store(port);

  PlatSerialSetQueues(port, PORT_QUEUE_SIZE, PORT_QUEUE_SIZE);  // best effort
  const int32_t configured = ConfigCommPort(0);
  if (!PlatSerialSetTimeouts(port, &timeouts) || configured == 0) {
    ClosePort();
    return 0;
  }

  portState.portRunning.store(1);
  if (!InitLinkLayer()) {
    ClosePort();  // the link engine has released what it built
    return 0;
  }

  signal->holders.fetch_add(1);  // the Rx thread's share
  rxThreadShare.store(signal);
  PlatThread thread = PlatThreadCreate(RxThread);
  if (thread == nullptr) {
    ClosePort();  // drops the share the thread never took
    return 0;
  }
  {
    PlatLockHold lock(rxThreadLock);
    portState.rxThread = thread;
    PlatThreadSetPriority(thread, rxPriority.load());
  }
  PlatEventWaitFor(portState.rxSignal, RX_START_WAIT_MS);  // goes on without it, too

  if (WaitForLink()) return portState.portHandle.load();

  ClosePort();
  PlatDebugOutput(L"[QEL BCSP]ERROR : Sync with BT module fail.\r\n");
  return 0;
}

}  // namespace

bool RefusedOnFsmThread(const wchar_t* function) {
  if (!OnFsmThread()) return false;
  PlatDebugOutput(L"[QEL BCSP]ERROR : %s refused: called from a transport callback.\r\n", function);
  return true;
}

// From a callback (the FSM thread) the open would have to stop the very thread it runs on:
// refused with 0, and the running port is left as it is.
extern "C" BCSP_API uintptr_t OpenCommPort(char* portName) {
  if (RefusedOnFsmThread(L"OpenCommPort")) return 0;
  return AbiGuard<uintptr_t>(0, [portName] { return OpenPort(portName); });
}

// From a callback the close would wait for the FSM thread to end while that thread waits for
// the callback to return: refused with 0, the port stays open, and the host closes it from a
// thread of its own (after the callback has returned).
extern "C" BCSP_API int32_t CloseCommPort(uintptr_t /*ignored*/) {
  if (RefusedOnFsmThread(L"CloseCommPort")) return 0;
  return AbiGuard<int32_t>(0, [] {
    ClosePort();
    return 1;
  });
}

// A priority change acts on a live thread or on none: the thread records are only read under
// their locks, which the close and a warm reset take before they let a thread go.
extern "C" BCSP_API int32_t StartSco(void) {
  return AbiGuard<int32_t>(0, [] {
    {
      PlatLockHold lock(rxThreadLock);
      if (portState.rxThread) PlatThreadSetPriority(portState.rxThread, SCO_PRIORITY);
    }
    return SetFsmThreadPriority(SCO_PRIORITY);
  });
}

extern "C" BCSP_API int32_t StopSco(void) {
  return AbiGuard<int32_t>(0, [] {
    {
      PlatLockHold lock(rxThreadLock);
      if (portState.rxThread) PlatThreadSetPriority(portState.rxThread, rxPriority.load());
    }
    return SetFsmThreadPriority(fsmPriority.load());
  });
}
