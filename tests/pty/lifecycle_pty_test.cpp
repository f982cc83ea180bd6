// A channel's start, port management and end over real pseudo-terminals, with
// the operating system's platform.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/platform.h"
#include "tests/pty/pty_support.h"
#include "tests/support/harness.h"

namespace tavro {
namespace {

using test::HostChannel;
using test::Message;
using test::Pty;
using Messages = std::vector<Message>;

// True when nobody holds the device: a fresh descriptor gets its lock.
bool deviceFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return locked;
}

Message fileHandle(PortHandle h) {
  return {8, "TAVRO> OpenCom() File handle " + std::to_string(static_cast<unsigned>(h))};
}

class LifecyclePtyTest : public test::NativeDriverTest {
 protected:
  // Each test runs in an empty directory of its own: that is where the
  // driver looks for its initialisation file.
  void SetUp() override {
    NativeDriverTest::SetUp();
    if (!a.open() || !b.open() || !a.fitsPortName() || !b.fitsPortName())
      GTEST_SKIP() << "no pseudo-terminals here, or names too long for a port name";
    enterScratchDirectory();
  }
  void TearDown() override {
    // Whatever the test left, every channel gives back its port and buffers.
    for (HostChannel* ch : {&one, &two})
      if (ch->request.channelState != nullptr) EndKpx(&ch->request);
    NativeDriverTest::TearDown();
  }

  // A port started on a pseudo-terminal, with a 50 ms reply timeout.
  int start(HostChannel& ch, const Pty& pty) { return ch.coldStart(pty.name().c_str(), 5); }

  Pty a, b;
  HostChannel one, two;
};

TEST_F(LifecyclePtyTest, ColdStartOpensThePort) {
  ASSERT_EQ(start(one, a), 0);
  ASSERT_NE(one.state.handle, 0u);
  ASSERT_FALSE(test::logged().empty());
  EXPECT_EQ(test::loggedAfterVersion(),
            (Messages{{8, "TAVRO> ColdStart() Warning, no initfile found"}, fileHandle(one.state.handle),
                      {8, "TAVRO> ColdStart() port opened"},
                      {8, "TAVRO> ColdStart() RTS switching not enabled"},
                      {8, "TAVRO> ColdStart() installation OK!"}}));
  EXPECT_FALSE(deviceFree(a.path()));
}

TEST_F(LifecyclePtyTest, AMissingPortFailsToOpen) {
  ASSERT_EQ(one.coldStart("pts/99999", 5), 0);
  const Messages& m = test::logged();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(Messages(m.end() - 3, m.end()),
            (Messages{{32, "TAVRO> OpenCom() failed"},
                      {32, "TAVRO> ColdStart() error opening COM port"},
                      {8, "TAVRO> ColdStart() installation OK!"}}));
  EXPECT_EQ(one.state.handle, 0u);
}

// The descriptors this process holds.
std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(LifecyclePtyTest, ReOpenComOnAnOpenChannelNeverLeaksItsPort) {
  ASSERT_EQ(start(one, a), 0);
  // A replugged adapter is reopened again and again: the open port is closed
  // first each time, so the process holds one descriptor for it throughout.
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 300; ++i) {
    test::captureLog();
    ASSERT_EQ(one.call(kpxReOpenCom), 0) << i;
    ASSERT_EQ(test::logged(), (Messages{fileHandle(one.state.handle), {8, "TAVRO> ReOpenCom() port opened"},
                                        {8, "TAVRO> ReOpenCom() exited 0"}}));
  }
  EXPECT_EQ(openDescriptors(), before);

  // A second channel still cannot take the same device.
  test::captureLog();
  ASSERT_EQ(start(two, a), 0);
  EXPECT_EQ(two.state.handle, 0u);

  // Once closed, the device is free.
  ASSERT_EQ(one.call(kpxCloseCom), 0);
  EXPECT_TRUE(deviceFree(a.path()));
}

TEST_F(LifecyclePtyTest, ChangeKpxParamsMovesToAnotherTerminal) {
  ASSERT_EQ(start(one, a), 0);
  PortChange change{};
  std::memcpy(change.portName, b.name().c_str(), b.name().size() + 1);
  change.timeout = 3;
  change.portParams = PortParams{19200, 8, 0, 0};
  test::captureLog();
  EXPECT_EQ(one.call(kpxChangeKpxParams, &change), 0);
  ASSERT_NE(one.state.handle, 0u);
  EXPECT_EQ(test::logged(),
            (Messages{fileHandle(one.state.handle), {8, "TAVRO> ChangeKpxParams() port opened"}}));
  EXPECT_EQ(std::string(one.state.portName), b.name());
  EXPECT_EQ(one.state.timeout, 3u);
  EXPECT_TRUE(deviceFree(a.path()));
  EXPECT_FALSE(deviceFree(b.path()));
}

TEST_F(LifecyclePtyTest, EndKpxClosesThePort) {
  ASSERT_EQ(start(one, a), 0);
  ASSERT_FALSE(deviceFree(a.path()));
  test::captureLog();
  EXPECT_EQ(one.call(kpxEndKpx), 0);
  EXPECT_EQ(test::logged(), (Messages{{8, "TAVRO> EndKpx() exited, 0"}}));
  EXPECT_EQ(one.state.handle, 0u);
  EXPECT_TRUE(deviceFree(a.path()));

  // A new start takes the same terminal again.
  ASSERT_EQ(start(one, a), 0);
  EXPECT_NE(one.state.handle, 0u);
}

TEST_F(LifecyclePtyTest, TheInitialisationFileComesFromTheCurrentDirectory) {
  {
    std::FILE* f = std::fopen("TAVRO05.INT", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("; line 5\r\nDEBUG = ON\r\nrs485\r\nIFG = 20\r\nbogus\r\n", f);
    std::fclose(f);
  }
  one.deviceNumber = 5;
  const int rc = start(one, a);

  EXPECT_EQ(rc, 0);
  ASSERT_FALSE(test::logged().empty());
  EXPECT_EQ(test::loggedAfterVersion(),
            (Messages{{32, "TAVRO> ReadInitFile() DebugFlag = 1"},
                      {32, "TAVRO> ReadInitFile() RS485 enabled"},
                      {8, "TAVRO> ReadInitFile() IFG = 20"},
                      {32, "TAVRO> ReadIntFile() illegal line 5 in 'TAVRO05.INT'"},
                      fileHandle(one.state.handle),
                      {8, "TAVRO> ColdStart() port opened"},
                      {8, "TAVRO> ColdStart() installation OK!"}}));
  EXPECT_EQ(one.state.debug, 1);
  EXPECT_EQ(one.state.rs485, 1);
  EXPECT_EQ(one.state.ifgMs, 20);
}

}  // namespace
}  // namespace tavro
