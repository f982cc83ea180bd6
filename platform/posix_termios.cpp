// A terminal's settings through termios or termios2 (see posix_termios.h).
#if !defined(_WIN32)

#include "platform/posix_termios.h"

#include <sys/ioctl.h>

namespace tavro {

namespace {

// Pairs a line rate in baud with the speed_t code that termios stores for it.
struct RateCode {
  std::uint32_t rate;
  speed_t code;
};

// Rates above 38400 appear only where the system defines their B constant. setTioRate looks up by
// rate and tioRate by code, each scanning the whole table.
const RateCode kRates[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

#if TAVRO_TERMIOS2
// ioctl request codes that read and write a whole Tio; their size is taken from Tio, so the struct
// must keep the kernel's layout.
const unsigned long kTcGets2 = _IOR('T', 0x2A, Tio);
const unsigned long kTcSets2 = _IOW('T', 0x2B, Tio);
// The rate is in c_ispeed/c_ospeed rather than a B constant.
const tcflag_t kBother = CBAUDEX;
#endif

}  // namespace

#if TAVRO_TERMIOS2
bool getTio(int fd, Tio& t) {
  return ioctl(fd, kTcGets2, &t) == 0;
}
bool setTio(int fd, const Tio& t) {
  return ioctl(fd, kTcSets2, &t) == 0;
}
std::uint32_t tioRate(const Tio& t) {
  return t.c_ospeed;
}

// Always succeeds. For example, 9600 sets B9600 and 9600 in both speed fields, while 250000, which
// is absent from the table, sets kBother with 250000 in both.
bool setTioRate(Tio& t, std::uint32_t rate) {
  // A standard rate keeps its B code, which every other program reads; any
  // other goes as a number. Input speed bits 0: the input runs at the
  // output rate.
  tcflag_t code = kBother;
  for (const RateCode& r : kRates)
    if (r.rate == rate) code = r.code;
  // Clearing CIBAUD leaves the input speed bits at 0, and clearing CBAUD removes the previous code
  // before the new one is ORed in.
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= code;
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  return true;
}
#else
bool getTio(int fd, Tio& t) {
  return tcgetattr(fd, &t) == 0;
}
bool setTio(int fd, const Tio& t) {
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Maps the stored code back to baud, so B115200 gives 115200.
std::uint32_t tioRate(const Tio& t) {
  const speed_t code = cfgetospeed(&t);
  for (const RateCode& r : kRates)
    if (r.code == code) return r.rate;
#if B9600 == 9600
  // Where the codes are the rates themselves (the BSDs), any rate is a code.
  return static_cast<std::uint32_t>(code);
#else
  return 0;
#endif
}

// On a system whose codes are not the rates themselves, a rate missing from the table returns
// false and leaves t unchanged.
bool setTioRate(Tio& t, std::uint32_t rate) {
  speed_t code = 0;
  bool found = false;
  for (const RateCode& r : kRates)
    if (r.rate == rate) {
      code = r.code;
      found = true;
    }
#if B9600 == 9600
  if (!found) {
    code = static_cast<speed_t>(rate);
    found = true;
  }
#endif
  // The input speed is set first. If cfsetispeed fails, cfsetospeed is not called.
  return found && cfsetispeed(&t, code) == 0 && cfsetospeed(&t, code) == 0;
}
#endif

void makeRaw(Tio& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXANY);
#ifdef IUCLC
  t.c_iflag &= ~IUCLC;
#endif
#ifdef IMAXBEL
  t.c_iflag &= ~IMAXBEL;
#endif
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CLOCAL makes the line ignore modem status lines, and CREAD turns the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME at 0, a read returns at once with whatever has arrived, possibly nothing.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

void decodeFormat(const Tio& t, CommState& s) {
  s.baudRate = tioRate(t);
  // Any CSIZE value other than CS5, CS6 or CS7 is reported as 8 data bits.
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
  // Parity codes are 0 for none, 1 for odd and 2 for even. With CMSPAR set, PARODD gives 3 and its
  // absence gives 4. Where CMSPAR is defined as 0, that branch is never taken.
  if (!(t.c_cflag & PARENB))
    s.parity = 0;
  else if (CMSPAR && (t.c_cflag & CMSPAR))
    s.parity = (t.c_cflag & PARODD) ? 3 : 4;
  else
    s.parity = (t.c_cflag & PARODD) ? 1 : 2;
  // 0 stands for one stop bit.
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
}

}  // namespace tavro

#endif
