// After ColdStart the driver works in the channel's buffers alone: parsing,
// reading, writing, bit writes, block reads, station resets and failed
// exchanges allocate nothing. heap_count.cpp interposes the allocator in this
// program and counts the allocations of each thread; the driver runs on the
// test's thread and the simulated PLC on its own, over a pseudo-terminal.
#include <gtest/gtest.h>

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
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"

namespace {

using tavro::test::HostChannel;
using tavro::test::HostGate;

// The driver's messages, counted without allocating.
std::atomic<int> messageCount{0};
void CountMessage(int, const char*) {
  ++messageCount;
}

// A gate as a host sets it up: the tag parsed by the driver, then the gate
// filled in from what the parser found.
struct Gate {
  const char* tag;
  std::int32_t tagType;  // single tags; blocks give a size instead
  std::int32_t blockSize;
  std::uint32_t function;
  std::uint16_t value;  // written by SingleWrite
  TagAddress parsed{};
  HostGate host{0, 'B', 0};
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
  std::vector<std::unique_ptr<plcsim::Simulator>> sims;
  sims.push_back(std::make_unique<plcsim::Simulator>(replying));
  sims.push_back(std::make_unique<plcsim::Simulator>(acking));
  tavro::test::SimLine line;
  std::string error;
  ASSERT_TRUE(line.Start(std::move(sims), error)) << error;
  // A word at byte address 100 with bit 3 clear; a block with a 0x02 byte
  // that the station stuffs.
  plcsim::Preset word{1, 100, {0x12, 0x30}, 0};
  plcsim::Preset block{1, 200, std::vector<std::uint8_t>(64, 0x5A), 0};
  block.bytes[5] = 0x02;
  ASSERT_TRUE(line.Preset(word));
  ASSERT_TRUE(line.Preset(block));

  sylvexSetLogSink(CountMessage);
  HostChannel host;
  ASSERT_LT(line.portName().size(), sizeof(Vfd::portName));

  const std::uint64_t coldStart0 = heapcount::ThreadAllocations();
  // 20 ms: the silent attempts stay short.
  host.coldStart(line.portName().c_str(), 2, PortParams{19200, 8, 0, 0});
  const std::uint64_t coldStartAllocations = heapcount::ThreadAllocations() - coldStart0;
  ASSERT_NE(host.state.handle, 0u) << "port not opened";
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
    const std::uint32_t parser =
        g.function == kpxBlockRead ? kpxBlockAddressParser : kpxSingleAddressParser;
    results[calls++] = host.call(parser, &g.parsed);
    GateRecord& record = g.host.gate;
    record.name = g.tag;
    record.station = g.parsed.station;
    record.memType = g.parsed.memType;
    record.address = static_cast<std::uint32_t>(g.parsed.address);
    record.bit = g.parsed.bit;
    record.count = static_cast<std::uint8_t>(g.blockSize > 0 ? g.blockSize : 1);
  }
  const int parsed = calls;
  results[calls++] = host.call(kpxSingleAddressParser, &refused);
  const int firstTransaction = calls;
  for (int round = 0; round < kRounds; ++round) {
    for (Gate& g : gates) {
      g.host.setValue(g.value);
      results[calls++] = host.call(g.function, &g.host.gate);
    }
    results[calls++] = host.call(kpxWarmStart, &warm);
  }
  const std::uint64_t allocations = heapcount::ThreadAllocations() - before;
  // ---- End of the watched part. ----

  host.call(kpxEndKpx);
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
  EXPECT_EQ(line.MemoryOf(1, 100, 4), (std::vector<std::uint8_t>{0x12, 0x38, 0x02, 0x02}));
  EXPECT_EQ(line.MemoryOf(2, 11, 1), std::vector<std::uint8_t>{0xA5});
  EXPECT_EQ(line.BadFrames(), 0u);
}

}  // namespace
