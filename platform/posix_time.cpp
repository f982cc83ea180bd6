// Time for the POSIX platform (see posix_time.h).
#if !defined(_WIN32)

#include "platform/posix_time.h"

#include <time.h>

#include <climits>

namespace tavro {

namespace {

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The clock that nowNs and pollMsUntil read; setMonotonicClock swaps it.
MonotonicClock clockInUse = monotonicNs;

}  // namespace

std::uint64_t nowNs() {
  return clockInUse();
}

void setMonotonicClock(MonotonicClock clock) {
  clockInUse = clock ? clock : monotonicNs;
}

int pollMsUntil(std::uint64_t deadlineNs) {
  if (deadlineNs == kNever) return -1;
  const std::uint64_t now = nowNs();
  if (now >= deadlineNs) return 0;
  // Rounds up. For example, 1500000 ns left becomes 2 ms, and larger values are clamped to
  // INT_MAX.
  const std::uint64_t ms = (deadlineNs - now + 999999u) / 1000000u;
  return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

std::uint64_t msToNs(std::uint64_t ms) {
  return ms * 1000000u;
}

std::uint64_t byteTimeNs(const CommState& s) {
  if (s.baudRate == 0) return 0;
  // Counts the start bit, data bits, parity and stop bits, with a byteSize of 0 treated as 8. At
  // 9600 baud with 8N1 this is 10 bits, giving 1041666 ns.
  const unsigned bits =
      1u + (s.byteSize ? s.byteSize : 8u) + (s.parity ? 1u : 0u) + (s.stopBits ? 2u : 1u);
  return std::uint64_t{bits} * 1000000000u / s.baudRate;
}

}  // namespace tavro

#endif
