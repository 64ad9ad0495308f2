// The platform seam: every operating-system service the transport uses.
//
// The core is compiled once against this header; each backend (src/platform/posix,
// src/platform/sim) is a separate library that defines these functions. Nothing in the
// core may include a backend header or test which backend it runs on.
//
// Every function may be called from any thread, the timer thread included, unless a
// comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Memory and bytes

// A block of `size` bytes with undefined contents, or nullptr when no memory is left.
void* PlatAlloc(size_t size);
// Releases a block from PlatAlloc; nullptr does nothing. Any thread may free any block.
void PlatFree(void* block);
void PlatCopyBytes(void* dst, const void* src, size_t count);
void PlatFillBytes(void* dst, uint8_t value, size_t count);
// True when the two ranges hold the same bytes (a count of 0 is equal).
bool PlatBytesEqual(const void* a, const void* b, size_t count);

// ---------------------------------------------------------------------------------------------
// Mutexes (unnamed, created unowned, never taken recursively). nullptr is "none".

struct PlatMutexRec;
using PlatMutex = PlatMutexRec*;

PlatMutex PlatMutexCreate();          // nullptr on failure
void PlatMutexLock(PlatMutex mutex);  // blocks without a limit until owned
void PlatMutexUnlock(PlatMutex mutex);
void PlatMutexClose(PlatMutex mutex);  // nullptr does nothing

// ---------------------------------------------------------------------------------------------
// Locks and conditions that need no creation: all-zero bytes are an unowned lock and a
// condition nobody waits on, so either can be a static of any lifetime (usable before and
// after every constructor and destructor of the process), cannot fail to be made and is
// never closed. A lock is never taken recursively. The storage holds any backend's native
// object, which never moves: neither can be copied.

struct PlatLock {
  PlatLock() = default;
  PlatLock(const PlatLock&) = delete;
  PlatLock& operator=(const PlatLock&) = delete;
  alignas(8) unsigned char opaque[64] = {};
};
struct PlatCondition {
  PlatCondition() = default;
  PlatCondition(const PlatCondition&) = delete;
  PlatCondition& operator=(const PlatCondition&) = delete;
  alignas(8) unsigned char opaque[64] = {};
};

void PlatLockAcquire(PlatLock& lock);  // blocks without a limit until owned
void PlatLockRelease(PlatLock& lock);
// With `lock` owned: lets it go, sleeps until a wake (or spuriously) and owns it again.
// Callers loop on their own predicate.
void PlatConditionWait(PlatCondition& condition, PlatLock& lock);
void PlatConditionWakeAll(PlatCondition& condition);
// Lets another ready thread run, for the short waits of a close on its last user.
void PlatYield();

// Owns a PlatLock for a scope.
class PlatLockHold {
 public:
  explicit PlatLockHold(PlatLock& lock) : lock_(lock) { PlatLockAcquire(lock_); }
  ~PlatLockHold() { PlatLockRelease(lock_); }
  PlatLockHold(const PlatLockHold&) = delete;
  PlatLockHold& operator=(const PlatLockHold&) = delete;

 private:
  PlatLock& lock_;
};

// ---------------------------------------------------------------------------------------------
// Auto-reset events (unnamed, created clear). nullptr is "none".
// A set with no waiter stays set until the next wait; one set releases one wait.

struct PlatEventRec;
using PlatEvent = PlatEventRec*;

PlatEvent PlatEventCreate();  // nullptr on failure
void PlatEventSet(PlatEvent event);
void PlatEventWait(PlatEvent event);  // no limit; clears the event on return
// Waits at most `ms` milliseconds. True when the event was set (and is now clear), false
// when the bound passed.
bool PlatEventWaitFor(PlatEvent event, uint32_t ms);
void PlatEventClose(PlatEvent event);  // nullptr does nothing

// ---------------------------------------------------------------------------------------------
// Threads. nullptr is "none".
//
// Priorities use the scale 0..255, a smaller number being more urgent. Each backend
// documents how it maps the scale onto its scheduler.

struct PlatThreadRec;
using PlatThread = PlatThreadRec*;
using PlatThreadProc = uint32_t (*)();

// Starts `proc` at once on a new thread with the default stack. nullptr on failure.
PlatThread PlatThreadCreate(PlatThreadProc proc);
// Non-zero when a priority was applied to the thread, 0 otherwise.
int PlatThreadSetPriority(PlatThread thread, int priority);
// Releases the handle. Does not stop or wait for the thread; a thread that is still
// running goes on and releases its own resources when it ends. nullptr does nothing.
void PlatThreadClose(PlatThread thread);

// The calling thread's identity: never 0, and no other live thread's.
uintptr_t PlatThreadSelf();

void PlatSleep(uint32_t ms);
// Microseconds on a monotonic clock from an arbitrary start (the sim: its virtual clock).
uint64_t PlatMonotonicUs();

// The calling thread's code from its last failed service, 0 for none.
uint32_t PlatGetLastError();
void PlatSetLastError(uint32_t code);

// ---------------------------------------------------------------------------------------------
// Debug output. `format` is a wide format string; "%s" takes a wide string (const wchar_t*)
// and "%08x" (or "%x") an unsigned 32-bit value; "%%" is a percent sign. The formatted text
// is written to the backend's debug channel. Never fails the caller.

void PlatDebugOutput(const wchar_t* format, ...);

// ---------------------------------------------------------------------------------------------
// One-shot timers. Every expiry is delivered on one timer thread owned by the backend.
// They stand for the multimedia timer calls; the names differ from those, which the Win32
// headers declare (with other types) and the Win32 backend calls.

constexpr uint32_t PLAT_TIMER_ONESHOT = 0;
using PlatTimerProc = void (*)(uint32_t timerId, uintptr_t user);

// Arms a one-shot timer that calls `proc(id, user)` on the timer thread after `delayMs`
// (resolution is accepted and ignored; the backend uses its finest). Returns a non-zero
// identifier, or 0 on failure (with the last-error code set).
uint32_t PlatTimerSet(uint32_t delayMs, uint32_t resolution, PlatTimerProc proc, uintptr_t user,
                      uint32_t flags);
// Cancels a pending timer. Once this has returned the callback never runs, unless it had
// already begun. Returns 0 when a pending timer was cancelled, non-zero otherwise.
uint32_t PlatTimerKill(uint32_t timerId);

// ---------------------------------------------------------------------------------------------
// Serial device.

// Opaque, pointer-sized; never 0 for an open device. PLAT_SERIAL_NONE (all bits set) is none.
using PlatSerial = uintptr_t;
constexpr PlatSerial PLAT_SERIAL_NONE = ~static_cast<uintptr_t>(0);

// Event bits for the event mask and the event wait.
constexpr uint32_t SERIAL_EV_RXCHAR = 0x01;
constexpr uint32_t SERIAL_EV_BREAK = 0x40;
constexpr uint32_t SERIAL_EV_ERR = 0x80;

// Purge actions (combinable): 8 receive buffer, 12 both buffers, 15 abort and both.
constexpr uint32_t SERIAL_PURGE_TXABORT = 0x01;
constexpr uint32_t SERIAL_PURGE_RXABORT = 0x02;
constexpr uint32_t SERIAL_PURGE_TXCLEAR = 0x04;
constexpr uint32_t SERIAL_PURGE_RXCLEAR = 0x08;

// Error bits reported by PlatSerialClearError.
constexpr uint32_t SERIAL_ERR_OVERRUN = 0x01;
constexpr uint32_t SERIAL_ERR_PARITY = 0x02;
constexpr uint32_t SERIAL_ERR_FRAME = 0x04;
constexpr uint32_t SERIAL_ERR_BREAK = 0x08;

// Parity codes: 0 none, 1 odd, 2 even, 3 mark, 4 space. Stop-bit codes: 0 one,
// 1 one and a half, 2 two.
struct SerialLineState {
  uint32_t baudRate;
  uint8_t byteSize;
  uint8_t parity;
  uint8_t stopBits;
  uint8_t parityCheck;  // non-zero: received parity errors are checked and reported
  // Reported by the driver and written back unchanged by the transport.
  uint8_t ctsFlow;  // hardware flow control on
  uint8_t xonXoff;  // software flow control on
  uint8_t reserved[2];
};

// The five serial time-outs, in milliseconds, with the classic meaning: a read returns when
// the gap between two bytes exceeds readIntervalTimeout, or when
// readTotalTimeoutMultiplier * requested + readTotalTimeoutConstant has passed; a write
// gives up after writeTotalTimeoutMultiplier * count + writeTotalTimeoutConstant. A value of
// 0 for a bound means "not used".
struct PortTimeouts {
  uint32_t readIntervalTimeout;
  uint32_t readTotalTimeoutMultiplier;
  uint32_t readTotalTimeoutConstant;
  uint32_t writeTotalTimeoutMultiplier;
  uint32_t writeTotalTimeoutConstant;
};

// Opens an existing device for reading and writing with exclusive access. Returns
// PLAT_SERIAL_NONE on failure with the last-error code set: 0 when the device does not
// exist, another value (the backend's code) when it exists but cannot be opened.
PlatSerial PlatSerialOpen(const wchar_t* name);
bool PlatSerialSetQueues(PlatSerial port, uint32_t rxSize, uint32_t txSize);
bool PlatSerialGetLineState(PlatSerial port, SerialLineState* state);
bool PlatSerialSetLineState(PlatSerial port, const SerialLineState* state);
bool PlatSerialSetTimeouts(PlatSerial port, const PortTimeouts* timeouts);
// Setting a mask (0 included) releases a thread blocked in PlatSerialWaitEvent.
bool PlatSerialSetEventMask(PlatSerial port, uint32_t mask);
// Blocks until an event of the mask occurs, the mask is changed or the device is closed.
// *events receives the bits that occurred (0 when released by a mask change or close).
// False when the wait itself failed.
bool PlatSerialWaitEvent(PlatSerial port, uint32_t* events);
// Reads what has arrived, at most `count` bytes, bounded by the read time-outs; *got may be 0.
bool PlatSerialRead(PlatSerial port, void* buffer, uint32_t count, uint32_t* got);
// Writes up to `count` bytes; *written may be fewer, or 0 when the write time-out expired.
bool PlatSerialWrite(PlatSerial port, const void* bytes, uint32_t count, uint32_t* written);
bool PlatSerialPurge(PlatSerial port, uint32_t actions);
// Reads and resets the device's error state; *errors (may be nullptr) gets SERIAL_ERR_ bits.
bool PlatSerialClearError(PlatSerial port, uint32_t* errors);
bool PlatSerialClearBreak(PlatSerial port);
bool PlatSerialClose(PlatSerial port);

// ---------------------------------------------------------------------------------------------
// Registry: keys under a root, 32-bit values. Key paths use '\' as separator.

using PlatRegKey = uintptr_t;  // 0 is none
constexpr uint32_t PLAT_HKEY_LOCAL_MACHINE = 0x80000002;
constexpr uint32_t PLAT_REG_SZ = 1;
constexpr uint32_t PLAT_REG_BINARY = 3;
constexpr uint32_t PLAT_REG_DWORD = 4;

// Opens the key, creating it (and its parents) when missing.
bool PlatRegCreateKey(uint32_t root, const wchar_t* path, PlatRegKey* key);
// Copies a value's data into `data`. *size is the buffer size on entry and the data size on
// return. Fails when the value is missing or its data do not fit (then *size is the size
// needed). *type (may be nullptr) receives the value's type.
bool PlatRegQueryValue(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                       uint32_t* size);
bool PlatRegSetDword(PlatRegKey key, const wchar_t* name, uint32_t value);
// As PlatRegQueryValue (with a buffer); when the value is missing or does not fit, writes
// `fallback` as a 32-bit value instead. Whether it is missing is decided again under the lock
// the registry's writers take, so a value another thread or process writes meanwhile is read,
// never overwritten. True when the value was read; false when it was not (then the fallback
// was written, or the write failed).
bool PlatRegQueryOrSetDword(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                            uint32_t* size, uint32_t fallback);
void PlatRegCloseKey(PlatRegKey key);

// ---------------------------------------------------------------------------------------------
// Link notices: stands for a window message broadcast to all top-level windows.

constexpr uint32_t PLAT_BROADCAST_ALL = 0xFFFF;
void PlatBroadcastMessage(uint32_t target, uint32_t message, uintptr_t wParam, uintptr_t lParam);
