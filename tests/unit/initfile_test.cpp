// The initialisation file read at ColdStart: where it is looked for, its
// lines and their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"

namespace tavro {
namespace {

using test::Message;
using Messages = std::vector<Message>;
using Names = std::vector<std::string>;

// Class 8 is used for the no-file warning and for the IFG message. The other file-reader messages,
// including illegal lines, use class 32.
const Message kNoFile{8, "TAVRO> ColdStart() Warning, no initfile found"};

Message debugFlag(unsigned v) { return {32, "TAVRO> ReadInitFile() DebugFlag = " + std::to_string(v)}; }
Message traceFlag(unsigned v) { return {32, "TAVRO> ReadInitFile() TraceFlag = " + std::to_string(v)}; }
const Message kRs485{32, "TAVRO> ReadInitFile() RS485 enabled"};
Message ifg(unsigned v) { return {8, "TAVRO> ReadInitFile() IFG = " + std::to_string(v)}; }
Message illegal(unsigned line, const std::string& file) {
  return {32, "TAVRO> ReadIntFile() illegal line " + std::to_string(line) + " in '" + file + "'"};
}

class InitFileTest : public test::DoubleTest {
 protected:
  // Runs a ColdStart without a port and returns the messages of the file
  // reader: everything between the version line and the two closing lines.
  Messages start(std::uint32_t deviceNumber) {
    // The device number chooses the file names that ColdStart tries.
    ch.deviceNumber = deviceNumber;
    test::captureLog();
    EXPECT_EQ(ch.coldStartNoPort(), 0);
    const Messages& all = test::logged();
    // The log must end with the two closing ColdStart lines. A log that is too short is reported
    // once and gives an empty list, so nothing is indexed out of range.
    EXPECT_GE(all.size(), 3u);
    if (all.size() < 3) return {};
    EXPECT_EQ(all[all.size() - 2].text, "TAVRO> ColdStart() pVfd->ComOn flag is off");
    EXPECT_EQ(all.back().text, "TAVRO> ColdStart() installation OK!");
    // Drops the version line at index 0 and the two closing lines.
    return Messages(all.begin() + 1, all.end() - 2);
  }

  test::HostChannel ch;
};

TEST_F(InitFileTest, WorkedExample) {
  dbl::line().files["TAVRO03.INT"] =
      "; device 3, two-wire line\n"
      "\n"
      "DEBUG=on\n"
      "DEBUG = ON\n"
      "rs485\n"
      "ifg = 20\n"
      "debug = OFF\n";
  EXPECT_EQ(start(3), (Messages{debugFlag(1), kRs485, ifg(20), illegal(7, "TAVRO03.INT")}));
  EXPECT_EQ(dbl::line().filesTried, Names{"TAVRO03.INT"});
  EXPECT_EQ(ch.state.debug, 1);
  EXPECT_EQ(ch.state.rs485, 1);
  EXPECT_EQ(ch.state.ifgMs, 20);
}

// TRACE takes its word as DEBUG does: ON and OFF by their first letters, in
// capitals only; anything else leaves it alone.
TEST_F(InitFileTest, TraceIsSetLikeDebug) {
  dbl::line().files["TAVRO.INT"] =
      "TRACE = ON\n"
      "TRACE=OFFX\n"
      "TRACE = yes\n"
      "trace = on\n"
      "TRACE = ONE\n";
  EXPECT_EQ(start(0), (Messages{traceFlag(1), traceFlag(0), illegal(4, "TAVRO.INT"), traceFlag(1)}));
  EXPECT_EQ(ch.state.trace, 1);
  EXPECT_EQ(ch.state.debug, 0);
}

TEST_F(InitFileTest, NamesAreTriedInOrder) {
  struct Case {
    std::uint32_t device;
    const char* present;  // the one file that exists, or null
    Names tried;
    Messages messages;
  };
  // The order is the zero-padded two-digit name, then the plain number, then TAVRO.INT. For 12 and
  // for wider numbers both numbered names are the same, and that name is tried twice. The search
  // stops at the first file found.
  const Case cases[] = {
      {3, nullptr, {"TAVRO03.INT", "TAVRO3.INT", "TAVRO.INT"}, {kNoFile}},
      {0, nullptr, {"TAVRO00.INT", "TAVRO0.INT", "TAVRO.INT"}, {kNoFile}},
      {12, nullptr, {"TAVRO12.INT", "TAVRO12.INT", "TAVRO.INT"}, {kNoFile}},
      {3, "TAVRO3.INT", {"TAVRO03.INT", "TAVRO3.INT"}, {illegal(1, "TAVRO3.INT")}},
      {7, "TAVRO.INT", {"TAVRO07.INT", "TAVRO7.INT", "TAVRO.INT"}, {illegal(1, "TAVRO.INT")}},
      {12, "TAVRO12.INT", {"TAVRO12.INT"}, {illegal(1, "TAVRO12.INT")}},
      // Numbers of any width get their whole name.
      {999999, nullptr, {"TAVRO999999.INT", "TAVRO999999.INT", "TAVRO.INT"}, {kNoFile}},
      {1000000, "TAVRO1000000.INT", {"TAVRO1000000.INT"}, {illegal(1, "TAVRO1000000.INT")}},
      {4000000000u,
       nullptr,
       {"TAVRO4000000000.INT", "TAVRO4000000000.INT", "TAVRO.INT"},
       {kNoFile}},
      {4000000000u, "TAVRO4000000000.INT", {"TAVRO4000000000.INT"}, {illegal(1, "TAVRO4000000000.INT")}},
      {0xFFFFFFFFu, "TAVRO4294967295.INT", {"TAVRO4294967295.INT"}, {illegal(1, "TAVRO4294967295.INT")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "device " << c.device << " with "
                                      << (c.present ? c.present : "no file"));
    test::freshDouble();
    // A file under a name that must not be tried is never found.
    dbl::line().files["TAVRO999.INT"] = "never\n";
    if (c.present) dbl::line().files[c.present] = "not a setting\n";
    EXPECT_EQ(start(c.device), c.messages);
    EXPECT_EQ(dbl::line().filesTried, c.tried);
  }
}

TEST_F(InitFileTest, LinesAndTheirEffects) {
  struct Case {
    const char* what;
    std::string text;
    Messages messages;
    std::uint16_t debug;
    std::uint8_t rs485;
    std::uint16_t ifgMs;
  };
  const std::string f = "TAVRO03.INT";
  // Only the first four characters are upper-cased, with leading spaces counted among them. So
  // rs485 is accepted but debug and three spaces before rs485 are not. A tab breaks DEBUG and
  // RS485 but not IFG. IFG logs the number as written and keeps its low 16 bits: 70000 − 65536 =
  // 4464. ON matches on its first two letters and OFF on its first three.
  const Case cases[] = {
      {"empty file", "", {}, 0, 0, 0},
      {"comments and empty lines", "; one\n\n;two\n   ; three\n\n", {}, 0, 0, 0},
      {"a line of spaces", "    \nRS485\n", {kRs485}, 0, 1, 0},
      {"last line of spaces without newline", "RS485\n   ", {kRs485, illegal(2, f)}, 0, 1, 0},
      {"last line without newline", "IFG = 7", {ifg(7)}, 0, 0, 7},
      {"IFG keeps the low 16 bits", "IFG = 70000\n", {ifg(70000)}, 0, 0, 4464},
      {"IFG without spaces", "IFG=20\n", {ifg(20)}, 0, 0, 20},
      {"IFG followed by text", "IFG = 20 ms\n", {ifg(20)}, 0, 0, 20},
      {"IFG without a number", "IFG = ms\n", {illegal(1, f)}, 0, 0, 0},
      {"IFG with nothing after =", "IFG =\n", {illegal(1, f)}, 0, 0, 0},
      {"last IFG decides", "IFG = 5\nIFG = 9\n", {ifg(5), ifg(9)}, 0, 0, 9},
      {"DEBUG = OFF logs 0 though already 0", "DEBUG = OFF\n", {debugFlag(0)}, 0, 0, 0},
      {"DEBUG ON then OFF", "DEBUG = ON\nDEBUG = OFF\n", {debugFlag(1), debugFlag(0)}, 0, 0, 0},
      {"DEBUG=ON without spaces", "DEBUG=ON\n", {debugFlag(1)}, 1, 0, 0},
      {"DEBUG with wide spacing", "DEBUG    =    ON\n", {debugFlag(1)}, 1, 0, 0},
      {"DEBUG=on has no effect", "DEBUG = ON\nDEBUG=on\n", {debugFlag(1)}, 1, 0, 0},
      {"DEBUG with another word", "DEBUG = YES\nDEBUG = O\n", {}, 0, 0, 0},
      {"ONX counts as ON", "DEBUG = ONX\n", {debugFlag(1)}, 1, 0, 0},
      {"OF and OFX are not OFF", "DEBUG = ON\nDEBUG = OF\nDEBUG = OFX\n", {debugFlag(1)}, 1, 0, 0},
      {"OFFLINE counts as OFF", "DEBUG = ON\nDEBUG = OFFLINE\n", {debugFlag(1), debugFlag(0)}, 0, 0, 0},
      {"DEBUG with nothing after =", "DEBUG =\n", {illegal(1, f)}, 0, 0, 0},
      {"DEBUG with spaces after =", "DEBUG =   \n", {illegal(1, f)}, 0, 0, 0},
      {"DEBUG= at the end of the file", "DEBUG=", {illegal(1, f)}, 0, 0, 0},
      {"lower-case debug beyond four letters", "debug = ON\n", {illegal(1, f)}, 0, 0, 0},
      {"tab before DEBUG", "\tDEBUG = ON\n", {illegal(1, f)}, 0, 0, 0},
      {"tab before RS485", "\tRS485\n", {illegal(1, f)}, 0, 0, 0},
      {"tab before IFG", "\tIFG = 15\n", {ifg(15)}, 0, 0, 15},
      {"tab before lower-case ifg", "\tifg = 16\n", {ifg(16)}, 0, 0, 16},
      {"spaces before IFG", "  IFG = 17\n", {ifg(17)}, 0, 0, 17},
      {"RS485 = OFF enables", "RS485 = OFF\n", {kRs485}, 0, 1, 0},
      {"rs485 in lower case", "rs485\n", {kRs485}, 0, 1, 0},
      // Leading spaces count among the four upper-cased characters.
      {"two spaces before rs485", "  rs485\n", {kRs485}, 0, 1, 0},
      {"three spaces before rs485", "   rs485\n", {illegal(1, f)}, 0, 0, 0},
      {"illegal lines do not stop the reading",
       "garbage\nRS485\n= 5\nIFG = 3\n",
       {illegal(1, f), kRs485, illegal(3, f), ifg(3)},
       0,
       1,
       3},
      {"CR LF line ends", "DEBUG = ON\r\n\r\n; c\r\nRS485\r\nIFG = 12\r\n", {debugFlag(1), kRs485, ifg(12)}, 1, 1, 12},
  };
  // Each case starts from a fresh double, so settings and files from the previous case cannot
  // carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::freshDouble();
    dbl::line().files[f] = c.text;
    EXPECT_EQ(start(3), c.messages);
    EXPECT_EQ(ch.state.debug, c.debug);
    EXPECT_EQ(ch.state.rs485, c.rs485);
    EXPECT_EQ(ch.state.ifgMs, c.ifgMs);
  }
}

TEST_F(InitFileTest, LongLinesAreReadInPiecesThatCountAsLines) {
  // 255 characters make the first piece; the rest of the line is the second.
  const std::string first = "RS485" + std::string(250, 'x');
  ASSERT_EQ(first.size(), 255u);
  dbl::line().files["TAVRO03.INT"] = first + "ifg = 30\n" +  // lines 1 and 2
                                     std::string(255, 'z') + "\n" +  // 3, and its newline alone: 4
                                     std::string(600, 'q') + "\n" +  // 5, 6, 7
                                     "bad\n";                        // 8
  EXPECT_EQ(start(3), (Messages{kRs485, ifg(30), illegal(3, "TAVRO03.INT"), illegal(5, "TAVRO03.INT"),
                                illegal(6, "TAVRO03.INT"), illegal(7, "TAVRO03.INT"),
                                illegal(8, "TAVRO03.INT")}));
  EXPECT_EQ(ch.state.rs485, 1);
  EXPECT_EQ(ch.state.ifgMs, 30);
}

TEST_F(InitFileTest, NoFileLeavesEverySettingOff) {
  EXPECT_EQ(start(5), Messages{kNoFile});
  EXPECT_EQ(ch.state.debug, 0);
  EXPECT_EQ(ch.state.rs485, 0);
  EXPECT_EQ(ch.state.ifgMs, 0);
}

// A second ColdStart, after EndKpx, must clear debug, RS485 and IFG when its file no longer sets
// them.
TEST_F(InitFileTest, SettingsOfAnEarlierStartDoNotSurviveANewOne) {
  dbl::line().files["TAVRO03.INT"] = "DEBUG = ON\nRS485\nIFG = 40\n";
  start(3);
  ASSERT_EQ(ch.state.debug, 1);
  ASSERT_EQ(ch.state.rs485, 1);
  ASSERT_EQ(ch.state.ifgMs, 40);
  ASSERT_EQ(ch.call(kpxEndKpx), 0);

  dbl::line().files["TAVRO03.INT"] = "; nothing set\n";
  EXPECT_EQ(start(3), Messages{});
  EXPECT_EQ(ch.state.debug, 0);
  EXPECT_EQ(ch.state.rs485, 0);
  EXPECT_EQ(ch.state.ifgMs, 0);
}

}  // namespace
}  // namespace tavro
