// The driver's result codes, one family per layer, and the one mapping from
// the lower families to what the host sees.
//
//   PortResult   the port primitives (serial/): why a port call failed.
//   ReplyCheck   the reply check (link/): what a reply header or data part is.
//   HostCode     every host function's result, handed to the host as it is.
//
// The numbers of PortResult and HostCode are the ones the log shows ("rc=7",
// "ret val is 2"); they must not change.
#ifndef TAVRO_CORE_CODES_H
#define TAVRO_CORE_CODES_H

#include <cstdint>

namespace tavro {

enum PortResult : int {
  kPortOk = 0,
  kPortOpenFailed = 1,       // ComOpen: no device, or its timeouts not set
  kPortDiscardFailed = 1,    // ComFlush: its last discarding read failed
  kPortShortWrite = 2,       // ComWrite: fewer bytes written than asked
  kPortNoSettings = 4,       // ComOpen: the device's settings cannot be read
  kPortSettingsRefused = 5,  // ComOpen: the new settings cannot be applied
  kPortIoFailed = 7,         // ComClose, ComWrite, ComRead: the call failed (a read: no byte)
};

enum ReplyCheck : std::uint16_t {
  kReplyGood = 0,
  kReplyBad = 1,         // malformed header, not an index, wrong checksum
  kReplyMismatches = 2,  // ninth index mismatch since the last exact match
  kReplyPlcError = 3,    // the station reports an error instead of executing
  kReplyLate = 4,        // the answer to an earlier request: drop it, read on
};

enum HostCode : std::uint16_t {
  kDone = 0,
  kRefused = 1,
  kFailed = 2,
};

// A reply check that failed an attempt, as the host sees it: a header that
// fails the checks is refused, a ninth mismatch fails; a PLC error ends the
// transaction refused.
constexpr HostCode HostCodeOf(ReplyCheck check) {
  return check == kReplyGood ? kDone : check == kReplyMismatches ? kFailed : kRefused;
}

}  // namespace tavro

#endif
