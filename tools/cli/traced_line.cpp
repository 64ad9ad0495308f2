/*
 * Relays bytes between a line and a socket pair whose other end goes to the emulator, printing a
 * trace line for each frame seen. One thread polls both sides, feeds what it reads to that
 * direction's SLIP decoder, then passes the same bytes on unchanged. Decoding serves only the
 * trace: frames are never rebuilt for sending. Stop wakes the thread through a pipe and joins it
 * before closing descriptors.
 */
#include "traced_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "codec/packet.h"
#include "codec/slip.h"
#include "support/platform.h"
#include "trace.h"

namespace bcsp_tools {

namespace {

// One direction's decoder; the validator prints the trace line (every frame, valid or not)
// and keeps no frame.
struct Direction {
  SlipDecoder decoder{};
  bool received = false;  // controller to host
  FrameTrace* trace = nullptr;
  std::chrono::steady_clock::time_point start;
};

// TraceFrame has no context parameter, so Run sets this around each decode call to tell it the
// direction.
thread_local Direction* current = nullptr;

bool TraceFrame(PacketBuffer* packet, uint32_t* collected) {
  if (packet == nullptr || collected == nullptr || current == nullptr) return false;
  // The check gets a copy of the count, so Line below still receives the full collected length.
  uint32_t count = *collected;
  const RxCheck check = CheckRxPacket(packet, &count);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - current->start)
          .count();
  std::printf(
      "%s\n",
      current->trace->Line(ms, current->received, packet->storage, *collected, check).c_str());
  std::fflush(stdout);
  return false;  // traced; nothing to deliver
}

void Discard(void*, uint16_t, PacketBuffer* packet) {
  PlatFree(packet);
}

// A write may take only part of the bytes, so it loops; on a full non-blocking descriptor it waits
// up to 100 ms for room and tries again.
bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TracedLine::~TracedLine() {
  Stop();
}

bool TracedLine::Start(int line, int* emulatorSide, std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot make the traced line: ") + std::strerror(errno);
    return false;
  }
  line_ = line;
  relay_ = pair[0];
  emulator_ = pair[1];
  *emulatorSide = emulator_;
  // Started last, since Run reads the descriptors set above.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The join comes before the closes, so Run never polls a closed descriptor. Setting each to -1
// makes a second call, such as the destructor's, do nothing.
void TracedLine::Stop() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int* fd : {&relay_, &emulator_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void TracedLine::Run() {
  FrameTrace trace;
  const auto start = std::chrono::steady_clock::now();
  // Each direction needs its own decoder, as a frame may be split across reads. They share one
  // FrameTrace because acknowledgements from one side release the other's frames.
  Direction fromHost{{}, false, &trace, start};
  Direction fromController{{}, true, &trace, start};
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[3] = {{line_, POLLIN, 0}, {relay_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The poll has no timeout, so this pipe is how Stop ends an idle relay.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A pseudo-terminal with no opener reads EIO until the host opens it again.
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
        // The hang-up keeps poll returning at once; the 10 ms pause stops the loop from spinning.
        if (n < 0 && errno == EIO) poll(nullptr, 0, 10);
        continue;
      }
      Direction& d = i == 0 ? fromHost : fromController;
      current = &d;
      SlipDecodeWith(&d.decoder, buffer, static_cast<uint32_t>(n), &Discard, nullptr, &TraceFrame);
      current = nullptr;
      if (!WriteAll(i == 0 ? relay_ : line_, buffer, static_cast<size_t>(n))) return;
    }
  }
  SlipDecoderDiscard(&fromHost.decoder);
  SlipDecoderDiscard(&fromController.decoder);
}

}  // namespace bcsp_tools
