/*
 * Turns HCI opcodes, event codes and status codes into text for printing. Each lookup is a switch
 * over known values that falls back to a labelled hex number, so an unknown code still gives a
 * non-empty string. No state is kept between calls.
 */
#include "hci.h"

#include <cstdio>

namespace bcsp_tools {

namespace {

std::string Hex(const char* what, unsigned value, int digits) {
  // The longest label used here, "vendor opcode", gives 20 characters with its four digits, plus
  // the terminator; a much longer label would be cut short by snprintf.
  char text[32];
  // The star takes its width from digits, so digits must come before value; 0x5 at width 2 prints
  // as 0x05.
  std::snprintf(text, sizeof text, "%s 0x%0*X", what, digits, value);
  return text;
}

}  // namespace

std::string CommandName(uint16_t opcode) {
  switch (opcode) {
    case OP_SET_EVENT_MASK:
      return "HCI_Set_Event_Mask";
    case OP_RESET:
      return "HCI_Reset";
    case OP_WRITE_LOCAL_NAME:
      return "HCI_Write_Local_Name";
    case OP_READ_LOCAL_NAME:
      return "HCI_Read_Local_Name";
    case OP_READ_SCAN_ENABLE:
      return "HCI_Read_Scan_Enable";
    case OP_WRITE_SCAN_ENABLE:
      return "HCI_Write_Scan_Enable";
    case OP_HOST_BUFFER_SIZE:
      return "HCI_Host_Buffer_Size";
    case OP_READ_LOCAL_VERSION:
      return "HCI_Read_Local_Version_Information";
    case OP_READ_LOCAL_COMMANDS:
      return "HCI_Read_Local_Supported_Commands";
    case OP_READ_LOCAL_FEATURES:
      return "HCI_Read_Local_Supported_Features";
    case OP_READ_BUFFER_SIZE:
      return "HCI_Read_Buffer_Size";
    case OP_READ_BD_ADDR:
      return "HCI_Read_BD_ADDR";
    default:
      break;
  }
  // The top six bits are the OGF, and 0x3F is the vendor group: 0xFC00 >> 10 is 0x3F, giving
  // "vendor opcode 0xFC00".
  if ((opcode >> 10) == 0x3F) return Hex("vendor opcode", opcode, 4);
  return Hex("opcode", opcode, 4);
}

std::string EventName(uint8_t code) {
  switch (code) {
    case EVT_COMMAND_COMPLETE:
      return "Command Complete";
    case EVT_COMMAND_STATUS:
      return "Command Status";
    case EVT_HARDWARE_ERROR:
      return "Hardware Error";
    case EVT_VENDOR:
      return "Vendor Specific";
    default:
      return Hex("event", code, 2);
  }
}

std::string StatusName(uint8_t status) {
  switch (status) {
    case 0x00:
      return "Success";
    case 0x01:
      return "Unknown HCI Command";
    case 0x02:
      return "Unknown Connection Identifier";
    case 0x03:
      return "Hardware Failure";
    case 0x0C:
      return "Command Disallowed";
    case 0x11:
      return "Unsupported Feature or Parameter Value";
    case 0x12:
      return "Invalid HCI Command Parameters";
    case 0x1F:
      return "Unspecified Error";
    default:
      return Hex("status", status, 2);
  }
}

}  // namespace bcsp_tools
