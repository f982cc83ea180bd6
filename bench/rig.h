// The driver on its own line, as the benchmark's cases use it: the cases,
// the simulated stations' memory, a channel cold-started on the
// pseudo-terminal of a paced station, and the statistics the cases share.
#ifndef TAVRO_BENCH_RIG_H
#define TAVRO_BENCH_RIG_H

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "sim_core.h"
#include "station.h"
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"

namespace bench {

using tavro::test::HostChannel;
using tavro::test::HostGate;
using tavro::test::SimLine;

struct Case {
  const char* name;
  const char* tag;
  std::uint32_t function;  // SingleRead, BlockRead or SingleWrite
  std::int32_t count;      // block size; 1 for single values
  std::uint16_t value;     // written value
  int exchanges;           // request/answer pairs per transaction
};

extern const Case kCases[];
extern const std::size_t kCaseCount;
extern const char* const kModbusCase;

// The byte at address i of the stations' memory; seed gives each line a
// memory of its own. Never 0x02, so that every block fits the receive buffer
// whatever its size.
std::uint8_t MemoryByte(unsigned i, unsigned seed);

// Station 1 answers writes with a reply frame, station 2 with the single byte
// 0x06. Both hold the same memory (MemoryByte).
std::vector<std::unique_ptr<plcsim::Simulator>> PlcStations(unsigned seed);

// A gate set up as a host does it: the address parsed by the driver.
bool SetUpGate(HostChannel& host, const Case& c, HostGate& g);

// The driver on its own line: a channel cold-started on the pty of a paced
// station. The line's master reports to clock (null: the shared one).
class DriverRig {
 public:
  DriverRig(unsigned ifgMs, const LineModel& line, LineClock* clock = nullptr, unsigned seed = 0);
  ~DriverRig() {
    if (started_) host_.call(kpxEndKpx);
    station_.Stop();
  }
  DriverRig(const DriverRig&) = delete;
  DriverRig& operator=(const DriverRig&) = delete;

  bool ok() const { return ok_; }
  std::uint64_t coldStartAllocations() const { return coldStartAllocations_; }
  SimLine& station() { return station_; }

  bool SetUp(const Case& c, HostGate& g) { return SetUpGate(host_, c, g); }
  int Call(std::uint32_t function, void* param) { return host_.call(function, param); }
  int Transaction(const Case& c, HostGate& g) {
    if (c.function == kpxSingleWrite) g.setValue(c.value);
    return host_.call(c.function, &g.gate);
  }

 private:
  SimLine station_;
  HostChannel host_;
  std::uint64_t coldStartAllocations_ = 0;
  bool started_ = false;
  bool ok_ = false;
};

// ---- Statistics ----

double Percentile(std::vector<std::int64_t> v, double p);
double Median(const std::vector<std::int64_t>& v);
// CPU time of the calling thread (getrusage RUSAGE_THREAD).
std::int64_t ThreadCpuNs();

}  // namespace bench

#endif
