// Debug output: standard error by default, or syslog, or nothing.
//
// BCSP_DEBUG chooses, read once when the first line is written: "stderr" (also when unset,
// empty or unknown), "syslog" (ident "libbcsp", facility LOG_USER), "off". Each line goes
// to standard error in one write(), so lines of different threads do not interleave.
//
// Descriptor 2 is checked at every line, since a host may close it and reuse the number at
// any time, before or after it loads the library. A line is written only when descriptor 2
// is still the file it was as the library was loaded (same device and inode), is open for
// writing, and is no socket, unless it is the journal's stream that systemd names in
// JOURNAL_STREAM. So a process started without standard error never has one (a file it
// opens later takes the number 2), a host that closes 0-2 and connects sockets onto them
// gets no text in its peer's stream, and one that dlopens the library with such a socket
// already at 2 gets none either. The check and the write go to one duplicate of the
// descriptor, so the host cannot swap the file between them. A host that points its standard
// error at another file after loading the library (freopen) gets no lines there; syslog
// serves it. The backend's own descriptors
// never take 0, 1 or 2 (descriptor.h).
// Nothing here reports a failure to the caller: a line that cannot be built or written is
// dropped, and errno and the last-error code are left as they were.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/common/wide_format.h"
#include "platform/posix/debug_output.h"
#include "support/platform.h"

namespace {

enum class Channel { Stderr, Syslog, Off };

// The file descriptor 2 was as the library was loaded (or as TakeStandardErrorAsItIsNow
// found it).
std::atomic<bool> stderrOpen{false};
std::atomic<uint64_t> stderrDev{0};
std::atomic<uint64_t> stderrIno{0};

// Taken before main() (or as the shared library is loaded).
[[maybe_unused]] const bool stderrTaken = (bcsp_posix::TakeStandardErrorAsItIsNow(), true);

// systemd's "device:inode" of the stream socket it gives a service as its standard error.
bool IsJournalStream(const struct stat& st) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char extra = 0;
  if (std::sscanf(value, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

// A duplicate of descriptor 2 when it is still a standard error to write to, else -1.
int StandardErrorNow() {
  if (!stderrOpen.load(std::memory_order_acquire)) return -1;
  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) return -1;
  struct stat st;
  const int mode = fcntl(fd, F_GETFL);
  const bool usable = fstat(fd, &st) == 0 && st.st_dev == stderrDev.load() &&
                      st.st_ino == stderrIno.load() && mode != -1 &&
                      (mode & O_ACCMODE) != O_RDONLY &&
                      (!S_ISSOCK(st.st_mode) || IsJournalStream(st));
  if (usable) return fd;
  close(fd);
  return -1;
}

Channel ChooseChannel() {
  const char* value = std::getenv("BCSP_DEBUG");
  if (value != nullptr && std::strcmp(value, "off") == 0) return Channel::Off;
  if (value != nullptr && std::strcmp(value, "syslog") == 0) {
    openlog("libbcsp", LOG_PID, LOG_USER);
    return Channel::Syslog;
  }
  return Channel::Stderr;
}

// A function-local static: initialised once, thread-safe.
Channel TheChannel() {
  static const Channel channel = ChooseChannel();
  return channel;
}

void WriteAll(const std::string& text) {
  const int fd = StandardErrorNow();
  if (fd < 0) return;
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t done = write(fd, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    data += done;
    left -= static_cast<size_t>(done);
  }
  close(fd);
}

}  // namespace

namespace bcsp_posix {

void TakeStandardErrorAsItIsNow() {
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) {
    stderrOpen.store(false, std::memory_order_release);
    return;
  }
  stderrDev.store(static_cast<uint64_t>(st.st_dev));
  stderrIno.store(static_cast<uint64_t>(st.st_ino));
  stderrOpen.store(true, std::memory_order_release);
}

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
