// The chip's answer to BCCMD requests on channel 2: a hook that may answer a request, and
// ask for a warm or cold reboot and a new line rate once rebooted.
//
// The link side hands every channel-2 payload it accepts (in sequence, exactly once) to the
// installed handler first; a handler that returns false leaves the request to the default
// (DefaultBccmdAction: build id and chip version, warm reset on 0x4002). Same thread and
// lifetime rules as HciSide (hci_side.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "hci_side.h"
#include "responder.h"

namespace bcsp_tools {

struct BccmdAction {
  // Sent on channel 2, reliable. With a reboot it is written once before the chip reboots
  // and not retransmitted (the reboot drops what is unacknowledged), as a chip that answers
  // and then resets.
  std::optional<std::vector<uint8_t>> reply;
  enum class Reboot { None, Warm, Cold } reboot = Reboot::None;
  // With a reboot: the line rate (baud) the chip speaks at once it is up again; 0 keeps it.
  uint32_t baudAfterReboot = 0;
};

class BccmdHandler {
 public:
  virtual ~BccmdHandler() = default;
  // True when the request is handled (with `action` filled, possibly empty); false leaves it
  // to the default.
  virtual bool OnRequest(const uint8_t* payload, size_t count, BccmdAction* action) = 0;
  // The chip restarted (for any reason, including one this handler asked for).
  virtual void OnChipRestart(RebootKind kind) { (void)kind; }
  // At every boot, after OnChipRestart: the identity the chip's store holds now.
  virtual BootIdentity IdentityAtBoot() const { return {}; }
};

// Today's answers: GETRESP for the build id and chip version (BccmdReply), a warm reboot
// for a warm-reset request, nothing else.
BccmdAction DefaultBccmdAction(const uint8_t* payload, size_t count,
                               const ControllerIdentity& identity);

}  // namespace bcsp_tools
