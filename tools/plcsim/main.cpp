// plcsim: simulates PLC stations 1..15 on a pseudo-terminal or a serial port.
//
// The executable owns the line: options, the pty or serial device, timing of
// the replies (turnaround, pacing at the line's byte rate, per-byte delays),
// the trace and signals. What to answer is decided by the core (sim_core.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "line.h"
#include "sim_core.h"
#include "trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// The values follow the sysexits convention: EX_USAGE, EX_UNAVAILABLE and EX_IOERR.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;        // bad command line
constexpr int kExitUnavailable = 69;  // the line could not be opened
constexpr int kExitIoError = 74;      // the line failed while running

// A reply that does not drain within this time (nobody reads the pty) is dropped.
constexpr std::chrono::seconds kStuckLimit{2};
// Pause after a pty hangup before looking at the line again.
constexpr std::chrono::milliseconds kHangupPause{50};

// Self-pipe: OnSignal writes the signal number into [1], and Run polls [0] next to the line, so a
// signal wakes ppoll at once.
int g_signalPipe[2] = {-1, -1};

// Touches only write and errno, both usable in a signal handler; errno is restored because the
// interrupted code may be about to read it.
void OnSignal(int signo) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &b, 1);
  errno = saved;
}

bool InstallSignals(std::string& error) {
  // Both ends are non-blocking, so the handler never blocks on a full pipe.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  // With SIGPIPE ignored, a failing write returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Local time with microseconds, e.g. 14:03:07.000250; the microseconds are the remainder of the
// same now, so they agree with the seconds.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros.count()));
  return buf;
}

class Trace {
 public:
  // stderr is never closed; only a file opened by Open is.
  ~Trace() {
    if (file_ != nullptr && file_ != stderr) std::fclose(file_);
  }
  // A trace file takes precedence over --trace; with neither, file_ stays null and every Line call
  // does nothing.
  bool Open(bool enabled, const std::string& path, std::string& error) {
    if (!path.empty()) {
      file_ = std::fopen(path.c_str(), "w");
      if (file_ == nullptr) {
        error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
      }
      // Line buffering writes each trace line as it is made, so the file stays current while the
      // simulator runs.
      std::setvbuf(file_, nullptr, _IOLBF, 0);
    } else if (enabled) {
      file_ = stderr;
    }
    return true;
  }
  bool on() const { return file_ != nullptr; }
  // Used to copy the summary into a trace file; when tracing goes to stderr, the summary is
  // already there.
  bool toFile() const { return file_ != nullptr && file_ != stderr; }
  void Line(const std::string& direction, const std::string& text) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "%s %s %s\n", Timestamp().c_str(), direction.c_str(), text.c_str());
  }

 private:
  std::FILE* file_ = nullptr;
};

// ---- Options ---------------------------------------------------------------------------

struct Options {
  bool pty = false;
  std::string port;
  std::string link;
  plcsim::LineSettings line;
  std::string parity = "none";
  plcsim::SimOptions sim;  // stations, presets, replies, faults
  std::uint64_t seed = 0;
  // When false, main replaces seed with a random value; the seed is traced either way, so a run
  // can be repeated with --seed.
  bool seedGiven = false;
  bool pace = false;
  unsigned frameTimeoutMs = 500;
  bool trace = false;
  std::string traceFile;
};

// ---- The line loop -----------------------------------------------------------------------

struct TxJob {
  std::vector<std::uint8_t> bytes;
  // due[i] is the earliest time byte i may be written; the times ascend within a job.
  std::vector<Clock::time_point> due;  // when each byte may go out
  // Index of the first byte not yet written.
  std::size_t sent = 0;
  std::string trace;
  // Set at the first write the line refuses and cleared by any write that succeeds; after
  // kStuckLimit the job is dropped.
  std::optional<Clock::time_point> blockedSince;  // the line refused bytes since then
};

class Server {
 public:
  Server(plcsim::Simulator& sim, plcsim::Line& line, Trace& trace, const Options& o)
      : sim_(sim), line_(line), trace_(trace), opts_(o) {
    // Time of one byte in whole nanoseconds: at 9600 8N1, 1e9 * 10 / 9600 = 1041666 ns. Without
    // --pace it stays zero, so bytes wait only for turnaround and byte delay.
    if (o.pace) {
      byteTime_ =
          std::chrono::nanoseconds(1'000'000'000ll * plcsim::BitsPerByte(o.line) / o.line.baud);
    }
  }

  // Runs until a signal arrives; returns the exit code.
  int Run() {
    std::vector<std::uint8_t> buf(512);
    std::vector<plcsim::Outcome> outcomes;
    lastInput_ = Clock::now();
    while (true) {
      // Writes what is due first, so the wake time below looks at the byte that is still waiting.
      if (!SendDue()) return kExitIoError;
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake;
      bool wantOut = false;
      if (!jobs_.empty()) {
        const TxJob& j = jobs_.front();
        // A refused job waits for POLLOUT or its stuck limit; otherwise the loop wakes when the
        // job's next byte is due.
        if (j.blockedSince) {
          wantOut = true;
          wake = *j.blockedSince + kStuckLimit;
        } else {
          // sent is below bytes.size() here: SendDue pops finished jobs, and Handle never
          // schedules an empty reply.
          wake = j.due[j.sent];
        }
      }
      // A partial request is pending, so the loop wakes when frame-timeout ms have passed since
      // the last byte read.
      if (sim_.Busy()) {
        Clock::time_point idle = lastInput_ + std::chrono::milliseconds(opts_.frameTimeoutMs);
        if (!wake || idle < *wake) wake = idle;
      }
      // The line is not polled during a hangup pause, so the pause's end must be a wake time.
      if (pausedUntil_ && (!wake || *pausedUntil_ < *wake)) wake = *pausedUntil_;

      pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {line_.fd(), 0, 0}};
      // While paused, only the signal pipe is polled, so the line is left alone until kHangupPause
      // has passed.
      bool paused = pausedUntil_ && now < *pausedUntil_;
      if (!paused) fds[1].events = static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0));
      timespec ts{};
      timespec* timeout = nullptr;
      if (wake) {
        // An overdue wake becomes a zero timeout; with no wake at all, ppoll waits until the
        // signal pipe or the line is ready.
        auto left = std::max(std::chrono::nanoseconds(0), *wake - now);
        ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        timeout = &ts;
      }
      int rc = ppoll(fds, paused ? 1 : 2, timeout, nullptr);
      // EINTR is not an error: the loop simply starts over.
      if (rc < 0 && errno != EINTR) {
        std::fprintf(stderr, "plcsim: poll: %s\n", std::strerror(errno));
        return kExitIoError;
      }
      // The first signal ends the loop; replies still queued in jobs_ are not sent.
      if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
        unsigned char signo = 0;
        [[maybe_unused]] ssize_t n = read(g_signalPipe[0], &signo, 1);
        trace_.Line("--", std::string("stopping on signal ") + strsignal(signo));
        return kExitOk;
      }
      // Checked against a fresh time, because ppoll may have slept past the end of the pause.
      if (pausedUntil_ && Clock::now() >= *pausedUntil_) pausedUntil_.reset();
      // POLLHUP and POLLERR also go to ReadLine, which tells a hangup from an empty read.
      if (!paused && rc > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!ReadLine(buf, outcomes, fds[1].revents)) return kExitIoError;
      }
      // Frame timeout: the simulator's Flush fills outcomes, which are traced and scheduled
      // through Handle like those from Feed.
      if (sim_.Busy() &&
          Clock::now() - lastInput_ >= std::chrono::milliseconds(opts_.frameTimeoutMs)) {
        outcomes.clear();
        sim_.Flush(outcomes);
        Handle(outcomes);
      }
    }
  }

  std::uint64_t dropped() const { return dropped_; }

 private:
  // Reads what the line has; false on a fatal error. revents: what poll
  // reported for the line.
  bool ReadLine(std::vector<std::uint8_t>& buf, std::vector<plcsim::Outcome>& outcomes,
                short revents) {
    while (true) {
      // Reads up to 512 bytes at a time until the line is empty and feeds each chunk at once, so
      // replies are scheduled in arrival order.
      ssize_t n = read(line_.fd(), buf.data(), buf.size());
      if (n > 0) {
        lastInput_ = Clock::now();
        outcomes.clear();
        sim_.Feed(std::span(buf.data(), static_cast<std::size_t>(n)), outcomes);
        Handle(outcomes);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The master and the serial device are non-blocking, so EAGAIN means everything waiting has
      // been read.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // A terminal in raw mode with VMIN = VTIME = 0 reads 0 when nothing is
      // there: that is the end of what came in. The line has hung up only
      // when poll says so or the read fails with EIO.
      const bool hangup =
          (n < 0 && errno == EIO) || (n == 0 && (revents & (POLLHUP | POLLERR)) != 0);
      if (n == 0 && !hangup) return true;
      if (hangup && line_.isPty()) {
        // The slave side hung up; keep the pty usable for the next client.
        trace_.Line("--", "pty hangup, keeping " + line_.path() + " open");
        line_.Revive();
        // Run does not poll or read the line until this time.
        pausedUntil_ = Clock::now() + kHangupPause;
        return true;
      }
      // On a serial device a hangup ends the run with kExitIoError.
      if (hangup) {
        std::fprintf(stderr, "plcsim: %s hung up\n", line_.path().c_str());
        return false;
      }
      std::fprintf(stderr, "plcsim: read %s: %s\n", line_.path().c_str(), std::strerror(errno));
      return false;
    }
  }

  // Each outcome's request is traced. An outcome without a reply stops there; a reply without
  // bytes is traced as sent without touching the line; the rest are scheduled.
  void Handle(const std::vector<plcsim::Outcome>& outcomes) {
    for (const plcsim::Outcome& o : outcomes) {
      if (trace_.on()) trace_.Line("RX", plcsim::DescribeRequest(o.frame));
      if (!o.reply) continue;
      const plcsim::Reply& r = *o.reply;
      // The description is built only when tracing, because otherwise it would be thrown away.
      std::string text = trace_.on() ? plcsim::DescribeReply(r, o.frame.station) : std::string();
      if (r.bytes.empty()) {
        trace_.Line("TX", text);
        continue;
      }
      Schedule(r, std::move(text));
    }
  }

  // Byte i is due at start + i * byteTime_ + (i + 1) * byteDelayMs. Example: 5 bytes, no
  // turnaround or delay, --pace at 9600 8N1, gives due times 0, 1.04, 2.08, 3.13 and 4.17 ms after
  // now, and the line is free at 5.21 ms.
  void Schedule(const plcsim::Reply& r, std::string text) {
    TxJob job;
    job.bytes = r.bytes;
    job.trace = std::move(text);
    Clock::time_point start = Clock::now() + std::chrono::milliseconds(r.turnaroundMs);
    // Replies never overlap: each one starts no earlier than the end of the one scheduled before
    // it, whatever its turnaround.
    if (start < lineFreeAt_) start = lineFreeAt_;
    const auto delay = std::chrono::milliseconds(r.byteDelayMs);
    Clock::time_point t = start;
    for (std::size_t i = 0; i < job.bytes.size(); ++i) {
      if (i != 0) t += byteTime_;
      t += delay;
      job.due.push_back(t);
    }
    // Adds the last byte's own transmission time, so the next reply starts after that byte has
    // left the line.
    lineFreeAt_ = t + byteTime_;
    jobs_.push_back(std::move(job));
  }

  // Writes every byte that is due; false on a fatal error.
  bool SendDue() {
    // Jobs go out strictly in order; a later job never starts while an earlier one is unfinished.
    while (!jobs_.empty()) {
      TxJob& j = jobs_.front();
      const Clock::time_point now = Clock::now();
      std::size_t end = j.sent;
      while (end < j.bytes.size() && j.due[end] <= now) ++end;
      if (end == j.sent) return true;
      // write may take fewer bytes than offered; sent advances by what it took, and the rest is
      // tried on the next pass.
      ssize_t n = write(line_.fd(), j.bytes.data() + j.sent, end - j.sent);
      if (n < 0) {
        if (errno == EINTR) continue;
        // On a pty, EIO is treated like a full buffer, so the reply waits up to kStuckLimit for
        // the line to take it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || (line_.isPty() && errno == EIO)) {
          if (!j.blockedSince) j.blockedSince = now;
          // Blocked for less than kStuckLimit, so return and let Run wait for POLLOUT.
          if (now - *j.blockedSince < kStuckLimit) return true;
          // Once the limit has passed, the job is dropped, counted for the summary, and the next
          // job is tried.
          trace_.Line("TX", "dropped, the line does not drain: " + j.trace);
          ++dropped_;
          jobs_.pop_front();
          continue;
        }
        std::fprintf(stderr, "plcsim: write %s: %s\n", line_.path().c_str(), std::strerror(errno));
        return false;
      }
      j.blockedSince.reset();
      j.sent += static_cast<std::size_t>(n);
      if (j.sent == j.bytes.size()) {
        trace_.Line("TX", j.trace);
        jobs_.pop_front();
      }
    }
    return true;
  }

  plcsim::Simulator& sim_;
  plcsim::Line& line_;
  Trace& trace_;
  const Options& opts_;
  std::chrono::nanoseconds byteTime_{0};
  std::deque<TxJob> jobs_;
  // End of the last scheduled reply; Schedule starts new replies no earlier than this.
  Clock::time_point lineFreeAt_{};
  // Time of the last byte read; the frame timeout counts from here.
  Clock::time_point lastInput_{};
  // Set after a pty hangup; while it lies in the future, Run does not poll the line.
  std::optional<Clock::time_point> pausedUntil_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "plcsim: simulates PLC stations 1..15 of the station-link protocol on a pseudo-terminal "
      "or a serial port, with reproducible fault injection."};
  app.set_version_flag("--version", "plcsim " PLCSIM_VERSION);
  app.get_formatter()->column_width(38);
  app.footer(
      "Faults (one at most per request; a fault that cannot apply to a reply is traced and not "
      "injected):\n"
      "  silence    no answer; the request is not executed\n"
      "  short      the reply is cut after 1..n-1 bytes\n"
      "  garble     one bit of one byte of the reply is flipped\n"
      "  stx        the reply starts with 0x03 instead of STX\n"
      "  marker     the reply marker 0x80 becomes 0x00\n"
      "  index      byte 3 carries another valid index\n"
      "  plc-error  an error reply with a --plc-error-code; not executed; 0xC1 also un-resets\n"
      "             the station\n"
      "  stuffing   0x02 followed by a non-zero byte in the data part (read and write replies)\n"
      "  delay      --byte-delay ms before every byte of the reply\n"
      "Per station: --reply-checksum, --fault, --force, --fault-on, --plc-error-code,\n"
      "--byte-delay and --turnaround take a station list in front of their value, as for\n"
      "--stations: 3:VALUE, 2,5:VALUE, 1-4:VALUE. The value then holds for those stations\n"
      "only, in place of the option's value for the line; the other stations keep the line's.\n"
      "A station's own --force counts that station's requests; the line's counts the requests\n"
      "of the stations without one. Station 3 silent (resets included) and station 2 slow\n"
      "among live stations:\n"
      "  plcsim --fault 3:silence=1 --fault-on 3:all --turnaround 2:200\n"
      "--port also serves one end of a null-modem pair of pseudo-terminals, as made by\n"
      "'socat -d -d pty,raw,echo=0 pty,raw,echo=0'; the driver opens the other end.\n"
      "On start plcsim prints 'PTY <slave path>' (or 'PORT <device>') on stdout; on exit a\n"
      "summary on stderr. Exit codes: 0 stopped by SIGINT/SIGTERM/SIGHUP, 64 bad command line,\n"
      "69 line cannot be opened, 74 line failed while running.");

  auto* ptyOpt = app.add_flag(
      "--pty", o.pty, "Serve on a new pseudo-terminal and print 'PTY <slave path>' (default)");
  auto* portOpt = app.add_option(
      "--port", o.port, "Serve on this serial device instead (or one end of a socat pair)");
  // A pty is used whenever --port is empty, whether or not --pty was given.
  ptyOpt->excludes(portOpt);
  auto* linkOpt =
      app.add_option("--link", o.link, "Make this path a symlink to the pty (removed on exit)");
  // --link points at the pty, so it cannot be combined with --port.
  linkOpt->excludes(portOpt);
  app.add_option("--baud", o.line.baud, "Baud rate (default 9600)")
      ->check(CLI::Range(1u, 4000000u));
  app.add_option("--data-bits", o.line.dataBits, "Data bits 5..8 (default 8)")
      ->check(CLI::Range(5, 8));
  app.add_option("--parity", o.parity, "none|odd|even|mark|space (default none)")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
  app.add_option("--stop-bits", o.line.stopBits, "1 or 2 (default 1)")
      ->check(CLI::IsMember({1, 2}));
  app.add_option("--stations", o.sim.stations,
                 "Stations that answer, e.g. 1,2,5 or 1-15 (default all)");
  app.add_option("--set", o.sim.presets,
                 "Preset memory: TAG=VALUE, e.g. 01W0100=0x1234, 01B0010=1,2,3, 01W0100F=1")
      ->allow_extra_args(false);
  app.add_flag("--ack-writes", o.sim.ackWrites, "Answer good writes with the single byte 0x06");
  // The options below take a station list in front of their value
  // ([STATIONS:]VALUE, see the footer); each one is repeatable.
  auto scoped = [&](const std::string& name, std::vector<std::string>& to, const std::string& type,
                    const std::string& help) {
    // expected(1) with TakeAll: each occurrence takes exactly one value, and repeated occurrences
    // add entries in order instead of replacing one another.
    app.add_option(name, to, help)
        ->type_name("[STATIONS:]" + type)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
  };
  scoped("--reply-checksum", o.sim.replyChecksum, "MODE",
         "Last byte of every reply frame: fill (the checksum) or zero, as stations do that "
         "leave it unfilled (default fill)");
  scoped("--fault", o.sim.faults, "NAME=P,...",
         "Fault with a probability per request (names: " + plcsim::FaultNameList() + ")");
  scoped("--force", o.sim.forced, "NAME:N,...",
         "Force a fault on the next N requests (in the order given)");
  scoped("--fault-on", o.sim.faultOn, "KINDS",
         "Requests subject to faults: reset,read,write or all (default read,write)");
  scoped("--plc-error-code", o.sim.plcErrorCodes, "CODE,...",
         "Codes for the plc-error fault, e.g. 0xC1,0xC5 (default 0xC1)");
  scoped("--byte-delay", o.sim.byteDelay, "MS",
         "Delay before each reply byte for the delay fault, ms (default 50)");
  auto* seedOpt = app.add_option(
      "--seed", o.seed, "Seed of the fault generator (default: random, shown in the summary)");
  scoped("--turnaround", o.sim.turnaround, "MS", "Delay before answering, ms (default 0)");
  app.add_flag("--pace", o.pace, "Send replies at the line's byte rate");
  app.add_option("--frame-timeout", o.frameTimeoutMs,
                 "Drop a partial request after this much silence, ms (default 500)")
      ->check(CLI::Range(1u, 3600000u));
  app.add_flag("--trace", o.trace, "Trace every frame on stderr");
  app.add_option("--trace-file", o.traceFile, "Trace every frame into this file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "plcsim: %s\nRun with --help for more information.\n", e.what());
    return kExitUsage;
  }

  static const std::pair<const char*, plcsim::Parity> kParities[] = {
      {"none", plcsim::Parity::kNone},
      {"odd", plcsim::Parity::kOdd},
      {"even", plcsim::Parity::kEven},
      {"mark", plcsim::Parity::kMark},
      {"space", plcsim::Parity::kSpace}};
  // CLI::IsMember has already limited --parity to these five names, so one of them always matches.
  for (const auto& [name, parity] : kParities) {
    if (o.parity == name) o.line.parity = parity;
  }
  o.seedGiven = seedOpt->count() > 0;
  // Two 32-bit draws from random_device form the 64-bit seed.
  if (!o.seedGiven) o.seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();

  plcsim::SimConfig config;
  config.seed = o.seed;
  std::vector<plcsim::Preset> presets;
  std::string error;
  // All text options, presets included, are checked before anything is opened, so a bad value
  // exits with 64 and creates no pty or link.
  if (!plcsim::BuildConfig(o.sim, config, presets, error)) {
    std::fprintf(stderr, "plcsim: %s\n", error.c_str());
    return kExitUsage;
  }

  Trace trace;
  // The trace file is opened before the line, so if it fails no pty or link is left behind.
  if (!trace.Open(o.trace, o.traceFile, error)) {
    std::fprintf(stderr, "plcsim: %s\n", error.c_str());
    return kExitUnavailable;
  }
  if (!InstallSignals(error)) {
    std::fprintf(stderr, "plcsim: %s\n", error.c_str());
    return kExitUnavailable;
  }

  plcsim::Line line;
  bool opened =
      o.port.empty() ? line.OpenPty(o.line, error) : line.OpenSerial(o.port, o.line, error);
  // MakeLink is tried only after a successful open; if it fails, Line's destructor closes the line
  // that was opened.
  if (opened && !o.link.empty()) opened = line.MakeLink(o.link, error);
  if (!opened) {
    std::fprintf(stderr, "plcsim: %s\n", error.c_str());
    return kExitUnavailable;
  }

  plcsim::Simulator sim(config);
  for (const plcsim::Preset& p : presets) (void)sim.ApplyPreset(p);  // checked when parsed

  // Flushed at once, so a program reading stdout through a pipe gets the path while the simulator
  // is already serving.
  std::printf("%s %s\n", line.isPty() ? "PTY" : "PORT", line.path().c_str());
  std::fflush(stdout);
  const std::string own = plcsim::DescribeOwnSettings(config);
  trace.Line("--", "plcsim on " + line.path() + (o.link.empty() ? "" : " (link " + o.link + ")") +
                       ", " + plcsim::DescribeSettings(o.line) + ", stations " + o.sim.stations +
                       ", turnaround " + std::to_string(config.turnaroundMs) +
                       " ms, reply checksum " +
                       (config.replyChecksum == plcsim::ReplyChecksum::kZero ? "zero" : "fill") +
                       (own.empty() ? "" : "; " + own) + ", seed " + std::to_string(o.seed));

  Server server(sim, line, trace, o);
  int rc = server.Run();
  // Closed before the summary, which removes the link and restores a serial device's settings even
  // when the loop failed.
  line.Close();

  std::string summary = sim.Summary();
  if (server.dropped() != 0)
    summary += ", " + std::to_string(server.dropped()) + " replies dropped";
  std::fprintf(stderr, "%s\n", summary.c_str());
  // The summary always goes to stderr; a trace file gets its own copy.
  if (trace.toFile()) trace.Line("--", summary);
  return rc;
}
