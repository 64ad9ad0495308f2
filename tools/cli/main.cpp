// The bcsp program: a demonstration, a standalone controller emulator, an HCI tool and the
// registry configuration, on libbcsp's public C interface. One line per subcommand below;
// each subcommand's file holds its options.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"

int main(int argc, char** argv) {
  using namespace bcsp_tools;
  CLI::App app{"bcsp: BCSP transport tools (libbcsp and a controller emulator)", "bcsp"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "Print the program and library versions");
  app.footer(
      "Environment: BCSP_REGISTRY=FILE the registry file (bcsp config path); "
      "BCSP_DEBUG=stderr|syslog|off where the library's diagnostics go (off in this program "
      "unless --verbose or BCSP_DEBUG is set).\n");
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
    // One short line, whatever CLI11 would have printed, naming the subcommand's help.
    std::string reason = e.what();
    for (char& c : reason) {
      if (c == '\n') c = ' ';
    }
    std::string help = "bcsp";
    for (const CLI::App* chosen : app.get_subcommands())
      help += " " + chosen->get_name();
    std::fprintf(stderr, "bcsp: %s (see %s --help)\n", reason.c_str(), help.c_str());
    return EXIT_USAGE_ERROR;
  }
  QuietLibrary(Globals().verbose);
  return table.Run();
}
