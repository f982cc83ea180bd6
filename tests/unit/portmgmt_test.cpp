// ReOpenCom and ChangeKpxParams: reopening and moving a channel's line at run
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"

namespace tavro {
namespace {

using dbl::Op;
using test::HostChannel;
using test::Message;
using Messages = std::vector<Message>;
using Calls = std::vector<std::string>;

// Drives a HostChannel through ReOpenCom and ChangeKpxParams on the platform double and checks the
// return code, the log, the handle, the calls the double recorded and which devices stay open.
// Each test first cold-starts a channel on COM1, which the double opens as handle 0x100. It then
// clears the log and the call record, so only the operation under test is seen; the next
// successful open yields 0x101. Table tests reset the double and the channel for every case,
// because both keep open ports, devices and settings across calls.
Message handle(unsigned h) { return {8, "TAVRO> OpenCom() File handle " + std::to_string(h)}; }
// The first number is the level the log records with the text: the OpenCom and ReOpenCom failures
// carry 32, and every other message here, the ChangeKpxParams failure included, carries 8.
const Message kOpenFailed{32, "TAVRO> OpenCom() failed"};
const Message kReOpened{8, "TAVRO> ReOpenCom() port opened"};
const Message kReOpenDone{8, "TAVRO> ReOpenCom() exited 0"};
const Message kReOpenFailed{32, "TAVRO> ReOpenCom() open COM port failed, exited 2"};
const Message kChanged{8, "TAVRO> ChangeKpxParams() port opened"};
const Message kChangeFailed{8, "TAVRO> ChangeKpxParams() open new COM port failed"};
const Message kCloseFailed{8, "TAVRO> CloseCom() exited 2"};

// Builds a zeroed PortChange and copies at most sizeof portName - 1 characters of name, so the
// field always keeps a terminator. The defaults are a timeout of 0 and all-zero params, which the
// tests below show leave the channel's timeout and line settings as they were.
PortChange change(const char* name, std::uint32_t timeout = 0, PortParams params = {0, 0, 0, 0}) {
  PortChange c{};
  const std::size_t n = std::min(std::strlen(name), sizeof c.portName - 1);
  std::memcpy(c.portName, name, n);
  c.timeout = timeout;
  c.portParams = params;
  return c;
}

// Holds one HostChannel per test; tests that run several cases replace it and call
// test::freshDouble, so no port or setting carries over from one case to the next.
class PortMgmtTest : public test::DoubleTest {
 protected:
  // A channel started on a port (handle 256), with the log and the call
  // record cleared.
  void start(const char* port = "COM1", std::uint32_t timeout = 30) {
    // An ASSERT in a void helper only returns from start, so the calling test goes on after a
    // failed start and reports its own mismatches.
    ASSERT_EQ(ch.coldStart(port, timeout), 0);
    ASSERT_EQ(ch.state.handle, 0x100u);
    forget();
  }
  // Clears the captured log and the double's call record but not its open ports, devices or
  // timeouts, so later checks see only what the next call does.
  static void forget() {
    test::captureLog();
    dbl::line().calls.clear();
  }
  // Passes the address of its own copy, so the caller's PortChange is not the object handed to the
  // channel.
  int changeTo(PortChange c) { return ch.call(kpxChangeKpxParams, &c); }

  HostChannel ch;
};

TEST_F(PortMgmtTest, ReOpenComOutcomes) {
  // Each row gives the setup run after start, the expected return code and log, the handle the
  // channel holds afterwards and how many close calls the double saw.
  struct Case {
    const char* what;
    std::function<void(HostChannel&)> before;
    int rc;
    Messages messages;
    PortHandle handleAfter;
    std::size_t closes;
  };
  const Case cases[] = {
      // A port still open is closed first: opened on top, its handle would be
      // lost and the device held until the process ends.
      {"port still open", [](HostChannel&) {}, 0, {handle(257), kReOpened, kReOpenDone}, 0x101, 1},
      {"port closed before", [](HostChannel& c) { c.call(kpxCloseCom); }, 0, {handle(257), kReOpened, kReOpenDone},
       0x101, 0},
      {"device gone",
       [](HostChannel& c) {
         // Closing first and then removing COM1 from the double's devices makes the reopen fail in
         // OpenCom itself, so the handle ends at 0 and no close is recorded.
         c.call(kpxCloseCom);
         dbl::line().devices.erase("COM1");
       },
       2,
       {kOpenFailed, kReOpenFailed},
       0,
       0},
      // A port that does not close stays the channel's: nothing is opened on
      // top of it.
      {"close fails", [](HostChannel&) { dbl::line().fail(Op::Close); }, 2, {kCloseFailed, kReOpenFailed}, 0x100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh double and a new channel per case, since an earlier case may have left a port open,
    // a close set to fail or a device removed.
    test::freshDouble();
    ch = HostChannel{};
    start("COM1", 30);
    c.before(ch);
    forget();
    // A value that no open sets, so reading 300 afterwards shows ReOpenCom applied the channel's
    // timeout of 30 at ten milliseconds per unit: 30 → 300 ms.
    dbl::line().timeouts.readTotalTimeoutConstant = 5000;
    EXPECT_EQ(ch.call(kpxReOpenCom), c.rc);
    EXPECT_EQ(test::logged(), c.messages);
    EXPECT_EQ(ch.state.handle, c.handleAfter);
    EXPECT_EQ(dbl::line().callsStartingWith("close").size(), c.closes);
    // At most one port is open after any outcome, so a reopen never leaves a second handle behind.
    EXPECT_LE(dbl::line().open.size(), 1u);
    // The timeout is checked only on success, where the port was opened and configured.
    if (c.rc == 0) {
      EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 300u);
    }
  }
}

TEST_F(PortMgmtTest, RepeatedReOpenComHoldsOneHandle) {
  start("COM1", 30);
  // Three hundred reopens in a row: each must close the previous handle, or the double's open set
  // would grow past one.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ch.call(kpxReOpenCom), 0) << i;
  EXPECT_EQ(dbl::line().open.size(), 1u);
  // The one open port must be the handle the channel now holds.
  EXPECT_EQ(dbl::line().open.count(ch.state.handle), 1u);
}

TEST_F(PortMgmtTest, ReOpenComWithAZeroTimeoutKeepsTheOpeningLimit) {
  // With timeout 0, the 1000 ms set while opening stays in force: no getCommTimeouts call follows,
  // so no per-channel limit replaces it.
  start("COM1", 0);
  ASSERT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_EQ(ch.call(kpxReOpenCom), 0);
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
  EXPECT_TRUE(dbl::line().callsStartingWith("getCommTimeouts").empty());
}

TEST_F(PortMgmtTest, ChangeKpxParamsMovesTheChannel) {
  start("COM1", 30);
  EXPECT_EQ(changeTo(change("COM2", 50)), 0);
  EXPECT_EQ(test::logged(), (Messages{handle(257), kChanged}));
  // The old port is closed before the new one opens; the opening limit of 1000 ms is set before
  // setCommState, and only after setupComm is the new timeout of 50 applied as 500 ms.
  EXPECT_EQ(dbl::line().calls,
            (Calls{"close", "open COM2", "getCommState", "setCommTimeouts 1000", "setCommState",
                   "setupComm 1200 1200", "getCommTimeouts", "setCommTimeouts 500"}));
  EXPECT_EQ(ch.state.handle, 0x101u);
  EXPECT_STREQ(ch.state.portName, "COM2");
  EXPECT_EQ(ch.state.timeout, 50u);
  ASSERT_EQ(dbl::line().open.size(), 1u);
  EXPECT_EQ(dbl::line().open.begin()->second, "COM2");
}

TEST_F(PortMgmtTest, ChangeKpxParamsTimeouts) {
  struct Case {
    std::uint32_t current;
    std::uint32_t requested;
    std::uint32_t timeoutAfter;
    std::uint32_t inForce;  // ms on the new port
  };
  // A requested timeout of 0 or 0xFFFFFFFF keeps the current one, and any other value replaces it.
  // The limit in force is then ten times the timeout in milliseconds, e.g. 50 → 500. A channel
  // whose timeout is 0 keeps the 1000 ms from opening.
  const Case cases[] = {
      {30, 0, 30, 300},
      {30, 0xFFFFFFFFu, 30, 300},
      {30, 50, 50, 500},
      {30, 100, 100, 1000},
      {0, 0, 0, 1000},  // no limit is never applied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current << " then " << c.requested);
    test::freshDouble();
    ch = HostChannel{};
    start("COM1", c.current);
    EXPECT_EQ(changeTo(change("COM2", c.requested)), 0);
    EXPECT_EQ(ch.state.timeout, c.timeoutAfter);
    EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, c.inForce);
  }
}

TEST_F(PortMgmtTest, ChangeKpxParamsLineParameters) {
  struct Case {
    const char* what;
    PortParams requested;
    PortParams after;
  };
  // Baud 0 in the request keeps the four settings ColdStart gave (9600, 8, 0, 0) and ignores the
  // other three fields; a nonzero baud takes all four as given.
  const Case cases[] = {
      {"baud 0 keeps all four", {0, 7, 2, 2}, {9600, 8, 0, 0}},
      {"a baud rate takes all four", {19200, 7, 2, 2}, {19200, 7, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::freshDouble();
    ch = HostChannel{};
    start("COM1");
    EXPECT_EQ(changeTo(change("COM2", 0, c.requested)), 0);
    // Checked twice: in the channel's stored settings and in the comm state the double received.
    const LineSettings& p = ch.state.portParams;
    EXPECT_EQ(p.baudRate, c.after.baudRate);
    EXPECT_EQ(p.dataBits, c.after.dataBits);
    EXPECT_EQ(p.stopBits, c.after.stopBits);
    EXPECT_EQ(p.parity, c.after.parity);
    const CommState& s = dbl::line().state;
    EXPECT_EQ(s.baudRate, c.after.baudRate);
    EXPECT_EQ(s.byteSize, c.after.dataBits);
    EXPECT_EQ(s.stopBits, c.after.stopBits);
    EXPECT_EQ(s.parity, c.after.parity);
    // The line-control selection stays what ColdStart set.
    EXPECT_EQ(ch.state.comFlags, 0x0303);
    EXPECT_EQ(s.fRtsControl, kRtsEnable);
  }
}

TEST_F(PortMgmtTest, ChangeKpxParamsToTheNullDevice) {
  start("COM1");
  // NUL opens and logs like a serial port but gets no comm-state or buffer setup calls.
  EXPECT_EQ(changeTo(change("NUL")), 0);
  EXPECT_EQ(test::logged(), (Messages{handle(257), kChanged}));
  EXPECT_TRUE(dbl::line().callsStartingWith("getCommState").empty());
  EXPECT_TRUE(dbl::line().callsStartingWith("setCommState").empty());
  EXPECT_TRUE(dbl::line().callsStartingWith("setupComm").empty());
  EXPECT_STREQ(ch.state.portName, "NUL");
}

TEST_F(PortMgmtTest, ChangeKpxParamsWithAnEmptyName) {
  start("COM1");
  // The empty name fails to open after the old port has been closed, yet the new name and timeout
  // are stored, leaving the channel closed with handle 0.
  EXPECT_EQ(changeTo(change("", 40)), 2);
  EXPECT_EQ(test::logged(), (Messages{kOpenFailed, kChangeFailed}));
  EXPECT_STREQ(ch.state.portName, "");
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_EQ(ch.state.timeout, 40u);
}

TEST_F(PortMgmtTest, AFailedMoveLeavesTheNewSettingsForReOpenCom) {
  start("COM1", 30);
  // COM7 is not among the double's devices, so the open fails after COM1 has been closed; the new
  // name, timeout and line settings are still kept.
  EXPECT_EQ(changeTo(change("COM7", 25, PortParams{2400, 7, 2, 1})), 2);
  EXPECT_EQ(test::logged(), (Messages{kOpenFailed, kChangeFailed}));
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_STREQ(ch.state.portName, "COM7");
  EXPECT_EQ(ch.state.timeout, 25u);
  EXPECT_EQ(ch.state.portParams.baudRate, 2400);

  // Reads on the closed channel are refused at once.
  test::HostGate gate(1, 'W', 100);
  dbl::line().calls.clear();
  // With handle 0, a SingleRead returns 1 and puts no frame on the line.
  EXPECT_EQ(ch.call(kpxSingleRead, &gate.gate), 1);
  EXPECT_TRUE(dbl::line().frames.empty());

  // Once the device exists, ReOpenCom opens it with the settings stored by the failed change: 2400
  // baud, 7 data bits, 2 stop bits, parity 1, and timeout 25 applied as 250 ms.
  dbl::line().devices.insert("COM7");
  forget();
  EXPECT_EQ(ch.call(kpxReOpenCom), 0);
  EXPECT_EQ(test::logged(), (Messages{handle(257), kReOpened, kReOpenDone}));
  EXPECT_EQ(dbl::line().open.begin()->second, "COM7");
  EXPECT_EQ(dbl::line().state.baudRate, 2400u);
  EXPECT_EQ(dbl::line().state.byteSize, 7);
  EXPECT_EQ(dbl::line().state.stopBits, 2);
  EXPECT_EQ(dbl::line().state.parity, 1);
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 250u);
}

// A port that does not close stays the channel's: a new one opened on top
// would lose its handle, and the device would stay held. The new settings
// are kept for a later ReOpenCom.
TEST_F(PortMgmtTest, AFailedCloseKeepsTheOldHandleAndOpensNothing) {
  // COM1 covers a new name equal to the old one: the failed close still blocks the open.
  for (const char* name : {"COM2", "COM1"}) {
    SCOPED_TRACE(name);
    test::freshDouble();
    ch = HostChannel{};
    start("COM1");
    // Only the close inside this change fails; the ReOpenCom below closes the old port normally.
    dbl::line().fail(Op::Close);
    EXPECT_EQ(changeTo(change(name)), 2);
    EXPECT_EQ(test::logged(), (Messages{kCloseFailed, kChangeFailed}));
    EXPECT_EQ(ch.state.handle, 0x100u);
    EXPECT_EQ(dbl::line().open.size(), 1u);
    // The name is stored even though nothing was opened.
    EXPECT_STREQ(ch.state.portName, name);
    forget();
    EXPECT_EQ(ch.call(kpxReOpenCom), 0);  // closes the old port, opens the new
    EXPECT_EQ(dbl::line().open.size(), 1u);
    EXPECT_EQ(dbl::line().open.begin()->second, name);
  }
}

TEST_F(PortMgmtTest, ChangeKpxParamsOnAClosedChannelOnlyOpens) {
  start("COM1");
  ASSERT_EQ(ch.call(kpxCloseCom), 0);
  forget();
  EXPECT_EQ(changeTo(change("COM3")), 0);
  // With no port open, ChangeKpxParams skips the close and only opens COM3.
  EXPECT_TRUE(dbl::line().callsStartingWith("close").empty());
  EXPECT_EQ(test::logged(), (Messages{handle(257), kChanged}));
}

TEST_F(PortMgmtTest, StationResetsAndTheRequestIndexSurvive) {
  start("COM1");
  // Values set by hand, so any reset of them by a change, a failed change or a reopen would show
  // up.
  ch.state.stationReady[1] = 1;
  ch.state.stationReady[15] = 1;
  ch.state.seqIndex = 0x47;
  ch.state.indexMismatches = 3;
  const ChannelState before = ch.state;
  auto unchanged = [&] {
    EXPECT_EQ(std::memcmp(ch.state.stationReady, before.stationReady, sizeof before.stationReady), 0);
    EXPECT_EQ(ch.state.seqIndex, 0x47);
    EXPECT_EQ(ch.state.indexMismatches, 3);
    EXPECT_EQ(ch.state.comFlags, 0x0303);
  };
  EXPECT_EQ(changeTo(change("COM2")), 0);
  unchanged();
  // COM9 is not a device: the failed move must leave these fields alone too.
  EXPECT_EQ(changeTo(change("COM9")), 2);
  unchanged();
  EXPECT_EQ(changeTo(change("COM3")), 0);
  unchanged();
  ASSERT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_EQ(ch.call(kpxReOpenCom), 0);
  unchanged();
}

TEST_F(PortMgmtTest, AnUnterminatedNameLeavesTheChannelAsItWas) {
  start("COM1", 30);
  dbl::line().devices.insert("COM2COM2COM");  // the name cut to the field
  PortChange c{};
  // memcpy writes twelve characters with no terminator. Because the cut name is registered as a
  // device, a change that merely truncated the name would succeed. A return of 2 with an empty
  // call record therefore shows that the name is refused before any port call.
  std::memcpy(c.portName, "COM2COM2COM2", 12);
  c.timeout = 50;
  c.portParams = PortParams{19200, 7, 2, 2};
  EXPECT_EQ(changeTo(c), 2);
  // Only the failure message is logged and no close was attempted, so the old port, name, timeout
  // and line settings all stay.
  EXPECT_EQ(test::logged(), Messages{kChangeFailed});
  EXPECT_TRUE(dbl::line().calls.empty());
  EXPECT_EQ(ch.state.handle, 0x100u);
  EXPECT_STREQ(ch.state.portName, "COM1");
  EXPECT_EQ(ch.state.timeout, 30u);
  EXPECT_EQ(ch.state.portParams.baudRate, 9600);
  EXPECT_EQ(ch.state.portParams.dataBits, 8);
  EXPECT_EQ(ch.state.comFlags, 0x0303);
}

TEST_F(PortMgmtTest, ElevenCharactersAreTheLongestName) {
  start("COM1");
  // Registering the eleven-character name leaves the outcome depending only on whether that length
  // is accepted.
  dbl::line().devices.insert("ABCDEFGHIJK");
  EXPECT_EQ(changeTo(change("ABCDEFGHIJK")), 0);
  EXPECT_STREQ(ch.state.portName, "ABCDEFGHIJK");
  EXPECT_EQ(dbl::line().open.begin()->second, "ABCDEFGHIJK");
}

TEST_F(PortMgmtTest, ReOpenComNeverReadsBeyondAnUnterminatedBlockName) {
  // A block whose ColdStart asked for no port holds whatever the host left in
  // it; a name without a terminator is not handed to the device.
  std::memset(ch.state.portName, 'X', sizeof ch.state.portName);
  // coldStartNoPort leaves the 'X' bytes in the name. ReOpenCom must refuse that name without an
  // open call, logging the same two failure messages as a missing device.
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  forget();
  EXPECT_EQ(ch.call(kpxReOpenCom), 2);
  EXPECT_EQ(test::logged(), (Messages{kOpenFailed, kReOpenFailed}));
  EXPECT_TRUE(dbl::line().callsStartingWith("open").empty());
}

}  // namespace
}  // namespace tavro
