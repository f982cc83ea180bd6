// Which processes have a device open, for the POSIX platform's open: a
// terminal found marked exclusive (TIOCEXCL) is refused only while a process
// that may have marked it still holds it. A process killed before it could
// clear the mark leaves it behind for as long as the terminal exists (a
// pseudo-terminal whose master stays open), and the device would be refused
// for ever. Defined in posix_holders.cpp.
#ifndef TAVRO_PLATFORM_POSIX_HOLDERS_H
#define TAVRO_PLATFORM_POSIX_HOLDERS_H

#include <sys/types.h>

namespace tavro {

// Whether a process other than this one has the character device rdev open
// (the far end of a pseudo-terminal, which holds its master, does not count)
// (Linux: the descriptors listed under /proc; elsewhere it cannot be told).
// Processes that end meanwhile and descriptors that cannot be looked at are
// passed over. True when it cannot be told at all (no process table under
// /proc): the caller then keeps the device refused.
bool posixHeldElsewhere(dev_t rdev);

}  // namespace tavro

#endif
