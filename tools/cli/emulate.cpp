// bcsp emulate: the controller emulator on its own, on a pseudo-terminal or a serial device.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "emulator.h"
#include "platform/posix/serial_termios.h"
#include "pty.h"
#include "traced_line.h"

namespace bcsp_tools {

namespace {

// Opens a real serial device in raw mode, at `baud` when given, with the backend's termios
// code.
int OpenDevice(const std::string& path, uint32_t baud, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  int err = bcsp_posix::TermiosMakeRaw(fd);
  if (err == 0 && baud != 0) {
    SerialLineState state{};
    state.baudRate = baud;
    state.byteSize = 8;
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
  uint32_t baud = 0;
  bool crc = false;
  double corrupt = 0.0;
  double drop = 0.0;
  double restartEvery = 0.0;
  bool silent = false;
  uint64_t seed = 1;
  bool trace = false;
};

int RunEmulate(const EmulateOptions& options) {
  if (options.corrupt < 0 || options.corrupt > 1 || options.drop < 0 || options.drop > 1) {
    return Fail("emulate", "rates must lie between 0 and 1");
  }
  if (options.restartEvery < 0) return Fail("emulate", "--restart-every must not be negative");

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
    fd = OpenDevice(options.port, options.baud, &error);
    if (fd < 0) return Fail("emulate", error);
  }

  EmulatorConfig config;
  config.crc = options.crc;
  config.baud = options.baud;
  config.corruptRate = options.corrupt;
  config.dropRate = options.drop;
  config.restartEveryMs = static_cast<uint32_t>(options.restartEvery * 1000.0);
  config.silent = options.silent;
  config.seed = options.seed;
  ControllerEmulator emulator(config);
  // The line to open comes first on stdout, where scripts read it: once the emulator runs,
  // its own SYNC would already put a --trace line ahead of it.
  std::printf("%s\n", options.port.empty() ? pty.slavePath.c_str() : options.port.c_str());
  std::fflush(stdout);
  // --trace: the emulator talks to a relay that prints every frame between it and the line.
  TracedLine traced;
  int emulatorFd = fd;
  if (options.trace && !traced.Start(fd, &emulatorFd, &error)) {
    if (options.port.empty())
      ClosePtyPair(&pty);
    else
      close(fd);
    return Fail("emulate", error);
  }
  if (!emulator.Start(emulatorFd)) {
    traced.Stop();
    if (options.port.empty())
      ClosePtyPair(&pty);
    else
      close(fd);
    return Fail("emulate", "cannot start the emulator");
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  emulator.Stop();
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
      "bytes written %llu, read %llu\n"
      "HCI commands %llu, ACL echoed %llu, SCO echoed %llu, BCCMD %llu, restarts %llu, "
      "link-ups %llu\n",
      strsignal(signal), static_cast<unsigned long long>(s.framesSent),
      static_cast<unsigned long long>(s.reliableSent),
      static_cast<unsigned long long>(s.retransmissions),
      static_cast<unsigned long long>(s.acksSent), static_cast<unsigned long long>(s.syncsSent),
      static_cast<unsigned long long>(s.framesReceived),
      static_cast<unsigned long long>(s.badFrames), static_cast<unsigned long long>(s.outOfOrder),
      static_cast<unsigned long long>(s.ignoredWhileDown),
      static_cast<unsigned long long>(s.framesDroppedTx),
      static_cast<unsigned long long>(s.framesDroppedRx),
      static_cast<unsigned long long>(s.bytesCorrupted),
      static_cast<unsigned long long>(s.bytesWritten), static_cast<unsigned long long>(s.bytesRead),
      static_cast<unsigned long long>(s.hciCommands), static_cast<unsigned long long>(s.aclEchoed),
      static_cast<unsigned long long>(s.scoEchoed),
      static_cast<unsigned long long>(s.bccmdRequests), static_cast<unsigned long long>(s.restarts),
      static_cast<unsigned long long>(s.linkUps));
  return 0;
}

}  // namespace

void AddEmulateCommand(CLI::App& app, CommandTable& table) {
  auto options = std::make_shared<EmulateOptions>();
  CLI::App* command = table.Add(
      app, "emulate", "Run the controller emulator until SIGINT/SIGTERM; prints the line to open",
      [options] { return RunEmulate(*options); });
  auto* pty = command->add_flag("--pty", options->pty, "Use a new pseudo-terminal (default)");
  command->add_option("--port", options->port, "Use this serial device instead")
      ->type_name("DEVICE")
      ->excludes(pty);
  command
      ->add_option("--baud", options->baud,
                   "Pace the line at this rate both ways (10 bits a byte; 0 does not pace); sets "
                   "a device's rate too")
      ->type_name("RATE")
      ->check(InRange(0, MAX_BAUD))
      ->capture_default_str();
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
  command->add_flag("--silent", options->silent, "Never answer (a dead controller)");
  command->add_flag("--trace", options->trace, "Print every BCSP frame on the line");
  command->add_option("--seed", options->seed, "Seed of the fault injection")
      ->type_name("N")
      ->capture_default_str();
}

}  // namespace bcsp_tools
