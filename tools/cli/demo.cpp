// bcsp demo: libbcsp against the emulated controller on a pseudo-terminal, with a transcript.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bcsp/bcsp.h"
#include "commands.h"
#include "emulator.h"
#include "hci.h"
#include "hci_decode.h"
#include "pty.h"
#include "trace.h"

namespace bcsp_tools {

namespace {

using std::chrono::milliseconds;

// Longest wait for one answer or one echo. The failure messages spell it out as "3 s", so a change
// here must be made in those texts too.
constexpr milliseconds kStepTimeout{3000};
// Losing and restoring the link takes one SYNC period of the transport (300 ms) plus a
// round trip; allow for a slow machine.
constexpr milliseconds kRelinkTimeout{5000};
// The first payload byte of each ACL packet is its index cut to 8 bits, so up to 256 packets stay
// distinguishable in the order check; 200 fits.
constexpr int kAclPackets = 200;
constexpr int kAclBytes = 256;
constexpr int kScoPackets = 50;
// Goes into the one-byte length field of the SCO header, so it cannot exceed 255.
constexpr int kScoBytes = 48;

// Prints the transcript with times counted from its own construction. RunDemo hands the same zero
// point to the line trace, so both can be read on one time scale.
class Transcript {
 public:
  Transcript() : start_(SteadyClock::now()) {}
  SteadyClock::time_point Start() const { return start_; }
  // Text beyond 1023 characters is cut by vsnprintf. The format attribute counts the implicit this
  // as argument 1, hence 2 and 3. Flushing shows each step as it happens even when stdout is a
  // pipe.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[%9.3f ms] %s\n", Ms(start_, SteadyClock::now()), text);
    std::fflush(stdout);
  }
  // Indents each line of a multi-line text under the stamped line above it. The <= lets an empty
  // text, or one ending in a newline, print a last blank line: for "" the loop runs once with from
  // 0 and stops at 1.
  void Detail(const std::string& text) {
    size_t from = 0;
    while (from <= text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::printf("               %s\n", text.substr(from, end - from).c_str());
      from = end + 1;
    }
    std::fflush(stdout);
  }

 private:
  SteadyClock::time_point start_;
};

// Matches the in-band event exactly: 3 header bytes (event packet, code 0xFF, length 0x0F = 15),
// then 14 characters and their terminating NUL, 18 bytes in all. The size is tested first so that
// neither memcmp reads past a shorter packet.
bool IsLinkLostEvent(const ReceivedPacket& p) {
  static const uint8_t kHead[] = {4, 0xFF, 0x0F};
  return p.bytes.size() == 18 && std::memcmp(p.bytes.data(), kHead, 3) == 0 &&
         std::memcmp(p.bytes.data() + 3, "Link Lost:QEL!", 15) == 0;
}

// One command with its decoded answer; false (with `why`) when none came.
bool Command(Transcript& t, const ControllerEmulator& emulator, uint16_t opcode, std::string* why) {
  // Taken before sending: an unchanged count after the answer means that the controller never saw
  // the command.
  const uint64_t commandsBefore = emulator.Stats().hciCommands;
  auto sentAt = SteadyClock::now();
  int32_t sent = 0;
  std::optional<ReceivedPacket> answer = Transact(HciCommand(opcode), kStepTimeout, &sent);
  // Tested before the missing answer, as a refused command has no answer either and would be
  // reported as a time-out.
  if (sent == 0) {
    *why = CommandName(opcode) + " refused by SendDataToInt (link down)";
    return false;
  }
  if (!answer) {
    *why = "no answer to " + CommandName(opcode) + " within 3 s";
    return false;
  }
  // The transport answers HCI_Reset itself; the controller's count shows that it did.
  const bool local = emulator.Stats().hciCommands == commandsBefore;
  if (opcode == OP_RESET && !local) {
    *why = "HCI_Reset reached the controller instead of being answered by libbcsp";
    return false;
  }
  // Byte 0 is the packet type, which is left out of what the decoder gets.
  DecodedEvent d = DecodeEvent(answer->bytes.data() + 1, answer->bytes.size() - 1);
  t.Line("%s answered in %.3f ms%s", CommandName(opcode).c_str(), Ms(sentAt, answer->time),
         local ? " (locally, by libbcsp: the controller is not reset)" : "");
  // Printed before the status is judged, so the decoded answer of a failed command still shows in
  // the transcript.
  t.Detail(d.text);
  if (d.status != STATUS_SUCCESS) {
    *why = CommandName(opcode) + " failed: " + StatusName(d.status);
    return false;
  }
  return true;
}

// Filled by the command-line parser through the references given in AddDemoCommand and read when
// the command runs.
struct DemoOptions {
  std::string btsnoop;
  bool crc = false;
  uint32_t baud = 0;  // 0: the line is not paced
  bool trace = false;
};

// Queues all the packets before it waits for the first echo, so sending and echoing overlap and
// the total time measures the link under load. The time-out applies to each echo, not to the
// burst.
bool AclBurst(Transcript& t, uint32_t baud, std::string* why) {
  HostSession& host = HostSession::Get();
  auto start = SteadyClock::now();
  for (int i = 0; i < kAclPackets; ++i) {
    // Handle 0x001, packet boundary "first automatically flushable".
    std::vector<uint8_t> acl{2, 0x01, 0x20, kAclBytes & 0xFF, kAclBytes >> 8};
    // Payload byte k is i + k modulo 256, so the first one identifies the packet: packet 5 starts
    // with 0x05 and wraps to 0x00 at k = 251. The echo check below relies on this.
    for (int k = 0; k < kAclBytes; ++k)
      acl.push_back(static_cast<uint8_t>(i + k));
    if (host.Send(acl) == 0) {
      *why = "ACL packet " + std::to_string(i) + " refused by SendDataToInt";
      return false;
    }
  }
  auto queued = SteadyClock::now();
  for (int i = 0; i < kAclPackets; ++i) {
    // Only packets of type 2 (ACL) match, so an event arriving in between is not taken for an
    // echo.
    auto echo = host.WaitPacket(
        [](const ReceivedPacket& p) { return !p.bytes.empty() && p.bytes[0] == 2; }, kStepTimeout);
    if (!echo) {
      *why = "ACL echo " + std::to_string(i) + " of " + std::to_string(kAclPackets) +
             " missing after 3 s";
      return false;
    }
    // Reliable channel: the echoes come back complete and in order.
    if (echo->bytes.size() != 5 + kAclBytes || echo->bytes[5] != static_cast<uint8_t>(i)) {
      *why = "ACL echo " + std::to_string(i) + " differs from what was sent";
      return false;
    }
    // The clock stops at the arrival time of the last echo, not at the moment this loop gets to
    // it.
    if (i == kAclPackets - 1) {
      double ms = Ms(start, echo->time);
      // Payload only, without headers. Bytes per millisecond equal kB/s: 200 * 256 = 51200 bytes
      // in 400 ms give 128 kB/s and 500 packets/s.
      double bytes = static_cast<double>(kAclPackets) * kAclBytes;
      t.Line("ACL loopback: %d packets of %d bytes echoed in %.1f ms (queued in %.1f ms)",
             kAclPackets, kAclBytes, ms, Ms(start, queued));
      t.Detail("throughput " + std::to_string(static_cast<int>(bytes / ms)) + " kB/s each way (" +
               std::to_string(static_cast<int>(kAclPackets * 1000.0 / ms)) +
               " packets/s, window of 2; " +
               (baud == 0 ? std::string("line not paced")
                          : "line paced at " + std::to_string(baud) + " baud") +
               ")");
    }
  }
  return true;
}

// SCO goes over the unreliable channel, so lost packets are reported but tolerated; only a burst
// with no packet back fails. Once StartSco has run, each way out calls StopSco.
bool ScoBurst(Transcript& t, std::string* why) {
  HostSession& host = HostSession::Get();
  StartSco();
  // Must be read before the first send, as the result is a difference of counts: 10 before and 57
  // after the wait mean that 47 came back.
  const uint64_t before = host.ScoPackets();
  auto start = SteadyClock::now();
  for (int i = 0; i < kScoPackets; ++i) {
    std::vector<uint8_t> sco{3, 0x02, 0x00, kScoBytes};
    for (int k = 0; k < kScoBytes; ++k)
      sco.push_back(static_cast<uint8_t>(0x80 + k));
    if (host.Send(sco) == 0) {
      StopSco();
      *why = "SCO packet refused by SendDataToInt";
      return false;
    }
  }
  // Waits for the full count, at most 1 s. When packets are lost the wait can use up that second,
  // and the printed time then reflects the wait rather than the line.
  uint64_t got = host.WaitScoPackets(before + kScoPackets, milliseconds(1000)) - before;
  double ms = Ms(start, SteadyClock::now());
  StopSco();
  t.Line("SCO burst: %d packets of %d bytes sent unreliably, %llu came back in %.1f ms",
         kScoPackets, kScoBytes, static_cast<unsigned long long>(got), ms);
  if (got == 0) {
    *why = "no SCO packet came back";
    return false;
  }
  return true;
}

// The notice carries its own arrival time, so the interval does not include the delay until the
// waiting code prints it.
void PrintNotice(Transcript& t, const LinkNotice& n, const char* what,
                 SteadyClock::time_point since) {
  t.Line("notice 0x%X (0x%X, 0x%lX): %s, %.1f ms after the restart",
         static_cast<unsigned>(n.message), static_cast<unsigned>(n.wParam),
         static_cast<unsigned long>(n.lParam), what, Ms(since, n.time));
}

// Expects three signs in turn: the in-band event, the link-lost notice and the link-restored
// notice. Each wait has its own kRelinkTimeout, so a failing run can take up to three times that
// long.
bool RestartController(Transcript& t, ControllerEmulator& emulator, std::string* why) {
  HostSession& host = HostSession::Get();
  t.Line("controller restart (the emulator reboots and sends SYNC)");
  // Taken before Restart, so the intervals printed below include the reboot itself.
  auto start = SteadyClock::now();
  emulator.Restart();
  auto event = host.WaitPacket(IsLinkLostEvent, kRelinkTimeout);
  if (!event) {
    *why = "no link-lost event after the controller restart";
    return false;
  }
  t.Line("link lost after %.1f ms: in-band event \"Link Lost:QEL!\"", Ms(start, event->time));
  t.Detail(HexBytes(event->bytes));
  auto lost = host.WaitNotice(BCSP_LINK_NOTICE_LPARAM_LOST, kRelinkTimeout);
  if (!lost) {
    *why = "no link-lost notice after the controller restart";
    return false;
  }
  PrintNotice(t, *lost, "link lost", start);
  auto restored = host.WaitNotice(BCSP_LINK_NOTICE_LPARAM_RESTORED, kRelinkTimeout);
  if (!restored) {
    *why = "the link was not restored after the controller restart";
    return false;
  }
  PrintNotice(t, *restored, "link restored", start);
  return true;
}

// The casts match %llu on platforms where a 64-bit count is an unsigned long.
void PrintStats(const EmulatorStats& s) {
  std::printf(
      "emulator: %llu frames sent (%llu reliable, %llu retransmissions, %llu acks, %llu SYNC), "
      "%llu received, %llu bad; %llu bytes written, %llu read; %llu HCI commands, %llu ACL "
      "and %llu SCO echoed; %llu restart(s)\n",
      static_cast<unsigned long long>(s.framesSent),
      static_cast<unsigned long long>(s.reliableSent),
      static_cast<unsigned long long>(s.retransmissions),
      static_cast<unsigned long long>(s.acksSent), static_cast<unsigned long long>(s.syncsSent),
      static_cast<unsigned long long>(s.framesReceived),
      static_cast<unsigned long long>(s.badFrames), static_cast<unsigned long long>(s.bytesWritten),
      static_cast<unsigned long long>(s.bytesRead), static_cast<unsigned long long>(s.hciCommands),
      static_cast<unsigned long long>(s.aclEchoed), static_cast<unsigned long long>(s.scoEchoed),
      static_cast<unsigned long long>(s.restarts));
}

// Sets up capture, pseudo-terminal, emulator and trace before the port is opened, since opening
// already needs a controller that responds on the other end. After a successful open, a failed
// step does not return at once: the teardown runs first and the reason is reported after it.
int RunDemo(const DemoOptions& options) {
  WarnAboutRegistry("demo");
  HostSession& host = HostSession::Get();
  std::string error;
  if (!options.btsnoop.empty() && !host.StartCapture(options.btsnoop, &error)) {
    return Fail("demo", error);
  }
  PtyPair pty;
  if (!OpenPtyPair(&pty, &error)) return Fail("demo", "cannot open a pseudo-terminal: " + error);

  EmulatorConfig config;
  config.crc = options.crc;
  config.baud = options.baud;
  ControllerEmulator emulator(config);
  Transcript t;
  if (!emulator.Start(pty.master)) {
    ClosePtyPair(&pty);
    return Fail("demo", "cannot start the emulator");
  }
  t.Line("emulated controller on %s (CRC %s, %s); opening it through libbcsp",
         pty.slavePath.c_str(), options.crc ? "on" : "off",
         options.baud == 0 ? "line not paced"
                           : ("line paced at " + std::to_string(options.baud) + " baud").c_str());
  // The emulator paces its side from its own configuration; this gives the library the same rate,
  // and has to happen before Open.
  if (options.baud != 0) {
    const CommSettings settings{options.baud, 8, 0, 0, 0};
    SetDefaultCommSettings(&settings);
  }
  if (options.trace) StartLineTrace(t.Start());

  host.Install();
  auto openAt = SteadyClock::now();
  uintptr_t handle = host.Open(pty.slavePath);
  // Undoes the setup in reverse: the emulator works on the master side, so it is stopped before
  // the pair is closed.
  if (handle == 0) {
    if (options.trace) StopLineTrace();
    emulator.Stop();
    ClosePtyPair(&pty);
    return Fail("demo", "OpenCommPort failed: the link did not come up");
  }
  t.Line("link up: OpenCommPort returned after %.1f ms", Ms(openAt, SteadyClock::now()));

  std::string why;
  // The && chain stops at the first failure, leaving that step's message in why. The final address
  // read shows that commands work again on the restored link.
  bool ok = Command(t, emulator, OP_RESET, &why) && Command(t, emulator, OP_READ_BD_ADDR, &why) &&
            Command(t, emulator, OP_READ_LOCAL_VERSION, &why) && AclBurst(t, options.baud, &why) &&
            ScoBurst(t, &why) && RestartController(t, emulator, &why) &&
            Command(t, emulator, OP_READ_BD_ADDR, &why);

  // Read before the close so that the HCI_Reset sent by it raises the count above this value.
  const uint64_t commandsBefore = emulator.Stats().hciCommands;
  auto closeAt = SteadyClock::now();
  host.Close();
  if (options.trace) StopLineTrace();
  if (ok) {
    t.Line("closed: CloseCommPort took %.1f ms", Ms(closeAt, SteadyClock::now()));
    // The close queues a real HCI_Reset for the controller ahead of stopping the link.
    const auto until = SteadyClock::now() + kStepTimeout;
    // The reset may reach the controller after Close has returned, so the emulator must keep
    // running until it is counted or kStepTimeout has passed. A missing reset is noted in the
    // transcript and does not fail the demo.
    while (emulator.Stats().hciCommands == commandsBefore && SteadyClock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    t.Detail(emulator.Stats().hciCommands != commandsBefore
                 ? "the controller received the HCI_Reset that the close sent"
                 : "the controller did not receive the HCI_Reset that the close sent");
  }
  emulator.Stop();
  ClosePtyPair(&pty);
  // StopCapture stands first so that it runs in every case; its result matters only when a capture
  // was requested.
  if (!host.StopCapture() && !options.btsnoop.empty()) {
    return Fail("demo", "writing the capture " + options.btsnoop + " failed");
  }
  if (!ok) return Fail("demo", why);
  PrintStats(emulator.Stats());
  if (!options.btsnoop.empty()) std::printf("capture written to %s\n", options.btsnoop.c_str());
  return 0;
}

}  // namespace

void AddDemoCommand(CLI::App& app, CommandTable& table) {
  // Shared with the callback, which keeps the options alive after this function returns; the
  // parser writes into the same object through the references bound below.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = table.Add(app, "demo",
                                "Run libbcsp against the emulated controller on a pseudo-terminal "
                                "and print a transcript with timings",
                                [options] { return RunDemo(*options); });
  command->add_option("--btsnoop", options->btsnoop, "Write a btsnoop capture of every host packet")
      ->type_name("FILE");
  command->add_flag("--crc", options->crc, "Let the emulator send CRC trailers");
  command
      ->add_option("--baud", options->baud,
                   "Pace the emulated line at this rate both ways (10 bits a byte; 0 does not "
                   "pace)")
      ->type_name("RATE")
      ->check(InRange(0, MAX_BAUD))
      ->capture_default_str();
  command->add_flag("--trace", options->trace, "Print every BCSP frame on the line");
}

}  // namespace bcsp_tools
