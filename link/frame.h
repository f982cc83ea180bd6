// Station-link frame coding: checksum, stuffing of 0x02 bytes, the request
// index and the assembly of requests in the channel's send buffer.
#ifndef TAVRO_LINK_FRAME_H
#define TAVRO_LINK_FRAME_H

#include <cstddef>
#include <cstdint>

#include "core/channel.h"

namespace tavro {

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kCmdWrite = 0x00;
inline constexpr std::uint8_t kCmdRead = 0x01;
inline constexpr std::uint8_t kCmdReset = 0x1B;
inline constexpr std::uint8_t kReplyMarker = 0x80;
inline constexpr std::uint8_t kResetDone = 0xC0;
inline constexpr std::uint8_t kPlcNeedsReset = 0xC1;
inline constexpr std::size_t kStuffScratch = 52;

// Ones' complement sum with a left rotation per byte; 0x02 becomes 0xFD.
std::uint8_t FrameChecksum(const std::uint8_t* frame, std::uint8_t n);
// The same in pieces: ChecksumFinal(ChecksumAdd(ChecksumAdd(0, a, n), b, m))
// is the checksum of a followed by b (n + m > 0).
std::uint8_t ChecksumAdd(std::uint8_t sum, const std::uint8_t* bytes, std::size_t n);
std::uint8_t ChecksumFinal(std::uint8_t sum);

// Rewrites a run in place with 0x00 inserted after each 0x02 and returns the
// new length. room is the space available from run on; a run whose stuffed
// form would not fit room or the 52-byte scratch area is refused: the result
// is 0 and the run is left untouched.
std::uint8_t StuffStx(std::uint8_t* run, std::uint8_t n, std::size_t room);

// Advances seqIndex one step of the cycle 0x40..0x7F and returns it.
std::uint8_t AdvanceIndex(ChannelState* channel);

// Builds the 7-byte reset request for a station; sets seqIndex to 0x40.
void BuildResetFrame(ChannelState* channel, std::uint8_t station);

// Builds a read (n = 0) or write request with the current seqIndex: header,
// count, address, n data bytes, checksum, stuffing. Returns false, with
// nothing built, if the stuffed frame would not fit the send buffer.
bool AssembleRequest(ChannelState* channel, std::uint8_t stationByte, std::uint8_t command,
                     std::uint8_t count, std::uint16_t address, const std::uint8_t* data,
                     std::uint8_t n);

}  // namespace tavro

#endif
