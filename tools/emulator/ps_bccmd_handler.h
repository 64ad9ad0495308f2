// The emulator's BCCMD hook filled by the PS-store chip (bccmd_device.h): every channel-2
// request is answered by the chip, reboots carry the rate the rate key holds at that moment.
// Same thread rules as BccmdHandler: the emulator's thread only, once attached; LineRate()
// and the store may be read by the owner while the emulator is stopped.
#pragma once

#include <atomic>

#include "bccmd_device.h"
#include "bccmd_handler.h"

namespace bcsp_tools {

class PsBccmdHandler : public BccmdHandler {
 public:
  explicit PsBccmdHandler(PsStore store) : device_(std::move(store)) {}

  bool OnRequest(const uint8_t* payload, size_t count, BccmdAction* action) override;
  void OnChipRestart(RebootKind kind) override;
  BootIdentity IdentityAtBoot() const override;

  // The rate the chip asked its UART for at its last reboot (its boot rate before any).
  uint32_t RequestedRate() const { return requested_.load(); }
  BccmdDevice& Device() { return device_; }

 private:
  BccmdDevice device_;
  std::atomic<uint32_t> requested_{0};
};

}  // namespace bcsp_tools
