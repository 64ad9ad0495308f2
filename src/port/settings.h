// Line settings from the host and the registry configuration of time-outs and priorities.
#pragma once

#include <atomic>
#include <cstdint>

#include "bcsp/bcsp.h"
#include "support/platform.h"

constexpr uint32_t DEFAULT_BAUD_RATE = 57600;
constexpr int DEFAULT_THREAD_PRIORITY = 100;

// Registry keys under HKEY_LOCAL_MACHINE.
#define BCSP_PRIORITY_KEY L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Priority"
#define BCSP_TIMEOUT_KEY L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout"

// Process-wide; outlive a port. 100 at load.
extern std::atomic<int32_t> rxPriority;
extern std::atomic<int32_t> fsmPriority;

// "AdaptiveAckTimeout" under the Timeout key as the last open read it (0 when missing, and
// written back so): non-zero lets "$WAckT" follow the measured acknowledgement round trip,
// 0 keeps it at its fixed 500 ms. Read by InitLinkLayer.
extern std::atomic<uint32_t> adaptiveAckTimeout;

// The defaults every open starts from: 1, 0, 1000, 0, 1000.
PortTimeouts DefaultPortTimeouts();

// Loads currentSettings from pendingSettings (releasing the copy) or from the defaults.
void ApplyCommSettings();
// SetDefaultCommSettings and ConfigCommPort are exports (bcsp/bcsp.h).
// 1, or 0 when an address is missing. Also sets adaptiveAckTimeout (0 when the Timeout key
// cannot be opened).
int ReadRegistryConfig(PortTimeouts* timeouts, int32_t* rxPrio, int32_t* fsmPrio);
