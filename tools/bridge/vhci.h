// The kernel's virtual HCI device (/dev/vhci): the create-controller handshake.
//
// After open, the user writes the vendor packet type 0xFF and the controller-type opcode
// within a second (otherwise the kernel creates a default controller by itself) and reads the
// answer 0xFF, the opcode, the new controller's index (16 bits, low byte first). From then on
// every write() carries one whole H4 packet and every read() returns one, so reads use a
// buffer of at least the largest HCI frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bcsp_bridge {

constexpr uint8_t VHCI_PACKET = 0xFF;
constexpr uint8_t VHCI_PRIMARY = 0x00;  // a BR/EDR controller
// Comfortably above the largest HCI frame (an ACL packet of 65535 bytes and its header).
constexpr size_t VHCI_READ_BUFFER = 65540;

// Runs the handshake on `fd` (blocking or not). True with `index` set; false with `error` set
// when the write fails or no well-formed answer comes within `timeoutMs`. Bytes read past the
// answer (a stream stand-in for the device may run them together) go to `rest`.
bool VhciCreateController(int fd, uint8_t opcode, int timeoutMs, uint16_t* index,
                          std::vector<uint8_t>* rest, std::string* error);

}  // namespace bcsp_bridge
