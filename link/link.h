// Frame transmission and reception, reply checking and station reset.
#ifndef TAVRO_LINK_LINK_H
#define TAVRO_LINK_LINK_H

#include <cstdint>

#include "driver/channel.h"
#include "host/records.h"

namespace tavro {

inline constexpr std::uint8_t kFixedMode = 0x00;
inline constexpr std::uint8_t kStuffedMode = 0xFF;
inline constexpr std::uint32_t kRtsHoldMs = 15;
// Slack on top of computed line times: timer granularity, a USB adapter's
// latency, a station that pauses between bytes.
inline constexpr std::uint32_t kLineMarginMs = 20;
// At most this many late replies are dropped while an attempt waits for its
// own answer: only so many earlier requests can still be answered late.
inline constexpr int kMaxLateReplies = 8;

// The reply timeout in force on the channel's open port, in ms.
std::uint32_t ReplyTimeoutMs(const ChannelState* channel);

std::uint16_t Send(ChannelState* channel);
void WaitIfg(ChannelState* channel);
// Fixed mode reads rxLen bytes in one port read under the reply timeout.
// Stuffed mode reads a reply's data part of rxLen unstuffed bytes; the whole
// part must be in by one deadline: the reply timeout plus the line time of
// the announced bytes (all of them stuffed) from its start.
std::uint16_t ReceiveRaw(DriverRequest* request, std::uint8_t mode);
std::uint16_t Receive(DriverRequest* request, std::uint8_t mode);
// Receive in fixed mode, ended at the latest at the tick deadlineMs.
std::uint16_t ReceiveBy(DriverRequest* request, std::uint32_t deadlineMs);
// Reads and throws away the data part of a reply (n unstuffed bytes) under
// the same deadline as a stuffed reception. Returns 0, or 2 when it did not
// come whole in time.
std::uint16_t DropReplyData(ChannelState* channel, std::uint16_t n);
// Marks the channel's line as possibly still carrying an answer to an
// exchange that ended without it: the next Send first discards what comes
// within one reply timeout from now.
void ExpectLateInput(ChannelState* channel);

// CheckReply's codes.
enum : std::uint16_t {
  kReplyGood = 0,
  kReplyBad = 1,            // malformed header, not an index, wrong checksum
  kReplyMismatches = 2,     // ninth index mismatch since the last exact match
  kReplyPlcError = 3,       // the station reports an error instead of executing
  kReplyLate = 4,           // the answer to an earlier request: drop it, read on
};

// phase 0: judge the reply header in rxBuf and start the reply's checksum.
// Any other phase: the data part of that many bytes is in rxBuf; verify its
// checksum as the channel's setting asks.
std::uint16_t CheckReply(DriverRequest* request, std::uint16_t phase);

std::uint16_t ResetSlave(DriverRequest* request, std::uint8_t station);
std::uint16_t WarmStart(DriverRequest* request);  // function 2

}  // namespace tavro

#endif
