// The line trace (--trace): one line per BCSP frame that crosses the line, from the
// library's frame tap. Direction as btmon marks it: '<' host to controller, '>' controller
// to host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace bcsp_tools {

// Turns frames into trace lines. Keeps what it needs to recognise retransmissions: the
// reliable frames each side has sent and the other side has not acknowledged yet.
class FrameTrace {
 public:
  // `ms` is the time since the trace began; `received` is true for controller-to-host
  // frames; `status` is a BCSP_TAP_* outcome. The frame is header, payload and (received
  // only) CRC. No line ending.
  std::string Line(double ms, bool received, const uint8_t* frame, uint32_t length, int32_t status);

 private:
  struct Outstanding {
    uint8_t seq;
    std::vector<uint8_t> content;  // header bytes 1-2 and the payload: what a resend repeats
  };
  std::deque<Outstanding> unacked_[2];  // [0] host to controller, [1] controller to host
};

// Installs the library's frame tap, printing each line on stdout with its time since
// `start` (a transcript's own start, so both share one time base); Stop removes it.
void StartLineTrace(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
void StopLineTrace();

}  // namespace bcsp_tools
