// What keeps a wrong value from reaching the host as a good one: late
// answers, replies that do not fit their request, the reply checksum, line
// errors, replies that trickle in; and the line discipline around them (RTS
// held until the frame has left, a channel without buffers). All over the
// platform double, in virtual time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"
#include "tests/support/memory_station.h"
#include "tests/support/station_frames.h"

namespace tavro {
namespace {

using dbl::Bytes;
using test::HostChannel;
using test::HostGate;
using test::kResetConfirmed;
using test::logged;
using test::Message;
using test::note;
using test::replyFrame;

using Station = test::MemoryStation;

std::uint16_t wordAt(const Station& s, std::size_t address) { return s.wordAt(address); }

class ReplyGuard : public test::ChannelTest {
 protected:
  void serve(Station& s) { s.serve(); }
  // Starts the channel again, with an initialisation file and line settings.
  void restart(const std::string& initFile, PortParams params = {9600, 8, 0, 0}, std::uint32_t timeout = 100) {
    ASSERT_EQ(ch.call(kpxEndKpx), 0);
    dbl::line().peer = nullptr;
    dbl::line().replies.clear();
    dbl::line().files.erase("TAVRO00.INT");
    if (!initFile.empty()) dbl::line().files["TAVRO00.INT"] = initFile;
    ASSERT_EQ(ch.coldStart("COM1", timeout, params), 0);
    clearTraces();
  }
};

// ---- Late answers ------------------------------------------------------------------

// A station slower than the reply timeout: its answers come after their
// request gave up, while later requests wait. Whatever succeeds must carry
// its own tag's value, and a bit write must change only its bit.
TEST_F(ReplyGuard, LateAnswersNeverLandOnAnotherTag) {
  for (const std::uint32_t delayMs : {1100u, 1400u, 1900u, 2600u}) {
    for (const bool ack : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "answers after " << delayMs << " ms, ack " << ack);
      test::freshDouble();
      test::captureLog();
      ch = HostChannel{};
      ASSERT_EQ(ch.coldStart("COM1"), 0);
      Station station;
      station.delayMs = delayMs;
      station.ackWrites = ack;
      const std::uint16_t initial[3] = {0x1111, 0x2222, 0x3333};
      for (int t = 0; t < 3; ++t) {
        station.memory[0x100u * (t + 1)] = static_cast<std::uint8_t>(initial[t] >> 8);
        station.memory[0x100u * (t + 1) + 1] = static_cast<std::uint8_t>(initial[t] & 0xFF);
      }
      serve(station);

      int good = 0;
      std::uint16_t setBits[3] = {0, 0, 0};
      for (int round = 0; round < 6; ++round) {
        for (int t = 0; t < 3; ++t) {
          HostGate g(1, 'W', 0x80u * (t + 1), -1, 1, "t" + std::to_string(t));
          g.setValue(0xDEAD);
          if (ch.call(kpxSingleRead, &g.gate) == 0) {
            ++good;
            EXPECT_EQ(g.value(), wordAt(station, 0x100u * (t + 1))) << "tag " << t << " round " << round;
          }
          // Set one more bit of the tag's word: only that bit may change.
          const int bit = round;
          HostGate b(1, 'W', 0x80u * (t + 1), bit, 1, "b" + std::to_string(t));
          b.setValue(1);
          if (ch.call(kpxSingleWrite, &b.gate) == 0) setBits[t] = static_cast<std::uint16_t>(setBits[t] | (1u << bit));
        }
      }
      for (int t = 0; t < 3; ++t) {
        const std::uint16_t now = wordAt(station, 0x100u * (t + 1));
        // Bits outside the ones written are as they were; the ones reported
        // written are set (a failed write may still have reached the station).
        EXPECT_EQ(now & 0xFFC0u, initial[t] & 0xFFC0u) << "tag " << t;
        EXPECT_EQ(now & setBits[t], setBits[t]) << "tag " << t;
      }
      EXPECT_GT(good, 0);
    }
  }
}

TEST_F(ReplyGuard, LateReplyIsDroppedAndTheAttemptReadsOn) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  // The answer to an earlier request (index 0x40), then the right one.
  Bytes both = replyFrame(0x40, {0x99, 0x99});
  const Bytes own = replyFrame(0x41, {0x12, 0x34});
  both.insert(both.end(), own.begin(), own.end());
  dbl::line().reply(both);
  EXPECT_EQ(ch.call(kpxSingleRead, &g.gate), 0);
  EXPECT_EQ(g.value(), 0x1234);
  EXPECT_EQ(logged(), std::vector<Message>{note("TAVRO> CheckReply() Late reply (40h, request 41h) dropped")});
  EXPECT_EQ(ch.state.seqIndex, 0x41);
  EXPECT_EQ(ch.state.indexMismatches, 0);
  EXPECT_EQ(frames().size(), 1u);
}

TEST_F(ReplyGuard, LateAcknowledgementDoesNotCompleteTheNextWrite) {
  makeReady(1);
  HostGate w(1, 'B', 5, -1, 1, "w");
  w.setValue(7);
  // Three attempts unanswered in time; the acknowledgement of the last one
  // comes 300 ms after the write gave up.
  dbl::line().silence();
  dbl::line().silence();
  dbl::line().reply({0x06}, 2300);
  EXPECT_EQ(ch.call(kpxSingleWrite, &w.gate), 2);
  // The next write is not answered: it must not be taken as done.
  dbl::line().silence();
  dbl::line().silence();
  dbl::line().silence();
  EXPECT_EQ(ch.call(kpxSingleWrite, &w.gate), 2);
}

// ---- Replies that do not fit their request, or do not end ----------------------------

TEST_F(ReplyGuard, TricklingReplyEndsWithinItsBound) {
  restart("", {9600, 8, 0, 0}, 10);  // a reply timeout of 100 ms
  makeReady(1);
  HostGate g(1, 'B', 10, -1, 1, "g");
  // A header that announces 250 data bytes for a one-byte read, then one
  // byte every 90 ms for long after.
  dbl::line().peer = [](dbl::Line& l, const Bytes&) {
    if (!l.input.empty()) return;
    l.feed({0x02, 0xFF, 0x10, 0x41, 0x80});
    l.feed(Bytes(400, 0x55), 5, 90000);
  };
  const std::uint64_t t0 = dbl::line().nowUs;
  EXPECT_NE(ch.call(kpxSingleRead, &g.gate), 0);
  // Per attempt: the hold, the header's timeout, and the announced part's
  // deadline (timeout + 500 bytes at 9600 + margin).
  EXPECT_LE(dbl::line().nowUs - t0, 3u * (15 + 100 + 100 + 521 + 20 + 5) * 1000);
  EXPECT_EQ(g.value(), 0);
  EXPECT_EQ(logged().front(), note("TAVRO> DoRead() Reply length 255, expected 7"));
}

// ---- Reply checksum ----------------------------------------------------------------

Bytes withBadChecksum(Bytes reply, std::uint8_t checksum = 0x00) {
  reply.back() = checksum;
  return reply;
}

Message checksumNote(std::uint8_t got, std::uint8_t want) {
  char text[80];
  std::snprintf(text, sizeof text, "TAVRO> CheckReply() Checksum %02Xh, expected %02Xh", got, want);
  return note(text);
}

const Message kGivesUp{32,
                       "TAVRO> CheckReply() Station 1 fills no reply checksum: not verified (CHECKSUM = OFF in the "
                       "initialisation file turns the check off)"};

TEST_F(ReplyGuard, GarbledDataIsRefusedAndReadAgain) {
  makeReady(1);
  HostGate g(1, 'W', 10, -1, 1, "g");
  const Bytes good = replyFrame(0x41, {0x12, 0x34});
  Bytes garbled = good;
  garbled[6] ^= 0x01;  // one bit of the second data byte
  dbl::line().reply(garbled);
  dbl::line().reply(good);
  EXPECT_EQ(ch.call(kpxSingleRead, &g.gate), 0);
  EXPECT_EQ(g.value(), 0x1234);
  EXPECT_EQ(logged(), (std::vector<Message>{checksumNote(good.back(), test::frameSum({0x02, 0x08, 0x10, 0x41, 0x80, 0x12, 0x35})),
                                            note("TAVRO> DoRead() Check reply data error, rc=1")}));
}

// A station that leaves its checksum 0: in AUTO it costs one failed
// transaction, then is no longer checked; ON refuses it for good; OFF never
// looks. A station seen with one good checksum is checked from then on.
TEST_F(ReplyGuard, ChecksumModes) {
  struct Case {
    const char* file;
    std::vector<int> results;  // of four reads of a zero-checksum station
    int givesUp;               // class 32 messages
  };
  const Case cases[] = {
      {"", {1, 0, 0, 0}, 1},
      {"CHECKSUM = AUTO\n", {1, 0, 0, 0}, 1},
      {"CHECKSUM = ON\n", {1, 1, 1, 1}, 0},
      {"CHECKSUM = OFF\n", {0, 0, 0, 0}, 0},
      {"CHECKSUM = on\n", {1, 0, 0, 0}, 1},  // not a mode: AUTO stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    restart(c.file);
    Station station;
    station.zeroChecksum = true;
    station.memory[20] = 0x42;
    serve(station);
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      HostGate g(1, 'B', 20, -1, 1, "g");
      EXPECT_EQ(ch.call(kpxSingleRead, &g.gate), c.results[i]) << "read " << i;
      if (c.results[i] == 0) {
        EXPECT_EQ(g.value(), 0x42);
      }
      dbl::line().nowUs += 2000 * 1000;  // no waiting out of late answers between reads
    }
    int alarms = 0;
    for (const Message& m : logged()) alarms += m == kGivesUp;
    EXPECT_EQ(alarms, c.givesUp);
  }

  // Once a good checksum was seen, a station is always checked.
  restart("");
  makeReady(1);
  HostGate g(1, 'B', 20, -1, 1, "g");
  dbl::line().reply(replyFrame(0x41, {0x42}));
  ASSERT_EQ(ch.call(kpxSingleRead, &g.gate), 0);
  for (const std::uint8_t index : std::initializer_list<std::uint8_t>{0x42, 0x43}) {
    for (int i = 0; i < 3; ++i) dbl::line().reply(withBadChecksum(replyFrame(index, {0x43})));
    EXPECT_EQ(ch.call(kpxSingleRead, &g.gate), 1);
    dbl::line().nowUs += 2000 * 1000;
  }
  EXPECT_EQ(g.value(), 0x42);
  for (const Message& m : logged()) EXPECT_NE(m, kGivesUp);
}

TEST_F(ReplyGuard, ChecksumSettingIsLogged) {
  restart("CHECKSUM = OFF\nCHECKSUM=ON\nCHECKSUM = AUTOX\nchecksum = ON\n");
  ASSERT_EQ(ch.call(kpxEndKpx), 0);
  test::captureLog();
  ASSERT_EQ(ch.coldStart("COM1"), 0);
  std::vector<std::string> texts;
  for (const Message& m : test::loggedAfterVersion())
    if (m.text.find("ReadInitFile") != std::string::npos || m.text.find("ReadIntFile") != std::string::npos)
      texts.push_back(std::to_string(m.cls) + " " + m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"32 TAVRO> ReadInitFile() Checksum = OFF",
                                             "32 TAVRO> ReadInitFile() Checksum = ON",
                                             "32 TAVRO> ReadIntFile() illegal line 4 in 'TAVRO00.INT'"}));
  EXPECT_EQ(ch.state.checksumMode, kChecksumOn);
}

// ---- Line errors ------------------------------------------------------------------

TEST_F(ReplyGuard, ByteWithAParityErrorFailsTheAttempt) {
  for (const std::uint16_t parity : std::initializer_list<std::uint16_t>{0, 2}) {
    SCOPED_TRACE(parity);
    restart("", {9600, 8, 0, parity});
    makeReady(1);
    HostGate g(1, 'B', 20, -1, 1, "g");
    // The same reply twice; the first one's data byte came with a parity
    // error (its value happens to be right: the error alone must count).
    bool first = true;
    dbl::line().peer = [&first](dbl::Line& l, const Bytes&) {
      l.feed(replyFrame(0x41, {0x42}));
      if (first) l.markError(kCeRxParity, 1);
      first = false;
    };
    EXPECT_EQ(ch.call(kpxSingleRead, &g.gate), 0);
    EXPECT_EQ(g.value(), 0x42);
    EXPECT_EQ(frames().size(), parity ? 2u : 1u);
    if (parity) {
      EXPECT_EQ(logged().front(), note("TAVRO> Receive() Line error 0004h"));
    } else {
      EXPECT_TRUE(logged().empty());
    }
  }
}

// ---- RTS ---------------------------------------------------------------------------

// RTS stays up until the frame has left: at least 15 ms after the write, and
// at least the frame's line time and one character more.
TEST_F(ReplyGuard, RtsHeldUntilTheFrameHasLeft) {
  struct Case {
    std::uint16_t baud;
    std::uint16_t value;  // 0x0202: the word and its count need stuffing
    std::uint64_t holdUs;  // from raising RTS to dropping it, at least
  };
  const Case cases[] = {
      {9600, 0x1234, 15000},    // 12 bytes and one more take 13.5 ms: the 15 ms hold
      {9600, 0x0202, 15625},    // 14 bytes (three stuffed) and one more
      {1200, 0x1234, 108342},   // 13 characters at 8.33 ms
      {300, 0x0202, 500010},    // 15 characters at 33.3 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " baud, value " << c.value);
    restart("", {c.baud, 8, 0, 0});
    makeReady(1);
    HostGate w(1, 'W', 10, -1, 1, "w");
    w.setValue(c.value);
    dbl::line().reply({0x06});
    dbl::line().rtsChanges.clear();
    ASSERT_EQ(ch.call(kpxSingleWrite, &w.gate), 0);
    const auto& rts = dbl::line().rtsChanges;
    ASSERT_EQ(rts.size(), 2u);
    EXPECT_TRUE(rts[0].second);
    EXPECT_FALSE(rts[1].second);
    EXPECT_GE(rts[1].first - rts[0].first, c.holdUs);
    EXPECT_LE(rts[1].first - rts[0].first, c.holdUs + 2000);
  }
}

// ---- A channel without buffers --------------------------------------------------------

TEST_F(ReplyGuard, ChannelWithoutBuffersFailsCleanly) {
  for (const int failedAllocation : {1, 2}) {
    SCOPED_TRACE(failedAllocation);
    test::freshDouble();
    test::captureLog();
    ch = HostChannel{};
    dbl::line().fail(dbl::Op::Alloc, failedAllocation);
    ASSERT_EQ(ch.coldStart("COM1"), 2);
    test::captureLog();
    dbl::line().calls.clear();
    HostGate g(1, 'W', 10, -1, 1, "g");
    HostGate bit(1, 'W', 10, 3, 1, "b");
    std::uint8_t station = 1;
    EXPECT_EQ(ch.call(kpxSingleRead, &g.gate), 2);
    EXPECT_EQ(ch.call(kpxBlockRead, &g.gate), 2);
    EXPECT_EQ(ch.call(kpxSingleWrite, &g.gate), 2);
    EXPECT_EQ(ch.call(kpxSingleWrite, &bit.gate), 2);
    EXPECT_EQ(ch.call(kpxWarmStart, &station), 2);
    EXPECT_EQ(logged().front(), note("TAVRO> DoRead() No buffers (ColdStart failed)"));
    EXPECT_EQ(logged().back(), note("TAVRO> WarmStart() No buffers (ColdStart failed)"));
    EXPECT_TRUE(dbl::line().callsStartingWith("write").empty());
  }
}

}  // namespace
}  // namespace tavro
