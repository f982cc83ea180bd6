// One channel's device stops answering its control requests (a USB adapter
// whose control transfers time out: every ioctl takes hundreds of
// milliseconds), while another channel on its own line goes on from
// another thread. The other channel's transactions complete in their usual
// time: no channel ever waits for another's port.
//
// The wedge is an interposed ioctl() that, on the wedged channel's thread
// only, holds each request before passing it on; termios and the modem
// lines go through ioctl() on Linux, so opening the port and applying its
// settings are all held.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "sim_core.h"
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"

namespace {

thread_local bool tWedged = false;
constexpr auto kWedge = std::chrono::milliseconds(200);

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (tWedged) std::this_thread::sleep_for(kWedge);
  using IoctlFn = int (*)(int, unsigned long, void*);
  static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;
using test::HostChannel;
using test::HostGate;
using test::SimLine;

std::uint8_t pattern(unsigned a, unsigned seed) {
  const auto b = static_cast<std::uint8_t>(a * 37 + 11 + seed);
  return b == 0x02 ? 0x03 : b;
}

std::unique_ptr<plcsim::Simulator> stationWith(unsigned seed) {
  plcsim::SimConfig c;
  c.stations.set(1);
  auto sim = std::make_unique<plcsim::Simulator>(c);
  plcsim::Preset p;
  p.station = 1;
  for (unsigned a = 0; a < 64; ++a) p.bytes.push_back(pattern(a, seed));
  sim->ApplyPreset(p);
  return sim;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(WedgedLine, TheOtherChannelKeepsItsTimeWhileOnePortHoldsItsControlRequests) {
  alarm(60);  // nothing here may hang the run
  setPlatform(nullptr);
  SimLine lineA{1}, lineB{2};
  std::string error;
  ASSERT_TRUE(lineA.Start(stationWith(0), error)) << error;
  ASSERT_TRUE(lineB.Start(stationWith(5), error)) << error;
  HostChannel a, b;
  ASSERT_EQ(a.coldStart(lineA.portName().c_str(), 5), 0);
  ASSERT_EQ(b.coldStart(lineB.portName().c_str(), 5), 0);

  // Channel A closes and reopens its port on a device that holds every
  // control request: seconds in all.
  std::atomic<bool> reopened{false};
  int reopenRc = -1;
  double reopenMs = 0;
  std::thread wedged([&] {
    tWedged = true;
    const auto start = Clock::now();
    a.call(kpxCloseCom);
    reopenRc = a.call(kpxReOpenCom);
    reopenMs = msSince(start);
    tWedged = false;
    reopened = true;
  });

  // Channel B reads its word all the while: each read takes what a read
  // takes on a quiet line (tens of milliseconds), never the wedge's time.
  const std::uint16_t expected = static_cast<std::uint16_t>(pattern(10, 5) << 8 | pattern(11, 5));
  int reads = 0;
  double slowestMs = 0;
  while (!reopened) {
    HostGate g(1, 'W', 5, -1, 1, "b");
    const auto start = Clock::now();
    ASSERT_EQ(b.call(kpxSingleRead, &g.gate), 0);
    slowestMs = std::max(slowestMs, msSince(start));
    EXPECT_EQ(g.value(), expected);
    ++reads;
  }
  wedged.join();

  EXPECT_EQ(reopenRc, 0);
  EXPECT_GE(reopenMs, 1000.0) << "the wedge did not hold the reopening";
  EXPECT_GE(reads, 10);
  EXPECT_LT(slowestMs, 150.0) << "channel B waited for channel A's port";

  // Channel A works again once its device answers.
  HostGate g(1, 'W', 5, -1, 1, "a");
  EXPECT_EQ(a.call(kpxSingleRead, &g.gate), 0);
  EXPECT_EQ(g.value(), static_cast<std::uint16_t>(pattern(10, 0) << 8 | pattern(11, 0)));

  a.call(kpxEndKpx);
  b.call(kpxEndKpx);
  lineA.Stop();
  lineB.Stop();
  alarm(0);
}

}  // namespace
}  // namespace tavro
