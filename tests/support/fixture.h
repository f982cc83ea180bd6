// Fixtures for the unit tests: the driver on the platform double, in virtual
// time, with its messages captured.
#ifndef TAVRO_TESTS_SUPPORT_FIXTURE_H
#define TAVRO_TESTS_SUPPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/double_platform.h"
#include "tests/support/harness.h"

namespace tavro::test {

// Starts the double afresh. Buffers that a test's channels still hold on its
// heap are handed back first, so that leak checking sees a clean exit.
void freshDouble();

// Queues the answers on the double, one for each frame written, each with a
// delay and a byte spacing drawn from rng (some beyond the reply timeout), and
// returns every byte they put on the line, in order.
dbl::Bytes queueWithRandomTiming(std::mt19937& rng, const std::vector<dbl::Bytes>& answers);

// The double installed, the log captured and the driver-wide ended flag
// cleared. Tear-down hands back what the test's channels left on the
// double's heap, puts the operating system's platform and standard error
// back, and clears the ended flag for the next suite.
class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Forgets the messages, the platform calls and the frames written so far.
  static void clearTraces();
  // Forgets the traces, and drops what is still on its way to the driver:
  // pending input and queued replies.
  static void clearLine();
};

// A channel cold-started on COM1 with the timeout 100 (reads time out after
// 1000 ms) and the traces of its start cleared; ended at tear-down.
class ChannelTest : public DoubleTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Resets a station through WarmStart, so that transactions go straight to
  // their request; seqIndex is 0x40 afterwards.
  void makeReady(std::uint8_t station);
  static const std::vector<dbl::Bytes>& frames() { return dbl::line().frames; }

  HostChannel ch;
};

}  // namespace tavro::test

#endif
