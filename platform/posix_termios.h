// The POSIX platform's access to a terminal's settings: termios, and on Linux
// termios2, whose BOTHER sets a rate that has no B code.
//
// Building with TAVRO_POSIX_NO_TERMIOS2 defined selects the portable
// tcsetattr() path on Linux too, so that it can be tested there.
// Defined in posix_termios.cpp.
#ifndef TAVRO_PLATFORM_POSIX_TERMIOS_H
#define TAVRO_PLATFORM_POSIX_TERMIOS_H

#include <termios.h>

#include <cstdint>

#include "platform/platform.h"

#if defined(__linux__) && !defined(TAVRO_POSIX_NO_TERMIOS2) &&                               \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__riscv) || defined(__loongarch__)) &&                                          \
    defined(CBAUD) && defined(CBAUDEX) && defined(CIBAUD)
#define TAVRO_TERMIOS2 1
#else
#define TAVRO_TERMIOS2 0
#endif

// Not every system has mark and space parity or hardware flow control: 0
// where it is missing, and a request for it is refused.
#ifndef CMSPAR
#define CMSPAR 0
#endif
#ifndef CRTSCTS
#define CRTSCTS 0
#endif

namespace tavro {

#if TAVRO_TERMIOS2
// The kernel's struct termios2, declared here because the kernel's header
// clashes with the C library's <termios.h>.
struct Tio {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(Tio) == 44, "termios2 layout");
static_assert(VMIN < 19 && VTIME < 19 && VSTART < 19 && VSTOP < 19, "termios2 c_cc");
#else
using Tio = struct termios;
#endif

// Reads and writes a terminal's settings (applied at once); false when the
// system call fails.
bool getTio(int fd, Tio& t);
bool setTio(int fd, const Tio& t);

// The output rate that t holds, in baud; 0 when it is not known.
std::uint32_t tioRate(const Tio& t);
// Puts rate into t for input and output; false when the system cannot
// express it.
bool setTioRate(Tio& t, std::uint32_t rate);

// Raw mode: bytes pass unchanged in both directions, reads never wait in the
// line discipline (the timeouts are ours), modem status lines are ignored.
// The character format and flow control are left as they are.
void makeRaw(Tio& t);

// The termios bits that setCommState must see applied.
inline constexpr tcflag_t kFormatBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

// The rate and character format that termios holds, into s.
void decodeFormat(const Tio& t, CommState& s);

}  // namespace tavro

#endif
