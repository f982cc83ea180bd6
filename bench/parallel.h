// Channels side by side: n channels, each on a line of its own with its own
// simulated station, driven from n threads at once, against the same
// transaction on one channel alone.
#ifndef TAVRO_BENCH_PARALLEL_H
#define TAVRO_BENCH_PARALLEL_H

#include <cstddef>
#include <cstdint>

#include "rig.h"
#include "station.h"

namespace bench {

struct ParallelResult {
  int channels = 0;
  bool started = false;  // every channel opened its line
  std::size_t tx = 0;
  std::size_t failed = 0;
  std::size_t wrong = 0;   // a value other than its own station's
  std::uint64_t allocs = 0;
  double seconds = 0;      // the measured span, all channels together
  double medianNs = 0;     // wall per transaction, all channels' transactions
  double worstMedianNs = 0;  // the slowest channel's median
  double cpuPerTxNs = 0;   // the driver threads' CPU, per transaction
  double syscallsPerTx = 0;
};

// Runs case c (a single read) on n channels for about budgetNs.
ParallelResult RunChannels(int channels, const LineModel& line, unsigned ifgMs, const Case& c,
                           std::int64_t budgetNs);

}  // namespace bench

#endif
