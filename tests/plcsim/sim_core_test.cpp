// plcsim core driven in-process with byte tables: no line, no clock.

#include "sim_core.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "tests/support/station_frames.h"
#include "trace.h"

namespace plcsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames worked out by hand from the frame rules.
const Bytes kReset1 = {0x02, 0x07, 0x11, 0x40, 0x1B, 0x52, 0xC2};
const Bytes kReset2 = {0x02, 0x07, 0x12, 0x40, 0x1B, 0x52, 0xCA};
const Bytes kResetReply = {0x02, 0x06, 0x10, 0xC0, 0x80, 0x92};
const Bytes kNotResetReply = {0x02, 0x06, 0x10, 0xC1, 0x80, 0x94};
const Bytes kOutOfRangeReply = {0x02, 0x06, 0x10, 0xC2, 0x80, 0x96};
const Bytes kRead7B = {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x01};  // 1 byte at 0x7B
const Bytes kRead7BStation2 = {0x02, 0x09, 0x12, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x21};
const Bytes kWordRead = {0x02, 0x09, 0x11, 0x41, 0x01,
                         0x02, 0x00, 0x00, 0x14, 0x9D};  // stuffed count
const Bytes kWordWrite = {0x02, 0x0B, 0x11, 0x42, 0x00, 0x02, 0x00, 0x00, 0x14, 0x12, 0x34, 0xF0};
const Bytes kWordWriteReply = {0x02, 0x06, 0x10, 0x42, 0x80, 0x95};
const Bytes kWordReadReply = {0x02, 0x08, 0x10, 0x41, 0x80, 0x12, 0x34, 0xE6};
const Bytes kRead7BReply5A = {0x02, 0x07, 0x10, 0x41, 0x80, 0x5A, 0x91};

SimConfig AllStations() {
  SimConfig c;
  c.stations.set();
  c.stations.reset(0);
  return c;
}

struct Sim {
  explicit Sim(SimConfig c = AllStations()) : sim(std::move(c)) {}

  std::vector<Outcome> Feed(const Bytes& bytes) {
    std::vector<Outcome> out;
    sim.Feed(bytes, out);
    return out;
  }
  // Feeds one whole request; returns the bytes the station puts on the line.
  Bytes Answer(const Bytes& request) {
    std::vector<Outcome> out = Feed(request);
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1 || !out[0].reply) return {};
    return out[0].reply->bytes;
  }
  Reply ReplyTo(const Bytes& request) {
    std::vector<Outcome> out = Feed(request);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(!out.empty() && out[0].reply.has_value());
    if (out.empty() || !out[0].reply) return {};
    return *out[0].reply;
  }
  void Preset(const std::string& text) {
    std::string error;
    auto p = ParsePreset(text, error);
    ASSERT_TRUE(p.has_value()) << error;
    ASSERT_TRUE(sim.ApplyPreset(*p));
  }
  std::uint8_t Mem(int station, std::size_t address) const { return sim.Memory(station)[address]; }

  Simulator sim;
};

// ---- Checksum and stuffing ---------------------------------------------------------------

TEST(PlcsimChecksum, MatchesWorkedFrames) {
  struct Case {
    Bytes bytes;
    std::uint8_t checksum;
  };
  const Case cases[] = {
      {{}, 0x00},
      {{0x02, 0x07, 0x11, 0x40, 0x1B, 0x52}, 0xC2},
      {{0x02, 0x07, 0x1F, 0x40, 0x1B, 0x52}, 0x33},
      {{0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B}, 0x01},  // end-around carry at the end
      {{0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x10}, 0x95},
      {{0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x00, 0x14}, 0x9D},
      {{0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x02, 0x02}, 0x8B},
      {{0x02, 0x0B, 0x11, 0x42, 0x00, 0x02, 0x00, 0x14, 0x12, 0x34}, 0xF0},
      {{0x02, 0x09, 0x11, 0x45, 0x01, 0x01, 0x00, 0x3C}, 0xFD},  // 0x02 becomes 0xFD
      {{0x02, 0x06, 0x10, 0xC0, 0x80}, 0x92},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameChecksum(c.bytes), c.checksum) << HexBytes(c.bytes);
  }
}

TEST(PlcsimChecksum, StuffingInsertsZeroAfterEveryStx) {
  Bytes out;
  AppendStuffed(out, Bytes{0x02, 0x00, 0x02, 0x02, 0x7F});
  EXPECT_EQ(out, (Bytes{0x02, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x7F}));
}

// ---- Protocol ----------------------------------------------------------------------------

TEST(PlcsimProtocol, WorkedExchangeFromColdStation) {
  Sim s;
  EXPECT_EQ(s.Answer(kRead7B), kNotResetReply);  // refused until reset
  EXPECT_EQ(s.Answer(kWordWrite), kNotResetReply);
  EXPECT_EQ(s.Mem(1, 20), 0);  // the refused write stored nothing
  EXPECT_EQ(s.Answer(kReset1), kResetReply);
  EXPECT_TRUE(s.sim.IsReset(1));
  EXPECT_EQ(s.Answer(kWordWrite), kWordWriteReply);
  EXPECT_EQ(s.Mem(1, 20), 0x12);
  EXPECT_EQ(s.Mem(1, 21), 0x34);
  EXPECT_EQ(s.Answer(kWordRead), kWordReadReply);
  const Stats& st = s.sim.stats();
  EXPECT_EQ(st.requests, 5u);
  EXPECT_EQ(st.resets, 1u);
  EXPECT_EQ(st.reads, 2u);
  EXPECT_EQ(st.writes, 2u);
  EXPECT_EQ(st.plcErrors, 2u);
  EXPECT_EQ(st.replies, 5u);
}

TEST(PlcsimProtocol, ResetIsPerStation) {
  Sim s;
  EXPECT_EQ(s.Answer(kReset1), kResetReply);
  EXPECT_EQ(s.Answer(kRead7BStation2), kNotResetReply);
  EXPECT_EQ(s.Answer(kReset2), kResetReply);
  EXPECT_EQ(s.Answer(kRead7BStation2), (Bytes{0x02, 0x07, 0x10, 0x41, 0x80, 0x00, 0x37}));
}

TEST(PlcsimProtocol, StxInDataIsStuffedBothWays) {
  Sim s;
  s.Preset("01B0123=0x02");  // 0x7B holds 0x02
  s.Preset("01B0514=0x5A");  // 0x0202 holds 0x5A
  s.Answer(kReset1);
  // The reply's data part carries 02 00 for the data byte 0x02; the length counts it once.
  EXPECT_EQ(s.Answer(kRead7B), (Bytes{0x02, 0x07, 0x10, 0x41, 0x80, 0x02, 0x00, 0x39}));
  // A request whose address bytes are both 0x02 arrives stuffed.
  EXPECT_EQ(s.Answer({0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x02, 0x00, 0x02, 0x00, 0x8B}),
            kRead7BReply5A);
}

TEST(PlcsimProtocol, MemoryBounds) {
  Sim s;
  s.Answer(kReset1);
  s.Preset("01B7166=0xAA,0xBB");
  // The last two bytes can be read; one byte further is a PLC error other than 0xC1.
  EXPECT_EQ(s.Answer({0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x00, 0x1B, 0xFE, 0xBE}),
            (Bytes{0x02, 0x08, 0x10, 0x41, 0x80, 0xAA, 0xBB, 0x9F}));
  EXPECT_EQ(s.Answer({0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x00, 0x1B, 0xFF, 0xBF}),
            kOutOfRangeReply);
  // A write that would run past the end stores nothing.
  EXPECT_EQ(s.Answer({0x02, 0x0B, 0x11, 0x42, 0x00, 0x02, 0x00, 0x1B, 0xFF, 0xAA, 0xBB, 0x32}),
            kOutOfRangeReply);
  EXPECT_EQ(s.Mem(1, 7167), 0xBB);
  // A count whose reply would not fit the length byte.
  EXPECT_EQ(s.Answer({0x02, 0x09, 0x11, 0x41, 0x01, 0xFA, 0x00, 0x00, 0x6D}),
            (Bytes{0x02, 0x06, 0x10, 0xC3, 0x80, 0x98}));
}

TEST(PlcsimProtocol, AckWrites) {
  SimConfig c = AllStations();
  c.ackWrites = true;
  Sim s(c);
  s.Answer(kReset1);
  EXPECT_EQ(s.Answer(kWordWrite), Bytes{0x06});
  EXPECT_EQ(s.Mem(1, 20), 0x12);
  EXPECT_EQ(s.Answer(kWordRead), kWordReadReply);
}

// Frames that get no answer; after each one the next good frame is answered.
TEST(PlcsimProtocol, BadFramesAreIgnored) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameStatus status;
  };
  const Case cases[] = {
      {"bad checksum",
       {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x00},
       FrameStatus::kBadChecksum},
      {"reset bad checksum", {0x02, 0x07, 0x11, 0x40, 0x1B, 0x52, 0xC3}, FrameStatus::kBadChecksum},
      {"read with length 10",
       {0x02, 0x0A, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x00, 0x82},
       FrameStatus::kBadLength},
      {"write count 2 in length 10",
       {0x02, 0x0A, 0x11, 0x42, 0x00, 0x02, 0x00, 0x00, 0x14, 0x12, 0xDD},
       FrameStatus::kBadLength},
      {"read length below 9", {0x02, 0x08, 0x11, 0x41, 0x01}, FrameStatus::kBadLength},
      {"reset length 8", {0x02, 0x08, 0x11, 0x40, 0x1B, 0x52, 0xD2}, FrameStatus::kBadLength},
      {"reset byte 5 not R",
       {0x02, 0x07, 0x11, 0x40, 0x1B, 0x53, 0xC3},
       FrameStatus::kBadResetByte},
      {"stx not followed by 00",
       {0x02, 0x09, 0x11, 0x41, 0x01, 0x02, 0x05},
       FrameStatus::kBadStuffing},
      {"unknown command", {0x02, 0x09, 0x11, 0x41, 0x05}, FrameStatus::kUnknownCommand},
      {"station byte 0x10",
       {0x02, 0x09, 0x10, 0x41, 0x01, 0x01, 0x00, 0x7B, 0xE0},
       FrameStatus::kNotServed},
      {"station byte 0x20",
       {0x02, 0x09, 0x20, 0x41, 0x01, 0x01, 0x00, 0x7B, 0xE2},
       FrameStatus::kNotServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    std::vector<Outcome> out = s.Feed(c.bytes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame.status, c.status);
    EXPECT_FALSE(out[0].reply.has_value());
    EXPECT_FALSE(s.sim.Busy());
    EXPECT_EQ(s.sim.stats().ignored, 1u);
    EXPECT_EQ(s.Answer(kReset1), kResetReply);
  }
}

TEST(PlcsimProtocol, StationsNotServedNeverAnswer) {
  SimConfig c;
  c.stations.set(1);
  Sim s(c);
  EXPECT_EQ(s.Answer(kReset2), Bytes{});
  EXPECT_EQ(s.Answer(kRead7BStation2), Bytes{});
  EXPECT_FALSE(s.sim.IsReset(2));
  EXPECT_EQ(s.sim.stats().requests, 0u);
  EXPECT_EQ(s.Answer(kReset1), kResetReply);
}

TEST(PlcsimFraming, JunkSplitFramesAndIdleLine) {
  Sim s;
  // Junk before STX is reported and skipped.
  Bytes junk = {0xFF, 0x00, 0x41};
  Bytes stream = junk;
  stream.insert(stream.end(), kReset1.begin(), kReset1.end());
  std::vector<Outcome> out = s.Feed(stream);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frame.status, FrameStatus::kNoise);
  EXPECT_EQ(out[0].frame.raw, junk);
  ASSERT_TRUE(out[1].reply.has_value());
  EXPECT_EQ(out[1].reply->bytes, kResetReply);

  // A frame fed one byte at a time is answered once, after its last byte.
  for (std::size_t i = 0; i + 1 < kWordRead.size(); ++i) {
    EXPECT_TRUE(s.Feed({kWordRead[i]}).empty()) << "byte " << i;
    EXPECT_TRUE(s.sim.Busy());
  }
  out = s.Feed({kWordRead.back()});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reply->bytes, (Bytes{0x02, 0x08, 0x10, 0x41, 0x80, 0x00, 0x00, 0x8E}));

  // A frame cut off by an idle line is dropped, and the next one is answered.
  s.Feed({0x02, 0x09, 0x11, 0x41});
  out.clear();
  s.sim.Flush(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frame.status, FrameStatus::kIncomplete);
  EXPECT_FALSE(s.sim.Busy());
  EXPECT_EQ(s.Answer(kRead7B), (Bytes{0x02, 0x07, 0x10, 0x41, 0x80, 0x00, 0x37}));

  // A frame cut where a command was expected, followed at once by a new frame.
  stream = {0x02, 0x09, 0x11, 0x41};
  stream.insert(stream.end(), kReset1.begin(), kReset1.end());
  out = s.Feed(stream);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frame.status, FrameStatus::kUnknownCommand);
  ASSERT_TRUE(out[1].reply.has_value());
  EXPECT_EQ(out[1].reply->bytes, kResetReply);
}

// ---- Presets, tags, station lists -------------------------------------------------------

TEST(PlcsimPresets, SetMemory) {
  struct Case {
    const char* preset;
    std::size_t address;
    Bytes bytes;
  };
  const Case cases[] = {
      {"01W0100=0x1234", 100, {0x12, 0x34}},
      {"01w0101=0x1234", 100, {0x12, 0x34}},  // odd address names the word below
      {"01B0010=7", 10, {0x07}},
      {"01B0010=1,2,0x03", 10, {0x01, 0x02, 0x03}},
      {"01W0010=0x0102,0xA0B0", 10, {0x01, 0x02, 0xA0, 0xB0}},
      {"01W0100F=1", 100, {0x80, 0x00}},  // bit 15 is the top bit of the high byte
      {"01W01000=1", 100, {0x00, 0x01}},
      {"01W01008=1", 100, {0x01, 0x00}},
      {"01B00107=1", 10, {0x80}},
      {"01B7167=255", 7167, {0xFF}},
      {"01B0010=0b101", 10, {0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    Sim s;
    s.Preset(c.preset);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(s.Mem(1, c.address + i), c.bytes[i]);
  }
  // A bit preset changes only its bit.
  Sim s;
  s.Preset("01B0010=0xF0");
  s.Preset("01B00104=0");
  s.Preset("01B00100=1");
  EXPECT_EQ(s.Mem(1, 10), 0xE1);

  // Presets built by hand are checked before they touch memory.
  EXPECT_FALSE(s.sim.ApplyPreset({0, 0, {1}, 0}));
  EXPECT_FALSE(s.sim.ApplyPreset({16, 0, {1}, 0}));
  EXPECT_FALSE(s.sim.ApplyPreset({1, 7167, {1, 2}, 0}));
  EXPECT_FALSE(s.sim.ApplyPreset({1, 10, {}, 0x01}));
  EXPECT_TRUE(s.sim.Memory(16).empty());
  EXPECT_EQ(s.Mem(1, 7167), 0);
}

TEST(PlcsimPresets, RejectsBadPresets) {
  const char* bad[] = {
      "00B0000=1",       "16B0000=1",   "01X0000=1",   "01B7168=1",    "01B0010=256",
      "01W0100=0x10000", "01B00108=1",  "01W7166=1,2", "01B7167=1,2",  "01B0010",
      "01B0010=",        "01B0010=abc", "01W0100F=2",  "01W0100F=1,0", "1B00010=1",
      "01B001=1",        "01B000100=1", "01B0010=-1",  "01B0010=1,,2", "01W0100G=1",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(ParsePreset(text, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(PlcsimPresets, StationLists) {
  std::string error;
  auto set = ParseStationList("1,2,5", error);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->to_ulong(), 0b100110u);
  set = ParseStationList("1-15", error);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->count(), 15u);
  EXPECT_FALSE(set->test(0));
  set = ParseStationList("3-4,9", error);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->to_ulong(), (1u << 3) | (1u << 4) | (1u << 9));
  for (const char* bad : {"", "0", "16", "3-1", "1,", "a", "1-16", "-3"}) {
    EXPECT_FALSE(ParseStationList(bad, error).has_value()) << bad;
  }
}

// ---- Faults ------------------------------------------------------------------------------

// A station with 0x5A at 0x7B, reset, and one fault forced on the next read.
Sim FaultedStation(Fault fault, std::vector<std::uint8_t> codes = {kErrNotReset}) {
  SimConfig c = AllStations();
  c.faults.forced = {{fault, 1}};
  c.faults.plcErrorCodes = std::move(codes);
  c.faults.byteDelayMs = 30;
  Sim s(c);
  s.Preset("01B0123=0x5A");
  EXPECT_EQ(s.Answer(kReset1), kResetReply);  // resets are outside the default scope
  return s;
}

TEST(PlcsimFaults, EachKindDoesWhatItSays) {
  const Bytes normal = kRead7BReply5A;
  struct Case {
    Fault fault;
    std::function<void(const Reply&)> check;
  };
  const Case cases[] = {
      {Fault::kSilence, [](const Reply& r) { EXPECT_TRUE(r.bytes.empty()); }},
      {Fault::kShort,
       [&](const Reply& r) {
         ASSERT_GE(r.bytes.size(), 1u);
         ASSERT_LT(r.bytes.size(), normal.size());
         EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), normal.begin()));
       }},
      {Fault::kGarble,
       [&](const Reply& r) {
         ASSERT_EQ(r.bytes.size(), normal.size());
         int flipped = 0;
         for (std::size_t i = 0; i < normal.size(); ++i)
           flipped += std::popcount(static_cast<unsigned>(r.bytes[i] ^ normal[i]));
         EXPECT_EQ(flipped, 1);
       }},
      {Fault::kWrongStx,
       [](const Reply& r) {
         EXPECT_EQ(r.bytes, (Bytes{0x03, 0x07, 0x10, 0x41, 0x80, 0x5A,
                                   FrameChecksum(Bytes{0x03, 0x07, 0x10, 0x41, 0x80, 0x5A})}));
       }},
      {Fault::kMarker,
       [](const Reply& r) {
         ASSERT_EQ(r.bytes.size(), 7u);
         EXPECT_EQ(r.bytes[4], 0x00);
         EXPECT_EQ(r.bytes[5], 0x5A);
         EXPECT_EQ(r.bytes[6], FrameChecksum(std::span(r.bytes).first(6)));
       }},
      {Fault::kIndex,
       [](const Reply& r) {
         ASSERT_EQ(r.bytes.size(), 7u);
         EXPECT_GE(r.bytes[3], 0x40);
         EXPECT_LE(r.bytes[3], 0x7F);
         EXPECT_NE(r.bytes[3], 0x41);
         EXPECT_EQ(r.bytes[5], 0x5A);
         EXPECT_EQ(r.bytes[6], FrameChecksum(std::span(r.bytes).first(6)));
       }},
      {Fault::kPlcError, [](const Reply& r) { EXPECT_EQ(r.bytes, kNotResetReply); }},
      {Fault::kStuffing,
       [](const Reply& r) {
         // Header unchanged; in the data part a 0x02 is followed by a non-zero byte.
         ASSERT_EQ(r.bytes.size(), 8u);
         EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 5),
                   (Bytes{0x02, 0x07, 0x10, 0x41, 0x80}));
         EXPECT_EQ(r.bytes[6], 0x02);
         EXPECT_NE(r.bytes[7], 0x00);
       }},
      {Fault::kDelay,
       [&](const Reply& r) {
         EXPECT_EQ(r.bytes, normal);
         EXPECT_EQ(r.byteDelayMs, 30u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FaultName(c.fault)));
    Sim s = FaultedStation(c.fault);
    Reply r = s.ReplyTo(kRead7B);
    ASSERT_TRUE(r.fault.has_value());
    EXPECT_EQ(*r.fault, c.fault);
    c.check(r);
    EXPECT_EQ(s.sim.stats().faults[static_cast<std::size_t>(c.fault)], 1u);
    // The fault was forced once: the next read is answered normally, except
    // after 0xC1, which leaves the station wanting a reset.
    if (c.fault == Fault::kPlcError) {
      EXPECT_FALSE(s.sim.IsReset(1));
      EXPECT_EQ(s.Answer(kRead7B), kNotResetReply);
    } else {
      EXPECT_EQ(s.Answer(kRead7B), normal);
    }
  }
}

TEST(PlcsimFaults, SilencedAndRefusedWritesStoreNothing) {
  for (Fault fault : {Fault::kSilence, Fault::kPlcError}) {
    Sim s = FaultedStation(fault);
    s.Answer(kWordWrite);
    EXPECT_EQ(s.Mem(1, 20), 0) << FaultName(fault);
  }
  // A reply damaged on the line still means the station did the write.
  Sim s = FaultedStation(Fault::kGarble);
  s.Answer(kWordWrite);
  EXPECT_EQ(s.Mem(1, 20), 0x12);
}

TEST(PlcsimFaults, OtherPlcErrorCodesKeepTheStationReset) {
  Sim s = FaultedStation(Fault::kPlcError, {0xC5});
  EXPECT_EQ(s.Answer(kRead7B), (Bytes{0x02, 0x06, 0x10, 0xC5, 0x80, 0x9C}));
  EXPECT_TRUE(s.sim.IsReset(1));
  EXPECT_EQ(s.Answer(kRead7B), kRead7BReply5A);
}

// Line noise flips single bits, anywhere in the reply. Inverting a whole
// byte could turn a data byte 0x00 into 0xFF, which this checksum does not
// see (0x00 and 0xFF are the same number to it). In this reply every
// flipped bit shows, in the checksum or as broken stuffing. (Not in every
// reply: a sum of 0x02 goes on the line as 0xFD, and a flip that moves the
// sum from the one to the other goes unseen.)
TEST(PlcsimFaults, GarbleFlipsOneBitThatTheChecksumSees) {
  const Bytes normal = {0x02, 0x07, 0x10, 0x41, 0x80, 0x00, 0x37};  // data byte 0x00
  std::set<std::pair<std::size_t, int>> seen;
  for (std::uint64_t seed = 0; seed < 2000 && seen.size() < 8 * normal.size(); ++seed) {
    SimConfig c = AllStations();
    c.seed = seed;
    c.faults.probability[static_cast<std::size_t>(Fault::kGarble)] = 1;
    Sim s(c);
    s.Answer(kReset1);
    const Reply r = s.ReplyTo(kRead7B);
    ASSERT_EQ(r.bytes.size(), normal.size());
    std::size_t pos = normal.size();
    int bit = -1;
    for (std::size_t i = 0; i < normal.size(); ++i) {
      const unsigned diff = r.bytes[i] ^ normal[i];
      if (diff == 0) continue;
      ASSERT_EQ(std::popcount(diff), 1) << HexBytes(r.bytes);
      ASSERT_EQ(pos, normal.size()) << "two bytes changed: " << HexBytes(r.bytes);
      pos = i;
      bit = std::countr_zero(diff);
    }
    ASSERT_LT(pos, normal.size()) << "nothing changed";
    seen.emplace(pos, bit);
    char detail[48];
    std::snprintf(detail, sizeof detail, "byte %zu %02X->%02X, bit %d", pos, normal[pos],
                  r.bytes[pos], bit);
    EXPECT_EQ(r.faultDetail, detail);
    const bool brokenStuffing = r.bytes[5] == kStx;  // 0x02 followed by the checksum
    EXPECT_TRUE(brokenStuffing || FrameChecksum(std::span(r.bytes).first(6)) != r.bytes[6])
        << "garble unseen by the checksum: " << HexBytes(r.bytes);
  }
  EXPECT_EQ(seen.size(), 8 * normal.size()) << "not every bit of the reply was flipped";
}

// A station that leaves the checksum of its replies 0; the faults that
// damage a reply still damage it.
TEST(PlcsimFaults, StationThatLeavesItsReplyChecksumZero) {
  SimConfig c = AllStations();
  c.replyChecksum = ReplyChecksum::kZero;
  Sim s(c);
  s.Preset("01B0123=0x5A");
  EXPECT_EQ(s.Answer(kRead7B), (Bytes{0x02, 0x06, 0x10, 0xC1, 0x80, 0x00}));
  EXPECT_EQ(s.Answer(kReset1), (Bytes{0x02, 0x06, 0x10, 0xC0, 0x80, 0x00}));
  EXPECT_EQ(s.Answer(kRead7B), (Bytes{0x02, 0x07, 0x10, 0x41, 0x80, 0x5A, 0x00}));
  EXPECT_EQ(s.Answer(kWordWrite), (Bytes{0x02, 0x06, 0x10, 0x42, 0x80, 0x00}));
  // Stuffing still applies to the data: 0x12 0x34 was written at 20.
  s.Preset("01B0020=0x02");
  EXPECT_EQ(s.Answer(kWordRead), (Bytes{0x02, 0x08, 0x10, 0x41, 0x80, 0x02, 0x00, 0x34, 0x00}));

  // The stuffing fault puts its 0x02 before the last byte that is not 0x00,
  // where the checksum 0 cannot complete it as stuffing.
  c.faults.forced = {{Fault::kStuffing, 2}};
  Sim f(c);
  f.Preset("01B0123=0x5A");
  f.Answer(kReset1);
  Reply r = f.ReplyTo(kRead7B);
  EXPECT_EQ(r.bytes, (Bytes{0x02, 0x07, 0x10, 0x41, 0x80, 0x02, 0x5A, 0x00}));
  EXPECT_EQ(r.faultDetail, "0x02 inserted before byte 5");
  // A reply with nothing but zeros after its header has no such byte.
  r = f.ReplyTo(kWordWrite);
  EXPECT_EQ(r.bytes, (Bytes{0x02, 0x06, 0x10, 0x42, 0x80, 0x00}));
  EXPECT_FALSE(r.fault.has_value());
  EXPECT_EQ(r.faultSkipped, Fault::kStuffing);
}

TEST(PlcsimFaults, ForcedFaultsRunInOrderAndOnlyInScope) {
  SimConfig c = AllStations();
  c.faults.forced = {{Fault::kSilence, 2}, {Fault::kPlcError, 1}};
  Sim s(c);
  EXPECT_EQ(s.Answer(kReset1), kResetReply);  // not in scope: consumes nothing
  EXPECT_EQ(s.Answer(kRead7B), Bytes{});
  EXPECT_EQ(s.Answer(kWordWrite), Bytes{});
  EXPECT_EQ(s.Answer(kRead7B), kNotResetReply);
  EXPECT_EQ(s.Answer(kReset1), kResetReply);
  EXPECT_EQ(s.Answer(kRead7B), (Bytes{0x02, 0x07, 0x10, 0x41, 0x80, 0x00, 0x37}));

  // With resets in scope a reset can be silenced too.
  c.faults.onReset = true;
  c.faults.onRead = false;
  c.faults.forced = {{Fault::kSilence, 1}};
  Sim r(c);
  EXPECT_EQ(r.Answer(kReset1), Bytes{});
  EXPECT_FALSE(r.sim.IsReset(1));
  EXPECT_EQ(r.Answer(kReset1), kResetReply);
}

TEST(PlcsimFaults, FaultsThatCannotApplyAreReportedNotInjected) {
  SimConfig c = AllStations();
  c.ackWrites = true;
  c.faults.forced = {{Fault::kStuffing, 1}, {Fault::kIndex, 1}};
  Sim s(c);
  s.Answer(kReset1);
  for (Fault skipped : {Fault::kStuffing, Fault::kIndex}) {
    Reply r = s.ReplyTo(kWordWrite);
    EXPECT_EQ(r.bytes, Bytes{0x06});
    EXPECT_FALSE(r.fault.has_value());
    ASSERT_TRUE(r.faultSkipped.has_value());
    EXPECT_EQ(*r.faultSkipped, skipped);
  }
  for (std::uint64_t n : s.sim.stats().faults) EXPECT_EQ(n, 0u);
}

// Runs reads with the given probabilities and returns the fault (or none) per read.
std::string FaultPattern(std::uint64_t seed, std::array<double, kFaultKinds> probability,
                         int reads) {
  SimConfig c = AllStations();
  c.seed = seed;
  c.faults.probability = probability;
  Sim s(c);
  s.Answer(kReset1);
  std::string pattern;
  for (int i = 0; i < reads; ++i) {
    Reply r = s.ReplyTo(kRead7B);
    pattern += r.fault ? std::string(FaultName(*r.fault)) + "/" + r.faultDetail : "-";
    pattern += HexBytes(r.bytes) + ";";
  }
  return pattern;
}

TEST(PlcsimFaults, SeedsAreReproducible) {
  std::array<double, kFaultKinds> p{};
  p[static_cast<std::size_t>(Fault::kSilence)] = 0.2;
  p[static_cast<std::size_t>(Fault::kShort)] = 0.2;
  p[static_cast<std::size_t>(Fault::kGarble)] = 0.2;
  const std::string a = FaultPattern(7, p, 200);
  EXPECT_EQ(a, FaultPattern(7, p, 200));
  EXPECT_NE(a, FaultPattern(8, p, 200));

  // Each kind comes at about its probability, and 40% of the reads are clean.
  SimConfig c = AllStations();
  c.seed = 99;
  c.faults.probability = p;
  Sim s(c);
  s.Answer(kReset1);
  int clean = 0;
  for (int i = 0; i < 1000; ++i) clean += s.ReplyTo(kRead7B).fault ? 0 : 1;
  EXPECT_GT(clean, 330);
  EXPECT_LT(clean, 470);
  for (Fault f : {Fault::kSilence, Fault::kShort, Fault::kGarble}) {
    std::uint64_t n = s.sim.stats().faults[static_cast<std::size_t>(f)];
    EXPECT_GT(n, 140u) << FaultName(f);
    EXPECT_LT(n, 260u) << FaultName(f);
  }
}

TEST(PlcsimFaults, PlanValidation) {
  FaultPlan plan;
  EXPECT_EQ(ValidateFaultPlan(plan), "");
  plan.probability[0] = 0.7;
  plan.probability[1] = 0.4;
  EXPECT_NE(ValidateFaultPlan(plan), "");  // adds up to more than 1
  plan.probability[1] = 0.3;
  EXPECT_EQ(ValidateFaultPlan(plan), "");
  plan.probability[1] = -0.1;
  EXPECT_NE(ValidateFaultPlan(plan), "");
  plan = FaultPlan{};
  plan.forced = {{Fault::kShort, 0}};
  EXPECT_NE(ValidateFaultPlan(plan), "");
  plan = FaultPlan{};
  plan.plcErrorCodes = {0x41};
  EXPECT_NE(ValidateFaultPlan(plan), "");

  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    auto f = static_cast<Fault>(i);
    EXPECT_EQ(FaultFromName(FaultName(f)), f);
  }
  EXPECT_FALSE(FaultFromName("silense").has_value());
  EXPECT_FALSE(FaultFromName("").has_value());
}

// ---- Stations with settings of their own -------------------------------------------------

// One line: station 1 as the line has it, 2 slow, 3 silent to everything, 4
// leaving its reply checksum 0, 5 with a forced fault and error code of its
// own. The line's forced fault goes to the next request in scope of any
// station without forced faults of its own (here a read of station 2).
TEST(PlcsimStations, EachStationMeetsItsOwnSettings) {
  using tavro::test::readRequest;
  using tavro::test::replyFrame;
  using tavro::test::resetRequest;
  SimConfig c = AllStations();
  c.turnaroundMs = 10;
  c.faults.forced = {{Fault::kSilence, 1}};
  c.perStation[2].turnaroundMs = 200;
  c.perStation[3].probability.emplace()[static_cast<std::size_t>(Fault::kSilence)] = 1;
  c.perStation[3].faultOn = FaultScope{true, true, true};
  c.perStation[4].replyChecksum = ReplyChecksum::kZero;
  c.perStation[5].forced = std::vector<std::pair<Fault, std::uint32_t>>{{Fault::kPlcError, 1}};
  c.perStation[5].plcErrorCodes = std::vector<std::uint8_t>{0xC5};
  Sim s(c);
  for (std::uint8_t st = 1; st <= 5; ++st) s.Preset("0" + std::to_string(st) + "B0123=0x5A");

  struct Step {
    Bytes request;
    Bytes reply;
    std::uint32_t turnaroundMs;
  };
  const Bytes zeroSum = {0x02, 0x07, 0x10, 0x41, 0x80, 0x5A, 0x00};
  const Step steps[] = {
      {resetRequest(1), kResetReply, 10},
      {resetRequest(2), kResetReply, 200},
      {resetRequest(4), {0x02, 0x06, 0x10, 0xC0, 0x80, 0x00}, 10},
      {resetRequest(5), kResetReply, 10},
      {readRequest(5, 0x41, 1, 0x7B), replyFrame(0xC5), 10},  // its own forced fault
      {readRequest(2, 0x41, 1, 0x7B), {}, 200},               // the line's
      {readRequest(1, 0x41, 1, 0x7B), kRead7BReply5A, 10},
      {readRequest(2, 0x41, 1, 0x7B), kRead7BReply5A, 200},
      {resetRequest(3), {}, 10},
      {readRequest(3, 0x41, 1, 0x7B), {}, 10},
      {readRequest(4, 0x41, 1, 0x7B), zeroSum, 10},
      {readRequest(5, 0x41, 1, 0x7B), kRead7BReply5A, 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(HexBytes(step.request));
    const Reply r = s.ReplyTo(step.request);
    EXPECT_EQ(r.bytes, step.reply);
    EXPECT_EQ(r.turnaroundMs, step.turnaroundMs);
  }
  EXPECT_FALSE(s.sim.IsReset(3));
}

// Options with a station list in front of their value: each one takes the
// place of the line's setting for those stations alone, list settings of a
// station gather its entries, and the other stations keep the line's.
TEST(PlcsimStations, CommandLineSettingsOfStations) {
  SimOptions o;
  o.stations = "1-6";
  o.turnaround = {"50", "2:200", "4,6:0"};
  o.replyChecksum = {"3-4:zero"};
  o.faults = {"garble=0.1", "3:silence=0.5", "3:short=0.25"};
  o.forced = {"index:1", "5:plc-error:2,silence:1"};
  o.faultOn = {"3:all"};
  o.plcErrorCodes = {"0xC5", "5:0xC7", "5:0xC9"};
  o.byteDelay = {"1:10"};
  SimConfig config;
  std::vector<Preset> presets;
  std::string error;
  ASSERT_TRUE(BuildConfig(o, config, presets, error)) << error;

  using Forced = std::vector<std::pair<Fault, std::uint32_t>>;
  struct Want {
    std::uint32_t turnaroundMs;
    ReplyChecksum replyChecksum;
    double garble, silence, shortReply;
    Forced forced;
    bool ownForced;
    bool onReset;
    std::vector<std::uint8_t> codes;
    std::uint32_t byteDelayMs;
  };
  const Forced line = {{Fault::kIndex, 1}};
  const Forced own = {{Fault::kPlcError, 2}, {Fault::kSilence, 1}};
  const ReplyChecksum fill = ReplyChecksum::kFill, zero = ReplyChecksum::kZero;
  const Want want[] = {
      {50, fill, 0.1, 0, 0, line, false, false, {0xC5}, 10},
      {200, fill, 0.1, 0, 0, line, false, false, {0xC5}, 50},
      {50, zero, 0, 0.5, 0.25, line, false, true, {0xC5}, 50},
      {0, zero, 0.1, 0, 0, line, false, false, {0xC5}, 50},
      {50, fill, 0.1, 0, 0, own, true, false, {0xC7, 0xC9}, 50},
      {0, fill, 0.1, 0, 0, line, false, false, {0xC5}, 50},
  };
  for (int st = 1; st <= 6; ++st) {
    SCOPED_TRACE("station " + std::to_string(st));
    const Want& w = want[st - 1];
    const ResolvedStation r = ResolveStation(config, st);
    EXPECT_EQ(r.turnaroundMs, w.turnaroundMs);
    EXPECT_EQ(r.replyChecksum, w.replyChecksum);
    EXPECT_EQ(r.faults.probability[static_cast<std::size_t>(Fault::kGarble)], w.garble);
    EXPECT_EQ(r.faults.probability[static_cast<std::size_t>(Fault::kSilence)], w.silence);
    EXPECT_EQ(r.faults.probability[static_cast<std::size_t>(Fault::kShort)], w.shortReply);
    EXPECT_EQ(r.faults.forced, w.forced);
    EXPECT_EQ(r.ownForced, w.ownForced);
    EXPECT_EQ(r.faults.onReset, w.onReset);
    EXPECT_TRUE(r.faults.onRead && r.faults.onWrite);
    EXPECT_EQ(r.faults.plcErrorCodes, w.codes);
    EXPECT_EQ(r.faults.byteDelayMs, w.byteDelayMs);
  }
}

// ---- Trace texts -------------------------------------------------------------------------

TEST(PlcsimTrace, DescribesFramesBothWays) {
  Sim s;
  std::vector<Outcome> out = s.Feed(kRead7B);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(DescribeRequest(out[0].frame),
            "st 1 idx 41 read addr 0x007B (123) count 1 cs 01 ok | 02 09 11 41 01 01 00 7B 01");
  EXPECT_EQ(DescribeReply(*out[0].reply, 1), "st 1 plc-error C1 | 02 06 10 C1 80 94");

  out = s.Feed({0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x00});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      DescribeRequest(out[0].frame),
      "st 1 idx 41 read addr 0x007B (123) count 1 cs 00 BAD (want 01) -> ignored: bad checksum"
      " | 02 09 11 41 01 01 00 7B 00");

  out = s.Feed(kWordWrite);
  EXPECT_NE(
      DescribeRequest(out[0].frame).find("write addr 0x0014 (20) count 2 data 12 34 cs F0 ok"),
      std::string::npos);

  Sim f = FaultedStation(Fault::kSilence);
  Reply r = f.ReplyTo(kRead7B);
  EXPECT_EQ(DescribeReply(r, 1), "st 1 no answer fault silence (request ignored)");
}

}  // namespace
}  // namespace plcsim
