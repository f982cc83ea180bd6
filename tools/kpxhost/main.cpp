// kpxhost: loads the TAVRO driver as a SCADA host does and reads, writes and
// polls PLC tags from a terminal.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "options.h"
#include "output.h"
#include "tools/hostlib/channel.h"
#include "tools/hostlib/driver.h"
#include "tools/hostlib/poller.h"
#include "tools/hostlib/port.h"
#include "tools/hostlib/trace.h"

namespace kpxhost {
namespace {

// Exit statuses as the footer lists them: 0 all done, 1 something refused, 2 something failed.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitFailed = 2;

// ---- Signals ------------------------------------------------------------------

// The number of the signal that asked kpxhost to stop: the current
// transaction ends, a poll prints its summary, the port is released. A
// second signal ends the program at once.
volatile std::sig_atomic_t stopSignal = 0;

// Stores the signal and restores its default action, so a second signal of the same kind ends the
// process at once. The note uses write rather than stdio, which may not be called from a signal
// handler; sizeof minus one leaves out the terminating null.
extern "C" void onStopSignal(int signo) {
  stopSignal = signo;
  std::signal(signo, SIG_DFL);
#if !defined(_WIN32)
  // The transaction under way may take its attempts' timeouts to end.
  static const char kNote[] =
      "kpxhost: stopping after the current transaction; a second signal ends at once\n";
  const ssize_t ignored = write(STDERR_FILENO, kNote, sizeof kNote - 1);
  (void)ignored;
#endif
}

// The handlers are installed only after parsing, so a Ctrl-C during the argument checks ends the
// program at once.
void catchStopSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
#ifdef SIGHUP
  std::signal(SIGHUP, onStopSignal);
#endif
}

bool stopRequested() {
  return stopSignal != 0;
}

// Used for the poll's "interrupted by" note; any other number gives "a signal".
const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
      return "SIGHUP";
#endif
    default:
      return "a signal";
  }
}

// Sleeps until the deadline or a stop signal, whichever comes first.
void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  // Sleeping in slices of at most 20 ms lets a stop signal end the wait within about that time
  // instead of at the deadline.
  while (!stopRequested()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(20)));
  }
}

// The printer uses this for the auto log format: time on a terminal, plain otherwise.
bool stderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

// ---- Results -----------------------------------------------------------------

// Collects the codes of a run into the exit status.
struct Outcome {
  bool refused = false;
  bool failed = false;

  // Code 1 marks a refusal and any other nonzero code a failure, and a failure wins. Codes 0, 1
  // and 3 give status 2; codes 0 and 1 give status 1.
  void add(int code) {
    if (code == 1)
      refused = true;
    else if (code != 0)
      failed = true;
  }
  int status() const { return failed ? kExitFailed : refused ? kExitRefused : kExitOk; }
};

// Searches the text of every message the call produced for the given substring.
bool mentions(const hostlib::CallResult& r, const char* part) {
  for (const hostlib::Message& m : r.messages)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

// ---- The run -----------------------------------------------------------------

class Host {
 public:
  // o_ is declared before out_, so it is initialised first and out_ can be built from it.
  explicit Host(const Options& o) : o_(o), out_(o_, stderrIsTerminal()) {}

  int run() {
    // Set before the driver loads, so messages arriving outside the channel's handlers still reach
    // the printer.
    hostlib::setFallbackHandler([this](const hostlib::Message& m) { out_.message(m); });
    if (std::optional<int> early = loadDriver()) return *early;
    // info needs only the loaded driver: no channel and no port.
    if (o_.command == Command::Info) {
      DriverInfo info{};
      const int rc = driver_.info(info);
      if (rc != 0) {
        out_.note("GetKpxInfo answered " + std::to_string(rc));
        return kExitFailed;
      }
      out_.info(info, driver_.path());
      return kExitOk;
    }

    channel_.emplace(driver_, config());
    channel_->setMessageHandler([this](const hostlib::Message& m) { show(m); });
    channel_->setNoteHandler([this](const std::string& text) { out_.note(text); });
    prepareTags();
    int status = runCommand();
    // EndKpx is sent whenever the channel was started, even after a signal or a failed command. If
    // EndKpx fails, the status becomes 2, but a signal status of 128 or more is kept.
    if (channel_->started()) {
      const int end = channel_->end();
      // Frames the trace decoder still holds from EndKpx are printed before any note about it.
      flushTrace();
      if (end != 0) {
        out_.note("EndKpx answered " + std::to_string(end) + ": the port may not have been closed");
        if (status < 128) status = kExitFailed;
      }
    }
    return status;
  }

 private:
  hostlib::ChannelConfig config() const {
    hostlib::ChannelConfig c;
    c.port = o_.port.value_or("");
    c.params = o_.params;
    c.timeout = o_.timeout;
    c.device = o_.device;
    c.init = o_.init;
    c.wordOrder = o_.wordOrder;
    return c;
  }

  std::optional<int> loadDriver() {
    // The path comes from --driver, then KPXHOST_DRIVER, then the first existing default
    // candidate; an empty environment value counts as not given.
    std::string path = o_.driver;
    const char* fromEnvironment = std::getenv("KPXHOST_DRIVER");
    if (path.empty() && fromEnvironment != nullptr) path = fromEnvironment;
    if (path.empty()) {
      const std::vector<std::string> candidates = hostlib::Driver::defaultCandidates();
      path = hostlib::Driver::firstExisting(candidates);
      if (path.empty()) {
        std::fprintf(stderr, "kpxhost: the driver library was not found; looked for:\n");
        for (const std::string& c : candidates) std::fprintf(stderr, "  %s\n", c.c_str());
        std::fprintf(stderr, "kpxhost: give its path with --driver PATH or KPXHOST_DRIVER\n");
        return kExitFailed;
      }
    }
    std::string why;
    if (!driver_.load(path, why)) {
      std::fprintf(stderr, "kpxhost: cannot load the driver '%s': %s\n", path.c_str(), why.c_str());
      return kExitFailed;
    }
    // --quiet acts through the runtime's log sink, so without a sink it can hide nothing.
    if (!driver_.routesMessages() && o_.quiet)
      out_.note("the runtime library offers no log sink; --quiet has no effect");
    return std::nullopt;
  }

  // A message of the channel's calls: a frame of the trace, or a message.
  void show(const hostlib::Message& m) {
    std::vector<hostlib::TraceFrame> frames;
    // With --trace, the decoder may take a message as frame data; a message it does not take is
    // printed as an ordinary message.
    if (o_.init.trace && decoder_.take(m, frames)) {
      for (const hostlib::TraceFrame& f : frames) out_.frame(f);
      return;
    }
    out_.message(m);
  }

  void flushTrace() {
    std::vector<hostlib::TraceFrame> frames;
    decoder_.flush(frames);
    for (const hostlib::TraceFrame& f : frames) out_.frame(f);
  }

  // The driver's parsers; their refusals are always shown.
  void prepareTags() {
    // The parsers work on a copy, so their results stay in tags_ and o_.tags is left as given. A
    // block tag is parsed together with the command's COUNT.
    tags_ = o_.tags;
    for (hostlib::Tag& tag : tags_) {
      std::vector<hostlib::Message> refusal;
      if (o_.command == Command::ReadBlock)
        channel_->prepareBlock(tag, o_.blockCount, &refusal);
      else
        channel_->prepare(tag, &refusal);
      for (const hostlib::Message& m : refusal) out_.message(m, true);
    }
  }

  bool anyAccepted() const {
    for (const hostlib::Tag& tag : tags_)
      if (tag.parseCode == 0) return true;
    return false;
  }

  // Why the port cannot be used, told as one line and a hint.
  void reportPort(const hostlib::PortCheck& check) const {
    out_.note("cannot open the port '" + *o_.port + "': " + check.detail);
    if (!check.hint.empty()) out_.note("hint: " + check.hint);
  }

  // ColdStart with the line settings of the command line. Returns an exit
  // status when the channel cannot be used.
  std::optional<int> start() {
    std::string error;
#if !defined(_WIN32)
    // Looked at before the channel starts: the driver's own report of a port
    // that does not open cannot say why.
    hostlib::ResolvedPort resolved;
    // A name that does not resolve skips this check and is left to the channel's own start.
    if (hostlib::resolvePort(*o_.port, resolved, error)) {
      const hostlib::PortCheck check = hostlib::checkPort(resolved);
      if (check.problem != hostlib::PortProblem::kNone) {
        reportPort(check);
        return kExitFailed;
      }
    }
#endif
    const int rc = channel_->start(error);
    // An error text means the channel could not be started at all; it is reported in place of any
    // ColdStart code.
    if (!error.empty()) {
      out_.note(error);
      return kExitFailed;
    }
    if (rc != 0) {
      out_.note("ColdStart answered " + std::to_string(rc));
      return kExitFailed;
    }
    // ColdStart can answer 0 while the port stays closed; the port check then runs afterwards to
    // add a reason and a hint when it finds one.
    if (!channel_->portOpen()) {
      out_.note("cannot open the port '" + channel_->port().driverName +
                "' (missing, busy, not permitted or not a serial line)");
      const hostlib::PortCheck check = hostlib::checkPort(channel_->port());
      if (check.problem != hostlib::PortProblem::kNone) reportPort(check);
      return kExitFailed;
    }
    return std::nullopt;
  }

  int runCommand() {
    const bool needsTags = o_.command == Command::Read || o_.command == Command::ReadBlock ||
                           o_.command == Command::Write || o_.command == Command::Poll;
    // Nothing to do on the line when the driver refused every tag.
    if (!needsTags || anyAccepted()) {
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
      case Command::WarmStart:
        return warmStart();
      case Command::Scan:
        return scan();
      default:
        return kExitFailed;
    }
  }

  // The status of a run that a signal cut short.
  int stoppedStatus(std::size_t remaining, const char* what) const {
    // For example, SIGINT (2) gives 130, the status the footer gives for Ctrl-C.
    out_.note("interrupted; " + std::to_string(remaining) + " " + what + " not done");
    return 128 + stopSignal;
  }

  int readTags() {
    Outcome outcome;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      // The signal is checked before each tag, so the tag under way finishes and the rest are
      // counted as not done.
      if (stopRequested()) return stoppedStatus(tags_.size() - i, "tag(s)");
      std::uint32_t bits = 0;
      const hostlib::CallResult r = channel_->read(tags_[i], bits);
      flushTrace();
      out_.readResult(tags_[i], bits, r);
      outcome.add(r.code);
    }
    return outcome.status();
  }

  int readBlock() {
    // read-block always carries exactly one tag, added by parseCommandLine.
    const hostlib::Tag& tag = tags_.front();
    if (stopRequested()) return stoppedStatus(1, "tag(s)");
    std::vector<std::uint16_t> values;
    const hostlib::CallResult r = channel_->readBlock(tag, o_.blockCount, values);
    flushTrace();
    out_.blockResult(tag, o_.blockCount, values, r);
    Outcome outcome;
    outcome.add(r.code);
    return outcome.status();
  }

  int writeTags() {
    Outcome outcome;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (stopRequested()) return stoppedStatus(tags_.size() - i, "tag(s)");
      // o_.values and o_.valueTexts were filled in step with the tags, so index i gives this tag's
      // value.
      const hostlib::CallResult r = channel_->write(tags_[i], o_.values[i]);
      flushTrace();
      out_.writeResult(tags_[i], o_.values[i], o_.valueTexts[i], r);
      outcome.add(r.code);
    }
    return outcome.status();
  }

  int warmStart() {
    const hostlib::CallResult r = channel_->warmStart(static_cast<int>(o_.station));
    flushTrace();
    out_.warmStartResult(o_.station, r);
    Outcome outcome;
    outcome.add(r.code);
    return outcome.status();
  }

  int scan() {
    std::vector<int> answering;
    for (std::size_t i = 0; i < o_.stations.size(); ++i) {
      if (stopRequested()) return stoppedStatus(o_.stations.size() - i, "station(s)");
      const int station = o_.stations[i];
      // The scan asks each station with WarmStart, so every station it asks is reset.
      const hostlib::CallResult r = channel_->warmStart(station);
      flushTrace();
      // A station that answered the reset without confirming it is there.
      const bool answers = r.code == 0 || mentions(r, "Reset not executed");
      if (answers) answering.push_back(station);
      out_.scanResult(station, answers, r);
    }
    out_.scanSummary(answering, o_.stations.size());
    // The status is 2 when no station answered and 0 when any did, whatever the other codes were.
    return answering.empty() ? kExitFailed : kExitOk;
  }

  int poll() {
    using namespace std::chrono;
    Outcome outcome;
    std::vector<hostlib::Tag> polled;
    // Refused tags are reported once, with the parser's code and reason, and counted into the
    // status, then left out of every cycle.
    for (const hostlib::Tag& tag : tags_) {
      if (tag.parseCode == 0) {
        polled.push_back(tag);
      } else {
        hostlib::CallResult refused;
        refused.code = tag.parseCode;
        refused.reason = tag.parseReason;
        out_.readResult(tag, 0, refused);
        outcome.add(tag.parseCode);
      }
    }
    if (polled.empty()) return outcome.status();

    hostlib::Poller poller(*channel_, polled);
    const auto interval = milliseconds(o_.intervalMs);
    bool warned = false;
    // next advances by the interval from the previous deadline, not from the end of the cycle, so
    // cycles start at a fixed rate: with 1000 ms, a 300 ms cycle is followed by a 700 ms sleep.
    auto next = steady_clock::now();
    while (!stopRequested() && (o_.cycles == 0 || poller.cycles() < o_.cycles)) {
      const auto began = steady_clock::now();
      next += interval;
      // The number is taken before the cycle, so every entry of that cycle is shown with the same
      // number.
      const std::uint64_t cycle = poller.cycles() + 1;
      // stopRequested is handed to the poller so that a signal can end a cycle between tags.
      poller.cycle(stopRequested, [&](const hostlib::PollEntry& e) {
        flushTrace();
        outcome.add(e.result.code);
        if (!o_.onChange || e.changed) out_.pollResult(cycle, e.time, e);
      });
      // Leaving here after the last cycle avoids a needless sleep before the summary.
      if (stopRequested() || (o_.cycles != 0 && poller.cycles() >= o_.cycles)) break;
      // A cycle that overran its interval is followed at once by the next.
      const auto now = steady_clock::now();
      if (next < now) {
        if (!warned && o_.intervalMs > 0) {
          out_.note("warning: cycle " + std::to_string(cycle) + " took " +
                    std::to_string(duration_cast<milliseconds>(now - began).count()) +
                    " ms, longer than the interval of " + std::to_string(o_.intervalMs) +
                    " ms; cycles that overrun are followed at once by the next");
          warned = true;
        }
        // With a 1000 ms interval and a 1300 ms cycle, next lies behind now, so it is reset and
        // the following cycle starts at once. The warning is given only once, and never for an
        // interval of 0.
        next = now;
      }
      sleepUntil(next);
    }
    if (stopRequested()) out_.note(std::string("interrupted by ") + signalName(stopSignal));
    out_.pollSummary(poller.cycles(), channel_->statistics(), polled);
    return outcome.status();
  }

  Options o_;
  Printer out_;
  hostlib::Driver driver_;
  std::optional<hostlib::Channel> channel_;
  std::vector<hostlib::Tag> tags_;
  hostlib::TraceDecoder decoder_;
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
  // A result of 0 or more (help, version or usage error) is the exit status; kGoOn, which is -1,
  // goes on to the run.
  if (parsed >= 0) return parsed;
  catchStopSignals();
  Host host(options);
  return host.run();
}
