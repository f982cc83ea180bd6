/*
 * Runs plcsim as a child process, sending its standard output back through a close-on-exec pipe
 * and its standard error to a file. The constructor forks and execs the program, then reads the
 * first line of standard output within startMs and takes the slave path that follows a "PTY "
 * prefix. If pipe or fork fails, pid_ and out_ stay -1, so stop returns nothing and the destructor
 * does nothing. stop sends SIGTERM, polls for the exit and falls back to SIGKILL; the destructor
 * kills and reaps any child that stop has not already reaped.
 */
#include "plcsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped at zero so that poll never gets a negative
// (infinite) timeout and returns at once after the deadline.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Exit status in the shell's convention: 128 + signal when killed by one.
int statusOf(int status) {
  // For example, a child ended by SIGTERM (15) gives 143, while a normal exit(3) gives 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PlcsimProcess::PlcsimProcess(const std::vector<std::string>& args, const std::string& errPath,
                             int startMs)
    : errPath_(errPath) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;

  // Prepared before fork: the child calls only async-signal-safe functions.
  std::vector<std::string> all;
  all.emplace_back(PLCSIM_PATH);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into the strings of all, which is neither resized nor destroyed before
  // execv, so they stay valid in the child.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    // fd 1 becomes the pipe's write end; dup2 leaves the new descriptor without close-on-exec, so
    // it survives execv while both original pipe ends close.
    dup2(fds[1], 1);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) dup2(err, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the copied parent's atexit handlers and stdio
    // buffers, and the parent's read then sees end of file.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would never see end of file when the
  // child exits without printing a line.
  close(fds[1]);
  out_ = fds[0];

  const auto deadline = Clock::now() + std::chrono::milliseconds(startMs);
  // Reads one byte at a time and stops at a newline, end of file, a read error or the deadline, so
  // nothing after the first line is taken from the pipe.
  while (true) {
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, msLeft(deadline));
    // A signal that interrupts poll retries with the time still left instead of ending the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    if (read(out_, &c, 1) != 1 || c == '\n') break;
    firstLine_ += c;
  }
  const std::string prefix = "PTY ";
  // For example, "PTY /dev/pts/3" gives "/dev/pts/3"; any other first line, including an empty one
  // after a timeout, leaves slavePath_ empty.
  if (firstLine_.rfind(prefix, 0) == 0) slavePath_ = firstLine_.substr(prefix.size());
}

PlcsimProcess::~PlcsimProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the blocking waitpid returns and the child is reaped rather
    // than left a zombie.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
}

std::string PlcsimProcess::portName() const {
  const std::string dev = "/dev/";
  // For example, "/dev/pts/3" becomes "pts/3"; a path without the "/dev/" prefix is returned
  // unchanged.
  return slavePath_.rfind(dev, 0) == 0 ? slavePath_.substr(dev.size()) : slavePath_;
}

std::optional<int> PlcsimProcess::stop(int limitMs) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (true) {
    int status = 0;
    // WNOHANG keeps the loop bounded by limitMs; r is 0 while the child still runs.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return statusOf(status);
    }
    // Any waitpid error other than EINTR ends the stop with no status and forgets the pid.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) break;
    // poll with no descriptors acts as a 10 ms sleep between checks.
    poll(nullptr, 0, 10);
  }
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return std::nullopt;
}

std::string PlcsimProcess::errText() const {
  return readFile(errPath_);
}

}  // namespace e2e
