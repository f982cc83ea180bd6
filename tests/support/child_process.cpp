/*
 * Runs a program as a child process, with standard output and standard error (unless sent to a
 * file) on close-on-exec pipes read through poll with deadlines. collect is the only reader of
 * those pipes: takeLine and wait drive it, and it appends to out_ and err_ and tests the
 * signalWhen predicate each time output grows. reaped uses a non-blocking waitpid and records the
 * status once; pid_ of -1 marks the child as gone, which signal, stop and the destructor check
 * before killing. run wraps this for a program run to its end.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// A past deadline gives 0, so poll returns at once; waits are capped at 60 s so the count fits an
// int.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Exit status in the shell's convention: 128 + signal when killed by one.
int statusOf(int status) {
  // For example, a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Resetting to -1 makes repeated calls harmless and marks the stream closed for collect and wait.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Options& options)
    : start_(Clock::now()) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int errFile = -1;
  // On failure pid_ stays -1, so running() is false.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  // Standard error gets either a new pipe or errPath, truncated; if that fails the output pipe is
  // closed and no child is started.
  if (options.errPath.empty()
          ? pipe2(errPipe, O_CLOEXEC) != 0
          : (errFile = ::open(options.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              0644)) < 0) {
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return;
  }
  // With errFile in use errPipe[0] stays -1, so errFd_ is -1 and only standard output is polled.
  const int errTarget = errFile >= 0 ? errFile : errPipe[1];

  // Everything the child needs is prepared before fork: it only calls
  // async-signal-safe functions until exec.
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must not change until execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_ = fork();
  // In the child, dup2 leaves fds 1 and 2 open across exec while the close-on-exec pipe ends
  // close.
  if (pid_ == 0) {
    if (cwd && chdir(cwd) != 0) _exit(126);
    dup2(outPipe[1], 1);
    dup2(errTarget, 2);
    ::signal(SIGINT, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops its write ends so the read ends reach end-of-file once the child exits.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(errFile);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pid_ < 0) {
    closeFd(outFd_);
    closeFd(errFd_);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Retried on EINTR so the child is always reaped.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(outFd_);
  closeFd(errFd_);
}

void ChildProcess::signalWhen(std::function<bool(const std::string&)> matches, int signo) {
  signalWhen_ = std::move(matches);
  signalNumber_ = signo;
  // Output already collected is tested at once, so a match that has already happened fires now.
  if (signalWhen_ && !out_.empty() && signalWhen_(out_)) {
    signal(signalNumber_);
    signalWhen_ = nullptr;
  }
}

void ChildProcess::signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

double ChildProcess::seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void ChildProcess::collect(Clock::time_point deadline) {
  if (outFd_ < 0 && errFd_ < 0) return;
  // poll ignores a descriptor of -1, so a closed stream yields no events.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  const int ready = poll(fds, 2, msLeft(deadline));
  if (ready <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    int& fd = i == 0 ? outFd_ : errFd_;
    // One read per ready stream per call; data left over is taken on the next call.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      // The predicate is cleared after firing, so the signal goes only once.
      if (i == 0 && signalWhen_ && signalWhen_(out_)) {
        signal(signalNumber_);
        signalWhen_ = nullptr;
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      closeFd(fd);
    }
  }
}

bool ChildProcess::reaped() {
  if (pid_ <= 0) return status_.has_value();
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = statusOf(status);
    pid_ = -1;
  } else if (r < 0 && errno != EINTR) {
    // The status stays empty, so wait returns nothing for this child.
    pid_ = -1;  // not ours to wait for any more
  }
  return pid_ <= 0;
}

std::string ChildProcess::takeLine(int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // taken_ only advances; out_ keeps all output for out().
    const std::size_t end = out_.find('\n', taken_);
    if (end != std::string::npos) {
      std::string line = out_.substr(taken_, end - taken_);
      taken_ = end + 1;
      return line;
    }
    if (outFd_ < 0 || Clock::now() >= deadline) break;
    collect(deadline);
  }
  // On timeout or closed output the partial remainder, possibly empty, is returned and marked
  // taken.
  std::string rest = out_.substr(taken_);
  taken_ = out_.size();
  return rest;
}

std::optional<int> ChildProcess::wait(int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // Output first: a child blocked on a full pipe never exits.
    const bool outputOpen = outFd_ >= 0 || errFd_ >= 0;
    if (!outputOpen && reaped()) return status_;
    if (Clock::now() >= deadline) return reaped() && !outputOpen ? status_ : std::nullopt;
    if (outputOpen) {
      // Slices of 10 ms keep the loop rechecking the deadline and whether the streams have closed.
      collect(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    } else {
      // A sleep of at most 10 ms between reap checks.
      poll(nullptr, 0, std::min(10, msLeft(deadline)));
    }
  }
}

std::optional<int> ChildProcess::stop(int signo, int limitMs) {
  if (pid_ <= 0) return status_;
  signal(signo);
  if (const std::optional<int> status = wait(limitMs)) return status;
  signal(SIGKILL);
  // The status of the killed child is discarded, so status_ stays empty.
  while (pid_ > 0 && waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return std::nullopt;
}

std::vector<std::string> RunResult::outLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
  // An empty errPath means standard error is collected into err().
  ChildProcess child(options.program, args, {options.cwd, ""});
  if (!child.running()) throw std::runtime_error("cannot start " + options.program);
  if (options.interruptWhen) child.signalWhen(options.interruptWhen, options.interruptSignal);
  RunResult result;
  std::optional<int> status = child.wait(options.limitMs);
  if (!status) {
    result.timedOut = true;
    // The status reported is 128 + SIGKILL whatever stop observed.
    child.stop(SIGKILL, 1000);
    status = 128 + SIGKILL;
  }
  result.status = *status;
  result.out = child.out();
  result.err = child.err();
  result.seconds = child.seconds();
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the XXXXXX in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavro_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  // The file is written and closed at the end of the statement; failures go unreported.
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavro::test
