/*
 * Runs a program as a child process, captures its standard output and error through two pipes, and
 * enforces a time limit, optionally sending a signal once the output matches a test's condition.
 * run prepares argv before fork, the child redirects and execs, and the parent polls both pipes
 * until each reaches end of file or the deadline passes, then reaps the child and turns its wait
 * status into one number. TempDir makes a fresh directory under TMPDIR or /tmp and removes it
 * recursively when destroyed.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kpxhost_test {

// getline splits on '\n' and drops it, so "a\nb\n" gives {"a", "b"} with no empty last entry.
std::vector<std::string> RunResult::outLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps these descriptors out of the exec'd program; dup2 clears the flag on the
  // copies at 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2");

  // Everything the child needs is prepared before fork: it only calls
  // async-signal-safe functions until exec.
  std::vector<std::string> all;
  all.push_back(options.program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // 126 and 127 mark a failed chdir or exec; the parent sees them as ordinary exit codes.
    if (cwd && chdir(cwd) != 0) _exit(126);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The interrupt signal then takes its default action even if this process ignores it.
    signal(SIGINT, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  // Without closing the write ends here, the read ends would never report end of file and the loop
  // would run to the deadline.
  close(errPipe[1]);

  const auto deadline = start + std::chrono::milliseconds(options.limitMs);
  bool interruptSent = false;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      // A timed-out child reports 128 + 9 = 137 below.
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // A negative fd makes poll skip a pipe that has already closed.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                     {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        // Only standard output triggers the check, and only the first true answer sends the
        // signal.
        if (i == 0 && !interruptSent && options.interruptWhen &&
            options.interruptWhen(result.out)) {
          kill(pid, options.interruptSignal);
          interruptSent = true;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 3 stays 3; death by SIGINT (2) gives 130.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so pattern becomes the path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kpxhost_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  // The name is taken relative to the directory; a failed open or write is not reported.
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

}  // namespace kpxhost_test
