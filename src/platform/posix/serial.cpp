// Serial device on a Linux tty (board UARTs, USB-serial adapters, pseudo-terminals).
//
// Handles index a small table (slot + generation), so a stale handle fails cleanly with
// EBADF. Every call holds the slot through an in-use count, and close waits until the count
// drops to zero before the descriptor goes, so the Rx thread can be inside the event wait or
// a read while the FSM thread writes and the host thread closes.
//
// Blocking calls wait in ppoll() on the device plus eventfds: one that close sets for good,
// and one per kind of call (event wait, read, write) that a mask change or an abort sets.
// Each kind is meant for one thread at a time, as the transport uses them (Rx thread: wait
// and read; FSM thread: write). A mask change or abort with no call pending does not release
// the next one (see Waker).
//
// A call that the close releases fails with ECANCELED (the event wait with *events 0); one
// that an abort (purge 1/2) releases succeeds with what it has done so far.
//
// Purge: 8 (TCIFLUSH) drops unread input at once. A transmit-clear (4, so also 12) without
// the abort bit first waits, at most the write total time-out constant and never more than
// 1000 ms (1000 ms too when the constant is 0), for the driver's transmit queue (TIOCOUTQ)
// to drain, and discards output only when bytes are still queued after that. A completed
// write() has only reached the kernel's buffer, while on the original platform it had left
// for the device, so a transmit-clear there never threw away a completed write; an
// immediate TCOFLUSH here would (the HCI reset written just before the close, above all on a
// pseudo-terminal, whose completed writes sit in the peer's input, where TIOCOUTQ does not
// see them and TCOFLUSH destroys them). An abort (purge 15) still discards at once.
//
// Last-error codes are errno values; 0 from a failed open means the device does not exist.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/common/handle_table.h"
#include "platform/common/wide_format.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/serial_termios.h"
#include "support/platform.h"

namespace {

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
// How often the event wait looks at the line-error counters, and at a hung-up line.
constexpr int64_t kCounterPollNs = 50'000'000;
constexpr int64_t kHangupPollNs = 50'000'000;
constexpr int64_t kNoLimit = -1;
// Time-outs come from the registry, so any 32-bit value may arrive; a bound this far off
// (about 35 years) is as good as none and keeps the nanoseconds within int64_t.
constexpr uint64_t kLongestBoundMs = uint64_t{1} << 40;
// A transmit-clear purge waits this long at most for the transmit queue to drain, looking
// at it this often.
constexpr uint32_t kDrainLimitMs = 1000;
constexpr int64_t kDrainPollNs = 2'000'000;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void Fail(int code) {
  PlatSetLastError(static_cast<uint32_t>(code));
}

// Wakes a blocked call of one kind. `seq` tells the woken call whether the wake-up was meant
// for it or came before it began.
//
// The eventfd is touched only when there is something to signal: a signal with no call of the
// kind under way only counts `seq` (the next call begins after it and ignores it), and a call
// drains the eventfd only when a signal has written it. The Rx thread's mask change between
// two waits, and every read and write, then cost no eventfd system call at all.
struct Waker {
  int fd = -1;
  std::atomic<uint32_t> seq{0};
  std::atomic<bool> active{false};   // a call of this kind is under way
  std::atomic<bool> written{false};  // the eventfd holds a count not yet drained

  void Signal() {
    seq.fetch_add(1);
    // seq before active (both sequentially consistent): a call that begins unseen here reads
    // seq after this increment, so the signal is not meant for it.
    if (!active.load()) return;
    if (written.exchange(true)) return;  // already readable
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  // Read before the flag is cleared: a signal in between finds the flag still set and skips
  // its write, and the caller, which compares seq after draining, sees it all the same.
  void Drain() {
    uint64_t value;
    (void)!read(fd, &value, sizeof value);
    written.store(false);
  }
  uint32_t Begin() {
    active.store(true);
    if (written.load()) Drain();
    return seq.load();
  }
  void End() { active.store(false); }
};

// Marks one call of a kind as under way for its whole length.
class Call {
 public:
  explicit Call(Waker& waker) : waker_(waker), startSeq_(waker.Begin()) {}
  ~Call() { waker_.End(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  uint32_t StartSeq() const { return startSeq_; }

 private:
  Waker& waker_;
  uint32_t startSeq_;
};

struct Counters {
  uint32_t brk = 0;
  uint32_t overrun = 0;
  uint32_t parity = 0;
  uint32_t frame = 0;
};

bool ReadCounters(int fd, Counters* out) {
  serial_icounter_struct ic{};
  if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
  out->brk = static_cast<uint32_t>(ic.brk);
  out->overrun = static_cast<uint32_t>(ic.overrun) + static_cast<uint32_t>(ic.buf_overrun);
  out->parity = static_cast<uint32_t>(ic.parity);
  out->frame = static_cast<uint32_t>(ic.frame);
  return true;
}

// One open device; the table keeps which slots are open and who uses them.
struct Slot {
  // Fixed while the slot is in use.
  int fd = -1;
  int closeFd = -1;          // set once at close, never drained
  bool hasCounters = false;  // the driver keeps TIOCGICOUNT counters (ptys do not)
  Waker eventWake;
  Waker readWake;
  Waker writeWake;

  std::atomic<uint32_t> mask{0};

  std::mutex stateLock;  // guards the fields below
  // Data bits, parity and stop-bit codes as last set. A pseudo-terminal forces 8 data bits
  // and no parity whatever it is given, and CSTOPB stands for both 1.5 and 2 stop bits, so
  // these are reported as they were set rather than read back from the driver.
  bool framingSet = false;
  uint8_t byteSize = 8;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
  PortTimeouts timeouts{};
  Counters eventBase;  // counters last looked at by the event wait
  Counters errorBase;  // counters at the last clear-error
};

using Table = bcsp_platform::HandleTable<Slot>;

Table& Slots() {
  static Table table;
  return table;
}

// Holds a slot for the length of one call.
class Use {
 public:
  explicit Use(PlatSerial port) : hold_(Slots(), port) {
    if (!hold_) Fail(EBADF);
  }

  explicit operator bool() const { return static_cast<bool>(hold_); }
  Slot& operator*() const { return *hold_; }

 private:
  Table::Hold hold_;
};

enum class Woke { Nothing, Device, Waker, Closed };

// One ppoll() on the close eventfd, the waker and (when `deviceEvents` is non-zero) the
// device. A limit of kNoLimit waits without one. A waker that fired is drained; the caller
// compares its sequence number to see whether it was meant for this call.
Woke WaitOnce(Slot& s, short deviceEvents, Waker& waker, int64_t limitNs, short* revents) {
  pollfd fds[3] = {{s.closeFd, POLLIN, 0}, {waker.fd, POLLIN, 0}, {s.fd, deviceEvents, 0}};
  const nfds_t count = deviceEvents != 0 ? 3 : 2;
  timespec ts;
  timespec* limit = nullptr;
  if (limitNs >= 0) {
    ts.tv_sec = static_cast<time_t>(limitNs / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(limitNs % 1'000'000'000);
    limit = &ts;
  }
  *revents = 0;
  if (ppoll(fds, count, limit, nullptr) <= 0) return Woke::Nothing;  // time-out or EINTR
  if (fds[0].revents != 0) return Woke::Closed;
  if (fds[1].revents != 0) {
    waker.Drain();
    return Woke::Waker;
  }
  *revents = fds[2].revents;
  return *revents != 0 ? Woke::Device : Woke::Nothing;
}

int64_t Remaining(int64_t deadline, int64_t now) {
  return deadline > now ? deadline - now : 0;
}

// The absolute deadline `ms` from now, or 0 (none) for a bound of 0.
int64_t DeadlineAfterMs(uint64_t ms) {
  if (ms == 0) return 0;
  return NowNs() + static_cast<int64_t>(std::min(ms, kLongestBoundMs)) * 1'000'000;
}

enum class Pause { Again, Closed, Aborted };

// One wait of a read or write for the device, at most `limitNs`: Closed when the close
// released it, Aborted when a purge abort meant for this call (begun at `startSeq`) did.
Pause AwaitDevice(Slot& s, short deviceEvents, Waker& waker, uint32_t startSeq, int64_t limitNs) {
  short revents = 0;
  const Woke woke = WaitOnce(s, deviceEvents, waker, limitNs, &revents);
  if (woke == Woke::Closed) return Pause::Closed;
  if (woke == Woke::Waker && waker.seq.load() != startSeq) return Pause::Aborted;
  return Pause::Again;
}

// The arguments every transfer checks: a count out, and a buffer unless nothing is asked.
bool TransferArgumentsOk(const void* buffer, uint32_t count, uint32_t* done) {
  if (done == nullptr || (buffer == nullptr && count != 0)) {
    Fail(EINVAL);
    return false;
  }
  *done = 0;
  return true;
}

// Runs `body` for a call that takes a record (line state, time-outs): on the slot, with its
// state lock held.
template <typename Record, typename Body>
bool WithRecord(PlatSerial port, Record* record, Body body) {
  if (record == nullptr) {
    Fail(EINVAL);
    return false;
  }
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  std::lock_guard<std::mutex> guard(s.stateLock);
  return body(s);
}

PortTimeouts TimeoutsOf(Slot& s) {
  std::lock_guard<std::mutex> guard(s.stateLock);
  return s.timeouts;
}

// Waits until the driver's transmit queue is empty, at most `limitMs`; the close ends the
// wait at once. True when nothing is queued any more, false when bytes remain or the queue
// cannot be read.
bool DrainOutput(Slot& s, uint32_t limitMs) {
  const int64_t deadline = NowNs() + int64_t{limitMs} * 1'000'000;
  for (;;) {
    int queued = 0;
    if (ioctl(s.fd, TIOCOUTQ, &queued) != 0) return false;
    if (queued <= 0) return true;
    const int64_t left = Remaining(deadline, NowNs());
    if (left == 0) return false;
    pollfd closing{s.closeFd, POLLIN, 0};
    const timespec pause{0, static_cast<long>(std::min(left, kDrainPollNs))};
    if (ppoll(&closing, 1, &pause, nullptr) > 0) return false;
  }
}

int MakeEventFd() {
  return bcsp_posix::KeepAboveStdio(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

PlatSerial PlatSerialOpen(const wchar_t* name) {
  if (name == nullptr) {
    Fail(EINVAL);
    return PLAT_SERIAL_NONE;
  }
  std::string path;
  try {
    path = bcsp_platform::WideToUtf8(name);
  } catch (...) {
    Fail(ENOMEM);  // not 0: the device may well exist
    return PLAT_SERIAL_NONE;
  }
  const int fd = path.empty() ? -1
                              : bcsp_posix::KeepAboveStdio(
                                    open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    const int err = path.empty() ? ENOENT : errno;
    // 0 tells the caller the device does not exist; every other reason keeps its code.
    Fail(err == ENOENT ? 0 : err);
    return PLAT_SERIAL_NONE;
  }
  int err = 0;
  // TIOCEXCL is a flag of the tty, not of this descriptor: only an opener that set it may
  // clear it again, or a refused second opener (root passes TIOCEXCL and meets the flock)
  // would lift the first one's exclusive mode.
  bool exclusive = false;
  if (!isatty(fd)) {
    err = ENOTTY;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno == EWOULDBLOCK ? EBUSY : errno;
  } else {
    // The lock keeps out other users of this backend; TIOCEXCL keeps out everyone else
    // (except privileged processes, which the kernel lets through).
    exclusive = ioctl(fd, TIOCEXCL) == 0;
    err = bcsp_posix::TermiosMakeRaw(fd);
  }
  int fds[4] = {-1, -1, -1, -1};
  for (int& f : fds) {
    if (err == 0 && (f = MakeEventFd()) < 0) err = errno;
  }
  Counters counters;
  const bool hasCounters = err == 0 && ReadCounters(fd, &counters);

  PlatSerial handle = 0;
  if (err == 0) {
    handle = Slots().Open([&](Slot& slot) {
      slot.fd = fd;
      slot.closeFd = fds[0];
      slot.eventWake.fd = fds[1];
      slot.readWake.fd = fds[2];
      slot.writeWake.fd = fds[3];
      slot.hasCounters = hasCounters;
      slot.mask.store(0);
      std::lock_guard<std::mutex> state(slot.stateLock);
      slot.framingSet = false;
      slot.timeouts = PortTimeouts{};
      slot.eventBase = counters;
      slot.errorBase = counters;
    });
    if (handle == 0) err = EMFILE;
  }
  if (err != 0) {
    for (int& f : fds)
      CloseFd(&f);
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
    Fail(err);
    return PLAT_SERIAL_NONE;
  }
  return handle;
}

bool PlatSerialClose(PlatSerial port) {
  // The calls inside are woken through the close eventfd and waited for.
  const bool closed = Slots().Close(
      port,
      [](Slot& s) {
        const uint64_t one = 1;
        (void)!write(s.closeFd, &one, sizeof one);
      },
      [](Slot& s) {
        // Failures while releasing are ignored: the handle is gone either way.
        ioctl(s.fd, TIOCNXCL);
        CloseFd(&s.fd);
        CloseFd(&s.closeFd);
        CloseFd(&s.eventWake.fd);
        CloseFd(&s.readWake.fd);
        CloseFd(&s.writeWake.fd);
      });
  if (!closed) Fail(EBADF);
  return closed;
}

// Linux tty buffers have a fixed size; there is nothing to change, so this only checks the
// handle.
bool PlatSerialSetQueues(PlatSerial port, uint32_t, uint32_t) {
  Use use(port);
  return static_cast<bool>(use);
}

bool PlatSerialGetLineState(PlatSerial port, SerialLineState* state) {
  return WithRecord(port, state, [state](Slot& s) {
    if (int err = bcsp_posix::TermiosGet(s.fd, state)) {
      Fail(err);
      return false;
    }
    if (s.framingSet) {
      state->byteSize = s.byteSize;
      state->parity = s.parity;
      state->stopBits = s.stopBits;
    }
    return true;
  });
}

bool PlatSerialSetLineState(PlatSerial port, const SerialLineState* state) {
  return WithRecord(port, state, [state](Slot& s) {
    if (int err = bcsp_posix::TermiosSet(s.fd, *state)) {
      Fail(err);
      return false;
    }
    s.framingSet = true;
    s.byteSize = state->byteSize;
    s.parity = state->parity;
    s.stopBits = state->stopBits;
    return true;
  });
}

bool PlatSerialSetTimeouts(PlatSerial port, const PortTimeouts* timeouts) {
  return WithRecord(port, timeouts, [timeouts](Slot& s) {
    s.timeouts = *timeouts;
    return true;
  });
}

bool PlatSerialSetEventMask(PlatSerial port, uint32_t mask) {
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  s.mask.store(mask);
  s.eventWake.Signal();
  return true;
}

// With a mask of 0 nothing can be reported, so the wait lasts until the mask is changed, an
// abort or the close.
bool PlatSerialWaitEvent(PlatSerial port, uint32_t* events) {
  if (events == nullptr) {
    Fail(EINVAL);
    return false;
  }
  *events = 0;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  const Call call(s.eventWake);
  const uint32_t startSeq = call.StartSeq();
  const uint32_t mask = s.mask.load();
  const bool watchCounters = s.hasCounters && (mask & (SERIAL_EV_BREAK | SERIAL_EV_ERR)) != 0;
  bool hungUp = false;

  for (;;) {
    uint32_t found = 0;
    if (s.hasCounters) {
      // Counter changes for events outside the mask are consumed without a report.
      Counters now;
      std::lock_guard<std::mutex> guard(s.stateLock);
      if (ReadCounters(s.fd, &now)) {
        if (now.brk != s.eventBase.brk) found |= SERIAL_EV_BREAK;
        if (now.overrun != s.eventBase.overrun || now.parity != s.eventBase.parity ||
            now.frame != s.eventBase.frame) {
          found |= SERIAL_EV_ERR;
        }
        s.eventBase = now;
      }
      found &= mask;
    }
    if (found != 0) {
      *events = found;
      return true;
    }

    const bool watchRx = (mask & SERIAL_EV_RXCHAR) != 0 && !hungUp;
    int64_t limit = kNoLimit;
    if (watchCounters) limit = kCounterPollNs;
    // A hung-up line reports POLLHUP at once for ever: look at it again only now and then.
    if (hungUp) limit = kHangupPollNs;
    hungUp = false;

    short revents = 0;
    const Woke woke = WaitOnce(s, watchRx ? POLLIN : 0, s.eventWake, limit, &revents);
    if (woke == Woke::Closed) {
      Fail(ECANCELED);
      return false;
    }
    if (woke == Woke::Waker && s.eventWake.seq.load() != startSeq) return true;  // *events 0
    if (woke != Woke::Device) continue;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // After a hang-up the line reads as readable with nothing to read; only bytes that
      // really wait count.
      int pending = 0;
      if (ioctl(s.fd, FIONREAD, &pending) == 0 && pending > 0) {
        *events = SERIAL_EV_RXCHAR;
        return true;
      }
      hungUp = true;
      continue;
    }
    if (revents & POLLIN) {
      *events = SERIAL_EV_RXCHAR;
      return true;
    }
  }
}

bool PlatSerialRead(PlatSerial port, void* buffer, uint32_t count, uint32_t* got) {
  if (!TransferArgumentsOk(buffer, count, got)) return false;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  const Call call(s.readWake);
  const uint32_t startSeq = call.StartSeq();
  const PortTimeouts to = TimeoutsOf(s);
  if (count == 0) return true;

  // The classic meanings: MAXDWORD/0/0 returns what is there at once; MAXDWORD/MAXDWORD/c
  // returns as soon as anything is there, waiting at most c for the first byte; otherwise
  // multiplier * count + constant bounds the whole read and, once a byte has arrived, a gap
  // longer than the interval ends it. A bound of 0 is none.
  const bool immediate = to.readIntervalTimeout == kMaxDword &&
                         to.readTotalTimeoutMultiplier == 0 && to.readTotalTimeoutConstant == 0;
  const bool firstByte =
      to.readIntervalTimeout == kMaxDword && to.readTotalTimeoutMultiplier == kMaxDword &&
      to.readTotalTimeoutConstant != 0 && to.readTotalTimeoutConstant != kMaxDword;
  const uint64_t totalMs =
      firstByte ? to.readTotalTimeoutConstant
                : uint64_t{to.readTotalTimeoutMultiplier} * count + to.readTotalTimeoutConstant;
  const int64_t start = NowNs();
  const int64_t deadline = DeadlineAfterMs(totalMs);
  const int64_t intervalNs = (immediate || firstByte || to.readIntervalTimeout == 0)
                                 ? 0
                                 : int64_t{to.readIntervalTimeout} * 1'000'000;

  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t n = 0;
  int64_t lastByte = start;
  for (;;) {
    const ssize_t r = read(s.fd, out + n, count - n);
    if (r > 0) {
      n += static_cast<uint32_t>(r);
      lastByte = NowNs();
      if (n == count || firstByte) break;
      continue;
    }
    if (r == 0) break;  // hung up: nothing more will come
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      if (n != 0) break;  // hand over what arrived; the error shows on the next read
      Fail(errno);
      return false;
    }
    if (immediate) break;

    const int64_t now = NowNs();
    int64_t limit = kNoLimit;
    if (deadline != 0) limit = Remaining(deadline, now);
    if (n != 0 && intervalNs != 0) {
      const int64_t gap = Remaining(lastByte + intervalNs, now);
      if (limit == kNoLimit || gap < limit) limit = gap;
    }
    if (limit == 0) break;
    const Pause pause = AwaitDevice(s, POLLIN, s.readWake, startSeq, limit);
    if (pause == Pause::Closed) {
      *got = n;
      Fail(ECANCELED);
      return false;
    }
    if (pause == Pause::Aborted) break;  // the read ends with what it has
  }
  *got = n;
  return true;
}

bool PlatSerialWrite(PlatSerial port, const void* bytes, uint32_t count, uint32_t* written) {
  if (!TransferArgumentsOk(bytes, count, written)) return false;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  const Call call(s.writeWake);
  const uint32_t startSeq = call.StartSeq();
  const PortTimeouts to = TimeoutsOf(s);
  const int64_t deadline = DeadlineAfterMs(uint64_t{to.writeTotalTimeoutMultiplier} * count +
                                           to.writeTotalTimeoutConstant);

  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint32_t n = 0;
  while (n < count) {
    const ssize_t r = write(s.fd, in + n, count - n);
    if (r > 0) {
      n += static_cast<uint32_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      *written = n;
      Fail(errno);
      return false;
    }
    int64_t limit = kNoLimit;
    if (deadline != 0) {
      limit = Remaining(deadline, NowNs());
      if (limit == 0) break;
    }
    const Pause pause = AwaitDevice(s, POLLOUT, s.writeWake, startSeq, limit);
    if (pause == Pause::Closed) {
      *written = n;
      Fail(ECANCELED);
      return false;
    }
    if (pause == Pause::Aborted) break;
  }
  *written = n;
  return true;
}

bool PlatSerialPurge(PlatSerial port, uint32_t actions) {
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  if (actions & SERIAL_PURGE_TXABORT) s.writeWake.Signal();
  if (actions & SERIAL_PURGE_RXABORT) s.readWake.Signal();
  if (actions & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT)) s.eventWake.Signal();
  const bool rx = (actions & SERIAL_PURGE_RXCLEAR) != 0;
  bool tx = (actions & SERIAL_PURGE_TXCLEAR) != 0;
  if (tx && (actions & SERIAL_PURGE_TXABORT) == 0) {
    // Completed writes are let out first (see the top of this file): only what the line has
    // not taken by the bound is discarded.
    const uint32_t constant = TimeoutsOf(s).writeTotalTimeoutConstant;
    tx = !DrainOutput(s, constant != 0 && constant < kDrainLimitMs ? constant : kDrainLimitMs);
  }
  if (rx || tx) {
    const int queue = rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH);
    if (tcflush(s.fd, queue) != 0) {
      Fail(errno);
      return false;
    }
  }
  return true;
}

bool PlatSerialClearError(PlatSerial port, uint32_t* errors) {
  if (errors != nullptr) *errors = 0;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  if (!s.hasCounters) return true;  // ptys keep no error counters: nothing to report
  Counters now;
  if (!ReadCounters(s.fd, &now)) {
    Fail(errno);
    return false;
  }
  std::lock_guard<std::mutex> guard(s.stateLock);
  uint32_t bits = 0;
  if (now.overrun != s.errorBase.overrun) bits |= SERIAL_ERR_OVERRUN;
  if (now.parity != s.errorBase.parity) bits |= SERIAL_ERR_PARITY;
  if (now.frame != s.errorBase.frame) bits |= SERIAL_ERR_FRAME;
  if (now.brk != s.errorBase.brk) bits |= SERIAL_ERR_BREAK;
  s.errorBase = now;
  if (errors != nullptr) *errors = bits;
  return true;
}

bool PlatSerialClearBreak(PlatSerial port) {
  Use use(port);
  if (!use) return false;
  if (ioctl((*use).fd, TIOCCBRK) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}
