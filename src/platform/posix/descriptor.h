// Descriptors of this backend never take 0, 1 or 2: a process started with a standard stream
// closed would otherwise find its serial device (or an eventfd, or the registry file) where
// its own diagnostics, and everything else it writes to stderr, go.
#pragma once

namespace bcsp_posix {

// Returns `fd` when it is already 3 or above (or negative: a failed open passes through with
// errno as it was). Otherwise moves it to the lowest free descriptor from 3 on, close-on-exec,
// and closes the original; -1 with errno set when that fails.
int KeepAboveStdio(int fd);

}  // namespace bcsp_posix
