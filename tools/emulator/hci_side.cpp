/*
 * Sends each answer event as a packet of its own, in the order the responder gives them, and
 * returns ACL and SCO bytes as fresh copies.
 */
#include "hci_side.h"

namespace bcsp_tools {

void LoopbackHciSide::OnCommand(const uint8_t* command, size_t count) {
  for (std::vector<uint8_t>& event : responder_.Answer(command, count)) {
    out_->SendEvent(std::move(event));
  }
}

void LoopbackHciSide::OnAcl(const uint8_t* acl, size_t count) {
  out_->SendAcl(std::vector<uint8_t>(acl, acl + count));
}

void LoopbackHciSide::OnSco(const uint8_t* sco, size_t count) {
  out_->SendSco(std::vector<uint8_t>(sco, sco + count));
}

}  // namespace bcsp_tools
