// A pseudo-terminal pair for the tests that run over a real line: the driver
// (or the platform alone) opens the slave side by name, the test or a
// simulated station plays the far end on the master side. Every test that
// needs a terminal gets it here.
#ifndef TAVRO_TESTS_SUPPORT_PTY_H
#define TAVRO_TESTS_SUPPORT_PTY_H

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::test {

class Pty {
 public:
  Pty() = default;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();  // closes what is still open

  // Opens a pair, both descriptors close-on-exec. raw: the slave side in raw
  // mode from the start, so that bytes pass unchanged; otherwise it keeps
  // the system's defaults (what a port looks like before anyone set it up).
  // False when there is none.
  bool open(bool raw = false);
  // Puts the slave side in raw mode.
  bool makeRaw();

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& path() const { return path_; }  // "/dev/pts/N"
  std::string name() const;                          // "pts/N", as a host gives the port
  // True when name() fits a host's port field (11 characters).
  bool fitsPortName() const { return !path_.empty() && name().size() <= 11; }

  // Closes one side: the slave, so that only the code under test holds the
  // line; the master, so that the line hangs up.
  void closeSlave();
  void closeMaster();
  // Opens the slave side again: once no descriptor of it is left, every
  // read on the master fails until one is.
  bool reopenSlave();

  // The far end by hand, on the master side. send: false if not every byte
  // could be put on the line. receive: up to n bytes, waiting at most
  // timeoutMs in all.
  [[nodiscard]] bool send(std::string_view bytes);
  std::string receive(std::size_t n, int timeoutMs);
  // The slave's settings, as the master side reports them.
  termios slaveTermios() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace tavro::test

#endif
