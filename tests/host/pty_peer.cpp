// The controller's side of a pseudo-terminal for the C host program: a cooperating WirePeer
// on the master that also answers HCI_Read_Local_Version_Information. Runs the program on
// the slave and checks what it wrote.
// Usage: pty_peer HOST_PROGRAM. Exit code 0 when the program succeeded and the controller
// saw and answered its command and received the HCI reset of the close.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/wire_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(30);

const std::vector<uint8_t> kReadVersion = {0x01, 0x10, 0x00};
const std::vector<uint8_t> kReset = {0x03, 0x0C, 0x00};
// Command Complete for Read_Local_Version_Information, status 0.
const std::vector<uint8_t> kVersionEvent = {0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x06,
                                            0x00, 0x00, 0x06, 0x0A, 0x00, 0x00, 0x00};

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      poll(nullptr, 0, 1);
    }
  }
  return true;
}

bool SawCommand(const testkit::WirePeer& peer, const std::vector<uint8_t>& payload) {
  for (const testkit::Frame& f : peer.DataFrames()) {
    if (f.channel == 5 && f.reliable && f.payload == payload) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pty_peer HOST_PROGRAM\n");
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pty_peer: pseudo-terminal");
    return 2;
  }
  const std::string slave = ptsname(master);
  // Held open so that the master does not hang up between the program's close and its exit.
  const int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  const auto start = Clock::now();
  auto nowMs = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  testkit::WirePeer peer([master](const std::vector<uint8_t>& bytes) { WriteAll(master, bytes); });
  peer.Cooperate();

  const pid_t child = fork();
  if (child == 0) {
    close(master);
    close(keep);
    execl(argv[1], argv[1], slave.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) {
    std::perror("pty_peer: fork");
    return 2;
  }

  bool answered = false;
  int status = 0;
  bool exited = false;
  while (!exited && Clock::now() - start < kLimit) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN) != 0) {
      uint8_t buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) peer.OnLineBytes(buffer, static_cast<size_t>(n), nowMs());
    }
    if (!answered && SawCommand(peer, kReadVersion)) {
      peer.SendReliableNext(5, kVersionEvent);
      answered = true;
    }
    exited = waitpid(child, &status, WNOHANG) == child;
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    std::fprintf(stderr, "pty_peer: the host program did not finish in time\n");
    return 1;
  }
  // Whatever the program wrote before closing is still in the master's buffer.
  uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) {
    peer.OnLineBytes(buffer, static_cast<size_t>(n), nowMs());
  }
  close(keep);
  close(master);

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  // The close hands a real HCI_Reset to the link engine before it stops; the window has room
  // here (every command was acknowledged), so the controller must see it.
  const bool sawReset = SawCommand(peer, kReset);
  std::printf("pty_peer: host exit %d, command %s, reset at close %s\n", code,
              answered ? "answered" : "not seen", sawReset ? "seen" : "not seen");
  return code == 0 && answered && sawReset ? 0 : 1;
}
