// The serial port: lifecycle, the Rx thread and the one writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "bcsp/bcsp.h"
#include "support/platform.h"

constexpr uint32_t PORT_NAME_COLON_LIMIT = 8;  // longer names lose a trailing ':'
constexpr uint32_t PORT_QUEUE_SIZE = 4096;     // driver queues; largest single read
constexpr uint32_t RX_EVENT_MASK = SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR;  // 0xC1
constexpr uint32_t RX_START_WAIT_MS = 2000;
constexpr uint32_t RX_END_WAIT_MS = 3000;
constexpr uint32_t RX_END_PAUSE_MS = 100;
constexpr uint32_t MAX_ZERO_WRITES = 10;
constexpr int SCO_PRIORITY = 151;
constexpr uint32_t WIDE_NAME_CHARS = 256;

struct PortState {
  std::atomic<PlatSerial> portHandle;  // PLAT_SERIAL_NONE while no port is open
  std::atomic<uint8_t> portRunning;
  PlatThread rxThread;
  PlatEvent rxSignal;
  CommSettings currentSettings;
  CommSettings* pendingSettings;  // owned copy, or none
};

// The one port record of the process (portHandle none at load).
extern PortState portState;

// OpenCommPort, CloseCommPort, StartSco and StopSco are exports (bcsp/bcsp.h).
// Writes a whole frame; 1 on success, 0 on failure. FSM thread only.
int WriteUart(const uint8_t* bytes, uint32_t count);
// Ends a streak of failed writes at close: reports how many there were, if more than one.
void EndWriteFailureStreak();
uint32_t RxThread();
