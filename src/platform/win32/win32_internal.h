// What the files of the Win32 backend share: <windows.h> without the parts the backend does not
// use and without the min/max macros, which would break <algorithm> and <limits>.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace bcsp_win32 {

// The bounded waits and sleeps of the seam take any 32-bit count of milliseconds, while the
// Win32 calls read 0xFFFFFFFF as INFINITE. A bound of 0xFFFFFFFF is therefore waited as one
// millisecond less (some 49.7 days) rather than forever.
inline DWORD BoundedMs(uint32_t ms) {
  return ms == INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace bcsp_win32
