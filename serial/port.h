// Serial port primitives and the channel-level port operations.
//
// The primitives take the handle first, log nothing and report a PortResult
// (core/codes.h).
#ifndef TAVRO_SERIAL_PORT_H
#define TAVRO_SERIAL_PORT_H

#include <cstdint>

#include "core/channel.h"
#include "core/codes.h"
#include "platform/platform.h"

namespace tavro {

inline constexpr std::uint32_t kOpenReadTimeoutMs = 1000;
inline constexpr std::uint32_t kQueueSize = 1200;
// A write may take this long beyond the line time of its bytes.
inline constexpr std::uint32_t kWriteTimeoutMs = 1000;

// Microseconds one character takes on the line (start bit, data bits,
// parity, stop bits; one and a half stop bits counted as two), rounded up;
// 0 for a rate of 0.
std::uint32_t CharTimeUs(const LineSettings& params);
// Milliseconds that bytes characters take on the line, rounded up.
std::uint32_t LineTimeMs(const LineSettings& params, std::uint32_t bytes);

// Sets the DTR and RTS modes of a DCB from a line-control selection.
void ApplyLineControl(CommState& dcb, std::uint16_t comFlags);

int ComOpen(const char* name, const LineSettings& params, std::uint16_t comFlags, PortHandle* out);
int ComClose(PortHandle handle);
// Sets the total read timeout to t x 10 ms; returns the previous one in units
// of 10 ms, 0 on failure.
std::uint32_t ComSetTimeout(PortHandle handle, std::uint32_t t);
// The same in milliseconds: returns the previous timeout in ms, 0 on failure.
// Nothing is written when the timeout is already in force.
std::uint32_t ComSetReadTimeoutMs(PortHandle handle, std::uint32_t ms);
int ComFlush(PortHandle handle);
int ComWrite(PortHandle handle, const std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t* written);
int ComRead(PortHandle handle, std::uint8_t* buffer, std::uint16_t count, std::uint32_t* got);

// Opens the channel's port; returns the handle (also stored in the channel)
// or 0.
PortHandle OpenCom(ChannelState* channel);
// Applies the channel's reply timeout to its freshly opened port. A timeout
// of 0 (or one whose tenfold wraps to 0 ms) would make reads wait without
// limit, so the port then keeps the 1000 ms that opening set.
void ApplyReplyTimeout(ChannelState* channel);

// Closes the channel's port: kPortOk with handle 0 afterwards (also when
// no port was open), or kPortIoFailed with the handle kept.
int ClosePort(ChannelState* channel);

}  // namespace tavro

#endif
