// The driver against plcsim's stations over a real pseudo-terminal
// (tests/support/sim_line.h), with the operating system's platform: what the
// driver makes of stations that differ from one another on one line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "sim_core.h"
#include "tests/support/child_process.h"
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"

namespace tavro {
namespace {

// The driver with the operating system's platform, run in an empty directory
// of its own, where it looks for its initialisation file.
class DriverOnSimLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setPlatform(nullptr);
    endedFlag = 0;
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    test::captureLog();
  }
  void TearDown() override {
    test::releaseLog();
    endedFlag = 0;
    if (home_ >= 0) {
      EXPECT_EQ(fchdir(home_), 0);
      ::close(home_);
    }
  }

  test::TempDir dir_;
  int home_ = -1;
};

int Count(const std::string& prefix) {
  int n = 0;
  for (const std::string& text : test::loggedTexts()) n += text.rfind(prefix, 0) == 0;
  return n;
}

// Station 1 fills its reply checksum, station 2 on the same line leaves it 0.
// OFF reads both; AUTO refuses station 2 until three checksums in a row were
// 0, then reads it unverified; ON refuses every reply of station 2. Station 1
// is verified and read throughout.
TEST_F(DriverOnSimLine, ChecksumModesWithAStationThatLeavesItsChecksumZero) {
  struct Case {
    const char* file;
    std::vector<int> station2;  // results of three reads of station 2
    int refused;                // replies refused for their checksum
    int givesUp;                // "fills no reply checksum" alarms
  };
  const Case cases[] = {
      {"CHECKSUM = OFF\n", {0, 0, 0}, 0, 0},
      {"CHECKSUM = AUTO\n", {1, 0, 0}, 3, 1},
      {"CHECKSUM = ON\n", {1, 1, 1}, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    plcsim::SimConfig config;
    config.stations.set(1).set(2);
    config.perStation[2].replyChecksum = plcsim::ReplyChecksum::kZero;
    test::SimLine line;
    std::string error;
    ASSERT_TRUE(line.Start(std::make_unique<plcsim::Simulator>(config), error)) << error;
    ASSERT_TRUE(line.Preset({1, 20, {0x11}, 0}));
    ASSERT_TRUE(line.Preset({2, 20, {0x22}, 0}));
    dir_.write("TAVRO00.INT", c.file);

    test::HostChannel ch;
    ASSERT_EQ(ch.coldStart(line.portName().c_str(), 5), 0);  // replies within 50 ms
    ASSERT_NE(ch.state.handle, 0u) << "the driver could not open " << line.portName();
    test::logged().clear();
    for (std::uint8_t station : std::initializer_list<std::uint8_t>{1, 2})
      ASSERT_EQ(ch.call(kpxWarmStart, &station), 0);

    test::HostGate one(1, 'B', 20, -1, 1, "one");
    test::HostGate two(2, 'B', 20, -1, 1, "two");
    EXPECT_EQ(ch.call(kpxSingleRead, &one.gate), 0);
    EXPECT_EQ(one.value(), 0x11);
    for (std::size_t i = 0; i < c.station2.size(); ++i) {
      two.setValue(0);
      EXPECT_EQ(ch.call(kpxSingleRead, &two.gate), c.station2[i]) << "read " << i;
      EXPECT_EQ(two.value(), c.station2[i] == 0 ? 0x22 : 0) << "read " << i;
    }
    one.setValue(0);
    EXPECT_EQ(ch.call(kpxSingleRead, &one.gate), 0);
    EXPECT_EQ(one.value(), 0x11);

    EXPECT_EQ(Count("TAVRO> CheckReply() Checksum 00h, expected "), c.refused);
    EXPECT_EQ(Count("TAVRO> CheckReply() Checksum"), c.refused) << "station 1 refused";
    EXPECT_EQ(Count("TAVRO> CheckReply() Station 2 fills no reply checksum"), c.givesUp);
    EXPECT_EQ(ch.call(kpxEndKpx), 0);
    line.Stop();
  }
}

}  // namespace
}  // namespace tavro
