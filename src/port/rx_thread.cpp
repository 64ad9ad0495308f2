// The Rx thread: waits for serial events, reads what the controller sent and feeds it to the
// SLIP decoder, which posts complete packets to the FSM thread.
#include "codec/packet.h"
#include "codec/slip.h"
#include "port/port.h"
#include "port/rx_signal.h"

namespace {

constexpr uint32_t PURGE_RX = SERIAL_PURGE_RXCLEAR;  // 8
constexpr uint32_t PURGE_ALL = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR |
                               SERIAL_PURGE_RXCLEAR;  // 15

// Only the Rx thread reads into it; one fixed buffer, so receiving allocates nothing.
uint8_t rxBuffer[PORT_QUEUE_SIZE];

uint32_t EndRxThread(RxSignal* signal, uint32_t result) {
  PlatEventSet(signal->event);
  RxSignalRelease(signal);  // nothing of it is touched after this
  return result;
}

void ReceiveChunk(PlatSerial port) {
  uint32_t got = 0;
  if (!PlatSerialRead(port, rxBuffer, sizeof(rxBuffer), &got)) PlatSerialClearError(port, nullptr);
  if (got > sizeof(rxBuffer)) got = sizeof(rxBuffer);  // never trust a count past the buffer
  if (RxIntegrityFailed.load()) {
    // The stream behind a damaged header is not worth decoding: drop it all.
    PlatSerialPurge(port, PURGE_ALL);
    RxIntegrityFailed.store(false);
    return;
  }
  SlipDecode(rxBuffer, got);
}

void ReportLineEvents(PlatSerial port, uint32_t events) {
  if ((events & SERIAL_EV_BREAK) != 0) {
    PlatDebugOutput(L"[QEL BCSP]WARNING : Read UART fail (EV_BREAK).\r\n");
    PlatSerialClearBreak(port);
    PlatSerialClearError(port, nullptr);
    PlatSerialPurge(port, PURGE_ALL);
  }
  if ((events & SERIAL_EV_ERR) != 0) {
    PlatDebugOutput(L"[QEL BCSP]WARNING : Read UART fail (EV_ERR).\r\n");
    PlatSerialClearError(port, nullptr);
    PlatSerialPurge(port, PURGE_ALL);
  }
}

}  // namespace

uint32_t RxThread() {
  // Handed over by the open before this thread was created. Only a thread that did not get
  // to run before its port was closed finds none; the close has dropped its share then.
  RxSignal* signal = rxThreadShare.exchange(nullptr);
  if (signal == nullptr) return 0;

  // The start signal lets the open begin link establishment, so it waits until this thread
  // listens: signalled before the purge, the controller's first answer could be purged away
  // and the link would only come up with the next SYNC.
  PlatSerialPurge(portState.portHandle.load(), PURGE_RX);
  const bool listening = PlatSerialSetEventMask(portState.portHandle.load(), RX_EVENT_MASK);
  PlatEventSet(signal->event);
  if (!listening) return EndRxThread(signal, 0);

  while (portState.portRunning.load() != 0) {
    uint32_t events = 0;
    const bool waited = PlatSerialWaitEvent(portState.portHandle.load(), &events);
    if (portState.portRunning.load() == 0) break;
    // A wait that fails while the port runs would fail again at once: end like a failed
    // mask rather than spin.
    if (!waited) return EndRxThread(signal, 0);
    const PlatSerial port = portState.portHandle.load();
    if (!PlatSerialSetEventMask(port, RX_EVENT_MASK)) return EndRxThread(signal, 0);
    if ((events & SERIAL_EV_RXCHAR) != 0) {
      ReceiveChunk(port);  // in such a pass the break and error bits are not looked at
    } else {
      ReportLineEvents(port, events);
    }
  }

  PlatSleep(RX_END_PAUSE_MS);
  return EndRxThread(signal, 1);
}
