// Read transactions through KpxMain (SingleRead and BlockRead) against a
// scripted station on the platform double, in virtual time: the bytes on the
// line, the messages, the result and the gate's data area afterwards.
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
using test::damagedReply;
using test::HostGate;
using test::kResetConfirmed;
using test::kResetStation1;
using test::logged;
using test::Message;
using test::note;
using test::readRequest;
using test::replyFrame;

// Runs SingleRead and BlockRead through the channel against replies scripted on the platform
// double, in virtual time. Each test checks the frames sent, the log, the return code and the
// gate's 256-byte data area. The ChannelTest fixture supplies the channel, makeReady (a station
// already reset, so its next request carries index 0x41), frames() and the trace reset helpers.
// Each gate's area is filled with 0xCC first, so any store, or the lack of one, shows against the
// canary. The helpers below build expected log lines, reply data that needs no stuffing, and area
// images in host order.
const Message kNothing = note("TAVRO> Receive() Nothing replied");
const Message kHeaderError2 = note("TAVRO> DoRead() Read reply header error, rc=2");

// The final line each wrapper logs for a failed call, with its return code and the gate's name;
// the successful reads here log no wrapper line.
Message singleWrapper(int rc, const std::string& gate = "g") {
  return note("TAVRO> SingleRead(), ret val is " + std::to_string(rc) + " for gate '" + gate + "'");
}
Message blockWrapper(int rc, const std::string& gate = "g") {
  return note("TAVRO> BlockRead(), ret val is " + std::to_string(rc) + " for gate '" + gate + "'");
}
// Two-digit hex of the reply's index and the expected one, then the running mismatch count, e.g.
// differ(0x70, 0x41, 1) for the first mismatch.
Message differ(std::uint8_t got, std::uint8_t want, int count) {
  char text[80];
  std::snprintf(text, sizeof text, "TAVRO> CheckReply() Index differend (%02Xh != %02Xh, %d)", got, want, count);
  return note(text);
}

// Repeats one attempt's messages n times, since every retry logs the same lines.
std::vector<Message> times(int n, const std::vector<Message>& part) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Data bytes seed, seed+7, seed+14, … modulo 256, with any 0x02 raised to 0x03, so the reply needs
// no stuffing and its length on the line is known; e.g. seed 0x10 gives 10 17 1E 25.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + 7 * i);
    if (b[i] == 0x02) b[i] = 0x03;
  }
  return b;
}

// ---- Fixture -----------------------------------------------------------------

class ReadTransaction : public test::ChannelTest {
 protected:
  int read(HostGate& g) { return ch.call(kpxSingleRead, &g.gate); }
  int readBlock(HostGate& g) { return ch.call(kpxBlockRead, &g.gate); }
};

// Fills a gate's whole data area with a canary.
void fillCanary(HostGate& g) { std::memset(g.data, 0xCC, sizeof g.data); }

// The data area after a store of `values` 16-bit numbers from `offset`, or of
// bytes, over the canary.
Bytes areaWith(std::size_t offset, const Bytes& bytes) {
  // Starts from the 0xCC canary over all 256 bytes, so comparing with the image also asserts that
  // nothing outside the stored range changed.
  Bytes area(256, 0xCC);
  std::copy(bytes.begin(), bytes.end(), area.begin() + static_cast<long>(offset));
  return area;
}
// Copies the numbers in host byte order, which is how the reads below are expected to store them,
// not in their big-endian order on the line.
Bytes hostWords(const std::vector<std::uint16_t>& words) {
  Bytes b(words.size() * 2);
  std::memcpy(b.data(), words.data(), b.size());
  return b;
}
Bytes area(const HostGate& g) { return Bytes(g.data, g.data + sizeof g.data); }
// Big-endian pairs of bytes as numbers.
std::vector<std::uint16_t> wordsOf(const Bytes& b) {
  std::vector<std::uint16_t> words;
  // A trailing odd byte is dropped; e.g. 01 02 03 → {0x0102}.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) words.push_back(static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
  return words;
}

// ---- The first read of a station ----------------------------------------------

TEST_F(ReadTransaction, FirstReadAfterColdStartResetsTheStation) {
  // Station 1 has not been reset since ColdStart, so the read first sends kResetStation1 and only
  // then the request. The byte value 0xA5 is stored as the word 0x00A5 at data+2.
  HostGate g(1, 'B', 0x10, -1, 1, "g");
  fillCanary(g);
  dbl::line().reply(kResetConfirmed);
  dbl::line().reply(replyFrame(0x41, {0xA5}));
  EXPECT_EQ(read(g), 0);
  const std::vector<Bytes> expected = {kResetStation1, {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x10, 0x95}};
  EXPECT_EQ(frames(), expected);
  EXPECT_EQ(area(g), areaWith(2, hostWords({0x00A5})));
  EXPECT_TRUE(logged().empty());
  // A confirmed reset marks the station ready, so its next read skips the reset.
  EXPECT_EQ(ch.state.stationReady[1], 1);
}

TEST_F(ReadTransaction, FailedResetSendsNoRequest) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;  // empty: silence
    std::vector<Message> messages;
  };
  // Silence is retried three times, each time logging Nothing replied, while a refusal ends after
  // the first reset frame. Either way no read request is sent and rc is 2.
  const std::vector<Case> cases = {
      {"silent", {{}, {}, {}},
       {kNothing, kNothing, kNothing, note("TAVRO> DoRead() Initialisation failed"), singleWrapper(2)}},
      {"refused", {{0x02, 0x06, 0x10, 0x41, 0x80, 0x00}},
       {{32, "TAVRO> ResetSlave() Reset not executed!"}, note("TAVRO> DoRead() Initialisation failed"),
        singleWrapper(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearTraces();
    HostGate g(1, 'W', 10, -1, 1, "g");
    fillCanary(g);
    for (const Bytes& a : c.answers) dbl::line().reply(a);
    EXPECT_EQ(read(g), 2);
    // One reset frame per scripted answer, and no read request after them.
    EXPECT_EQ(frames(), std::vector<Bytes>(c.answers.size(), kResetStation1));
    EXPECT_EQ(logged(), c.messages);
    EXPECT_EQ(area(g), Bytes(256, 0xCC));
  }
}

// ---- Request frames ----------------------------------------------------------------

TEST_F(ReadTransaction, RequestFramesCarryByteCountsAndByteAddresses) {
  struct Case {
    std::uint32_t station;
    char memType;
    std::uint32_t address;
    std::uint8_t count;
    std::uint32_t function;
    Bytes frame;  // with index 0x41
  };
  // Frame layout read off these rows: 02, 09, 0x10 + station, index, 01, byte count, big-endian
  // byte address, checksum. Every 0x02 after the first byte is followed by 0x00, as the count 2
  // and the address 0x0202 show. A W address is doubled: word 10 is byte address 0x0014.
  const std::vector<Case> cases = {
      {1, 'B', 0x10, 1, kpxSingleRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x10, 0x95}},
      {1, 'B', 0x7B, 1, kpxSingleRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x01}},
      // A word count of 1 is the byte count 2, always stuffed.
      {1, 'W', 10, 1, kpxSingleRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x00, 0x00, 0x14, 0x9D}},
      {2, 'W', 10, 1, kpxSingleRead, {0x02, 0x09, 0x12, 0x41, 0x01, 0x02, 0x00, 0x00, 0x14, 0xBD}},
      {1, 'B', 0x0202, 1, kpxSingleRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x02, 0x00, 0x02, 0x00, 0x8B}},
      {1, 'W', 0x0101, 1, kpxSingleRead,
       {0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x8F}},
      {1, 'W', 10, 2, kpxBlockRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x04, 0x00, 0x14, 0xA5}},
      {1, 'B', 0x20, 3, kpxBlockRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x03, 0x00, 0x20, 0xAD}},
      {1, 'W', 0, 63, kpxBlockRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x7E, 0x00, 0x00, 0x7B}},
      {1, 'B', 0, 127, kpxBlockRead, {0x02, 0x09, 0x11, 0x41, 0x01, 0x7F, 0x00, 0x00, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dbl::hex(c.frame));
    // Each row starts at index 0x41 with only its own frame recorded.
    makeReady(static_cast<std::uint8_t>(c.station));
    HostGate g(c.station, c.memType, c.address, -1, c.count, "g");
    const std::size_t bytes = (c.memType == 'W' ? 2u : 1u) * c.count;
    // pattern gives reply data with no 0x02, so only the request frame can carry stuffing.
    dbl::line().reply(replyFrame(0x41, pattern(bytes, 0x10)));
    EXPECT_EQ(ch.call(c.function, &g.gate), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{c.frame});
    // txLen includes the stuffing bytes: it equals the frame as sent.
    EXPECT_EQ(ch.state.txLen, c.frame.size());
    // The station side's own coding agrees with the literal frames.
    const auto byteAddress = static_cast<std::uint16_t>(c.memType == 'W' ? 2 * c.address : c.address);
    // readRequest is the station side's own encoder, so both codings must produce the same bytes.
    EXPECT_EQ(readRequest(static_cast<std::uint8_t>(c.station), 0x41, static_cast<std::uint8_t>(bytes), byteAddress),
              c.frame);
  }
}

TEST_F(ReadTransaction, ChecksumThatSumsTo2IsSentAsFD) {
  makeReady(1);
  HostGate g(1, 'B', 0x3C, -1, 1, "g");
  // Four reads at indexes 0x41 to 0x44 move the fifth request to index 0x45, whose checksum sums
  // to 0x02 and must go out as 0xFD.
  for (std::uint8_t index = 0x41; index <= 0x44; ++index) dbl::line().reply(replyFrame(index, {0x00}));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(read(g), 0);
  dbl::line().reply(replyFrame(0x45, {0x00}));
  EXPECT_EQ(read(g), 0);
  ASSERT_EQ(frames().size(), 5u);
  EXPECT_EQ(frames()[4], (Bytes{0x02, 0x09, 0x11, 0x45, 0x01, 0x01, 0x00, 0x3C, 0xFD}));
}

// ---- Values ---------------------------------------------------------------------

TEST_F(ReadTransaction, SingleValuesAndBitsAreStoredAtDataPlus2) {
  struct Case {
    char memType;
    std::int32_t bit;
    Bytes data;
    std::uint16_t value;
  };
  // Examples: 0x1234 bit 4 is (0x34 >> 4) & 1 = 1 and bit 0 is 0; 0xA5 bit 7 is 1 and bit 6 is 0;
  // a bit of -1 stores the whole value. A byte read is stored as a word with a zero high byte.
  const std::vector<Case> cases = {
      {'W', -1, {0x12, 0x34}, 0x1234}, {'W', 4, {0x12, 0x34}, 1},   {'W', 0, {0x12, 0x34}, 0},
      {'W', 15, {0x80, 0x00}, 1},      {'W', 14, {0x80, 0x00}, 0},  {'W', 8, {0x01, 0x00}, 1},
      {'B', -1, {0xA5}, 0x00A5},       {'B', 7, {0xA5}, 1},         {'B', 6, {0xA5}, 0},
      {'B', 0, {0x01}, 1},             {'W', -1, {0x02, 0x02}, 0x0202},  // stuffed data
  };
  makeReady(1);
  // One ready station for all rows: each read uses the next index, starting at 0x41.
  std::uint8_t index = 0x41;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.memType) + " bit " + std::to_string(c.bit) + " " + dbl::hex(c.data));
    clearTraces();
    HostGate g(1, c.memType, 10, c.bit, 1, "g");
    fillCanary(g);
    dbl::line().reply(replyFrame(index++, c.data));
    EXPECT_EQ(read(g), 0);
    EXPECT_EQ(area(g), areaWith(2, hostWords({c.value})));
    EXPECT_TRUE(logged().empty());
    // The read must not change the gate's bit field.
    EXPECT_EQ(g.gate.bit, c.bit);
  }
}

TEST_F(ReadTransaction, BlocksStartAtDataPlus0InHostOrder) {
  makeReady(1);
  HostGate words(1, 'W', 10, -1, 2, "g");
  fillCanary(words);
  // Block data arrive as big-endian words and land at data+0 as host-order words, e.g. 01 02 03 04
  // → 0x0102, 0x0304.
  dbl::line().reply(replyFrame(0x41, {0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(readBlock(words), 0);
  EXPECT_EQ(area(words), areaWith(0, hostWords({0x0102, 0x0304})));

  HostGate bytes(1, 'B', 0x20, -1, 3, "g");
  fillCanary(bytes);
  dbl::line().reply(replyFrame(0x42, {0x02, 0xFF, 0x00}));
  EXPECT_EQ(readBlock(bytes), 0);
  EXPECT_EQ(area(bytes), areaWith(0, {0x02, 0xFF, 0x00}));

  HostGate stuffedWords(1, 'W', 10, -1, 2, "g");
  fillCanary(stuffedWords);
  // Each of the three 0x02 bytes in the data goes on the line followed by 0x00, which must be
  // dropped again before storing.
  const Bytes onLine = replyFrame(0x43, {0x02, 0x02, 0x00, 0x02});
  ASSERT_EQ(onLine.size(), 5u + 4 + 3 + 1);  // three 0x00 inserted
  dbl::line().reply(onLine);
  EXPECT_EQ(readBlock(stuffedWords), 0);
  EXPECT_EQ(area(stuffedWords), areaWith(0, hostWords({0x0202, 0x0002})));
  EXPECT_TRUE(logged().empty());
}

// ---- Attempts and the request index ---------------------------------------------------

TEST_F(ReadTransaction, RetriesSendTheSameFrameAndIndex) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  // Two silent attempts, then a reply to the third; the reply still carries 0x41 because a retry
  // resends the same frame.
  dbl::line().silence();
  dbl::line().silence();
  dbl::line().reply(replyFrame(0x41, {0x12, 0x34}));
  EXPECT_EQ(read(g), 0);
  const Bytes request = {0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x00, 0x00, 0x14, 0x9D};
  EXPECT_EQ(frames(), std::vector<Bytes>(3, request));
  EXPECT_EQ(logged(), times(2, {kNothing, kHeaderError2}));
  EXPECT_EQ(g.value(), 0x1234);

  // The next transaction advances the index once.
  dbl::line().reply(replyFrame(0x42, {0x00, 0x01}));
  EXPECT_EQ(read(g), 0);
  // 0x42, not 0x44: retries do not advance the index.
  EXPECT_EQ(frames().back(), readRequest(1, 0x42, 0x02, 0x0014));
}

TEST_F(ReadTransaction, SilentStationEndsAfterThreeBoundedAttempts) {
  makeReady(1);
  struct Case {
    std::uint32_t function;
    std::uint8_t count;
    Message wrapper;
  };
  // A block of four words must fail the same way and in the same virtual time as a single word.
  for (const Case& c : {Case{kpxSingleRead, 1, singleWrapper(2)}, Case{kpxBlockRead, 4, blockWrapper(2)}}) {
    SCOPED_TRACE(c.function);
    clearTraces();
    HostGate g(1, 'W', 10, -1, c.count, "g");
    fillCanary(g);
    // A late answer to an earlier failed transaction is waited out first.
    dbl::line().nowUs += 1000 * 1000;
    const std::uint64_t t0 = dbl::line().nowUs;
    EXPECT_EQ(ch.call(c.function, &g.gate), 2);
    // Each attempt: 15 ms of turnaround and one reply timeout.
    EXPECT_EQ(dbl::line().nowUs - t0, 3u * (15 + 1000) * 1000);
    EXPECT_EQ(frames().size(), 3u);
    std::vector<Message> expected = times(3, {kNothing, kHeaderError2});
    expected.push_back(c.wrapper);
    EXPECT_EQ(logged(), expected);
    EXPECT_EQ(area(g), Bytes(256, 0xCC));
  }
}

TEST_F(ReadTransaction, StationThatNeverStopsTalkingFailsWithinTheBound) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  fillCanary(g);
  // A byte every 10 us for about ten seconds: every flush finds the line
  // still full, long after the transaction's bound.
  dbl::line().feed(Bytes(1024 * 1024, 0x55), 0, 10);
  const std::uint64_t t0 = dbl::line().nowUs;
  EXPECT_NE(read(g), 0);
  EXPECT_EQ(frames().size(), 3u);
  // The bound holds although bytes keep arriving: 1,048,576 bytes 10 µs apart last about 10.5 s,
  // far over the 3 × 1015 = 3045 ms allowed.
  EXPECT_LE(dbl::line().nowUs - t0, 3u * (15 + 1000) * 1000);
  EXPECT_EQ(area(g), Bytes(256, 0xCC));
}

TEST_F(ReadTransaction, IndexCycleWrapsFrom0x7FTo0x40) {
  makeReady(1);
  HostGate g(1, 'B', 0x10, -1, 1, "g");
  dbl::line().reply(replyFrame(0x70, {0x01}));  // adopted: 0x41 -> 0x70
  EXPECT_EQ(read(g), 0);
  dbl::line().reply(replyFrame(0x7F, {0x01}));  // adopted: 0x71 -> 0x7F
  EXPECT_EQ(read(g), 0);
  EXPECT_EQ(logged(), (std::vector<Message>{differ(0x70, 0x41, 1), differ(0x7F, 0x71, 2)}));
  // After 0x7F the next index wraps to 0x40, so the request carries 0x40; a reply that matches it
  // resets the mismatch count to 0.
  dbl::line().reply(replyFrame(0x40, {0x02}));
  EXPECT_EQ(read(g), 0);
  EXPECT_EQ(frames().back(), readRequest(1, 0x40, 0x01, 0x0010));
  EXPECT_EQ(g.value(), 0x02);
  EXPECT_EQ(ch.state.indexMismatches, 0);
}

TEST_F(ReadTransaction, AdoptedIndexesUntilTheNinthMismatch) {
  makeReady(1);
  // A station that numbers its replies one ahead of every request.
  bool inStep = false;
  // The peer answers each request with index + 1, wrapping 0x7F to 0x40, and puts the request's
  // index in the data's low byte, so the stored value shows which request was answered.
  dbl::line().peer = [&inStep](dbl::Line& l, const Bytes& frame) {
    const std::uint8_t index = frame[3];
    const std::uint8_t ahead = index == 0x7F ? 0x40 : static_cast<std::uint8_t>(index + 1);
    l.feed(replyFrame(inStep ? index : ahead, {0x00, static_cast<std::uint8_t>(index)}));
  };
  HostGate g(1, 'W', 10, -1, 1, "g");
  std::uint8_t expectedIndex = 0x41;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    clearTraces();
    EXPECT_EQ(read(g), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{readRequest(1, expectedIndex, 0x02, 0x0014)});
    EXPECT_EQ(logged(), std::vector<Message>{differ(static_cast<std::uint8_t>(expectedIndex + 1), expectedIndex, k)});
    EXPECT_EQ(g.value(), expectedIndex);
    // Adopting index + 1 and advancing once more gives +2 per read: 0x41, 0x43, … 0x4F, then 0x51
    // for the ninth read.
    expectedIndex = static_cast<std::uint8_t>(expectedIndex + 2);  // the adopted index, advanced
  }

  clearTraces();
  fillCanary(g);
  // At the ninth mismatch the reply is rejected instead of adopted: all three attempts resend
  // 0x51, the count reaches 11, and rc is 2.
  EXPECT_EQ(read(g), 2);
  EXPECT_EQ(frames(), std::vector<Bytes>(3, readRequest(1, expectedIndex, 0x02, 0x0014)));
  std::vector<Message> expected;
  for (int k = 9; k <= 11; ++k) {
    expected.push_back(differ(static_cast<std::uint8_t>(expectedIndex + 1), expectedIndex, k));
    expected.push_back(note("TAVRO> DoRead() Check reply header error, rc=2"));
  }
  expected.push_back(singleWrapper(2));
  EXPECT_EQ(logged(), expected);
  EXPECT_EQ(area(g), Bytes(256, 0xCC));
  EXPECT_EQ(ch.state.seqIndex, expectedIndex);  // not adopted

  // An exact match ends the count.
  inStep = true;
  clearTraces();
  EXPECT_EQ(read(g), 0);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(ch.state.indexMismatches, 0);
}

// ---- PLC errors -------------------------------------------------------------------------

TEST_F(ReadTransaction, PlcErrorEndsAtOnceAndC1ResetsTheStationNextTime) {
  struct Case {
    std::uint8_t error;
    bool resetNext;
  };
  for (const Case& c : {Case{0xC1, true}, Case{0xC5, false}}) {
    SCOPED_TRACE(static_cast<int>(c.error));
    makeReady(3);
    HostGate g(3, 'W', 10, -1, 1, "g");
    fillCanary(g);
    // The error code sits where a reply carries its index, so it is first counted as an index
    // mismatch and then reported as a PLC error.
    dbl::line().reply({0x02, 0x06, 0x10, c.error, 0x80, 0x00});
    dbl::line().reply(replyFrame(0x41, {0x12, 0x34}));  // would answer a retry
    // rc 1 and one frame: a PLC error is not retried, so the queued good reply stays unread until
    // the replies are cleared below.
    EXPECT_EQ(read(g), 1);
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(logged(), (std::vector<Message>{differ(c.error, 0x41, 1),
                                               note("TAVRO> CheckReply() PLC send error " + std::to_string(c.error)),
                                               singleWrapper(1)}));
    EXPECT_EQ(area(g), Bytes(256, 0xCC));
    // Only 0xC1 clears the station's ready flag; 0xC5 leaves it set.
    EXPECT_EQ(ch.state.stationReady[3], c.resetNext ? 0 : 1);

    clearTraces();
    dbl::line().replies.clear();
    if (c.resetNext) dbl::line().reply(kResetConfirmed);
    // After a reset the index starts again at 0x41; without one, the next index follows 0x41.
    const std::uint8_t index = c.resetNext ? 0x41 : 0x42;
    dbl::line().reply(replyFrame(index, {0x12, 0x34}));
    EXPECT_EQ(read(g), 0);
    std::vector<Bytes> expected;
    if (c.resetNext) expected.push_back({0x02, 0x07, 0x13, 0x40, 0x1B, 0x52, 0xD2});
    expected.push_back(readRequest(3, index, 0x02, 0x0014));
    EXPECT_EQ(frames(), expected);
    EXPECT_EQ(g.value(), 0x1234);
  }
}

// ---- Malformed and short replies ----------------------------------------------------------

struct BadReplyCase {
  const char* name;
  std::uint32_t function;
  char memType;
  std::uint8_t count;
  Bytes answer;  // to each of the three attempts
  std::vector<Message> messages;  // all of them, the wrapper's included
  int rc;
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }

// Each row of kBadReplies runs as its own test.
class ReadBadReplies : public ReadTransaction, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(ReadBadReplies, FailAfterThreeAttemptsAndStoreNothing) {
  const BadReplyCase& c = GetParam();
  makeReady(1);
  HostGate g(1, c.memType, 10, -1, c.count, "g");
  fillCanary(g);
  // The same answer is queued for all three attempts, so every attempt fails the same way.
  for (int i = 0; i < 3; ++i) dbl::line().reply(c.answer);
  EXPECT_EQ(ch.call(c.function, &g.gate), c.rc);
  EXPECT_EQ(frames().size(), 3u);
  // A set of one frame: the three attempts resend an identical request.
  EXPECT_EQ(std::set<Bytes>(frames().begin(), frames().end()).size(), 1u);
  EXPECT_EQ(logged(), c.messages);
  EXPECT_EQ(area(g), Bytes(256, 0xCC));
}

std::vector<Message> withWrapper(std::vector<Message> m, Message wrapper) {
  m.push_back(std::move(wrapper));
  return m;
}

// e.g. keeping 6 bytes of replyFrame(0x41, {0x12, 0x34}) leaves the 5-byte header and one data
// byte, so only 1 of the 3 remaining bytes arrives.
Bytes cutData(Bytes frame, std::size_t keep) {
  frame.resize(keep);
  return frame;
}

// W block of 63 words: a data part of 126 bytes and the checksum. Two 0x02
// bytes make it 129 bytes on the line, one more than the receive buffer.
Bytes fullBlockData(std::initializer_list<std::size_t> stx) {
  Bytes d = pattern(126, 0x30);
  for (std::size_t i : stx) d[i] = 0x02;
  return d;
}

// In these rows, a failure found while receiving (a short header, missing or cut data, 0x02
// without 0x00) ends with rc 2. A failure found when checking the header, the length or the index
// ends with rc 1. The expected reply length is the byte count plus 6, e.g. 8 for one word and 10
// for two.
const std::vector<BadReplyCase> kBadReplies = {
    {"HeaderCut", kpxSingleRead, 'W', 1, {0x02, 0x08, 0x10},
     withWrapper(times(3, {note("TAVRO> Receive() Different reply length 3 (5)"),
                           note("TAVRO> DoRead() Read reply header error, rc=1")}),
                 singleWrapper(2)),
     2},
    {"DataMissing", kpxSingleRead, 'W', 1, {0x02, 0x08, 0x10, 0x41, 0x80},
     withWrapper(times(3, {note("TAVRO> DoRead() Read reply data error, rc=7")}), singleWrapper(2)), 2},
    {"DataCut", kpxSingleRead, 'W', 1, cutData(replyFrame(0x41, {0x12, 0x34}), 6),
     withWrapper(times(3, {note("TAVRO> Receive() Reply incomplete after 1027 ms (1 of 3 bytes)"),
                           note("TAVRO> DoRead() Read reply data error, rc=2")}),
                 singleWrapper(2)),
     2},
    {"BadStx", kpxSingleRead, 'W', 1, {0x03, 0x08, 0x10, 0x41, 0x80, 0x12, 0x34, 0x00},
     withWrapper(times(3, {note("TAVRO> CheckReply() 03 10 80"),
                           note("TAVRO> DoRead() Check reply header error, rc=1")}),
                 singleWrapper(1)),
     1},
    {"Length4", kpxSingleRead, 'W', 1, replyFrame(0x41, {0x12, 0x34}, 4),
     withWrapper(times(3, {note("TAVRO> CheckReply() Wrong length (<5) in reply message"),
                           note("TAVRO> DoRead() Check reply header error, rc=1")}),
                 singleWrapper(1)),
     1},
    {"Length5", kpxSingleRead, 'W', 1, replyFrame(0x41, {0x12, 0x34}, 5),
     withWrapper(times(3, {note("TAVRO> DoRead() Reply length 5, expected 8")}), singleWrapper(1)), 1},
    {"OneByteOfAWord", kpxSingleRead, 'W', 1, replyFrame(0x41, {0x12}),
     withWrapper(times(3, {note("TAVRO> DoRead() Reply length 7, expected 8")}), singleWrapper(1)), 1},
    // A reply that carries more than was asked answers another request.
    {"MoreThanAsked", kpxSingleRead, 'W', 1, replyFrame(0x41, {0x12, 0x34, 0x56, 0x78}),
     withWrapper(times(3, {note("TAVRO> DoRead() Reply length 10, expected 8")}), singleWrapper(1)), 1},
    {"LengthByteShortOfTheBlock", kpxBlockRead, 'W', 2, replyFrame(0x41, {0x01, 0x02, 0x03, 0x04}, 8),
     withWrapper(times(3, {note("TAVRO> DoRead() Reply length 8, expected 10")}), blockWrapper(1)), 1},
    {"StxWithoutZero", kpxSingleRead, 'W', 1, {0x02, 0x08, 0x10, 0x41, 0x80, 0x12, 0x02, 0x05, 0x34},
     withWrapper(times(3, {note("TAVRO> Receive() STX warning no 00"),
                           note("TAVRO> DoRead() Read reply data error, rc=1")}),
                 singleWrapper(2)),
     2},
    {"IndexWithoutBit40", kpxSingleRead, 'W', 1, replyFrame(0x05, {0x12, 0x34}),
     {differ(0x05, 0x41, 1), note("TAVRO> CheckReply() Index wrong"),
      note("TAVRO> DoRead() Check reply header error, rc=1"), differ(0x05, 0x41, 2),
      note("TAVRO> CheckReply() Index wrong"), note("TAVRO> DoRead() Check reply header error, rc=1"),
      differ(0x05, 0x41, 3), note("TAVRO> CheckReply() Index wrong"),
      note("TAVRO> DoRead() Check reply header error, rc=1"), singleWrapper(1)},
     1},
    // The reception stops at the end of the 128-byte buffer.
    {"BlockCutByStuffing", kpxBlockRead, 'W', 63, replyFrame(0x41, fullBlockData({0, 1})),
     withWrapper(times(3, {note("TAVRO> DoRead() Reply data too short (125 < 126)")}), blockWrapper(1)), 1},
    {"BlockCutOnStx", kpxBlockRead, 'W', 63, replyFrame(0x41, fullBlockData({0, 1, 125})),
     withWrapper(times(3, {note("TAVRO> Receive() STX warning no 00"),
                           note("TAVRO> DoRead() Read reply data error, rc=1")}),
                 blockWrapper(2)),
     2},
    {"ByteBlockCutByStuffing", kpxBlockRead, 'B', 127, replyFrame(0x41, [] {
       // 127 pattern bytes with one 0x02 at position 60: its stuffed 0x00 pushes the last data
       // byte out of the 128-byte buffer, leaving 126 of 127.
       Bytes d = pattern(127, 0x30);
       d[60] = 0x02;
       return d;
     }()),
     withWrapper(times(3, {note("TAVRO> DoRead() Reply data too short (126 < 127)")}), blockWrapper(1)), 1},
};

// Uses each row's name as the test's suffix, so a failure reads e.g.
// Cases/ReadBadReplies.FailAfterThreeAttemptsAndStoreNothing/DataCut.
INSTANTIATE_TEST_SUITE_P(Cases, ReadBadReplies, ::testing::ValuesIn(kBadReplies),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReadTransaction, BadReplyThenGoodOneSucceeds) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  // The first attempt's reply holds one byte of a word and is rejected; the retry's reply, with
  // the same index 0x41, is stored.
  dbl::line().reply(replyFrame(0x41, {0x12}));
  dbl::line().reply(replyFrame(0x41, {0x56, 0x78}));
  EXPECT_EQ(read(g), 0);
  EXPECT_EQ(g.value(), 0x5678);
  EXPECT_EQ(logged(), std::vector<Message>{note("TAVRO> DoRead() Reply length 7, expected 8")});
}

// ---- Block sizes ------------------------------------------------------------------------

TEST_F(ReadTransaction, BlocksUpToTheReceiveBufferAreRead) {
  makeReady(1);
  // 63 words (126 bytes) and 127 bytes are the largest blocks accepted.
  HostGate words(1, 'W', 0, -1, 63, "g");
  fillCanary(words);
  const Bytes wordData = pattern(126, 0x30);
  dbl::line().reply(replyFrame(0x41, wordData));
  EXPECT_EQ(readBlock(words), 0);
  EXPECT_EQ(area(words), areaWith(0, hostWords(wordsOf(wordData))));

  HostGate bytes(1, 'B', 0, -1, 127, "g");
  fillCanary(bytes);
  const Bytes byteData = pattern(127, 0x31);
  dbl::line().reply(replyFrame(0x42, byteData));
  EXPECT_EQ(readBlock(bytes), 0);
  EXPECT_EQ(area(bytes), areaWith(0, byteData));

  // One 0x02 still fits: 128 bytes on the line.
  HostGate stuffed(1, 'W', 0, -1, 63, "g");
  fillCanary(stuffed);
  dbl::line().reply(replyFrame(0x43, fullBlockData({7})));
  EXPECT_EQ(readBlock(stuffed), 0);
  EXPECT_EQ(area(stuffed), areaWith(0, hostWords(wordsOf(fullBlockData({7})))));
  EXPECT_TRUE(logged().empty());
}

TEST_F(ReadTransaction, BlocksBeyondTheReceiveBufferAreRefusedWithoutTraffic) {
  struct Case {
    char memType;
    std::uint8_t count;
    unsigned bytes;
  };
  // 64 words and 128 bytes are the first sizes over the 127-byte limit; 124 words and 249 bytes
  // show that larger requests are reported as their byte count.
  for (const Case& c : {Case{'W', 64, 128}, Case{'B', 128, 128}, Case{'W', 124, 248}, Case{'B', 249, 249}}) {
    SCOPED_TRACE(std::string(1, c.memType) + std::to_string(c.count));
    clearTraces();
    HostGate g(2, c.memType, 0, -1, c.count, "g");  // station 2 has not been reset
    fillCanary(g);
    EXPECT_EQ(readBlock(g), 2);
    EXPECT_EQ(logged(), (std::vector<Message>{note("TAVRO> DoRead() Block of " + std::to_string(c.bytes) +
                                                   " bytes does not fit the receive buffer (max 127)"),
                                              blockWrapper(2)}));
    EXPECT_TRUE(dbl::line().calls.empty());
    EXPECT_EQ(area(g), Bytes(256, 0xCC));
    // The size check comes before the reset: station 2 stays unready and no call reaches the line.
    EXPECT_EQ(ch.state.stationReady[2], 0);
  }
}

// ---- Refusals without traffic -----------------------------------------------------------

TEST_F(ReadTransaction, GatesOutsideTheStationAndBitRangesAreRefused) {
  struct Case {
    std::uint32_t station;
    std::int32_t bit;
    const char* text;
  };
  // Station 16 and bits 16 and -2 are the first values past 15 and outside -1…15; the extreme
  // values are logged as given, unsigned for the station and signed for the bit.
  const std::vector<Case> cases = {
      {16, -1, "TAVRO> DoRead() Illegal station 16 or bit -1 in gate 'g'"},
      {0xFFFFFFFF, -1, "TAVRO> DoRead() Illegal station 4294967295 or bit -1 in gate 'g'"},
      {1, 16, "TAVRO> DoRead() Illegal station 1 or bit 16 in gate 'g'"},
      {1, -2, "TAVRO> DoRead() Illegal station 1 or bit -2 in gate 'g'"},
      {1, 0x7FFFFFFF, "TAVRO> DoRead() Illegal station 1 or bit 2147483647 in gate 'g'"},
  };
  for (const Case& c : cases) {
    for (std::uint32_t function : {std::uint32_t{kpxSingleRead}, std::uint32_t{kpxBlockRead}}) {
      SCOPED_TRACE(std::string(c.text) + " function " + std::to_string(function));
      clearTraces();
      HostGate g(c.station, 'W', 10, c.bit, 1, "g");
      fillCanary(g);
      const std::uint8_t before = ch.state.seqIndex;
      EXPECT_EQ(ch.call(function, &g.gate), 1);
      EXPECT_EQ(logged(), (std::vector<Message>{note(c.text), function == kpxSingleRead ? singleWrapper(1)
                                                                                         : blockWrapper(1)}));
      EXPECT_TRUE(dbl::line().calls.empty());
      EXPECT_EQ(area(g), Bytes(256, 0xCC));
      // Refusal comes before any request is built, so the index is not consumed.
      EXPECT_EQ(ch.state.seqIndex, before);
    }
  }
}

TEST_F(ReadTransaction, WithoutPortNothingIsSent) {
  // EndKpx and a cold start without a port leave the channel with no handle; both functions then
  // return 1 without touching the line.
  ch.call(kpxEndKpx);
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  clearTraces();
  HostGate g(1, 'W', 10, -1, 1, "g");
  fillCanary(g);
  EXPECT_EQ(read(g), 1);
  EXPECT_EQ(readBlock(g), 1);
  EXPECT_EQ(logged(), (std::vector<Message>{singleWrapper(1), blockWrapper(1)}));
  EXPECT_TRUE(dbl::line().calls.empty());
  EXPECT_EQ(area(g), Bytes(256, 0xCC));
}

// ---- Bad input sweep ----------------------------------------------------------------------
//
// Replies derived from well-formed ones by random mutations, with random
// delays and byte spacing, fed to single and block reads. Whatever arrives:
// the result is 0, 1 or 2; nothing outside the gate's values changes; a
// failure stores nothing; and a success stores the data of a well-formed
// reply that lies somewhere in the bytes that were put on the line.

TEST_F(ReadTransaction, BadInputSweep) {
  makeReady(1);  // the request index runs in its cycle from here on
  // A fixed seed keeps the 3000 cases the same on every run, so a failure can be replayed by its
  // case number.
  std::mt19937 rng(0x7A5E);
  int successes = 0;
  for (int n = 0; n < 3000; ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    clearLine();
    dbl::Line& l = dbl::line();

    const bool block = rng() % 2 == 0;
    const char memType = rng() % 2 ? 'W' : 'B';
    const auto station = static_cast<std::uint8_t>(1 + rng() % 15);
    std::uint8_t count = 1;
    if (block) {
      static const std::uint8_t wordCounts[] = {1, 2, 3, 5, 31, 32, 62, 63};
      static const std::uint8_t byteCounts[] = {1, 2, 4, 9, 63, 64, 126, 127};
      count = memType == 'W' ? wordCounts[rng() % 8] : byteCounts[rng() % 8];
    }
    // Bits are drawn only for about half the single reads, in the range of the memory type: 0–15
    // for W, 0–7 for B.
    const std::int32_t bit = block || rng() % 2 ? -1 : static_cast<std::int32_t>(rng() % (memType == 'W' ? 16 : 8));
    // Word addresses below 7168 double to at most 14334, which still fits the 16-bit byte address.
    const auto address = static_cast<std::uint32_t>(rng() % 7168);
    HostGate g(station, memType, address, bit, count, "g");
    fillCanary(g);

    // About one station in five starts unready, so the read must reset it first and then use index
    // 0x41.
    const bool ready = rng() % 5 != 0;
    ch.state.stationReady[station] = ready ? 1 : 0;
    // With 8 mismatches already counted, which happens in about a quarter of the cases, a single
    // mismatched reply is the ninth and must be rejected rather than adopted.
    ch.state.indexMismatches = static_cast<std::uint8_t>(rng() % 4 == 0 ? 8 : 0);
    // Otherwise the expected index is the channel's current one plus one, wrapping 0x7F to 0x40.
    const std::uint8_t index =
        !ready ? 0x41 : ch.state.seqIndex == 0x7F ? 0x40 : static_cast<std::uint8_t>(ch.state.seqIndex + 1);

    const std::size_t needed = (memType == 'W' ? 2u : 1u) * count;
    Bytes data(needed);
    // About one byte in six is forced to 0x02, so the reply side's stuffing is exercised.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 6 == 0 ? 0x02 : rng() & 0xFF);

    std::vector<Bytes> answers;
    // About a quarter of the reset confirmations are damaged as well.
    if (!ready) answers.push_back(rng() % 4 ? kResetConfirmed : damagedReply(rng, kResetConfirmed));
    for (int a = 0; a < 3; ++a) answers.push_back(damagedReply(rng, replyFrame(index, data)));
    const Bytes stream = test::queueWithRandomTiming(rng, answers);  // every byte put on the line, in order

    const std::uint64_t t0 = l.nowUs;
    const int rc = ch.call(block ? kpxBlockRead : kpxSingleRead, &g.gate);
    // An ASSERT here ends the test body at the first code outside 0, 1 and 2.
    ASSERT_TRUE(rc == 0 || rc == 1 || rc == 2) << rc;
    // Bounded: six exchanges at most (reset and read), each a turnaround, a
    // discard of stale input, a header timeout and a timeout per data byte.
    EXPECT_LE(l.nowUs - t0, 6u * (15 + 50 + 1000 + 128 * 1000) * 1000);
    // The gate's bit and station fields must come back unchanged.
    EXPECT_EQ(g.gate.bit, bit);
    EXPECT_EQ(g.gate.station, station);

    const Bytes reset = test::resetRequest(station);
    const auto byteAddress = static_cast<std::uint16_t>(memType == 'W' ? 2 * address : address);
    const Bytes request = readRequest(station, index, static_cast<std::uint8_t>(needed), byteAddress);
    // Every frame sent, retries included, is either this station's reset or the one read request:
    // no other index, count or address goes out.
    for (const Bytes& f : frames()) ASSERT_TRUE(f == reset || f == request) << dbl::hex(f);

    if (rc != 0) {
      ASSERT_EQ(area(g), Bytes(256, 0xCC));
      continue;
    }
    ++successes;
    std::set<Bytes> images;
    // Every offset in the stream where replyDataAt finds a well-formed reply's data of the needed
    // length gives one acceptable image. Each image is built as the reads store data: bytes as
    // they are, words in host order, single values at data+2 with the bit extracted.
    for (std::size_t at = 0; at < stream.size(); ++at) {
      const std::optional<Bytes> d = test::replyDataAt(stream, at, needed);
      if (!d) continue;
      if (block && memType == 'B') {
        images.insert(areaWith(0, *d));
      } else if (block) {
        images.insert(areaWith(0, hostWords(wordsOf(*d))));
      } else {
        std::uint16_t v = memType == 'W' ? static_cast<std::uint16_t>((*d)[0] << 8 | (*d)[1]) : (*d)[0];
        if (bit != -1) v = static_cast<std::uint16_t>((v >> bit) & 1);
        images.insert(areaWith(2, hostWords({v})));
      }
    }
    // The stored area must equal one of those images exactly.
    ASSERT_EQ(images.count(area(g)), 1u) << "stored values that no reply on the line carried";
  }
  // The sweep must reach the store, or it shows nothing.
  EXPECT_GT(successes, 300);
}

}  // namespace
}  // namespace tavro
