// The HCI side of the emulated chip: what it does with the HCI traffic its BCSP link carries.
//
// The link side (EmulatorCore) hands every packet it accepts on channel 5 (commands), 6 (ACL)
// and 7 (SCO) to one HciSide, and gives it an HciOut through which it sends events, ACL and
// SCO back. The default, LoopbackHciSide, answers commands with HciResponder and echoes ACL
// and SCO; another implementation may forward to a real controller instead.
//
// Threads: every call into an HciSide, and every call it makes on its HciOut, happens on the
// thread that drives the emulator (inside one of the core's calls). A side that learns of
// packets elsewhere (a reader of an external controller) hands them over with the driver's
// Post (ControllerEmulator::Post, SimLineEmulator::With), which runs on that thread.
// Lifetime: the side outlives the driver that uses it; the HciOut is valid from Attach until
// the driver stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "responder.h"

namespace bcsp_tools {

// Why the chip restarted: a Restart call or periodic restart (the chip's boot starts at
// once), or a reboot that a BCCMD request asked for.
enum class RebootKind { Restart, Warm, Cold };

// Towards the host. Payloads as they travel in BCSP, without the HCI type byte: an event is
// event code, parameter length, parameters; ACL and SCO carry their HCI headers. Returns
// false when the packet is refused (longer than a BCSP payload, or the chip's queue of
// reliable packets is full); nothing is sent then.
class HciOut {
 public:
  virtual bool SendEvent(std::vector<uint8_t> event) = 0;  // channel 5, reliable
  virtual bool SendAcl(std::vector<uint8_t> acl) = 0;      // channel 6, reliable
  virtual bool SendSco(std::vector<uint8_t> sco) = 0;      // channel 7, unreliable

 protected:
  ~HciOut() = default;
};

class HciSide {
 public:
  virtual ~HciSide() = default;
  // Once, before any other call, by the driver as it starts.
  virtual void Attach(HciOut* out) { out_ = out; }
  // Packets the link accepted (reliable ones in sequence, each exactly once).
  virtual void OnCommand(const uint8_t* command, size_t count) = 0;
  virtual void OnAcl(const uint8_t* acl, size_t count) = 0;
  virtual void OnSco(const uint8_t* sco, size_t count) = 0;
  // The chip restarted: whatever was queued towards the host is gone, numbering is back at
  // zero. Called before the chip sends its first SYNC again.
  virtual void OnChipRestart(RebootKind kind) { (void)kind; }
  // At every boot (the first one included), after OnChipRestart: what the chip's store gives
  // it. A side that forwards to a real controller keeps that controller's own identity.
  virtual void OnBootIdentity(const BootIdentity& boot) { (void)boot; }

 protected:
  HciOut* out_ = nullptr;
};

// Today's chip: commands answered by HciResponder (which keeps the local name and scan
// enable across restarts, as the old emulator did, unless the store names an address or a
// name at boot), ACL and SCO echoed.
class LoopbackHciSide : public HciSide {
 public:
  explicit LoopbackHciSide(ControllerIdentity identity = {}) : responder_(std::move(identity)) {}
  void OnCommand(const uint8_t* command, size_t count) override;
  void OnAcl(const uint8_t* acl, size_t count) override;
  void OnSco(const uint8_t* sco, size_t count) override;
  void OnBootIdentity(const BootIdentity& boot) override { responder_.TakeBootIdentity(boot); }
  const HciResponder& Responder() const { return responder_; }

 private:
  HciResponder responder_;
};

}  // namespace bcsp_tools
