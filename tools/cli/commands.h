// The subcommands of the bcsp program. Each returns the process exit code and prints a
// one-line reason on stderr when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_session.h"

namespace CLI {
class App;
}

namespace bcsp_tools {

struct DemoOptions {
  std::string btsnoop;
  bool crc = false;
};
int RunDemo(const DemoOptions& options);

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
};
int RunEmulate(const EmulateOptions& options);

struct HciOptions {
  std::string port;
  uint32_t baud = 115200;
  std::string parity = "none";
  std::string stopBits = "1";
  std::string btsnoop;
  uint32_t timeoutMs = 2000;
  std::vector<std::string> commands;
};
int RunHci(const HciOptions& options);

// bcsp bridge (bridge.cpp registers its own options).
struct BridgeOptions {
  std::string port;
  uint32_t baud = 115200;
  std::string h4;    // transport name
  std::string vhci;  // device path; empty: no kernel bridge
  std::string btsnoop;
  bool trace = false;
};
CLI::App* AddBridgeCommand(CLI::App& app, BridgeOptions* options);
int RunBridge(const BridgeOptions& options);

// Shared by the subcommands.

// "bcsp <what>: <reason>" on stderr; returns 1.
int Fail(const std::string& what, const std::string& reason);

// An HCI command host packet: type 1, opcode, parameter length, parameters.
std::vector<uint8_t> HciCommand(uint16_t opcode, const std::vector<uint8_t>& params = {});

// Sends `command` (a host packet) and waits for the Command Complete or Command Status that
// answers its opcode. `sent` receives SendDataToInt's result.
std::optional<ReceivedPacket> Transact(const std::vector<uint8_t>& command,
                                       std::chrono::milliseconds timeout, int32_t* sent);

// Milliseconds between two instants, for transcripts.
double Ms(SteadyClock::time_point from, SteadyClock::time_point to);

}  // namespace bcsp_tools
