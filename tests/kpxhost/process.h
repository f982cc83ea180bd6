// Runs kpxhost as a child process and collects what it prints.
#ifndef TAVRO_TESTS_KPXHOST_PROCESS_H
#define TAVRO_TESTS_KPXHOST_PROCESS_H

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace kpxhost_test {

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
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace kpxhost_test

#endif
