// Station reset through WarmStart (host function 2), on the platform double
// in virtual time: the reset frame, the three attempts, the reply byte that
// confirms the reset, and what a reset leaves in the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"
#include "tests/support/station_frames.h"

namespace tavro {
namespace {

using dbl::Bytes;
using test::kResetConfirmed;
using test::kResetStation1;
using test::logged;
using test::Message;
using test::note;

// Log lines the driver writes, compared whole against logged(): an empty reception, a finished
// reset, and a reset that gave up.
const Message kNothing = note("TAVRO> Receive() Nothing replied");
const Message kWarmStartDone = note("TAVRO> WarmStart()");
const Message kWarmStartFailed = note("TAVRO> WarmStart() Initialisation failed");

// Runs WarmStart through the channel fixture with a one-byte station record, against the double's
// line. Each test scripts the station's answers with reply or silence before calling, and then
// checks frames, log and channel state.
class StationReset : public test::ChannelTest {
 protected:
  // The WarmStart record is read as its first byte only: a one-byte record
  // shows any read beyond it under the address sanitizer.
  int warmStart(std::uint8_t station) {
    record = station;
    return ch.call(kpxWarmStart, &record);
  }
  std::uint8_t record = 0;
};

// Each case pairs a station with the exact reset frame. Byte 2 is 0x10 plus the station (0x11,
// 0x13, 0x1F) and byte 3 is the index 0x40, so only those bytes and the last one differ between
// cases.
TEST_F(StationReset, ResetFrameCarriesStationAndIndex0x40) {
  const std::vector<std::pair<std::uint8_t, Bytes>> cases = {
      {1, kResetStation1},
      {3, {0x02, 0x07, 0x13, 0x40, 0x1B, 0x52, 0xD2}},
      {15, {0x02, 0x07, 0x1F, 0x40, 0x1B, 0x52, 0x33}},
  };
  for (const auto& [station, frame] : cases) {
    SCOPED_TRACE(static_cast<int>(station));
    // Drops the previous station's frame so that each iteration sees exactly one frame.
    dbl::line().frames.clear();
    // A value the reset must overwrite: the check below shows that WarmStart sets 0x40 whatever
    // the index was before.
    ch.state.seqIndex = 0x66;
    dbl::line().reply(kResetConfirmed);
    EXPECT_EQ(warmStart(station), 0);
    EXPECT_EQ(dbl::line().frames, std::vector<Bytes>{frame});
    // txLen counts all seven bytes of the reset frame.
    EXPECT_EQ(ch.state.txLen, 7);
    EXPECT_EQ(ch.state.seqIndex, 0x40);
    // Only the reset station's flag is checked here. The parameterised test below checks that
    // every other station stays at 0.
    EXPECT_EQ(ch.state.stationReady[station], 1);
  }
}

// One scripted station behaviour, with the expected result, the number of identical reset frames
// sent and the exact log.
struct ResetCase {
  const char* name;
  std::function<void(dbl::Line&)> station;  // how the station answers
  int rc;
  std::size_t frames;  // reset frames that reached the line
  std::vector<Message> messages;
};

// Lets gtest show a failing case by its name rather than dumping the functor.
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class StationResetAnswers : public StationReset, public ::testing::WithParamInterface<ResetCase> {};

// A reset is confirmed only by 0xC0 in byte 3. In OnlyByte3Examined, 0xFF surrounds it and it
// still counts. 0x41 in byte 3 is a refusal that ends the reset at once with 2, while silence or a
// wrong length uses up another of the three attempts.
TEST_P(StationResetAnswers, ConfirmOnlyWith0xC0InByte3) {
  const ResetCase& c = GetParam();
  c.station(dbl::line());
  EXPECT_EQ(warmStart(3), c.rc);
  EXPECT_EQ(logged(), c.messages);
  const Bytes frame = {0x02, 0x07, 0x13, 0x40, 0x1B, 0x52, 0xD2};
  // Every attempt resends the same frame. The count runs from 0, when every write fails, to 3,
  // when the station stays silent.
  EXPECT_EQ(dbl::line().frames, std::vector<Bytes>(c.frames, frame));
  // Only station 3 may end up ready, and only when the reset returned 0.
  for (int s = 0; s < kStations; ++s)
    EXPECT_EQ(ch.state.stationReady[s], s == 3 && c.rc == 0 ? 1 : 0) << "station " << s;
  // The index is set to 0x40 even when the reset fails.
  EXPECT_EQ(ch.state.seqIndex, 0x40);
  // Each reception asks for the 6-byte reply in one read.
  for (const std::string& read : dbl::line().callsStartingWith("read")) EXPECT_EQ(read, "read 6");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationResetAnswers,
    ::testing::Values(
        ResetCase{"Confirmed", [](dbl::Line& l) { l.reply(kResetConfirmed); }, 0, 1, {kWarmStartDone}},
        ResetCase{"OnlyByte3Examined", [](dbl::Line& l) { l.reply({0xFF, 0xFF, 0xFF, 0xC0, 0xFF, 0xFF}); }, 0,
                  1, {kWarmStartDone}},
        ResetCase{"RefusedIsNotRetried", [](dbl::Line& l) { l.reply({0x02, 0x06, 0x10, 0x41, 0x80, 0x00}); }, 2,
                  1, {{32, "TAVRO> ResetSlave() Reset not executed!"}, kWarmStartFailed}},
        ResetCase{"Silent",
                  [](dbl::Line& l) {
                    for (int i = 0; i < 3; ++i) l.silence();
                  },
                  2, 3, {kNothing, kNothing, kNothing, kWarmStartFailed}},
        ResetCase{"FiveBytesThenSix",
                  [](dbl::Line& l) {
                    // Five bytes are logged as a wrong length against the expected 6, and the
                    // attempt counts as failed. The confirmation queued next then answers the
                    // second frame.
                    l.reply({0x02, 0x06, 0x10, 0xC0, 0x80});
                    l.reply(kResetConfirmed);
                  },
                  0, 2, {note("TAVRO> Receive() Different reply length 5 (6)"), kWarmStartDone}},
        ResetCase{"ConfirmedOnThirdAttempt",
                  [](dbl::Line& l) {
                    l.silence();
                    l.silence();
                    l.reply(kResetConfirmed);
                  },
                  0, 3, {kNothing, kNothing, kWarmStartDone}},
        ResetCase{"RefusedAfterSilence",
                  [](dbl::Line& l) {
                    l.silence();
                    l.reply({0x02, 0x06, 0x10, 0xC1, 0x80, 0x00});
                  },
                  2, 2, {kNothing, {32, "TAVRO> ResetSlave() Reset not executed!"}, kWarmStartFailed}},
        ResetCase{"WriteFailsEveryTime", [](dbl::Line& l) { l.fail(dbl::Op::Write, 1, true); }, 2, 0,
                  {note("TAVRO> Send() Unable to send message."), note("TAVRO> Send() Unable to send message."),
                   note("TAVRO> Send() Unable to send message."), kWarmStartFailed}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StationReset, SilentStationCostsThreeTurnaroundsAndTimeouts) {
  // Three silent answers use up all three attempts.
  for (int i = 0; i < 3; ++i) dbl::line().silence();
  const std::uint64_t t0 = dbl::line().nowUs;
  EXPECT_EQ(warmStart(1), 2);
  // Each attempt costs 15 ms of turnaround plus the 1000 ms reply timeout: 3 × 1015 ms = 3,045,000
  // µs of virtual time.
  EXPECT_EQ(dbl::line().nowUs - t0, 3u * (15 + 1000) * 1000);
}

TEST_F(StationReset, WarmStartDiscardsPendingInputFirst) {
  dbl::line().feed({0x06, 0x02, 0x06, 0x10, 0xC0, 0x80, 0x00});  // stale bytes of an earlier exchange
  // The station's own answer, queued behind the stale bytes, refuses the reset.
  dbl::line().reply({0x02, 0x06, 0x10, 0x41, 0x80, 0x00});
  EXPECT_EQ(warmStart(1), 2);  // the station's own refusal counts, not the stale confirmation
  const auto& calls = dbl::line().calls;
  ASSERT_FALSE(calls.empty());
  // The discard begins by querying the port's error state and input queue, so that is the first
  // call on the line.
  EXPECT_EQ(calls.front(), "clearCommError");
  // The 512-byte discarding read must come before RTS is raised for sending; otherwise the stale
  // bytes could be taken as the reply.
  const auto discard = std::find(calls.begin(), calls.end(), "read 512");
  EXPECT_LT(discard, std::find(calls.begin(), calls.end(), "escape SETRTS"));
}

TEST_F(StationReset, FailedResetLeavesReadyStationReadyAndIndexAt0x40) {
  dbl::line().reply(kResetConfirmed);
  ASSERT_EQ(warmStart(1), 0);
  // Moved away from 0x40 so that the check below shows the failed reset still sets it.
  ch.state.seqIndex = 0x55;
  dbl::line().reply({0x02, 0x06, 0x10, 0x41, 0x80, 0x00});
  EXPECT_EQ(warmStart(1), 2);
  // A refusal does not withdraw an earlier confirmation: station 1 stays ready.
  EXPECT_EQ(ch.state.stationReady[1], 1);
  EXPECT_EQ(ch.state.seqIndex, 0x40);
}

TEST_F(StationReset, WithoutPortEveryAttemptFailsInSend) {
  // Ends the channel and cold-starts it without a port, then drops the log and calls that
  // produced, so only WarmStart's own traffic is checked.
  ch.call(kpxEndKpx);
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  logged().clear();
  dbl::line().calls.clear();

  EXPECT_EQ(warmStart(1), 2);
  // Each of the three attempts fails in Send while raising RTS and logs these three lines. The
  // final failure message follows the third attempt.
  std::vector<Message> perAttempt = {note("TAVRO> Send() EscapeCommFunction() failed"),
                                     note("TAVRO> Send() EscapeCommFunction() failed (0)"),
                                     note("TAVRO> Send() Unable to send message.")};
  std::vector<Message> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), perAttempt.begin(), perAttempt.end());
  expected.push_back(kWarmStartFailed);
  EXPECT_EQ(logged(), expected);
  EXPECT_TRUE(dbl::line().frames.empty());
  ASSERT_FALSE(dbl::line().calls.empty());
  EXPECT_EQ(dbl::line().calls.front(), "escape SETRTS");  // no discard without a port
  EXPECT_EQ(ch.state.stationReady[1], 0);
}

TEST_F(StationReset, StationAbove15IsRefusedWithoutTraffic) {
  // Station numbers from 16 upward, up to the largest byte value, return 1 with their own message
  // before any line call.
  for (int station : {16, 99, 255}) {
    SCOPED_TRACE(station);
    logged().clear();
    ch.state.seqIndex = 0x55;
    EXPECT_EQ(warmStart(static_cast<std::uint8_t>(station)), 1);
    EXPECT_EQ(logged(), (std::vector<Message>{note("TAVRO> WarmStart() Illegal station " + std::to_string(station) +
                                                   ", must be 1 to 15")}));
    EXPECT_TRUE(dbl::line().calls.empty());
    // The index is untouched because the refusal comes before the reset starts.
    EXPECT_EQ(ch.state.seqIndex, 0x55);
    for (int s = 0; s < kStations; ++s) EXPECT_EQ(ch.state.stationReady[s], 0);
  }
}

}  // namespace
}  // namespace tavro
