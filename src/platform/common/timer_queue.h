// The pending one-shot timers of a real backend: their ids, their order and their
// cancellation. Each backend keeps its own lock around every call and its own way of waiting
// for the next deadline and of being woken.
//
// Pending timers are ordered by (deadline, arming order), so timers that fall due together
// fire in the order in which they were armed. They sit in one array, latest first, so the
// next expiry is taken off the back; the array only grows when more are pending than ever
// before. A handful are pending at a time (the link's four and the bounded waits), so a linear
// search for an id costs less than keeping an index beside the array.
//
// A timer leaves the queue either when cancelled or when taken off to be called, so a
// cancellation can tell "removed, will never run" from "already begun, finished or never
// armed". Ids count up and skip 0 and pending ones, so a late cancel of a timer that has run
// never hits a newer one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "support/platform.h"

namespace bcsp_platform {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;  // deadline, arming order

  struct Pending {
    Key key;
    uint32_t id;
    PlatTimerProc proc;
    uintptr_t user;
  };

  // Never throws: without memory for the room it starts empty, and Arm grows it or fails.
  TimerQueue() noexcept {
    try {
      queue_.reserve(kInitialCapacity);
    } catch (const std::bad_alloc&) {
    }
  }

  // Queues a timer and answers its id; 0 when there is no memory for it.
  uint32_t Arm(Clock::time_point deadline, PlatTimerProc proc, uintptr_t user) {
    const uint32_t id = TakeId();
    const Key key{deadline, nextSequence_++};
    // Before the first entry that falls due earlier (the array runs latest first).
    auto at = queue_.begin();
    while (at != queue_.end() && key < at->key)
      ++at;
    try {
      queue_.insert(at, Pending{key, id, proc, user});
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return id;
  }

  // Removes a pending timer; false when none with this id is pending.
  bool Cancel(uint32_t id) {
    const auto found = Find(id);
    if (found == queue_.end()) return false;
    queue_.erase(found);
    return true;
  }

  bool Empty() const { return queue_.empty(); }
  // With a timer pending: the earliest deadline, and that timer taken off the queue.
  Clock::time_point NextDeadline() const { return queue_.back().key.first; }
  Pending TakeNext() {
    const Pending due = queue_.back();
    queue_.pop_back();
    return due;
  }

  size_t Size() const { return queue_.size(); }
  size_t Capacity() const { return queue_.capacity(); }
  // The id the next arming tries first (it still skips 0 and pending ids), for tests.
  void SetNextId(uint32_t id) { nextId_ = id; }

 private:
  // Room for the link's four timers and a few bounded waits before the array ever grows.
  static constexpr size_t kInitialCapacity = 16;

  std::vector<Pending>::iterator Find(uint32_t id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) return it;
    }
    return queue_.end();
  }

  // Never 0 and never a pending id; far fewer than 2^32 are pending, so the search ends.
  uint32_t TakeId() {
    for (;;) {
      const uint32_t id = nextId_++;
      if (id != 0 && Find(id) == queue_.end()) return id;
    }
  }

  std::vector<Pending> queue_;
  uint32_t nextId_ = 1;
  uint64_t nextSequence_ = 0;
};

}  // namespace bcsp_platform
