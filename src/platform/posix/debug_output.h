// How the POSIX backend's debug output classifies a line for syslog, and which standard
// error it writes to; shared with the tests.
#pragma once

#include <string_view>

namespace bcsp_posix {

// LOG_ERR for an "ERROR : " line, LOG_WARNING for a "WARNING : " line (after the
// "[QEL BCSP]" prefix when there is one), LOG_DEBUG for anything else.
int SyslogLevelFor(std::string_view line);

// The line without its trailing "\r\n" (or a lone "\n" or "\r"); syslog ends lines itself.
std::string_view StripLineEnd(std::string_view line);

// Takes descriptor 2 as it is now as the process's standard error (done once as the library
// is loaded). For a program that points its standard error elsewhere on purpose after that,
// such as a test capturing the diagnostics; lines go to no other file.
void TakeStandardErrorAsItIsNow();

}  // namespace bcsp_posix
