// Write transactions through KpxMain (SingleWrite and BlockWrite) against a
// scripted station on the platform double, in virtual time: the frames on
// the line, the acknowledgement and the full reply, read-modify-write of
// single bits, retries, and the gate record handed back as it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"
#include "tests/support/station_frames.h"

namespace tavro {
namespace {

using dbl::Bytes;
using test::frameSum;
using test::damagedReply;
using test::HostGate;
using test::kResetConfirmed;
using test::kResetStation1;
using test::logged;
using test::Message;
using test::note;
using test::readRequest;
using test::replyFrame;
using test::writeRequest;

// A single 0x06 answers a write as an acknowledgement instead of a reply frame.
const Bytes kAck = {0x06};
const Message kNothing = note("TAVRO> Receive() Nothing replied");
const Message kReadReplyError = note("TAVRO> DoWrite() Read reply error");

// The closing line of a SingleWrite that failed on gate 'g', carrying its result code. Successful
// writes log nothing.
Message writeWrapper(int rc) { return note("TAVRO> SingleWrite() , ret val is " + std::to_string(rc) + " for gate 'g'"); }
// The line logged before each repeat, carrying the repeat number and the frame length held in
// txLen.
Message retry(int n, int txLen) {
  return note("TAVRO> DoWrite() Retry " + std::to_string(n) + ", TLen " + std::to_string(txLen));
}

// The gate record and its data area, to show that a write hands both back.
struct GateImage {
  GateRecord gate;
  Bytes data;
  // memcmp compares every byte of the record, padding included, so any byte the driver changes and
  // does not restore shows up.
  bool operator==(const GateImage& o) const {
    return std::memcmp(&gate, &o.gate, sizeof gate) == 0 && data == o.data;
  }
};
// Copies the whole data area, not just the value.
GateImage imageOf(const HostGate& g) { return {g.gate, Bytes(g.data, g.data + sizeof g.data)}; }

// ---- Fixture -----------------------------------------------------------------

class WriteTransaction : public test::ChannelTest {
 protected:
  // Every write in this fixture goes through SingleWrite with the gate's record.
  int write(HostGate& g) { return ch.call(kpxSingleWrite, &g.gate); }
  std::vector<std::string> reads() const { return dbl::line().callsStartingWith("read"); }
};

// The data area is first filled with 0xCC, so bytes beyond the value hold a known pattern that the
// write must leave intact.
HostGate& withValue(HostGate& g, std::uint16_t v) {
  std::memset(g.data, 0xCC, sizeof g.data);
  g.setValue(v);
  return g;
}

// ---- Frames ---------------------------------------------------------------------

TEST_F(WriteTransaction, RequestFramesCarryOneValueInMemoryOrder) {
  // A 'W' address counts words, so 50 becomes byte address 100 (0x64) and the value goes high byte
  // first. A 'B' write sends only the low byte, so 0x01FF sends 0xFF. A 0x02 in the payload is
  // followed by 0x00, as the third and fourth cases show.
  struct Case {
    char memType;
    std::uint32_t address;
    std::uint16_t value;
    Bytes frame;  // index 0x41
  };
  const std::vector<Case> cases = {
      {'W', 50, 0x1234, {0x02, 0x0B, 0x11, 0x41, 0x00, 0x02, 0x00, 0x00, 0x64, 0x12, 0x34, 0xF1}},
      {'B', 0x10, 0x01FF, {0x02, 0x0A, 0x11, 0x41, 0x00, 0x01, 0x00, 0x10, 0xFF, 0x9B}},
      {'B', 0x10, 0x0002, {0x02, 0x0A, 0x11, 0x41, 0x00, 0x01, 0x00, 0x10, 0x02, 0x00, 0x9D}},
      // Every byte after the header stuffed: the longest single write.
      {'W', 0x0101, 0x0202,
       {0x02, 0x0B, 0x11, 0x41, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dbl::hex(c.frame));
    // Each case starts from makeReady(1), after which the first request carries index 0x41.
    makeReady(1);
    HostGate g(1, c.memType, c.address, -1, 1, "g");
    withValue(g, c.value);
    const GateImage before = imageOf(g);
    dbl::line().reply(kAck);
    EXPECT_EQ(write(g), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{c.frame});
    // txLen counts the bytes as sent, stuffing included: 16 for the last case.
    EXPECT_EQ(ch.state.txLen, c.frame.size());
    EXPECT_TRUE(imageOf(g) == before);
    EXPECT_TRUE(logged().empty());
    // The station side's coding agrees with the literal frame.
    const Bytes data = c.memType == 'W' ? Bytes{static_cast<std::uint8_t>(c.value >> 8),
                                                static_cast<std::uint8_t>(c.value & 0xFF)}
                                        : Bytes{static_cast<std::uint8_t>(c.value & 0xFF)};
    const auto byteAddress = static_cast<std::uint16_t>(c.memType == 'W' ? 2 * c.address : c.address);
    EXPECT_EQ(writeRequest(1, 0x41, static_cast<std::uint8_t>(data.size()), byteAddress, data), c.frame);
  }
}

// The first write carries 0x41 and the second 0x42. Word address 10 appears as byte address 0x14.
TEST_F(WriteTransaction, SecondWriteAdvancesTheIndex) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  withValue(g, 0x1234);
  dbl::line().reply(kAck);
  dbl::line().reply(kAck);
  EXPECT_EQ(write(g), 0);
  EXPECT_EQ(write(g), 0);
  ASSERT_EQ(frames().size(), 2u);
  EXPECT_EQ(frames()[1], (Bytes{0x02, 0x0B, 0x11, 0x42, 0x00, 0x02, 0x00, 0x00, 0x14, 0x12, 0x34, 0xF0}));
}

// ---- Answers -----------------------------------------------------------------------

TEST_F(WriteTransaction, AcknowledgementCompletesAfterOneByteWithoutIndexCheck) {
  makeReady(1);
  ch.state.indexMismatches = 8;  // a reply frame with another index would now be refused
  HostGate g(1, 'B', 0x10, -1, 1, "g");
  withValue(g, 0x55);
  dbl::line().reply({0x06, 0x02, 0x06, 0x10, 0x7F, 0x80});  // anything after the 0x06 is not read
  EXPECT_EQ(write(g), 0);
  // One byte is read: a 0x06 ends the exchange at once, so the rest stays queued and the index
  // keeps the request's 0x41.
  EXPECT_EQ(reads(), std::vector<std::string>{"read 1"});
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(ch.state.indexMismatches, 8);
  EXPECT_EQ(ch.state.seqIndex, 0x41);
}

// A reply frame is read as one byte, then four, then one more. Its data bytes never reach the
// gate, as the second write with data 0x02 0x99 shows.
TEST_F(WriteTransaction, FullReplyIsCheckedAndItsDataDropped) {
  makeReady(1);
  HostGate g(1, 'B', 0x10, -1, 1, "g");
  withValue(g, 0x55);
  const GateImage before = imageOf(g);
  dbl::line().reply(replyFrame(0x41));
  EXPECT_EQ(write(g), 0);
  EXPECT_EQ(reads(), (std::vector<std::string>{"read 1", "read 4", "read 1"}));
  EXPECT_TRUE(logged().empty());

  dbl::line().reply(replyFrame(0x42, {0x02, 0x99}));
  EXPECT_EQ(write(g), 0);
  EXPECT_TRUE(imageOf(g) == before);

  // Another valid index is adopted, and the next write continues from it.
  dbl::line().reply(replyFrame(0x45));
  EXPECT_EQ(write(g), 0);
  // 0x43 was expected after 0x41 and 0x42. The mismatch is logged with count 1 and the write still
  // returns 0.
  EXPECT_EQ(logged(), std::vector<Message>{note("TAVRO> CheckReply() Index differend (45h != 43h, 1)")});
  dbl::line().reply(kAck);
  EXPECT_EQ(write(g), 0);
  // 0x45 was adopted, so the next request carries 0x46.
  EXPECT_EQ(frames().back()[3], 0x46);
}

// arrange scripts the station and may preset channel state. frames is the number of identical
// frames that reached the line.
struct WriteFailureCase {
  const char* name;
  std::function<void(dbl::Line&, ChannelState&)> arrange;
  int rc;
  std::vector<Message> messages;
  std::size_t frames;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class WriteFailures : public WriteTransaction, public ::testing::WithParamInterface<WriteFailureCase> {};

// Whatever the failure, each retry resends the identical 10-byte frame, whose last byte is
// frameSum of the nine before it. The gate record comes back as it was given.
TEST_P(WriteFailures, RetryTheSameFrameAndLogEachAttempt) {
  const WriteFailureCase& c = GetParam();
  makeReady(1);
  HostGate g(1, 'B', 0x10, -1, 1, "g");  // a 10-byte frame
  withValue(g, 0x55);
  const GateImage before = imageOf(g);
  c.arrange(dbl::line(), ch.state);
  EXPECT_EQ(write(g), c.rc);
  EXPECT_EQ(logged(), c.messages);
  const Bytes frame = {0x02, 0x0A, 0x11, 0x41, 0x00, 0x01, 0x00, 0x10, 0x55, frameSum({0x02, 0x0A, 0x11, 0x41, 0x00, 0x01, 0x00, 0x10, 0x55})};
  EXPECT_EQ(frames(), std::vector<Bytes>(c.frames, frame));
  EXPECT_TRUE(imageOf(g) == before);
}

// Builds the log of n attempts: each attempt's messages, a retry line with TLen 10 before every
// attempt after the first, then the closing messages. attempts(3, E, A) gives E, retry 1, E, retry
// 2, E, A.
std::vector<Message> attempts(int n, const std::vector<Message>& each, std::vector<Message> after = {}) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(retry(i, 10));
    out.insert(out.end(), each.begin(), each.end());
  }
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// Queues the same answer for each of the three attempts. An empty answer means that nothing
// arrives.
void answerEach(dbl::Line& l, const Bytes& answer) {
  for (int i = 0; i < 3; ++i) l.reply(answer);
}

// Silence, 0x15 and broken or short replies end in 2 after three attempts, while a bad first byte
// 0x03 ends in 1. SilentThenAcknowledged logs one failed attempt and the retry line but no closing
// line, because the second attempt succeeds. When every write fails, no frame reaches the line.
const std::vector<WriteFailureCase> kWriteFailures = {
    {"Silent", [](dbl::Line& l, ChannelState&) { answerEach(l, {}); }, 2,
     attempts(3, {kNothing, kNothing, kReadReplyError}, {writeWrapper(2)}), 3},
    {"SilentThenAcknowledged",
     [](dbl::Line& l, ChannelState&) {
       l.silence();
       l.reply(kAck);
     },
     0, attempts(1, {kNothing, kNothing, kReadReplyError}, {retry(1, 10)}), 2},
    {"WriteFails", [](dbl::Line& l, ChannelState&) { l.fail(dbl::Op::Write, 1, true); }, 2,
     attempts(3, {note("TAVRO> Send() Unable to send message."), note("TAVRO> DoWrite() Send request error")},
              {writeWrapper(2)}),
     0},
    {"OtherSingleByte", [](dbl::Line& l, ChannelState&) { answerEach(l, {0x15}); }, 2,
     attempts(3, {kNothing, kReadReplyError}, {writeWrapper(2)}), 3},
    {"HeaderShort", [](dbl::Line& l, ChannelState&) { answerEach(l, {0x02, 0x06, 0x10}); }, 2,
     attempts(3, {note("TAVRO> Receive() Different reply length 2 (4)"), kReadReplyError}, {writeWrapper(2)}), 3},
    {"BadHeader", [](dbl::Line& l, ChannelState&) { answerEach(l, {0x03, 0x06, 0x10, 0x41, 0x80, 0x00}); }, 1,
     attempts(3, {note("TAVRO> CheckReply() 03 10 80"), note("TAVRO> DoWrite() Check header error")},
              {writeWrapper(1)}),
     3},
    {"DataMissing", [](dbl::Line& l, ChannelState&) { answerEach(l, {0x02, 0x06, 0x10, 0x41, 0x80}); }, 2,
     attempts(3, {kReadReplyError}, {writeWrapper(2)}), 3},
    {"Length5", [](dbl::Line& l, ChannelState&) { answerEach(l, {0x02, 0x05, 0x10, 0x41, 0x80}); }, 2,
     attempts(3, {kReadReplyError}, {writeWrapper(2)}), 3},
    {"StxWithoutZero", [](dbl::Line& l, ChannelState&) { answerEach(l, {0x02, 0x07, 0x10, 0x41, 0x80, 0x02, 0x05, 0x33}); },
     2, attempts(3, {note("TAVRO> Receive() STX warning no 00"), kReadReplyError}, {writeWrapper(2)}), 3},
    {"NinthMismatch",
     [](dbl::Line& l, ChannelState& s) {
       // With eight mismatches already counted, each further mismatch is refused. The counter goes
       // on through 9, 10 and 11 across the three attempts.
       s.indexMismatches = 8;
       answerEach(l, replyFrame(0x45));
     },
     2,
     {note("TAVRO> CheckReply() Index differend (45h != 41h, 9)"), note("TAVRO> DoWrite() Check header error"),
      retry(1, 10), note("TAVRO> CheckReply() Index differend (45h != 41h, 10)"),
      note("TAVRO> DoWrite() Check header error"), retry(2, 10),
      note("TAVRO> CheckReply() Index differend (45h != 41h, 11)"), note("TAVRO> DoWrite() Check header error"),
      writeWrapper(2)},
     3},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailures, ::testing::ValuesIn(kWriteFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// Each silent attempt waits 15 ms of turnaround and then two 1000 ms timeouts, one for each
// "Nothing replied": 3 × 2015 ms = 6,045,000 µs.
TEST_F(WriteTransaction, SilentStationCostsTwoTimeoutsPerAttempt) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  withValue(g, 0x1234);
  answerEach(dbl::line(), {});
  const std::uint64_t t0 = dbl::line().nowUs;
  EXPECT_EQ(write(g), 2);
  EXPECT_EQ(dbl::line().nowUs - t0, 3u * (15 + 1000 + 1000) * 1000);
}

TEST_F(WriteTransaction, PlcErrorEndsAtOnceAndC1ResetsTheStationNextTime) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  withValue(g, 0x1234);
  // 0xC1 in byte 3 is logged both as an index mismatch and as PLC error 193 (0xC1). The write ends
  // with 1 without using the queued acknowledgement, and station 1 is marked not ready.
  dbl::line().reply({0x02, 0x06, 0x10, 0xC1, 0x80, 0x00});
  dbl::line().reply(kAck);  // would answer a retry
  EXPECT_EQ(write(g), 1);
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_EQ(logged(), (std::vector<Message>{note("TAVRO> CheckReply() Index differend (C1h != 41h, 1)"),
                                            note("TAVRO> CheckReply() PLC send error 193"), writeWrapper(1)}));
  EXPECT_EQ(ch.state.stationReady[1], 0);

  clearTraces();
  // Empties the queue so that the unused acknowledgement cannot answer the reset. The next write
  // resets station 1 first and then writes with 0x41, the index after the reset's 0x40.
  dbl::line().replies.clear();
  dbl::line().reply(kResetConfirmed);
  dbl::line().reply(kAck);
  EXPECT_EQ(write(g), 0);
  const std::vector<Bytes> expected = {kResetStation1, writeRequest(1, 0x41, 0x02, 0x0014, {0x12, 0x34})};
  EXPECT_EQ(frames(), expected);
}

TEST_F(WriteTransaction, FailedResetSendsNoWrite) {
  // Station 1 was never made ready, so the write begins with a reset. Three silent answers make it
  // fail, and no write frame is sent.
  HostGate g(1, 'W', 10, -1, 1, "g");
  withValue(g, 0x1234);
  answerEach(dbl::line(), {});
  EXPECT_EQ(write(g), 2);
  EXPECT_EQ(frames(), std::vector<Bytes>(3, kResetStation1));
  EXPECT_EQ(logged(), (std::vector<Message>{kNothing, kNothing, kNothing,
                                            note("TAVRO> DoWrite() Initialisation failed"), writeWrapper(2)}));
}

// ---- Single bits ----------------------------------------------------------------------

TEST_F(WriteTransaction, BitWriteReadsChangesOneBitAndWritesBack) {
  // current is the value the station's read reply carries, and written is the same value with the
  // one bit changed. Setting bit 3 turns 0xF0 into 0xF8, any non-zero value sets bit 15 in 0x0000
  // to give 0x8000, and setting an already set bit writes the value unchanged.
  struct Case {
    char memType;
    std::int32_t bit;
    std::uint16_t given;
    Bytes current;  // what the station holds
    Bytes written;
  };
  const std::vector<Case> cases = {
      {'W', 3, 1, {0x00, 0xF0}, {0x00, 0xF8}}, {'W', 4, 0, {0x00, 0xF0}, {0x00, 0xE0}},
      {'W', 15, 5, {0x00, 0x00}, {0x80, 0x00}}, {'W', 3, 1, {0x00, 0xF8}, {0x00, 0xF8}},
      {'B', 7, 1, {0x01}, {0x81}},              {'B', 0, 0, {0xFF}, {0xFE}},
      {'B', 1, 0xFF00, {0x00}, {0x02}},  // any value but 0 sets, and 0x02 is stuffed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.memType) + " bit " + std::to_string(c.bit) + " value " + std::to_string(c.given));
    makeReady(1);
    HostGate g(1, c.memType, 10, c.bit, 1, "g");
    withValue(g, c.given);
    const GateImage before = imageOf(g);
    dbl::line().reply(replyFrame(0x41, c.current));
    dbl::line().reply(kAck);
    EXPECT_EQ(write(g), 0);
    const auto count = static_cast<std::uint8_t>(c.current.size());
    const auto address = static_cast<std::uint16_t>(c.memType == 'W' ? 20 : 10);
    // A read of the same width and byte address at 0x41, then the write at 0x42.
    const std::vector<Bytes> expected = {readRequest(1, 0x41, count, address),
                                         writeRequest(1, 0x42, count, address, c.written)};
    EXPECT_EQ(frames(), expected);
    EXPECT_TRUE(imageOf(g) == before) << "bit " << g.gate.bit << " value " << g.value();
    // After the inner read, the request's function number is back to SingleWrite.
    EXPECT_EQ(ch.request.functionNumber, std::uint32_t{kpxSingleWrite});
    EXPECT_TRUE(logged().empty());
  }
}

TEST_F(WriteTransaction, FailedBitReadSendsNoWriteAndHandsTheGateBack) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    int rc;
    std::vector<Message> readMessages;
  };
  // Silence repeats the read three times and logs two lines each time. A PLC error ends the read
  // after one attempt.
  const Message headerError = note("TAVRO> DoRead() Read reply header error, rc=2");
  const std::vector<Case> cases = {
      {"silent", {{}, {}, {}}, 2, {kNothing, headerError, kNothing, headerError, kNothing, headerError}},
      {"plc error", {{0x02, 0x06, 0x10, 0xC1, 0x80, 0x00}}, 1,
       {note("TAVRO> CheckReply() Index differend (C1h != 41h, 1)"), note("TAVRO> CheckReply() PLC send error 193")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeReady(1);
    HostGate g(1, 'W', 10, 3, 1, "g");
    withValue(g, 1);
    const GateImage before = imageOf(g);
    for (const Bytes& a : c.answers) dbl::line().reply(a);
    EXPECT_EQ(write(g), c.rc);
    // Only read requests reach the line, one for each queued answer.
    EXPECT_EQ(frames(), std::vector<Bytes>(c.answers.size(), readRequest(1, 0x41, 0x02, 0x0014)));
    std::vector<Message> expected = c.readMessages;
    // The read's result passes unchanged through BuildWriteReq to the closing SingleWrite line.
    expected.push_back(note("TAVRO> SingleRead(), ret val is " + std::to_string(c.rc) + " for gate 'g'"));
    expected.push_back(note("TAVRO> BuildWriteReq() WORD read for bit write, rc " + std::to_string(c.rc)));
    expected.push_back(writeWrapper(c.rc));
    EXPECT_EQ(logged(), expected);
    EXPECT_TRUE(imageOf(g) == before) << "bit " << g.gate.bit << " value " << g.value();
    EXPECT_EQ(ch.request.functionNumber, std::uint32_t{kpxSingleWrite});
  }
}

// ---- Refusals and the block write -------------------------------------------------------

TEST_F(WriteTransaction, BlockWriteWritesNothing) {
  // Station 2, word address 10, four values: a block gate.
  HostGate g(2, 'W', 10, -1, 4, "g");
  withValue(g, 0x1234);
  const GateImage before = imageOf(g);

  // A station that has not been reset is reset first.
  dbl::line().reply(kResetConfirmed);
  EXPECT_EQ(ch.call(kpxBlockWrite, &g.gate), 0);
  // The only frame is station 2's reset, with 0x12 in byte 2.
  EXPECT_EQ(frames(), std::vector<Bytes>(1, Bytes{0x02, 0x07, 0x12, 0x40, 0x1B, 0x52, 0xCA}));
  EXPECT_EQ(logged(), std::vector<Message>{note("TAVRO> BWriteR() No block write implemented")});
  EXPECT_EQ(ch.state.stationReady[2], 1);

  clearTraces();
  // With the station ready, the block write makes no line call at all and leaves the index at the
  // reset's 0x40.
  EXPECT_EQ(ch.call(kpxBlockWrite, &g.gate), 0);
  EXPECT_EQ(logged(), std::vector<Message>{note("TAVRO> BWriteR() No block write implemented")});
  EXPECT_TRUE(dbl::line().calls.empty());
  EXPECT_EQ(ch.state.seqIndex, 0x40);
  EXPECT_TRUE(imageOf(g) == before);
}

TEST_F(WriteTransaction, WithoutPortNothingIsSent) {
  // Ends the channel and cold-starts it without a port, then clears its traces.
  ch.call(kpxEndKpx);
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  clearTraces();
  HostGate word(1, 'W', 10, -1, 1, "g");
  HostGate bit(1, 'W', 10, 3, 1, "g");
  withValue(word, 0x1234);
  withValue(bit, 1);
  const GateImage wordBefore = imageOf(word);
  const GateImage bitBefore = imageOf(bit);
  // Without a port, the word write, the bit write and the block write each return 1 without a line
  // call. The block write logs its own closing line.
  EXPECT_EQ(write(word), 1);
  EXPECT_EQ(write(bit), 1);
  EXPECT_EQ(ch.call(kpxBlockWrite, &word.gate), 1);
  EXPECT_EQ(logged(), (std::vector<Message>{writeWrapper(1), writeWrapper(1),
                                            note("TAVRO> BlockWrite(), ret val is 1 for block 'g'")}));
  EXPECT_TRUE(dbl::line().calls.empty());
  EXPECT_TRUE(imageOf(word) == wordBefore);
  EXPECT_TRUE(imageOf(bit) == bitBefore);
}

TEST_F(WriteTransaction, GatesOutsideTheStationAndBitRangesAreRefused) {
  // Stations 16 and 0xFFFFFFFF lie above 15, and bits 16 and -2 lie outside a word. Each gate
  // returns 1 before any line call, and its station is logged as unsigned.
  struct Case {
    std::uint32_t station;
    char memType;
    std::int32_t bit;
    const char* text;
  };
  const std::vector<Case> cases = {
      {16, 'W', -1, "TAVRO> DoWrite() Illegal station 16 or bit -1 in gate 'g'"},
      {0xFFFFFFFF, 'B', -1, "TAVRO> DoWrite() Illegal station 4294967295 or bit -1 in gate 'g'"},
      {1, 'W', 16, "TAVRO> DoWrite() Illegal station 1 or bit 16 in gate 'g'"},
      {1, 'W', -2, "TAVRO> DoWrite() Illegal station 1 or bit -2 in gate 'g'"},
      // A byte has no bit 8: setting it would write the byte unchanged.
      {1, 'B', 8, "TAVRO> DoWrite() Illegal station 1 or bit 8 in gate 'g'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clearTraces();
    HostGate g(c.station, c.memType, 10, c.bit, 1, "g");
    withValue(g, 1);
    const GateImage before = imageOf(g);
    EXPECT_EQ(write(g), 1);
    EXPECT_EQ(logged(), (std::vector<Message>{note(c.text), writeWrapper(1)}));
    EXPECT_TRUE(dbl::line().calls.empty());
    EXPECT_TRUE(imageOf(g) == before);
  }
}

// ---- Bad input sweep ----------------------------------------------------------------------
//
// Answers derived from well-formed ones (acknowledgements, reply frames and,
// for bit writes, read replies) by random mutations, with random timing.
// Whatever arrives: the result is 0, 1 or 2, the gate record comes back as it
// was given, every frame sent is a well-formed request of this gate, and a
// success of a bit write writes back a value that a reply on the line carried,
// with the one bit changed.

Bytes unstuffRun(const Bytes& frame) {
  // Copies the first five bytes as they are, then drops the byte after each 0x02, and leaves out
  // the last byte. For the 16-byte frame above, the five stuffed pairs become five 0x02, giving 10
  // bytes with the data 02 02 at positions 8 and 9.
  Bytes plain(frame.begin(), frame.begin() + 5);
  for (std::size_t i = 5; i + 1 < frame.size(); ++i) {
    plain.push_back(frame[i]);
    if (frame[i] == 0x02) ++i;
  }
  return plain;
}

TEST_F(WriteTransaction, BadInputSweep) {
  makeReady(1);  // the request index runs in its cycle from here on
  // A fixed seed keeps all 2500 cases the same on every run.
  std::mt19937 rng(0x3B17);
  int successes = 0;
  int bitSuccesses = 0;
  for (int n = 0; n < 2500; ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    clearLine();

    const char memType = rng() % 2 ? 'W' : 'B';
    const auto station = static_cast<std::uint8_t>(1 + rng() % 15);
    // Half the gates write a whole value (-1). The rest write one bit within the width: 0–15 for
    // words, 0–7 for bytes.
    const std::int32_t bit = rng() % 2 ? -1 : static_cast<std::int32_t>(rng() % (memType == 'W' ? 16 : 8));
    const auto address = static_cast<std::uint32_t>(rng() % 7168);
    // Half the bit writes get 0, so clearing a bit is tried as often as setting one.
    const auto value = static_cast<std::uint16_t>(bit != -1 && rng() % 2 ? 0 : rng() & 0xFFFF);
    HostGate g(station, memType, address, bit, 1, "g");
    withValue(g, value);
    const GateImage before = imageOf(g);

    // One station in five is not ready and needs a reset first. One case in four starts with eight
    // mismatches already counted.
    const bool ready = rng() % 5 != 0;
    ch.state.stationReady[station] = ready ? 1 : 0;
    ch.state.indexMismatches = static_cast<std::uint8_t>(rng() % 4 == 0 ? 8 : 0);
    // The first request's index is 0x41 after a reset. Otherwise it is seqIndex plus one, with
    // 0x7F wrapping to 0x40: seqIndex 0x50 gives 0x51, and 0x7F gives 0x40.
    const std::uint8_t first =
        !ready ? 0x41 : ch.state.seqIndex == 0x7F ? 0x40 : static_cast<std::uint8_t>(ch.state.seqIndex + 1);
    const std::size_t width = memType == 'W' ? 2 : 1;

    std::vector<Bytes> answers;
    // Three resets in four get an intact confirmation, and the rest get a damaged one.
    if (!ready) answers.push_back(rng() % 4 ? kResetConfirmed : damagedReply(rng, kResetConfirmed));
    if (bit != -1) {
      Bytes current(width);
      // Forcing 0x02 into about one byte in six makes stuffing appear in the read replies.
      for (auto& b : current) b = static_cast<std::uint8_t>(rng() % 6 == 0 ? 0x02 : rng() & 0xFF);
      for (int a = 0; a < 3; ++a) answers.push_back(damagedReply(rng, replyFrame(first, current)));
    }
    // The write of a bit write comes one index after its read, with the same wrap.
    const std::uint8_t writeIndex = bit == -1 ? first : first == 0x7F ? 0x40 : static_cast<std::uint8_t>(first + 1);
    for (int a = 0; a < 3; ++a) answers.push_back(damagedReply(rng, rng() % 2 ? kAck : replyFrame(writeIndex)));
    // The answers become one byte stream with random timing. The stream is kept so that reply data
    // can be searched for afterwards.
    const Bytes stream = test::queueWithRandomTiming(rng, answers);

    const int rc = write(g);
    ASSERT_TRUE(rc == 0 || rc == 1 || rc == 2) << rc;
    ASSERT_TRUE(imageOf(g) == before) << "bit " << g.gate.bit << " value " << g.value();
    ASSERT_EQ(ch.request.functionNumber, std::uint32_t{kpxSingleWrite});

    // Every frame is this gate's reset, read or write request.
    const auto byteAddress = static_cast<std::uint16_t>(memType == 'W' ? 2 * address : address);
    std::vector<Bytes> writes;
    for (const Bytes& f : frames()) {
      ASSERT_GE(f.size(), 7u);
      ASSERT_EQ(f[2], 0x10 + station);
      // Byte 4 tells the kinds apart: 0x1B marks a reset, 0x01 a read, and anything else is
      // checked as a write.
      if (f[4] == 0x1B) {
        ASSERT_EQ(f, test::resetRequest(station));
      } else if (f[4] == 0x01) {
        ASSERT_NE(bit, -1);
        ASSERT_EQ(f, readRequest(station, first, static_cast<std::uint8_t>(width), byteAddress));
      } else {
        const Bytes plain = unstuffRun(f);
        // A write frame unstuffs to eight bytes ahead of its data, so the data is everything after
        // them.
        ASSERT_EQ(plain.size(), 8 + width);
        const Bytes data(plain.begin() + 8, plain.end());
        // Rebuilding the request from the frame's own index and data must give the identical
        // frame, which checks header, stuffing and last byte.
        ASSERT_EQ(f, writeRequest(station, f[3], static_cast<std::uint8_t>(width), byteAddress, data));
        writes.push_back(data);
      }
    }
    ASSERT_TRUE(writes.empty() || std::set<Bytes>(writes.begin(), writes.end()).size() == 1u)
        << "retries must send the same frame";
    if (rc != 0) continue;

    ++successes;
    ASSERT_FALSE(writes.empty());
    const Bytes& sent = writes.front();
    // A whole-value write must send the gate's value: high byte then low for words, the low byte
    // alone for bytes.
    if (bit == -1) {
      const Bytes expected = width == 2 ? Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}
                                        : Bytes{static_cast<std::uint8_t>(value)};
      ASSERT_EQ(sent, expected);
      continue;
    }
    ++bitSuccesses;
    // Reply data of the right width, found at any offset in the stream and with the bit changed as
    // the gate's value demands, counts as an allowed write-back. The sent data must be one of
    // these values.
    std::set<Bytes> allowed;
    for (std::size_t at = 0; at < stream.size(); ++at) {
      const std::optional<Bytes> d = test::replyDataAt(stream, at, width);
      if (!d) continue;
      std::uint16_t w = width == 2 ? static_cast<std::uint16_t>((*d)[0] << 8 | (*d)[1]) : (*d)[0];
      const auto mask = static_cast<std::uint16_t>(1u << bit);
      w = value != 0 ? static_cast<std::uint16_t>(w | mask) : static_cast<std::uint16_t>(w & ~mask);
      allowed.insert(width == 2 ? Bytes{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)}
                                : Bytes{static_cast<std::uint8_t>(w)});
    }
    ASSERT_EQ(allowed.count(sent), 1u) << "wrote back a value that no reply carried: " << dbl::hex(sent);
  }
  // These lower limits make sure that enough exchanges survive the mutations for the value checks
  // above to be exercised.
  EXPECT_GT(successes, 300);
  EXPECT_GT(bitSuccesses, 100);
}

}  // namespace
}  // namespace tavro
