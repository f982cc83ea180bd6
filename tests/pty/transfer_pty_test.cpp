// Whole transactions over a real pseudo-terminal: the driver, with the
// operating system's platform, on the slave side opened by name through
// KpxMain; plcsim's stations on the master side (tests/support/sim_line.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "sim_core.h"
#include "tests/pty/pty_support.h"
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"
#include "tests/support/station_frames.h"

namespace tavro {
namespace {

using test::Bytes;
using test::LineEvent;

class TransferPty : public test::NativeDriverTest {
 protected:
  void SetUp() override {
    NativeDriverTest::SetUp();
    // The driver looks for its initialisation file in the current
    // directory: an empty one of our own keeps the defaults.
    enterScratchDirectory();
  }
  void TearDown() override {
    if (ch_.request.channelState != nullptr && ch_.state.txBuf != nullptr) ch_.call(kpxEndKpx);
    NativeDriverTest::TearDown();
  }

  // Serves the line with one simulator of this configuration.
  void serve(const plcsim::SimConfig& config) {
    std::string error;
    ASSERT_TRUE(line_.Start(std::make_unique<plcsim::Simulator>(config), error)) << error;
    ASSERT_LE(line_.portName().size(), 11u)
        << "a name too long for a port name: " << line_.portName();
  }

  // What the stations received since the last look, once the line is quiet.
  std::vector<LineEvent> received() {
    std::vector<LineEvent> seen;
    EXPECT_TRUE(line_.Quiesce(2000));
    line_.TakeEvents(seen);
    return seen;
  }

  test::SimLine line_;
  test::HostChannel ch_;
};

TEST_F(TransferPty, ResetReadBitWriteAndBlockReadThroughKpxMain) {
  const auto started = std::chrono::steady_clock::now();
  plcsim::SimConfig config;
  config.stations.set(1);
  ASSERT_NO_FATAL_FAILURE(serve(config));
  // Words 0x10.. (bytes 0x20..) with 0x02 bytes that travel stuffed.
  const Bytes words = {0x02, 0x34, 0x00, 0x02, 0x02, 0x02, 0xFF, 0x00,
                       0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  ASSERT_TRUE(line_.Preset({1, 0x20, words, 0}));

  ASSERT_EQ(ch_.coldStart(line_.portName().c_str(), 20), 0);  // replies within 200 ms
  ASSERT_NE(ch_.state.handle, 0u) << "the driver could not open " << line_.portName();
  test::logged().clear();

  std::uint8_t warm = 1;
  EXPECT_EQ(ch_.call(kpxWarmStart, &warm), 0);
  EXPECT_EQ(ch_.state.stationReady[1], 1);

  test::HostGate word(1, 'W', 0x10, -1, 1, "word");
  EXPECT_EQ(ch_.call(kpxSingleRead, &word.gate), 0);
  EXPECT_EQ(word.value(), 0x0234);

  // Bit 3 of the word at 0x10: read 0x0234, write back 0x023C.
  test::HostGate bit(1, 'W', 0x10, 3, 1, "bit");
  bit.setValue(1);
  EXPECT_EQ(ch_.call(kpxSingleWrite, &bit.gate), 0);
  EXPECT_EQ(line_.MemoryOf(1, 0x20, 2), (Bytes{0x02, 0x3C}));
  EXPECT_EQ(bit.value(), 1);
  EXPECT_EQ(bit.gate.bit, 3);

  test::HostGate block(1, 'W', 0x10, -1, 8, "block");
  EXPECT_EQ(ch_.call(kpxBlockRead, &block.gate), 0);
  const std::vector<std::uint16_t> expected = {0x023C, 0x0002, 0x0202, 0xFF00, 0x1234, 0x5678, 0x9ABC, 0xDEF0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block.word(i), expected[static_cast<std::size_t>(i)]) << "word " << i;

  // What the station saw: the reset, then one request per transaction
  // numbered on from 0x40, with the byte counts and addresses of the frames.
  const std::vector<LineEvent> seen = received();
  struct Expect {
    std::uint8_t command, index, count;
    std::uint16_t address;
    Bytes data;
  };
  const std::vector<Expect> want = {{0x1B, 0x40, 0, 0, {}},
                                    {0x01, 0x41, 2, 0x20, {}},
                                    {0x01, 0x42, 2, 0x20, {}},
                                    {0x00, 0x43, 2, 0x20, {0x02, 0x3C}},
                                    {0x01, 0x44, 16, 0x20, {}}};
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].status, plcsim::FrameStatus::kAccepted);
    EXPECT_EQ(seen[i].station, 1);
    EXPECT_EQ(seen[i].command, want[i].command);
    EXPECT_EQ(seen[i].index, want[i].index);
    EXPECT_EQ(seen[i].count, want[i].count);
    EXPECT_EQ(seen[i].address, want[i].address);
    EXPECT_EQ(seen[i].data, want[i].data);
  }
  EXPECT_EQ(line_.BadFrames(), 0u);
  // Nothing failed, nothing was retried.
  EXPECT_EQ(test::logged(), (std::vector<test::Message>{{8, "TAVRO> WarmStart()"}}));

  EXPECT_EQ(ch_.call(kpxEndKpx), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(TransferPty, SilentStationFailsWithinThreeTimeouts) {
  // The station answers its reset, then falls silent for three requests
  // (resets are out of the faults' reach).
  plcsim::SimConfig config;
  config.stations.set(2);
  config.faults.forced = {{plcsim::Fault::kSilence, 3}};
  ASSERT_NO_FATAL_FAILURE(serve(config));
  ASSERT_EQ(ch_.coldStart(line_.portName().c_str(), 5), 0);  // 50 ms
  ASSERT_NE(ch_.state.handle, 0u);
  std::uint8_t warm = 2;
  ASSERT_EQ(ch_.call(kpxWarmStart, &warm), 0);
  ASSERT_EQ(received().size(), 1u) << "the reset";
  test::logged().clear();
  test::HostGate word(2, 'W', 0x10, -1, 1, "silent");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch_.call(kpxSingleRead, &word.gate), 2);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(3 * (15 + 50)));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(test::logged().size(), 7u);
  EXPECT_EQ(test::logged().back().text, "TAVRO> SingleRead(), ret val is 2 for gate 'silent'");
  // The three requests reached the other side of the line whole (ten bytes:
  // the count 2 travels stuffed) and went unanswered.
  const std::vector<LineEvent> seen = received();
  ASSERT_EQ(seen.size(), 3u);
  for (const LineEvent& e : seen) {
    EXPECT_EQ(e.status, plcsim::FrameStatus::kAccepted);
    EXPECT_EQ(e.station, 2);
    EXPECT_EQ(e.command, test::kReadCommand);
    EXPECT_EQ(e.count, 2);
    EXPECT_EQ(e.address, 0x20);
    EXPECT_EQ(e.requestBytes, 10u);
    EXPECT_FALSE(e.replied);
    EXPECT_EQ(e.fault, plcsim::Fault::kSilence);
  }
}

}  // namespace
}  // namespace tavro
