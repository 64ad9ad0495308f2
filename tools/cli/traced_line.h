// `bcsp emulate --trace`: the emulator's line passed through a relay that decodes both
// directions and prints a trace line per frame. The emulator writes its frames itself, so
// the trace sits on the bytes between it and the line: what it prints is what crossed.
#pragma once

#include <string>
#include <thread>

namespace bcsp_tools {

class TracedLine {
 public:
  TracedLine() = default;
  ~TracedLine();
  TracedLine(const TracedLine&) = delete;
  TracedLine& operator=(const TracedLine&) = delete;

  // Relays between `line` (the pseudo-terminal master or the device, which stays the
  // caller's) and a new descriptor for the emulator, *emulatorSide (closed by Stop).
  bool Start(int line, int* emulatorSide, std::string* error);
  void Stop();

 private:
  void Run();

  int line_ = -1;
  int relay_ = -1;     // our end of the socket pair
  int emulator_ = -1;  // the emulator's end
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace bcsp_tools
