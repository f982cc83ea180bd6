/*
 * Collects the driver's log messages into a fixed array of 512 entries through the sink given to
 * sylvexSetLogSink, and counts the overflow instead of growing. It also hands the driver a copy of
 * the native platform table whose read, write and sleep calls are timed into shared figures under
 * a mutex; TakeCallTimes reads those figures and zeroes them. The last part reads descriptor, heap
 * and resident-size figures from /proc and mallinfo2. The Install functions must run before the
 * driver calls they are meant to observe.
 */
#include "tests/soak/soak_support.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "host/sylvex.h"
#include "platform/platform.h"

namespace tavro::soak {

// ---- Messages ------------------------------------------------------------------

namespace {

constexpr std::size_t kLogSize = 512;
std::array<Captured, kLogSize> logEntries;
std::size_t logCount = 0;
std::size_t logDropped = 0;

// Once 512 entries are held, later messages only raise logDropped until ClearMessages resets both
// counters; the entries themselves are reused rather than freed.
void logSink(int cls, const char* text) {
  if (logCount == kLogSize) {
    ++logDropped;
    return;
  }
  Captured& c = logEntries[logCount++];
  c.cls = cls;
  c.text.assign(text);  // keeps the string's capacity from earlier runs
}

}  // namespace

void InstallMessageLog() {
  ClearMessages();
  sylvexSetLogSink(logSink);
}
void RemoveMessageLog() { sylvexSetLogSink(nullptr); }
void ClearMessages() {
  // Only the counters are reset; the old entries keep their text until they are overwritten.
  logCount = 0;
  logDropped = 0;
}
std::size_t MessageCount() { return logCount; }
const Captured& MessageAt(std::size_t i) { return logEntries[i]; }
std::size_t MessagesDropped() { return logDropped; }

std::string DumpMessages() {
  std::string out;
  for (std::size_t i = 0; i < logCount; ++i)
    out += "  [" + std::to_string(logEntries[i].cls) + "] " + logEntries[i].text + "\n";
  if (logDropped) out += "  (" + std::to_string(logDropped) + " more)\n";
  return out;
}

// ---- Platform calls ----------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

std::mutex timesLock;
CallTimes times;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The allowed time is the read multiplier times count plus the constant: with multiplier 10, count
// 4 and constant 50 it is 90 ms. If the timeouts cannot be read, or both are zero, the read counts
// as unbounded and adds no overshoot.
int timedRead(PortHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  const Platform& native = kNativePlatform;
  CommTimeouts t{};
  const bool known = native.getCommTimeouts(h, &t) != 0;
  const auto start = Clock::now();
  const int ok = native.readFile(h, buffer, count, got);
  const double took = msSince(start);
  // Widened to 64 bits so the product cannot overflow.
  const std::uint64_t allowed =
      std::uint64_t{t.readTotalTimeoutMultiplier} * count + t.readTotalTimeoutConstant;
  std::lock_guard<std::mutex> guard(timesLock);
  ++times.reads;
  if (!known || allowed == 0) {
    ++times.unboundedReads;
  } else {
    times.readAllowedMs += static_cast<double>(allowed);
    if (allowed > times.longestTimeoutMs) times.longestTimeoutMs = static_cast<std::uint32_t>(allowed);
    // A read that ends early gives a negative overshoot, which never replaces the zero start, so
    // only reads beyond their limit are recorded.
    const double over = took - static_cast<double>(allowed);
    if (over > times.worstReadOvershootMs) times.worstReadOvershootMs = over;
  }
  return ok;
}

int timedWrite(PortHandle h, const void* buffer, std::uint32_t count, std::uint32_t* put) {
  const auto start = Clock::now();
  const int ok = kNativePlatform.writeFile(h, buffer, count, put);
  const double took = msSince(start);
  std::lock_guard<std::mutex> guard(timesLock);
  ++times.writes;
  if (took > times.worstWriteMs) times.worstWriteMs = took;
  return ok;
}

void timedSleep(std::uint32_t ms) {
  {
    std::lock_guard<std::mutex> guard(timesLock);
    ++times.sleeps;
    times.sleptMs += ms;
  }
  kNativePlatform.sleepMs(ms);
}

Platform makeTimed() {
  Platform p = kNativePlatform;
  p.readFile = timedRead;
  p.writeFile = timedWrite;
  p.sleepMs = timedSleep;
  return p;
}

// Static storage, so the address passed to setPlatform stays valid for the whole run.
const Platform timedTable = makeTimed();

}  // namespace

void InstallTimedPlatform() {
  // Discards figures left from any earlier run before the table goes live.
  TakeCallTimes();
  setPlatform(&timedTable);
}

void RemoveTimedPlatform() { setPlatform(nullptr); }

CallTimes TakeCallTimes() {
  std::lock_guard<std::mutex> guard(timesLock);
  const CallTimes out = times;
  times = CallTimes{};
  return out;
}

// ---- Resources -----------------------------------------------------------------

std::size_t OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  std::size_t n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // Entries starting with a dot are skipped, and the descriptor opendir holds is taken off the
  // count.
  return n - 1;  // the directory's own descriptor
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

std::size_t ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  // statm reports pages: 3000 resident pages of 4096 bytes give 3000 * 4096 / 1024 = 12000 kB.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace tavro::soak
