/*
 * Measures n channels at once. Each thread builds its own LineClock, DriverRig and simulated
 * stations, and checks that one transaction returns its own line's value. Then all threads pass a
 * barrier together and repeat the case until the budget is spent or 4096 transactions are done.
 * Each thread counts failures, wrong values, allocations, CPU time and system calls for itself
 * alone. After the join, only channels that started are summed: their transaction times are pooled
 * for the overall median, and the span runs from the earliest start to the latest end.
 */
#include "parallel.h"

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "heap_count.h"
#include "syscount.h"

namespace bench {
namespace {

// One thread's findings. Only its own thread writes it, and it is read after the join, so no lock
// is needed.
struct ChannelRun {
  bool ok = false;
  std::size_t tx = 0;
  std::size_t failed = 0;
  std::size_t wrong = 0;
  std::uint64_t allocs = 0;
  std::int64_t cpuNs = 0;
  std::uint64_t syscalls = 0;
  std::int64_t beginNs = 0;
  std::int64_t endNs = 0;
  // Reserved to 4096 before measuring, so push_back never allocates in the loop; its capacity also
  // ends the loop.
  std::vector<std::int64_t> walls;
};

// The value a single read must give on the line with this seed: its byte,
// or its word (either byte order: what is checked is that no other line's
// value, nor a damaged one, is taken).
bool RightValue(const HostGate& g, unsigned seed, std::uint16_t value) {
  // A word tag's address counts words, so the byte address is doubled: word 5 is bytes 10 and 11.
  const unsigned a = g.gate.memType == 'W' ? 2 * g.gate.address : g.gate.address;
  if (g.gate.memType != 'W') return value == MemoryByte(a, seed);
  const unsigned hi = MemoryByte(a, seed);
  const unsigned lo = MemoryByte(a + 1, seed);
  return value == (hi << 8 | lo) || value == (lo << 8 | hi);
}

}  // namespace

ParallelResult RunChannels(int channels, const LineModel& line, unsigned ifgMs, const Case& c,
                           std::int64_t budgetNs) {
  std::vector<ChannelRun> runs(static_cast<std::size_t>(channels));
  // Nobody starts the clock until every channel has cold-started and warmed up, so the measured
  // spans overlap.
  std::barrier ready(channels);
  // Each rig stays open until all channels are done measuring. A channel that failed setup still
  // reaches both barriers; otherwise the others would wait forever.
  std::barrier done(channels);
  auto worker = [&](int index) {
    ChannelRun& run = runs[static_cast<std::size_t>(index)];
    LineClock clock;
    BindLineClock(&clock);
    // Seeds start at 1, so each line's memory differs and a value read from another line fails
    // RightValue.
    const unsigned seed = static_cast<unsigned>(index) + 1;
    {
      DriverRig rig(ifgMs, line, &clock, seed);
      HostGate gate(0, 'B', 0);
      bool ok = rig.ok() && rig.SetUp(c, gate);
      // Warm up: the first transaction of a station resets it.
      for (int i = 0; ok && i < 3; ++i) rig.Transaction(c, gate);
      ok = ok && rig.Transaction(c, gate) == 0 && RightValue(gate, seed, gate.value());
      run.ok = ok;
      run.walls.reserve(4096);
      ready.arrive_and_wait();
      if (ok) {
        syscount::Counts before{};
        syscount::Counts after{};
        syscount::Snapshot(before);
        const std::uint64_t allocs0 = heapcount::ThreadAllocations();
        const std::int64_t cpu0 = ThreadCpuNs();
        run.beginNs = syscount::NowNs();
        const std::int64_t end = run.beginNs + budgetNs;
        std::int64_t now = run.beginNs;
        while (now < end && run.walls.size() < run.walls.capacity()) {
          // Cleared so a stale value from the previous read cannot pass the check.
          gate.setValue(0);
          const int rc = rig.Transaction(c, gate);
          const std::int64_t t = syscount::NowNs();
          // Each time runs from the previous timestamp, so the bookkeeping between calls is
          // included; the first runs from beginNs.
          run.walls.push_back(t - now);
          now = t;
          if (rc != 0)
            ++run.failed;
          else if (!RightValue(gate, seed, gate.value()))
            ++run.wrong;
        }
        run.endNs = now;
        run.cpuNs = ThreadCpuNs() - cpu0;
        run.allocs = heapcount::ThreadAllocations() - allocs0;
        syscount::Snapshot(after);
        run.syscalls = after.Total() - before.Total();
        run.tx = run.walls.size();
      }
      done.arrive_and_wait();
    }
    // Reached only after the rig's destructor has ended the channel with this thread's clock still
    // bound.
    BindLineClock(nullptr);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < channels; ++i) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();

  ParallelResult r;
  r.channels = channels;
  r.started = std::all_of(runs.begin(), runs.end(), [](const ChannelRun& x) { return x.ok; });
  std::vector<std::int64_t> all;
  std::int64_t cpu = 0;
  std::uint64_t syscalls = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (const ChannelRun& x : runs) {
    if (!x.ok) continue;
    r.tx += x.tx;
    r.failed += x.failed;
    r.wrong += x.wrong;
    r.allocs += x.allocs;
    cpu += x.cpuNs;
    syscalls += x.syscalls;
    all.insert(all.end(), x.walls.begin(), x.walls.end());
    r.worstMedianNs = std::max(r.worstMedianNs, Median(x.walls));
    // Zero means unset, so the earliest start among the started channels is kept.
    if (first == 0 || x.beginNs < first) first = x.beginNs;
    last = std::max(last, x.endNs);
  }
  r.medianNs = Median(all);
  // Channels spanning 10..3010 ms and 12..3005 ms give (3010 - 10) / 1000 = 3.0 s.
  r.seconds = static_cast<double>(last - first) / 1e9;
  // With no started channel, tx is 0, so no division by zero and the per-transaction figures stay
  // 0.
  if (r.tx != 0) {
    r.cpuPerTxNs = static_cast<double>(cpu) / static_cast<double>(r.tx);
    r.syscallsPerTx = static_cast<double>(syscalls) / static_cast<double>(r.tx);
  }
  return r;
}

}  // namespace bench
