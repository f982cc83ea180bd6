// The station link layer on its own: Send with RTS keying and the
// inter-frame gap, Receive in fixed and stuffed mode, and CheckReply.
// A channel is cold-started on the platform double; the link operations are
// then called directly on it, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"
#include "tests/support/station_frames.h"

namespace tavro {
namespace {

using dbl::Bytes;
using test::concat;
using test::kResetStation1;
using test::logged;
using test::Message;
using test::note;
using test::repeat;

class LinkLayer : public test::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // Links the fixture's request record to the same state that the tests hand to Send, Receive
    // and CheckReply.
    ch.request.channelState = &ch.state;
  }

  ChannelState& st() { return ch.state; }
  // Loads a frame the way Send takes it: the bytes go at the start of txBuf and their count,
  // narrowed to 16 bits, goes in txLen.
  void putFrame(const Bytes& frame) {
    std::memcpy(st().txBuf, frame.data(), frame.size());
    st().txLen = static_cast<std::uint16_t>(frame.size());
  }
  // Copies the first n bytes of rxBuf, so a case compares only the part it cares about, including
  // filler bytes that must be left untouched.
  Bytes rx(std::size_t n) const { return Bytes(ch.state.rxBuf, ch.state.rxBuf + n); }
};

// ---- Send ------------------------------------------------------------------

TEST_F(LinkLayer, SendKeysRtsAroundTheWriteAndHoldsIt15ms) {
  putFrame(kResetStation1);
  // The virtual clock in microseconds before the send; both RTS edges are checked against it.
  const std::uint64_t t0 = dbl::line().nowUs;
  EXPECT_EQ(Send(&st()), 0);
  // The full port conversation of a clean send: RTS raised, line errors cleared, the frame
  // written, errors cleared again, a 15 ms turnaround sleep, and RTS dropped.
  const std::vector<std::string> expected = {
      "escape SETRTS", "clearCommError", "write 02 07 11 40 1B 52 C2", "clearCommError", "sleep 15",
      "escape CLRRTS"};
  EXPECT_EQ(dbl::line().calls, expected);
  EXPECT_EQ(dbl::line().frames, std::vector<Bytes>{kResetStation1});
  // RTS rises at t0 and falls exactly 15000 µs later, so on the double only the turnaround sleep
  // moves the clock between the two edges.
  const std::vector<std::pair<std::uint64_t, bool>> rts = {{t0, true}, {t0 + 15000, false}};
  EXPECT_EQ(dbl::line().rtsChanges, rts);
  // A clean send with default settings logs nothing.
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(st().rs485, 0);  // RTS is keyed whatever the RS485 setting
}

// Bytes already waiting on the line must be read away after RTS is raised and before the frame is
// written.
TEST_F(LinkLayer, SendDiscardsStaleInputBeforeTheWrite) {
  dbl::line().feed({0x55, 0x66, 0x77});
  putFrame(kResetStation1);
  EXPECT_EQ(Send(&st()), 0);
  const auto& calls = dbl::line().calls;
  // The flush shows in the call log as one read of up to 512 bytes.
  const auto flushRead = std::find(calls.begin(), calls.end(), "read 512");
  const auto write = std::find(calls.begin(), calls.end(), "write 02 07 11 40 1B 52 C2");
  ASSERT_NE(flushRead, calls.end());
  EXPECT_LT(flushRead, write);
  // The order is: RTS raised, then the flush, then the write.
  EXPECT_LT(std::find(calls.begin(), calls.end(), "escape SETRTS"), flushRead);
  // The flush took all three stale bytes.
  EXPECT_TRUE(dbl::line().input.empty());
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);  // reply timeout put back
}

// One Send fault: arrange makes the line double fail in some way, rc is the return Send must give,
// and messages is the log it must leave.
struct SendFailureCase {
  const char* name;
  void (*arrange)(dbl::Line&);
  std::uint16_t rc;
  std::vector<Message> messages;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SendFailureCase& c, std::ostream* os) { *os << c.name; }

class LinkSendFailures : public LinkLayer, public ::testing::WithParamInterface<SendFailureCase> {};

// Whatever fails, Send writes once, sleeps once and drops RTS last; only a failed or short write
// changes its return code.
TEST_P(LinkSendFailures, AreLoggedAndOnlyAFailedWriteFails) {
  const SendFailureCase& c = GetParam();
  c.arrange(dbl::line());
  putFrame(kResetStation1);
  EXPECT_EQ(Send(&st()), c.rc);
  EXPECT_EQ(logged(), c.messages);
  // Whatever failed, the turnaround sleep and the drop of RTS happen, in
  // this order, after the write.
  const auto& calls = dbl::line().calls;
  // Guards the iterator arithmetic on the next line: with fewer than three calls, end() - 3 would
  // point before the start.
  ASSERT_GE(calls.size(), 3u);
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"clearCommError", "sleep 15", "escape CLRRTS"}));
  // Exactly one sleep, the 15 ms turnaround: no failure adds a wait or a retry.
  EXPECT_EQ(dbl::line().sleeps, std::vector<std::uint32_t>{15});
  // Every case makes one write attempt, and a failed write is not repeated.
  EXPECT_EQ(dbl::line().callsStartingWith("write").size(), 1u);
}

// Escape faults alone still give 0, while a failed write or one that sends only 4 bytes gives 2.
// The number in brackets in the drop message follows what the escape call returned: 0 when it is
// made to fail, and 2 when escapeResult is 2. In that last case both the raise and the drop count
// as failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkSendFailures,
    ::testing::Values(
        SendFailureCase{"RaiseFails", [](dbl::Line& l) { l.fail(dbl::Op::Escape, 1); }, 0,
                        {note("TAVRO> Send() EscapeCommFunction() failed")}},
        SendFailureCase{"DropFails", [](dbl::Line& l) { l.fail(dbl::Op::Escape, 2); }, 0,
                        {note("TAVRO> Send() EscapeCommFunction() failed (0)")}},
        SendFailureCase{"BothReturnOtherThanOne", [](dbl::Line& l) { l.escapeResult = 2; }, 0,
                        {note("TAVRO> Send() EscapeCommFunction() failed"),
                         note("TAVRO> Send() EscapeCommFunction() failed (2)")}},
        SendFailureCase{"WriteFails", [](dbl::Line& l) { l.fail(dbl::Op::Write); }, 2,
                        {note("TAVRO> Send() Unable to send message.")}},
        SendFailureCase{"ShortWrite", [](dbl::Line& l) { l.writeLimit = 4; }, 2,
                        {note("TAVRO> Send() Unable to send message.")}},
        SendFailureCase{"WriteAndEscapeFail",
                        [](dbl::Line& l) {
                          l.fail(dbl::Op::Write);
                          // With both escape calls and the write failing, the messages come in
                          // call order except the write's, which is logged only after RTS is
                          // dropped.
                          l.fail(dbl::Op::Escape, 1, true);
                        },
                        2,
                        {note("TAVRO> Send() EscapeCommFunction() failed"),
                         note("TAVRO> Send() EscapeCommFunction() failed (0)"),
                         note("TAVRO> Send() Unable to send message.")}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Inter-frame gap -------------------------------------------------------

struct IfgCase {
  const char* name;
  // The gap to keep before keying, in milliseconds; 0 skips the gap and reads no clock at all.
  std::uint16_t ifgMs;
  // When nonzero, a gap found too short is logged; this setting never changes the sleeps.
  std::uint16_t debug;
  // Start of the virtual clock in milliseconds; values near 2^32 - 1 put a wrap of the 32-bit
  // millisecond count inside the gap.
  std::uint64_t startMs;
  std::vector<std::uint32_t> sleepAdvances;  // what the clock shows after each sleep
  // Every sleep Send makes, in order, the last being the 15 ms turnaround.
  std::vector<std::uint32_t> sleeps;
  std::vector<Message> messages;
  // How many times the clock is read, counted as "tick" calls on the double.
  std::size_t clockReadings;
};

void PrintTo(const IfgCase& c, std::ostream* os) { *os << c.name; }

class LinkIfg : public LinkLayer, public ::testing::WithParamInterface<IfgCase> {};

// A gap that never ends would hang the suite: the double's sleep is wrapped
// so that the process ends after far more sleeps than any case needs.
int ifgSleeps = 0;
void guardedSleep(std::uint32_t ms) {
  // ifgSleeps is reset at the start of each case and counts every sleep, the turnaround included,
  // so 1000 is far beyond the four sleeps any case makes.
  if (++ifgSleeps > 1000) {
    std::fprintf(stderr, "the inter-frame gap does not end\n");
    std::abort();
  }
  // Forwards to the double's own sleep, so virtual time still moves.
  dbl::kDoublePlatform.sleepMs(ms);
}

// ShortByOneMs traced: the first 20 ms sleep moves the clock only 19 ms, so the gap is short and
// Send sleeps 20 ms again. The clock is read before the first sleep, after it and after the second
// sleep, which gives three ticks and sleeps of 20, 20 and 15. In ClockStandsStillTwice both
// messages show the same 19.019 ms, so each check measures from the single reading taken before
// the first sleep.
TEST_P(LinkIfg, WaitsAtLeastOneGapMeasuredByClockDifferences) {
  const IfgCase& c = GetParam();
  static Platform guarded = dbl::kDoublePlatform;  // outlives the test, for its tear-down
  // A copy of the double platform in which only the sleep differs.
  guarded.sleepMs = guardedSleep;
  ifgSleeps = 0;
  // The plain double is put back at the end, so later tests sleep without the counter.
  setPlatform(&guarded);
  // The double's clock runs in microseconds, while the cases give milliseconds.
  dbl::line().nowUs = c.startMs * 1000;
  st().ifgMs = c.ifgMs;
  st().debug = c.debug;
  // One entry is used per sleep; once they run out, a sleep moves the clock by its full length, as
  // FullGap's single 20 ms sleep shows.
  dbl::line().sleepOverride.assign(c.sleepAdvances.begin(), c.sleepAdvances.end());
  putFrame(kResetStation1);
  EXPECT_EQ(Send(&st()), 0);
  EXPECT_EQ(dbl::line().sleeps, c.sleeps);
  EXPECT_EQ(logged(), c.messages);
  EXPECT_EQ(dbl::line().callsStartingWith("tick").size(), c.clockReadings);
  // The gap comes before RTS is raised.
  const auto& calls = dbl::line().calls;
  // Every clock reading lies before RTS is raised: the gap is measured and over before keying.
  const auto raise = std::find(calls.begin(), calls.end(), "escape SETRTS");
  for (auto it = raise; it != calls.end(); ++it) EXPECT_NE(*it, "tick");
  setPlatform(&dbl::kDoublePlatform);
}

const std::uint64_t kNearWrapMs = 0xFFFFFFFFull - 5;  // the 32-bit counter wraps during the gap

// The wrap cases expect the same sleeps and readings as FullGap and ShortByOneMs, so the elapsed
// time is taken across the wrap of the 32-bit millisecond count rather than as a huge difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkIfg,
    ::testing::Values(
        IfgCase{"NoGapReadsNoClock", 0, 1, 1000, {}, {15}, {}, 0},
        IfgCase{"FullGap", 20, 1, 1000, {}, {20, 15}, {}, 2},
        IfgCase{"ShortByOneMsWithDebug", 20, 1, 1000, {19},
                {20, 20, 15}, {note("TAVRO> IFG failed (19.019000ms < 20ms)")}, 3},
        IfgCase{"ShortByOneMsWithoutDebug", 20, 0, 1000, {19}, {20, 20, 15}, {}, 3},
        IfgCase{"ClockStandsStillTwice", 20, 1, 1000, {19, 0},
                {20, 20, 20, 15},
                {note("TAVRO> IFG failed (19.019000ms < 20ms)"), note("TAVRO> IFG failed (19.019000ms < 20ms)")},
                4},
        IfgCase{"CounterWrapsDuringGap", 20, 1, kNearWrapMs, {}, {20, 15}, {}, 2},
        IfgCase{"CounterWrapsWhileShort", 20, 1, kNearWrapMs, {19},
                {20, 20, 15}, {note("TAVRO> IFG failed (19.019000ms < 20ms)")}, 3},
        IfgCase{"StartsAtLastMillisecond", 20, 1, 0xFFFFFFFFull, {}, {20, 15}, {}, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Receive ---------------------------------------------------------------

struct ReceiveCase {
  const char* name;
  // kFixedMode, kStuffedMode or another value; one case shows an unknown mode read as fixed.
  std::uint8_t mode;
  // The count asked for; in stuffed mode 0 means read until silence or a full buffer.
  std::uint16_t rxLen;
  Bytes onLine;
  // Spacing the double puts between fed bytes, in microseconds.
  std::uint32_t perByteUs;
  std::uint16_t debug;
  // 0 means success. Fixed mode gives 1 for a short reply or a bad count and 2 for silence.
  // Stuffed mode gives 1 for an 0x02 without its 0x00, 2 for a reply cut short, and 7 when silence
  // ends the reception, even after bytes arrived in count-0 mode.
  std::uint16_t rc;
  std::uint16_t rxLenAfter;  // what arrived: bytes; stuffed: unstuffed, or raw on a failure
  Bytes rxStart;  // expected start of rxBuf
  std::vector<Message> messages;
  std::size_t reads;       // port reads made
  std::size_t leftOnLine;  // bytes not taken from the line
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class LinkReceive : public LinkLayer, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(LinkReceive, ReceivesAndUnstuffsWithinTheBuffer) {
  const ReceiveCase& c = GetParam();
  st().debug = c.debug;
  // The filler marks every byte Receive did not write.
  std::memset(st().rxBuf, 0xEE, kRxBufSize);
  dbl::line().feed(c.onLine, 0, c.perByteUs);
  // A value no case expects, so each case proves Receive stores its count, even when the count is
  // 0.
  std::uint16_t got = 0xBEEF;
  EXPECT_EQ(Receive(&st(), st().rxBuf, c.rxLen, c.mode, &got), c.rc);
  EXPECT_EQ(got, c.rxLenAfter);
  // The count also lands in the channel's own rxLen.
  EXPECT_EQ(st().rxLen, c.rxLenAfter);
  EXPECT_EQ(rx(c.rxStart.size()), c.rxStart);
  EXPECT_EQ(logged(), c.messages);
  EXPECT_EQ(dbl::line().callsStartingWith("read").size(), c.reads);
  EXPECT_EQ(dbl::line().input.size(), c.leftOnLine);
}

// Builds n stuffed 0x02 0x00 pairs; each unstuffs to one 0x02, so 64 pairs are 128 bytes on the
// line and 64 in the buffer.
Bytes stxPairs(std::size_t pairs) {
  Bytes out;
  for (std::size_t i = 0; i < pairs; ++i) out.insert(out.end(), {0x02, 0x00});
  return out;
}

// One-letter aliases keep the tables narrow.
const std::uint8_t F = kFixedMode;
const std::uint8_t S = kStuffedMode;
const Message kWrongParameter = note("TAVRO> Receive() Wrong function parameter");
const Message kNothing = note("TAVRO> Receive() Nothing replied");
const Message kStxWarning = note("TAVRO> Receive() STX warning no 00");

// Fixed mode takes the count in one read: a full reply gives 0, part of one gives 1 with the
// length it got, and nothing gives 2. Counts from 1 to 127 are accepted. A count of 0, or of 128
// and up, is refused before any read, which leaves all 200 fed bytes on the line.
INSTANTIATE_TEST_SUITE_P(
    Fixed, LinkReceive,
    ::testing::Values(
        ReceiveCase{"Header", F, 5, {0x02, 0x0A, 0x10, 0x41, 0x80}, 0, 0, 0, 5,
                    {0x02, 0x0A, 0x10, 0x41, 0x80}, {}, 1, 0},
        ReceiveCase{"ModeOtherThanFFIsFixed", 0x7E, 2, {0x12, 0x34, 0x56}, 0, 0, 0, 2, {0x12, 0x34, 0xEE}, {}, 1, 1},
        ReceiveCase{"ThreeOfFive", F, 5, {0x02, 0x0A, 0x10}, 0, 0, 1, 3, {0x02, 0x0A, 0x10},
                    {note("TAVRO> Receive() Different reply length 3 (5)")}, 1, 0},
        // 5 bytes 300 ms apart: only 4 are there when the one read times out.
        ReceiveCase{"SlowBytes", F, 5, {0x02, 0x0A, 0x10, 0x41, 0x80}, 300000, 0, 1, 4, {0x02, 0x0A, 0x10, 0x41},
                    {note("TAVRO> Receive() Different reply length 4 (5)")}, 1, 1},
        ReceiveCase{"Silence", F, 6, {}, 0, 0, 2, 0, {0xEE}, {kNothing}, 1, 0},
        ReceiveCase{"CountZero", F, 0, {0x06}, 0, 0, 1, 0, {0xEE}, {kWrongParameter}, 0, 1},
        ReceiveCase{"Count127", F, 127, repeat(127, 0x33), 0, 0, 0, 127, repeat(127, 0x33), {}, 1, 0},
        ReceiveCase{"Count128", F, 128, repeat(200, 0x33), 0, 0, 1, 0, {0xEE}, {kWrongParameter}, 0, 200},
        ReceiveCase{"Count40000", F, 40000, repeat(200, 0x33), 0, 0, 1, 0, {0xEE}, {kWrongParameter}, 0,
                    200}),
    [](const auto& p) { return std::string(p.param.name); });

// Stuffed mode reads what is still missing, unstuffs and reads again. In Unstuffs, 4 bytes are
// asked for and the first read brings 12 02 00 34, which unstuffs to 3 bytes. A second read of one
// byte brings FD, and 99 stays on the line. With count 0 it reads byte by byte: 128 reads fill the
// buffer and 72 of the 200 bytes are left over. CutAtBufferEnd fills all 128 raw bytes with pairs
// and returns 0 with 64 unstuffed bytes, fewer than the 127 asked for.
INSTANTIATE_TEST_SUITE_P(
    Stuffed, LinkReceive,
    ::testing::Values(
        ReceiveCase{"Unstuffs", S, 4, {0x12, 0x02, 0x00, 0x34, 0xFD, 0x99}, 0, 0, 0, 4,
                    {0x12, 0x02, 0x34, 0xFD}, {}, 2, 1},
        ReceiveCase{"UnstuffsWithDebug", S, 4, {0x12, 0x02, 0x00, 0x34, 0xFD}, 0, 1, 0, 4,
                    {0x12, 0x02, 0x34, 0xFD}, {note("TAVRO> Receive() Message Length 5 becomes 4")}, 2, 0},
        ReceiveCase{"NothingToUnstuffNoDebugMessage", S, 3, {0x12, 0x34, 0xFD}, 0, 1, 0, 3, {0x12, 0x34, 0xFD},
                    {}, 1, 0},
        ReceiveCase{"StxWithoutZero", S, 3, {0x12, 0x02, 0x05, 0x34}, 0, 0, 1, 4, {0x12, 0x02, 0x05, 0x34},
                    {kStxWarning}, 2, 0},
        ReceiveCase{"Silence", S, 4, {}, 0, 0, 7, 0, {0xEE}, {}, 1, 0},
        // The part is read in runs of the bytes that must still come: the
        // first run ends on its timeout with two, the second on the deadline.
        ReceiveCase{"SilenceAfterTwo", S, 4, {0x12, 0x34}, 0, 0, 2, 2, {0x12, 0x34, 0xEE},
                    {note("TAVRO> Receive() Reply incomplete after 1029 ms (2 of 4 bytes)")}, 2, 0},
        // Slow bytes within the reply timeout arrive.
        ReceiveCase{"SlowBytes", S, 3, {0x12, 0x34, 0xFD}, 450000, 0, 0, 3, {0x12, 0x34, 0xFD}, {}, 1, 0},
        // Each byte within the reply timeout of the one before, but the whole
        // part not within its one deadline: reply timeout + line time + margin.
        ReceiveCase{"TricklePastTheDeadline", S, 3, {0x12, 0x34, 0xFD}, 900000, 0, 2, 2, {0x12, 0x34},
                    {note("TAVRO> Receive() Reply incomplete after 1027 ms (2 of 3 bytes)")}, 2, 1},
        ReceiveCase{"CountZeroUntilSilence", S, 0, {0x11, 0x22, 0x33}, 0, 0, 7, 3, {0x11, 0x22, 0x33}, {}, 4, 0},
        ReceiveCase{"CountZeroUntilBufferFull", S, 0, repeat(200, 0x11), 0, 0, 0, 128, repeat(128, 0x11), {},
                    128, 72},
        // A first 0x02 leaves the count of plain bytes at 0: the reception
        // stops on it, and the 0x00 it needs was never read.
        ReceiveCase{"CountZeroFirstByteStx", S, 0, {0x02, 0x00, 0x11}, 0, 0, 1, 1, {0x02}, {kStxWarning}, 1, 2},
        ReceiveCase{"CutAtBufferEndOnStx", S, 200, concat(repeat(127, 0x11), {0x02, 0x00, 0x11}), 0, 0, 1, 128,
                    concat(repeat(127, 0x11), {0x02}), {kStxWarning}, 1, 2},
        ReceiveCase{"CutAtBufferEnd", S, 127, concat(stxPairs(64), {0x11}), 0, 1, 0, 64, repeat(64, 0x02),
                    {note("TAVRO> Receive() Message Length 128 becomes 64")}, 2, 1},
        ReceiveCase{"ExactlyFillsBuffer", S, 127, concat({0x02, 0x00}, repeat(126, 0x11)), 0, 0, 0, 127,
                    concat({0x02}, repeat(126, 0x11)), {}, 2, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// With TRACE = ON every frame sent and every piece received is logged as it
// was on the line, 32 bytes a message.
TEST_F(LinkLayer, TraceLogsTheBytesSentAndReceived) {
  // With trace on, each send and each received piece is logged.
  st().trace = 1;
  putFrame(kResetStation1);
  test::captureLog();
  EXPECT_EQ(Send(&st()), 0);
  // 36 bytes go on the line, which become 35 after the one 0x02 0x00 pair is unstuffed.
  Bytes data = concat({0x12, 0x02, 0x00}, repeat(33, 0x34));
  dbl::line().feed(data, 0, 0);
  std::uint16_t got = 0;
  EXPECT_EQ(Receive(&st(), st().rxBuf, 35, kStuffedMode, &got), 0);
  EXPECT_EQ(got, 35);
  // The first 32 raw bytes, with the stuffing 0x00 still in: 3 bytes plus 29.
  const std::string run32 = "12 02 00" + [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += " 34";
    return s;
  }();
  // The first read asks for 35 and gets them, logged as 32 then 3. Unstuffing leaves 34, so a
  // second read of one byte brings the last byte, which is logged on its own.
  EXPECT_EQ(logged(), (std::vector<Message>{note("TAVRO> Trace sent 02 07 11 40 1B 52 C2"),
                                            note("TAVRO> Trace received " + run32),
                                            note("TAVRO> Trace received 34 34 34"),
                                            note("TAVRO> Trace received 34")}));

  // Off: nothing.
  st().trace = 0;
  test::captureLog();
  // With trace off, a send logs nothing.
  EXPECT_EQ(Send(&st()), 0);
  EXPECT_TRUE(logged().empty());
}

// ---- Reply checking --------------------------------------------------------

struct CheckCase {
  const char* name;
  // The first bytes placed in rxBuf as the reply; the rest stays filler.
  Bytes header;
  // 0 makes CheckReply judge the header; DataPhaseChecksNothing shows phase 4 passing a header
  // that would fail every check.
  std::uint16_t phase;
  // The index the request carried; CheckReply may replace it with the reply's.
  std::uint8_t seqIndex;
  // Mismatches counted so far, in an 8-bit count that wraps from 255 to 0.
  std::uint8_t mismatches;
  std::uint32_t station;
  // 0 means accepted or adopted, 1 a bad header or index, 2 refused after too many mismatches, 3 a
  // PLC error, and 4 a late reply dropped.
  std::uint16_t rc;
  std::uint8_t seqIndexAfter;
  std::uint8_t mismatchesAfter;
  int clearedStation;  // the station whose ready flag is cleared, or -1
  std::vector<Message> messages;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class LinkCheckReply : public LinkLayer, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(LinkCheckReply, JudgesHeaderAndFollowsTheStationsIndex) {
  const CheckCase& c = GetParam();
  // All flags are set, so the one a PLC error clears stands out.
  std::memset(st().stationReady, 1, sizeof st().stationReady);
  std::memset(st().rxBuf, 0xEE, kRxBufSize);
  std::memcpy(st().rxBuf, c.header.data(), c.header.size());
  st().seqIndex = c.seqIndex;
  st().indexMismatches = c.mismatches;

  EXPECT_EQ(CheckReply(&st(), c.station, c.phase), c.rc);
  EXPECT_EQ(st().seqIndex, c.seqIndexAfter);
  EXPECT_EQ(st().indexMismatches, c.mismatchesAfter);
  for (int s = 0; s < kStations; ++s)
    EXPECT_EQ(st().stationReady[s], s == c.clearedStation ? 0 : 1) << "station " << s;
  EXPECT_EQ(logged(), c.messages);
  EXPECT_EQ(rx(c.header.size()), c.header);  // the reply is left as it came
  // CheckReply only judges the buffer and makes no port call.
  EXPECT_TRUE(dbl::line().calls.empty());
}

// Builds the exact text CheckReply logs, spelling included, because logs are compared character
// for character.
Message differ(const char* text) { return note(std::string("TAVRO> CheckReply() Index differend ") + text); }
Message late(const char* text) {
  return note(std::string("TAVRO> CheckReply() Late reply ") + text + " dropped");
}

// A reply index other than the request's is adopted and counted while the new count is at most 8.
// The ninth mismatch is refused with 2, even ahead of a PLC error. Counting back from 41h, 40h is
// one behind and 79h eight behind, so these cases take the cycle as running down from 7Fh to 40h.
// A reply one to eight behind is late and leaves both index and count alone. A header error also
// leaves the count alone, but a non-index such as 00h or 85h still adds to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkCheckReply,
    ::testing::Values(
        CheckCase{"ExactMatchClearsCount", {0x02, 0x0A, 0x10, 0x41, 0x80}, 0, 0x41, 3, 1, 0, 0x41, 0, -1, {}},
        CheckCase{"OtherIndexAdopted", {0x02, 0x0A, 0x10, 0x45, 0x80}, 0, 0x41, 0, 1, 0, 0x45, 1, -1,
                  {differ("(45h != 41h, 1)")}},
        CheckCase{"EighthMismatchStillAdopted", {0x02, 0x0A, 0x10, 0x60, 0x80}, 0, 0x41, 7, 1, 0, 0x60, 8, -1,
                  {differ("(60h != 41h, 8)")}},
        // Indexes 1 to 8 behind the request's answer earlier requests: neither
        // adopted nor counted, also across the wrap of the cycle.
        CheckCase{"OneBehindIsLate", {0x02, 0x0A, 0x10, 0x40, 0x80}, 0, 0x41, 3, 1, 4, 0x41, 3, -1,
                  {late("(40h, request 41h)")}},
        CheckCase{"EightBehindAcrossTheWrapIsLate", {0x02, 0x0A, 0x10, 0x79, 0x80}, 0, 0x41, 8, 1, 4, 0x41, 8, -1,
                  {late("(79h, request 41h)")}},
        CheckCase{"NineBehindIsAdopted", {0x02, 0x0A, 0x10, 0x78, 0x80}, 0, 0x41, 0, 1, 0, 0x78, 1, -1,
                  {differ("(78h != 41h, 1)")}},
        CheckCase{"NinthMismatchRefused", {0x02, 0x0A, 0x10, 0x45, 0x80}, 0, 0x41, 8, 1, 2, 0x41, 9, -1,
                  {differ("(45h != 41h, 9)")}},
        CheckCase{"NinthMismatchBeatsPlcError", {0x02, 0x06, 0x10, 0xC1, 0x80}, 0, 0x41, 8, 3, 2, 0x41, 9, -1,
                  {differ("(C1h != 41h, 9)")}},
        CheckCase{"CountWrapsTo0AndAdopts", {0x02, 0x0A, 0x10, 0x45, 0x80}, 0, 0x41, 255, 1, 0, 0x45, 0, -1,
                  {differ("(45h != 41h, 0)")}},
        CheckCase{"PlcErrorC1MarksStation", {0x02, 0x06, 0x10, 0xC1, 0x80}, 0, 0x41, 0, 3, 3, 0x41, 1, 3,
                  {differ("(C1h != 41h, 1)"), note("TAVRO> CheckReply() PLC send error 193")}},
        CheckCase{"PlcErrorC5LeavesStation", {0x02, 0x06, 0x10, 0xC5, 0x80}, 0, 0x41, 0, 3, 3, 0x41, 1, -1,
                  {differ("(C5h != 41h, 1)"), note("TAVRO> CheckReply() PLC send error 197")}},
        // The gate's station indexes the flags only when it has one.
        CheckCase{"PlcErrorC1StationOutsideTable", {0x02, 0x06, 0x10, 0xC1, 0x80}, 0, 0x41, 0, 16, 3, 0x41, 1,
                  -1, {differ("(C1h != 41h, 1)"), note("TAVRO> CheckReply() PLC send error 193")}},
        CheckCase{"Index85NotAnIndex", {0x02, 0x0A, 0x10, 0x85, 0x80}, 0, 0x41, 0, 1, 1, 0x41, 1, -1,
                  {differ("(85h != 41h, 1)"), note("TAVRO> CheckReply() Index wrong")}},
        CheckCase{"Index00NotAnIndex", {0x02, 0x0A, 0x10, 0x00, 0x80}, 0, 0x41, 2, 1, 1, 0x41, 3, -1,
                  {differ("(00h != 41h, 3)"), note("TAVRO> CheckReply() Index wrong")}},
        CheckCase{"BadStx", {0x03, 0x0A, 0x10, 0x41, 0x80}, 0, 0x41, 2, 1, 1, 0x41, 2, -1,
                  {note("TAVRO> CheckReply() 03 10 80")}},
        CheckCase{"BadAddressByte", {0x02, 0x0A, 0x11, 0x41, 0x80}, 0, 0x41, 2, 1, 1, 0x41, 2, -1,
                  {note("TAVRO> CheckReply() 02 11 80")}},
        CheckCase{"BadMarker", {0x02, 0x0A, 0x10, 0x41, 0x00}, 0, 0x41, 2, 1, 1, 0x41, 2, -1,
                  {note("TAVRO> CheckReply() 02 10 00")}},
        CheckCase{"Length4", {0x02, 0x04, 0x10, 0x41, 0x80}, 0, 0x41, 2, 1, 1, 0x41, 2, -1,
                  {note("TAVRO> CheckReply() Wrong length (<5) in reply message")}},
        CheckCase{"Length5Passes", {0x02, 0x05, 0x10, 0x41, 0x80}, 0, 0x41, 2, 1, 0, 0x41, 0, -1, {}},
        CheckCase{"DataPhaseChecksNothing", {0x03, 0x00, 0x00, 0xC1, 0x00}, 4, 0x41, 8, 3, 0, 0x41, 8, -1, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavro
