// Test access to the serial device of the Win32 backend.
#pragma once

namespace bcsp_win32 {

// How an open keeps a second opener out (serial.cpp): Probe, the default, tries a second
// open of the device and uses the named object only where the system lets that one in;
// System and NamedObject take one way without asking, so a test under Wine (which lets a
// second opener in) can show what a Windows machine does.
enum class SerialExclusion { Probe, System, NamedObject };
void SetSerialExclusionForTest(SerialExclusion mode);

}  // namespace bcsp_win32
