// The one writer of the serial port (FSM thread).
//
// A device that has gone (a USB adapter unplugged) fails every write until the port closes:
// with a frame every 300 ms to 500 ms that would be a warning line each time. The warning is
// printed for the first failed write of a streak; when the streak ends (a frame is written
// again, or the port closes) one more line gives the number of failed writes, if it was more
// than one.
#include <atomic>

#include "port/port.h"

namespace {

// Failed writes since the last one that succeeded. Touched by the FSM thread, and by the close
// once that thread has ended.
std::atomic<uint32_t> failStreak{0};

void ReportStreakEnd() {
  const uint32_t failed = failStreak.exchange(0);
  if (failed > 1) {
    PlatDebugOutput(L"[QEL BCSP]WARNING : Write UART fail %u times in a row.\r\n", failed);
  }
}

}  // namespace

int WriteUart(const uint8_t* bytes, uint32_t count) {
  if (count == 0) return 1;
  uint32_t done = 0;
  uint32_t zeroWrites = 0;
  for (;;) {
    uint32_t written = 0;
    // The handle is read for every write: the port may be closed while a frame goes out.
    if (!PlatSerialWrite(portState.portHandle.load(), bytes + done, count - done, &written)) {
      const uint32_t error = PlatGetLastError();
      if (failStreak.fetch_add(1) == 0) {
        PlatDebugOutput(L"[QEL BCSP]WARNING : Write UART fail (0x%08x).\r\n", error);
      }
      return 0;
    }
    // A port that keeps accepting nothing gives up; the count is per call, not per stall.
    if (written == 0 && ++zeroWrites > MAX_ZERO_WRITES) return 0;
    if (written >= count - done) {
      if (failStreak.load(std::memory_order_relaxed) != 0) ReportStreakEnd();
      return 1;
    }
    done += written;
  }
}

void EndWriteFailureStreak() {
  ReportStreakEnd();
}
