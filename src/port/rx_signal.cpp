// The Rx thread's signal record, released by the last of its holders.
#include "port/rx_signal.h"

#include <new>

std::atomic<RxSignal*> currentRxSignal{nullptr};
std::atomic<RxSignal*> rxThreadShare{nullptr};

RxSignal* RxSignalCreate() {
  void* block = PlatAlloc(sizeof(RxSignal));
  if (block == nullptr) return nullptr;
  PlatEvent event = PlatEventCreate();
  if (event == nullptr) {
    PlatFree(block);
    return nullptr;
  }
  auto* signal = new (block) RxSignal;
  signal->event = event;
  signal->holders.store(1);
  return signal;
}

bool RxSignalThreadHolds(const RxSignal* signal) {
  return signal != nullptr && signal->holders.load() > 1;
}

void RxSignalRelease(RxSignal* signal) {
  // fetch_sub returns the count before the drop, so 1 marks the last holder: from 2, the first
  // release sees 2 and leaves the record alone, the second sees 1 and frees it.
  if (signal == nullptr || signal->holders.fetch_sub(1) != 1) return;
  PlatEventClose(signal->event);
  // Placement new built the record in a PlatAlloc block, so it is destroyed by hand.
  signal->~RxSignal();
  PlatFree(signal);
}
