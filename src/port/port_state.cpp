#include "port/port.h"
#include "port/settings.h"

// Closed at load: no device, not running, no Rx thread.
PortState portState{PLAT_SERIAL_NONE, 0, nullptr, nullptr, {0, 0, 0, 0, 0}, nullptr};

std::atomic<int32_t> rxPriority{DEFAULT_THREAD_PRIORITY};
std::atomic<int32_t> fsmPriority{DEFAULT_THREAD_PRIORITY};
std::atomic<uint32_t> adaptiveAckTimeout{0};
