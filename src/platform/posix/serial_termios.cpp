#include "platform/posix/serial_termios.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

namespace bcsp_posix {
namespace {

struct StandardRate {
  uint32_t rate;
  tcflag_t code;
};

// Rates with a classic Bxxx code; anything else goes through BOTHER. Older drivers only
// understand the codes, so a standard rate is never sent as BOTHER.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

constexpr tcflag_t kSizeFlags[] = {CS5, CS6, CS7, CS8};

// termios2 is answered ENOSYS by kernels without it and by emulators such as qemu-user,
// which translate only the classic calls. Those carry the same flags but the rate only as a
// Bxxx code, so the fallback serves the standard rates and refuses a BOTHER rate (EINVAL).
// Either way, the fields both structures have; the speed fields stay zero (from termios,
// RateOf reads the rate from the code in c_cflag).
template <typename From, typename To>
void CopyModes(const From& from, To* to) {
  *to = To{};
  to->c_iflag = from.c_iflag;
  to->c_oflag = from.c_oflag;
  to->c_cflag = from.c_cflag;
  to->c_lflag = from.c_lflag;
  to->c_line = from.c_line;
  static_assert(sizeof(to->c_cc) == sizeof(from.c_cc));
  for (size_t i = 0; i < sizeof(to->c_cc); ++i)
    to->c_cc[i] = from.c_cc[i];
}

int Get(int fd, termios2* t) {
  if (ioctl(fd, TCGETS2, t) == 0) return 0;
  if (errno != ENOSYS) return errno;
  termios classic;
  if (ioctl(fd, TCGETS, &classic) != 0) return errno;
  CopyModes(classic, t);
  return 0;
}
int Put(int fd, const termios2& t) {
  if (ioctl(fd, TCSETS2, &t) == 0) return 0;
  if (errno != ENOSYS) return errno;
  if ((t.c_cflag & CBAUD) == BOTHER) return EINVAL;
  termios classic;
  CopyModes(t, &classic);
  return ioctl(fd, TCSETS, &classic) == 0 ? 0 : errno;
}

uint32_t RateOf(const termios2& t) {
  if (t.c_ospeed != 0) return t.c_ospeed;
  const tcflag_t code = t.c_cflag & CBAUD;
  for (const StandardRate& r : kStandardRates) {
    if (r.code == code) return r.rate;
  }
  return 0;
}

}  // namespace

int TermiosMakeRaw(int fd) {
  termios2 t;
  if (int err = Get(fd, &t)) return err;
  // Software flow control goes: SLIP data carry 0x11 and 0x13 as ordinary bytes, so a line
  // that obeyed XON/XOFF would stall or lose them.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 INPCK | IGNPAR | IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Hardware flow control (CRTSCTS) and HUPCL stay as the device has them: a controller wired
  // for RTS/CTS loses bytes at speed without it, and the line settings keep flow control and
  // the modem lines as read. CLOCAL is set because a controller drives no carrier line.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // Reads wait in poll(). VMIN 1 makes a non-blocking read with nothing there fail with
  // EAGAIN; with 0 it would return 0, which could not be told from a hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return Put(fd, t);
}

int TermiosGet(int fd, SerialLineState* state) {
  termios2 t;
  if (int err = Get(fd, &t)) return err;
  SerialLineState s{};
  s.baudRate = RateOf(t);
  switch (t.c_cflag & CSIZE) {
    case CS5:
      s.byteSize = 5;
      break;
    case CS6:
      s.byteSize = 6;
      break;
    case CS7:
      s.byteSize = 7;
      break;
    default:
      s.byteSize = 8;
      break;
  }
  if (t.c_cflag & PARENB) {
    const bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR) {
      s.parity = odd ? 3 : 4;
    } else {
      s.parity = odd ? 1 : 2;
    }
  }
  if (t.c_cflag & CSTOPB) s.stopBits = 2;
  s.parityCheck = (t.c_iflag & INPCK) ? 1 : 0;
  s.ctsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
  s.xonXoff = (t.c_iflag & (IXON | IXOFF)) ? 1 : 0;
  *state = s;
  return 0;
}

int TermiosSet(int fd, const SerialLineState& s) {
  if (s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2 || s.baudRate == 0) {
    return EINVAL;
  }
  termios2 before;
  if (int err = Get(fd, &before)) return err;
  termios2 t = before;

  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= kSizeFlags[s.byteSize - 5];
  switch (s.parity) {
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    // Stick parity: with CMSPAR the bit is always PARODD's value.
    case 3:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // One and a half stop bits has no flag of its own: CSTOPB, which a 16550-class UART sends
  // as 1.5 stop bits with 5 data bits and as 2 otherwise. The code asked for is reported back.
  if (s.stopBits != 0) t.c_cflag |= CSTOPB;
  if (s.ctsFlow) t.c_cflag |= CRTSCTS;

  // Parity errors are checked (INPCK) and a bad byte arrives as NUL; never silently dropped.
  t.c_iflag &= ~(INPCK | IGNPAR | PARMRK | IXON | IXOFF);
  if (s.parityCheck) t.c_iflag |= INPCK;
  if (s.xonXoff) t.c_iflag |= IXON | IXOFF;

  // Input speed bits left at 0 mean "same as output".
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tcflag_t code = BOTHER;
  for (const StandardRate& r : kStandardRates) {
    if (r.rate == s.baudRate) code = r.code;
  }
  t.c_cflag |= code;
  t.c_ospeed = s.baudRate;
  t.c_ispeed = s.baudRate;
  if (int err = Put(fd, t)) return err;

  // Drivers round a rate they cannot make; beyond 3% the far end would not understand us.
  termios2 now;
  if (int err = Get(fd, &now)) return err;
  const uint64_t actual = RateOf(now);
  const uint64_t wanted = s.baudRate;
  const uint64_t diff = actual > wanted ? actual - wanted : wanted - actual;
  if (diff * 100 > wanted * 3) {
    Put(fd, before);
    return EINVAL;
  }
  return 0;
}

}  // namespace bcsp_posix
