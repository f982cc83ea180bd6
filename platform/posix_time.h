// Time for the POSIX platform: the monotonic clock on which its reads,
// writes and drains measure their deadlines, in nanoseconds, and the
// arithmetic between those deadlines, poll() and the line's byte rate.
//
// The clock can be replaced, so that the arithmetic is tested on a virtual
// clock that moves only when the test moves it.
// Defined in posix_time.cpp.
#ifndef TAVRO_PLATFORM_POSIX_TIME_H
#define TAVRO_PLATFORM_POSIX_TIME_H

#include <cstdint>

#include "platform/platform.h"

namespace tavro {

// A deadline that never comes: the wait has no end of its own.
inline constexpr std::uint64_t kNever = ~std::uint64_t{0};

// Nanoseconds on the clock in use (CLOCK_MONOTONIC unless replaced); only
// differences are meaningful.
std::uint64_t nowNs();

// Puts clock in the place of CLOCK_MONOTONIC; null puts CLOCK_MONOTONIC back.
// Not while a read, write or drain is under way.
using MonotonicClock = std::uint64_t (*)();
void setMonotonicClock(MonotonicClock clock);

// poll() timeout until the given instant, rounded up so that a poll never
// returns just before it; -1 for kNever.
int pollMsUntil(std::uint64_t deadlineNs);

std::uint64_t msToNs(std::uint64_t ms);

// The time one character takes on the line with the given settings (start
// bit, data bits, parity, stop bits), or 0 when no rate is known.
std::uint64_t byteTimeNs(const CommState& s);

}  // namespace tavro

#endif
