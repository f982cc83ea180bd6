/*
 * Sets the fixture up with the operating system's platform table and the ended flag cleared.
 * enterScratchDirectory moves into a fresh temporary directory, keeping a descriptor to the old
 * one. TearDown returns through that descriptor and deletes the directory.
 */
#include "tests/pty/pty_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "tests/support/harness.h"

namespace tavro::test {

void NativeDriverTest::SetUp() {
  setPlatform(nullptr);  // the operating system's table
  endedFlag = 0;
}

void NativeDriverTest::TearDown() {
  endedFlag = 0;
  releaseLog();
  // home_ is still -1 unless enterScratchDirectory opened it, so tests that never enter a scratch
  // directory change and remove nothing here.
  if (home_ >= 0) {
    EXPECT_EQ(fchdir(home_), 0);
    close(home_);
    home_ = -1;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void NativeDriverTest::enterScratchDirectory() {
  char dir[] = "/tmp/tavro_pty_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  dir_ = dir;
  home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(home_, 0);
  ASSERT_EQ(chdir(dir), 0);
  captureLog();
}

}  // namespace tavro::test
