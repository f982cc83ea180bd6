// Whole transactions over a real pseudo-terminal: the driver, with the
// operating system's platform, on the slave side opened by name through
// KpxMain; a small station of its own on the master side, in a thread, that
// decodes requests and answers resets, reads and writes.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "tests/pty/pty_support.h"
#include "tests/support/harness.h"
#include "tests/support/station_frames.h"

namespace tavro {
namespace {

using test::Bytes;
using test::frameSum;
using test::replyFrame;

// ---- The station's decoding of requests ---------------------------------------

// A request as the station decoded it.
struct Request {
  std::uint8_t station = 0;
  std::uint8_t index = 0;
  std::uint8_t command = 0;
  std::uint8_t count = 0;
  std::uint16_t address = 0;
  Bytes data;
};

// Takes one whole request off the front of buf; false while it is incomplete.
// Bytes that cannot start a request, and requests whose checksum is wrong,
// are dropped as a station would drop them.
bool takeRequest(Bytes& buf, Request& out, bool& valid) {
  while (!buf.empty() && buf[0] != 0x02) buf.erase(buf.begin());
  if (buf.size() < 5) return false;
  const std::uint8_t length = buf[1];
  Bytes plain(buf.begin(), buf.begin() + 5);
  std::size_t i = 5;
  if (buf[4] == 0x1B) {  // the reset request is never stuffed
    if (buf.size() < 7) return false;
    plain.push_back(buf[5]);
    i = 6;
  } else {
    while (plain.size() + 1 < length) {
      if (i >= buf.size()) return false;
      plain.push_back(buf[i]);
      if (buf[i] == 0x02) {
        if (i + 1 >= buf.size()) return false;
        ++i;  // the 0x00 that follows a stuffed 0x02
      }
      ++i;
    }
  }
  if (i >= buf.size()) return false;
  valid = buf[i] == frameSum(plain) && plain.size() + 1 == length;
  buf.erase(buf.begin(), buf.begin() + static_cast<long>(i + 1));
  out.station = static_cast<std::uint8_t>(plain[2] - 0x10);
  out.index = plain[3];
  out.command = plain[4];
  if (out.command != 0x1B && plain.size() >= 8) {
    out.count = plain[5];
    out.address = static_cast<std::uint16_t>(plain[6] << 8 | plain[7]);
    out.data.assign(plain.begin() + 8, plain.end());
  }
  return true;
}

// ---- The station -------------------------------------------------------------------

class Station {
 public:
  explicit Station(int fd) : fd_(fd) { memory_.fill(0); }
  ~Station() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void poke(std::uint16_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
  }
  Bytes peek(std::uint16_t address, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Bytes(memory_.begin() + address, memory_.begin() + address + static_cast<long>(n));
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int badFrames() const { return bad_; }

 private:
  void run() {
    Bytes buf;
    while (!done_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 10) <= 0 || !(pfd.revents & POLLIN)) continue;
      std::uint8_t chunk[256];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buf.insert(buf.end(), chunk, chunk + n);
      Request r;
      bool valid = false;
      while (takeRequest(buf, r, valid)) {
        if (!valid) {
          ++bad_;
          continue;
        }
        answer(r);
      }
    }
  }

  void answer(const Request& r) {
    Bytes out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
      if (r.command == 0x1B) {
        out = test::kResetConfirmed;
      } else if (r.command == 0x01) {
        out = replyFrame(r.index, Bytes(memory_.begin() + r.address, memory_.begin() + r.address + r.count));
      } else if (r.command == 0x00) {
        std::copy(r.data.begin(), r.data.end(), memory_.begin() + r.address);
        out = replyFrame(r.index, {});
      }
    }
    std::size_t put = 0;
    while (put < out.size()) {
      const ssize_t n = write(fd_, out.data() + put, out.size() - put);
      if (n <= 0) return;
      put += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::array<std::uint8_t, 0x4000> memory_;
  std::vector<Request> requests_;
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::atomic<int> bad_{0};
  std::thread thread_;
};

// ---- The test -------------------------------------------------------------------------

class TransferPty : public test::NativeDriverTest {
 protected:
  void SetUp() override {
    NativeDriverTest::SetUp();
    if (!pty_.open()) GTEST_SKIP() << "no pseudo-terminals here, or a name too long for a port name";
    ASSERT_TRUE(pty_.makeRaw());
    // The driver looks for its initialisation file in the current
    // directory: an empty one of our own keeps the defaults.
    enterScratchDirectory();
  }
  void TearDown() override {
    if (ch_.request.channelState != nullptr && ch_.state.txBuf != nullptr) ch_.call(kpxEndKpx);
    NativeDriverTest::TearDown();
  }

  test::Pty pty_;
  test::HostChannel ch_;
};

TEST_F(TransferPty, ResetReadBitWriteAndBlockReadThroughKpxMain) {
  const auto started = std::chrono::steady_clock::now();
  Station station(pty_.master);
  // Words 0x10.. (bytes 0x20..) with 0x02 bytes that travel stuffed.
  station.poke(0x20, {0x02, 0x34, 0x00, 0x02, 0x02, 0x02, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                      0xDE, 0xF0});
  station.start();

  ASSERT_EQ(ch_.coldStart(pty_.name.c_str(), 20), 0);  // replies within 200 ms
  ASSERT_NE(ch_.state.handle, 0u) << "the driver could not open " << pty_.name;
  test::logged().clear();

  std::uint8_t warm = 1;
  EXPECT_EQ(ch_.call(kpxWarmStart, &warm), 0);
  EXPECT_EQ(ch_.state.stationReady[1], 1);

  test::HostGate word(1, 'W', 0x10, -1, 1, "word");
  EXPECT_EQ(ch_.call(kpxSingleRead, &word.gate), 0);
  EXPECT_EQ(word.value(), 0x0234);

  // Bit 3 of the word at 0x10: read 0x0234, write back 0x023C.
  test::HostGate bit(1, 'W', 0x10, 3, 1, "bit");
  bit.setValue(1);
  EXPECT_EQ(ch_.call(kpxSingleWrite, &bit.gate), 0);
  EXPECT_EQ(station.peek(0x20, 2), (Bytes{0x02, 0x3C}));
  EXPECT_EQ(bit.value(), 1);
  EXPECT_EQ(bit.gate.bit, 3);

  test::HostGate block(1, 'W', 0x10, -1, 8, "block");
  EXPECT_EQ(ch_.call(kpxBlockRead, &block.gate), 0);
  const std::vector<std::uint16_t> expected = {0x023C, 0x0002, 0x0202, 0xFF00, 0x1234, 0x5678, 0x9ABC, 0xDEF0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block.word(i), expected[static_cast<std::size_t>(i)]) << "word " << i;

  // What the station saw: the reset, then one request per transaction
  // numbered on from 0x40, with the byte counts and addresses of the frames.
  const std::vector<Request> seen = station.requests();
  struct Expect {
    std::uint8_t command, index, count;
    std::uint16_t address;
    Bytes data;
  };
  const std::vector<Expect> want = {{0x1B, 0x40, 0, 0, {}},
                                    {0x01, 0x41, 2, 0x20, {}},
                                    {0x01, 0x42, 2, 0x20, {}},
                                    {0x00, 0x43, 2, 0x20, {0x02, 0x3C}},
                                    {0x01, 0x44, 16, 0x20, {}}};
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].station, 1);
    EXPECT_EQ(seen[i].command, want[i].command);
    EXPECT_EQ(seen[i].index, want[i].index);
    EXPECT_EQ(seen[i].count, want[i].count);
    EXPECT_EQ(seen[i].address, want[i].address);
    EXPECT_EQ(seen[i].data, want[i].data);
  }
  EXPECT_EQ(station.badFrames(), 0);
  // Nothing failed, nothing was retried.
  EXPECT_EQ(test::logged(), (std::vector<test::Message>{{8, "TAVRO> WarmStart()"}}));

  EXPECT_EQ(ch_.call(kpxEndKpx), 0);
  station.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(TransferPty, SilentStationFailsWithinThreeTimeouts) {
  ASSERT_EQ(ch_.coldStart(pty_.name.c_str(), 5), 0);  // 50 ms
  ASSERT_NE(ch_.state.handle, 0u);
  {
    // The station answers its reset, then falls silent.
    Station station(pty_.master);
    station.start();
    std::uint8_t warm = 2;
    ASSERT_EQ(ch_.call(kpxWarmStart, &warm), 0);
  }
  test::logged().clear();
  test::HostGate word(2, 'W', 0x10, -1, 1, "silent");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch_.call(kpxSingleRead, &word.gate), 2);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(3 * (15 + 50)));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(test::logged().size(), 7u);
  EXPECT_EQ(test::logged().back().text, "TAVRO> SingleRead(), ret val is 2 for gate 'silent'");
  // The three requests reached the other side of the line.
  std::uint8_t got[64];
  ssize_t total = 0;
  for (;;) {
    pollfd pfd{pty_.master, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) break;
    const ssize_t n = read(pty_.master, got + total, sizeof got - static_cast<std::size_t>(total));
    if (n <= 0) break;
    total += n;
  }
  EXPECT_EQ(total, 3 * 10);
}

}  // namespace
}  // namespace tavro
