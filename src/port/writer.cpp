// The one writer of the serial port (FSM thread).
#include "port/port.h"

int WriteUart(const uint8_t* bytes, uint32_t count) {
  if (count == 0) return 1;
  uint32_t done = 0;
  uint32_t zeroWrites = 0;
  for (;;) {
    uint32_t written = 0;
    // The handle is read for every write: the port may be closed while a frame goes out.
    if (!PlatSerialWrite(portState.portHandle.load(), bytes + done, count - done, &written)) {
      const uint32_t error = PlatGetLastError();
      PlatDebugOutput(L"[QEL BCSP]WARNING : Write UART fail (0x%08x).\r\n", error);
      return 0;
    }
    // A port that keeps accepting nothing gives up; the count is per call, not per stall.
    if (written == 0 && ++zeroWrites > MAX_ZERO_WRITES) return 0;
    if (written >= count - done) return 1;
    done += written;
  }
}
