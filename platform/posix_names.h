// How the POSIX platform turns a port name into a device path.
//
// Port names come from the host's configuration, written for Windows as often
// as not, so the Windows spellings are understood:
//   "/dev/ttyUSB0"     a name beginning with '/' is a path, used as it stands;
//   "NUL"              exactly these three letters: /dev/null;
//   "COM1", "com12"    COMn with n >= 1 (no leading zero): /dev/ttyS(n-1);
//   "\\.\COM3"         the Win32 device prefix is dropped first;
//   "ttyUSB0", "pts/7" anything else is looked up under /dev/.
// Defined in posix_names.cpp.
#ifndef TAVRO_PLATFORM_POSIX_NAMES_H
#define TAVRO_PLATFORM_POSIX_NAMES_H

#include <cstddef>

namespace tavro {

// Writes the device path for name into path (size bytes, terminator
// included). Returns false, leaving path empty when size allows, for a null
// or empty name and for a path that does not fit.
bool posixDevicePath(const char* name, char* path, std::size_t size);

}  // namespace tavro

#endif
