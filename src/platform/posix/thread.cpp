// Threads, priorities, sleep and the last-error code on pthreads.
//
// Priority mapping (0..255, smaller is more urgent):
//   0..247   SCHED_FIFO, real-time priority 99 - p * 98 / 247 (0 -> 99, 100 -> 60,
//            151 -> 40, 247 -> 1), so the transport's threads (100 by default, 151 during
//            SCO) preempt ordinary work and keep their order.
//   248..255 SCHED_OTHER with a nice value: 248 -> -10, 249 -> -6, 250 -> -3, 251 -> 0,
//            252 -> 4, 253 -> 9, 254 -> 14, 255 -> 19.
// When the process may not use SCHED_FIFO (EPERM: no CAP_SYS_NICE and RLIMIT_RTPRIO too
// low), a real-time value falls back to a nice value on the same scale,
// -20 + p * 10 / 247 (0 -> -20, 100 -> -16, 151 -> -14, 247 -> -10); lowering the nice
// value itself needs CAP_SYS_NICE or RLIMIT_NICE, and when that is refused too nothing is
// applied. Nice values are per thread on Linux (setpriority on the thread id).
//
// The handle record is shared by the handle and the thread and freed by whichever lets go
// last. The thread stays joinable until its handle is closed, so the pthread_t stays valid
// for priority changes; `finished` (under `lock`) keeps a priority change from reaching a
// thread id that the kernel may already have handed to another thread.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "platform/posix/posix_thread.h"
#include "support/platform.h"

struct PlatThreadRec {
  pthread_t thread;
  PlatThreadProc proc;
  std::atomic<int> refs{2};        // the handle and the thread
  std::atomic<pid_t> kernelId{0};  // 0 until the thread has started
  std::mutex lock;
  bool finished = false;  // guarded by lock
};

namespace {

thread_local uint32_t lastError = 0;

constexpr int kLastRealTime = 247;
constexpr int kNiceDefault = 251;

void Fail(int code) {
  PlatSetLastError(static_cast<uint32_t>(code));
}

void Release(PlatThreadRec* rec) {
  if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rec;
}

void* ThreadMain(void* arg) {
  auto* rec = static_cast<PlatThreadRec*>(arg);
  rec->kernelId.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
  rec->kernelId.notify_all();
  rec->proc();
  {
    std::lock_guard<std::mutex> guard(rec->lock);
    rec->finished = true;
  }
  Release(rec);
  return nullptr;
}

// The thread publishes its id as its first act; a priority change made right after the
// create waits that short moment for it.
pid_t KernelId(PlatThreadRec* rec) {
  rec->kernelId.wait(0, std::memory_order_acquire);
  return rec->kernelId.load(std::memory_order_acquire);
}

// Sets the nice value of one thread. 0 or an errno value.
int SetNice(pid_t id, int nice) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice) == 0 ? 0 : errno;
}

}  // namespace

namespace bcsp_posix {

PriorityMapping MapPriority(int priority) {
  if (priority < 0 || priority > 255) return {SCHED_OTHER, 0, 0};
  if (priority <= kLastRealTime) {
    return {SCHED_FIFO, 99 - priority * 98 / kLastRealTime, -20 + priority * 10 / kLastRealTime};
  }
  const int step = priority - kNiceDefault;
  return {SCHED_OTHER, 0, step < 0 ? step * 10 / 3 : step * 19 / 4};
}

bool ReadThreadSchedule(PlatThread thread, AppliedSchedule* out) {
  if (thread == nullptr || out == nullptr) return false;
  std::lock_guard<std::mutex> guard(thread->lock);
  if (thread->finished) return false;
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(thread->thread, &policy, &param) != 0) return false;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(KernelId(thread)));
  if (nice == -1 && errno != 0) return false;
  *out = {policy, param.sched_priority, nice};
  return true;
}

}  // namespace bcsp_posix

PlatThread PlatThreadCreate(PlatThreadProc proc) {
  if (proc == nullptr) {
    Fail(EINVAL);
    return nullptr;
  }
  auto* rec = new (std::nothrow) PlatThreadRec;
  if (rec == nullptr) {
    Fail(ENOMEM);
    return nullptr;
  }
  rec->proc = proc;
  int rc = pthread_create(&rec->thread, nullptr, ThreadMain, rec);
  if (rc != 0) {
    delete rec;
    Fail(rc);
    return nullptr;
  }
  return rec;
}

int PlatThreadSetPriority(PlatThread thread, int priority) {
  if (thread == nullptr || priority < 0 || priority > 255) {
    Fail(EINVAL);
    return 0;
  }
  const bcsp_posix::PriorityMapping map = bcsp_posix::MapPriority(priority);
  std::lock_guard<std::mutex> guard(thread->lock);
  if (thread->finished) {
    Fail(ESRCH);
    return 0;
  }
  sched_param param{};
  if (map.policy == SCHED_FIFO) {
    param.sched_priority = map.rtPriority;
    const int rc = pthread_setschedparam(thread->thread, SCHED_FIFO, &param);
    if (rc == 0) return 1;
    if (rc != EPERM) {
      Fail(rc);
      return 0;
    }
    // No real-time privilege: the nice value on the same scale, under the normal policy.
    param.sched_priority = 0;
  }
  // A refused nice value answers 0 even though the policy may already be the normal one:
  // the thread then runs at its old nice value, which is not what was asked for.
  int rc = pthread_setschedparam(thread->thread, SCHED_OTHER, &param);
  if (rc == 0) rc = SetNice(KernelId(thread), map.nice);
  if (rc != 0) {
    Fail(rc);
    return 0;
  }
  return 1;
}

void PlatThreadClose(PlatThread thread) {
  if (thread == nullptr) return;
  pthread_detach(thread->thread);
  Release(thread);
}

uint64_t PlatMonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void PlatSleep(uint32_t ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // An absolute deadline makes a restart after a signal neither lose nor add time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

uint32_t PlatGetLastError() {
  return lastError;
}

void PlatSetLastError(uint32_t code) {
  lastError = code;
}
