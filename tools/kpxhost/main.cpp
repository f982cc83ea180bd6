// kpxhost: loads the TAVRO driver as a SCADA host does and reads, writes and
// polls PLC tags from a terminal.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "driver_library.h"
#include "host.h"
#include "options.h"
#include "output.h"

namespace kpxhost {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitFailed = 2;
constexpr int kExitUsage = 64;
constexpr int kExitInterrupted = 130;

// ---- Ctrl-C ------------------------------------------------------------------

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int) {
  interrupted = 1;
  // A second Ctrl-C ends the program at once.
  std::signal(SIGINT, SIG_DFL);
}

bool isInterrupted() {
  return interrupted != 0;
}

// Sleeps until the deadline or an interrupt, whichever comes first.
void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (!isInterrupted()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(20)));
  }
}

// ---- Results -----------------------------------------------------------------

// Collects the codes of a run into the exit status.
struct Outcome {
  bool refused = false;
  bool failed = false;

  void add(int code) {
    if (code == 1)
      refused = true;
    else if (code != 0)
      failed = true;
  }
  int status() const { return failed ? kExitFailed : refused ? kExitRefused : kExitOk; }
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Local wall-clock time as HH:MM:SS.mmm.
std::string clockTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));
  return buffer;
}

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bit:
      return "a bit (0 or 1)";
    case ValueKind::Byte:
      return "a byte (0 to 255)";
    default:
      return "a word (0 to 65535)";
  }
}

std::uint32_t maxValue(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bit:
      return 1;
    case ValueKind::Byte:
      return 0xFF;
    default:
      return 0xFFFF;
  }
}

// ---- The run -----------------------------------------------------------------

class Host {
 public:
  explicit Host(const Options& o) : o_(o), out_(o.json, o.hex) {}

  int run() {
    std::optional<int> early = loadDriver();
    if (early) return *early;

    DriverInfo info{};
    const int rc = Channel::getInfo(library_.kpxMain(), info);
    if (rc != 0) {
      std::fprintf(stderr, "kpxhost: GetKpxInfo answered %d\n", rc);
      return kExitFailed;
    }
    if (o_.command == Command::Info) {
      out_.info(info, library_.path());
      return kExitOk;
    }
    // The state block is a few dozen bytes; anything else is not this driver.
    if (info.stateSize == 0 || info.stateSize > 1u << 20) {
      std::fprintf(stderr, "kpxhost: the driver reports an implausible state size (%u bytes)\n",
                   static_cast<unsigned>(info.stateSize));
      return kExitFailed;
    }
    channel_.emplace(library_.kpxMain(), info.stateSize);

    parseTags();
    int status = runCommand();
    const int end = channel_->endKpx();
    if (end != 0) {
      std::fprintf(stderr, "kpxhost: EndKpx answered %d: the port may not have been closed\n", end);
      status = status == kExitInterrupted ? status : kExitFailed;
    }
    return status;
  }

 private:
  std::optional<int> loadDriver() {
    std::string path = o_.driver;
    if (path.empty()) {
      const std::vector<std::string> candidates = DriverLibrary::defaultCandidates();
      for (const std::string& c : candidates) {
        if (std::FILE* f = std::fopen(c.c_str(), "rb")) {
          std::fclose(f);
          path = c;
          break;
        }
      }
      if (path.empty()) {
        std::fprintf(stderr, "kpxhost: the driver library was not found; looked for:\n");
        for (const std::string& c : candidates) std::fprintf(stderr, "  %s\n", c.c_str());
        std::fprintf(stderr, "kpxhost: give its path with --driver PATH\n");
        return kExitFailed;
      }
    }
    std::string why;
    if (!library_.load(path, why)) {
      std::fprintf(stderr, "kpxhost: cannot load the driver '%s': %s\n", path.c_str(), why.c_str());
      return kExitFailed;
    }
    if (library_.setLogSink() != nullptr) {
      library_.setLogSink()(hostSink);
    } else if (o_.quiet) {
      std::fprintf(stderr,
                   "kpxhost: the runtime library offers no log sink; --quiet has no effect\n");
    }
    return std::nullopt;
  }

  void parseTags() {
    for (Tag& tag : o_.tags) Channel::parse(library_.kpxMain(), tag);
    tags_ = o_.tags;
  }

  bool anyAccepted() const {
    for (const Tag& tag : tags_)
      if (tag.parseCode == 0) return true;
    return false;
  }

  // ColdStart with the line settings of the command line. Returns an exit
  // status when the channel cannot be used.
  std::optional<int> start() {
    Vfd vfd{};
    if (o_.port) {
      std::snprintf(vfd.portName, sizeof vfd.portName, "%s", o_.port->c_str());
      vfd.ComOn = 1;
    }
    vfd.timeout = o_.timeout;
    vfd.portParams = o_.params;
    bool portFailed = false;
    const int rc = channel_->coldStart(vfd, o_.device, portFailed);
    if (rc != 0) {
      std::fprintf(stderr, "kpxhost: ColdStart answered %d\n", rc);
      return kExitFailed;
    }
    if (portFailed) {
      std::fprintf(stderr,
                   "kpxhost: cannot open the port '%s' (missing, busy, not permitted or not a "
                   "serial line)\n",
                   o_.port->c_str());
      return kExitFailed;
    }
    if (!o_.port)
      std::fprintf(
          stderr,
          "kpxhost: no --port given: the channel has no port and refuses reads and writes\n");
    return std::nullopt;
  }

  int runCommand() {
    if (o_.command == Command::WarmStart) {
      if (auto early = start()) return *early;
      const int rc = channel_->warmStart(static_cast<std::uint8_t>(o_.station));
      out_.warmStartResult(o_.station, rc);
      Outcome outcome;
      outcome.add(rc);
      return outcome.status();
    }
    if (anyAccepted()) {
      if (auto early = start()) return *early;
    }
    switch (o_.command) {
      case Command::Read:
        return readTags();
      case Command::ReadBlock:
        return readBlock();
      case Command::Write:
        return writeTags();
      case Command::Poll:
        return poll();
      default:
        return kExitUsage;
    }
  }

  // Reports the tags left undone after a Ctrl-C.
  int interruptedStatus(std::size_t remaining) const {
    std::fprintf(stderr, "kpxhost: interrupted; %zu tag(s) not done\n", remaining);
    return kExitInterrupted;
  }

  int readTags() {
    Outcome outcome;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (isInterrupted()) return interruptedStatus(tags_.size() - i);
      const Tag& tag = tags_[i];
      std::uint16_t value = 0;
      const int rc = tag.parseCode != 0 ? tag.parseCode : channel_->readSingle(tag, value);
      out_.readResult(tag.text, tag.kind(), value, rc);
      outcome.add(rc);
    }
    return outcome.status();
  }

  int readBlock() {
    const Tag& tag = tags_.front();
    std::vector<std::uint16_t> values;
    int rc = tag.parseCode;
    if (rc == 0) {
      if (isInterrupted()) return interruptedStatus(1);
      rc = channel_->readBlock(tag, values);
    } else {
      values.assign(static_cast<std::size_t>(tag.blockSize), 0);
    }
    out_.blockResult(tag.text, tag.address.memType == 'B' ? ValueKind::Byte : ValueKind::Word,
                     values, rc);
    Outcome outcome;
    outcome.add(rc);
    return outcome.status();
  }

  int writeTags() {
    Outcome outcome;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (isInterrupted()) return interruptedStatus(tags_.size() - i);
      const Tag& tag = tags_[i];
      int rc = tag.parseCode;
      if (rc == 0 && tag.writeValue > maxValue(tag.kind())) {
        std::fprintf(stderr, "kpxhost: %s: the value %u does not fit %s\n", tag.text.c_str(),
                     static_cast<unsigned>(tag.writeValue), kindName(tag.kind()));
        rc = 1;
      } else if (rc == 0) {
        rc = channel_->writeSingle(tag);
      }
      out_.writeResult(tag.text, tag.kind(), tag.writeValue, rc);
      outcome.add(rc);
    }
    return outcome.status();
  }

  int poll() {
    using namespace std::chrono;
    Outcome outcome;
    std::vector<const Tag*> polled;
    for (const Tag& tag : tags_) {
      if (tag.parseCode == 0) {
        polled.push_back(&tag);
      } else {
        out_.readResult(tag.text, tag.kind(), 0, tag.parseCode);
        outcome.add(tag.parseCode);
      }
    }
    if (polled.empty()) return outcome.status();

    PollStats stats;
    const auto interval = milliseconds(o_.intervalMs);
    auto next = steady_clock::now();
    while (!isInterrupted() && (o_.cycles == 0 || stats.cycles < o_.cycles)) {
      const std::uint64_t cycle = ++stats.cycles;
      next += interval;
      for (const Tag* tag : polled) {
        const auto begin = steady_clock::now();
        const std::string time = clockTime();
        std::uint16_t value = 0;
        const int rc = channel_->readSingle(*tag, value);
        const double took = millisecondsSince(begin);
        stats.add(rc, took);
        outcome.add(rc);
        out_.pollResult(cycle, time, tag->text, tag->kind(), value, rc, took);
        if (isInterrupted()) break;
      }
      if (o_.cycles != 0 && stats.cycles >= o_.cycles) break;
      // A cycle that overran its interval is followed at once by the next.
      const auto now = steady_clock::now();
      if (next < now) next = now;
      sleepUntil(next);
    }
    if (isInterrupted()) std::fprintf(stderr, "kpxhost: interrupted\n");
    out_.pollSummary(stats);
    return outcome.status();
  }

  Options o_;
  Printer out_;
  DriverLibrary library_;
  std::optional<Channel> channel_;
  std::vector<Tag> tags_;
};

}  // namespace
}  // namespace kpxhost

int main(int argc, char** argv) {
  using namespace kpxhost;
#if defined(_WIN32)
  // The banner's box characters are printed as UTF-8.
  SetConsoleOutputCP(CP_UTF8);
#endif
  Options options;
  const int parsed = parseCommandLine(argc, argv, options);
  if (parsed >= 0) return parsed;
  setQuiet(options.quiet);
  std::signal(SIGINT, onInterrupt);
  Host host(options);
  return host.run();
}
