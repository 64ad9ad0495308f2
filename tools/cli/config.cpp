// bcsp config: the registry file the library reads at every open (not yet filled in).
#include "commands.h"

namespace bcsp_tools {

void AddConfigCommand(CLI::App&, CommandTable&) {}

}  // namespace bcsp_tools
