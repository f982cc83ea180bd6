/*
 * Builds the driver's side of the benchmark. It holds the table of cases and a deterministic
 * station memory, which PlcStations preloads into two simulated stations. SetUpGate fills a gate
 * through the driver's own address parsers. DriverRig starts the paced station, cold-starts a
 * driver channel on its pseudo-terminal (passing the IFG through a temporary initialisation file),
 * and checks what the driver took. Percentile, Median and ThreadCpuNs are the statistics every
 * case uses.
 */
#include "rig.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "heap_count.h"
#include "host/records.h"
#include "host/sylvex.h"

namespace bench {

// Fields: name, tag, function, count, value, exchanges. Eight-character tags are bit tags (see
// SetUpGate). write-bit takes two exchanges a transaction.
const Case kCases[] = {
    {"read-byte", "01B0010", kpxSingleRead, 1, 0, 1},
    {"read-word", "01W0100", kpxSingleRead, 1, 0, 1},
    {"read-bit", "01W0100F", kpxSingleRead, 1, 0, 1},
    {"block-16", "01B0200", kpxBlockRead, 16, 0, 1},
    {"block-63", "01B0300", kpxBlockRead, 63, 0, 1},
    {"block-120", "01B0400", kpxBlockRead, 120, 0, 1},
    {"write-byte", "01B0011", kpxSingleWrite, 1, 0x5A, 1},
    {"write-word", "01W0102", kpxSingleWrite, 1, 0x1234, 1},
    {"write-byte-ack", "02B0011", kpxSingleWrite, 1, 0x5A, 1},
    {"write-bit", "01W01043", kpxSingleWrite, 1, 1, 2},
};
const std::size_t kCaseCount = std::size(kCases);
const char* const kModbusCase = "modbus-read-1";


std::uint8_t MemoryByte(unsigned i, unsigned seed) {
  // The mask keeps the result to one byte. A computed 0x02 becomes 0x03, so 0x03 occurs about
  // twice as often as other values.
  const auto b = static_cast<std::uint8_t>((i * 37 + 11 + seed * 53) & 0xFF);
  return b == 0x02 ? 0x03 : b;
}

std::vector<std::unique_ptr<plcsim::Simulator>> PlcStations(unsigned seed) {
  std::vector<std::unique_ptr<plcsim::Simulator>> sims;
  for (int station = 1; station <= 2; ++station) {
    plcsim::SimConfig config;
    // Setting a station number's bit makes that simulator answer only for that station.
    config.stations.set(static_cast<std::size_t>(station));
    config.ackWrites = station == 2;
    sims.push_back(std::make_unique<plcsim::Simulator>(config));
    // Memory without the byte 0x02, so that every block fits the receive
    // buffer whatever its size.
    plcsim::Preset p;
    p.station = station;
    p.address = 0;
    // Each station gets the same 1024 bytes, from address 0 up.
    for (int i = 0; i < 1024; ++i) {
      const std::uint8_t b = MemoryByte(i, seed);
      p.bytes.push_back(b);
    }
    sims.back()->ApplyPreset(p);
  }
  return sims;
}


bool SetUpGate(HostChannel& host, const Case& c, HostGate& g) {
  TagAddress tag{};
  tag.addressString = c.tag;
  const bool block = c.function == kpxBlockRead;
  // An eight-character tag such as "01W0100F" is marked digital; seven-character tags get type 0.
  tag.tagType = std::strlen(c.tag) == 8 ? TAVRO_TAG_DIGITAL : 0;
  tag.blockSize = c.count;
  // A nonzero return means the driver refused the tag, and the gate is left untouched.
  if (host.call(block ? kpxBlockAddressParser : kpxSingleAddressParser, &tag) != 0) return false;
  g.gate.name = c.name;
  g.gate.station = tag.station;
  g.gate.memType = tag.memType;
  g.gate.address = static_cast<std::uint32_t>(tag.address);
  g.gate.bit = tag.bit;
  g.gate.count = static_cast<std::uint8_t>(c.count);
  return true;
}

namespace {

// Writes TAVRO.INT with the IFG into a fresh directory and makes it current
// for ColdStart; the previous directory comes back afterwards.
class InitFileDir {
 public:
  // With an IFG of 0, no file is written and the working directory is not changed.
  explicit InitFileDir(unsigned ifgMs) {
    if (ifgMs == 0) return;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return;
    char dir[] = "/tmp/tavro_bench.XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    previous_ = cwd;
    const std::string file = dir_ + "/TAVRO.INT";
    if (std::FILE* f = std::fopen(file.c_str(), "w")) {
      std::fprintf(f, "IFG = %u\n", ifgMs);
      std::fclose(f);
    }
    // If chdir fails, clearing previous_ stops the destructor from changing directory; the file
    // and directory are still removed.
    if (chdir(dir_.c_str()) != 0) previous_.clear();
  }
  ~InitFileDir() {
    // The process leaves the directory first, so rmdir does not remove the current working
    // directory.
    if (!previous_.empty()) (void)!chdir(previous_.c_str());
    if (!dir_.empty()) {
      std::remove((dir_ + "/TAVRO.INT").c_str());
      (void)rmdir(dir_.c_str());
    }
  }
  InitFileDir(const InitFileDir&) = delete;
  InitFileDir& operator=(const InitFileDir&) = delete;

 private:
  std::string dir_;
  std::string previous_;
};

}  // namespace

DriverRig::DriverRig(unsigned ifgMs, const LineModel& line, LineClock* clock, unsigned seed) {
  station_.SetPace(Pace(line, clock));
  std::string error;
  if (!station_.Start(PlcStations(seed), error)) {
    std::fprintf(stderr, "tavro_bench: %s\n", error.c_str());
    return;
  }
  DriverInfo info{};
  host_.call(kpxGetKpxInfo, &info);
  if (info.stateSize > sizeof host_.state) {
    std::fprintf(stderr, "tavro_bench: channel state of %u bytes does not fit\n", info.stateSize);
    return;
  }
  // The test uses >= so that the name and its terminating null byte both fit.
  if (station_.portName().size() >= sizeof(Vfd::portName)) {
    std::fprintf(stderr, "tavro_bench: port name %s too long for the host record\n",
                 station_.portName().c_str());
    return;
  }
  // The host's record carries 16 bits of baud rate; a pseudo-terminal runs
  // at any rate, so a rate above that is configured as the highest
  // standard one that fits. The pacing is the station's alone.
  const auto baud = static_cast<std::uint16_t>(std::min<std::uint32_t>(line.baud, 57600));
  const PortParams params{baud, 8, 0, 0};
  const std::uint64_t allocs0 = heapcount::ThreadAllocations();
  {
    // The scope ends right after ColdStart, so the old directory is restored and the file removed
    // before anything else runs.
    InitFileDir dir(ifgMs);
    host_.coldStart(station_.portName().c_str(), 50, params);  // 500 ms
  }
  // Only allocations made by ColdStart are counted here, including those for reading the
  // initialisation file.
  coldStartAllocations_ = heapcount::ThreadAllocations() - allocs0;
  // Set before the checks below, so the destructor ends the channel even when the port did not
  // open or the IFG differs; ok_ requires both checks to pass.
  started_ = true;
  if (host_.state.handle == 0) {
    std::fprintf(stderr, "tavro_bench: the driver could not open %s\n",
                 station_.portName().c_str());
    return;
  }
  if (host_.state.ifgMs != ifgMs) {
    std::fprintf(stderr, "tavro_bench: the driver took IFG %u ms, not %u\n", host_.state.ifgMs,
                 ifgMs);
    return;
  }
  ok_ = true;
}

// Nearest rank on a sorted copy: rank = ceil(p * n), then element rank - 1. For n = 5 and p = 0.5,
// the rank is 3, giving v[2]; for n = 100 and p = 0.99, it gives v[98]. An empty vector gives 0.
double Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return static_cast<double>(v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)]);
}
// With an even count this is the lower middle value (n = 4 gives v[1]), not an average.
double Median(const std::vector<std::int64_t>& v) {
  return Percentile(v, 0.5);
}

std::int64_t ThreadCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto ns = [](const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(tv.tv_usec) * 1000;
  };
  // User plus system time; for example, 1 s 250 us becomes 1'000'250'000 ns.
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

}  // namespace bench
