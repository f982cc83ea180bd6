// tavro_bench: the driver's transactions over a pseudo-terminal, timed against
// the floor that the serial line itself sets.
//
// The driver (KpxMain, linked in with the POSIX platform) runs on this
// program's main thread and opens the slave side of a pseudo-terminal; a
// simulated PLC (the plcsim core) answers on the master side from its own
// thread, writing each answer byte only when it would have crossed a real
// line at the chosen baud rate (see station.h for the line model).
//
// The floor of one exchange (request and answer) is
//
//     IFG + max(hold, Lreq x tb) + turnaround + Lrep x tb
//
// with tb the time of one byte on the wire (bits per byte / baud; 10 bits for
// 8N1), Lreq and Lrep the bytes of the request and of the answer as they go
// on the wire (stuffing included), hold the 15 ms that the driver keeps RTS
// up after its write and IFG the inter-frame gap it waits before the write.
// The request goes on the wire while RTS is held, so only the part of its
// wire time that is longer than the hold adds to the floor; the station may
// answer only once the line is released. A transaction's floor is the sum of
// its exchanges' floors (a bit write is a read and a write). A pseudo-terminal
// does not pace the driver's own write: the request's wire time exists only
// in this formula, never as a delay the driver sees.
//
// For each case the program prints the wall time per transaction (median,
// p99), the floor, their ratio and the excess, the driver thread's CPU time
// (getrusage RUSAGE_THREAD) per transaction, also beyond what its 15 ms
// sleeps cost by themselves (a bare 15 ms sleep is measured in the same run),
// heap allocations per transaction after ColdStart (the allocator is
// interposed in this program) and system calls per transaction, charged to
// the platform slot that made them. When libmodbus is available, a Modbus RTU
// master reading one register over the same kind of line is measured the same
// way, as a reference for the CPU cost of a serial master.
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "counting_platform.h"
#include "parallel.h"
#include "rig.h"
#include "driver/kpx.h"
#include "heap_count.h"
#include "host/records.h"
#include "host/sylvex.h"
#include "link/link.h"
#include "platform/platform.h"
#include "sim_core.h"
#include "station.h"
#include "syscount.h"
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"

#ifdef TAVRO_BENCH_MODBUS
#include "modbus_reference.h"
#endif

namespace {

using bench::Case;
using bench::DriverRig;
using bench::kCountingPlatform;
using bench::Median;
using bench::Percentile;
using bench::ThreadCpuNs;
using bench::kSlotCount;
using bench::slotCalls;
using syscount::NowNs;
using tavro::test::HostChannel;
using tavro::test::HostGate;
using tavro::test::LineEvent;
using tavro::test::SimLine;

// How long the station may take to go quiet after the last transaction.
constexpr int kQuietMs = 2000;

// ---- Options ----------------------------------------------------------------------

struct Options {
  std::vector<std::uint32_t> bauds{9600, 19200, 115200};
  double turnaroundMs = 0;
  unsigned ifgMs = 0;
  double seconds = 3;
  bool quick = false;
  bool modbus = true;
  std::vector<std::string> cases;  // empty: all
};

void Usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: tavro_bench [options]\n"
      "  --baud LIST        baud rates, comma separated (default 9600,19200,115200)\n"
      "  --turnaround MS    the station's turnaround in ms (default 0)\n"
      "  --ifg MS           inter-frame gap, set through the initialisation file (default 0)\n"
      "  --seconds S        time per case (default 3)\n"
      "  --quick            smoke run: about 10 s in all\n"
      "  --cases LIST       only these cases, comma separated (names as printed)\n"
      "  --no-modbus        skip the libmodbus reference\n"
      "  --help             this text\n");
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool ParseDouble(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(out) && out >= 0;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tavro_bench: %s needs a value\n", argv[i]);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--no-modbus") {
      o.modbus = false;
    } else if (a == "--baud") {
      const char* v = value();
      if (!v) return std::nullopt;
      o.bauds.clear();
      for (const std::string& s : SplitList(v)) {
        char* end = nullptr;
        const unsigned long b = std::strtoul(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || b < 300 || b > 4000000) {
          std::fprintf(stderr, "tavro_bench: bad baud rate '%s'\n", s.c_str());
          return std::nullopt;
        }
        o.bauds.push_back(static_cast<std::uint32_t>(b));
      }
    } else if (a == "--turnaround" || a == "--seconds") {
      const char* v = value();
      double d = 0;
      if (!v || !ParseDouble(v, d) || (a == "--seconds" && d <= 0) || d > 1000) {
        std::fprintf(stderr, "tavro_bench: bad value for %s\n", argv[i - (v ? 1 : 0)]);
        return std::nullopt;
      }
      (a == "--turnaround" ? o.turnaroundMs : o.seconds) = d;
    } else if (a == "--ifg") {
      const char* v = value();
      char* end = nullptr;
      const unsigned long ms = v ? std::strtoul(v, &end, 10) : 0;
      if (!v || *v == '\0' || *end != '\0' || ms > 1000) {
        std::fprintf(stderr, "tavro_bench: bad value for --ifg\n");
        return std::nullopt;
      }
      o.ifgMs = static_cast<unsigned>(ms);
    } else if (a == "--cases") {
      const char* v = value();
      if (!v) return std::nullopt;
      o.cases = SplitList(v);
    } else {
      std::fprintf(stderr, "tavro_bench: unknown option '%s'\n", argv[i]);
      Usage(stderr);
      return std::nullopt;
    }
  }
  return o;
}

// ---- The driver's messages ----------------------------------------------------------

// Kept without allocating: the count, and the first few texts of a case.
struct MessageLog {
  int count = 0;
  char texts[4][200] = {};
};
MessageLog messages;

std::mutex messagesLock;  // channels run side by side on threads of their own

void CountMessage(int, const char* text) {
  std::lock_guard<std::mutex> guard(messagesLock);
  if (messages.count < 4)
    std::snprintf(messages.texts[messages.count], sizeof messages.texts[0], "%s", text);
  ++messages.count;
}

// ---- Statistics ----------------------------------------------------------------------

// What one case measured.
struct Result {
  std::string name;
  std::size_t tx = 0;
  std::size_t failed = 0;
  double medianNs = 0;
  double p99Ns = 0;
  double floorNs = 0;  // median of the per-transaction floors
  double excessNs = 0;
  double p99ExcessNs = 0;
  // Where the excess goes (medians): from the call to the first write, RTS
  // held beyond the hold (the sleep's overshoot), the station's own
  // lateness, and from the last reply byte to the return.
  double preNs = 0;  // beyond the inter-frame gap
  double holdOverNs = 0;
  double benchLateNs = 0;
  double tailNs = 0;
  double cpuNs = 0;  // driver thread, per transaction
  int sleeps = 0;    // 15 ms holds per transaction
  double allocs = 0;
  syscount::Counts sys{};
  std::uint64_t slot[kSlotCount] = {};
  bool exchangesMatch = true;
  bool modbus = false;
};

// ---- Cases ------------------------------------------------------------------------------

std::span<const Case> Cases() {
  return {bench::kCases, bench::kCaseCount};
}
using bench::kModbusCase;
// Channels side by side (parallel.h): not a row of the tables.
constexpr const char* kChannelsCase = "channels";

bool Selected(const Options& o, std::string_view name) {
  if (o.cases.empty()) return true;
  return std::find(o.cases.begin(), o.cases.end(), name) != o.cases.end();
}

struct Budget {
  std::int64_t ns;
  std::size_t minTx;
  std::size_t maxTx;
};

Budget BudgetFor(const Options& o) {
  if (o.quick) return {150'000'000, 3, 40};
  return {static_cast<std::int64_t>(o.seconds * 1e9), 20, 200'000};
}

// Per-transaction timestamps, allocated before the measured loop.
struct Timeline {
  std::vector<std::int64_t> start;
  std::vector<std::int64_t> end;
  std::vector<int> rc;
  void Reserve(std::size_t n) {
    start.assign(n, 0);
    end.assign(n, 0);
    rc.assign(n, 0);
  }
};

// Runs transactions until the budget is spent and fills in the costs.
template <typename Transaction>
std::size_t Measure(const Budget& b, Timeline& t, Result& r, Transaction&& transaction) {
  t.Reserve(b.maxTx);
  syscount::Counts before{};
  syscount::Counts after{};
  std::uint64_t slotsBefore[kSlotCount];
  std::memcpy(slotsBefore, slotCalls, sizeof slotCalls);
  messages.count = 0;
  syscount::Snapshot(before);
  const std::uint64_t allocsBefore = heapcount::ThreadAllocations();
  const std::int64_t cpuBefore = ThreadCpuNs();
  const std::int64_t begin = NowNs();
  std::size_t n = 0;
  while (n < b.maxTx && (n < b.minTx || NowNs() - begin < b.ns)) {
    t.start[n] = NowNs();
    t.rc[n] = transaction();
    t.end[n] = NowNs();
    ++n;
  }
  const std::int64_t cpuAfter = ThreadCpuNs();
  const std::uint64_t allocsAfter = heapcount::ThreadAllocations();
  syscount::Snapshot(after);
  const double tx = static_cast<double>(n);
  r.tx = n;
  r.cpuNs = static_cast<double>(cpuAfter - cpuBefore) / tx;
  r.allocs = static_cast<double>(allocsAfter - allocsBefore) / tx;
  for (int s = 0; s < syscount::kSlots; ++s)
    for (int k = 0; k < syscount::kKinds; ++k) r.sys.n[s][k] = after.n[s][k] - before.n[s][k];
  for (int s = 0; s < kSlotCount; ++s) r.slot[s] = slotCalls[s] - slotsBefore[s];
  for (std::size_t i = 0; i < n; ++i) r.failed += t.rc[i] != 0;
  return n;
}

// Fills in the times: each transaction against the floor of its exchanges.
void Judge(const Timeline& t, std::size_t n, const std::vector<LineEvent>& exchanges,
           const bench::LineModel& line, std::int64_t ifgNs, int exchangesPerTx, Result& r) {
  const std::int64_t tb = line.ByteNs();
  auto floorOf = [&](const LineEvent& e) {
    const std::int64_t request = static_cast<std::int64_t>(e.requestBytes) * tb;
    const std::int64_t reply = static_cast<std::int64_t>(e.replyBytes) * tb;
    const std::int64_t lineHeld = line.rtsGated ? std::max(line.holdNs, request) : request;
    return ifgNs + lineHeld + line.turnaroundNs + reply;
  };
  std::vector<std::int64_t> wall(n);
  std::vector<std::int64_t> floors(n);
  std::vector<std::int64_t> excess(n);
  std::vector<std::int64_t> pre(n);
  std::vector<std::int64_t> holdOver(n);
  std::vector<std::int64_t> late(n);
  std::vector<std::int64_t> tail(n);
  r.exchangesMatch = exchanges.size() == n * static_cast<std::size_t>(exchangesPerTx);
  const LineEvent none{};
  for (std::size_t i = 0; i < n; ++i) {
    wall[i] = t.end[i] - t.start[i];
    std::int64_t f = 0;
    for (int k = 0; k < exchangesPerTx; ++k) {
      const std::size_t e =
          i * static_cast<std::size_t>(exchangesPerTx) + static_cast<std::size_t>(k);
      // Without a one-to-one match (retries) the first exchange stands for all.
      const LineEvent& x = exchanges.empty() ? none : exchanges[r.exchangesMatch ? e : 0];
      f += floorOf(x);
      late[i] += x.lastSentNs - x.lastDueNs;
      if (line.rtsGated) {
        const std::int64_t request = static_cast<std::int64_t>(x.requestBytes) * tb;
        holdOver[i] += x.releaseNs - x.requestNs - std::max(line.holdNs, request);
      }
      if (r.exchangesMatch && k == 0) pre[i] = x.requestNs - t.start[i] - ifgNs;
      if (r.exchangesMatch && k == exchangesPerTx - 1) tail[i] = t.end[i] - x.lastSentNs;
    }
    floors[i] = f;
    excess[i] = wall[i] - f;
  }
  r.medianNs = Median(wall);
  r.p99Ns = Percentile(wall, 0.99);
  r.floorNs = Median(floors);
  r.excessNs = Median(excess);
  r.p99ExcessNs = Percentile(excess, 0.99);
  r.benchLateNs = Median(late);
  r.preNs = Median(pre);
  r.holdOverNs = Median(holdOver);
  r.tailNs = Median(tail);
}

// ---- The driver ------------------------------------------------------------------------


struct SleepCost {
  double wallNs = 0;
  double cpuNs = 0;
  double syscalls = 0;
};

// A bare sleep of the driver's hold, through the same platform slot: the
// median of single sleeps after a first one that warms up.
SleepCost MeasureSleep(int count) {
  kCountingPlatform.sleepMs(tavro::kRtsHoldMs);
  std::vector<std::int64_t> wall(static_cast<std::size_t>(count));
  std::vector<std::int64_t> cpu(static_cast<std::size_t>(count));
  syscount::Counts before{};
  syscount::Counts after{};
  syscount::Snapshot(before);
  for (std::size_t i = 0; i < wall.size(); ++i) {
    const std::int64_t cpu0 = ThreadCpuNs();
    const std::int64_t t0 = NowNs();
    kCountingPlatform.sleepMs(tavro::kRtsHoldMs);
    wall[i] = NowNs() - t0;
    cpu[i] = ThreadCpuNs() - cpu0;
  }
  syscount::Snapshot(after);
  SleepCost c;
  c.wallNs = Median(wall);
  c.cpuNs = Median(cpu);
  c.syscalls = static_cast<double>(after.Total() - before.Total()) / count;
  return c;
}

std::vector<Result> RunDriver(const Options& o, const bench::LineModel& line, DriverRig& rig,
                              bool& ok) {
  std::vector<Result> results;
  std::printf("ColdStart: %" PRIu64
              " heap allocations (buffers, initialisation file); none are expected after it\n",
              rig.coldStartAllocations());
  const Budget budget = BudgetFor(o);
  Timeline timeline;
  for (const Case& c : Cases()) {
    if (!Selected(o, c.name)) continue;
    HostGate gate(0, 'B', 0);
    if (!rig.SetUp(c, gate)) {
      std::fprintf(stderr, "tavro_bench: the driver refused tag %s\n", c.tag);
      ok = false;
      continue;
    }
    auto transaction = [&] { return rig.Transaction(c, gate); };
    // Warm up: the first transaction of a station resets it.
    for (int i = 0; i < 3; ++i) transaction();
    rig.station().Quiesce(kQuietMs);
    bench::TakeExchanges(rig.station());

    Result r;
    r.name = c.name;
    // One sleep for the hold per exchange, and one for the gap when there is one.
    r.sleeps = c.exchanges * (o.ifgMs != 0 ? 2 : 1);
    const std::size_t n = Measure(budget, timeline, r, transaction);
    if (!rig.station().Quiesce(kQuietMs))
      std::fprintf(stderr, "tavro_bench: %s: the station did not go quiet\n", c.name);
    Judge(timeline, n, bench::TakeExchanges(rig.station()), line, std::int64_t{o.ifgMs} * 1'000'000,
          c.exchanges, r);
    if (messages.count != 0) {
      std::printf("  %s: %d driver messages, first: %s\n", c.name, messages.count,
                  messages.texts[0]);
    }
    if (r.failed != 0 || !r.exchangesMatch || r.allocs != 0) ok = false;
    results.push_back(r);
  }
  return results;
}

// CPU side by side: the driver's word read, libmodbus's one-register read and
// the bare sleep in alternating short slices, so that all three see the same
// load on the machine.
struct Paired {
  double driverNs = 0;  // per word read
  double modbusNs = 0;  // per one-register read
  double sleepNs = 0;   // per bare 15 ms sleep
  std::size_t driverTx = 0;
  std::size_t modbusTx = 0;
};

// ---- Against the Modbus reference (modbus_reference.h) ---------------------------------

#ifdef TAVRO_BENCH_MODBUS

std::optional<Result> RunModbus(const Options& o, bench::ModbusRig& rig, bool& ok) {
  auto transaction = [&] { return rig.Transaction(); };
  for (int i = 0; i < 3; ++i) transaction();
  rig.station().Quiesce(kQuietMs);
  bench::TakeExchanges(rig.station());
  Result r;
  r.name = kModbusCase;
  r.modbus = true;
  Timeline timeline;
  const std::size_t n = Measure(BudgetFor(o), timeline, r, transaction);
  rig.station().Quiesce(kQuietMs);
  Judge(timeline, n, bench::TakeExchanges(rig.station()), rig.line(), 0, 1, r);
  if (r.failed != 0) ok = false;
  return r;
}

template <typename Transaction>
void Slice(std::int64_t ns, Transaction&& transaction, std::int64_t& cpu, std::size_t& tx) {
  const std::int64_t cpu0 = ThreadCpuNs();
  const std::int64_t end = NowNs() + ns;
  do {
    transaction();
    ++tx;
  } while (NowNs() < end);
  cpu += ThreadCpuNs() - cpu0;
}

Paired PairCpu(const Options& o, DriverRig& driver, bench::ModbusRig& modbus) {
  Paired p;
  const Case& word = Cases()[1];
  HostGate gate(0, 'B', 0);
  if (!driver.SetUp(word, gate)) return p;
  const int rounds = o.quick ? 2 : 12;
  const std::int64_t sliceNs = o.quick ? 80'000'000 : 250'000'000;
  const int sleepsPerRound = o.quick ? 3 : 8;
  std::int64_t driverCpu = 0;
  std::int64_t modbusCpu = 0;
  std::int64_t sleepCpu = 0;
  std::size_t sleeps = 0;
  for (int i = 0; i < 3; ++i) {
    driver.Transaction(word, gate);
    modbus.Transaction();
  }
  for (int round = 0; round < rounds; ++round) {
    Slice(
        sliceNs, [&] { return driver.Transaction(word, gate); }, driverCpu, p.driverTx);
    Slice(
        sliceNs, [&] { return modbus.Transaction(); }, modbusCpu, p.modbusTx);
    const std::int64_t cpu0 = ThreadCpuNs();
    for (int i = 0; i < sleepsPerRound; ++i) kCountingPlatform.sleepMs(tavro::kRtsHoldMs);
    sleepCpu += ThreadCpuNs() - cpu0;
    sleeps += static_cast<std::size_t>(sleepsPerRound);
  }
  p.driverNs = static_cast<double>(driverCpu) / static_cast<double>(p.driverTx);
  p.modbusNs = static_cast<double>(modbusCpu) / static_cast<double>(p.modbusTx);
  p.sleepNs = static_cast<double>(sleepCpu) / static_cast<double>(sleeps);
  return p;
}

#endif

// ---- Output -------------------------------------------------------------------------------

void PrintTimes(const std::vector<Result>& results) {
  std::printf("\n%-15s %6s %4s %9s %9s %9s %6s %6s %7s | %6s %6s %6s %6s\n", "case", "tx", "fail",
              "median ms", "p99 ms", "floor ms", "ratio", "p99 r", "excess", "pre", "hold+", "late",
              "tail");
  for (const Result& r : results) {
    std::printf("%-15s %6zu %4zu %9.3f %9.3f %9.3f %6.3f %6.3f %7.0f | %6.0f %6.0f %6.0f %6.0f%s\n",
                r.name.c_str(), r.tx, r.failed, r.medianNs / 1e6, r.p99Ns / 1e6, r.floorNs / 1e6,
                r.medianNs / r.floorNs, r.p99Ns / r.floorNs, r.excessNs / 1e3, r.preNs / 1e3,
                r.holdOverNs / 1e3, r.benchLateNs / 1e3, r.tailNs / 1e3,
                r.exchangesMatch ? "" : "  (exchanges do not match the transactions: retries?)");
  }
}

void PrintCosts(const std::vector<Result>& results, const SleepCost& sleep) {
  std::printf("\n%-15s %9s %12s %9s %9s %6s %6s %6s %6s %6s\n", "case", "CPU us", "beyond sleep",
              "allocs", "syscalls", "read", "write", "poll", "ioctl", "sleep");
  for (const Result& r : results) {
    const double tx = static_cast<double>(r.tx);
    const double beyond = r.cpuNs - r.sleeps * sleep.cpuNs * (r.modbus ? 0 : 1);
    std::printf("%-15s %9.1f %12.1f %9.2f %9.1f", r.name.c_str(), r.cpuNs / 1e3, beyond / 1e3,
                r.allocs, static_cast<double>(r.sys.Total()) / tx);
    for (int k = 0; k < syscount::kKinds; ++k)
      std::printf(" %6.1f", static_cast<double>(r.sys.Kind(k)) / tx);
    std::printf("\n");
  }
}

void PrintWhere(const std::vector<Result>& results) {
  std::printf(
      "\nwhere the system calls go (per transaction: platform slot calls, then its system "
      "calls)\n");
  for (const Result& r : results) {
    const double tx = static_cast<double>(r.tx);
    std::printf("  %-15s", r.name.c_str());
    bool first = true;
    for (int s = 0; s < kSlotCount; ++s) {
      const bool called = r.slot[s] != 0;
      const bool charged = r.sys.Slot(s) != 0;
      if (!called && !charged) continue;
      const char* name = (s == bench::kOutside && r.modbus) ? "libmodbus" : bench::kSlotNames[s];
      std::printf("%s%s", first ? " " : " | ", name);
      first = false;
      if (called) std::printf(" x%.1f", static_cast<double>(r.slot[s]) / tx);
      if (charged) {
        std::printf(":");
        for (int k = 0; k < syscount::kKinds; ++k)
          if (r.sys.n[s][k])
            std::printf(" %s %.1f", syscount::KindName(k), static_cast<double>(r.sys.n[s][k]) / tx);
      } else {
        std::printf(": none");
      }
    }
    std::printf("\n");
  }
}

void PrintChannels(std::initializer_list<bench::ParallelResult> results) {
  std::printf(
      "\nchannels side by side (read-word; each channel on a line of its own, driven from a thread "
      "of\nits own)\n%8s %7s %8s %10s %11s %9s %8s %4s %5s %6s\n",
      "channels", "tx", "tx/s", "median ms", "slowest ms", "CPU us/tx", "syscalls", "fail", "wrong",
      "allocs");
  for (const bench::ParallelResult& r : results) {
    if (!r.started) {
      std::printf("%8d  a channel could not start\n", r.channels);
      continue;
    }
    std::printf("%8d %7zu %8.1f %10.3f %11.3f %9.1f %8.1f %4zu %5zu %6llu\n", r.channels, r.tx,
                r.seconds > 0 ? static_cast<double>(r.tx) / r.seconds : 0.0, r.medianNs / 1e6,
                r.worstMedianNs / 1e6, r.cpuPerTxNs / 1e3, r.syscallsPerTx, r.failed, r.wrong,
                static_cast<unsigned long long>(r.allocs));
  }
}

// What the columns mean, printed at the start of every run.
constexpr const char* kLegend =
    "tavro_bench: the driver over a pseudo-terminal against the simulated PLC, paced at the baud\n"
    "rate. floor = IFG + max(15 ms hold, request wire time) + turnaround + reply wire time, "
    "summed\n"
    "over the transaction's exchanges; the pty does not pace the driver's write, so the request's\n"
    "wire time is in the floor only.\n"
    "ratio: median / floor. excess: median of (wall - floor), us. Its parts (medians, us): pre: "
    "from\n"
    "the call to the write, beyond the IFG; hold+: RTS held beyond the hold (the sleep's "
    "overshoot);\n"
    "late: the simulated station's own lateness on the last byte (the bench's share); tail: from "
    "the\n"
    "last reply byte to the return.\n"
    "CPU: the driver thread (getrusage RUSAGE_THREAD), per transaction; beyond sleep: minus one "
    "bare\n"
    "15 ms sleep for each sleep of the driver (the hold, and the IFG when set).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) return 64;
  const Options& o = *parsed;
  for (const std::string& name : o.cases) {
    const bool known =
        name == kModbusCase || name == kChannelsCase || std::any_of(Cases().begin(), Cases().end(),
                                           [&](const Case& c) { return name == c.name; });
    if (!known) {
      std::fprintf(stderr, "tavro_bench: unknown case '%s'; the cases are:", name.c_str());
      for (const Case& c : Cases()) std::fprintf(stderr, " %s", c.name);
      std::fprintf(stderr, " %s %s\n", kModbusCase, kChannelsCase);
      return 64;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  tavro::setPlatform(&kCountingPlatform);
  sylvexSetLogSink(CountMessage);
  syscount::MarkMaster(true);

  std::fputs(kLegend, stdout);

  bool ok = true;
  struct Summary {
    std::uint32_t baud;
    double worstRatio;
    double worstSingleBeyondUs;
    double modbusUs;  // paired with the driver's word read
    double pairedDriverUs;
    double pairedSleepUs;
    double block63Calls;   // system calls per transaction, -1: not run
    double block120Calls;
    bench::ParallelResult one, two, eight;  // channels side by side
  };
  std::vector<Summary> summaries;
  for (const std::uint32_t baud : o.bauds) {
    bench::LineModel line;
    line.baud = baud;
    line.turnaroundNs = static_cast<std::int64_t>(o.turnaroundMs * 1e6);
    line.holdNs = std::int64_t{tavro::kRtsHoldMs} * 1'000'000;
    std::printf("\n== %u baud, 8N1: %.1f us a byte; turnaround %.3g ms; IFG %u ms ==\n", baud,
                static_cast<double>(line.ByteNs()) / 1e3, o.turnaroundMs, o.ifgMs);
    const SleepCost sleep = MeasureSleep(o.quick ? 6 : 100);
    std::printf("bare 15 ms sleep (median): wall %.3f ms, CPU %.1f us, %.1f system calls\n",
                sleep.wallNs / 1e6, sleep.cpuNs / 1e3, sleep.syscalls);

    std::vector<Result> results;
    bench::SetDeviceRate(baud);
    DriverRig driver(o.ifgMs, line);
    if (!driver.ok()) {
      ok = false;
      continue;
    }
    results = RunDriver(o, line, driver, ok);
    std::optional<Paired> paired;
#ifdef TAVRO_BENCH_MODBUS
    if (o.modbus && Selected(o, kModbusCase)) {
      bench::ModbusRig modbus(line);
      if (!modbus.ok()) {
        ok = false;
      } else {
        if (std::optional<Result> m = RunModbus(o, modbus, ok)) results.push_back(*m);
        paired = PairCpu(o, driver, modbus);
      }
    }
#endif
    PrintTimes(results);
    PrintCosts(results, sleep);
    PrintWhere(results);

    Summary s{baud, 0, 0, -1, 0, 0, -1, -1, {}, {}, {}};
    for (const Result& r : results) {
      if (r.modbus) continue;
      const double calls = static_cast<double>(r.sys.Total()) / static_cast<double>(r.tx);
      if (r.name == "block-63") s.block63Calls = calls;
      if (r.name == "block-120") s.block120Calls = calls;
      s.worstRatio = std::max(s.worstRatio, r.medianNs / r.floorNs);
      if (r.name.rfind("block", 0) != 0)
        s.worstSingleBeyondUs =
            std::max(s.worstSingleBeyondUs, (r.cpuNs - r.sleeps * sleep.cpuNs) / 1e3);
    }
    if (paired && paired->driverTx && paired->modbusTx) {
      s.modbusUs = paired->modbusNs / 1e3;
      s.pairedDriverUs = (paired->driverNs - paired->sleepNs) / 1e3;
      s.pairedSleepUs = paired->sleepNs / 1e3;
      std::printf(
          "\nCPU side by side (alternating slices, %zu word reads, %zu Modbus reads): driver word "
          "read %.1f us,\n"
          "  of which the 15 ms sleep %.1f us, beyond it %.1f us; libmodbus one-register read %.1f "
          "us\n",
          paired->driverTx, paired->modbusTx, paired->driverNs / 1e3, s.pairedSleepUs,
          s.pairedDriverUs, s.modbusUs);
    }
    if (Selected(o, kChannelsCase)) {
      const std::int64_t budget = o.quick ? 500'000'000 : static_cast<std::int64_t>(o.seconds * 1e9);
      const Case& word = Cases()[1];
      s.one = bench::RunChannels(1, line, o.ifgMs, word, budget);
      s.two = bench::RunChannels(2, line, o.ifgMs, word, budget);
      s.eight = bench::RunChannels(8, line, o.ifgMs, word, budget);
      PrintChannels({s.one, s.two, s.eight});
      for (const bench::ParallelResult* r : {&s.one, &s.two, &s.eight})
        if (!r->started || r->failed != 0 || r->wrong != 0 || r->allocs != 0) ok = false;
    }
    summaries.push_back(s);
  }

  std::printf(
      "\ntargets (median ratio <= 1.02 at 9600 and 19200, <= 1.05 above; word read CPU beyond the "
      "sleep\n"
      "<= 0.8 x libmodbus's whole one-register read, side by side; block-120 <= 12 and block-63 "
      "<= 10\n"
      "system calls a transaction; two channels on two threads each within 5%% of one channel's "
      "time;\n"
      "no allocation after ColdStart)\n");
  for (const Summary& s : summaries) {
    const double limit = s.baud <= 19200 ? 1.02 : 1.05;
    std::printf(
        "  %6u baud: worst median ratio %.3f (%s); worst single-value CPU beyond the sleep %.1f us",
        s.baud, s.worstRatio, s.worstRatio <= limit ? "met" : "missed", s.worstSingleBeyondUs);
    if (s.modbusUs >= 0)
      std::printf(
          ";\n               side by side: word read beyond the sleep %.1f us vs libmodbus %.1f us "
          "(%s)",
          s.pairedDriverUs, s.modbusUs, s.pairedDriverUs <= 0.8 * s.modbusUs ? "met" : "missed");
    if (s.block63Calls >= 0 || s.block120Calls >= 0)
      std::printf(";\n               system calls: block-63 %.1f (%s), block-120 %.1f (%s)",
                  s.block63Calls, s.block63Calls >= 0 && s.block63Calls <= 10 ? "met" : "missed",
                  s.block120Calls, s.block120Calls >= 0 && s.block120Calls <= 12 ? "met" : "missed");
    if (s.one.tx != 0 && s.two.tx != 0) {
      const double two = s.two.worstMedianNs / s.one.medianNs;
      std::printf(";\n               two channels: slowest channel %.3f x one channel (%s)", two,
                  two <= 1.05 ? "met" : "missed");
      if (s.eight.tx != 0)
        std::printf("; eight: %.0f vs %.0f tx/s, CPU %.1f vs %.1f us a transaction",
                    static_cast<double>(s.eight.tx) / s.eight.seconds,
                    static_cast<double>(s.one.tx) / s.one.seconds, s.eight.cpuPerTxNs / 1e3,
                    s.one.cpuPerTxNs / 1e3);
    }
    std::printf("\n");
  }
  std::printf("%s\n", ok ? "every transaction succeeded, no allocation after ColdStart"
                         : "FAILED: a transaction failed, was retried, or allocated (see above)");
  return ok ? 0 : 1;
}
