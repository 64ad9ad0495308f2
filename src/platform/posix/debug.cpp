// Debug output: standard error by default, or syslog, or nothing.
//
// BCSP_DEBUG chooses, read once when the first line is written: "stderr" (also when unset,
// empty or unknown), "syslog" (ident "libbcsp", facility LOG_USER), "off". Each line goes
// to standard error in one write(), so lines of different threads do not interleave.
//
// Standard error is descriptor 2 only when it was open as the library was loaded. A process
// started without it (service managers may close the standard streams) has no standard
// error: a descriptor that later takes the number 2 is some file of the host's, so "stderr"
// then writes nothing. The backend's own descriptors never take 0, 1 or 2 (descriptor.h).
// Nothing here reports a failure to the caller: a line that cannot be built or written is
// dropped, and errno and the last-error code are left as they were.
#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/common/wide_format.h"
#include "platform/posix/debug_output.h"
#include "support/platform.h"

namespace {

enum class Channel { Stderr, Syslog, Off };

// Decided before main() (or as the shared library is loaded), before anything of the host's
// could have taken the number.
const bool stderrAtLoad = fcntl(STDERR_FILENO, F_GETFD) != -1;

Channel ChooseChannel() {
  const char* value = std::getenv("BCSP_DEBUG");
  if (value != nullptr && std::strcmp(value, "off") == 0) return Channel::Off;
  if (value != nullptr && std::strcmp(value, "syslog") == 0) {
    openlog("libbcsp", LOG_PID, LOG_USER);
    return Channel::Syslog;
  }
  return stderrAtLoad ? Channel::Stderr : Channel::Off;
}

// A function-local static: initialised once, thread-safe.
Channel TheChannel() {
  static const Channel channel = ChooseChannel();
  return channel;
}

void WriteAll(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t done = write(STDERR_FILENO, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    data += done;
    left -= static_cast<size_t>(done);
  }
}

}  // namespace

namespace bcsp_posix {

int SyslogLevelFor(std::string_view line) {
  constexpr std::string_view kPrefix = "[QEL BCSP]";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  if (line.starts_with("ERROR : ")) return LOG_ERR;
  if (line.starts_with("WARNING : ")) return LOG_WARNING;
  return LOG_DEBUG;
}

std::string_view StripLineEnd(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace bcsp_posix

void PlatDebugOutput(const wchar_t* format, ...) {
  if (format == nullptr) return;
  const Channel channel = TheChannel();
  if (channel == Channel::Off) return;
  const int savedErrno = errno;
  va_list args;
  va_start(args, format);
  try {
    const std::string text = bcsp_platform::WideToUtf8(bcsp_platform::FormatWide(format, args));
    if (channel == Channel::Syslog) {
      const std::string line(bcsp_posix::StripLineEnd(text));
      syslog(bcsp_posix::SyslogLevelFor(line), "%s", line.c_str());
    } else {
      WriteAll(text);
    }
  } catch (...) {
    // No memory for the text: the line is lost, the caller is not disturbed.
  }
  va_end(args);
  errno = savedErrno;
}
