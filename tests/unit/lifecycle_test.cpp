// ColdStart and EndKpx: the start of a channel, its port and buffers, and the
// driver's ended state.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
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

const Message kNoFile{8, "TAVRO> ColdStart() Warning, no initfile found"};
const Message kComOff{8, "TAVRO> ColdStart() pVfd->ComOn flag is off"};
const Message kOk{8, "TAVRO> ColdStart() installation OK!"};
const Message kOpened{8, "TAVRO> ColdStart() port opened"};
const Message kNoRts{8, "TAVRO> ColdStart() RTS switching not enabled"};
const Message kOpenFailed{32, "TAVRO> OpenCom() failed"};
const Message kStartOpenFailed{32, "TAVRO> ColdStart() error opening COM port"};
// This is the double's first handle. A second open within the same double gets 257, as the restart
// test shows.
const Message kFirstHandle{8, "TAVRO> OpenCom() File handle 256"};
const Message kCloseFailed{8, "TAVRO> CloseCom() exited 2"};
Message endKpx(int rc) { return {8, "TAVRO> EndKpx() exited, " + std::to_string(rc)}; }

class LifecycleTest : public test::DoubleTest {
 protected:
  // The line counts as used if the double recorded any write, read or escape call.
  static bool lineWasUsed() {
    for (const std::string& c : dbl::line().calls)
      if (c.rfind("write", 0) == 0 || c.rfind("read", 0) == 0 || c.rfind("escape", 0) == 0) return true;
    return false;
  }

  // Clean means no block is still allocated and no release was made of a block the double never
  // handed out.
  static bool heapClean() {
    return dbl::line().liveBlocks.empty() && dbl::line().callsStartingWith("release of unknown").empty();
  }
};

TEST_F(LifecycleTest, ColdStartMessagesAndOutcome) {
  struct Case {
    const char* what;
    const char* port;        // null: the Vfd asks for no port
    const char* file;        // TAVRO.INT, or null
    bool inject;
    Op op;
    int nth;
    int rc;
    Messages messages;       // after the version line
    bool portOpen;
    bool txBuf, rxBuf;
    bool fileRead;
  };
  // A missing port and a failed configuration still return 0 and end with installation OK, with no
  // port open. A failed GetTimeouts changes nothing that is logged. A failed allocation returns 2
  // before the file is read or the port is opened. After a failed receive buffer, the send buffer
  // stays allocated.
  const Case cases[] = {
      {"no port", nullptr, nullptr, false, Op::Open, 0, 0, {kNoFile, kComOff, kOk}, false, true, true, true},
      {"no port, with settings",
       nullptr,
       "DEBUG = ON\nIFG = 3\n",
       false,
       Op::Open,
       0,
       0,
       {{32, "TAVRO> ReadInitFile() DebugFlag = 1"}, {8, "TAVRO> ReadInitFile() IFG = 3"}, kComOff, kOk},
       false,
       true,
       true,
       true},
      {"port opens", "COM1", nullptr, false, Op::Open, 0, 0, {kNoFile, kFirstHandle, kOpened, kNoRts, kOk}, true,
       true, true, true},
      {"port opens on an RS485 line",
       "COM1",
       "RS485\n",
       false,
       Op::Open,
       0,
       0,
       {{32, "TAVRO> ReadInitFile() RS485 enabled"}, kFirstHandle, kOpened, kOk},
       true,
       true,
       true,
       true},
      {"reply timeout cannot be set", "COM1", nullptr, true, Op::GetTimeouts, 1, 0,
       {kNoFile, kFirstHandle, kOpened, kNoRts, kOk}, true, true, true, true},
      {"port missing", "COM9", nullptr, false, Op::Open, 0, 0, {kNoFile, kOpenFailed, kStartOpenFailed, kOk},
       false, true, true, true},
      {"port cannot be configured", "COM1", nullptr, true, Op::SetState, 1, 0,
       {kNoFile, kOpenFailed, kStartOpenFailed, kOk}, false, true, true, true},
      {"send buffer not allocated", "COM1", "RS485\n", true, Op::Alloc, 1, 2,
       {{32, "TAVRO> ColdStart() Unable to allocate memory for send buffer"}}, false, false, false, false},
      {"receive buffer not allocated", "COM1", "RS485\n", true, Op::Alloc, 2, 2,
       {{32, "TAVRO> ColdStart() Unable to allocate memory for receive buffer"}}, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::freshDouble();
    test::captureLog();
    if (c.file) dbl::line().files["TAVRO.INT"] = c.file;
    // Makes the nth call of that one operation fail.
    if (c.inject) dbl::line().fail(c.op, c.nth);
    HostChannel ch;
    ch.deviceNumber = 1;
    const int rc = c.port ? ch.coldStart(c.port, 30) : ch.coldStartNoPort(30);
    EXPECT_EQ(rc, c.rc);
    ASSERT_FALSE(test::logged().empty());
    EXPECT_EQ(test::logged()[0].cls, 8);
    EXPECT_EQ(test::logged()[0].text.rfind("TAVRO> version compiled on ", 0), 0u);
    EXPECT_EQ(test::loggedAfterVersion(), c.messages);

    EXPECT_EQ(ch.state.handle != 0, c.portOpen);
    EXPECT_EQ(dbl::line().open.size(), c.portOpen ? 1u : 0u);
    EXPECT_EQ(ch.state.txBuf != nullptr, c.txBuf);
    EXPECT_EQ(ch.state.rxBuf != nullptr, c.rxBuf);
    // Every buffer reported present must be a live block in the double, and there must be no
    // other.
    EXPECT_EQ(dbl::line().liveBlocks.size(), (c.txBuf ? 1u : 0u) + (c.rxBuf ? 1u : 0u));
    EXPECT_EQ(!dbl::line().filesTried.empty(), c.fileRead);
    if (!c.fileRead) {
      // When no file was read, no open call of any kind was made, for neither a file nor the port.
      EXPECT_TRUE(dbl::line().callsStartingWith("open").empty());
    }
    // The start values are set before anything can fail.
    EXPECT_EQ(ch.state.timeout, 30u);
    // rs485 is 1 only when the file was read and its text contains RS485.
    EXPECT_EQ(ch.state.rs485, c.fileRead && c.file && std::strstr(c.file, "RS485") ? 1 : 0);
  }
}

TEST_F(LifecycleTest, TheVersionLineHasItsFormAndStaysTheSame) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  const Message first = test::logged().at(0);
  EXPECT_EQ(first.cls, 8);
  // Matches the standard __DATE__ and __TIME__ forms, in which the day is padded with a space.
  const std::regex form(
      "TAVRO> version compiled on (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "( [1-9]|[12][0-9]|3[01]) [0-9]{4} at time ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(first.text, form)) << first.text;

  ASSERT_EQ(ch.call(kpxEndKpx), 0);
  test::captureLog();
  HostChannel other;
  ASSERT_EQ(other.coldStartNoPort(), 0);
  // A second channel, started after EndKpx, logs the very same version line.
  EXPECT_EQ(test::logged().at(0), first);
}

TEST_F(LifecycleTest, ColdStartSetsTheStartValues) {
  HostChannel ch;
  // Every field starts with the junk pattern 0x5A, so each start value ColdStart must set shows if
  // it is skipped. The buffer pointers are nulled, and exactly two allocations are expected.
  std::memset(&ch.state, 0x5A, sizeof ch.state);
  ch.state.txBuf = nullptr;
  ch.state.rxBuf = nullptr;
  std::strcpy(ch.state.portName, "OLD");
  ch.state.portParams = LineSettings{1200, 7, 1, 2};
  ch.state.comFlags = 0x1234;

  ASSERT_EQ(ch.coldStartNoPort(42), 0);
  const ChannelState& s = ch.state;
  EXPECT_EQ(s.timeout, 42u);
  EXPECT_EQ(s.handle, 0u);
  EXPECT_EQ(s.rs485, 0);
  EXPECT_EQ(s.debug, 0);
  EXPECT_EQ(s.ifgMs, 0);
  EXPECT_EQ(s.seqIndex, 0);
  EXPECT_EQ(s.indexMismatches, 0);
  EXPECT_EQ(s.txLen, 0);
  EXPECT_EQ(s.rxLen, 0);
  for (int i = 0; i < kStations; ++i) EXPECT_EQ(s.stationReady[i], 0) << "station " << i;
  ASSERT_NE(s.txBuf, nullptr);
  ASSERT_NE(s.rxBuf, nullptr);
  EXPECT_EQ(dbl::line().allocations, 2);
  // Without a port the line settings are left as the block held them.
  EXPECT_STREQ(s.portName, "OLD");
  EXPECT_EQ(s.portParams.baudRate, 1200);
  EXPECT_EQ(s.portParams.dataBits, 7);
  EXPECT_EQ(s.portParams.stopBits, 1);
  EXPECT_EQ(s.portParams.parity, 2);
  EXPECT_EQ(s.comFlags, 0x1234);
  // Both buffers are usable to their full size.
  std::memset(s.txBuf, 0xEE, kTxBufSize);
  std::memset(s.rxBuf, 0xEE, kRxBufSize);
}

TEST_F(LifecycleTest, ColdStartWithAPortTakesTheVfdSettings) {
  HostChannel ch;
  ch.state.comFlags = 0x1234;
  ASSERT_EQ(ch.coldStart("COM2", 100, PortParams{19200, 7, 2, 1}), 0);
  EXPECT_STREQ(ch.state.portName, "COM2");
  EXPECT_EQ(ch.state.portParams.baudRate, 19200);
  EXPECT_EQ(ch.state.portParams.dataBits, 7);
  EXPECT_EQ(ch.state.portParams.stopBits, 2);
  EXPECT_EQ(ch.state.portParams.parity, 1);
  // With a port, comFlags becomes 0x0303 whatever it held, and the port is set with DTR and RTS
  // enabled.
  EXPECT_EQ(ch.state.comFlags, 0x0303);
  EXPECT_EQ(dbl::line().state.baudRate, 19200u);
  EXPECT_EQ(dbl::line().state.fDtrControl, kDtrEnable);
  EXPECT_EQ(dbl::line().state.fRtsControl, kRtsEnable);
}

TEST_F(LifecycleTest, TheInitialisationFileIsReadBeforeThePortOpens) {
  dbl::line().files["TAVRO.INT"] = "IFG = 1\n";
  HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1"), 0);
  const Messages m = test::loggedAfterVersion();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0].text, "TAVRO> ReadInitFile() IFG = 1");
  EXPECT_EQ(m[1], kFirstHandle);
}

TEST_F(LifecycleTest, TheReplyTimeoutIsAppliedAfterOpening) {
  struct Case {
    std::uint32_t timeout;
    std::uint32_t inForce;
    Calls after;  // calls that follow the configuration of the port
  };
  // Ten times the timeout is applied in ms after the port is set up. If that equals the 1000 ms
  // set at opening (timeout 100), only getCommTimeouts follows. If it is 0, whether from 0 or from
  // the product wrapping, even that call is skipped.
  const Case cases[] = {
      {30, 300, {"getCommTimeouts", "setCommTimeouts 300"}},
      {1, 10, {"getCommTimeouts", "setCommTimeouts 10"}},
      {100, 1000, {"getCommTimeouts"}},
      // A zero limit would let reads wait for ever: opening's 1000 ms stay.
      {0, 1000, {}},
      {0x80000000u, 1000, {}},  // ten times this is 0 in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "timeout " << c.timeout);
    test::freshDouble();
    HostChannel ch;
    ASSERT_EQ(ch.coldStart("COM1", c.timeout), 0);
    // The fixed order of opening: open, get the state, set the 1000 ms timeouts, set the state,
    // then size the queues.
    Calls expected{"open COM1", "getCommState", "setCommTimeouts 1000", "setCommState", "setupComm 1200 1200"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(dbl::line().calls, expected);
    EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, c.inForce);
    EXPECT_EQ(ch.state.timeout, c.timeout);
  }
}

TEST_F(LifecycleTest, AZeroReplyTimeoutStillBoundsEveryRead) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1", 0), 0);
  test::HostGate gate(1, 'W', 100);
  // The station never answers.
  EXPECT_EQ(ch.call(kpxSingleRead, &gate.gate), 2);
  EXPECT_FALSE(dbl::line().unboundedRead);
  EXPECT_FALSE(dbl::line().callsStartingWith("read").empty());
  EXPECT_LT(dbl::line().nowMs(), 60000u);
}

TEST_F(LifecycleTest, AVfdNameWithoutTerminatorIsNeverOpened) {
  Vfd vfd{};
  // Twelve characters and no terminator fill the Vfd name field.
  std::memcpy(vfd.portName, "COM1COM1COM1", 12);
  vfd.ComOn = 1;
  vfd.timeout = 10;
  vfd.portParams = PortParams{4800, 7, 0, 2};
  // Also a device under the name cut to the field.
  dbl::line().devices.insert("COM1COM1COM");
  dbl::line().devices.insert("COM1COM1COM1");
  HostChannel ch;
  ch.state.comFlags = 0x0303;
  // ColdStart still returns 0 and logs the usual open-failure lines, although devices exist under
  // both the cut name and the full name.
  EXPECT_EQ(ch.call(kpxColdStart, &vfd), 0);
  EXPECT_EQ(test::loggedAfterVersion(), (Messages{kNoFile, kOpenFailed, kStartOpenFailed, kOk}));
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  for (const std::string& c : dbl::line().callsStartingWith("open"))
    EXPECT_EQ(c.find("COM1COM1"), std::string::npos) << c;
  // The channel's name field holds a terminated name, and nothing past the
  // field was written.
  EXPECT_NE(std::memchr(ch.state.portName, '\0', sizeof ch.state.portName), nullptr);
  // The line settings are still taken from the Vfd even though the port was not opened.
  EXPECT_EQ(ch.state.portParams.baudRate, 4800);
  EXPECT_EQ(ch.state.portParams.dataBits, 7);
  EXPECT_EQ(ch.state.comFlags, 0x0303);
}

TEST_F(LifecycleTest, ReadsWithoutAPortAreRefusedWithoutTraffic) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  test::HostGate gate(1, 'W', 100);
  // With no port, a read returns 1 and makes no call on the line.
  EXPECT_EQ(ch.call(kpxSingleRead, &gate.gate), 1);
  EXPECT_FALSE(lineWasUsed());
  EXPECT_TRUE(dbl::line().frames.empty());
}

TEST_F(LifecycleTest, EndKpxWithoutAPort) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStartNoPort(), 0);
  test::captureLog();
  // EndKpx logs only its exit line. It sets endedFlag, releases both buffers and makes no close
  // call.
  EXPECT_EQ(ch.call(kpxEndKpx), 0);
  EXPECT_EQ(test::logged(), Messages{endKpx(0)});
  EXPECT_EQ(endedFlag, 1);
  EXPECT_EQ(dbl::line().releases, 2);
  EXPECT_TRUE(heapClean());
  EXPECT_TRUE(dbl::line().callsStartingWith("close").empty());
}

TEST_F(LifecycleTest, EndKpxClosesThePort) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1"), 0);
  test::captureLog();
  EXPECT_EQ(ch.call(kpxEndKpx), 0);
  EXPECT_EQ(test::logged(), Messages{endKpx(0)});
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_TRUE(heapClean());
}

TEST_F(LifecycleTest, EndKpxWhoseCloseFailsStillEndsAndReleases) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1"), 0);
  const PortHandle h = ch.state.handle;
  test::captureLog();
  // Makes the close of the port fail.
  dbl::line().fail(Op::Close);
  // A failed close makes EndKpx return 2 and log CloseCom's exit first. The buffers are still
  // released, and the handle is kept so the port can be closed later.
  EXPECT_EQ(ch.call(kpxEndKpx), 2);
  EXPECT_EQ(test::logged(), (Messages{kCloseFailed, endKpx(2)}));
  EXPECT_EQ(endedFlag, 1);
  EXPECT_EQ(ch.state.handle, h);
  EXPECT_TRUE(heapClean());

  // The driver is ended: a read is refused without traffic, and the port
  // that did not close can still be closed.
  test::captureLog();
  dbl::line().calls.clear();
  test::HostGate gate(1, 'W', 100);
  EXPECT_EQ(ch.call(kpxSingleRead, &gate.gate), 1);
  // After EndKpx a read returns 1 without one platform call.
  EXPECT_TRUE(dbl::line().calls.empty());
  EXPECT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  // A second EndKpx has nothing left to close or release: it returns 0 and logs nothing at all.
  EXPECT_EQ(ch.call(kpxEndKpx), 0);
  EXPECT_TRUE(test::logged().empty());
}

TEST_F(LifecycleTest, EndKpxReleasesOnlyWhatIsAllocated) {
  struct Case {
    const char* what;
    int failAlloc;  // 0: none
    int releases;
  };
  // If the send buffer fails, nothing is allocated and nothing is released. If the receive buffer
  // fails, only the send buffer exists, so one release follows.
  const Case cases[] = {
      {"both buffers", 0, 2},
      {"send buffer failed", 1, 0},
      {"receive buffer failed", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::freshDouble();
    HostChannel ch;
    if (c.failAlloc) dbl::line().fail(Op::Alloc, c.failAlloc);
    ch.coldStartNoPort();
    // EndKpx is called directly on the request, not through the host call.
    EXPECT_EQ(EndKpx(&ch.request), 0);
    EXPECT_EQ(dbl::line().releases, c.releases);
    EXPECT_TRUE(heapClean());
    // A second EndKpx on the same block has nothing left to release.
    EXPECT_EQ(EndKpx(&ch.request), 0);
    EXPECT_EQ(dbl::line().releases, c.releases);
    EXPECT_TRUE(heapClean());
  }
}

TEST_F(LifecycleTest, EndKpxOnABlockThatNeverStarted) {
  HostChannel ch;
  // A zeroed block that was never started has no buffers and no handle, so EndKpx must release
  // nothing.
  ch.request.channelState = &ch.state;
  EXPECT_EQ(EndKpx(&ch.request), 0);
  EXPECT_EQ(dbl::line().releases, 0);
  EXPECT_TRUE(heapClean());
}

TEST_F(LifecycleTest, ColdStartAfterEndKpxStartsAgain) {
  HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1", 30), 0);
  const PortHandle first = ch.state.handle;
  ASSERT_EQ(ch.call(kpxEndKpx), 0);
  ASSERT_EQ(endedFlag, 1);

  test::captureLog();
  ASSERT_EQ(ch.coldStart("COM1", 40), 0);
  // A new ColdStart clears the ended state.
  EXPECT_EQ(endedFlag, 0);
  EXPECT_EQ(test::loggedAfterVersion(), (Messages{kNoFile, {8, "TAVRO> OpenCom() File handle 257"}, kOpened, kNoRts, kOk}));
  EXPECT_NE(ch.state.handle, 0u);
  EXPECT_NE(ch.state.handle, first);
  EXPECT_EQ(dbl::line().open.size(), 1u);
  // A timeout of 40 is applied as 400 ms.
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 400u);
  // The count covers both starts: two blocks each, with the first two already released.
  EXPECT_EQ(dbl::line().allocations, 4);
  EXPECT_EQ(dbl::line().liveBlocks.size(), 2u);

  // The second cycle ends as cleanly as the first.
  EXPECT_EQ(ch.call(kpxEndKpx), 0);
  EXPECT_EQ(dbl::line().releases, 4);
  EXPECT_TRUE(heapClean());
  EXPECT_TRUE(dbl::line().open.empty());
}

TEST_F(LifecycleTest, TheEndedStateCoversEveryChannel) {
  HostChannel a;
  HostChannel b;
  ASSERT_EQ(a.coldStart("COM1"), 0);
  ASSERT_EQ(b.coldStart("COM2"), 0);
  ASSERT_EQ(a.call(kpxEndKpx), 0);

  // The other channel's transfers are refused, not pretended done.
  test::captureLog();
  dbl::line().calls.clear();
  test::HostGate gate(1, 'W', 100);
  EXPECT_EQ(b.call(kpxSingleRead, &gate.gate), 1);
  EXPECT_EQ(b.call(kpxSingleWrite, &gate.gate), 1);
  EXPECT_EQ(b.call(kpxReOpenCom), 1);
  // Call 17 still returns 0 while the driver is ended, and it also logs nothing and uses no line.
  EXPECT_EQ(b.call(17), 0);
  EXPECT_TRUE(test::logged().empty());
  EXPECT_TRUE(dbl::line().calls.empty());
  // Channel b's port and buffers stay until its own EndKpx.
  EXPECT_NE(b.state.handle, 0u);
  EXPECT_EQ(dbl::line().open.size(), 1u);
  EXPECT_EQ(dbl::line().liveBlocks.size(), 2u);

  // Its EndKpx still closes its port and releases its buffers.
  EXPECT_EQ(b.call(kpxEndKpx), 0);
  EXPECT_EQ(test::logged(), Messages{endKpx(0)});
  EXPECT_EQ(b.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_TRUE(dbl::line().liveBlocks.empty());

  // A ColdStart on any channel runs the driver again for all of them.
  ASSERT_EQ(b.coldStart("COM2"), 0);
  // Channel a restarts without a port after b's ColdStart has already ended the ended state. b's
  // CloseCom then closes the port it opened.
  ASSERT_EQ(a.coldStartNoPort(), 0);
  EXPECT_EQ(b.call(kpxCloseCom), 0);
  EXPECT_EQ(b.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
}

}  // namespace
}  // namespace tavro
