// Programs run as child processes by the tests (kpxhost, plcsim): started
// with arguments, their output collected, signalled, and waited for with a
// bound on every wait.
#ifndef TAVRO_TESTS_SUPPORT_CHILD_PROCESS_H
#define TAVRO_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

class ChildProcess {
 public:
  struct Options {
    std::string cwd;      // working directory of the child; empty: this one
    std::string errPath;  // standard error into this file; empty: collected as err()
  };

  // Starts program with args (without the program's own name); SIGINT has
  // its default action in the child. running() is false when it could not be
  // started; an exec that fails ends the child with 127, a working directory
  // that cannot be entered with 126.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const Options& options);
  ChildProcess(const std::string& program, const std::vector<std::string>& args)
      : ChildProcess(program, args, Options{}) {}
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }

  // From now on, the first time standard output satisfies `matches` (looked
  // at whenever it grows), the child gets `signo`.
  void signalWhen(std::function<bool(const std::string& out)> matches, int signo = SIGINT);
  void signal(int signo);

  // The first line of standard output not taken yet, without its line feed;
  // what there is of it when none is complete within limitMs.
  std::string takeLine(int limitMs);
  // Collects output until the child has exited and closed it. Its exit
  // status (128 + the signal when a signal ended it), or nothing while it
  // still runs after limitMs.
  std::optional<int> wait(int limitMs);
  // signo, then wait() up to limitMs, then SIGKILL: the exit status, or
  // nothing when it had to be killed.
  std::optional<int> stop(int signo = SIGTERM, int limitMs = 3000);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Since the start.
  double seconds() const;

 private:
  // Waits at most until deadline for output, and collects what came.
  void collect(std::chrono::steady_clock::time_point deadline);
  bool reaped();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t taken_ = 0;  // of out_, by takeLine
  std::optional<int> status_;
  std::function<bool(const std::string&)> signalWhen_;
  int signalNumber_ = SIGINT;
  std::chrono::steady_clock::time_point start_;
};

// A program run to its end.
struct RunResult {
  int status = -1;        // exit status; 128 + signal when killed by one
  bool timedOut = false;  // killed at the time limit
  std::string out;
  std::string err;
  double seconds = 0;

  std::vector<std::string> outLines() const;
};

struct RunOptions {
  std::string program;  // the executable
  std::string cwd;      // working directory of the child
  int limitMs = 20000;  // the child is killed after this
  // Looked at whenever standard output grows; the first time it answers
  // true the child gets interruptSignal.
  std::function<bool(const std::string& out)> interruptWhen;
  int interruptSignal = SIGINT;
};

RunResult run(const std::vector<std::string>& args, const RunOptions& options);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A file's whole content; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace tavro::test

#endif
