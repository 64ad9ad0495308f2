// The line trace on the library's frame tap, printed on stdout.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "bcsp/bcsp.h"
#include "trace.h"

namespace bcsp_tools {

namespace {

// The lock covers both the start time and the trace's memory of outstanding frames.
struct Tracer {
  std::mutex lock;
  FrameTrace trace;
  std::chrono::steady_clock::time_point start;
};

// The tap holds a pointer to this object, so it has to outlive StartLineTrace.
Tracer& TheTracer() {
  static Tracer tracer;
  return tracer;
}

void OnFrame(void* context, int32_t direction, const uint8_t* frame, uint32_t length,
             int32_t status) {
  auto* tracer = static_cast<Tracer*>(context);
  // Held until the line is printed, so times are taken and lines come out in the same order.
  std::lock_guard<std::mutex> guard(tracer->lock);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tracer->start)
          .count();
  const std::string line =
      tracer->trace.Line(ms, direction == BCSP_TAP_RECEIVED, frame, length, status);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

void StartLineTrace(std::chrono::steady_clock::time_point start) {
  Tracer& tracer = TheTracer();
  {
    // The start time is set before the tap goes in, because OnFrame measures from it.
    std::lock_guard<std::mutex> guard(tracer.lock);
    tracer.start = start;
  }
  BcspSetFrameTap(&OnFrame, &tracer);
}

void StopLineTrace() {
  BcspSetFrameTap(nullptr, nullptr);
}

}  // namespace bcsp_tools
