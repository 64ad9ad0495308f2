// Link notices of the Win32 backend, received by hidden top-level windows of the test.
//
// Under Wine a window needs a display driver: the test prefix uses the null driver
// (HKCU\Software\Wine\Drivers, Graphics = "null"), or the run has an X server (xvfb-run).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "bcsp/bcsp.h"
#include "platform/win32/win32_internal.h"
#include "support/platform.h"

namespace {

// Every top-level window of the desktop gets every notice, those of other test processes
// running at the same time included; each process tags its own through wParam.
const uintptr_t kWParam = BCSP_LINK_NOTICE_WPARAM | (uintptr_t{GetCurrentProcessId()} << 16);

struct Received {
  WPARAM wParam;
  LPARAM lParam;
};

// One hidden top-level window on a thread of its own. With `pumping` false the thread, once
// the window exists, stops taking messages until Resume(): a hung window.
class NoticeWindow {
 public:
  explicit NoticeWindow(bool pumping) : pumping_(pumping) {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    resume_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    got_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &NoticeWindow::Main, this, 0, nullptr);
    WaitForSingleObject(ready_, 10000);
  }
  ~NoticeWindow() {
    Resume();
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    WaitForSingleObject(thread_, 10000);
    for (HANDLE h : {thread_, ready_, resume_, got_})
      CloseHandle(h);
  }
  HWND window() const { return window_; }
  void Resume() { SetEvent(resume_); }
  // True when the hung thread was let go by Resume() rather than by its 10 s bound.
  bool ResumedInTime() const { return resumedInTime_.load(); }
  // Waits until `count` notices have arrived; false after 10 s.
  bool WaitFor(size_t count) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (received_.size() >= count) return true;
      }
      if (WaitForSingleObject(got_, 10000) != WAIT_OBJECT_0) return false;
    }
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<NoticeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == BCSP_WM_LINK_NOTICE && wParam == kWParam && self != nullptr) {
      {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->received_.push_back({wParam, lParam});
      }
      SetEvent(self->got_);
      return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
  }

  static DWORD WINAPI Main(LPVOID arg) {
    auto* self = static_cast<NoticeWindow*>(arg);
    WNDCLASSW cls{};
    cls.lpfnWndProc = &NoticeWindow::Proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"BcspNoticeTestWindow";
    RegisterClassW(&cls);  // fails harmlessly for the second window: the class exists
    // Overlapped, not visible, no owner: a hidden top-level window.
    self->window_ = CreateWindowExW(0, cls.lpszClassName, L"notice test", WS_OVERLAPPEDWINDOW, 0, 0,
                                    10, 10, nullptr, nullptr, cls.hInstance, nullptr);
    if (self->window_ != nullptr) {
      SetWindowLongPtrW(self->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    SetEvent(self->ready_);
    if (self->window_ == nullptr) return 1;
    if (!self->pumping_) {
      self->resumedInTime_.store(WaitForSingleObject(self->resume_, 10000) == WAIT_OBJECT_0);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
      DispatchMessageW(&msg);
    return 0;
  }

  const bool pumping_;
  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  HANDLE resume_ = nullptr;
  HANDLE got_ = nullptr;
  HWND window_ = nullptr;
  std::atomic<bool> resumedInTime_{false};
  std::mutex lock_;
  std::vector<Received> received_;
};

constexpr const char* kNeedsDisplay =
    "no window could be created: under Wine the prefix needs the null display driver "
    "(HKCU\\Software\\Wine\\Drivers Graphics=null) or an X server";

// As the FSM thread does: a thread of the transport's own, with no window of its own.
std::atomic<uintptr_t> gLParam{0};
uint32_t BroadcastOne() {
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, BCSP_WM_LINK_NOTICE, kWParam, gLParam.load());
  return 0;
}

void BroadcastFromAnotherThread(uintptr_t lParam) {
  gLParam.store(lParam);
  PlatThread thread = PlatThreadCreate(BroadcastOne);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(thread), 10000), WAIT_OBJECT_0);
  PlatThreadClose(thread);
}

TEST(Win32Notice, AHiddenTopLevelWindowReceivesEachNoticeInOrder) {
  NoticeWindow listener(true);
  ASSERT_NE(listener.window(), nullptr) << kNeedsDisplay;
  const uintptr_t codes[] = {BCSP_LINK_NOTICE_LPARAM_LOST, BCSP_LINK_NOTICE_LPARAM_RESTORED,
                             BCSP_LINK_NOTICE_LPARAM_FAILED};
  for (uintptr_t code : codes)
    BroadcastFromAnotherThread(code);
  ASSERT_TRUE(listener.WaitFor(3));
  const std::vector<Received> got = listener.received();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<uintptr_t>(got[i].lParam), codes[i]);
  }
}

// The FSM thread must never wait for a window: a hung one neither holds the broadcast nor
// keeps the others from their notice, and gets its own once it takes messages again.
TEST(Win32Notice, AHungWindowNeitherHoldsTheBroadcastNorLosesTheNotice) {
  NoticeWindow hung(false);
  NoticeWindow listener(true);
  ASSERT_NE(hung.window(), nullptr) << kNeedsDisplay;
  ASSERT_NE(listener.window(), nullptr) << kNeedsDisplay;
  BroadcastFromAnotherThread(BCSP_LINK_NOTICE_LPARAM_LOST);
  ASSERT_TRUE(listener.WaitFor(1));
  hung.Resume();
  ASSERT_TRUE(hung.WaitFor(1));
  EXPECT_TRUE(hung.ResumedInTime());  // the broadcast returned while it was hung
  EXPECT_EQ(static_cast<uintptr_t>(hung.received()[0].lParam), BCSP_LINK_NOTICE_LPARAM_LOST);
}

// Another target than "all" is one window: only it gets the notice.
TEST(Win32Notice, ANamedWindowAloneGetsANoticeAddressedToIt) {
  NoticeWindow target(true);
  NoticeWindow other(true);
  ASSERT_NE(target.window(), nullptr) << kNeedsDisplay;
  ASSERT_NE(other.window(), nullptr) << kNeedsDisplay;
  const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target.window()));
  PlatBroadcastMessage(handle, BCSP_WM_LINK_NOTICE, kWParam, BCSP_LINK_NOTICE_LPARAM_FAILED);
  BroadcastFromAnotherThread(BCSP_LINK_NOTICE_LPARAM_LOST);  // then one for all
  ASSERT_TRUE(target.WaitFor(2));
  ASSERT_TRUE(other.WaitFor(1));
  EXPECT_EQ(static_cast<uintptr_t>(target.received()[0].lParam), BCSP_LINK_NOTICE_LPARAM_FAILED);
  const std::vector<Received> others = other.received();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(static_cast<uintptr_t>(others[0].lParam), BCSP_LINK_NOTICE_LPARAM_LOST);
}

std::atomic<int> gBroadcastsLeft{0};
uint32_t BroadcastMany() {
  for (int i = 0; i < 50; ++i) {
    PlatSetLastError(1234);
    PlatBroadcastMessage(PLAT_BROADCAST_ALL, BCSP_WM_LINK_NOTICE, kWParam,
                         BCSP_LINK_NOTICE_LPARAM_RESTORED);
    if (PlatGetLastError() == 1234) gBroadcastsLeft.fetch_sub(1);  // the code is left alone
  }
  return 0;
}

TEST(Win32Notice, BroadcastsFromSeveralThreadsAllArrive) {
  NoticeWindow listener(true);
  ASSERT_NE(listener.window(), nullptr) << kNeedsDisplay;
  gBroadcastsLeft.store(4 * 50);
  std::vector<PlatThread> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(PlatThreadCreate(BroadcastMany));
  for (PlatThread t : threads) {
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
    PlatThreadClose(t);
  }
  EXPECT_EQ(gBroadcastsLeft.load(), 0);
  ASSERT_TRUE(listener.WaitFor(200));
  EXPECT_EQ(listener.received().size(), 200u);
}

}  // namespace
