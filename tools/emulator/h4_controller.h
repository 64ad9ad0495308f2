// The emulated chip's HCI side on an external H4 controller (btvirt, a real chip on a serial
// line, anything that speaks H4 over a Unix or TCP socket): the emulator keeps the BCSP link
// (establishment, numbering, acknowledgement, CRC, BCCMD) and forwards HCI commands, events,
// ACL and SCO between it and the controller, one forwarder per direction.
//
// A restart of the chip (and its first boot) power-cycles the controller as far as H4 allows:
// an HCI_Reset goes to it, and what it sends until that reset is answered (events and data
// of its old life, and the answer itself) is not passed to the host, which never asked for it.
// The connections the controller has open are disconnected first, so that its peers learn of
// the reboot as they would over the air.
//
// The link may be slower than the controller (a paced or faulty line, retransmissions): what the
// chip's queue towards the host cannot take yet waits here, in order, up to 4 MiB; only beyond
// that is a packet dropped (and counted). The reader never stops reading: btvirt, like a UART
// without flow control, loses what its peer's socket cannot take at once, while its Number Of
// Completed Packets events have already let the sending host go on.
//
// Threads: a reader thread of its own parses the controller's stream and hands each packet
// to the emulator's thread through the `post` function (ControllerEmulator::Post); a writer
// thread writes each packet to the controller whole (btvirt mis-frames a packet split across
// reads). Every HciSide call comes on the emulator's thread. Start and Stop belong to one
// controlling thread; Stats and ControllerGone to any.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarder.h"
#include "h4_parser.h"
#include "hci_side.h"
#include "host_answers.h"
#include "transport.h"

namespace bcsp_tools {

struct H4ControllerStats {
  bcsp_bridge::DirectionStats toController;  // commands, ACL, SCO from the host
  bcsp_bridge::DirectionStats toHost;        // events, ACL, SCO taken by the link
  uint64_t resets = 0;     // HCI_Resets sent for chip restarts (and the first boot)
  uint64_t discarded = 0;  // from the controller while a reset was outstanding
  uint64_t faults = 0;     // stream faults (bad type byte, oversize length)
};

class H4ControllerSide : public HciSide {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // `fd`: the stream to the controller, owned from now on (closed by the destructor).
  explicit H4ControllerSide(int fd);
  ~H4ControllerSide() override;
  H4ControllerSide(const H4ControllerSide&) = delete;
  H4ControllerSide& operator=(const H4ControllerSide&) = delete;

  // Starts both threads, after the emulator has started (so `post` takes work): the power-on
  // HCI_Reset goes out now. What the controller sends is handed over through `post`. False
  // when a thread or the wake-up pipe cannot be made.
  bool Start(Post post);
  // Joins both threads (after the emulator stopped, so nothing is posted any more).
  void Stop();
  // True once the controller closed the stream, reading it failed or it took no more writes
  // (a peer gone mid-write fails with EPIPE, never SIGPIPE).
  bool ControllerGone() const { return gone_.load() || writer_.Failed(); }
  // Why the controller is gone, one line; empty while it is not.
  std::string GoneReason() const;
  // The last stream fault from the controller, one line; empty when none.
  std::string LastFault() const;
  H4ControllerStats Stats() const;

  // HciSide, on the emulator's thread.
  void Attach(bcsp_tools::HciOut* out) override;
  void OnCommand(const uint8_t* command, size_t count) override;
  void OnAcl(const uint8_t* acl, size_t count) override;
  void OnSco(const uint8_t* sco, size_t count) override;
  void OnChipRestart(RebootKind kind) override;

 private:
  void ReaderMain();
  void FromController(std::vector<uint8_t> packet);  // on the emulator's thread
  void Drain();                                      // likewise: the backlog into the link
  bool Offer(const std::vector<uint8_t>& packet);    // likewise: false when not taken
  void ToController(uint8_t type, const uint8_t* bytes, size_t count);
  void ResetController();
  std::atomic<bool> started_{false};

  const int fd_;
  int wakePipe_[2] = {-1, -1};
  Post post_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gone_{false};
  bcsp_bridge::PacketWriter writer_;
  bcsp_bridge::DirectionCounter toHost_;
  std::atomic<uint64_t> resets_{0}, discarded_{0}, faults_{0};
  mutable std::mutex faultLock_;
  std::string lastFault_;
  std::string goneReason_;                    // under faultLock_
  std::deque<std::vector<uint8_t>> backlog_;  // the emulator's thread
  std::atomic<size_t> backlogSize_{0};
  size_t backlogBytes_ = 0;  // the emulator's thread
  std::atomic<bool> drainPosted_{false};
  std::atomic<size_t> inFlight_{0};  // packets posted to the emulator's thread, not yet taken
  bool resetOutstanding_ = false;    // the emulator's thread (Attach before it runs)
  bcsp_bridge::ConnectionSet connections_;  // open on the controller: closed at a restart
  std::atomic<bool> resetUnsent_{false};    // Attach came before Start
};

// Checks `name` (h4:unix:PATH, h4:tcp:HOST:PORT or h4:DEVICE) without connecting; false with
// `error` set (one line) when it is malformed. `named` (may be nullptr) receives the transport.
bool ParseH4Controller(const std::string& name, bcsp_bridge::TransportSpec* named,
                       std::string* error);

// Parses `name` as ParseH4Controller does and connects to the controller.
// None with `error` set (one line) when the name is malformed or the controller cannot be
// reached.
std::unique_ptr<H4ControllerSide> OpenH4Controller(const std::string& name, std::string* error);

}  // namespace bcsp_tools
