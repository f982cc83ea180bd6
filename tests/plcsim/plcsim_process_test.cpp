// The real plcsim executable on a pseudo-terminal and on a null-modem pair
// made by socat: options, the line, signals. Every wait here is bounded and
// short.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/harness.h"
#include "tests/support/station_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavro::test::ChildProcess;
using tavro::test::readFile;
using tavro::test::readRequest;
using tavro::test::replyFrame;
using tavro::test::resetRequest;
using tavro::test::TempDir;
using tavro::test::writeRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes kReset1 = {0x02, 0x07, 0x11, 0x40, 0x1B, 0x52, 0xC2};
const Bytes kResetReply = {0x02, 0x06, 0x10, 0xC0, 0x80, 0x92};
const Bytes kRead7B = {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B, 0x01};
const Bytes kRead7BReply5A = {0x02, 0x07, 0x10, 0x41, 0x80, 0x5A, 0x91};

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// plcsim as a child process: its output collected, standard error in a file.
class Plcsim : public ChildProcess {
 public:
  Plcsim(const std::vector<std::string>& args, const std::string& errPath)
      : ChildProcess(PLCSIM_PATH, args, {"", errPath}), errPath_(errPath) {}
  std::string Stderr() const { return readFile(errPath_); }

 private:
  std::string errPath_;
};

int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Sends a request and collects up to `want` bytes of answer within the time.
Bytes Exchange(int fd, const Bytes& request, std::size_t want, milliseconds timeout) {
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Bytes got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
    std::uint8_t buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::string PtyPath(const std::string& line) {
  const std::string prefix = "PTY ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(PlcsimProcess, AnswersOnPtySurvivesHangupsAndStopsOnSigterm) {
  TempDir dir;
  const std::string link = dir / "plc";
  Plcsim sim({"--pty", "--link", link, "--set", "01B0123=0x5A", "--trace-file", dir / "trace"},
             dir / "stderr");
  const std::string slave = PtyPath(sim.takeLine(3000));
  ASSERT_FALSE(slave.empty()) << sim.Stderr();
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(slave, target);

  int fd = OpenRaw(link);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kReset1, kResetReply.size(), milliseconds(2000)), kResetReply);
  EXPECT_EQ(Exchange(fd, kRead7B, kRead7BReply5A.size(), milliseconds(2000)), kRead7BReply5A);
  close(fd);

  // The client closed the port; the next one finds the line working.
  fd = OpenRaw(slave);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kRead7B, kRead7BReply5A.size(), milliseconds(2000)), kRead7BReply5A);
  close(fd);

  sim.signal(SIGTERM);
  std::optional<int> rc = sim.wait(3000);
  ASSERT_TRUE(rc.has_value()) << "plcsim did not stop on SIGTERM";
  EXPECT_EQ(*rc, 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link was not removed";
  EXPECT_NE(sim.Stderr().find("3 requests (1 reset, 2 read, 0 write), 3 replies"),
            std::string::npos)
      << sim.Stderr();
  const std::string trace = readFile(dir / "trace");
  EXPECT_NE(trace.find("RX st 1 reset cs C2 ok | 02 07 11 40 1B 52 C2"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("TX st 1 read-reply idx 41 count 1 data 5A | 02 07 10 41 80 5A 91"),
            std::string::npos)
      << trace;
}

TEST(PlcsimProcess, ForcedFaultTurnaroundAndPacing) {
  TempDir dir;
  Plcsim sim({"--force", "silence:1", "--turnaround", "100", "--pace", "--baud", "1200", "--set",
              "01B0123=0x5A", "--seed", "5"},
             dir / "stderr");
  const std::string slave = PtyPath(sim.takeLine(3000));
  ASSERT_FALSE(slave.empty()) << sim.Stderr();
  int fd = OpenRaw(slave);
  ASSERT_GE(fd, 0);

  // 100 ms turnaround, then six bytes of 10 bits at 1200 baud: the last byte
  // leaves 5 byte times (about 42 ms) after the first.
  auto start = Clock::now();
  EXPECT_EQ(Exchange(fd, kReset1, kResetReply.size(), milliseconds(2000)), kResetReply);
  EXPECT_GE(Clock::now() - start, milliseconds(140));

  EXPECT_EQ(Exchange(fd, kRead7B, 1, milliseconds(400)), Bytes{});  // forced silence
  EXPECT_EQ(Exchange(fd, kRead7B, kRead7BReply5A.size(), milliseconds(2000)), kRead7BReply5A);
  close(fd);

  sim.signal(SIGINT);
  std::optional<int> rc = sim.wait(3000);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(sim.Stderr().find("faults: silence 1"), std::string::npos) << sim.Stderr();
}

// One line, three stations: 1 as the line has it, 2 answering after 300 ms,
// 3 silent to everything; station 3's silence costs the others nothing.
TEST(PlcsimProcess, StationsWithATurnaroundAndAFaultOfTheirOwn) {
  TempDir dir;
  Plcsim sim({"--stations", "1-3", "--turnaround", "2:300", "--fault", "3:silence=1", "--fault-on",
              "3:all", "--set", "01B0123=0x5A", "--trace-file", dir / "trace"},
             dir / "stderr");
  const std::string slave = PtyPath(sim.takeLine(3000));
  ASSERT_FALSE(slave.empty()) << sim.Stderr();
  int fd = OpenRaw(slave);
  ASSERT_GE(fd, 0);

  auto start = Clock::now();
  EXPECT_EQ(Exchange(fd, resetRequest(1), kResetReply.size(), milliseconds(2000)), kResetReply);
  EXPECT_LT(Clock::now() - start, milliseconds(250));
  start = Clock::now();
  EXPECT_EQ(Exchange(fd, resetRequest(2), kResetReply.size(), milliseconds(2000)), kResetReply);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_EQ(Exchange(fd, resetRequest(3), 1, milliseconds(400)), Bytes{});
  EXPECT_EQ(Exchange(fd, readRequest(3, 0x41, 1, 0x7B), 1, milliseconds(400)), Bytes{});
  start = Clock::now();
  EXPECT_EQ(Exchange(fd, kRead7B, kRead7BReply5A.size(), milliseconds(2000)), kRead7BReply5A);
  EXPECT_LT(Clock::now() - start, milliseconds(250));
  close(fd);

  sim.signal(SIGTERM);
  std::optional<int> rc = sim.wait(3000);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(
      sim.Stderr().find("3 replies, 0 ignored, 0 junk bytes, 0 PLC errors, faults: silence 2"),
      std::string::npos)
      << sim.Stderr();
  EXPECT_NE(readFile(dir / "trace")
                .find("; st 2 turnaround 300 ms; st 3 fault silence=1 fault-on "
                      "reset,read,write,"),
            std::string::npos)
      << readFile(dir / "trace");
}

// A mistyped option or fault must stop plcsim before it serves anything.
TEST(PlcsimProcess, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"stray"},
      {"--fault", "silense=0.1"},
      {"--force", "shrot:2"},
      {"--force", "short:0"},
      {"--fault", "silence"},
      {"--fault", "silence=1.5"},
      {"--fault", "silence=0.7", "--fault", "short=0.5"},
      {"--fault", "silence=0.1,silence=0.2"},
      {"--fault-on", "reads"},
      {"--plc-error-code", "0x141"},
      {"--plc-error-code", "0x41"},
      {"--set", "01B7168=1"},
      {"--set", "02B0000=1", "--stations", "1"},
      {"--stations", "0"},
      {"--parity", "weird"},
      {"--stop-bits", "3"},
      {"--pty", "--port", "/dev/null"},
      {"--reply-checksum", "none"},
      {"--turnaround", "100", "--turnaround", "200"},
      // A setting of its own for a station.
      {"--turnaround", "16:5"},
      {"--turnaround", "2:"},
      {"--turnaround", "2:200", "--turnaround", "1-3:100"},
      {"--stations", "1-2", "--fault", "3:silence=1"},
      {"--fault", "3:silence=0.7,short=0.5"},
      {"--fault", "3:silence=0.5", "--fault", "3:silence=0.1"},
      {"--force", "3:silence:0"},
      {"--plc-error-code", "3:0x41"},
      {"--reply-checksum", "3:none"},
      {"--fault-on", "3:reads"},
      {"--byte-delay", "x:10"},
  };
  TempDir dir;
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Plcsim sim(args, dir / "stderr");
    std::optional<int> rc = sim.wait(3000);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 64);
    EXPECT_EQ(sim.out(), "");
    EXPECT_NE(sim.Stderr().find("plcsim: "), std::string::npos) << sim.Stderr();
  }
}

// plcsim --version names the project's version.
TEST(PlcsimProcess, Version) {
  ChildProcess sim(PLCSIM_PATH, {"--version"});
  std::optional<int> rc = sim.wait(3000);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(sim.out(), "plcsim " TAVRO_VERSION "\n");
}

// ---- A null-modem pair made by socat -----------------------------------------------------

// The two ends of a socat pair, as DIR/a and DIR/b: the way to give plcsim a
// serial port on a desk without one.
class SocatPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(SOCAT_PATH).empty()) GTEST_SKIP() << "socat is not installed";
    socat_.emplace(SOCAT_PATH, std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + a_,
                                                        "pty,raw,echo=0,link=" + b_});
    const auto deadline = Clock::now() + milliseconds(3000);
    while (socat_->err().find("starting data transfer loop") == std::string::npos &&
           Clock::now() < deadline) {
      ASSERT_FALSE(socat_->wait(20).has_value()) << "socat ended: " << socat_->err();
    }
    ASSERT_NE(socat_->err().find("starting data transfer loop"), std::string::npos)
        << socat_->err();
  }

  TempDir dir_;
  // Short names, so that the driver's 11-character port field takes them;
  // socat removes its links when it ends.
  const std::string a_ = "/tmp/sa" + std::to_string(getpid() % 10000);
  const std::string b_ = "/tmp/sb" + std::to_string(getpid() % 10000);
  std::optional<ChildProcess> socat_;
};

// plcsim serves one end like a serial port: request after request, a client
// that closes and opens the other end again, then a clean stop. A terminal
// with VMIN = VTIME = 0 reads 0 bytes whenever nothing is there: that is no
// hang-up.
TEST_F(SocatPair, PlcsimServesOneEndUntilItIsStopped) {
  Plcsim sim({"--port", a_, "--set", "01B0123=0x5A"}, dir_ / "stderr");
  ASSERT_EQ(sim.takeLine(3000), "PORT " + a_) << sim.Stderr();
  int fd = OpenRaw(b_);
  ASSERT_GE(fd, 0);
  const Bytes data = {0x12, 0x34};
  EXPECT_EQ(Exchange(fd, kReset1, kResetReply.size(), milliseconds(2000)), kResetReply);
  EXPECT_EQ(Exchange(fd, kRead7B, kRead7BReply5A.size(), milliseconds(2000)), kRead7BReply5A);
  EXPECT_EQ(Exchange(fd, writeRequest(1, 0x42, 2, 20, data), 6, milliseconds(2000)),
            replyFrame(0x42));
  EXPECT_EQ(Exchange(fd, readRequest(1, 0x43, 2, 20), 8, milliseconds(2000)),
            replyFrame(0x43, data));
  close(fd);

  fd = OpenRaw(b_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kRead7B, kRead7BReply5A.size(), milliseconds(2000)), kRead7BReply5A);
  close(fd);

  sim.signal(SIGTERM);
  std::optional<int> rc = sim.wait(3000);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << sim.Stderr();
  EXPECT_NE(sim.Stderr().find("5 requests (1 reset, 3 read, 1 write), 5 replies"),
            std::string::npos)
      << sim.Stderr();
}

// The driver on the other end, as on a null-modem cable: reads and writes go
// through, and the driver closes and opens its end again while plcsim
// serves on.
TEST_F(SocatPair, TheDriverReadsAndWritesThroughThePair) {
  Plcsim sim({"--port", a_, "--set", "01W0100=0x1234"}, dir_ / "stderr");
  ASSERT_EQ(sim.takeLine(3000), "PORT " + a_) << sim.Stderr();
  tavro::setPlatform(nullptr);
  tavro::test::HostChannel ch;
  ASSERT_EQ(ch.coldStart(b_.c_str(), 20), 0);
  ASSERT_NE(ch.state.handle, 0u) << "the driver did not open " << b_;
  tavro::test::HostGate word(1, 'W', 50, -1, 1, "word");  // 01W0100
  EXPECT_EQ(ch.call(kpxSingleRead, &word.gate), 0);
  EXPECT_EQ(word.value(), 0x1234);
  word.setValue(0xBEEF);
  EXPECT_EQ(ch.call(kpxSingleWrite, &word.gate), 0);
  EXPECT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_EQ(ch.call(kpxReOpenCom), 0);
  word.setValue(0);
  EXPECT_EQ(ch.call(kpxSingleRead, &word.gate), 0);
  EXPECT_EQ(word.value(), 0xBEEF);
  ch.call(kpxEndKpx);

  sim.signal(SIGTERM);
  const std::optional<int> rc = sim.wait(3000);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << sim.Stderr();
}

// When the pair goes away, plcsim's end hangs up for real: plcsim stops at
// once with 74.
TEST_F(SocatPair, PlcsimStopsWhenTheLineHangsUp) {
  Plcsim sim({"--port", a_}, dir_ / "stderr");
  ASSERT_EQ(sim.takeLine(3000), "PORT " + a_) << sim.Stderr();
  int fd = OpenRaw(b_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kReset1, kResetReply.size(), milliseconds(2000)), kResetReply);
  close(fd);

  ASSERT_TRUE(socat_->stop(SIGTERM, 3000).has_value());
  std::optional<int> rc = sim.wait(2000);
  ASSERT_TRUE(rc.has_value()) << "plcsim still runs on a line that hung up";
  EXPECT_EQ(*rc, 74);
  EXPECT_NE(sim.Stderr().find("plcsim: " + a_ + " hung up"), std::string::npos) << sim.Stderr();
}

}  // namespace
