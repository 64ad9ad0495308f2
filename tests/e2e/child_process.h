// Runs a program (the bcsp program, tshark) as a child process for the end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct ChildResult {
  bool exited = false;  // on its own, within the time allowed
  int status = -1;      // exit code when it exited
  std::string output;   // stdout and stderr together
};

// Runs `argv` with stdout and stderr going to `logPath`; kills it after `limit`.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& logPath,
                     std::chrono::milliseconds limit);

}  // namespace e2e
