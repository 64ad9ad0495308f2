/*
 * Lifts a descriptor of 0 to 2 past standard error by duplicating, then closing it.
 */
#include "platform/posix/descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace bcsp_posix {

int KeepAboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close() may overwrite the errno of a failed fcntl().
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

}  // namespace bcsp_posix
