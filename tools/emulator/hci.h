// HCI vocabulary shared by the controller emulator and the command-line program: opcodes,
// event codes and status codes. Their names are the program's (hci_decode.h, from tables).
#pragma once

#include <cstdint>

namespace bcsp_tools {

// HCI packet-type indicators (the byte in front of every host packet).
constexpr uint8_t HCI_TYPE_COMMAND = 1;
constexpr uint8_t HCI_TYPE_ACL = 2;
constexpr uint8_t HCI_TYPE_SCO = 3;
constexpr uint8_t HCI_TYPE_EVENT = 4;

// Opcodes (OGF << 10 | OCF).
constexpr uint16_t OP_SET_EVENT_MASK = 0x0C01;
constexpr uint16_t OP_RESET = 0x0C03;
constexpr uint16_t OP_WRITE_LOCAL_NAME = 0x0C13;
constexpr uint16_t OP_READ_LOCAL_NAME = 0x0C14;
constexpr uint16_t OP_READ_SCAN_ENABLE = 0x0C19;
constexpr uint16_t OP_WRITE_SCAN_ENABLE = 0x0C1A;
constexpr uint16_t OP_HOST_BUFFER_SIZE = 0x0C33;
constexpr uint16_t OP_READ_LOCAL_VERSION = 0x1001;
constexpr uint16_t OP_READ_LOCAL_COMMANDS = 0x1002;
constexpr uint16_t OP_READ_LOCAL_FEATURES = 0x1003;
constexpr uint16_t OP_READ_BUFFER_SIZE = 0x1005;
constexpr uint16_t OP_READ_BD_ADDR = 0x1009;

// Event codes.
constexpr uint8_t EVT_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t EVT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVT_HARDWARE_ERROR = 0x10;
constexpr uint8_t EVT_VENDOR = 0xFF;

// Status codes the emulator produces.
constexpr uint8_t STATUS_SUCCESS = 0x00;
constexpr uint8_t STATUS_UNKNOWN_COMMAND = 0x01;
constexpr uint8_t STATUS_INVALID_PARAMETERS = 0x12;

}  // namespace bcsp_tools
