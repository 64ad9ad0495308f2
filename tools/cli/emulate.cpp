// bcsp emulate: the controller emulator on its own, on a pseudo-terminal or a serial device.
// SIGINT and SIGTERM stop it, SIGUSR1 reboots the chip; a lost external controller ends it
// with the reason and exit status 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "bccmd_device.h"
#include "bccmd_pdu.h"
#include "commands.h"
#include "emulator.h"
#include "h4_controller.h"
#include "platform/posix/serial_termios.h"
#include "ps_bccmd_handler.h"
#include "pty.h"
#include "traced_line.h"

namespace bcsp_tools {

namespace {

// Opens a real serial device in raw mode (8N1, flow control kept), then with the line options
// (the rate when given), with the backend's termios code.
int OpenDevice(const std::string& path, const SerialOptions& line, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  int err = bcsp_posix::TermiosMakeRaw(fd);
  const SerialOptions raw{0, "none", "1", "keep"};
  const bool asRaw = line.baud == 0 && line.parity == raw.parity && line.stopBits == raw.stopBits &&
                     line.flowControl == raw.flowControl;
  SerialLineState state{};
  if (err == 0 && !asRaw) err = bcsp_posix::TermiosGet(fd, &state);
  if (err == 0 && !asRaw) {
    ApplySerialOptions(line, &state);
    err = bcsp_posix::TermiosSet(fd, state);
  }
  if (err != 0) {
    *error = "cannot configure " + path + ": " + std::strerror(err);
    close(fd);
    return -1;
  }
  return fd;
}

struct EmulateOptions {
  bool pty = false;
  std::string port;
  SerialOptions line{0, "none", "1", "keep"};  // rate 0: unpaced, the device's rate kept
  bool crc = false;
  double corrupt = 0.0;
  double drop = 0.0;
  double restartEvery = 0.0;
  double duplicate = 0.0;
  double delay = 0.0;
  uint32_t delayMs = 50;
  uint32_t slowRebootMs = 0;
  uint32_t withholdAcksMs = 0;
  double withholdEvery = 10.0;
  bool silent = false;
  uint64_t seed = 1;
  bool trace = false;
  std::string chip = "bc4";
  std::string psFile;
  std::string controller;  // h4:...; empty: the built-in HCI side
};

// Started with 0, 1 or 2 closed, the pty (or device) would take the number and the port
// line printed for scripts would go into the line itself: /dev/null holds them instead.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);  // only the lowest free number is wanted
  }
}

int RunEmulate(const EmulateOptions& options) {
  HoldStandardDescriptors();
  const auto isRate = [](double r) { return r >= 0 && r <= 1; };
  if (!isRate(options.corrupt) || !isRate(options.drop) || !isRate(options.duplicate) ||
      !isRate(options.delay)) {
    return Fail("emulate", "rates must lie between 0 and 1");
  }
  if (options.restartEvery < 0) return Fail("emulate", "--restart-every must not be negative");
  std::optional<PsChip> chip = FindPsChip(options.chip);
  if (!chip) {
    return UsageError("emulate", "unknown chip \"" + options.chip + "\" (" + PsChipNames() + ")");
  }
  // The rate the chip boots at is the one its rate key says: --baud writes it into the
  // chip's defaults, where the UART can run it.
  if (options.line.baud != 0 && EmulatorSupportsRate(options.line.baud)) {
    chip->defaults[bccmd::PSKEY_UART_BAUDRATE] = {bccmd::BaudToPs(options.line.baud)};
  }
  PsBccmdHandler bccmd{PsStore(*chip)};
  if (!options.psFile.empty()) {
    std::string error;
    if (!bccmd.Device().Store().AttachFile(options.psFile, &error)) return Fail("emulate", error);
    // The chip can only answer "error"; the reason goes to the emulator's log.
    bccmd.Device().Store().SetLog([](const std::string& why) {
      std::fprintf(stderr, "bcsp emulate: %s\n", why.c_str());
    });
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGUSR1 reboots the chip now (a restart at a moment a script chooses).
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer gone mid-write (the external controller, a reader of stdout) is a failed write to
  // handle, not a silent death.
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  PtyPair pty;
  int fd = -1;
  if (options.port.empty()) {
    if (!OpenPtyPair(&pty, &error))
      return Fail("emulate", "cannot open a pseudo-terminal: " + error);
    fd = pty.master;
  } else {
    if (std::string reason = CheckDevice(options.port); !reason.empty()) {
      return Fail("emulate", reason);
    }
    fd = OpenDevice(options.port, options.line, &error);
    if (fd < 0) return Fail("emulate", error);
  }

  EmulatorConfig config;
  config.crc = options.crc;
  config.baud = options.line.baud;
  config.corruptRate = options.corrupt;
  config.dropRate = options.drop;
  config.restartEveryMs = static_cast<uint32_t>(options.restartEvery * 1000.0);
  config.duplicateRate = options.duplicate;
  config.delayRate = options.delay;
  config.delayMs = options.delayMs;
  config.slowRebootMs = options.slowRebootMs;
  config.withholdAcksMs = options.withholdAcksMs;
  config.withholdAcksEveryMs =
      options.withholdAcksMs != 0 ? static_cast<uint32_t>(options.withholdEvery * 1000.0) : 0;
  config.silent = options.silent;
  config.seed = options.seed;
  std::unique_ptr<H4ControllerSide> external;
  if (!options.controller.empty()) {
    external = OpenH4Controller(options.controller, &error);
    if (!external) {
      if (options.port.empty()) ClosePtyPair(&pty);
      return Fail("emulate", error);
    }
  }
  // Unpaced unless asked, or unless a PS file gives the chip its rate.
  if (config.baud == 0 && !options.psFile.empty()) config.baud = bccmd.Device().LineRate();
  config.checkPeerRate = true;
  // HCI tells the same story as BCCMD: a CSR chip's build id is its LMP subversion (its
  // address and name come from its store at every boot).
  config.identity.buildId = config.identity.lmpSubversion = chip->buildId;
  ControllerEmulator emulator(config, external.get(), &bccmd);
  // The line to open comes first on stdout, where scripts read it: once the emulator runs,
  // its own SYNC would already put a --trace line ahead of it.
  std::printf("%s\n", options.port.empty() ? pty.slavePath.c_str() : options.port.c_str());
  std::fflush(stdout);
  // --trace: the emulator talks to a relay that prints every frame between it and the line
  // (and then cannot see the host's rate: no garbling).
  TracedLine traced;
  int emulatorFd = fd;
  if (options.trace && !traced.Start(fd, &emulatorFd, &error)) {
    if (options.port.empty())
      ClosePtyPair(&pty);
    else
      close(fd);
    return Fail("emulate", error);
  }
  if (!emulator.Start(emulatorFd) ||
      (external && !external->Start([&emulator](std::function<void()> work) {
        emulator.Post([work = std::move(work)](FaultLine&, EmuTime) { work(); });
      }))) {
    traced.Stop();
    if (options.port.empty())
      ClosePtyPair(&pty);
    else
      close(fd);
    return Fail("emulate", "cannot start the emulator");
  }

  // Until a stop signal, or until the external controller is gone: then the chip has no HCI
  // side left, and the run ends with the reason rather than serving a dead controller.
  int signal = 0;
  std::string lost;
  const timespec poll{0, 100'000'000};
  while (signal <= 0) {
    signal = sigtimedwait(&stopSignals, nullptr, &poll);
    if (signal == SIGUSR1) {
      emulator.Restart();
      signal = 0;
      continue;
    }
    if (signal <= 0 && external && external->ControllerGone()) {
      lost = "the external controller " + options.controller.substr(3) +
             " is gone: " + external->GoneReason();
      break;
    }
  }
  emulator.Stop();
  if (external) {
    external->Stop();
    const H4ControllerStats h = external->Stats();
    std::printf("%s\n%s\nexternal controller: %llu resets, %llu discarded, %llu stream faults\n",
                bcsp_bridge::DescribeStats("to the controller", h.toController).c_str(),
                bcsp_bridge::DescribeStats("from the controller", h.toHost).c_str(),
                static_cast<unsigned long long>(h.resets),
                static_cast<unsigned long long>(h.discarded),
                static_cast<unsigned long long>(h.faults));
  }
  traced.Stop();
  if (options.port.empty())
    ClosePtyPair(&pty);
  else
    close(fd);

  const EmulatorStats s = emulator.Stats();
  std::printf(
      "stopped by %s\n"
      "frames sent %llu (reliable %llu, retransmissions %llu, acks %llu, SYNC %llu)\n"
      "frames received %llu, bad %llu, out of order %llu, ignored before link-up %llu\n"
      "injected: %llu frames dropped out, %llu dropped in, %llu bytes corrupted\n"
      "injected: %llu frames duplicated out, %llu duplicated in, %llu stalls, "
      "%llu SYNCs ignored, %llu periods without acks\n"
      "bytes written %llu, read %llu\n"
      "HCI commands %llu, ACL echoed %llu, SCO echoed %llu, BCCMD %llu, restarts %llu, "
      "link-ups %llu\n",
      lost.empty() ? strsignal(signal) : "a lost controller",
      static_cast<unsigned long long>(s.framesSent),
      static_cast<unsigned long long>(s.reliableSent),
      static_cast<unsigned long long>(s.retransmissions),
      static_cast<unsigned long long>(s.acksSent), static_cast<unsigned long long>(s.syncsSent),
      static_cast<unsigned long long>(s.framesReceived),
      static_cast<unsigned long long>(s.badFrames), static_cast<unsigned long long>(s.outOfOrder),
      static_cast<unsigned long long>(s.ignoredWhileDown),
      static_cast<unsigned long long>(s.framesDroppedTx),
      static_cast<unsigned long long>(s.framesDroppedRx),
      static_cast<unsigned long long>(s.bytesCorrupted),
      static_cast<unsigned long long>(s.framesDuplicatedTx),
      static_cast<unsigned long long>(s.framesDuplicatedRx),
      static_cast<unsigned long long>(s.framesDelayed),
      static_cast<unsigned long long>(s.syncsIgnored),
      static_cast<unsigned long long>(s.ackPeriods),
      static_cast<unsigned long long>(s.bytesWritten), static_cast<unsigned long long>(s.bytesRead),
      static_cast<unsigned long long>(s.hciCommands), static_cast<unsigned long long>(s.aclEchoed),
      static_cast<unsigned long long>(s.scoEchoed),
      static_cast<unsigned long long>(s.bccmdRequests), static_cast<unsigned long long>(s.restarts),
      static_cast<unsigned long long>(s.linkUps));
  std::fflush(stdout);
  return lost.empty() ? 0 : Fail("emulate", lost);
}

}  // namespace

void AddEmulateCommand(CLI::App& app, CommandTable& table) {
  auto options = std::make_shared<EmulateOptions>();
  CLI::App* command = table.Add(
      app, "emulate", "Run the controller emulator until SIGINT/SIGTERM; prints the line to open",
      [options] { return RunEmulate(*options); });
  auto* pty = command->add_flag("--pty", options->pty, "Use a new pseudo-terminal (default)");
  auto* port = command->add_option("--port", options->port, "Use this serial device instead")
                   ->type_name("DEVICE")
                   ->excludes(pty);
  const SerialOptionSet line =
      AddSerialOptions(command, &options->line,
                       "Pace the line at this rate both ways (10 bits a byte; 0 does not pace); "
                       "sets a device's rate too",
                       0);
  // A pseudo-terminal has no framing or flow control of its own to set.
  line.parity->needs(port);
  line.stopBits->needs(port);
  line.flowControl->needs(port);
  command->add_flag("--crc", options->crc, "Send CRC trailers");
  command->add_option("--corrupt", options->corrupt, "Chance that a written byte is corrupted")
      ->type_name("RATE")
      ->check(InRange(0.0, 1.0))
      ->capture_default_str();
  command->add_option("--drop", options->drop, "Chance that a frame is lost, each way")
      ->type_name("RATE")
      ->check(InRange(0.0, 1.0))
      ->capture_default_str();
  command
      ->add_option("--restart-every", options->restartEvery,
                   "Reboot the controller every SECONDS (0: never)")
      ->type_name("SECONDS")
      ->check(InRange(0, 4'000'000.0));  // whole milliseconds that fit 32 bits
  command
      ->add_option("--duplicate", options->duplicate, "Chance that a frame arrives twice, each way")
      ->type_name("RATE")
      ->check(InRange(0.0, 1.0))
      ->capture_default_str();
  command
      ->add_option("--delay", options->delay,
                   "Chance that the line stalls before a frame, each way (order is kept)")
      ->type_name("RATE")
      ->check(InRange(0.0, 1.0))
      ->capture_default_str();
  command->add_option("--delay-ms", options->delayMs, "How long such a stall lasts")
      ->type_name("MS")
      ->check(InRange(1, 600'000))
      ->capture_default_str();
  command
      ->add_option("--slow-reboot", options->slowRebootMs,
                   "After every restart, ignore the host's SYNC for MS")
      ->type_name("MS")
      ->check(InRange(0, 600'000))
      ->capture_default_str();
  command
      ->add_option("--withhold-acks", options->withholdAcksMs,
                   "Send no acknowledgement for MS, once every --withhold-every seconds")
      ->type_name("MS")
      ->check(InRange(0, 600'000))
      ->capture_default_str();
  command
      ->add_option("--withhold-every", options->withholdEvery,
                   "Period of --withhold-acks in SECONDS")
      ->type_name("SECONDS")
      ->check(InRange(0.001, 4'000'000.0))
      ->capture_default_str();
  command
      ->add_option("--controller", options->controller,
                   "Forward HCI to an external H4 controller: h4:unix:PATH, h4:tcp:HOST:PORT or "
                   "h4:DEVICE (BCSP, BCCMD and the faults stay here)")
      ->type_name("CONTROLLER")
      ->check(CLI::Validator(
          [](std::string& name) {
            std::string error;
            return ParseH4Controller(name, nullptr, &error) ? std::string() : error;
          },
          ""));
  command->add_flag("--silent", options->silent, "Never answer (a dead controller)");
  command->add_flag("--trace", options->trace, "Print every BCSP frame on the line");
  command->add_option("--seed", options->seed, "Seed of the fault injection")
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--chip", options->chip, "Chip whose BCCMD identity and PS defaults to use")
      ->type_name("NAME")
      ->capture_default_str();
  command
      ->add_option("--ps", options->psFile,
                   "Keep the chip's persistent store in this .psr file (read at start, written "
                   "on every change; its rate key sets the boot rate unless --baud is given)")
      ->type_name("FILE");
}

}  // namespace bcsp_tools
