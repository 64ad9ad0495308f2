// The bcsp program: a demonstration, a standalone controller emulator and an HCI tool, on
// libbcsp's public C interface.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"

int main(int argc, char** argv) {
  using namespace bcsp_tools;
  CLI::App app{"bcsp: BCSP transport tools (libbcsp and a controller emulator)", "bcsp"};
  app.require_subcommand(1);

  DemoOptions demo;
  CLI::App* demoCmd = app.add_subcommand(
      "demo",
      "Run libbcsp against the emulated controller on a pseudo-terminal and print a "
      "transcript with timings");
  demoCmd->add_option("--btsnoop", demo.btsnoop, "Write a btsnoop capture of every host packet");
  demoCmd->add_flag("--crc", demo.crc, "Let the emulator send CRC trailers");

  EmulateOptions emulate;
  CLI::App* emulateCmd = app.add_subcommand(
      "emulate", "Run the controller emulator until SIGINT/SIGTERM; prints the line to open");
  auto* ptyOpt = emulateCmd->add_flag("--pty", emulate.pty, "Use a new pseudo-terminal (default)");
  emulateCmd->add_option("--port", emulate.port, "Use this serial device instead")
      ->excludes(ptyOpt);
  emulateCmd
      ->add_option("--baud", emulate.baud,
                   "Pace the line at this rate both ways (10 bits a byte); sets a device's "
                   "rate too")
      ->check(CLI::Range(1u, 4000000u));
  emulateCmd->add_flag("--crc", emulate.crc, "Send CRC trailers");
  emulateCmd->add_option("--corrupt", emulate.corrupt, "Chance that a written byte is corrupted")
      ->check(CLI::Range(0.0, 1.0));
  emulateCmd->add_option("--drop", emulate.drop, "Chance that a frame is lost, each way")
      ->check(CLI::Range(0.0, 1.0));
  emulateCmd
      ->add_option("--restart-every", emulate.restartEvery, "Reboot the controller every SECONDS")
      ->check(CLI::Range(0.001, 4'000'000.0));  // whole milliseconds that fit 32 bits
  emulateCmd->add_flag("--silent", emulate.silent, "Never answer (a dead controller)");
  emulateCmd->add_option("--seed", emulate.seed, "Seed of the fault injection");

  HciOptions hci;
  CLI::App* hciCmd = app.add_subcommand(
      "hci", "Send HCI commands to a controller on a serial port through libbcsp");
  hciCmd->add_option("--port", hci.port, "Serial device")->required();
  hciCmd->add_option("--baud", hci.baud, "Baud rate")->check(CLI::PositiveNumber);
  hciCmd->add_option("--parity", hci.parity, "none|odd|even|mark|space")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
  hciCmd->add_option("--stop-bits", hci.stopBits, "1|1.5|2")
      ->check(CLI::IsMember({"1", "1.5", "2"}));
  hciCmd->add_option("--btsnoop", hci.btsnoop, "Write a btsnoop capture of every host packet");
  hciCmd->add_option("--timeout-ms", hci.timeoutMs, "Time to wait for each answer")
      ->check(CLI::Range(1u, 600000u));
  hciCmd
      ->add_option("COMMAND", hci.commands,
                   "reset, read-bd-addr, read-local-version, read-buffer-size, or raw HEX... "
                   "(opcode low, opcode high, parameter length, parameters)")
      ->required();

  BridgeOptions bridge;
  CLI::App* bridgeCmd = AddBridgeCommand(app, &bridge);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, whatever CLI11 would have printed.
    std::string reason = e.what();
    for (char& c : reason) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "bcsp: %s (see --help)\n", reason.c_str());
    return 2;
  }

  if (*demoCmd) return RunDemo(demo);
  if (*emulateCmd) return RunEmulate(emulate);
  if (*hciCmd) return RunHci(hci);
  if (*bridgeCmd) return RunBridge(bridge);
  return 2;
}
