// The plcsim executable as a background process on a new pseudo-terminal:
// started, asked for its line, stopped with SIGTERM. Every wait is bounded.
#ifndef TAVRO_TESTS_E2E_PLCSIM_PROCESS_H
#define TAVRO_TESTS_E2E_PLCSIM_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

class PlcsimProcess {
 public:
  // Starts plcsim with these arguments; its standard error goes into errPath.
  // Waits at most startMs for the line "PTY /dev/pts/N".
  PlcsimProcess(const std::vector<std::string>& args, const std::string& errPath,
                int startMs = 5000);
  // Kills the process if it still runs.
  ~PlcsimProcess();
  PlcsimProcess(const PlcsimProcess&) = delete;
  PlcsimProcess& operator=(const PlcsimProcess&) = delete;

  // "/dev/pts/N", or empty when plcsim did not come up.
  const std::string& slavePath() const { return slavePath_; }
  // The slave as the driver's 11-character port field takes it: "pts/N".
  std::string portName() const;
  // What plcsim printed first on standard output (for diagnostics).
  const std::string& firstLine() const { return firstLine_; }

  // SIGTERM, then waits up to limitMs for the exit; SIGKILL after that.
  // Returns the exit status, or nothing when it had to be killed.
  std::optional<int> stop(int limitMs = 3000);
  std::string errText() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string errPath_;
  std::string firstLine_;
  std::string slavePath_;
};

std::string readFile(const std::string& path);

}  // namespace e2e

#endif
