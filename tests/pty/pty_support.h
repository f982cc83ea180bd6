// Support for the tests over pseudo-terminals: the terminal pair
// (tests/support/pty.h) whose slave side the driver opens by name, and a
// fixture that runs the driver with the operating system's platform in an
// empty directory of its own.
#ifndef TAVRO_TESTS_PTY_PTY_SUPPORT_H
#define TAVRO_TESTS_PTY_PTY_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pty.h"

namespace tavro::test {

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
