#include "sim_line.h"

#include <set>

#include "platform/sim/sim.h"
#include "support/platform.h"

namespace bcsp_tools {

namespace {

EmuTime FromSim(uint64_t ms) {
  return EmuMs(ms);
}

// Deadlines that are due run at once, a bounded number of rounds per call (a chip that keeps
// itself busy at one instant is a bug, not a reason to hang).
constexpr int kRoundsPerCall = 64;

// Emulators whose timer may still fire. A callback that has begun when Stop kills the timer
// would otherwise reach an emulator already gone; it finds it here first, and Stop waits for
// one that holds this lock. Order: this lock, then an emulator's, then the sim's.
std::mutex& LiveLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::set<const void*>& Live() {
  static std::set<const void*>* live = new std::set<const void*>;
  return *live;
}

}  // namespace

SimLineEmulator::SimLineEmulator(EmulatorConfig config, HciSide* hci, BccmdHandler* bccmd)
    : config_(std::move(config)), hci_(hci), bccmd_(bccmd) {}

SimLineEmulator::~SimLineEmulator() {
  Stop();
}

EmulatorLinkState SimLineEmulator::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_ ? line_->Core().State() : EmulatorLinkState::Stopped;
}

void SimLineEmulator::Start() {
  {
    // Listed before the first timer is armed, in the callbacks' lock order.
    std::lock_guard<std::mutex> live(LiveLock());
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) return;
    line_ = std::make_unique<FaultLine>(config_, &counters_, static_cast<LineSink*>(this), hci_,
                                        bccmd_);
    running_ = true;
    Live().insert(this);
    line_->Start(FromSim(sim::Now()));
    RearmLocked();
  }
  sim::SetWriteHook([this](const uint8_t* bytes, size_t count, uint64_t time) {
    OnHostBytes(bytes, count, time);
  });
}

void SimLineEmulator::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    running_ = false;
  }
  // Outside the lock: detaching waits for a hook call in progress, which takes it.
  sim::SetWriteHook(nullptr);
  {
    // Waits for a timer callback under way; none reaches this emulator afterwards.
    std::lock_guard<std::mutex> live(LiveLock());
    Live().erase(this);
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (timerId_ != 0) PlatTimerKill(timerId_);
  timerId_ = 0;
  line_.reset();
}

void SimLineEmulator::With(const std::function<void(FaultLine&, EmuTime)>& work) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!running_) return;
  work(*line_, FromSim(sim::Now()));
  RearmLocked();
}

void SimLineEmulator::SetTap(Tap tap) {
  std::lock_guard<std::mutex> guard(lock_);
  tap_ = std::move(tap);
}

void SimLineEmulator::OnHostBytes(const uint8_t* bytes, size_t count, uint64_t timeMs) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!running_) return;
  if (tap_) tap_(false, bytes, count);
  counters_.bytesRead += count;
  line_->TakeIn(bytes, count, FromSim(timeMs));
  RearmLocked();
}

void SimLineEmulator::OnTimer(uint32_t id, uintptr_t user) {
  std::lock_guard<std::mutex> live(LiveLock());
  if (Live().count(reinterpret_cast<const void*>(user)) == 0) return;  // stopped
  auto* self = reinterpret_cast<SimLineEmulator*>(user);
  std::lock_guard<std::mutex> guard(self->lock_);
  if (!self->running_ || id != self->timerId_) return;  // cancelled or replaced meanwhile
  self->timerId_ = 0;
  self->line_->OnTimers(FromSim(sim::Now()));
  self->RearmLocked();
}

void SimLineEmulator::RearmLocked() {
  for (int round = 0; round < kRoundsPerCall; ++round) {
    const uint64_t now = sim::Now();
    const EmuTime next = line_->NextDeadline();
    if (next == kEmuNever) return;  // an armed timer stays: firing early is harmless
    if (next <= FromSim(now)) {
      line_->OnTimers(FromSim(now));
      continue;
    }
    // Whole virtual milliseconds, rounded up: never early.
    const uint64_t atMs = static_cast<uint64_t>((next.count() + 999'999) / 1'000'000);
    if (timerId_ != 0 && timerAtMs_ <= atMs) return;
    if (timerId_ != 0) PlatTimerKill(timerId_);
    timerId_ = PlatTimerSet(static_cast<uint32_t>(atMs - now), 0, &OnTimer,
                            reinterpret_cast<uintptr_t>(this), PLAT_TIMER_ONESHOT);
    timerAtMs_ = atMs;
    return;
  }
}

void SimLineEmulator::Write(const uint8_t* bytes, size_t count, EmuTime /*now*/) {
  counters_.bytesWritten += count;
  if (tap_) tap_(true, bytes, count);
  sim::Inject(bytes, count);
}

}  // namespace bcsp_tools
