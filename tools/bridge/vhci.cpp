/*
 * Creates a controller on a virtual HCI device with one two-byte write, then gathers bytes until
 * the four-byte answer is in hand or the deadline passes. The answer must echo the request before
 * its index is handed out, and bytes beyond it go back to the caller.
 */
#include "vhci.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace bcsp_bridge {

bool VhciCreateController(int fd, uint8_t opcode, int timeoutMs, uint16_t* index,
                          std::vector<uint8_t>* rest, std::string* error) {
  const uint8_t request[2] = {VHCI_PACKET, opcode};
  if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
    *error = std::string("cannot write the create-controller request: ") + std::strerror(errno);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> answer;
  std::vector<uint8_t> buffer(VHCI_READ_BUFFER);
  while (answer.size() < 4) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This test comes before poll because poll takes a negative timeout as no timeout at all; a
    // remainder under one millisecond is cut to 0 and also ends the wait.
    if (left.count() <= 0) {
      *error =
          "no answer to the create-controller request within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    pollfd in{fd, POLLIN, 0};
    int ready = poll(&in, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      *error = n == 0 ? "the device closed during the handshake"
                      : std::string("read failed during the handshake: ") + std::strerror(errno);
      return false;
    }
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + n);
  }
  if (answer[0] != VHCI_PACKET || answer[1] != opcode) {
    char text[96];
    std::snprintf(text, sizeof text, "unexpected answer %02X %02X to the create-controller request",
                  answer[0], answer[1]);
    *error = text;
    return false;
  }
  *index = static_cast<uint16_t>(answer[2] | (answer[3] << 8));
  // With FF 00 05 01 04 read, the index is 0x0105 and rest becomes the single byte 04.
  rest->assign(answer.begin() + 4, answer.end());
  return true;
}

}  // namespace bcsp_bridge
