// tavro_gateway_bench: the gateway's Modbus TCP side over one paced line.
//
// The driver (linked in, on the POSIX platform wrapped for counting) runs on
// the gateway line's thread; its station is the tests' simulated line paced at
// the baud rate (station.h); Modbus TCP clients (libmodbus) connect on
// loopback. Two cases:
//   - 100 holding registers in one request: four block reads on the line
//     (31, 31, 31 and 7 words); the time per request against the floor of
//     those four exchanges (tavro_bench's formula);
//   - 8 clients at once, each reading one register again and again: requests
//     per second through the one line, and each client's median time.
#include <modbus/modbus.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "counting_platform.h"
#include "driver/kpx.h"
#include "line.h"
#include "rig.h"
#include "server.h"
#include "station.h"
#include "syscount.h"

namespace {

using bench::Case;
using bench::DriverRig;
using bench::HostGate;
using bench::LineClock;
using gateway::Op;
using gateway::OpResult;

// The gateway's transactions through the bench's driver rig.
class RigDriver : public gateway::LineDriver {
 public:
  // Holds the rig and clock by reference; main declares both before the Line that owns this
  // driver, so they outlive it.
  RigDriver(DriverRig& rig, LineClock& clock) : rig_(rig), clock_(clock) {}
  // Binds the shared line clock when the line begins, before any Run.
  void Begin() override { bench::BindLineClock(&clock_); }
  OpResult Run(const Op& op) override {
    OpResult r;
    // Only word reads go through the rig; any other operation kind answers with code 1 and no
    // data.
    if (op.kind != Op::kReadWords) {
      r.code = 1;
      return r;
    }
    char tag[16];
    // Builds the driver's tag text from the Modbus request, doubling the word address: station 1,
    // register 50 becomes "01W0100".
    std::snprintf(tag, sizeof tag, "%02uW%04u", op.station, 2u * op.address);
    const Case c{"gateway", tag, kpxBlockRead, op.count, 0, 1};
    HostGate g(0, 'B', 0);
    // A failed setup answers code 1 without a transaction.
    if (!rig_.SetUp(c, g)) {
      r.code = 1;
      return r;
    }
    r.code = rig_.Transaction(c, g);
    // Words are copied out only on success; a failing transaction returns its code with empty
    // data.
    if (r.code == 0)
      for (int i = 0; i < op.count; ++i) r.data.push_back(g.word(i));
    return r;
  }

 private:
  DriverRig& rig_;
  LineClock& clock_;
};

std::int64_t now() {
  return syscount::NowNs();
}

double median(std::vector<std::int64_t> v) {
  return bench::Median(v);
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 19200 baud and three seconds per case; --quick cuts each case to half a second.
  // An unknown argument prints the usage and exits 64, --help exits 0.
  std::uint32_t baud = 19200;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--baud" && i + 1 < argc) {
      baud = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--quick") {
      seconds = 0.5;
    } else {
      std::fprintf(stderr, "usage: tavro_gateway_bench [--baud N] [--seconds S] [--quick]\n");
      return a == "--help" ? 0 : 64;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The counting platform and the device rate are set before the rig is built, so the driver's
  // first setCommState already goes through the wrappers at the model's rate.
  tavro::setPlatform(&bench::kCountingPlatform);
  bench::SetDeviceRate(baud);

  bench::LineModel model;
  model.baud = baud;
  LineClock clock;
  DriverRig rig(0, model, &clock);
  if (!rig.ok()) return 1;
  // Declared after the rig and clock, so the line and its RigDriver are destroyed before them.
  gateway::Line line(std::make_unique<RigDriver>(rig, clock), 64);
  // Listens on loopback with port 0; the clients below connect to server.port().
  gateway::ModbusServer server(line, "127.0.0.1", 0, 16, [](const std::string&) {});
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "tavro_gateway_bench: %s\n", error.c_str());
    return 1;
  }
  auto connect = [&] {
    modbus_t* c = modbus_new_tcp("127.0.0.1", server.port());
    // A ten-second response timeout leaves room for requests queued behind others on the one line.
    modbus_set_response_timeout(c, 10, 0);
    if (modbus_connect(c) != 0) return static_cast<modbus_t*>(nullptr);
    modbus_set_slave(c, 1);
    return c;
  };

  bool ok = true;
  std::printf("tavro_gateway_bench: Modbus TCP on loopback, one line at %u baud 8N1 (%.1f us a byte)\n", baud,
              static_cast<double>(model.ByteNs()) / 1e3);

  // ---- 100 registers in one request ----
  {
    modbus_t* c = connect();
    std::uint16_t regs[100];
    for (int i = 0; i < 3; ++i) modbus_read_registers(c, 0, 100, regs);  // the first one resets the station
    // Waits for the line to fall quiet and discards the warm-up exchanges, so only the timed
    // requests' exchanges are counted afterwards.
    rig.station().Quiesce(2000);
    bench::TakeExchanges(rig.station());
    std::vector<std::int64_t> walls;
    const std::int64_t end = now() + static_cast<std::int64_t>(seconds * 1e9);
    std::size_t failed = 0;
    // Runs for the set time and never stops short of five samples, so the median and percentile
    // have data even with --seconds 0.
    while (now() < end || walls.size() < 5) {
      const std::int64_t t0 = now();
      if (modbus_read_registers(c, 0, 100, regs) != 100) ++failed;
      walls.push_back(now() - t0);
    }
    rig.station().Quiesce(2000);
    const std::vector<tavro::test::LineEvent> events = bench::TakeExchanges(rig.station());
    const std::int64_t tb = model.ByteNs();
    std::vector<std::int64_t> floors;
    // Events are taken four at a time, one group per request; each exchange's floor is the longer
    // of the hold time and the request's bytes on the line, plus turnaround, plus the reply's
    // bytes. Events left over short of a full group are ignored.
    for (std::size_t i = 0; i + 4 <= events.size(); i += 4) {
      std::int64_t f = 0;
      for (std::size_t k = i; k < i + 4; ++k) {
        const std::int64_t request = static_cast<std::int64_t>(events[k].requestBytes) * tb;
        f += std::max(model.holdNs, request) + model.turnaroundNs + static_cast<std::int64_t>(events[k].replyBytes) * tb;
      }
      floors.push_back(f);
    }
    const double m = median(walls);
    const double fl = median(floors);
    std::printf("\n100 holding registers in one request: %zu requests, %zu failed, %zu line exchanges (%.2f each)\n",
                walls.size(), failed, events.size(), static_cast<double>(events.size()) / static_cast<double>(walls.size()));
    std::printf("  median %.3f ms, p99 %.3f ms; floor of its four exchanges %.3f ms; ratio %.3f\n", m / 1e6,
                bench::Percentile(walls, 0.99) / 1e6, fl / 1e6, fl > 0 ? m / fl : 0.0);
    // The case fails on any failed read, or when the exchanges are not exactly four per request.
    if (failed != 0 || events.size() != 4 * walls.size()) ok = false;
    modbus_close(c);
    modbus_free(c);
  }

  // ---- 8 clients at once ----
  {
    constexpr int kClients = 8;
    std::vector<modbus_t*> cs;
    for (int i = 0; i < kClients; ++i) cs.push_back(connect());
    std::atomic<std::size_t> failed{0};
    std::vector<std::vector<std::int64_t>> walls(kClients);
    const std::int64_t begin = now();
    const std::int64_t end = begin + static_cast<std::int64_t>(seconds * 1e9);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      // Each thread appends only to its own walls vector, so only the shared failure count needs
      // to be atomic; client i reads register 50 + i.
      threads.emplace_back([&, i] {
        std::uint16_t v = 0;
        while (now() < end) {
          const std::int64_t t0 = now();
          if (modbus_read_registers(cs[i], static_cast<int>(50 + i), 1, &v) != 1) ++failed;
          walls[i].push_back(now() - t0);
        }
      });
    }
    for (auto& t : threads) t.join();
    // Measured after the joins, so the span includes each thread's last request begun before the
    // deadline.
    const double span = static_cast<double>(now() - begin) / 1e9;
    std::size_t total = 0;
    std::vector<std::int64_t> all;
    for (const auto& w : walls) {
      total += w.size();
      all.insert(all.end(), w.begin(), w.end());
    }
    std::printf("\n8 clients, one register each, all at once: %zu requests in %.2f s = %.1f requests/s, %zu failed\n",
                total, span, static_cast<double>(total) / span, failed.load());
    std::printf("  time per request: median %.3f ms, p99 %.3f ms (each waits its turn on the one line)\n",
                median(all) / 1e6, bench::Percentile(all, 0.99) / 1e6);
    if (failed != 0) ok = false;
    for (modbus_t* c : cs) {
      modbus_close(c);
      modbus_free(c);
    }
  }
  server.Stop();
  line.Stop();
  std::printf("\n%s\n", ok ? "every request succeeded" : "FAILED: a request failed or took other exchanges");
  return ok ? 0 : 1;
}
