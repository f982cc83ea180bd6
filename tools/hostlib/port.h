// Port names and what stands in the way of opening a port.
//
// The driver takes a port name of at most 11 characters and maps it to a
// device itself (COM3, ttyUSB0, pts/5, /dev/plc0, NUL; see the README's
// "Port names"). A host may be given longer names and symbolic links, such as
// /dev/serial/by-id/usb-FTDI_... or a udev alias: resolvePort follows them to
// the device they name and gives the driver that device's short name. It is
// called again for every reopen, so that a link that has come to point to
// another device (an adapter plugged in again) is followed.
#ifndef TAVRO_TOOLS_HOSTLIB_PORT_H
#define TAVRO_TOOLS_HOSTLIB_PORT_H

#include <string>
#include <vector>

#include "tools/hostlib/com_names.h"

namespace hostlib {

// The driver's port field: 11 characters and the terminating NUL.
inline constexpr std::size_t kMaxPortName = 11;

struct ResolvedPort {
  std::string given;       // as the user gave it
  std::string driverName;  // for the driver's port field; empty while the device is missing
  std::string device;      // the device it names (Linux: its path; Windows: the name)
  std::string link;        // the link that was followed, when there was one
  bool exists = true;      // the device is there
};

// Resolves a port name. False, with the reason in `error`, when the device
// exists but no name for it fits the driver's field; a missing device is
// not an error here (exists is false: checkPort says why).
bool resolvePort(const std::string& given, ResolvedPort& out, std::string& error);

enum class PortProblem { kNone, kMissing, kBusy, kPermission, kNotSerial, kOther };

// A process that holds a device open (Linux only).
struct PortHolder {
  long pid = 0;
  std::string command;  // its name (comm), when it can be read
};

struct PortCheck {
  PortProblem problem = PortProblem::kNone;
  std::string detail;               // "busy: held by process 1234 (kpxhost)"
  std::string hint;                 // what to do about it; may be empty
  std::vector<PortHolder> holders;  // for kBusy where it can tell
};

// Opens the device as the driver would (and closes it again) to find out
// whether and why it cannot be used: missing, busy and by whom (Linux: from
// /proc/*/fd), not permitted (with a hint about the device's group, e.g.
// dialout), or not a serial line. Nothing is changed on the device.
PortCheck checkPort(const ResolvedPort& port);

// "no such device", "busy", "permission denied", "not a serial line".
const char* problemWord(PortProblem problem);

}  // namespace hostlib

#endif
