// A small table of open devices named by pointer-sized handles, shared by the real backends'
// serial devices; each backend keeps its own slot contents (descriptors or Win32 handles).
//
// A handle is (generation << kIndexBits) | (slot index + 1): never 0, and with its top bit
// clear never all bits set, so it is never the seam's "none". Each open of a slot takes the
// next generation, so a handle kept past its close is refused even when the slot is open
// again. Every call holds its slot through a users count (Hold), and Close waits until the
// count drops to zero before the backend lets go of the device: one thread may be blocked in
// a call on the slot while another closes it. Once a close has begun no new call can take the
// slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/platform.h"

namespace bcsp_platform {

template <typename Contents, size_t kSlotCount = 32>
class HandleTable {
  struct Slot;

 public:
  static constexpr unsigned kIndexBits = 6;  // slot index + 1, never 0
  static constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
  // Generations stay below the top bit, so a handle is never all bits set.
  static constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> (kIndexBits + 1);
  static_assert(kSlotCount <= kIndexMask, "slot index must fit its bits");

  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Takes a free slot, lets `fill` set up its contents (with the table's lock held, before
  // any call can reach it) and answers its new handle; 0 when every slot is taken.
  template <typename Fill>
  uintptr_t Open(Fill fill) {
    return OpenSlot(0, fill);
  }

  // The same under a handle the backend chose: never 0 or all bits set, and no open slot's.
  // 0 when every slot is taken or the value is unusable.
  template <typename Fill>
  uintptr_t OpenAs(uintptr_t handle, Fill fill) {
    if (handle == 0 || handle == ~uintptr_t{0}) return 0;
    return OpenSlot(handle, fill);
  }

  // Closes the slot `handle` names: from here on no call can take it; `wake` (with the lock
  // held) releases the calls inside, which are waited for, then `release` lets go of the
  // device (without the lock) and the slot is free again. False when the handle names no
  // open slot (or one already closing).
  template <typename Wake, typename Release>
  bool Close(uintptr_t handle, Wake wake, Release release) {
    PlatLockAcquire(lock_);
    Slot* s = FindLocked(handle);
    if (s == nullptr) {
      PlatLockRelease(lock_);
      return false;
    }
    s->closing = true;
    wake(s->contents);
    while (s->users != 0)
      PlatConditionWait(idle_, lock_);
    PlatLockRelease(lock_);
    release(s->contents);
    PlatLockHold guard(lock_);
    s->used = false;
    s->closing = false;
    return true;
  }

  // Holds the slot a handle names for the length of one call; empty when the handle names no
  // open slot.
  class Hold {
   public:
    Hold(HandleTable& table, uintptr_t handle) : table_(table) {
      PlatLockHold guard(table_.lock_);
      slot_ = table_.FindLocked(handle);
      if (slot_ != nullptr) ++slot_->users;
    }
    ~Hold() { Reset(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Lets go of the slot before the end of the hold's scope.
    void Reset() {
      if (slot_ == nullptr) return;
      PlatLockHold guard(table_.lock_);
      if (--slot_->users == 0 && slot_->closing) PlatConditionWakeAll(table_.idle_);
      slot_ = nullptr;
    }

    explicit operator bool() const { return slot_ != nullptr; }
    Contents& operator*() const { return slot_->contents; }

   private:
    HandleTable& table_;
    Slot* slot_ = nullptr;
  };

 private:
  struct Slot {
    // Guarded by lock_.
    bool used = false;
    bool closing = false;
    uint32_t users = 0;
    uintptr_t generation = 0;
    uintptr_t handle = 0;  // what callers name the slot by while it is in use
    Contents contents;     // the backend's own, fixed while the slot is in use
  };

  // `chosen` 0: a handle of the table's own (generation and index).
  template <typename Fill>
  uintptr_t OpenSlot(uintptr_t chosen, Fill fill) {
    PlatLockHold guard(lock_);
    if (chosen != 0 && FindLocked(chosen) != nullptr) return 0;
    for (size_t index = 0; index < kSlotCount; ++index) {
      Slot& s = slots_[index];
      if (s.used) continue;
      s.generation = (s.generation + 1) & kGenerationMask;
      if (s.generation == 0) s.generation = 1;
      s.handle = chosen != 0 ? chosen : (s.generation << kIndexBits) | (index + 1);
      s.used = true;
      s.closing = false;
      s.users = 0;
      fill(s.contents);
      return s.handle;
    }
    return 0;
  }

  Slot* FindLocked(uintptr_t handle) {
    if (handle == 0 || handle == ~uintptr_t{0}) return nullptr;
    for (Slot& s : slots_) {
      if (s.used && !s.closing && s.handle == handle) return &s;
    }
    return nullptr;
  }

  PlatLock lock_;
  PlatCondition idle_;
  Slot slots_[kSlotCount];
};

}  // namespace bcsp_platform
