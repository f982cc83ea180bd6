// The far end of the line fails in the middle of a transaction: the
// pseudo-terminal is closed, the device disappears, a station falls silent
// in the middle of its answer, the far end stops reading. Each transaction
// fails with its code within its bound, and the channel recovers once the
// line is back: CloseCom and ReOpenCom on the same name, ChangeKpxParams to
// a new device, or simply the next transaction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "driver/kpx.h"
#include "platform/platform.h"
#include "sim_core.h"
#include "tests/soak/soak_support.h"
#include "tests/support/harness.h"
#include "tests/support/pty.h"
#include "tests/support/sim_line.h"

namespace tavro::soak {
namespace {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
using test::HostChannel;
using test::HostGate;
using test::SimLine;
using test::Transplant;

constexpr std::uint32_t kTimeout = 5;  // 50 ms
constexpr double kReplyMs = 50;
constexpr double kFlushMs = 100;
constexpr double kTurnaroundMs = 15;
// How long the platform's write waits on a line that takes no byte at all.
constexpr double kWriteStallMs = 1000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Texts messages() {
  Texts out;
  for (std::size_t i = 0; i < MessageCount(); ++i) out.push_back(MessageAt(i).text);
  return out;
}

std::string fileHandle(PortHandle h) {
  return "TAVRO> OpenCom() File handle " + std::to_string(static_cast<unsigned>(h));
}

// Station 1's bytes 0..255: a pattern without 0x02, so that replies are
// never stuffed and their length on the line is known.
std::uint8_t pattern(unsigned a) {
  const auto b = static_cast<std::uint8_t>(a * 37 + 11);
  return b == 0x02 ? 0x03 : b;
}

std::unique_ptr<plcsim::Simulator> newStations(bool ackWrites = false) {
  plcsim::SimConfig c;
  c.stations.set();
  c.stations.reset(0);
  c.ackWrites = ackWrites;
  auto sim = std::make_unique<plcsim::Simulator>(c);
  plcsim::Preset p;
  p.station = 1;
  for (unsigned a = 0; a < 256; ++a) p.bytes.push_back(pattern(a));
  sim->ApplyPreset(p);
  return sim;
}

class PortFault : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(120);  // nothing here may hang the run
    setPlatform(nullptr);
    endedFlag = 0;
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    ASSERT_EQ(chdir(dir_), 0);
    InstallMessageLog();
    fdsBefore_ = OpenDescriptors();
  }

  void TearDown() override {
    if (ch.request.channelState != nullptr) EndKpx(&ch.request);
    endedFlag = 0;
    a.Stop();
    b.Stop();
    if (!link_.empty()) unlink(link_.c_str());
    RemoveMessageLog();
    setPlatform(nullptr);
    EXPECT_EQ(OpenDescriptors(), fdsBefore_) << "a descriptor was left open";
    EXPECT_EQ(chdir(home_), 0);
    rmdir(dir_);
    alarm(0);
  }

  void startOn(SimLine& line, std::unique_ptr<plcsim::Simulator> sim) {
    std::string error;
    ASSERT_TRUE(line.Start(std::move(sim), error)) << error;
    ASSERT_LE(line.portName().size(), 11u);
  }

  // A symbolic link of at most 11 characters, the longest port name.
  void makeLink(const std::string& target) {
    for (unsigned i = 0; i < 64 && link_.empty(); ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "/tmp/tv%04x", (static_cast<unsigned>(getpid()) + i * 7919u) & 0xFFFFu);
      if (symlink(target.c_str(), name) == 0) link_ = name;
    }
    ASSERT_FALSE(link_.empty()) << "no symbolic link in /tmp";
  }

  void repointLink(const std::string& target) {
    unlink(link_.c_str());
    ASSERT_EQ(symlink(target.c_str(), link_.c_str()), 0);
  }

  // A host call, timed, with the messages it logs.
  int call(std::uint32_t fn, void* param) {
    ClearMessages();
    const auto start = Clock::now();
    const int rc = ch.call(fn, param);
    lastMs = msSince(start);
    return rc;
  }
  int read(HostGate& g) { return call(g.gate.count > 1 ? kpxBlockRead : kpxSingleRead, &g.gate); }

  // The word at station 1's bytes 10 and 11, read and checked.
  void expectGoodRead() {
    HostGate g(1, 'W', 5, -1, 1, "pf");
    EXPECT_EQ(read(g), 0) << DumpMessages();
    EXPECT_EQ(g.value(), pattern(10) << 8 | pattern(11));
  }

  SimLine a{1}, b{2};
  HostChannel ch;
  double lastMs = 0;

 private:
  char dir_[32] = "/tmp/tavro_pf_XXXXXX";
  char home_[4096] = {};
  std::string link_;
  std::size_t fdsBefore_ = 0;

 protected:
  const std::string& link() const { return link_; }
};

// The bound of a read whose three attempts each write the request and wait
// for at most one reply timeout, after a flush of stale input.
constexpr double kThreeAttempts = 3 * (kFlushMs + kTurnaroundMs + 2 * kReplyMs) + 100;

TEST_F(PortFault, LineHangsUpMidTransactionAndChangeKpxParamsMovesToANewOne) {
  startOn(a, newStations());
  ASSERT_EQ(ch.coldStart(a.portName().c_str(), kTimeout), 0);
  ASSERT_NE(ch.state.handle, 0u);
  expectGoodRead();

  // The far end closes its side as soon as the request is in.
  a.HangUpOnNextRequest();
  HostGate g(1, 'B', 7, -1, 1, "pf");
  g.setValue(0x1234);
  EXPECT_EQ(read(g), 2);
  EXPECT_LT(lastMs, kThreeAttempts);
  EXPECT_TRUE(a.hungUp());
  // The request went out; the answer's wait ends at the hangup, and the
  // retries cannot be written any more.
  EXPECT_EQ(messages(), (Texts{"TAVRO> Receive() Nothing replied", "TAVRO> DoRead() Read reply header error, rc=2",
                               "TAVRO> Send() Unable to send message.", "TAVRO> DoRead() Send request error, rc=2",
                               "TAVRO> Send() Unable to send message.", "TAVRO> DoRead() Send request error, rc=2",
                               "TAVRO> SingleRead(), ret val is 2 for gate 'pf'"}));
  EXPECT_EQ(g.value(), 0x1234) << "a failed read stored a value";

  // Every further transaction fails just as fast while the line is gone.
  EXPECT_EQ(read(g), 2);
  EXPECT_LT(lastMs, kThreeAttempts);
  Texts gone;
  for (int i = 0; i < 3; ++i) {
    gone.push_back("TAVRO> Send() Unable to send message.");
    gone.push_back("TAVRO> DoRead() Send request error, rc=2");
  }
  gone.push_back("TAVRO> SingleRead(), ret val is 2 for gate 'pf'");
  EXPECT_EQ(messages(), gone);

  // The stations come back on another device: move the channel there.
  startOn(b, a.Stop());
  PortChange change{};
  std::snprintf(change.portName, sizeof change.portName, "%s", b.portName().c_str());
  EXPECT_EQ(call(kpxChangeKpxParams, &change), 0);
  EXPECT_EQ(messages(), (Texts{fileHandle(ch.state.handle), "TAVRO> ChangeKpxParams() port opened"}));
  expectGoodRead();
}

TEST_F(PortFault, DeviceDisappearsAndReOpenComFindsItAgainUnderItsName) {
  startOn(a, newStations());
  makeLink(a.slavePath());
  ASSERT_EQ(ch.coldStart(link().c_str(), kTimeout), 0);
  ASSERT_NE(ch.state.handle, 0u);
  expectGoodRead();

  // The device goes away in the middle of a write, and its name with it.
  a.HangUpOnNextRequest();
  HostGate w(1, 'W', 20, -1, 1, "pf");
  w.setValue(0xBEEF);
  EXPECT_EQ(call(kpxSingleWrite, &w.gate), 2);
  EXPECT_LT(lastMs, 3 * (kFlushMs + kTurnaroundMs + 3 * kReplyMs) + 100);
  EXPECT_EQ(messages(),
            (Texts{"TAVRO> Receive() Nothing replied", "TAVRO> Receive() Nothing replied",
                   "TAVRO> DoWrite() Read reply error", "TAVRO> DoWrite() Retry 1, TLen 12",
                   "TAVRO> Send() Unable to send message.", "TAVRO> DoWrite() Send request error",
                   "TAVRO> DoWrite() Retry 2, TLen 12", "TAVRO> Send() Unable to send message.",
                   "TAVRO> DoWrite() Send request error", "TAVRO> SingleWrite() , ret val is 2 for gate 'pf'"}));
  unlink(link().c_str());
  auto stations = a.Stop();

  // The host closes the dead port; reopening finds no device yet.
  EXPECT_EQ(call(kpxCloseCom, nullptr), 0);
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_EQ(messages(), Texts{});
  EXPECT_EQ(call(kpxReOpenCom, nullptr), 2);
  EXPECT_EQ(messages(), (Texts{"TAVRO> OpenCom() failed", "TAVRO> ReOpenCom() open COM port failed, exited 2"}));
  EXPECT_EQ(MessageAt(0).cls, 32);
  EXPECT_EQ(MessageAt(1).cls, 32);
  HostGate g(1, 'B', 7, -1, 1, "pf");
  EXPECT_EQ(read(g), 1);
  EXPECT_EQ(messages(), Texts{"TAVRO> SingleRead(), ret val is 1 for gate 'pf'"});

  // The device is back under the same name.
  startOn(b, std::move(stations));
  repointLink(b.slavePath());
  EXPECT_EQ(call(kpxReOpenCom, nullptr), 0);
  EXPECT_EQ(messages(), (Texts{fileHandle(ch.state.handle), "TAVRO> ReOpenCom() port opened",
                               "TAVRO> ReOpenCom() exited 0"}));
  expectGoodRead();
  // The write may or may not have landed before the line went: the word
  // holds the old value or the new one.
  HostGate r(1, 'W', 20, -1, 1, "pf");
  EXPECT_EQ(read(r), 0);
  EXPECT_TRUE(r.value() == 0xBEEF || r.value() == 0) << r.value();
}

// A station that stops in the middle of its answer to a block read: every
// attempt waits one reply timeout for the byte that does not come.
TEST_F(PortFault, StationFallsSilentInTheMiddleOfItsAnswer) {
  struct Case {
    std::size_t keep;  // bytes of the 106-byte reply that go on the line
    Texts perAttempt;
  };
  const Case cases[] = {
      {0, {"TAVRO> Receive() Nothing replied", "TAVRO> DoRead() Read reply header error, rc=2"}},
      {3, {"TAVRO> Receive() Different reply length 3 (5)", "TAVRO> DoRead() Read reply header error, rc=1"}},
      {5, {"TAVRO> DoRead() Read reply data error, rc=7"}},
      {45, {"TAVRO> DoRead() Read reply data error, rc=7"}},
      {105, {"TAVRO> DoRead() Read reply data error, rc=7"}},
  };
  startOn(a, newStations());
  ASSERT_EQ(ch.coldStart(a.portName().c_str(), kTimeout), 0);
  expectGoodRead();

  for (const Case& c : cases) {
    SCOPED_TRACE("reply cut after " + std::to_string(c.keep) + " bytes");
    HostGate g(1, 'B', 0, -1, 100, "pf");
    for (std::size_t i = 0; i < sizeof g.data; ++i) g.data[i] = static_cast<std::uint8_t>(0xEE ^ i);
    std::uint8_t before[sizeof g.data];
    std::memcpy(before, g.data, sizeof before);

    a.CutReplies(3, c.keep);
    EXPECT_EQ(read(g), 2);
    Texts want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), c.perAttempt.begin(), c.perAttempt.end());
    want.push_back("TAVRO> BlockRead(), ret val is 2 for gate 'pf'");
    EXPECT_EQ(messages(), want);
    // Each attempt waits out one timeout, and not much more.
    EXPECT_GE(lastMs, 3 * (kTurnaroundMs + kReplyMs) - 5);
    EXPECT_LT(lastMs, kThreeAttempts);
    EXPECT_EQ(std::memcmp(before, g.data, sizeof before), 0) << "a failed read stored values";
    ASSERT_TRUE(a.Quiesce(2000));

    // The station answers whole again: the next read gets every byte.
    EXPECT_EQ(read(g), 0) << DumpMessages();
    for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(g.data[i], pattern(i)) << "byte " << i;
    EXPECT_EQ(std::memcmp(before + 100, g.data + 100, sizeof before - 100), 0);
  }
}

// A station slower than the reply timeout: its answers to the three
// attempts of one read come after the read has given up, while the next
// read waits for its own answer. A reply whose index lies a few steps
// behind the request's answers an earlier request: it is dropped, and the
// next read takes its own answer, which the station sends after the late
// ones.
TEST_F(PortFault, LateAnswerIsNotTakenForTheNextRequest) {
  startOn(a, newStations());
  ASSERT_EQ(ch.coldStart(a.portName().c_str(), kTimeout), 0);
  expectGoodRead();

  // The three attempts go out about 65 ms apart and take about 200 ms in
  // all; their answers come together some 360 ms after the first one, well
  // after the read gave up even on a loaded machine, and while the next
  // read is waiting.
  a.DelayReplies({360, 295, 230});
  HostGate first(1, 'W', 5, -1, 1, "pf");
  EXPECT_EQ(read(first), 2) << DumpMessages();
  HostGate second(1, 'W', 50, -1, 1, "pf");
  EXPECT_EQ(read(second), 0) << DumpMessages();
  EXPECT_EQ(second.value(), pattern(100) << 8 | pattern(101))
      << "the late answer to the first read was taken\n"
      << DumpMessages();
  bool dropped = false;
  for (const std::string& m : messages()) dropped = dropped || m.find("CheckReply() Late reply (") != std::string::npos;
  EXPECT_TRUE(dropped) << DumpMessages();
}

// Stations that acknowledge writes with a bare 0x06, which carries no index.
// A write whose first acknowledgement comes late is done on its second
// attempt, and the acknowledgement of that attempt is still on its way when
// the transaction ends. The next write never reaches the station; the late
// 0x06, which comes well within a reply timeout of the first write's end,
// must not report it done.
TEST_F(PortFault, LateAcknowledgementDoesNotCompleteTheNextWrite) {
  startOn(a, newStations(true));
  ASSERT_EQ(ch.coldStart(a.portName().c_str(), kTimeout), 0);
  expectGoodRead();

  // An attempt of a write waits a reply timeout for the 0x06 and another one
  // for a reply header, so the second attempt goes out about 115 ms after
  // the first: its wait takes the first attempt's 0x06 at 160 ms, and its
  // own comes 50 ms after it went out, just after the first, and well before
  // the channel stops waiting out late input (one reply timeout after the
  // write), so that a loaded machine cannot move it past that.
  a.DelayReplies({160, 50});
  HostGate first(1, 'W', 20, -1, 1, "pf");
  first.setValue(0x1234);
  ASSERT_EQ(call(kpxSingleWrite, &first.gate), 0) << DumpMessages();

  // From here on every request is lost.
  auto deaf = std::make_unique<plcsim::Simulator>([] {
    plcsim::SimConfig c;
    c.stations.set();
    c.stations.reset(0);
    c.ackWrites = true;
    c.faults.forced = {{plcsim::Fault::kSilence, 3}};
    return c;
  }());
  a.WithSim([&](const plcsim::Simulator& sim) { Transplant(sim, *deaf); });
  a.Swap(std::move(deaf));
  HostGate second(1, 'W', 30, -1, 1, "pf");
  second.setValue(0x5678);
  EXPECT_EQ(call(kpxSingleWrite, &second.gate), 2)
      << "a write the station never received was reported done\n"
      << DumpMessages();
  a.WithSim([&](const plcsim::Simulator& sim) {
    EXPECT_EQ(sim.Memory(1)[60], pattern(60));
    EXPECT_EQ(sim.Memory(1)[61], pattern(61));
  });
}

// The far end stops reading: what the driver writes stays in the terminal's
// buffers until they are full, and the next write finds no room.
TEST_F(PortFault, FarEndStopsReading) {
  startOn(a, newStations());
  ASSERT_EQ(ch.coldStart(a.portName().c_str(), kTimeout), 0);
  expectGoodRead();

  a.SetReading(false);
  ASSERT_GT(a.FillTowardsFarEnd(), 0u);

  // The read runs on a thread of its own, so that a write that never ends
  // can be released (the far end reads again) and reported. Each attempt's
  // write gives up when the line takes nothing for kWriteStallMs.
  constexpr double kLimitMs = 3 * (kFlushMs + kWriteStallMs + kTurnaroundMs) + 500;
  std::atomic<bool> done{false};
  int rc = -1;
  double ms = 0;
  std::thread host([&] {
    HostGate g(1, 'W', 5, -1, 1, "pf");
    const auto start = Clock::now();
    rc = ch.call(kpxSingleRead, &g.gate);
    ms = msSince(start);
    done = true;
  });
  const auto start = Clock::now();
  while (!done && msSince(start) < kLimitMs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool blocked = !done;
  a.SetReading(true);
  host.join();
  EXPECT_FALSE(blocked) << "SingleRead did not return within " << kLimitMs
                        << " ms: its request could not be written, and the port's write waits for room "
                           "without a limit; it returned only when the far end read again";
  EXPECT_EQ(rc, 2);
  EXPECT_LT(ms, kLimitMs);
  Texts want;
  for (int i = 0; i < 3; ++i) {
    want.push_back("TAVRO> Send() Unable to send message.");
    want.push_back("TAVRO> DoRead() Send request error, rc=2");
  }
  want.push_back("TAVRO> SingleRead(), ret val is 2 for gate 'pf'");
  EXPECT_EQ(messages(), want);
  std::printf("a read on a line that takes nothing failed after %.0f ms\n", ms);

  // Once the far end reads again, the channel works again.
  ASSERT_TRUE(a.Quiesce(3000));
  expectGoodRead();
}

// The platform's write on its own: it waits for a far end that drains the
// line slowly, and gives up on one that takes nothing at all.
TEST(PosixWrite, WaitsForASlowLineAndGivesUpOnADeadOne) {
  alarm(60);
  const Platform& native = kNativePlatform;
  test::Pty pty;
  ASSERT_TRUE(pty.open());
  const int master = pty.master();
  const int slave = pty.slave();
  const PortHandle h = native.openDevice(pty.path().c_str());
  ASSERT_NE(h, kInvalidHandle);

  // Fill the line towards the master with ever smaller writes until it
  // takes nothing more.
  ASSERT_EQ(fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK), 0);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  for (int idle = 0; idle < 2;) {
    std::size_t round = 0;
    for (std::size_t size : {4096, 256, 16, 1})
      for (ssize_t n; (n = ::write(slave, block.data(), size)) > 0;) round += static_cast<std::size_t>(n);
    filled += round;
    idle = round == 0 ? idle + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::uint32_t put = 99;
  auto start = Clock::now();
  EXPECT_EQ(native.writeFile(h, "abc", 3, &put), 0);
  double ms = msSince(start);
  EXPECT_EQ(put, 0u);
  EXPECT_GE(ms, kWriteStallMs - 5);
  EXPECT_LT(ms, kWriteStallMs + 500);

  // A far end that takes bytes now and then keeps the write going, however
  // long the whole takes.
  std::atomic<bool> stop{false};
  std::size_t drained = 0;
  std::thread farEnd([&] {
    char buf[4096];
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) drained += static_cast<std::size_t>(n);
    }
  });
  const std::string data(12000, 'd');
  start = Clock::now();
  EXPECT_EQ(native.writeFile(h, data.data(), static_cast<std::uint32_t>(data.size()), &put), 1);
  ms = msSince(start);
  EXPECT_EQ(put, data.size());
  stop = true;
  farEnd.join();
  std::printf("filled %zu bytes; drained %zu; a %zu-byte write on a line drained 4 KB per 400 ms took %.0f ms\n", filled,
              drained, data.size(), ms);
  EXPECT_GT(ms, kWriteStallMs) << "the line was meant to be slower than the stall limit";

  EXPECT_EQ(native.closeDevice(h), 1);
  alarm(0);
}

}  // namespace
}  // namespace tavro::soak
