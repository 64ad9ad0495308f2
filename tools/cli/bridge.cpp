// bcsp bridge: a BCSP controller, opened through libbcsp, as an H4 byte stream (a pseudo-
// terminal, a Unix or TCP socket) or as a kernel controller through /dev/vhci.
//
// Two forwarders, one per direction: the stream's bytes go through the H4 parser to
// SendDataToInt on the main thread; what libbcsp delivers (on its FSM thread) is queued to a
// writer thread that writes each packet whole. The link's notices are printed; a packet the
// library refuses while the link is down is dropped and said once per outage.
//
// Choices: everything libbcsp delivers goes to the stream as it is, its in-band link-lost
// event (a vendor event) included, so an H4 host learns of the outage as a libbcsp host does.
// For hosts that know no such event, the bridge adds what a UART host expects of a controller
// that rebooted (host_answers.h): a Command Status with an error for every command that was
// not answered at the loss and for every command it cannot send, a Disconnection Complete for
// every connection open at the loss, and an HCI Hardware Error event once the link is back.
// When the link's queue is full (the controller withholds acknowledgements), a packet waits
// up to 1 s, during which the stream is not read, before it is refused. A tunnelled packet
// onto channel 0 or 1 is refused with the reason. A socket client that leaves a packet
// unfinished for 5 s is closed, so a slow or stuck client cannot hold the only slot; on the
// pty that partial packet is dropped, so the next opener starts clean.
//
// A Unix or TCP bridge serves one client at a time and turns a second one away (its
// connection is closed at once) rather than leaving it waiting. A stream fault closes that
// client; on the pty, which stays for the whole run, the pending input is dropped instead; on
// vhci, whose packets the kernel frames itself, a fault ends the bridge. Packets that arrive
// while no client is attached are dropped and counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "bcsp/bcsp.h"
#include "btsnoop.h"
#include "commands.h"
#include "forwarder.h"
#include "h4_parser.h"
#include "host_answers.h"
#include "pty.h"
#include "trace.h"
#include "transport.h"
#include "vhci.h"

namespace bcsp_tools {

namespace {

struct BridgeOptions {
  std::string port;
  SerialOptions line;
  std::string h4;    // transport name
  std::string vhci;  // device path; empty: no kernel bridge
  std::string btsnoop;
  bool trace = false;
};

using bcsp_bridge::H4Outcome;
using bcsp_bridge::H4Parser;
using bcsp_bridge::H4Result;
using bcsp_bridge::PacketWriter;

// The library's side of the bridge: its callbacks carry no context, and there is one
// transport per process, so this is one process-wide record.
struct LinkSide {
  PacketWriter toHost;
  bcsp_bridge::DirectionCounter fromHost;
  BtsnoopWriter capture;
  std::mutex captureLock;
  bcsp_bridge::CommandLedger commands;
  bcsp_bridge::ConnectionSet connections;
  std::atomic<bool> down{false};
  std::atomic<bool> refusalSaid{false};
  std::atomic<bool> fullSaid{false};
};
LinkSide* gSide = nullptr;
std::mutex printLock;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::lock_guard<std::mutex> guard(printLock);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

void Record(bool received, const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(gSide->captureLock);
  if (gSide->capture.IsOpen()) gSide->capture.Write(received, bytes, count, UnixMicrosNow());
}

int32_t OnData(uintptr_t /*port*/, PacketBuffer* packet) {
  if (packet == nullptr) return 0;
  const uint8_t* bytes = packet->storage + packet->offset;
  gSide->connections.Seen(bytes, packet->length);
  // A late answer to a command the host was told had failed is not passed on.
  if (gSide->commands.Seen(bytes, packet->length)) {
    Record(true, bytes, packet->length);
    gSide->toHost.Push(bytes, packet->length);
  }
  std::free(packet);
  return 0;
}

int32_t OnSco(uintptr_t /*port*/, int32_t count, uint8_t* data, uint8_t* /*base*/) {
  if (count < 0 || data == nullptr) return 0;
  // The type byte and the 3-byte SCO header sit right in front of the data.
  Record(true, data - 4, static_cast<size_t>(count) + 4);
  gSide->toHost.Push(data - 4, static_cast<size_t>(count) + 4);
  return 0;
}

// A packet of the bridge's own to the host, recorded like the controller's.
void ToHost(const std::vector<uint8_t>& packet) {
  Record(true, packet.data(), packet.size());
  gSide->toHost.Push(packet.data(), packet.size());
}

void OnNotice(void* /*context*/, uint32_t message, uintptr_t /*wParam*/, uintptr_t lParam) {
  if (message != BCSP_WM_LINK_NOTICE) return;
  if (lParam == BCSP_LINK_NOTICE_LPARAM_LOST) {
    gSide->down.store(true);
    // The rebooting chip forgot them: their answers will never come.
    const std::vector<uint16_t> lost = gSide->commands.FailPending();
    for (uint16_t opcode : lost)
      ToHost(bcsp_bridge::CommandStatusEvent(opcode, bcsp_bridge::HCI_STATUS_HARDWARE_FAILURE));
    const std::vector<uint16_t> closed = gSide->connections.TakeOpen();
    for (uint16_t handle : closed) {
      ToHost(bcsp_bridge::DisconnectionCompleteEvent(handle,
                                                     bcsp_bridge::HCI_REASON_CONNECTION_TIMEOUT));
    }
    Say("link lost: %zu unanswered commands failed, %zu connections closed", lost.size(),
        closed.size());
  } else if (lParam == BCSP_LINK_NOTICE_LPARAM_RESTORED) {
    gSide->down.store(false);
    gSide->refusalSaid.store(false);
    gSide->commands.Restored();
    ToHost(bcsp_bridge::HardwareErrorEvent(bcsp_bridge::HARDWARE_CODE_LINK_RESET));
    Say("link restored: the host is told with a Hardware Error event");
  } else if (lParam == BCSP_LINK_NOTICE_LPARAM_FAILED) {
    Say("link failed: the controller did not come back; still trying");
  }
}

// How long a packet waits for room in the link's full queue before it is refused.
constexpr auto kFullWait = std::chrono::seconds(1);

// A command the bridge does not send is answered, so the host does not wait for its time-out.
void AnswerUnsent(const uint8_t* bytes, size_t count, uint8_t status) {
  const int opcode = bcsp_bridge::CommandOpcode(bytes, count);
  if (opcode >= 0) ToHost(bcsp_bridge::CommandStatusEvent(static_cast<uint16_t>(opcode), status));
}

// One host packet to the library. False when it was not sent (and said why).
bool SendToLink(const uint8_t* bytes, size_t count) {
  Record(false, bytes, count);
  if (bcsp_bridge::TunnelsOntoLinkChannel(bytes, count)) {
    gSide->fromHost.Refused();
    Say("refused a vendor command tunnelled onto BCSP channel %d: channels 0 and 1 belong to "
        "the link itself",
        bcsp_bridge::TunnelChannel(bytes, count));
    AnswerUnsent(bytes, count, bcsp_bridge::HCI_STATUS_INVALID_PARAMETERS);
    return false;
  }
  auto* packet = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + count));
  if (packet == nullptr) return false;
  packet->length = static_cast<uint16_t>(count);
  packet->offset = 0;
  std::memcpy(packet->storage, bytes, count);
  gSide->commands.Sent(bytes, count);
  // Refused with the link up: its queue of unacknowledged packets is full. Wait a little for
  // acknowledgements, so a host that outruns the controller is slowed down rather than cut;
  // once such a wait was in vain, refuse at once until a packet goes through again.
  const auto began = SteadyClock::now();
  int32_t sent = SendDataToInt(packet);
  // A full queue refuses at once; a warm-reset request whose link did not come back took its
  // whole wait, and is never sent twice.
  const bool full = sent == 0 && SteadyClock::now() - began < std::chrono::milliseconds(100);
  const auto until = SteadyClock::now() + kFullWait;
  while (sent == 0 && full && !gSide->down.load() && !gSide->fullSaid.load() &&
         SteadyClock::now() < until) {
    usleep(2000);
    sent = SendDataToInt(packet);
  }
  std::free(packet);
  if (sent != 0) {
    gSide->fromHost.Forwarded(count);
    gSide->fullSaid.store(false);
    return true;
  }
  const int opcode = bcsp_bridge::CommandOpcode(bytes, count);
  if (opcode >= 0) gSide->commands.Unsent(static_cast<uint16_t>(opcode));
  gSide->fromHost.Refused();
  if (gSide->down.load() || !full) {
    if (!gSide->refusalSaid.exchange(true))
      Say("link down: host packets are refused until it is back");
    AnswerUnsent(bytes, count, bcsp_bridge::HCI_STATUS_HARDWARE_FAILURE);
  } else {
    if (!gSide->fullSaid.exchange(true))
      Say("backlog full: the controller acknowledged nothing for 1 s; host packets are refused "
          "until it does");
    AnswerUnsent(bytes, count, bcsp_bridge::HCI_STATUS_MEMORY_FULL);
  }
  return false;
}

// What one stream end does with a parser report: forward a packet, or give a reason to stop.
// Returns false with `reason` set on a fault.
bool Forward(const H4Result& r, std::string* reason) {
  if (r.outcome != H4Outcome::Packet) {
    *reason = bcsp_bridge::DescribeH4Fault(r);
    return false;
  }
  SendToLink(r.bytes, r.size);
  return true;
}

enum class StreamEnd { Closed, Fault, Stop };

// How long a client (socket or pty) may leave a packet unfinished: a whole packet takes ms
// at any line rate a host uses.
constexpr std::chrono::seconds kPartialTimeout{5};

// Serves one stream (a client, the pty master, the vhci device) until it closes, faults or a
// stop signal comes. `pending` are bytes already read from it.
StreamEnd Serve(int fd, int signals, int listener, const std::vector<uint8_t>& pending,
                bool partialTimeout, std::string* reason) {
  H4Parser parser;
  std::string fault;
  // A new client owes nothing from the last one's commands.
  if (listener >= 0) gSide->commands.Clear();
  auto handler = [&](const H4Result& r) { return Forward(r, &fault); };
  if (!pending.empty() && !parser.Feed(pending.data(), pending.size(), handler)) {
    *reason = fault;
    return StreamEnd::Fault;
  }
  gSide->toHost.Attach(fd);
  std::vector<uint8_t> buffer(bcsp_bridge::VHCI_READ_BUFFER);
  StreamEnd end = StreamEnd::Closed;
  // Since when the client's current packet is unfinished (not on vhci, which the kernel
  // frames: a pty opener that left half a packet would otherwise garble the next one's).
  bool partial = false;
  SteadyClock::time_point partSince{};
  while (true) {
    if (partialTimeout && partial && SteadyClock::now() - partSince > kPartialTimeout) {
      *reason = "no whole packet within " + std::to_string(kPartialTimeout.count()) + " s";
      end = StreamEnd::Fault;
      break;
    }
    pollfd fds[3] = {{signals, POLLIN, 0}, {fd, POLLIN, 0}, {listener, POLLIN, 0}};
    int ready = poll(fds, listener >= 0 ? 3 : 2, 200);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      end = StreamEnd::Stop;
      break;
    }
    if (listener >= 0 && (fds[2].revents & POLLIN)) {
      // One client at a time: a second one is told so by a closed connection.
      int extra = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra >= 0) {
        Say("refused a second client: one is being served");
        close(extra);
      }
    }
    if (gSide->toHost.Failed()) {
      *reason = "the client stopped reading";
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        *reason = n == 0 ? "closed" : std::strerror(errno);
        break;
      }
      if (!parser.Feed(buffer.data(), static_cast<size_t>(n), handler)) {
        *reason = fault;
        end = StreamEnd::Fault;
        break;
      }
      if (!parser.Idle() && !partial) partSince = SteadyClock::now();
      partial = !parser.Idle();
    }
  }
  gSide->toHost.Detach();
  return end;
}

int BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is seen as a failed write
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// The vhci device, or a stand-in for it: a Unix socket is connected to, anything else opened.
int OpenVhci(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    bcsp_bridge::TransportSpec named;
    named.kind = bcsp_bridge::TransportKind::Unix;
    named.path = path;
    bcsp_bridge::TransportError e;
    int fd = bcsp_bridge::ConnectTransport(named, 0, &e);
    if (fd < 0) *error = e.message;
    return fd;
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) *error = "cannot open " + path + ": " + std::strerror(errno);
  return fd;
}

void PrintStats() {
  Say("%s", bcsp_bridge::DescribeStats("host to controller", gSide->fromHost.Get()).c_str());
  Say("%s", bcsp_bridge::DescribeStats("controller to host", gSide->toHost.Stats()).c_str());
}

int RunBridge(const BridgeOptions& options) {
  if (std::string reason = PreparePort(options.port, options.line); !reason.empty()) {
    return Fail("bridge", reason);
  }
  const bool vhci = !options.vhci.empty();
  if (vhci == !options.h4.empty()) return UsageError("bridge", "give either --h4 or --vhci");
  bcsp_bridge::TransportSpec named;
  if (!vhci) {
    bcsp_bridge::TransportError error;
    if (!bcsp_bridge::ParseTransport(options.h4, {true, false}, &named, &error)) {
      return UsageError("bridge", error.message);
    }
  }
  const int signals = BlockStopSignals();
  if (signals < 0) return Fail("bridge", std::string("signalfd: ") + std::strerror(errno));

  static LinkSide side;  // outlives the library's threads, which may still call back
  gSide = &side;
  std::string error;
  if (!options.btsnoop.empty() && !side.capture.Open(options.btsnoop, &error)) {
    return Fail("bridge", error);
  }
  // Listen before the link comes up, so a client may connect as soon as the address is known.
  std::unique_ptr<bcsp_bridge::Listener> listener;
  PtyPair pty;
  if (!vhci && named.kind == bcsp_bridge::TransportKind::Pty) {
    if (!OpenPtyPair(&pty, &error))
      return Fail("bridge", "cannot open a pseudo-terminal: " + error);
  } else if (!vhci) {
    bcsp_bridge::TransportError e;
    listener = bcsp_bridge::Listener::Open(named, &e);
    if (!listener) return Fail("bridge", e.message);
  }

  RegisterAddRcvData(&OnData);
  RegisterRcvScoDataInd(&OnSco);
  BcspAddNoticeListener(&OnNotice, nullptr);
  side.toHost.Start();
  std::vector<char> name(options.port.begin(), options.port.end());
  name.push_back('\0');
  if (options.trace) StartLineTrace();
  const auto openAt = SteadyClock::now();
  if (OpenCommPort(name.data()) == 0) {
    if (options.trace) StopLineTrace();
    ClosePtyPair(&pty);
    return Fail("bridge", OpenFailure(options.port, options.line, Ms(openAt, SteadyClock::now())));
  }
  Say("link up on %s", options.port.c_str());

  int status = 0;
  if (vhci) {
    // The kernel makes a default controller of its own if the request is late, so the device
    // is opened only now that the link is up.
    int fd = OpenVhci(options.vhci, &error);
    uint16_t index = 0;
    std::vector<uint8_t> rest;
    if (fd < 0 || !bcsp_bridge::VhciCreateController(fd, bcsp_bridge::VHCI_PRIMARY, 1000, &index,
                                                     &rest, &error)) {
      status = Fail("bridge", options.vhci + ": " + error);
    } else {
      Say("vhci: controller hci%u", index);
      std::string reason;
      StreamEnd end = Serve(fd, signals, -1, rest, false, &reason);
      if (end == StreamEnd::Fault) status = Fail("bridge", options.vhci + ": " + reason);
      if (end == StreamEnd::Closed) status = Fail("bridge", options.vhci + ": " + reason);
    }
    if (fd >= 0) close(fd);
  } else if (listener == nullptr) {
    Say("pty %s", pty.slavePath.c_str());
    // The pseudo-terminal stays for the whole run; a fault forgets the partial packet and
    // starts over with the next opener's bytes.
    while (true) {
      std::string reason;
      StreamEnd end = Serve(pty.master, signals, -1, {}, true, &reason);
      if (end == StreamEnd::Stop) break;
      if (end == StreamEnd::Fault) {
        Say("dropped the pty's input: %s", reason.c_str());
        tcflush(pty.master, TCIFLUSH);
      } else {
        Say("pty %s: %s", pty.slavePath.c_str(), reason.c_str());
        break;
      }
    }
  } else {
    Say("listening on %s", listener->Address().c_str());
    while (true) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {listener->fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) break;
      if (!(fds[1].revents & POLLIN)) continue;
      bcsp_bridge::TransportError e;
      int client = listener->Accept(&e);
      if (client < 0) {
        Say("%s", e.message.c_str());
        continue;
      }
      Say("client connected");
      std::string reason;
      StreamEnd end = Serve(client, signals, listener->fd(), {}, true, &reason);
      close(client);
      if (end == StreamEnd::Stop) {
        Say("client disconnected: the bridge stops");
        break;
      }
      Say("client %s: %s", end == StreamEnd::Fault ? "closed" : "disconnected", reason.c_str());
    }
  }

  CloseCommPort(0);
  if (options.trace) StopLineTrace();
  side.toHost.Stop();
  PrintStats();
  listener.reset();
  ClosePtyPair(&pty);
  std::lock_guard<std::mutex> guard(side.captureLock);
  if (side.capture.IsOpen() && !side.capture.Close()) {
    return Fail("bridge", "writing the capture " + options.btsnoop + " failed");
  }
  return status;
}

}  // namespace

void AddBridgeCommand(CLI::App& app, CommandTable& table) {
  auto o = std::make_shared<BridgeOptions>();
  CLI::App* cmd = table.Add(app, "bridge",
                            "Expose a BCSP controller as an H4 stream (pty, unix:PATH, "
                            "tcp:HOST:PORT) or as a kernel controller through /dev/vhci",
                            [o] { return RunBridge(*o); });
  cmd->add_option("--port", o->port, "Serial device of the BCSP controller")
      ->type_name("DEVICE")
      ->required();
  AddSerialOptions(cmd, &o->line, "Line rate");
  auto* h4 = cmd->add_option("--h4", o->h4,
                             "Serve H4 here: pty, unix:PATH or tcp:HOST:PORT (loopback unless an "
                             "address is given; port 0 picks a free one and prints it)")
                 ->type_name("TRANSPORT")
                 ->check(CLI::Validator(
                     [](std::string& name) {
                       bcsp_bridge::TransportSpec named;
                       bcsp_bridge::TransportError error;
                       return bcsp_bridge::ParseTransport(name, {true, false}, &named, &error)
                                  ? std::string()
                                  : error.message;
                     },
                     ""));
  cmd->add_option("--vhci", o->vhci, "Create a kernel controller on this vhci device")
      ->type_name("[PATH]")
      ->expected(0, 1)
      ->default_str("/dev/vhci")
      ->excludes(h4);
  cmd->add_option("--btsnoop", o->btsnoop, "Write a btsnoop capture of every host packet")
      ->type_name("FILE");
  cmd->add_flag("--trace", o->trace, "Print every BCSP frame on the line");
}

}  // namespace bcsp_tools
