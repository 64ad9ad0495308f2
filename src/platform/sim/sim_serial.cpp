// The virtual serial line: devices a test adds, the platform's serial operations on them, and
// the test side (injection, scripted write results, records of what the port did).
#include <algorithm>
#include <deque>
#include <memory>

#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using sim::detail::Core;
using sim::detail::ThreadCtl;
using sim::detail::WakeReason;

namespace {

// Simulates serial ports in memory, with one side acting as the platform and the other as the test
// at the far end of the line. Injected bytes and events collect on the device and are handed to a
// thread blocked in PlatSerialWaitEvent, which then fetches the bytes with PlatSerialRead. Writes
// take their result from a script, are recorded with the virtual time and are passed to an
// optional hook. Platform calls find their device by handle, while most test calls act on the
// device opened last. The sim mutex guards all shared state, but the hook runs outside it.
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorBusy = 16;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;

struct SerialDevice {
  std::wstring name;
  // Checked only when opening: setting it does not disturb a port that is already open.
  bool busy = false;
  bool open = false;
  PlatSerial handle = 0;
  // Per-open records, reset by every open.
  SerialLineState line{};
  PortTimeouts timeouts{};
  uint32_t rxQueueSize = 0;
  uint32_t txQueueSize = 0;
  uint32_t mask = 0;
  // Events that have happened but were not yet handed to a wait. Bits outside the mask can collect
  // here too, until the mask is next set.
  uint32_t pendingEvents = 0;
  // Bits add up across injections until PlatSerialClearError reads and clears them.
  uint32_t errors = 0;
  std::deque<uint8_t> rx;
  std::vector<sim::LineWrite> writes;
  std::vector<uint32_t> purges;
  int clearErrors = 0;
  int clearBreaks = 0;
  int writeCalls = 0;
  std::deque<ThreadCtl*> waiters;  // threads in PlatSerialWaitEvent

  // Runs at open rather than at close, so the records of a closed port stay readable until that
  // device is opened again. The waiters need no reset, since only an open device gains any and the
  // close releases them all.
  void ResetForOpen() {
    line = SerialLineState{};
    line.baudRate = 9600;
    line.byteSize = 8;
    timeouts = PortTimeouts{};
    rxQueueSize = txQueueSize = 0;
    mask = pendingEvents = errors = 0;
    rx.clear();
    writes.clear();
    purges.clear();
    clearErrors = clearBreaks = writeCalls = 0;
  }
};

using WriteHook = std::function<void(const uint8_t*, size_t, uint64_t)>;

// Guarded by the sim mutex; never destroyed, like the rest of the sim state. The fault
// switches belong to the line, not to one open, so a test can set them before the port opens.
struct Line {
  // Held by pointer so that a SerialDevice keeps its address when the vector grows; `current` and
  // the lookups hand out raw pointers. Devices are not removed.
  std::vector<std::unique_ptr<SerialDevice>> devices;
  SerialDevice* current = nullptr;  // open now, or the last one opened
  // Goes up with each open, so a handle kept from before a close does not match after a reopen:
  // the first open gives 0x101, the next 0x102.
  PlatSerial lastHandle = 0x100;
  // Each write that passes its argument checks takes one step off the front; with no step left,
  // writes are accepted in full.
  std::deque<sim::WriteStep> script;
  int failReads = 0;
  uint32_t failReadCode = 0;
  bool failLineState = false;
  bool failTimeouts = false;
  bool failEventMask = false;
  std::shared_ptr<WriteHook> hook;
  // Hook calls that have been started or are about to start, over all threads. SetWriteHook waits
  // for it to reach 0.
  int hookCalls = 0;
  std::condition_variable hookIdle;
};

Line& L() {
  static Line* line = new Line;
  return *line;
}

// Above 0 while this thread is inside a hook call, so SetWriteHook can tell that it is being
// called from the hook.
thread_local int tlInHook = 0;

SerialDevice* FindByName(const std::wstring& name) {
  for (auto& dev : L().devices) {
    if (dev->name == name) return dev.get();
  }
  return nullptr;
}

// The open device behind a handle, or nullptr (with the last-error code) for a stale one.
SerialDevice* FindOpenLocked(PlatSerial port) {
  if (port != 0 && port != PLAT_SERIAL_NONE) {
    for (auto& dev : L().devices) {
      // A closed device keeps its old handle value, so the open flag has to be tested as well.
      if (dev->open && dev->handle == port) return dev.get();
    }
  }
  PlatSetLastError(kErrorInvalidHandle);
  return nullptr;
}

// Hands pending events of the mask to the longest waiter.
void DeliverLocked(SerialDevice* dev) {
  // One waiter takes all the ready bits. With pending 5 and mask 1 it gets 1, and 4 stays pending.
  // If nobody waits, the bits stay for the next PlatSerialWaitEvent.
  const uint32_t ready = dev->pendingEvents & dev->mask;
  if (ready == 0 || dev->waiters.empty()) return;
  ThreadCtl* waiter = dev->waiters.front();
  dev->waiters.pop_front();
  dev->pendingEvents &= ~ready;
  // Must be set before the wake, because the waiter reads it as its result.
  waiter->serialEvents = ready;
  sim::detail::WakeLocked(waiter, WakeReason::Signalled);
}

void ReleaseWaitersLocked(SerialDevice* dev, WakeReason reason) {
  while (!dev->waiters.empty()) {
    ThreadCtl* waiter = dev->waiters.front();
    dev->waiters.pop_front();
    // No events are reported: after Signalled the wait succeeds with 0, after Closed it fails.
    waiter->serialEvents = 0;
    sim::detail::WakeLocked(waiter, reason);
  }
}

// The device the test-side calls act on.
SerialDevice* CurrentLocked() {
  return L().current;
}

// Puts a record (line state, time-outs) onto the open device, unless the test makes that
// call fail.
template <typename Record>
bool StoreRecord(PlatSerial port, const Record* record, bool Line::*fail,
                 Record SerialDevice::*field) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  if (record == nullptr) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  // Tested after the handle and the pointer, so those errors come first. The stored record keeps
  // its old contents on a failure.
  if (L().*fail) {
    PlatSetLastError(kErrorGenFailure);
    return false;
  }
  dev->*field = *record;
  return true;
}

}  // namespace

// --------------------------------------------------------------------------------------------
// Platform side.

PlatSerial PlatSerialOpen(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = name != nullptr ? FindByName(name) : nullptr;
  if (dev == nullptr) {
    PlatSetLastError(0);  // 0 means "no such device" to the caller
    return PLAT_SERIAL_NONE;
  }
  if (dev->busy || dev->open) {
    PlatSetLastError(kErrorBusy);
    return PLAT_SERIAL_NONE;
  }
  dev->ResetForOpen();
  dev->open = true;
  dev->handle = ++L().lastHandle;
  // The test-side calls follow this device from now on, even if another port is still open.
  L().current = dev;
  return dev->handle;
}

bool PlatSerialSetQueues(PlatSerial port, uint32_t rxSize, uint32_t txSize) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  dev->rxQueueSize = rxSize;
  dev->txQueueSize = txSize;
  return true;
}

bool PlatSerialGetLineState(PlatSerial port, SerialLineState* state) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  if (state == nullptr) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  *state = dev->line;
  return true;
}

bool PlatSerialSetLineState(PlatSerial port, const SerialLineState* state) {
  return StoreRecord(port, state, &Line::failLineState, &SerialDevice::line);
}

bool PlatSerialSetTimeouts(PlatSerial port, const PortTimeouts* timeouts) {
  return StoreRecord(port, timeouts, &Line::failTimeouts, &SerialDevice::timeouts);
}

bool PlatSerialSetEventMask(PlatSerial port, uint32_t mask) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  if (L().failEventMask) {
    PlatSetLastError(kErrorGenFailure);
    return false;
  }
  dev->mask = mask;
  // Drops what the new mask excludes and keeps the rest. With pending 6 and a new mask of 2, bit 2
  // remains; a thread already waiting returns with 0 events, and its next wait gets 2 at once.
  dev->pendingEvents &= mask;
  ReleaseWaitersLocked(dev, WakeReason::Signalled);
  return true;
}

bool PlatSerialWaitEvent(PlatSerial port, uint32_t* events) {
  std::unique_lock<std::mutex> lock(Core().mutex);
  if (events != nullptr) *events = 0;
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  // This check and joining the waiters happen under one hold of the mutex, so an injection cannot
  // fall between them and be missed.
  const uint32_t ready = dev->pendingEvents & dev->mask;
  if (ready != 0) {
    dev->pendingEvents &= ~ready;
    if (events != nullptr) *events = ready;
    return true;
  }
  ThreadCtl* self = sim::detail::Self();
  // Clears the result of this thread's previous wait, which would otherwise be there to be
  // returned again.
  self->serialEvents = 0;
  dev->waiters.push_back(self);
  // Waits without a deadline, so it takes an event, a new mask or a close to end it.
  WakeReason reason = sim::detail::BlockLocked(lock, self, false, 0, "PlatSerialWaitEvent");
  if (reason == WakeReason::Closed) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (events != nullptr) *events = self->serialEvents;
  return true;
}

// Returns at once with what is queued: the read time-outs are recorded, not simulated.
bool PlatSerialRead(PlatSerial port, void* buffer, uint32_t count, uint32_t* got) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (got != nullptr) *got = 0;
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  if (got == nullptr || (buffer == nullptr && count != 0)) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  // Each failed read uses up one count and leaves the queued bytes in place, so a later read still
  // gets them.
  if (L().failReads > 0) {
    --L().failReads;
    PlatSetLastError(L().failReadCode);
    return false;
  }
  // An empty queue gives n = 0, and the call succeeds with *got at 0.
  const size_t n = std::min<size_t>(count, dev->rx.size());
  std::copy_n(dev->rx.begin(), n, static_cast<uint8_t*>(buffer));
  dev->rx.erase(dev->rx.begin(), dev->rx.begin() + static_cast<std::ptrdiff_t>(n));
  *got = static_cast<uint32_t>(n);
  // Bytes left behind count as a fresh arrival, so a reader that took less than was queued
  // is told again instead of leaving them stranded.
  if (!dev->rx.empty()) {
    // With 10 bytes queued and a count of 4, 6 remain and the event is raised again, whether or
    // not a thread is waiting now.
    dev->pendingEvents |= SERIAL_EV_RXCHAR;
    DeliverLocked(dev);
  }
  return true;
}

bool PlatSerialWrite(PlatSerial port, const void* bytes, uint32_t count, uint32_t* written) {
  // Shares ownership of the hook, so it can be called after the mutex is released.
  std::shared_ptr<WriteHook> hook;
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  uint32_t accepted = 0;
  uint64_t time = 0;
  {
    std::lock_guard<std::mutex> lock(Core().mutex);
    if (written != nullptr) *written = 0;
    SerialDevice* dev = FindOpenLocked(port);
    if (dev == nullptr) return false;
    if (written == nullptr || (bytes == nullptr && count != 0)) {
      PlatSetLastError(kErrorInvalidParameter);
      return false;
    }
    // Counts scripted failures and writes that accept nothing too, but not calls refused for a bad
    // handle or argument.
    ++dev->writeCalls;
    sim::WriteStep step{sim::WriteStep::Accept, 0};
    if (!L().script.empty()) {
      step = L().script.front();
      L().script.pop_front();
    }
    switch (step.kind) {
      case sim::WriteStep::Accept:
        accepted = count;
        break;
      case sim::WriteStep::Partial:
        // Capped by the request: a step of 3 on a 10-byte write accepts 3, a step of 20 accepts
        // 10.
        accepted = std::min(step.value, count);
        break;
      case sim::WriteStep::Zero:
        accepted = 0;
        break;
      case sim::WriteStep::Fail:
        PlatSetLastError(step.value);
        // *written is still 0 here; nothing is recorded and the hook is not called.
        return false;
    }
    *written = accepted;
    // Also taken for a write of no bytes: it succeeds without a record or a hook call.
    if (accepted == 0) return true;
    time = Core().now.load();
    // Records only the accepted bytes, so the rest of a partial write shows up only if the caller
    // sends it again.
    dev->writes.push_back(sim::LineWrite{time, std::vector<uint8_t>(data, data + accepted)});
    hook = L().hook;
    // Counted in the same hold of the mutex that copies the hook. Counting later would let
    // SetWriteHook see 0 and return while this call is still to come.
    if (hook) ++L().hookCalls;
  }
  // The mutex is free here, so the hook can call functions that lock it, such as Inject to answer
  // what was written.
  if (hook) {
    ++tlInHook;
    (*hook)(data, accepted, time);
    --tlInHook;
    std::lock_guard<std::mutex> lock(Core().mutex);
    if (--L().hookCalls == 0) L().hookIdle.notify_all();
  }
  return true;
}

bool PlatSerialPurge(PlatSerial port, uint32_t actions) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  dev->purges.push_back(actions);
  // Transmit actions are only recorded, as accepted writes are not queued. Pending events are
  // kept, so a wait can still report bytes that the purge has removed.
  if ((actions & (SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT)) != 0) dev->rx.clear();
  return true;
}

bool PlatSerialClearError(PlatSerial port, uint32_t* errors) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  ++dev->clearErrors;
  if (errors != nullptr) *errors = dev->errors;
  // Cleared even if the caller passed no pointer to receive the bits.
  dev->errors = 0;
  return true;
}

bool PlatSerialClearBreak(PlatSerial port) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  ++dev->clearBreaks;
  return true;
}

bool PlatSerialClose(PlatSerial port) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = FindOpenLocked(port);
  if (dev == nullptr) return false;
  // From here the handle is stale for every call, and threads blocked in PlatSerialWaitEvent are
  // released with a failure.
  dev->open = false;
  ReleaseWaitersLocked(dev, WakeReason::Closed);
  return true;
}

// --------------------------------------------------------------------------------------------
// Test side.

namespace sim {

void AddDevice(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  // Adding a name twice keeps the existing device with its state and open handle.
  if (FindByName(name) != nullptr) return;
  auto dev = std::make_unique<SerialDevice>();
  dev->name = name;
  L().devices.push_back(std::move(dev));
}

// A device that was never added stays missing.
void SetDeviceBusy(const std::wstring& name, bool busy) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (SerialDevice* dev = FindByName(name)) dev->busy = busy;
}

std::vector<LineWrite> Writes() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  // Still returns the last open's writes after the port is closed, and an empty list if no port
  // was ever opened.
  return dev != nullptr ? dev->writes : std::vector<LineWrite>{};
}

void ClearWrites() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (SerialDevice* dev = CurrentLocked()) dev->writes.clear();
}

std::vector<uint8_t> WrittenBytes() {
  std::vector<uint8_t> all;
  // Writes locks the mutex and returns a copy, so the joining is done without holding it.
  for (const LineWrite& w : Writes())
    all.insert(all.end(), w.bytes.begin(), w.bytes.end());
  return all;
}

int WriteCalls() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  return dev != nullptr ? dev->writeCalls : 0;
}

// Waits for a hook call in progress on another thread, so whatever the old hook refers to
// can be destroyed once this returns. Do not call it while holding a lock the hook takes.
void SetWriteHook(std::function<void(const uint8_t* bytes, size_t count, uint64_t time)> hook) {
  // An empty function becomes a null pointer, which removes the hook.
  auto next = hook ? std::make_shared<WriteHook>(std::move(hook)) : nullptr;
  std::unique_lock<std::mutex> lock(Core().mutex);
  // Inside a hook this thread's own call is counted, so waiting for 0 would never end; the hook is
  // then replaced at once.
  if (tlInHook == 0) L().hookIdle.wait(lock, [] { return L().hookCalls == 0; });
  L().hook = std::move(next);
}

// Bytes for a device that is not open are lost, as on a line nobody listens to.
void Inject(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  if (dev == nullptr || !dev->open || count == 0 || bytes == nullptr) return;
  dev->rx.insert(dev->rx.end(), bytes, bytes + count);
  dev->pendingEvents |= SERIAL_EV_RXCHAR;
  DeliverLocked(dev);
}

void InjectEvents(uint32_t events, uint32_t errors) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  if (dev == nullptr || !dev->open) return;
  dev->pendingEvents |= events;
  // Error bits alone wake nobody; a waiter returns only when an event bit within the mask is
  // pending.
  dev->errors |= errors;
  DeliverLocked(dev);
}

void ScriptWrites(const std::vector<WriteStep>& steps) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  // Replaces any steps left from an earlier script; an empty list goes back to accepting every
  // write.
  L().script.assign(steps.begin(), steps.end());
}

void FailReads(int count, uint32_t errorCode) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  // Sets the count rather than adding to it, so 0 ends the failures early.
  L().failReads = count;
  L().failReadCode = errorCode;
}

void FailSetLineState(bool fail) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  L().failLineState = fail;
}

void FailSetTimeouts(bool fail) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  L().failTimeouts = fail;
}

void FailSetEventMask(bool fail) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  L().failEventMask = fail;
}

bool DeviceOpen() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  return dev != nullptr && dev->open;
}

SerialLineState LineState() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  // Shows the record as it stood at the last open, even after the close; before any open it is a
  // zeroed one.
  return dev != nullptr ? dev->line : SerialLineState{};
}

PortTimeouts Timeouts() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  return dev != nullptr ? dev->timeouts : PortTimeouts{};
}

uint32_t EventMask() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  return dev != nullptr ? dev->mask : 0;
}

std::vector<uint32_t> Purges() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  return dev != nullptr ? dev->purges : std::vector<uint32_t>{};
}

int ClearErrorCount() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  // Starts again from 0 at each open, as does the count of cleared breaks.
  return dev != nullptr ? dev->clearErrors : 0;
}

int ClearBreakCount() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  return dev != nullptr ? dev->clearBreaks : 0;
}

size_t PendingRx() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  SerialDevice* dev = CurrentLocked();
  // A close does not empty the queue, so unread bytes are still counted until that device is
  // opened again.
  return dev != nullptr ? dev->rx.size() : 0;
}

}  // namespace sim
