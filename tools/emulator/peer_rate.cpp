// termios2 (<asm/termbits.h>) reports arbitrary rates; it cannot share a translation unit
// with <termios.h>.
#include "peer_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace bcsp_tools {

uint32_t PeerLineRate(int fd) {
  struct termios2 t {};
  if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace bcsp_tools
