// After ColdStart the driver works in the channel's buffers alone: parsing,
// reading, writing, bit writes, block reads, station resets and failed
// exchanges allocate nothing. heap_count.cpp interposes the allocator in this
// program and counts the allocations of each thread; the driver runs on the
// test's thread and the simulated PLC on its own, over a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/kpx.h"
#include "heap_count.h"
#include "host/records.h"
#include "host/sylvex.h"
#include "sim_core.h"

namespace {

// Simulated stations on the master side of a pseudo-terminal, answering at
// once: each simulator serves its own stations and ignores the others'.
class Station {
 public:
  explicit Station(std::vector<plcsim::SimConfig> configs) {
    for (plcsim::SimConfig& c : configs) sims_.emplace_back(std::move(c));
  }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  ~Station() { Stop(); }

  plcsim::Simulator& sim(std::size_t i) { return sims_[i]; }

  bool Start() {
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    if (openpty(&master_, &keep_, name, &raw, nullptr) != 0) return false;
    (void)fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    const std::string path = name;
    port_ = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    if (master_ >= 0) close(master_);
    if (keep_ >= 0) close(keep_);
    master_ = keep_ = -1;
  }

  // The port as a host names it: "pts/N".
  const std::string& port() const { return port_; }

 private:
  void Run() {
    std::vector<std::uint8_t> buf(512);
    std::vector<plcsim::Outcome> outcomes;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(master_, buf.data(), buf.size());
      if (n <= 0) continue;
      for (plcsim::Simulator& sim : sims_) {
        outcomes.clear();
        sim.Feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), outcomes);
        for (const plcsim::Outcome& o : outcomes)
          if (o.reply) Send(o.reply->bytes);
      }
    }
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{master_, POLLOUT, 0};
        (void)poll(&p, 1, 10);
      }
    }
  }

  std::vector<plcsim::Simulator> sims_;
  int master_ = -1;
  int keep_ = -1;
  std::string port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The driver's messages, counted without allocating.
std::atomic<int> messageCount{0};
void CountMessage(int, const char*) {
  ++messageCount;
}

struct Host {
  alignas(16) unsigned char state[512] = {};
  DriverRequest request{};
  int Call(std::uint32_t function, void* param) {
    request.channelState = state;
    request.functionNumber = function;
    request.paramRecord = param;
    return KpxMain(&request);
  }
};

struct Gate {
  const char* tag;
  std::int32_t tagType;  // single tags; blocks give a size instead
  std::int32_t blockSize;
  std::uint32_t function;
  std::uint16_t value;  // written by SingleWrite
  TagAddress parsed{};
  GateRecord record{};
  std::uint8_t data[256] = {};
};

// Kept out of the optimiser's reach, so that no allocation is elided.
int* volatile escaped;

TEST(HeapCount, CountsThisThreadOnly) {
  if (!heapcount::Active()) GTEST_SKIP() << "a sanitizer owns the allocator in this build";
  const std::uint64_t before = heapcount::ThreadAllocations();
  auto block = std::make_unique<int[]>(64);  // operator new reaches malloc
  escaped = block.get();
  EXPECT_EQ(heapcount::ThreadAllocations(), before + 1);

  // Starting a thread allocates in the starting thread: count from when it
  // runs, while it allocates on its own.
  std::uint64_t other = 0;
  std::atomic<bool> go{false};
  std::thread t([&] {
    while (!go) std::this_thread::yield();
    const std::uint64_t start = heapcount::ThreadAllocations();
    std::vector<int> v(100);
    escaped = v.data();
    other = heapcount::ThreadAllocations() - start;
  });
  const std::uint64_t mine = heapcount::ThreadAllocations();
  go = true;
  t.join();
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(heapcount::ThreadAllocations(), mine)
      << "another thread's allocations are not this one's";
}

TEST(NoAllocation, AfterColdStartEveryFunctionRunsInTheChannelBuffers) {
  // Station 1 answers with reply frames and starts with two faults: a PLC
  // error (0xC1: the station wants a new reset), then three silent requests
  // (a read that fails after three attempts). Station 2 acknowledges writes
  // with the single byte 0x06.
  plcsim::SimConfig replying;
  replying.stations.set(1);
  replying.faults.forced = {{plcsim::Fault::kPlcError, 1}, {plcsim::Fault::kSilence, 3}};
  plcsim::SimConfig acking;
  acking.stations.set(2);
  acking.ackWrites = true;
  Station station({replying, acking});
  // A word at byte address 100 with bit 3 clear; a block with a 0x02 byte
  // that the station stuffs.
  plcsim::Preset word{1, 100, {0x12, 0x30}, 0};
  plcsim::Preset block{1, 200, std::vector<std::uint8_t>(64, 0x5A), 0};
  block.bytes[5] = 0x02;
  ASSERT_TRUE(station.sim(0).ApplyPreset(word));
  ASSERT_TRUE(station.sim(0).ApplyPreset(block));
  ASSERT_TRUE(station.Start());

  sylvexSetLogSink(CountMessage);
  Host host;
  Vfd vfd{};
  ASSERT_LT(station.port().size(), sizeof vfd.portName);
  std::strcpy(vfd.portName, station.port().c_str());
  vfd.ComOn = 1;
  vfd.timeout = 2;  // 20 ms: the silent attempts stay short
  vfd.portParams = PortParams{19200, 8, 0, 0};

  const std::uint64_t coldStart0 = heapcount::ThreadAllocations();
  host.Call(kpxColdStart, &vfd);
  const std::uint64_t coldStartAllocations = heapcount::ThreadAllocations() - coldStart0;
  ASSERT_NE(reinterpret_cast<const tavro::ChannelState*>(host.state)->handle, 0u)
      << "port not opened";
  // The send and receive buffers at least: the count sees the driver.
  if (heapcount::Active()) {
    EXPECT_GE(coldStartAllocations, 2u);
  }

  Gate gates[] = {
      {"01B0010", 0, 0, kpxSingleRead, 0},   // byte
      {"01W0100", 0, 0, kpxSingleRead, 0},   // word
      {"01W0100C", 6, 0, kpxSingleRead, 0},  // bit of a word
      {"01B0200", 0, 16, kpxBlockRead, 0},   // blocks of bytes
      {"01B0200", 0, 63, kpxBlockRead, 0},       {"01B0000", 0, 120, kpxBlockRead, 0},
      {"01W0200", 0, 31, kpxBlockRead, 0},        // block of words
      {"01B0011", 0, 0, kpxSingleWrite, 0x5A},    // byte, answered by a frame
      {"01W0102", 0, 0, kpxSingleWrite, 0x0202},  // word that needs stuffing
      {"01W01003", 6, 0, kpxSingleWrite, 1},      // bit: read, then write
      {"02B0011", 0, 0, kpxSingleWrite, 0xA5},    // byte, acknowledged by 0x06
  };
  constexpr int kRounds = 6;
  int results[256] = {};
  ASSERT_LE(std::size(gates) + 1 + kRounds * (std::size(gates) + 1), std::size(results));
  int calls = 0;
  TagAddress refused{};
  refused.addressString = "01X0000";
  WarmStartRecord warm{1};

  // ---- From here on, nothing in this thread may allocate. ----
  messageCount = 0;
  const std::uint64_t before = heapcount::ThreadAllocations();
  for (Gate& g : gates) {
    g.parsed.addressString = g.tag;
    g.parsed.tagType = g.tagType;
    g.parsed.blockSize = g.blockSize;
    results[calls++] = host.Call(
        g.function == kpxBlockRead ? kpxBlockAddressParser : kpxSingleAddressParser, &g.parsed);
    g.record.name = g.tag;
    g.record.station = g.parsed.station;
    g.record.memType = g.parsed.memType;
    g.record.address = static_cast<std::uint32_t>(g.parsed.address);
    g.record.bit = g.parsed.bit;
    g.record.count = static_cast<std::uint8_t>(g.blockSize > 0 ? g.blockSize : 1);
    g.record.data = g.data;
  }
  const int parsed = calls;
  results[calls++] = host.Call(kpxSingleAddressParser, &refused);
  const int firstTransaction = calls;
  for (int round = 0; round < kRounds; ++round) {
    for (Gate& g : gates) {
      std::memcpy(g.data + 2, &g.value, sizeof g.value);
      results[calls++] = host.Call(g.function, &g.record);
    }
    results[calls++] = host.Call(kpxWarmStart, &warm);
  }
  const std::uint64_t allocations = heapcount::ThreadAllocations() - before;
  // ---- End of the watched part. ----

  host.Call(kpxEndKpx, nullptr);
  station.Stop();
  sylvexSetLogSink(nullptr);

  // Without the interposer (sanitizer builds) the exchange still runs and is
  // checked below; only the count is missing.
  if (heapcount::Active()) {
    EXPECT_EQ(allocations, 0u) << "heap allocations after ColdStart in the driver's thread";
  }
  for (int i = 0; i < parsed; ++i) EXPECT_EQ(results[i], 0) << "parse of " << gates[i].tag;
  EXPECT_EQ(results[parsed], 1) << "01X0000 is refused";
  // The first read meets the PLC error (1); the next one, after the
  // station's new reset, three silent attempts (2); everything after succeeds.
  EXPECT_EQ(results[firstTransaction], 1);
  EXPECT_EQ(results[firstTransaction + 1], 2);
  for (int i = firstTransaction + 2; i < calls; ++i) EXPECT_EQ(results[i], 0) << "call " << i;
  EXPECT_GT(messageCount.load(), 0) << "the refusal and the faults are logged";
  // The last bit write set bit 3 of the word 0x1230, and the word write
  // before it went through stuffing.
  EXPECT_EQ(station.sim(0).Memory(1)[100], 0x12);
  EXPECT_EQ(station.sim(0).Memory(1)[101], 0x38);
  EXPECT_EQ(station.sim(0).Memory(1)[102], 0x02);
  EXPECT_EQ(station.sim(0).Memory(1)[103], 0x02);
  EXPECT_EQ(station.sim(1).Memory(2)[11], 0xA5);
}

}  // namespace
