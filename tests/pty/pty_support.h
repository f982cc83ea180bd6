// Support for the tests over pseudo-terminals: a terminal pair whose slave
// side the driver opens by name, and a fixture that runs the driver with the
// operating system's platform in an empty directory of its own.
#ifndef TAVRO_TESTS_PTY_PTY_SUPPORT_H
#define TAVRO_TESTS_PTY_PTY_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

namespace tavro::test {

// A pseudo-terminal pair; both sides are closed with it.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;  // "/dev/pts/N"
  std::string name;  // "pts/N", as the driver is given it

  Pty() = default;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  // Opens the pair: false when there is none, or when its name is longer
  // than a port name may be.
  bool open();
  // Puts the slave side in raw mode, so that bytes pass unchanged.
  bool makeRaw();
};

// The driver with the operating system's platform and its ended flag
// cleared. From enterScratchDirectory() on, the test runs in an empty
// directory of its own (where the driver looks for its initialisation file)
// with the driver's messages captured; tear-down goes back to where it was
// and removes the directory with whatever the test left in it.
class NativeDriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void enterScratchDirectory();

 private:
  std::string dir_;
  int home_ = -1;
};

}  // namespace tavro::test

#endif
