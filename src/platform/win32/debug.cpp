// Debug output: OutputDebugStringW (the platform's debug channel, shown by a debugger or a
// debug-output viewer) and standard error.
//
// Standard error is taken as the library is loaded, and kept as a duplicate handle of our own.
// A host that closes its standard error later (or a service started without one) must not
// find our text in whatever object next gets the handle value, its serial port for one: our
// duplicate keeps the original object, and a process started without standard error has none
// for good. A handle at load is used only when it is a console, a file or a pipe; a device
// (NUL, a serial port) is not written to. A host that redirects standard error with
// SetStdHandle after the load keeps getting the text on the original one. The price: the
// duplicate keeps a piped standard error open until the module is unloaded (or the process
// ends), so a parent that waits for the pipe's end sees it then, not when the host closes its
// own handle. Windows hands a
// closed handle's value out again first, so writing to the value itself is not safe.
//
// A console gets the wide text through WriteConsoleW; a file or pipe gets UTF-8, one WriteFile
// call per line where the pipe takes it, so lines of different threads do not interleave.
// Nothing here reports a failure to the caller: a line that cannot be built or written is
// dropped, and the last-error code is left as it was. A pipe that nobody reads blocks the
// writer once its buffer is full, as it would any program writing to it.
#include <cstdarg>
#include <string>

#include "platform/common/wide_format.h"
#include "platform/win32/win32_internal.h"
#include "support/platform.h"

namespace {

struct Channel {
  HANDLE handle = nullptr;  // ours; nullptr when there is no usable standard error
  bool console = false;
};

Channel OpenStandardError() {
  Channel channel;
  HANDLE stderrHandle = GetStdHandle(STD_ERROR_HANDLE);
  if (stderrHandle == nullptr || stderrHandle == INVALID_HANDLE_VALUE) return channel;
  DWORD mode = 0;
  const bool console = GetConsoleMode(stderrHandle, &mode) != 0;
  const DWORD type = GetFileType(stderrHandle);
  if (!console && type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return channel;
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), stderrHandle, GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return channel;
  }
  channel.handle = own;
  channel.console = console;
  return channel;
}

// The duplicate goes with the module: a host that loads and frees bcsp.dll again and again
// keeps no handle of ours.
struct OwnedChannel {
  Channel channel = OpenStandardError();
  OwnedChannel() = default;
  OwnedChannel(const OwnedChannel&) = delete;
  OwnedChannel& operator=(const OwnedChannel&) = delete;
  ~OwnedChannel() {
    if (channel.handle != nullptr) CloseHandle(channel.handle);
  }
};

// Taken as the library (or program) is loaded, before anything of the host's could close it.
// A namespace-scope object, not a guarded function-local static, whose lock the runtime would
// never give back. Output before it is made (another module's static constructor) finds no
// channel and is dropped.
const OwnedChannel owned;

const Channel& TheChannel() {
  return owned.channel;
}

void WriteConsoleText(HANDLE console, const std::wstring& text) {
  const wchar_t* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    const DWORD chunk = left > 0x4000 ? 0x4000 : static_cast<DWORD>(left);
    if (!WriteConsoleW(console, data, chunk, &done, nullptr) || done == 0) return;
    data += done;
    left -= done;
  }
}

void WriteFileText(HANDLE file, const std::wstring& text) {
  if (text.empty()) return;
  // The platform's conversion: surrogate pairs become one four-byte sequence.
  const int wideCount = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), wideCount, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wideCount, utf8.data(), bytes, nullptr, nullptr);
  const char* data = utf8.data();
  size_t left = utf8.size();
  while (left > 0) {
    DWORD done = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(left), &done, nullptr) || done == 0) return;
    data += done;
    left -= done;
  }
}

}  // namespace

void PlatDebugOutput(const wchar_t* format, ...) {
  if (format == nullptr) return;
  const DWORD savedError = GetLastError();
  va_list args;
  va_start(args, format);
  try {
    const std::wstring text = bcsp_platform::FormatWide(format, args);
    OutputDebugStringW(text.c_str());
    const Channel& channel = TheChannel();
    if (channel.handle != nullptr) {
      if (channel.console) {
        WriteConsoleText(channel.handle, text);
      } else {
        WriteFileText(channel.handle, text);
      }
    }
  } catch (...) {
    // No memory for the text: the line is lost, the caller is not disturbed.
  }
  va_end(args);
  SetLastError(savedError);
}
