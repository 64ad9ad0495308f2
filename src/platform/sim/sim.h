// Test-side control of the simulated platform: virtual clock, captured output, the virtual
// serial line, the in-memory registry and fault injection.
//
// Virtual time. Every thread started with PlatThreadCreate is known to the sim. Time stands
// still while any of them is runnable, and while no foreign thread (the test thread) is
// waiting through the sim. When every known thread is blocked in a platform wait and the test
// thread waits through the sim (RunFor, RunUntil, or any blocking platform call it makes
// itself, such as OpenCommPort), the clock jumps to the earliest deadline (a timer, a bounded
// wait, a sleep) and wakes what is due. A thread waiting for a mutex counts as runnable.
// Timers that fall due at the same virtual time fire in the order in which they were armed.
//
// Only the test thread (a thread not started through the platform) may call the Run*
// functions. Everything here is safe to call from any thread unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/platform.h"

namespace sim {

// ----- virtual clock -------------------------------------------------------------------------

// Virtual milliseconds since the process started.
uint64_t Now();
// The test thread waits through the sim until `ms` virtual milliseconds have passed and then
// until every known thread is blocked again.
void RunFor(uint64_t ms);
// Waits (in real time) until every known thread is blocked; the clock does not move.
void RunUntilIdle();
// Advances from deadline to deadline until `done()` is true (checked whenever the system is
// idle) or `limitMs` virtual ms have passed. True when `done()` became true.
bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);

// Threads started through the platform that have not ended yet.
size_t LiveThreads();
// The priority last applied with PlatThreadSetPriority, or -1 when none was.
int ThreadPriority(PlatThread thread);

// ----- allocation accounting and faults ------------------------------------------------------

// Blocks from PlatAlloc not yet released with PlatFree.
size_t LiveBlocks();
// Called before every PlatAlloc with its size; returning true makes that allocation fail.
// Pass nullptr to clear. The hook runs on the allocating thread.
void SetAllocFailure(std::function<bool(size_t size)> shouldFail);
void SetThreadCreateFailure(bool fail);
void SetTimerArmFailure(bool fail);
// Mutex and event creation failure, for the paths that must cope with it.
void SetHandleCreateFailure(bool fail);
// Mutexes and events created and not closed yet (a leak check for handles).
size_t LiveHandles();

// ----- captured output -----------------------------------------------------------------------

struct DebugLine {
  uint64_t time;
  std::wstring text;  // exactly as formatted, "\r\n" included
};
std::vector<DebugLine> DebugLines();
// The same lines converted to UTF-8, for easy comparison.
std::vector<std::string> DebugTexts();
void ClearDebugLines();

struct Message {
  uint64_t time;
  uint32_t target;
  uint32_t message;
  uintptr_t wParam;
  uintptr_t lParam;
};
std::vector<Message> Messages();
// Forgets the captured messages (for long runs such as a fuzzer's, which would grow them).
void ClearMessages();

// ----- virtual serial line -------------------------------------------------------------------
//
// Devices must be added before they can be opened; "COM1" style and "/dev/..." names are both
// plain strings here. One device may be open at a time (one port per process); a second open
// of an open device fails as busy. The functions below act on the device that is open now,
// or on the last one opened when none is open.

void AddDevice(const std::wstring& name);
// Opening a busy device fails with a non-zero last-error code.
void SetDeviceBusy(const std::wstring& name, bool busy);

struct LineWrite {
  uint64_t time;
  std::vector<uint8_t> bytes;  // what one PlatSerialWrite call accepted
};
std::vector<LineWrite> Writes();
void ClearWrites();
// All accepted bytes in order, concatenated.
std::vector<uint8_t> WrittenBytes();
// PlatSerialWrite calls since the device was opened, whatever their result (Writes() records
// only those that accepted bytes).
int WriteCalls();

// Called on the writing thread after every accepted write with the bytes accepted and the
// virtual time; this is where a scripted peer or an emulator attaches. The hook may call
// Inject. nullptr detaches. Replacing the hook waits for a call of the old one in progress on
// another thread, so what the old hook refers to may be destroyed once this returns; do not
// call it while holding a lock that the hook takes.
void SetWriteHook(std::function<void(const uint8_t* bytes, size_t count, uint64_t time)> hook);

// Bytes arriving from the line: queued for reading and reported as SERIAL_EV_RXCHAR. Bytes for
// a device that is not open are lost. A read that leaves bytes queued reports
// SERIAL_EV_RXCHAR again, so nothing is stranded behind a short read.
void Inject(const uint8_t* bytes, size_t count);
inline void Inject(const std::vector<uint8_t>& bytes) {
  Inject(bytes.data(), bytes.size());
}
// Line events (SERIAL_EV_BREAK, SERIAL_EV_ERR, or several bits with SERIAL_EV_RXCHAR) reported
// by the next event wait; errors are what PlatSerialClearError then reports.
void InjectEvents(uint32_t events, uint32_t errors = 0);

// Scripted write results, consumed one per PlatSerialWrite call; when the script is empty
// writes accept everything.
struct WriteStep {
  enum Kind { Accept, Partial, Zero, Fail } kind;
  uint32_t value;  // Partial: bytes accepted at most; Fail: the last-error code
};
void ScriptWrites(const std::vector<WriteStep>& steps);
// The next `count` reads fail with `errorCode`.
void FailReads(int count, uint32_t errorCode);
// Failure of the line-state or time-out calls on the open device.
void FailSetLineState(bool fail);
void FailSetTimeouts(bool fail);
void FailSetEventMask(bool fail);

bool DeviceOpen();
SerialLineState LineState();
PortTimeouts Timeouts();
uint32_t EventMask();
// Every purge action requested, in order, since the device was opened.
std::vector<uint32_t> Purges();
// Calls to PlatSerialClearError and PlatSerialClearBreak since the device was opened.
int ClearErrorCount();
int ClearBreakCount();
// Bytes injected but not read yet.
size_t PendingRx();

// ----- in-memory registry --------------------------------------------------------------------

struct RegValue {
  uint32_t type;
  std::vector<uint8_t> data;
};
// Key paths as given to PlatRegCreateKey, under HKEY_LOCAL_MACHINE.
void RegPut(const std::wstring& keyPath, const std::wstring& name, uint32_t type,
            const std::vector<uint8_t>& data);
void RegPutDword(const std::wstring& keyPath, const std::wstring& name, uint32_t value);
bool RegGet(const std::wstring& keyPath, const std::wstring& name, RegValue* value);
bool RegKeyExists(const std::wstring& keyPath);
// Number of PlatRegSetDword calls that reached the named value.
int RegWriteCount(const std::wstring& keyPath, const std::wstring& name);
// Makes PlatRegCreateKey fail for this key path.
void RegFailKey(const std::wstring& keyPath, bool fail);

}  // namespace sim
