// Captured debug output and link notices, each stamped with the virtual time.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/common/wide_format.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using sim::detail::Core;

namespace {

// Records debug text and broadcast messages so a test can read them back, each entry stamped with
// the virtual clock. The platform calls append to one shared Captured, and the functions in
// namespace sim return copies of it or empty it, so a caller can go through a result while other
// threads keep adding. Every access to the lists holds the sim mutex.
struct Captured {
  std::vector<sim::DebugLine> lines;
  std::vector<sim::Message> messages;
};

// Guarded by the sim mutex; never destroyed, like the rest of the sim state.
Captured& Capture() {
  static Captured* captured = new Captured;
  return *captured;
}

bool EchoWanted() {
  static const bool echo = std::getenv("BCSP_SIM_ECHO") != nullptr;
  return echo;
}

}  // namespace

void PlatDebugOutput(const wchar_t* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::wstring text = bcsp_platform::FormatWide(format, args);
  va_end(args);
  uint64_t time;
  {
    std::lock_guard<std::mutex> lock(Core().mutex);
    time = Core().now.load();
    Capture().lines.push_back(sim::DebugLine{time, text});
  }
  // Printed after the mutex is released, so a slow standard error does not hold up other sim
  // threads. Echoed lines of two threads can therefore appear in another order than the captured
  // ones.
  if (EchoWanted()) {
    std::fprintf(stderr, "[sim %llu ms] %s", static_cast<unsigned long long>(time),
                 bcsp_platform::WideToUtf8(text).c_str());
  }
}

void PlatBroadcastMessage(uint32_t target, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Capture().messages.push_back(sim::Message{Core().now.load(), target, message, wParam, lParam});
}

namespace sim {

std::vector<DebugLine> DebugLines() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  return Capture().lines;
}

std::vector<std::string> DebugTexts() {
  // DebugLines takes the mutex itself, and std::mutex is not recursive, so it must not be held
  // here.
  std::vector<DebugLine> lines = DebugLines();
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const DebugLine& line : lines)
    texts.push_back(bcsp_platform::WideToUtf8(line.text));
  return texts;
}

void ClearDebugLines() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Capture().lines.clear();
}

std::vector<Message> Messages() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  return Capture().messages;
}

void ClearMessages() {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Capture().messages.clear();
}

}  // namespace sim
