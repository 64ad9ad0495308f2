// The bcsp program: a demonstration, a standalone controller emulator, an HCI tool and the
// registry configuration, on libbcsp's public C interface. One line per subcommand below;
// each subcommand's file holds its options.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"

namespace {

// The first word on the command line that is not an option: what the user took for a
// subcommand. Empty when there is none.
std::string FirstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return std::string();
}

// One short line for a parse error, whatever CLI11 would have printed: "bcsp SUBCOMMAND:
// REASON (see bcsp SUBCOMMAND --help)", or "bcsp: REASON" when no subcommand was recognised.
void PrintParseError(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  std::string reason = e.what();
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  std::string chosen;
  for (const CLI::App* sub : app.get_subcommands())
    chosen += (chosen.empty() ? "" : " ") + sub->get_name();
  if (chosen.empty()) {
    const std::string word = FirstWord(argc, argv);
    std::string names;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
      known = known || sub->get_name() == word;
    }
    if (!word.empty() && !known) {
      std::fprintf(stderr, "bcsp: unknown subcommand \"%s\" (%s; see bcsp --help)\n", word.c_str(),
                   names.c_str());
      return;
    }
    std::fprintf(stderr, "bcsp: %s (see bcsp --help)\n", reason.c_str());
    return;
  }
  std::fprintf(stderr, "bcsp %s: %s (see bcsp %s --help)\n", chosen.c_str(), reason.c_str(),
               chosen.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bcsp_tools;
  // Every subcommand that streams (hci --listen, bridge, emulate, --trace) is read through
  // pipes and files as it runs.
  LineBufferedOutput();
  CLI::App app{"bcsp: BCSP transport tools (libbcsp and a controller emulator)", "bcsp"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "Print the program and library versions");
  app.footer(EnvironmentHelp());
  AddGlobalOptions(app);

  CommandTable table;
  AddDemoCommand(app, table);
  AddEmulateCommand(app, table);
  AddHciCommand(app, table);
  AddConfigCommand(app, table);
  AddVersionCommand(app, table);
  AddBccmdCommand(app, table);
  AddBridgeCommand(app, table);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintParseError(app, e, argc, argv);
    return EXIT_USAGE_ERROR;
  }
  QuietLibrary(Globals().verbose);
  return table.Run();
}
