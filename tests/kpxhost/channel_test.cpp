// The host library's channels with the real driver, loaded as a host loads
// it, against plcsim's stations on pseudo-terminals.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_core.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_line.h"
#include "tools/hostlib/channel.h"
#include "tools/hostlib/driver.h"

namespace {

using namespace hostlib;
using tavro::test::SimLine;
using tavro::test::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::unique_ptr<plcsim::Simulator> stations(std::initializer_list<int> numbers,
                                            plcsim::FaultPlan faults = {}) {
  plcsim::SimConfig c;
  // The simulator only answers for the station numbers set here. Any other station stays silent.
  for (int s : numbers) c.stations.set(static_cast<std::size_t>(s));
  c.faults = std::move(faults);
  return std::make_unique<plcsim::Simulator>(c);
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Loading the same driver library a host uses means the tests exercise the real code paths.
    ASSERT_TRUE(driver_.load(TAVRO_LIB_PATH, error)) << error;
    // Channels keep their messages apart only if the driver routes messages. Without that, the
    // first test has nothing to check.
    ASSERT_TRUE(driver_.routesMessages());
  }

  void startLine(SimLine& line, std::unique_ptr<plcsim::Simulator> sim) {
    std::string error;
    ASSERT_TRUE(line.Start(std::move(sim), error)) << error;
  }

  ChannelConfig config(const std::string& port) const {
    ChannelConfig c;
    c.port = port;
    // Every channel in these tests uses a timeout of 5.
    c.timeout = 5;
    return c;
  }

  // Parsing the text alone is not enough; prepare hands the tag to the driver. A nonzero parseCode
  // comes with the driver's parseReason.
  Tag prepared(Channel& channel, const std::string& text) {
    Tag t;
    std::string error;
    EXPECT_TRUE(parseTagText(text, t, error)) << error;
    channel.prepare(t);
    EXPECT_EQ(t.parseCode, 0) << text << ": " << t.parseReason;
    return t;
  }

  Driver driver_;
};

// A gateway runs one channel per thread: each channel gets the messages of
// its own calls, with their tags, and no other channel's.
TEST_F(ChannelTest, ChannelsOnTheirOwnThreadsKeepTheirMessagesApart) {
  SimLine lineA;
  SimLine lineB;
  startLine(lineA, stations({1}));
  startLine(lineB, stations({1}));  // station 2 is silent there
  // Station 1 on line A gets bytes 0x11 and 0x11 at byte address 100, which is what 01W0100 reads
  // as 0x1111.
  ASSERT_TRUE(lineA.Preset({1, 100, {0x11, 0x11}, 0}));

  struct Side {
    std::unique_ptr<Channel> channel;
    std::vector<Message> seen;
    std::vector<int> codes;
    std::set<std::string> tags;
  };
  Side a{std::make_unique<Channel>(driver_, config(lineA.portName())), {}, {}, {}};
  Side b{std::make_unique<Channel>(driver_, config(lineB.portName())), {}, {}, {}};
  for (Side* s : {&a, &b}) {
    // Each handler appends only to its own Side, and each Side is used by one thread, so the
    // vectors are never shared.
    s->channel->setMessageHandler([s](const Message& m) { s->seen.push_back(m); });
    std::string error;
    ASSERT_EQ(s->channel->start(error), 0) << error;
    ASSERT_TRUE(s->channel->portOpen());
  }
  const Tag tagA = prepared(*a.channel, "01W0100");
  const Tag tagB = prepared(*b.channel, "02W0100");
  auto run = [](Side& s, const Tag& tag) {
    for (int i = 0; i < 3; ++i) {
      std::uint32_t bits = 0;
      const CallResult r = s.channel->read(tag, bits);
      // A good read is recorded as its value and a failed one as the negated code. Station 2's
      // silence on line B therefore shows as -2.
      s.codes.push_back(r.code == 0 ? static_cast<int>(bits) : -r.code);
    }
  };
  // std::ref makes the thread work on a itself and not on a copy, so codes and seen are visible
  // after join.
  std::thread ta(run, std::ref(a), std::cref(tagA));
  std::thread tb(run, std::ref(b), std::cref(tagB));
  ta.join();
  tb.join();
  // The driver's end is the end of every channel: both end after both ran.
  EXPECT_EQ(a.channel->end(), 0);
  EXPECT_EQ(b.channel->end(), 0);

  EXPECT_EQ(a.codes, (std::vector<int>{0x1111, 0x1111, 0x1111}));
  EXPECT_EQ(b.codes, (std::vector<int>{-2, -2, -2}));
  for (Side* s : {&a, &b}) {
    const std::string mine = s == &a ? "01W0100" : "02W0100";
    for (const Message& m : s->seen) {
      // A message may carry no tag, but never the other channel's tag or text.
      EXPECT_TRUE(m.tag.empty() || m.tag == mine) << m.tag << ": " << m.text;
      EXPECT_FALSE(contains(m.text, s == &a ? "02W0100" : "01W0100")) << m.text;
    }
  }
  int summaries = 0;
  // Each of the three failed reads yields exactly one summary with return value 2.
  for (const Message& m : b.seen) summaries += contains(m.text, "ret val is 2 for gate '02W0100'");
  EXPECT_EQ(summaries, 3);
  EXPECT_EQ(a.channel->statistics().total().ok, 3u);
  EXPECT_EQ(b.channel->statistics().total().failed, 3u);
}

TEST_F(ChannelTest, RetriesReasonsAndStatisticsFollowWhatHappenedOnTheLine) {
  plcsim::FaultPlan faults;
  // Forced faults hit consecutive requests: a reply delayed by 1 ms a byte
  // is one in time between them.
  faults.forced = {{plcsim::Fault::kSilence, 1},
                   {plcsim::Fault::kDelay, 1},
                   {plcsim::Fault::kSilence, 3},
                   {plcsim::Fault::kPlcError, 1}};
  // The forced faults are used up in order, one per request.
  faults.byteDelayMs = 1;
  // 0xC5 is 197, the number in the third step's reason.
  faults.plcErrorCodes = {0xC5};
  SimLine line;
  startLine(line, stations({1}, faults));
  // Station 1's byte 10 holds 0xA5, the value every successful step reads.
  ASSERT_TRUE(line.Preset({1, 10, {0xA5}, 0}));
  Channel channel(driver_, config(line.portName()));
  std::string error;
  ASSERT_EQ(channel.start(error), 0) << error;
  const Tag tag = prepared(channel, "01B0010");

  struct Step {
    int code;
    int retries;
    std::string reason;
  };
  // Step 1 gets silence and then the delayed reply, so it ends with 0 after one retry. Step 2
  // meets three silences and fails with two retries. A PLC error ends a call without a retry.
  const Step steps[] = {
      {0, 1, ""},                                          // one silent attempt
      {2, 2, "TAVRO> Receive() Nothing replied"},          // three
      {1, 0, "TAVRO> CheckReply() PLC send error 197"},    // final at once
      {0, 0, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reason);
    std::uint32_t bits = 0;
    const CallResult r = channel.read(tag, bits);
    std::string log;
    for (const Message& m : r.messages) log += m.text + "\n";
    EXPECT_EQ(r.code, s.code) << log;
    EXPECT_EQ(r.retries, s.retries) << log;
    EXPECT_EQ(r.reason, s.reason);
    if (r.code == 0) {
      EXPECT_EQ(bits, 0xA5u);
    }
    // Elapsed time is positive for every call, failed ones included.
    EXPECT_GT(r.ms, 0.0);
  }
  const Counters& station = channel.statistics().stations().at(1);
  EXPECT_EQ(station.transactions, 4u);
  EXPECT_EQ(station.ok, 2u);
  EXPECT_EQ(station.failed, 1u);
  EXPECT_EQ(station.refused, 1u);
  // The 3 retries are the 1 from the first step plus the 2 from the second.
  EXPECT_EQ(station.retries, 3u);
  EXPECT_DOUBLE_EQ(station.lostPercent(), 50.0);
  ASSERT_EQ(channel.statistics().tags().size(), 1u);
  EXPECT_EQ(channel.statistics().tags()[0].first, "01B0010");
  EXPECT_EQ(channel.end(), 0);
}

TEST_F(ChannelTest, TypedTagsTravelAsTwoWordsInTheChosenOrder) {
  SimLine line;
  startLine(line, stations({1}));
  struct Case {
    std::string text;
    WordOrder order;
    std::string value;
    std::vector<std::uint8_t> memory;  // from the tag's byte address on
  };
  // 1.5 as an IEEE float is 0x3FC00000. Low-first swaps its two words to 00 00 3F C0. For -2,
  // 0xFFFFFFFE low-first puts FFFE before FFFF.
  const Case cases[] = {
      {"01W0100:f32", WordOrder::kHighFirst, "1.5", {0x3F, 0xC0, 0x00, 0x00}},
      {"01W0200:f32", WordOrder::kLowFirst, "1.5", {0x00, 0x00, 0x3F, 0xC0}},
      {"01W0300:u32", WordOrder::kHighFirst, "0x12345678", {0x12, 0x34, 0x56, 0x78}},
      {"01W0400:i32", WordOrder::kLowFirst, "-2", {0xFF, 0xFE, 0xFF, 0xFF}},
      {"01W0500:i16", WordOrder::kHighFirst, "-2", {0xFF, 0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh channel per case carries that case's word order into the driver.
    ChannelConfig cfg = config(line.portName());
    cfg.wordOrder = c.order;
    Channel channel(driver_, cfg);
    std::string error;
    ASSERT_EQ(channel.start(error), 0) << error;
    const Tag tag = prepared(channel, c.text);
    std::uint32_t bits = 0;
    ASSERT_TRUE(parseValue(tag, c.value, bits, error)) << error;
    const CallResult w = channel.write(tag, bits);
    EXPECT_EQ(w.code, 0) << w.reason;
    // The four digits after station and memory letter are the byte address, such as 100 for
    // 01W0100.
    const auto address = static_cast<std::size_t>(std::stoi(c.text.substr(3, 4)));
    EXPECT_EQ(line.MemoryOf(1, address, c.memory.size()), c.memory);
    std::uint32_t back = 0;
    const CallResult r = channel.read(tag, back);
    EXPECT_EQ(r.code, 0) << r.reason;
    // Comparing formatted values checks a float by what it prints, not by a raw bits compare.
    EXPECT_EQ(formatValue(tag, back, false), formatValue(tag, bits, false));
    // A 32-bit write is two word writes; its read one block of two words.
    EXPECT_EQ(channel.statistics().total().transactions, tag.words() == 2 ? 3u : 2u);
    // Ending here ends the driver. The prepare below therefore fails until a channel starts again.
    EXPECT_EQ(channel.end(), 0);
  }

  // The driver, ended with the last channel, parses nothing until a
  // channel starts again; then the second word of a tag at the last word is
  // beyond the memory.
  Channel channel(driver_, config(line.portName()));
  Tag last;
  std::string error;
  ASSERT_TRUE(parseTagText("01W7166:u32", last, error));
  channel.prepare(last);
  EXPECT_EQ(last.parseCode, 1);
  EXPECT_TRUE(contains(last.parseReason, "it has been ended (EndKpx)")) << last.parseReason;
  ASSERT_EQ(channel.start(error), 0) << error;
  channel.prepare(last);
  EXPECT_EQ(last.parseCode, 1);
  // A u32 at byte 7166 needs a second word at 7168, one past the last word that starts at 7166.
  EXPECT_EQ(last.secondAddress, "01W7168");
  EXPECT_TRUE(contains(last.parseReason, "Word address must be < 7168 in '01W7168'")) << last.parseReason;
}

// The host closes, reopens and moves the port itself.
TEST_F(ChannelTest, TheHostClosesReopensAndMovesThePort) {
  SimLine lineA;
  SimLine lineB;
  startLine(lineA, stations({1}));
  startLine(lineB, stations({1}));
  ASSERT_TRUE(lineA.Preset({1, 100, {0x0A, 0x0A}, 0}));
  ASSERT_TRUE(lineB.Preset({1, 100, {0x0B, 0x0B}, 0}));
  // The channel opens the slave path, while driverName reports portName. This shows the channel
  // records a name different from the configured path.
  Channel channel(driver_, config(lineA.slavePath()));
  std::string error;
  ASSERT_EQ(channel.start(error), 0) << error;
  const Tag tag = prepared(channel, "01W0100");
  auto value = [&] {
    std::uint32_t bits = 0;
    const CallResult r = channel.read(tag, bits);
    return r.code == 0 ? static_cast<int>(bits) : -r.code;
  };
  EXPECT_EQ(value(), 0x0A0A);
  EXPECT_EQ(channel.closePort().code, 0);
  EXPECT_FALSE(channel.portOpen());
  // With the port closed the driver refuses with code 1, which value returns as -1.
  EXPECT_EQ(value(), -1);  // the driver refuses: no port
  EXPECT_EQ(channel.reopenPort().code, 0);
  EXPECT_EQ(value(), 0x0A0A);
  // The arguments are 19200 baud, 8 data bits, two zero settings and a timeout of 5.
  EXPECT_EQ(channel.changePort(lineB.slavePath(), PortParams{19200, 8, 0, 0}, 5).code, 0);
  EXPECT_EQ(channel.port().driverName, lineB.portName());
  // A new station link: reset first, by the driver.
  int v = value();
  if (v == -1) v = value();
  EXPECT_EQ(v, 0x0B0B);
  // A missing device gives code 2 and a reason naming the path.
  const CallResult missing = channel.changePort("/dev/ttyNOSUCH7", PortParams{9600, 8, 0, 0}, 5);
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.reason, "no such device: /dev/ttyNOSUCH7");
  EXPECT_EQ(channel.end(), 0);
}

// The far end goes away (an adapter unplugged, a simulator ended) and comes
// back on another device, which the port's link now names: the channel
// closes the port, tries again with a growing pause, and follows the link.
TEST_F(ChannelTest, ALostPortIsOpenedAgainWhereItsLinkNowPoints) {
  TempDir dir;
  const std::string link = dir / "plc-by-id-link-longer-than-eleven";
  auto pointTo = [&](const std::string& target) {
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  };
  auto first = std::make_unique<SimLine>();
  startLine(*first, stations({1}));
  ASSERT_TRUE(first->Preset({1, 100, {0x12, 0x34}, 0}));
  pointTo(first->slavePath());

  ChannelConfig cfg = config(link);
  // Reopen attempts start 10 ms apart and the pause grows to at most 40 ms. This keeps the
  // recovery loop well inside its 3 seconds.
  cfg.reopen.first = std::chrono::milliseconds(10);
  cfg.reopen.max = std::chrono::milliseconds(40);
  Channel channel(driver_, cfg);
  std::vector<std::string> notes;
  channel.setNoteHandler([&](const std::string& n) { notes.push_back(n); });
  std::string error;
  ASSERT_EQ(channel.start(error), 0) << error;
  EXPECT_EQ(channel.port().driverName, first->portName());
  const Tag tag = prepared(channel, "01W0100");
  std::uint32_t bits = 0;
  ASSERT_EQ(channel.read(tag, bits).code, 0);

  // Once the first simulator stops, the next read fails with code 2, marks the port lost and adds
  // exactly one note.
  first->Stop();
  const CallResult lost = channel.read(tag, bits);
  EXPECT_EQ(lost.code, 2);
  EXPECT_TRUE(channel.portLost());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(contains(notes[0], "failed")) << notes[0];
  // While it is lost, nothing goes to the driver.
  const CallResult waiting = channel.read(tag, bits);
  EXPECT_TRUE(waiting.skipped);
  EXPECT_TRUE(contains(waiting.reason, "is lost")) << waiting.reason;
  EXPECT_TRUE(waiting.messages.empty());

  SimLine second;
  startLine(second, stations({1}));
  ASSERT_TRUE(second.Preset({1, 100, {0x56, 0x78}, 0}));
  // Only the link moves. The channel still holds the link path and must resolve it again when
  // reopening.
  pointTo(second.slavePath());
  int code = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (code != 0 && std::chrono::steady_clock::now() < deadline) {
    code = channel.read(tag, bits).code;
    // poll with no descriptors just sleeps 10 ms between attempts.
    if (code != 0) poll(nullptr, 0, 10);
  }
  ASSERT_EQ(code, 0);
  EXPECT_EQ(bits, 0x5678u);
  EXPECT_FALSE(channel.portLost());
  EXPECT_EQ(channel.port().driverName, second.portName());
  EXPECT_TRUE(contains(notes.back(), "is open again")) << notes.back();
  // At least the one read skipped while the port was lost is counted.
  EXPECT_GE(channel.statistics().total().skipped, 1u);
  EXPECT_EQ(channel.end(), 0);
}

}  // namespace
