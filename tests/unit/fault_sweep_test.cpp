// Every kind of host call with a platform failure at call 1, 2, 3, ... of
// all the platform's operations, until the call runs clean: whatever fails,
// the result is one of the host's codes, a read reports no value it did not
// receive, and once the channel is shut down no buffer and no handle is left.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"
#include "tests/support/memory_station.h"

namespace tavro {
namespace {

using test::HostChannel;
using test::HostGate;

struct SweepCase {
  const char* name;
  bool started;  // the channel is cold-started on COM1 before the faults begin
  // Runs the host call; returns its result. May check what it stored.
  std::function<int(HostChannel&, const test::MemoryStation&)> call;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class FaultSweep : public test::DoubleTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(FaultSweep, EveryFailingCallEndsCleanly) {
  const SweepCase& c = GetParam();
  bool clean = false;
  for (int nth = 1; nth <= 400 && !clean; ++nth) {
    SCOPED_TRACE(::testing::Message() << "platform call " << nth << " fails");
    test::freshDouble();
    test::captureLog();
    dbl::line().files["TAVRO00.INT"] = "IFG = 2\n";
    test::MemoryStation station;
    station.setWord(20, 0x1234);
    station.serve();
    HostChannel ch;
    if (c.started) {
      ASSERT_EQ(ch.coldStart("COM1"), 0);
    }

    dbl::line().failAfter(dbl::kAllOps, nth);
    const int rc = c.call(ch, station);
    clean = !dbl::line().countdown.fired;
    EXPECT_TRUE(rc == 0 || rc == 1 || rc == 2) << rc;
    if (clean) {
      EXPECT_EQ(rc, 0) << "without a fault the call succeeds";
    }

    // Shut the channel down; a close that failed is tried once more.
    dbl::line().countdown = {};
    ch.call(kpxEndKpx);
    ch.call(kpxCloseCom);
    EXPECT_TRUE(dbl::line().liveBlocks.empty()) << "a buffer left behind";
    EXPECT_TRUE(dbl::line().open.empty()) << "a handle left behind";
    endedFlag = 0;
  }
  EXPECT_TRUE(clean) << "never ran clean";
}

int readWord(HostChannel& ch, const test::MemoryStation& s) {
  HostGate g(1, 'W', 10, -1, 1, "g");
  g.setValue(0xDEAD);
  const int rc = ch.call(kpxSingleRead, &g.gate);
  EXPECT_EQ(g.value(), rc == 0 ? s.wordAt(20) : 0xDEAD) << "a value stored that was not received";
  return rc;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultSweep,
    ::testing::Values(
        SweepCase{"ColdStart", false, [](HostChannel& ch, const test::MemoryStation&) { return ch.coldStart("COM1"); }},
        SweepCase{"SingleRead", true, readWord},
        SweepCase{"BlockRead", true,
                  [](HostChannel& ch, const test::MemoryStation& s) {
                    HostGate g(1, 'B', 18, -1, 4, "g");
                    std::memset(g.data, 0xCC, sizeof g.data);
                    const int rc = ch.call(kpxBlockRead, &g.gate);
                    if (rc == 0) {
                      EXPECT_EQ(g.data[2], s.memory[20]);
                      EXPECT_EQ(g.data[3], s.memory[21]);
                    } else {
                      EXPECT_EQ(g.data[2], 0xCC);
                    }
                    return rc;
                  }},
        SweepCase{"SingleWrite", true,
                  [](HostChannel& ch, const test::MemoryStation&) {
                    HostGate g(1, 'W', 12, -1, 1, "g");
                    g.setValue(0x4321);
                    return ch.call(kpxSingleWrite, &g.gate);
                  }},
        SweepCase{"BitWrite", true,
                  [](HostChannel& ch, const test::MemoryStation& s) {
                    HostGate g(1, 'W', 10, 0, 1, "g");
                    g.setValue(1);
                    const int rc = ch.call(kpxSingleWrite, &g.gate);
                    // Only the one bit may change, whatever went wrong.
                    EXPECT_EQ(s.wordAt(20) & 0xFFFEu, 0x1234u);
                    if (rc == 0) {
                      EXPECT_EQ(s.wordAt(20), 0x1235u);
                    }
                    EXPECT_EQ(g.value(), 1) << "the gate is the host's";
                    return rc;
                  }},
        SweepCase{"WarmStart", true,
                  [](HostChannel& ch, const test::MemoryStation&) {
                    std::uint8_t station = 1;
                    return ch.call(kpxWarmStart, &station);
                  }},
        SweepCase{"ReOpenCom", true, [](HostChannel& ch, const test::MemoryStation&) { return ch.call(kpxReOpenCom); }},
        SweepCase{"ChangeKpxParams", true,
                  [](HostChannel& ch, const test::MemoryStation&) {
                    PortChange change{};
                    std::strcpy(change.portName, "COM2");
                    change.timeout = 20;
                    change.portParams = PortParams{19200, 8, 0, 2};
                    return ch.call(kpxChangeKpxParams, &change);
                  }},
        SweepCase{"EndKpx", true, [](HostChannel& ch, const test::MemoryStation&) { return ch.call(kpxEndKpx); }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavro
