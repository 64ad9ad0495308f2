// Waiting for a record that matches: the hosts of the bcsp program and of the end-to-end tests
// keep what their libbcsp callbacks received (on the transport's thread) in records guarded by
// one lock and one condition variable, and their callers wait on those.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace bcsp_tools {

// The first of `records` (oldest first) that `match` accepts, waiting at most `timeout` for
// one to come; with `take` it is removed from `records`. `lock` holds the mutex that guards
// `records` and that the filling side notifies `changed` under. A set `*stop` (guarded by the
// same mutex) ends the wait at once with none.
template <typename Records, typename Match>
std::optional<typename Records::value_type> WaitForMatch(std::condition_variable& changed,
                                                         std::unique_lock<std::mutex>& lock,
                                                         Records& records, const Match& match,
                                                         std::chrono::milliseconds timeout,
                                                         bool take, const bool* stop = nullptr) {
  std::optional<typename Records::value_type> found;
  changed.wait_for(lock, timeout, [&] {
    if (stop != nullptr && *stop) return true;
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (!match(*it)) continue;
      if (take) {
        found = std::move(*it);
        records.erase(it);
      } else {
        found = *it;
      }
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace bcsp_tools
