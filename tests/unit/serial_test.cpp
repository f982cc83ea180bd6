// The serial port primitives and the channel's OpenCom / CloseCom, over the
// scripted line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "serial/port.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"

namespace tavro {
namespace {

using dbl::Bytes;
using dbl::Op;
using test::captureLog;
using test::logged;
using test::Message;

using Calls = std::vector<std::string>;

// Calls the port functions directly on the double, without a channel. Loops call freshDouble for
// each case so that no handle or setting carries over.
class SerialTest : public test::DoubleTest {
 protected:
  // Opens a configured port and forgets the calls that took.
  static PortHandle openPort(const char* name = "COM1", LineSettings params = {9600, 8, 0, 0},
                             std::uint16_t flags = 0x0303) {
    PortHandle h = 0;
    EXPECT_EQ(ComOpen(name, params, flags, &h), 0);
    dbl::line().calls.clear();
    return h;
  }
};

// ---- ComOpen ----------------------------------------------------------------

TEST_F(SerialTest, LineParametersReachTheDeviceControlBlock) {
  // Each case gives the LineSettings passed in, the values the device state must hold afterwards,
  // and the write multiplier that follows from the character length.
  struct Case {
    LineSettings params;
    std::uint32_t baud;
    std::uint8_t byteSize, stopBits, parity;
    std::uint32_t writeMsPerByte;  // one character on the line, rounded up
  };
  const Case cases[] = {
      {{9600, 8, 0, 0}, 9600, 8, 0, 0, 2},     // 10 bits: 1.04 ms
      {{19200, 7, 2, 2}, 19200, 7, 2, 2, 1},   // 11 bits: 0.57 ms
      {{300, 5, 1, 4}, 300, 5, 1, 4, 30},      // 9 bits (1.5 stop bits as 2): 30 ms
      {{65535, 8, 0, 3}, 65535, 8, 0, 3, 1},   // 11 bits: 0.17 ms
      // Only the low byte of the last three fields reaches the port.
      {{1200, 0x0107, 0x0200, 0xFF01}, 1200, 7, 0, 1, 9},  // 10 bits: 8.3 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "baud " << c.params.baudRate);
    test::freshDouble();
    // Kept so that fields the driver does not set can be compared with their values from before
    // opening.
    const CommState before = dbl::line().state;
    PortHandle h = 0;
    ASSERT_EQ(ComOpen("COM1", c.params, 0x0303, &h), 0);
    // The order of configuration: the device state is read, read timeouts are written, the state
    // is applied, and then both queues are set to 1200 bytes.
    EXPECT_EQ(dbl::line().calls,
              (Calls{"open COM1", "getCommState", "setCommTimeouts 1000", "setCommState",
                     "setupComm 1200 1200"}));

    const CommState& s = dbl::line().state;
    EXPECT_EQ(s.baudRate, c.baud);
    EXPECT_EQ(s.byteSize, c.byteSize);
    EXPECT_EQ(s.stopBits, c.stopBits);
    EXPECT_EQ(s.parity, c.parity);
    // What the driver always sets.
    EXPECT_EQ(static_cast<std::uint8_t>(s.errorChar), 0xFC);
    EXPECT_EQ(s.fErrorChar, 0);
    EXPECT_EQ(s.fBinary, 1);
    EXPECT_EQ(s.fParity, 1);
    EXPECT_EQ(s.fOutxCtsFlow, 0);
    EXPECT_EQ(s.fOutxDsrFlow, 0);
    EXPECT_EQ(s.fDsrSensitivity, 0);
    EXPECT_EQ(s.fOutX, 0);
    EXPECT_EQ(s.fInX, 0);
    EXPECT_EQ(s.fNull, 0);
    EXPECT_EQ(s.fAbortOnError, 0);
    EXPECT_EQ(s.fDtrControl, kDtrEnable);
    EXPECT_EQ(s.fRtsControl, kRtsEnable);
    // What the device had stays as it was.
    EXPECT_EQ(s.dcbLength, 28u);
    EXPECT_EQ(s.fTXContinueOnXoff, before.fTXContinueOnXoff);
    EXPECT_EQ(s.xonLim, before.xonLim);
    EXPECT_EQ(s.xoffLim, before.xoffLim);
    EXPECT_EQ(s.xonChar, before.xonChar);
    EXPECT_EQ(s.xoffChar, before.xoffChar);
    EXPECT_EQ(s.eofChar, before.eofChar);
    EXPECT_EQ(s.evtChar, before.evtChar);

    // Reads have no interval or per-byte limit and give up after 1000 ms in total.
    const CommTimeouts& t = dbl::line().timeouts;
    EXPECT_EQ(t.readIntervalTimeout, 0u);
    EXPECT_EQ(t.readTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.readTotalTimeoutConstant, 1000u);
    // A write has a limit: a second beyond the line time of its bytes.
    EXPECT_EQ(t.writeTotalTimeoutMultiplier, c.writeMsPerByte);
    EXPECT_EQ(t.writeTotalTimeoutConstant, 1000u);
    EXPECT_EQ(dbl::line().open.count(h), 1u);
  }
}

// The flags word selects DTR and RTS control. The cases cover each selection on its own and in
// pairs, and the last case sets every bit to show the precedence.
TEST_F(SerialTest, LineControlSelectionChoosesDtrAndRts) {
  struct Case {
    std::uint16_t flags;
    std::uint8_t dtr, rts;
  };
  const Case cases[] = {
      {0x0303, kDtrEnable, kRtsEnable},
      {0x0100, kDtrEnable, kRtsDisable},
      {0x0001, kDtrEnable, kRtsDisable},
      {0x0200, kDtrDisable, kRtsEnable},
      {0x8000 | 0x2000, kDtrHandshake, kRtsToggle},
      {0x3000, kDtrDisable, kRtsHandshake},
      {0x0000, kDtrDisable, kRtsDisable},
      // The enable bits win over handshake and toggle.
      {0x8101 | 0x3202, kDtrEnable, kRtsEnable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags);
    // A fresh double for each case, so that the previous case's open handle does not block this
    // open.
    test::freshDouble();
    PortHandle h = 0;
    ASSERT_EQ(ComOpen("COM1", LineSettings{9600, 8, 0, 0}, c.flags, &h), 0);
    EXPECT_EQ(dbl::line().state.fDtrControl, c.dtr);
    EXPECT_EQ(dbl::line().state.fRtsControl, c.rts);
  }
}

// Opening NUL gives a usable handle but configures nothing: the only call is the open, and baud
// rate and read timeout keep their earlier values.
TEST_F(SerialTest, TheNullDeviceOpensWithoutConfiguration) {
  const CommState before = dbl::line().state;
  const CommTimeouts timeoutsBefore = dbl::line().timeouts;
  PortHandle h = 0;
  ASSERT_EQ(ComOpen("NUL", LineSettings{9600, 8, 0, 0}, 0x0303, &h), 0);
  EXPECT_NE(h, 0u);
  EXPECT_NE(h, kInvalidHandle);
  EXPECT_EQ(dbl::line().calls, Calls{"open NUL"});
  EXPECT_EQ(dbl::line().state.baudRate, before.baudRate);
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, timeoutsBefore.readTotalTimeoutConstant);
}

TEST_F(SerialTest, OnlyTheExactUpperCaseNullNameSkipsConfiguration) {
  // Lower or mixed case, and names that merely start with NUL, are treated as real devices. Each
  // is added to the double's devices first, and then it is fully configured.
  for (const char* name : {"nul", "Nul", "NUL1", "NULL"}) {
    SCOPED_TRACE(name);
    test::freshDouble();
    dbl::line().devices.insert(name);
    PortHandle h = 0;
    ASSERT_EQ(ComOpen(name, LineSettings{4800, 7, 0, 2}, 0x0303, &h), 0);
    EXPECT_EQ(dbl::line().calls,
              (Calls{std::string("open ") + name, "getCommState", "setCommTimeouts 1000",
                     "setCommState", "setupComm 1200 1200"}));
    // 4800 in the device state shows that the settings were applied.
    EXPECT_EQ(dbl::line().state.baudRate, 4800u);
  }
}

// Failing to open returns 1, an unreadable state 4, failing timeouts 1 and an unapplied state 5.
// Every failure after a successful open closes the device again, so no handle stays open.
TEST_F(SerialTest, EachOpenFailureHasItsCodeAndLeavesNoDeviceOpen) {
  struct Case {
    const char* what;
    const char* name;
    bool inject;
    Op op;
    int code;
    Calls calls;
  };
  const Case cases[] = {
      {"missing device", "COM9", false, Op::Open, 1, {"open COM9"}},
      {"open refused", "COM1", true, Op::Open, 1, {"open COM1"}},
      {"settings unreadable", "COM1", true, Op::GetState, 4, {"open COM1", "getCommState", "close"}},
      {"timeouts not set",
       "COM1",
       true,
       Op::SetTimeouts,
       1,
       {"open COM1", "getCommState", "setCommTimeouts 1000", "close"}},
      {"settings not applied",
       "COM1",
       true,
       Op::SetState,
       5,
       {"open COM1", "getCommState", "setCommTimeouts 1000", "setCommState", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::freshDouble();
    // The missing-device case needs no injected failure, since COM9 is not among the double's
    // devices.
    if (c.inject) dbl::line().fail(c.op);
    PortHandle h = 0;
    EXPECT_EQ(ComOpen(c.name, LineSettings{9600, 8, 0, 0}, 0x0303, &h), c.code);
    EXPECT_EQ(dbl::line().calls, c.calls);
    EXPECT_TRUE(dbl::line().open.empty());
  }
}

// While the first handle holds COM1, a second open of the same device returns 1 and adds no
// handle.
TEST_F(SerialTest, TheDeviceIsHeldExclusively) {
  openPort("COM1");
  PortHandle second = 0;
  EXPECT_EQ(ComOpen("COM1", LineSettings{9600, 8, 0, 0}, 0x0303, &second), 1);
  EXPECT_EQ(dbl::line().open.size(), 1u);
}

// ---- ComClose -----------------------------------------------------------------

TEST_F(SerialTest, ComCloseReportsZeroOrSeven) {
  // A failed close returns 7 and leaves the handle open in the double, so a later close can still
  // succeed with 0.
  const PortHandle h = openPort();
  dbl::line().fail(Op::Close);
  EXPECT_EQ(ComClose(h), 7);
  EXPECT_EQ(dbl::line().open.count(h), 1u);
  EXPECT_EQ(ComClose(h), 0);
  EXPECT_TRUE(dbl::line().open.empty());
}

// ---- ComSetTimeout ----------------------------------------------------------

TEST_F(SerialTest, ComSetTimeoutWritesOnlyAChangeAndReturnsThePrevious) {
  // t and the result are both in units of 10 ms. With 1000 ms in force the result is 100 and t 5
  // becomes 50 ms, and 1005 ms gives 100 because the remainder is dropped. The write is skipped
  // when t × 10 equals the current value: 100 × 10 = 1000 and 5 × 10 = 50.
  struct Case {
    std::uint32_t current;  // ms in force
    std::uint32_t t;        // units of 10 ms
    std::uint32_t result;
    Calls calls;
    std::uint32_t after;
  };
  const Case cases[] = {
      {1000, 5, 100, {"getCommTimeouts", "setCommTimeouts 50"}, 50},
      {1000, 100, 100, {"getCommTimeouts"}, 1000},
      {50, 5, 5, {"getCommTimeouts"}, 50},
      {1005, 20, 100, {"getCommTimeouts", "setCommTimeouts 200"}, 200},  // remainder dropped
      {7, 5, 0, {"getCommTimeouts", "setCommTimeouts 50"}, 50},         // below 10 ms reads as 0
      {0, 30, 0, {"getCommTimeouts", "setCommTimeouts 300"}, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current << " ms, t " << c.t);
    test::freshDouble();
    const PortHandle h = openPort();
    // Marker values 3, 4, 6 and 7 in the other fields make the write-back checkable.
    dbl::line().timeouts = CommTimeouts{3, 4, c.current, 6, 7};
    EXPECT_EQ(ComSetTimeout(h, c.t), c.result);
    EXPECT_EQ(dbl::line().calls, c.calls);
    const CommTimeouts& t = dbl::line().timeouts;
    EXPECT_EQ(t.readTotalTimeoutConstant, c.after);
    // The other four values are written back as they were read.
    EXPECT_EQ(t.readIntervalTimeout, 3u);
    EXPECT_EQ(t.readTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(t.writeTotalTimeoutMultiplier, 6u);
    EXPECT_EQ(t.writeTotalTimeoutConstant, 7u);
  }
}

// Whether reading or writing the timeouts fails, the result is 0 and the 1000 ms timeout stays in
// force.
TEST_F(SerialTest, ComSetTimeoutReturnsZeroOnFailure) {
  const PortHandle h = openPort();
  dbl::line().fail(Op::GetTimeouts);
  EXPECT_EQ(ComSetTimeout(h, 5), 0u);
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);

  dbl::line().fail(Op::SetTimeouts);
  EXPECT_EQ(ComSetTimeout(h, 5), 0u);
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
}

// ---- ComFlush -----------------------------------------------------------------

TEST_F(SerialTest, ComFlushWithNothingWaitingMakesOneCall) {
  // With an empty input queue ComFlush only queries the queue: no timeout change, no read and no
  // virtual time spent.
  const PortHandle h = openPort();
  EXPECT_EQ(ComFlush(h), 0);
  EXPECT_EQ(dbl::line().calls, Calls{"clearCommError"});
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
  EXPECT_EQ(dbl::line().nowMs(), 0u);
}

TEST_F(SerialTest, ComFlushDiscardsFullBlocksAndRestoresTheTimeout) {
  const PortHandle h = openPort();
  // 1061 bytes: two full 512-byte reads, then a third that gets only 37. A full block means more
  // may follow, and the short one ends the loop. Only after that is the 1000 ms timeout written
  // back.
  dbl::line().feed(Bytes(512 + 512 + 37, 0x55));
  EXPECT_EQ(ComFlush(h), 0);
  EXPECT_EQ(dbl::line().calls,
            (Calls{"clearCommError", "getCommTimeouts", "setCommTimeouts 50", "read 512", "read 512",
                   "read 512", "getCommTimeouts", "setCommTimeouts 1000"}));
  EXPECT_TRUE(dbl::line().input.empty());
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
  // Only the short last read waited, for the 50 ms discard timeout.
  EXPECT_EQ(dbl::line().nowMs(), 50u);
}

TEST_F(SerialTest, ComFlushGivesUpOnALineThatNeverFallsSilent) {
  const PortHandle h = openPort();
  // 51,200 bytes never run out, so ComFlush stops after 16 reads of 512 and leaves 84 × 512
  // queued. It still restores the timeout and returns 0.
  dbl::line().feed(Bytes(100 * 512, 0x55));
  EXPECT_EQ(ComFlush(h), 0);
  EXPECT_EQ(dbl::line().callsStartingWith("read"), Calls(16, "read 512"));
  EXPECT_EQ(dbl::line().input.size(), 84u * 512);
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
}

// A previous read timeout of 0 is not restored, so the 50 ms discard timeout stays in force. The
// test also checks that no read was left without a bound.
TEST_F(SerialTest, ComFlushKeepsFiftyMillisecondsWhenThePreviousTimeoutWasZero) {
  const PortHandle h = openPort();
  dbl::line().timeouts.readTotalTimeoutConstant = 0;
  dbl::line().feed(Bytes(3, 0x01));
  EXPECT_EQ(ComFlush(h), 0);
  EXPECT_EQ(dbl::line().callsStartingWith("read"), Calls{"read 512"});
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 50u);
  EXPECT_FALSE(dbl::line().unboundedRead);
}

TEST_F(SerialTest, ComFlushReportsAFailedRead) {
  const PortHandle h = openPort();
  // 600 bytes need two reads, and the injected failure hits the second. ComFlush returns 1 but
  // still restores the 1000 ms timeout.
  dbl::line().feed(Bytes(600, 0x01));
  dbl::line().fail(Op::Read, 2);  // the second discarding read fails
  EXPECT_EQ(ComFlush(h), 1);
  EXPECT_EQ(dbl::line().callsStartingWith("read"), (Calls{"read 512", "read 512"}));
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
}

TEST_F(SerialTest, ComFlushReadsWhenTheQueueCannotBeQueried) {
  const PortHandle h = openPort();
  // When the queue query fails the amount waiting is unknown, so one discarding read is made
  // anyway and finds nothing.
  dbl::line().fail(Op::ClearError);
  EXPECT_EQ(ComFlush(h), 0);
  EXPECT_EQ(dbl::line().callsStartingWith("read"), Calls{"read 512"});
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
}

// ---- ComRead / ComWrite -------------------------------------------------------

TEST_F(SerialTest, ComReadReturnsAShortCountAsSuccess) {
  const PortHandle h = openPort();
  // Three bytes arrive at 10 ms but five are asked for. The read waits out the whole 1000 ms
  // timeout, returns 0 with count 3 and makes no second read.
  dbl::line().feed(Bytes{0x10, 0x20, 0x30}, 10);
  std::uint8_t buf[8]{};
  std::uint32_t got = 99;
  EXPECT_EQ(ComRead(h, buf, 5, &got), 0);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x10, 0x20, 0x30}));
  EXPECT_EQ(dbl::line().callsStartingWith("read"), Calls{"read 5"});  // no second read for the rest
  EXPECT_EQ(dbl::line().nowMs(), 1000u);
}

TEST_F(SerialTest, ComReadOfTheWholeCountReturnsWhenItArrives) {
  const PortHandle h = openPort();
  // Five bytes at 20 ms fill the request, so the read returns at 20 ms. A null count pointer is
  // accepted.
  dbl::line().feed(Bytes{1, 2, 3, 4, 5}, 20);
  std::uint8_t buf[5]{};
  EXPECT_EQ(ComRead(h, buf, 5, nullptr), 0);
  EXPECT_EQ(dbl::line().nowMs(), 20u);
}

TEST_F(SerialTest, ComReadWithNothingArrivingIsSevenWithinTheTimeout) {
  const PortHandle h = openPort();
  std::uint8_t buf[8]{};
  std::uint32_t got = 99;
  // With nothing arriving, the result is 7 and the count 0 after the 1000 ms timeout, not a wait
  // without end.
  EXPECT_EQ(ComRead(h, buf, 5, &got), 7);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(dbl::line().nowMs(), 1000u);
  EXPECT_FALSE(dbl::line().unboundedRead);
}

TEST_F(SerialTest, ComReadFailureIsSevenWithCountZero) {
  const PortHandle h = openPort();
  dbl::line().feed(Bytes{1, 2});
  dbl::line().fail(Op::Read);
  std::uint8_t buf[8]{};
  std::uint32_t got = 99;
  // A failed read returns 7 and sets the count to 0, even though two bytes were waiting.
  EXPECT_EQ(ComRead(h, buf, 2, &got), 7);
  EXPECT_EQ(got, 0u);
}

TEST_F(SerialTest, ComWriteReportsFullShortAndFailedWrites) {
  const PortHandle h = openPort();
  const std::uint8_t frame[5] = {1, 2, 3, 4, 5};

  // 0xDEAD shows whether the count was written. A full write gives 0 and count 5. A write limited
  // to 2 bytes returns 2 with count 2, also with a null pointer. A failed write returns 7 and
  // leaves the count untouched.
  std::uint32_t put = 0xDEAD;
  EXPECT_EQ(ComWrite(h, frame, 5, &put), 0);
  EXPECT_EQ(put, 5u);

  dbl::line().writeLimit = 2;
  put = 0xDEAD;
  EXPECT_EQ(ComWrite(h, frame, 5, &put), 2);
  EXPECT_EQ(put, 2u);
  EXPECT_EQ(ComWrite(h, frame, 5, nullptr), 2);

  // Removes the limit so that only the injected failure decides the last write.
  dbl::line().writeLimit = 0xFFFFFFFFu;
  dbl::line().fail(Op::Write);
  put = 0xDEAD;
  EXPECT_EQ(ComWrite(h, frame, 5, &put), 7);
  EXPECT_EQ(put, 0xDEADu);
}

// ---- OpenCom / CloseCom -------------------------------------------------------

TEST_F(SerialTest, OpenComStoresAndLogsTheHandle) {
  // A bare ChannelState with name, settings and flags is all OpenCom needs. It stores the double's
  // first handle, 0x100, in the state and logs it in decimal as 256.
  ChannelState ch{};
  std::strcpy(ch.portName, "COM2");
  ch.portParams = LineSettings{9600, 8, 0, 0};
  ch.comFlags = 0x0303;
  const PortHandle h = OpenCom(&ch);
  EXPECT_EQ(h, 0x100u);
  EXPECT_EQ(ch.handle, h);
  EXPECT_EQ(logged(), (std::vector<Message>{{8, "TAVRO> OpenCom() File handle 256"}}));
  // Opening does not apply the reply timeout: that is the caller's step.
  EXPECT_EQ(dbl::line().timeouts.readTotalTimeoutConstant, 1000u);
}

TEST_F(SerialTest, OpenComThatFailsLeavesTheHandleAsItWas) {
  // A failed open keeps both a zero and a non-zero earlier handle. COM9 is not a device in the
  // double, so every open fails.
  for (const PortHandle before : {PortHandle{0}, PortHandle{0x4242}}) {
    // Restarts the captured log so that each iteration sees only its own message.
    captureLog();
    ChannelState ch{};
    std::strcpy(ch.portName, "COM9");
    ch.handle = before;
    EXPECT_EQ(OpenCom(&ch), 0u);
    EXPECT_EQ(ch.handle, before);
    EXPECT_EQ(logged(), (std::vector<Message>{{32, "TAVRO> OpenCom() failed"}}));
  }
}

TEST_F(SerialTest, OpenComNeverReadsAnUnterminatedNameBeyondItsField) {
  ChannelState ch{};
  // Twelve name bytes with no terminator. A device named by the first eleven exists, so a copy cut
  // down to eleven bytes plus a terminator would open it. The name is refused before any open call
  // is made.
  std::memcpy(ch.portName, "COM1COM1COM1", 12);
  ch.portParams = LineSettings{9600, 8, 0, 0};
  dbl::line().devices.insert("COM1COM1COM");
  EXPECT_EQ(OpenCom(&ch), 0u);
  EXPECT_EQ(ch.handle, 0u);
  EXPECT_TRUE(dbl::line().callsStartingWith("open").empty());
  EXPECT_EQ(logged(), (std::vector<Message>{{32, "TAVRO> OpenCom() failed"}}));
}

TEST_F(SerialTest, CloseComWithoutAPortIsSilent) {
  // A fresh HostChannel has no port, so CloseCom returns 0 without logging or calling close.
  test::HostChannel ch;
  EXPECT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(dbl::line().callsStartingWith("close").empty());
}

TEST_F(SerialTest, CloseComClosesSilently) {
  test::HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1"), 0);
  // Dropping the cold start's messages leaves only CloseCom's own log.
  captureLog();
  EXPECT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_TRUE(logged().empty());
  // A second close has nothing to do.
  dbl::line().calls.clear();
  EXPECT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_TRUE(dbl::line().calls.empty());
}

TEST_F(SerialTest, CloseComThatFailsKeepsTheHandleForAnotherTry) {
  test::HostChannel ch;
  ASSERT_EQ(ch.coldStart("COM1"), 0);
  const PortHandle h = ch.state.handle;
  ASSERT_NE(h, 0u);
  captureLog();
  dbl::line().fail(Op::Close);
  // A failed close returns 2, logs the result and keeps the handle, so the second call below can
  // close the port and clear the handle.
  EXPECT_EQ(ch.call(kpxCloseCom), 2);
  EXPECT_EQ(ch.state.handle, h);
  EXPECT_EQ(logged(), (std::vector<Message>{{8, "TAVRO> CloseCom() exited 2"}}));

  captureLog();
  EXPECT_EQ(ch.call(kpxCloseCom), 0);
  EXPECT_EQ(ch.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace tavro
