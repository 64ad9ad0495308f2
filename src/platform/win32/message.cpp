// Link notices as a window message to every top-level window.
//
// The platform's own broadcast (PostMessage to HWND_BROADCAST) delivers only system messages
// (below WM_USER) and registered ones (0xC000 and above); a private message such as the link
// notice's 0x500 is dropped while the call answers success (seen under Wine, and the platform
// documents registered messages for broadcasts). The notice is therefore posted to each
// top-level window of the calling thread's desktop in turn, hidden ones included, as a
// broadcast would reach them; other targets are posted to directly.
//
// Posted, never sent: the caller is the FSM thread, which must not wait for any window, and a
// SendMessage(Timeout) would wait for each hung one in turn. PostMessage only queues; a window
// whose queue is full (or that another integrity level shields) misses this one notice. A
// notice is a number in wParam and lParam, so nothing has to outlive the call.
#include "platform/win32/win32_internal.h"
#include "support/platform.h"

namespace {

struct Notice {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

BOOL CALLBACK PostToWindow(HWND window, LPARAM context) {
  const auto* notice = reinterpret_cast<const Notice*>(context);
  PostMessageW(window, notice->message, notice->wParam, notice->lParam);
  return TRUE;  // a window that refuses does not stop the others
}

}  // namespace

void PlatBroadcastMessage(uint32_t target, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  const DWORD savedError = GetLastError();
  const Notice notice{message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)};
  if (target == PLAT_BROADCAST_ALL) {
    EnumWindows(PostToWindow, reinterpret_cast<LPARAM>(&notice));
  } else {
    PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(target)), notice.message,
                 notice.wParam, notice.lParam);
  }
  SetLastError(savedError);  // a notice that reaches nobody is no failure of the caller's
}
