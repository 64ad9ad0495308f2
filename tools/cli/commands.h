// The subcommands of the bcsp program. Each Add*Command adds its subcommand, its options and
// what it runs to the program; the run returns the exit status and prints a one-line reason
// on stderr when it fails (cli_common.h).
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_common.h"
#include "host_session.h"

namespace bcsp_tools {

// The subcommands registered, and the one chosen on the command line.
class CommandTable {
 public:
  // Adds a subcommand whose `run` is called when it is the one chosen.
  CLI::App* Add(CLI::App& app, const std::string& name, const std::string& description,
                std::function<int()> run);
  // The chosen subcommand's exit status; EXIT_USAGE_ERROR when none was chosen.
  int Run() const;

 private:
  std::vector<std::pair<CLI::App*, std::function<int()>>> commands_;
};

// Options every subcommand sees (given before or after the subcommand's name).
struct GlobalOptions {
  bool verbose = false;  // the library's own diagnostic lines too
};
const GlobalOptions& Globals();
void AddGlobalOptions(CLI::App& app);

void AddDemoCommand(CLI::App& app, CommandTable& table);
void AddEmulateCommand(CLI::App& app, CommandTable& table);
void AddHciCommand(CLI::App& app, CommandTable& table);
void AddConfigCommand(CLI::App& app, CommandTable& table);
void AddVersionCommand(CLI::App& app, CommandTable& table);
void AddBccmdCommand(CLI::App& app, CommandTable& table);
void AddBridgeCommand(CLI::App& app, CommandTable& table);

// Shared by the subcommands.

// An HCI command host packet: type 1, opcode, parameter length, parameters.
std::vector<uint8_t> HciCommand(uint16_t opcode, const std::vector<uint8_t>& params = {});

// Sends `command` (a host packet) and waits for the Command Complete or Command Status that
// answers its opcode. `sent` receives SendDataToInt's result.
std::optional<ReceivedPacket> Transact(const std::vector<uint8_t>& command,
                                       std::chrono::milliseconds timeout, int32_t* sent);

// Milliseconds between two instants, for transcripts.
double Ms(SteadyClock::time_point from, SteadyClock::time_point to);

}  // namespace bcsp_tools
