/*
 * Gives tests a platform double in a known state. freshDouble and DoubleTest's tear-down free the
 * blocks that channels left listed on the double's line. queueWithRandomTiming queues replies with
 * random timing and returns the bytes they carry. DoubleTest installs the double and captures the
 * log. ChannelTest builds on it with a cold-started channel whose start-up traces are already
 * cleared, so each test sees only its own traces.
 */
#include "tests/support/fixture.h"

#include <cstdlib>

#include "driver/kpx.h"
#include "tests/support/station_frames.h"

namespace tavro::test {
namespace {

void releaseLeftoverBlocks() {
  // The listed blocks are handed to std::free, so they must come from the C allocator. Clearing
  // the list afterwards means a second call frees nothing twice.
  for (void* block : dbl::line().liveBlocks) std::free(block);
  dbl::line().liveBlocks.clear();
}

}  // namespace

void freshDouble() {
  releaseLeftoverBlocks();
  dbl::installDouble();
}

dbl::Bytes queueWithRandomTiming(std::mt19937& rng, const std::vector<dbl::Bytes>& answers) {
  // Both tables are indexed by rng() % 6, and three of their six entries are 0. For example, a
  // draw of 10 gives index 4: a 900 ms delay, or 300000 µs between bytes.
  static const std::uint32_t delays[] = {0, 0, 0, 3, 900, 1100};
  static const std::uint32_t spacing[] = {0, 0, 0, 1000, 300000, 1100000};
  dbl::Bytes stream;
  for (const dbl::Bytes& a : answers) {
    const std::uint32_t delayMs = delays[rng() % 6];
    const std::uint32_t perByteUs = spacing[rng() % 6];
    // Replies are queued in the order of answers, so the returned stream is simply their bytes
    // joined in that order.
    dbl::line().replies.push_back({a, delayMs, perByteUs});
    stream.insert(stream.end(), a.begin(), a.end());
  }
  return stream;
}

void DoubleTest::SetUp() {
  dbl::installDouble();
  captureLog();
  endedFlag = 0;
}

void DoubleTest::TearDown() {
  releaseLog();
  releaseLeftoverBlocks();
  dbl::uninstallDouble();
  endedFlag = 0;
}

void DoubleTest::clearTraces() {
  logged().clear();
  dbl::line().calls.clear();
  dbl::line().frames.clear();
}

void DoubleTest::clearLine() {
  dbl::line().input.clear();
  dbl::line().replies.clear();
  clearTraces();
}

void ChannelTest::SetUp() {
  DoubleTest::SetUp();
  // ASSERT_EQ in SetUp stops the test when the cold start fails. The traces are cleared afterwards
  // so that the start's own calls and frames don't show up in the test.
  ASSERT_EQ(ch.coldStart("COM1", 100), 0);
  clearTraces();
}

void ChannelTest::TearDown() {
  // The channel is ended while the double is still installed, before the base tear-down removes
  // it.
  ch.call(kpxEndKpx);
  DoubleTest::TearDown();
}

void ChannelTest::makeReady(std::uint8_t station) {
  // The confirmation is queued before WarmStart is called, so it is already waiting when the
  // driver looks for the station's answer.
  dbl::line().reply(kResetConfirmed);
  std::uint8_t record = station;
  ASSERT_EQ(ch.call(kpxWarmStart, &record), 0);
  clearTraces();
}

}  // namespace tavro::test
