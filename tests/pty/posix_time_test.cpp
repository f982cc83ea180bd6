// The POSIX platform's deadline arithmetic on a virtual clock: the test sets
// the time, nothing waits.
#include "platform/posix_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "platform/platform.h"

namespace {

using tavro::kNever;
using tavro::msToNs;
using tavro::nowNs;
using tavro::pollMsUntil;

// The installed clock returns this unchanged, so each case sets the time by assigning it before
// the call under test.
std::uint64_t virtualNs = 0;

std::uint64_t virtualClock() {
  return virtualNs;
}

class PosixTime : public ::testing::Test {
 protected:
  void SetUp() override {
    virtualNs = 5'000'000'000u;
    tavro::setMonotonicClock(virtualClock);
  }
  // Null restores the system clock, so tests outside this fixture never see the virtual one.
  void TearDown() override { tavro::setMonotonicClock(nullptr); }
};

TEST_F(PosixTime, PollTimeoutRoundsUpToTheDeadline) {
  struct Case {
    const char* what;
    std::uint64_t nowNs;
    std::uint64_t deadlineNs;
    int ms;
  };
  constexpr std::uint64_t kMs = 1'000'000;
  const std::uint64_t t = 7'000'000'000u;
  // The wait rounds up to whole milliseconds, so 1 ms and 1 ns left gives 2, not 1. kNever gives
  // -1, even with the clock one below it. At or past the deadline gives 0. Anything over INT_MAX
  // ms, the most an int timeout holds, clamps to INT_MAX.
  const Case cases[] = {
      {"no deadline", t, kNever, -1},
      {"no deadline, clock at its end", kNever - 1, kNever, -1},
      {"at the deadline", t, t, 0},
      {"past the deadline", t + 1, t, 0},
      {"long past the deadline", t + 3600 * 1000 * kMs, t, 0},
      {"1 ns left", t - 1, t, 1},
      {"just under 1 ms left", t - (kMs - 1), t, 1},
      {"exactly 1 ms left", t - kMs, t, 1},
      {"1 ms and 1 ns left", t - kMs - 1, t, 2},
      {"exactly 500 ms left", t - 500 * kMs, t, 500},
      {"the longest poll", 0, std::uint64_t{INT_MAX} * kMs, INT_MAX},
      {"longer than a poll can wait", 0, (std::uint64_t{INT_MAX} + 1) * kMs, INT_MAX},
      {"the longest read timeout", t, t + msToNs(0xFFFFFFFFu), INT_MAX},
  };
  for (const Case& c : cases) {
    virtualNs = c.nowNs;
    EXPECT_EQ(pollMsUntil(c.deadlineNs), c.ms) << c.what;
  }
}

// A deadline taken once, as a read or write takes it, then polled against
// while the clock moves: every poll ends at the deadline or after it, never
// before, and the last one is 0.
TEST_F(PosixTime, DeadlineFromMillisecondsShrinksWithTheClock) {
  EXPECT_EQ(msToNs(0), 0u);
  EXPECT_EQ(msToNs(1), 1'000'000u);
  EXPECT_EQ(msToNs(0xFFFFFFFFu), 4'294'967'295'000'000u);

  const std::uint64_t deadline = nowNs() + msToNs(50);
  EXPECT_EQ(pollMsUntil(deadline), 50);
  struct Step {
    std::uint64_t advanceNs;
    int ms;
  };
  // Traced from the deadline 50 ms ahead: +1 ns leaves 49.999999 ms (50), 20.5 ms elapsed leaves
  // 29.5 (30), 21 elapsed leaves 29 (29), 1 ns short leaves 1 ns (1), then at and past it 0.
  const Step steps[] = {{1, 50},         {20'499'999, 30}, {500'000, 29},
                        {28'999'999, 1}, {1, 0},           {1'000'000, 0}};
  for (const Step& s : steps) {
    virtualNs += s.advanceNs;
    const int ms = pollMsUntil(deadline);
    EXPECT_EQ(ms, s.ms) << "at " << virtualNs;
    // Waiting the returned milliseconds from now must reach the deadline, which is why rounding is
    // upward.
    EXPECT_GE(virtualNs + msToNs(static_cast<std::uint64_t>(ms)), deadline)
        << "a poll would return before the deadline";
  }
}

// The table's millisecond tick reads the same clock, and wraps as a Win32
// tick does.
TEST_F(PosixTime, TickFollowsTheClock) {
  struct Case {
    std::uint64_t nowNs;
    std::uint32_t tick;
  };
  // The tick is the nanoseconds divided by 1'000'000, truncated to 32 bits. 1'234'999'999 ns gives
  // 1234, and 2^32 ms plus 5 ms wraps to 5.
  const Case cases[] = {
      {0, 0},
      {999'999, 0},
      {1'000'000, 1},
      {1'234'999'999, 1234},
      {(std::uint64_t{1} << 32) * 1'000'000 + 5'000'000, 5},
  };
  for (const Case& c : cases) {
    virtualNs = c.nowNs;
    EXPECT_EQ(nowNs(), c.nowNs);
    EXPECT_EQ(tavro::kNativePlatform.tickMs(), c.tick) << "at " << c.nowNs << " ns";
  }
}

// The virtual time is zeroed first, so a zero reading would show the virtual clock still in use.
TEST_F(PosixTime, NullPutsTheSystemClockBack) {
  virtualNs = 0;
  tavro::setMonotonicClock(nullptr);
  const std::uint64_t a = nowNs();
  const std::uint64_t b = nowNs();
  EXPECT_NE(a, 0u);
  EXPECT_GE(b, a);
}

TEST(PosixByteTime, CountsStartDataParityAndStopBits) {
  struct Case {
    const char* what;
    std::uint32_t baud;
    std::uint8_t byteSize;
    std::uint8_t parity;
    std::uint8_t stopBits;
    std::uint64_t ns;
  };
  // Time per byte is bits * 1e9 / baud, truncated. Bits are 1 start plus data plus 1 when parity
  // is nonzero plus stop bits: 1 for 0, else 2. Example: 19200 8E2 has 12 bits, and 12e9 / 19200 =
  // 625'000.
  const Case cases[] = {
      {"9600 8N1: 10 bits", 9600, 8, 0, 0, 1'041'666},
      {"115200 8N1", 115200, 8, 0, 0, 86'805},
      {"9600 7E1: 10 bits", 9600, 7, 2, 0, 1'041'666},
      {"19200 8E2: 12 bits", 19200, 8, 2, 2, 625'000},
      {"300 8O1.5, counted as two stop bits", 300, 8, 1, 1, 40'000'000},
      {"300 5N1: 7 bits", 300, 5, 0, 0, 23'333'333},
      {"no data bits given: 8", 9600, 0, 0, 0, 1'041'666},
      {"no rate: unknown", 0, 8, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Value-initialised, so fields the case leaves unset are zero.
    tavro::CommState s{};
    s.baudRate = c.baud;
    s.byteSize = c.byteSize;
    s.parity = c.parity;
    s.stopBits = c.stopBits;
    EXPECT_EQ(tavro::byteTimeNs(s), c.ns) << c.what;
  }
}

}  // namespace
