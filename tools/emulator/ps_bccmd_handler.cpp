#include "ps_bccmd_handler.h"

namespace bcsp_tools {

bool PsBccmdHandler::OnRequest(const uint8_t* payload, size_t count, BccmdAction* action) {
  BccmdOutcome out = device_.Handle(payload, count);
  action->reply = std::move(out.reply);
  if (out.reset == BccmdReset::None) return true;
  action->reboot =
      out.reset == BccmdReset::Warm ? BccmdAction::Reboot::Warm : BccmdAction::Reboot::Cold;
  // The store as the reboot leaves it decides the rate: a cold one has lost a RAM rate.
  device_.Reboot(out.reset);
  const uint32_t rate = device_.LineRate();
  action->baudAfterReboot = rate;
  requested_.store(rate);
  return true;
}

void PsBccmdHandler::OnChipRestart(RebootKind kind) {
  // A restart from outside (Restart, the periodic one) is a warm boot: RAM survives.
  if (kind == RebootKind::Cold) device_.Reboot(BccmdReset::Cold);
}

BootIdentity PsBccmdHandler::IdentityAtBoot() const {
  const PsStore& store = device_.Store();
  return BootIdentity{store.BootAddress(), store.BootName()};
}

}  // namespace bcsp_tools
