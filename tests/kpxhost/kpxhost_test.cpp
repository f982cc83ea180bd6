// kpxhost end to end: the real executable, loading the real driver, talking
// to plcsim's stations on a pseudo-terminal.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim_core.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_line.h"

namespace kpxhost_test {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;
using tavro::test::LineEvent;
using tavro::test::run;
using tavro::test::RunOptions;
using tavro::test::RunResult;
using tavro::test::SimLine;
using tavro::test::TempDir;

// The request commands, as the stations decode them.
constexpr std::uint8_t kReset = 0x1B;
constexpr std::uint8_t kRead = 0x01;
constexpr std::uint8_t kWrite = 0x00;

// True when part occurs anywhere in text; standard error mixes the driver's messages with
// kpxhost's own, so the tests look for single lines within it.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Splits at newlines; getline yields no empty last element after a final newline, so "a\n" gives
// one line.
Lines linesOf(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Repeats s n times; the banner's frame is 63 copies of one box-drawing character, which takes
// several bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every run happens in a fresh working directory, where the driver looks
// for its initialisation file.
class Kpxhost : public ::testing::Test {
 protected:
  // Runs the kpxhost under test, or options.program when set, in the fixture's directory unless
  // another is given; a run that did not end in time counts as a failure, but its result is still
  // returned for the caller's checks.
  RunResult kpxhost(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.program.empty()) options.program = KPXHOST_PATH;
    if (options.cwd.empty()) options.cwd = dir_.path();
    RunResult r = run(args, options);
    EXPECT_FALSE(r.timedOut) << "kpxhost did not end in time; stderr:\n" << r.err;
    return r;
  }
  RunResult withDriver(std::vector<std::string> args, RunOptions options = {}) {
    // --driver goes first, ahead of any global options and the subcommand the test passes.
    args.insert(args.begin(), {"--driver", TAVRO_LIB_PATH});
    return kpxhost(args, std::move(options));
  }

  // A fresh directory for each test, since each test gets its own fixture object.
  TempDir dir_;
};

// ---- Command line ---------------------------------------------------------------

TEST_F(Kpxhost, UsageErrorsExit64WithOneLineAndAHintAndTouchNothing) {
  dir_.write("bad.tags", "level,01W0100:f32\nlevel,01W0102\n");
  struct Case {
    std::vector<std::string> args;
    std::string why;  // part of the message on standard error
  };
  // Each case is refused before any driver call: unknown options anywhere on the line, missing or
  // malformed arguments, values out of their tag's range, unknown types, tag names without --tags,
  // a faulty tag file, stations outside 1 to 15, line settings out of range and, last, every
  // subcommand but info given without a port.
  const Case cases[] = {
      {{}, "subcommand"},
      {{"--bogus", "info"}, "--bogus"},
      {{"read", "01B0000", "--frobnicate"}, "--frobnicate"},
      {{"poll", "01B0000", "--intervall", "5"}, "--intervall"},
      {{"info", "extra"}, "extra"},
      {{"read"}, "TAG is required"},
      {{"read-block", "01B0000"}, "COUNT is required"},
      {{"read-block", "01B0000", "0"}, "COUNT 0"},
      {{"read-block", "01B0000", "four"}, "COUNT four"},
      {{"read-block", "01W0000:f32", "2"}, "give the tag without a type"},
      {{"write"}, "required"},
      {{"write", "01B0000"}, "expected TAG=VALUE"},
      {{"write", "=5"}, "expected TAG=VALUE"},
      {{"write", "01W0000=65536"}, "write 01W0000=65536: the value 65536 does not fit a word (0 to 65535)"},
      {{"write", "01W0000=-1"}, "does not fit a word"},
      {{"write", "01W0000=0x"}, "is no number"},
      {{"write", "01W0000=12ab"}, "is no number"},
      // Out of range for its tag: refused before anything is opened.
      {{"write", "01B0050=256"}, "write 01B0050=256: the value 256 does not fit a byte (0 to 255)"},
      {{"write", "01B00103=2"}, "the value 2 does not fit a bit (0 or 1)"},
      {{"write", "01W0100:i16=40000"}, "does not fit a signed 16-bit word (-32768 to 32767)"},
      {{"write", "01W0100:f32=warm"}, "the value warm is no number"},
      {{"read", "01B0000:f32"}, "a type goes with a word tag"},
      {{"read", "01W0000:x16"}, "unknown type 'x16'"},
      {{"read", "level"}, "level: no such tag name (names come from --tags FILE)"},
      {{"--tags", "bad.tags", "read", "level"}, "bad.tags:2: the name level is given twice"},
      {{"--tags", "none.tags", "read", "level"}, "none.tags: cannot be read"},
      {{"warmstart"}, "STATION is required"},
      {{"warmstart", "0"}, "STATION 0"},
      {{"warmstart", "16"}, "STATION 16"},
      {{"scan", "--stations", "0-3"}, "--stations 0-3: expected stations 1 to 15"},
      {{"scan", "-a", "3-1"}, "--stations 3-1"},
      {{"scan", "-a", "16"}, "--stations 16"},
      {{"--baud", "115200", "info"}, "at most 65535"},
      {{"--baud", "0", "info"}, "--baud 0"},
      {{"--data-bits", "9", "info"}, "--data-bits 9"},
      {{"--parity", "evn", "info"}, "none, odd, even, mark or space (or N, O, E, M, S)"},
      {{"-P", "X", "info"}, "--parity X"},
      {{"--stop-bits", "3", "info"}, "1, 1.5 or 2"},
      {{"--timeout", "0", "info"}, "--timeout 0"},
      {{"--timeout", "429496730", "info"}, "--timeout 429496730"},
      {{"--device", "x", "info"}, "--device x"},
      {{"--word-order", "ba", "info"}, "--word-order ba: expected hl or lh"},
      {{"--ifg", "-5", "info"}, "--ifg -5"},
      {{"--log", "loud", "info"}, "--log loud: expected auto, plain, time or json"},
      {{"poll", "01B0000", "--count", "-1"}, "--count -1"},
      {{"--port", "", "read", "01B0000"}, "empty"},
      // Every command but info talks to a port.
      {{"read", "01B0000"}, "read needs a port: give it with --port NAME"},
      {{"scan"}, "scan needs a port"},
      {{"-t", "5", "poll", "01W0000", "-c", "1"}, "poll needs a port"},
  };
  // Each case must end with status 64, nothing on standard output and exactly two lines on
  // standard error: the message, then the fixed pointer to --help.
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    const RunResult r = withDriver(c.args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    const Lines err = linesOf(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(contains(err[0], "kpxhost: ")) << r.err;
    EXPECT_TRUE(contains(err[0], c.why)) << r.err;
    EXPECT_EQ(err[1], "Try 'kpxhost --help' for more information.");
    // No "TAVRO>" line means the driver emitted no message, so none of its functions ran.
    EXPECT_FALSE(contains(r.err, "TAVRO>")) << "the driver was called: " << r.err;
  }
}

TEST_F(Kpxhost, HelpAndVersionGoToStandardOutputWithStatus0) {
  const RunResult help = kpxhost({"--help"});
  EXPECT_EQ(help.status, 0);
  // The help lists each option with its short and long form, and the subcommands.
  for (const char* part : {"-p,--port", "-b,--baud", "-P,--parity", "-t,--timeout", "-T,--tags",
                           "--trace", "--init", "-V,--version", "read-block", "scan"})
    EXPECT_TRUE(contains(help.out, part)) << part << "\n" << help.out;
  const RunResult version = kpxhost({"--version"});
  EXPECT_EQ(version.status, 0);
  // --version prints one line of three dot-separated numbers and nothing else.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("kpxhost [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  // A subcommand's --help shows its own options, such as poll's --on-change.
  const RunResult poll = kpxhost({"poll", "--help"});
  EXPECT_TRUE(contains(poll.out, "--on-change")) << poll.out;
}

TEST_F(Kpxhost, ADriverThatCannotBeLoadedIsReportedWithStatus2) {
  dir_.write("notalibrary.so", "just text\n");
  // A path that does not exist and a text file named like a library both end with status 2 and
  // name the path.
  for (const std::string& path : {dir_.path() + "/missing.so", dir_.path() + "/notalibrary.so"}) {
    SCOPED_TRACE(path);
    const RunResult r = kpxhost({"--driver", path, "--port", "NUL", "read", "01B0000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot load the driver '" + path + "'")) << r.err;
  }
}

// ---- info -----------------------------------------------------------------------

TEST_F(Kpxhost, InfoShowsTheDriverAndItsBannerAsUtf8WithoutOpeningAChannel) {
  const RunResult r = withDriver({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The banner title sits between two frame lines of 63 '═' inside their corner characters.
  const Lines expected = {
      "name: Station Link",
      "banner:",
      "╔" + repeat("═", 63) + "╗",
      "║  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) ║",
      "╚" + repeat("═", 63) + "╝",
  };
  const Lines lines = r.outLines();
  // The five banner lines are followed by at least four more: state size, default line, constants
  // and the driver path.
  ASSERT_GE(lines.size(), expected.size() + 4) << r.out;
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5), expected);
  // Only the size's form is checked: a positive decimal number of bytes.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("state size: [1-9][0-9]* bytes"))) << lines[5];
  EXPECT_EQ(lines[6],
            "default line: 9600 baud, 8 data bits, parity none, 1 stop bit (codes: stop bits 0, "
            "parity 0)");
  EXPECT_EQ(lines[7], "constants: 70 4 1");
  EXPECT_EQ(lines[8], std::string("driver: ") + TAVRO_LIB_PATH);
  // No backspace character reaches the output.
  EXPECT_FALSE(contains(r.out, "\b"));
  // GetKpxInfo only: no ColdStart, no EndKpx.
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> GetKpxInfo() exited")) << r.err;
  EXPECT_FALSE(contains(r.err, "ColdStart")) << r.err;
  EXPECT_FALSE(contains(r.err, "EndKpx")) << r.err;
}

TEST_F(Kpxhost, InfoAsJsonIsOneObject) {
  const RunResult r = withDriver({"--json", "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Lines lines = r.outLines();
  ASSERT_EQ(lines.size(), 1u) << r.out;
  // In JSON the banner's newlines are escaped, and it starts with one.
  const std::string banner =
      "\\n╔" + repeat("═", 63) +
      "╗\\n║  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) ║\\n╚" +
      repeat("═", 63) + "╝";
  // Banner and driver path are captured and compared as plain text below, since the banner's
  // parentheses and a path's dots would be taken as regex syntax inside the pattern.
  const std::regex shape(
      "\\{\"displayName\":\"Station Link\",\"banner\":\"(.*)\",\"stateSize\":[1-9][0-9]*,"
      "\"defaultParams\":\\{\"baudRate\":9600,\"dataBits\":8,\"stopBits\":0,\"parity\":0\\},"
      "\"constants\":\\[70,4,1\\],\"driver\":\"(.*)\"\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1].str(), banner);
  EXPECT_EQ(m[2].str(), TAVRO_LIB_PATH);
}

// Without --driver the library is found through KPXHOST_DRIVER, beside the
// executable, or in the installed layout (bin/ and lib/), and never in the
// build tree: a kpxhost with none of these finds none.
TEST_F(Kpxhost, TheDefaultDriverIsFoundBesideTheExecutableOrInTheInstalledLibraryDirectory) {
  const fs::path driver = TAVRO_LIB_PATH;
  const fs::path sylvex = SYLVEX_LIB_PATH;
  const fs::path root = dir_.path();
  // Creates the target's directories and replaces an earlier copy, so each layout is built from
  // scratch.
  auto copy = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };

  // flat has the driver beside kpxhost, inst has bin/ and lib/, and alone has a kpxhost with no
  // driver near it.
  copy(KPXHOST_PATH, root / "flat/kpxhost");
  copy(driver, root / "flat/libtavro.so");
  copy(sylvex, root / "flat/libsylvex.so");
  copy(KPXHOST_PATH, root / "inst/bin/kpxhost");
  copy(driver, root / "inst/lib/libtavro.so");
  copy(sylvex, root / "inst/lib/libsylvex.so");
  copy(KPXHOST_PATH, root / "alone/bin/kpxhost");

  struct Case {
    std::vector<std::string> run;  // the program, or env and its settings first
    std::string driverLine;        // empty: no driver found
  };
  // The installed layout reports the driver path as bin/../lib without normalising it; in the last
  // case nothing is found.
  const Case cases[] = {
      {{root / "flat/kpxhost"}, "driver: " + (root / "flat/libtavro.so").string()},
      {{root / "inst/bin/kpxhost"}, "driver: " + (root / "inst/bin/../lib/libtavro.so").string()},
      // The build tree has the driver beside kpxhost.
      {{KPXHOST_PATH}, "driver: " + (fs::path(KPXHOST_PATH).parent_path() / "libtavro.so").string()},
      {{"/usr/bin/env", "KPXHOST_DRIVER=" + driver.string(), root / "alone/bin/kpxhost"},
       "driver: " + driver.string()},
      {{root / "alone/bin/kpxhost"}, ""},
  };
  // The first element is the program to run; the rest, then "info", are its arguments, so the env
  // case runs env with the variable set and kpxhost as its command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run.back());
    RunOptions options;
    options.program = c.run.front();
    std::vector<std::string> args(c.run.begin() + 1, c.run.end());
    args.push_back("info");
    const RunResult r = kpxhost(args, options);
    if (c.driverLine.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(contains(r.err, "the driver library was not found")) << r.err;
      EXPECT_TRUE(contains(r.err, "--driver PATH or KPXHOST_DRIVER")) << r.err;
      // The failure message names no path inside the directory where the build's driver lies.
      EXPECT_FALSE(contains(r.err, fs::path(TAVRO_LIB_PATH).parent_path().string() + "/")) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const Lines lines = r.outLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.driverLine), lines.end()) << r.out;
  }
}

// Installed, kpxhost finds the installed driver in the library directory;
// its man page comes with it (when help2man was there to make it).
TEST_F(Kpxhost, TheInstalledKpxhostUsesTheInstalledDriverAndHasItsManPage) {
  const std::string prefix = dir_ / "prefix";
  // Runs cmake in script mode on both install scripts; CMAKE_INSTALL_LOCAL_ONLY makes each install
  // only its own directory's files, all into prefix.
  for (const std::string script :
       {BUILD_DIR "/cmake_install.cmake", BUILD_DIR "/tools/kpxhost/cmake_install.cmake"}) {
    RunOptions options;
    options.program = CMAKE_COMMAND_PATH;
    const RunResult r = kpxhost(
        {"-DCMAKE_INSTALL_PREFIX=" + prefix, "-DCMAKE_INSTALL_LOCAL_ONLY=1", "-P", script}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string bin = prefix + "/" INSTALL_BINDIR;
  RunOptions options;
  options.program = bin + "/kpxhost";
  const RunResult r = kpxhost({"info"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  const Lines lines = r.outLines();
  ASSERT_FALSE(lines.empty());
  // The expected path goes from the binary directory to the library directory, e.g. ../lib when
  // they are bin and lib.
  const std::string libFromBin = fs::path(INSTALL_LIBDIR).lexically_relative(INSTALL_BINDIR).string();
  EXPECT_EQ(lines.back(), "driver: " + bin + "/" + libFromBin + "/libtavro.so") << r.out;
  // The man page is checked only in builds that made one.
  if (KPXHOST_MAN_PAGE) {
    const std::string page = tavro::test::readFile(prefix + "/" INSTALL_MANDIR "/man1/kpxhost.1");
    EXPECT_TRUE(contains(page, ".TH KPXHOST \"1\"")) << page.substr(0, 200);
    EXPECT_TRUE(contains(page, "\\-\\-port")) << page.substr(0, 200);
    EXPECT_TRUE(contains(page, ".SH EXAMPLES")) << page.substr(0, 200);
  }
}

// ---- Without a line -------------------------------------------------------------

// On the null device nothing ever answers: every read the driver takes fails.
TEST_F(Kpxhost, ARefusedTagIsReportedWithTheDriversMessageAndTheOthersGoOn) {
  // On NUL every accepted read fails: 01X0000 has an illegal character and 00B0000 names station
  // 0, so both are refused with 1, while 01B0010 is accepted and fails with 2, and the status is
  // 2.
  const RunResult r =
      withDriver({"--port", "NUL", "-t", "5", "read", "01X0000", "00B0000", "01B0010"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.outLines(), (Lines{"01X0000 error 1 (refused)", "00B0000 error 1 (refused)",
                                 "01B0010 error 2 (failed)"}));
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Parse() Illegal character 3 in '01X0000'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Parse() Illegal PLC addr in '00B0000'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> SingleRead(), ret val is 2 for gate '01B0010'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
}

TEST_F(Kpxhost, TagTypesFollowTheBitNumberAndBlocksGoThroughTheBlockParser) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the driver's refusal
  };
  // Each case is refused by the driver's parser: a bit number that is no bit digit, blocks over
  // the size limit, a bit tag given as a block, a six-digit address, station 16 and an f32 at
  // 7166, whose refusal names 01W7168, the address after its two words.
  const Case cases[] = {
      // An eighth character that is not a bit digit: read as DIGITAL, refused as a bit.
      {{"read", "01B00008"}, "[8] TAVRO> Parse() Illegal bit number in '01B00008'"},
      {{"read-block", "01B0000", "250"},
       "[8] TAVRO> Parse() block size out of range block '01B0000'"},
      {{"read-block", "01W0000", "125"},
       "[8] TAVRO> Parse() block size out of range block '01W0000'"},
      {{"read-block", "01W00001", "2"},
       "[8] TAVRO> Parse() no spec. dig. tags allowed for blocks '01W00001'"},
      {{"write", "01B000=1"}, "[8] TAVRO> Parse() Tag address string '01B000' has wrong length"},
      {{"poll", "16W0000", "--count", "1"}, "[8] TAVRO> Parse() Illegal PLC addr in '16W0000'"},
      // Both words of a 32-bit tag must be there.
      {{"read", "01W7166:f32"}, "[8] TAVRO> Parse() Word address must be < 7168 in '01W7168'"},
  };
  // Every case ends with status 1, one "refused" line and no ColdStart, since nothing was
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"--port", "NUL"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = withDriver(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // Nothing was accepted, so no channel was started.
    EXPECT_FALSE(contains(r.err, "ColdStart")) << r.err;
    ASSERT_EQ(r.outLines().size(), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, " error 1 (refused)")) << r.out;
  }
}

// Every code other than 0 comes with the driver's message that says why.
TEST_F(Kpxhost, RefusalsAsJsonCarryTheDriversReason) {
  // Each refusal's JSON object ends with this hint after the driver's reason.
  const std::string hint = R"(,"hint":"the driver refuses this tag address")";
  const RunResult r = withDriver({"--port", "NUL", "--json", "read", "01X0000", "00B0000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.outLines(),
            (Lines{R"({"tag":"01X0000","code":1,"reason":"TAVRO> Parse() Illegal character 3 in '01X0000'")" + hint + "}",
                   R"({"tag":"00B0000","code":1,"reason":"TAVRO> Parse() Illegal PLC addr in '00B0000'")" + hint + "}"}));
  const RunResult block = withDriver({"--port", "NUL", "--json", "read-block", "01B0000", "250"});
  EXPECT_EQ(block.status, 1);
  // A block refusal carries its count, and a write its parsed value: 0x1 is written as 1.
  EXPECT_EQ(block.outLines(), (Lines{R"({"tag":"01B0000","count":250,"code":1,"reason":"TAVRO> Parse() block size out of range block '01B0000'")" + hint + "}"}));
  const RunResult write = withDriver({"--port", "NUL", "--json", "write", "01W0100G=0x1"});
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(write.outLines(), (Lines{R"({"tag":"01W0100G","written":1,"code":1,"reason":"TAVRO> Parse() Illegal character 8 in '01W0100G'")" + hint + "}"}));
}

TEST_F(Kpxhost, QuietHidesClass8ButNeverTheReasonForARefusedTag) {
  // --device 7 makes the driver read this file, whose DEBUG setting yields a class 32 message.
  dir_.write("TAVRO07.INT", "DEBUG = ON\n");
  const RunResult r = withDriver(
      {"--quiet", "--port", "NUL", "-t", "5", "--device", "7", "read", "01X0000", "01B0000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Parse() Illegal character 3 in '01X0000'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[32] TAVRO> ReadInitFile() DebugFlag = 1")) << r.err;
  EXPECT_FALSE(contains(r.err, "ColdStart() installation OK!")) << r.err;
  EXPECT_FALSE(contains(r.err, "SingleRead()")) << r.err;
}

// The messages for readers: the time with date and offset, the class in
// words and the tag; or one JSON object a line. Plain keeps "[8] text".
TEST_F(Kpxhost, TheLogTellsTimeClassAndTagInTheFormatAsked) {
  struct Case {
    std::string format;
    std::string line;  // a regular expression for the summary of the read
  };
  // The time with date, milliseconds and offset, as isoTime writes it.
  const std::string iso = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})";
  // Plain and auto (standard error is not a terminal here) keep "[8] text"; time adds the class
  // word and the tag in brackets; json writes one object per line with the same fields.
  const Case cases[] = {
      {"plain", R"(\[8\] TAVRO> SingleRead\(\), ret val is 2 for gate '01B0010')"},
      {"auto", R"(\[8\] TAVRO> SingleRead\(\), ret val is 2 for gate '01B0010')"},  // not a terminal
      {"time", iso + R"( info \[01B0010\] TAVRO> SingleRead\(\), ret val is 2 for gate '01B0010')"},
      {"json", R"(\{"time":")" + iso +
                   R"(","class":"info","tag":"01B0010","message":"TAVRO> SingleRead\(\), ret val is 2 for gate '01B0010'"\})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const RunResult r =
        withDriver({"--log", c.format, "--port", "NUL", "-t", "5", "read", "01B0010"});
    EXPECT_EQ(r.status, 2);
    bool found = false;
    // Each format must produce the read's summary line somewhere on standard error.
    for (const std::string& line : Lines(linesOf(r.err)))
      found = found || std::regex_match(line, std::regex(c.line));
    EXPECT_TRUE(found) << r.err;
  }
  // A JSON log line carries the hint for a message that has one.
  const RunResult json = withDriver({"--log", "json", "--port", "NUL", "-t", "5", "read", "01B0010"});
  EXPECT_TRUE(contains(json.err, R"("message":"TAVRO> Receive() Nothing replied","hint":"no answer within the reply timeout)"))
      << json.err;
}

TEST_F(Kpxhost, TheDeviceNumberSelectsTheInitialisationFile) {
  // Only device 7's file is written, so a run without --device finds no initialisation file.
  dir_.write("TAVRO07.INT", "DEBUG = ON\n");
  const RunResult seven = withDriver({"--port", "NUL", "-t", "5", "--device", "7", "read", "01B0000"});
  EXPECT_TRUE(contains(seven.err, "[32] TAVRO> ReadInitFile() DebugFlag = 1")) << seven.err;
  const RunResult zero = withDriver({"--port", "NUL", "-t", "5", "read", "01B0000"});
  // Without --device the driver warns that it found none, and DEBUG is not set.
  EXPECT_TRUE(contains(zero.err, "[8] TAVRO> ColdStart() Warning, no initfile found")) << zero.err;
  EXPECT_FALSE(contains(zero.err, "DebugFlag")) << zero.err;
}

TEST_F(Kpxhost, TheNullDeviceAnswersNothingAndEveryReadFailsWithinTheTimeout) {
  const RunResult r = withDriver({"--port", "NUL", "--timeout", "5", "read", "01B0000", "01W0002"});
  EXPECT_EQ(r.status, 2);
  // Each tag fails with 2 on its own, and both are reported.
  EXPECT_EQ(r.outLines(), (Lines{"01B0000 error 2 (failed)", "01W0002 error 2 (failed)"}));
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Receive() Nothing replied")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> SingleRead(), ret val is 2 for gate '01W0002'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
  // Two reads, each three reset attempts of 50 ms and the 15 ms after sending.
  EXPECT_LT(r.seconds, 5.0);
}

// A port that cannot be used is reported with its reason before the channel
// starts: the driver is not asked to open it.
TEST_F(Kpxhost, APortThatCannotBeUsedIsAFailureWithItsReason) {
  dir_.write("file", "not a device\n");
  // A by-id style link to a device that does not exist.
  ASSERT_EQ(symlink("/dev/ttyNOPE9", (dir_ / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0").c_str()), 0);
  struct Case {
    std::string port;
    std::string why;
    std::string hint;  // empty: none
  };
  // A short name is looked up under /dev; a dangling link is reported with its target and a hint
  // to list /dev/serial/by-id/; missing devices suggest checking the adapter; paths that exist but
  // are no terminal device get no hint.
  const Case cases[] = {
      {"/dev/ttyNOPE1234", "no such device: /dev/ttyNOPE1234", "is the adapter plugged in?"},
      {"ttyNOPE", "no such device: /dev/ttyNOPE", "is the adapter plugged in?"},
      {dir_ / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
       "no such device: /dev/ttyNOPE9 (" + (dir_ / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0") +
           " is a link to it)",
       "ls -l /dev/serial/by-id/"},
      {"/dev/serial/by-id/usb-none-if00-port0", "no such device", "is the adapter plugged in?"},
      {dir_ / "file", "not a serial line: " + (dir_ / "file") + " is not a device", ""},
      {dir_.path(), "not a serial line: " + dir_.path() + " is a directory", ""},
      {"/dev/zero", "not a serial line: /dev/zero is not a terminal device", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const RunResult r = withDriver({"--port", c.port, "read", "01B0000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "kpxhost: cannot open the port '" + c.port + "': " + c.why)) << r.err;
    // A hint line appears exactly when the case expects one.
    EXPECT_EQ(contains(r.err, "kpxhost: hint: "), !c.hint.empty()) << r.err;
    if (!c.hint.empty()) {
      EXPECT_TRUE(contains(r.err, c.hint)) << r.err;
    }
    EXPECT_FALSE(contains(r.err, "ColdStart")) << r.err;
  }
}

// ---- Against a station ----------------------------------------------------------

// plcsim's stations 1 to 15 on a pseudo-terminal, acknowledging writes with
// 0x06, station 1 with some bytes preset. Before its first run on the line a
// test may leave stations silent (served by nobody) or have them answer every
// read and write with a PLC error.
class KpxhostStation : public Kpxhost {
 protected:
  // A started line must have seen no bad frames; a test that never started it has none to check.
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(line_.BadFrames(), 0u);
    }
  }

  // Takes effect only before the first run, since startLine reads these settings once.
  void setSilent(int station) { silent_.insert(station); }
  void setPlcError(int station, std::uint8_t code) { plcError_[station] = code; }

  // Starts the line on first use, then puts the port and a timeout of 20 before the test's
  // arguments; withDriver puts --driver in front of those.
  RunResult onLine(std::vector<std::string> args, RunOptions options = {}) {
    startLine();
    args.insert(args.begin(), {"--port", line_.portName(), "--timeout", "20"});
    return withDriver(std::move(args), std::move(options));
  }

  // One byte of a station's memory, or 0 when none came back.
  std::uint8_t byte(int station, std::uint16_t address) {
    const std::vector<std::uint8_t> b = line_.MemoryOf(station, address, 1);
    return b.empty() ? 0 : b[0];
  }

  // Every frame the stations received since the line started.
  const std::vector<LineEvent>& requests() {
    // Waits for the line to go quiet, then adds the newest events to seen_, so each call returns
    // every frame since the line started, including those of earlier runs.
    EXPECT_TRUE(line_.Quiesce(2000));
    std::vector<LineEvent> more;
    line_.TakeEvents(more);
    seen_.insert(seen_.end(), more.begin(), more.end());
    return seen_;
  }

  SimLine& line() { return line_; }

  // Runs once: one simulator serves every station that is neither silent nor set to a PLC error,
  // each PLC-error station gets a simulator of its own whose every answer is that error, and
  // silent stations are served by none.
  void startLine() {
    if (started_) return;
    plcsim::SimConfig answering;
    answering.ackWrites = true;
    for (int s = 1; s <= plcsim::kMaxStation; ++s) {
      if (!silent_.count(s) && !plcError_.count(s))
        answering.stations.set(static_cast<std::size_t>(s));
    }
    std::vector<std::unique_ptr<plcsim::Simulator>> sims;
    sims.push_back(std::make_unique<plcsim::Simulator>(answering));
    for (const auto& [station, code] : plcError_) {
      plcsim::SimConfig refusing;
      refusing.stations.set(static_cast<std::size_t>(station));
      refusing.faults.probability[static_cast<std::size_t>(plcsim::Fault::kPlcError)] = 1;
      refusing.faults.plcErrorCodes = {code};
      sims.push_back(std::make_unique<plcsim::Simulator>(refusing));
    }
    std::string error;
    ASSERT_TRUE(line_.Start(std::move(sims), error)) << error;
    started_ = true;
    // Bytes preset in station 1: 1 to 4 from 0, 0xA5 at 10, 0x12 0x34 at 100 and 0x02 0x02 0x00
    // 0x7F at 200.
    const plcsim::Preset presets[] = {
        {1, 0, {1, 2, 3, 4}, 0},
        {1, 10, {0xA5}, 0},
        {1, 100, {0x12, 0x34}, 0},
        {1, 200, {0x02, 0x02, 0x00, 0x7F}, 0},  // stuffed on the line
    };
    for (const plcsim::Preset& p : presets) ASSERT_TRUE(line_.Preset(p));
  }

 private:
  SimLine line_;
  bool started_ = false;
  std::set<int> silent_;
  std::map<int, std::uint8_t> plcError_;
  std::vector<LineEvent> seen_;
};

TEST_F(KpxhostStation, ReadsBytesWordsBitsAndBlocks) {
  struct Case {
    std::vector<std::string> args;
    Lines out;
  };
  // Bytes 100 and 101 read as the word 0x1234 = 4660, high byte first, whose bit C is 1 and bit F
  // is 0; 0xA5 at 10 gives bit 7 = 1 and bit 6 = 0; block reads list their values in order, words
  // as 0x0102 = 258 and 0x0304 = 772.
  const Case cases[] = {
      // Line settings in their short forms (a pseudo-terminal carries any).
      {{"-P", "E", "-b", "19200", "-s", "2", "read", "01W0100"}, {"01W0100 4660"}},
      {{"read", "01B0010", "01W0100", "01w0101", "01W0100C", "01W0100F", "01B00107", "01B00106"},
       {"01B0010 165", "01W0100 4660", "01w0101 4660", "01W0100C 1", "01W0100F 0", "01B00107 1",
        "01B00106 0"}},
      {{"--hex", "read", "01B0010", "01W0100", "01W0100C"},
       {"01B0010 0xA5", "01W0100 0x1234", "01W0100C 1"}},
      {{"--json", "read", "01W0100", "01B0010"},
       {R"({"tag":"01W0100","value":4660,"code":0})", R"({"tag":"01B0010","value":165,"code":0})"}},
      {{"read-block", "01B0000", "4"}, {"01B0000 1 2 3 4"}},
      {{"--hex", "read-block", "01W0200", "2"}, {"01W0200 0x0202 0x007F"}},
      {{"--json", "read-block", "01B0000", "4"},
       {R"({"tag":"01B0000","count":4,"values":[1,2,3,4],"code":0})"}},
      {{"--json", "read-block", "01W0000", "2"},
       {R"({"tag":"01W0000","count":2,"values":[258,772],"code":0})"}},
  };
  for (const Case& c : cases) {
    // The trace names the case by its second argument after read or read-block, else by its third.
    SCOPED_TRACE(c.args[c.args[0] == "read" || c.args[0] == "read-block" ? 1 : 2]);
    const RunResult r = onLine(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.outLines(), c.out) << r.err;
    // A successful run gives no class 32 message, and each run opens and closes its channel.
    EXPECT_FALSE(contains(r.err, "[32]")) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> ColdStart() port opened")) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
  }

  // What went on the line for the last run: the station's reset, then a read
  // of two words as four bytes from byte address 0.
  const std::vector<LineEvent> seen = requests();
  ASSERT_GE(seen.size(), 2u);
  // The last two frames come from the last case, because requests() returns the frames of all runs
  // in this test.
  const LineEvent& reset = seen[seen.size() - 2];
  const LineEvent& read = seen.back();
  EXPECT_EQ(reset.command, kReset);
  EXPECT_EQ(reset.station, 1);
  EXPECT_EQ(read.command, kRead);
  EXPECT_EQ(read.count, 4);
  EXPECT_EQ(read.address, 0);
}

TEST_F(KpxhostStation, WritesBytesWordsAndSingleBitsAndEchoesTheValuesAsGiven) {
  // Bytes, words, a bit of a byte and a bit of a word in one run; each is echoed as given, hex
  // included.
  const RunResult r =
      onLine({"write", "01W0200=0x1234", "01B0300=7", "01B00103=1", "01W0100F=1", "01W0102=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"01W0200=0x1234 ok", "01B0300=7 ok", "01B00103=1 ok",
                                 "01W0100F=1 ok", "01W0102=0 ok"}));
  // A word is stored high byte first: 0x1234 at 200 and 201.
  EXPECT_EQ(byte(1, 200), 0x12);
  EXPECT_EQ(byte(1, 201), 0x34);
  EXPECT_EQ(byte(1, 300), 7);
  EXPECT_EQ(byte(1, 10), 0xAD);   // 0xA5 with bit 3 set
  EXPECT_EQ(byte(1, 100), 0x92);  // 0x1234 with bit 15 set
  EXPECT_EQ(byte(1, 101), 0x34);

  // A bit is cleared the same way, and the values read back.
  const RunResult clear = onLine({"--hex", "write", "01B00107=0"});
  EXPECT_EQ(clear.outLines(), (Lines{"01B00107=0 ok"}));
  // 0xAD with bit 7 cleared is 0x2D = 45, which the read below returns.
  EXPECT_EQ(byte(1, 10), 0x2D);
  const RunResult back = onLine({"--json", "read", "01W0200", "01B0010"});
  EXPECT_EQ(back.outLines(), (Lines{R"({"tag":"01W0200","value":4660,"code":0})",
                                    R"({"tag":"01B0010","value":45,"code":0})"}));
}

// Checked before anything is loaded or opened: nothing goes on the line.
TEST_F(KpxhostStation, AValueThatDoesNotFitItsTagIsAUsageErrorAndNothingIsWritten) {
  // In each command a value that fits comes before one that does not; neither is written, since
  // every value is checked before anything is opened.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "01B0301=0xFF", "01B0300=256"},
        std::vector<std::string>{"write", "01B00103=2", "01W0100F=1"},
        std::vector<std::string>{"--json", "write", "01W0100=0x1234", "01B0300=300"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = onLine(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "does not fit a ")) << r.err;
    EXPECT_FALSE(contains(r.err, "TAVRO>")) << r.err;
  }
  // onLine started the line, but no frame reached it.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(byte(1, 10), 0xA5);
  EXPECT_EQ(byte(1, 300), 0);
  EXPECT_EQ(byte(1, 301), 0);
}

// Named tags from a file, typed values in two words, either word order.
TEST_F(KpxhostStation, NamedAndTypedTagsAreReadWrittenAndShownByName) {
  // Each 32-bit type takes two words: level at 400 to 403, total at 420 to 423.
  dir_.write("plant.tags",
             "# tank 1\n"
             "level,01W0400:f32\n"
             "offset,01W0410:i16\n"
             "total,01W0420:u32\n"
             "pump,01B00107\n");
  struct Case {
    std::vector<std::string> args;
    Lines out;
  };
  // The cases run in order, so the reads see the first case's writes; level's 1.5, 0x3FC00000,
  // reads as 1069547520 when the same address is typed u32; with word order lh, total's words
  // 0x1234 and 0x5678 read as 0x56781234 = 1450709556, and -0.25 (0xBE800000) is written low word
  // first.
  const Case cases[] = {
      {{"write", "level=1.5", "offset=-2", "total=0x12345678", "pump=0"},
       {"level=1.5 ok", "offset=-2 ok", "total=0x12345678 ok", "pump=0 ok"}},
      {{"read", "level", "offset", "total", "pump", "01W0410"},
       {"level 1.5", "offset -2", "total 305419896", "pump 0", "01W0410 65534"}},
      {{"--hex", "read", "offset", "total"}, {"offset 0xFFFE", "total 0x12345678"}},
      {{"--json", "read", "level", "01W0400:u32"},
       {R"({"tag":"01W0400","name":"level","type":"f32","value":1.5,"code":0})",
        R"({"tag":"01W0400","type":"u32","value":1069547520,"code":0})"}},
      // The other word order reads the same words the other way round.
      {{"--word-order", "lh", "read", "total"}, {"total 1450709556"}},
      {{"--word-order", "lh", "write", "01W0430:f32=-0.25"}, {"01W0430:f32=-0.25 ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // --tags goes before the subcommand, with the file's path inside the fixture's directory.
    std::vector<std::string> args = {"--tags", dir_ / "plant.tags"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = onLine(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.outLines(), c.out) << r.err;
  }
  // 1.5 and -2 as their raw bits, 0x12345678 high word first, -0.25 low word first.
  EXPECT_EQ(line().MemoryOf(1, 400, 4), (std::vector<std::uint8_t>{0x3F, 0xC0, 0x00, 0x00}));
  EXPECT_EQ(line().MemoryOf(1, 410, 2), (std::vector<std::uint8_t>{0xFF, 0xFE}));
  EXPECT_EQ(line().MemoryOf(1, 420, 4), (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(line().MemoryOf(1, 430, 4), (std::vector<std::uint8_t>{0x00, 0x00, 0xBE, 0x80}));
  EXPECT_EQ(byte(1, 10), 0x25);  // 0xA5 with bit 7 cleared
}

TEST_F(KpxhostStation, FailuresAndRefusalsOfTheLineSetTheExitStatus) {
  // Station 2 answers nothing and station 3 answers every request with the PLC error 0xC5, which
  // the driver reports as 197.
  setSilent(2);
  setPlcError(3, 0xC5);
  struct Case {
    std::vector<std::string> args;
    int status;
    Lines out;
  };
  // A refusal alone gives status 1; any failure makes it 2; results keep the order of the
  // arguments.
  const Case cases[] = {
      {{"read", "03B0000"}, 1, {"03B0000 error 1 (refused)"}},
      {{"read", "01B0000", "02B0000"}, 2, {"01B0000 1", "02B0000 error 2 (failed)"}},
      {{"read", "03B0000", "02B0000", "01B0000"},
       2,
       {"03B0000 error 1 (refused)", "02B0000 error 2 (failed)", "01B0000 1"}},
      {{"write", "03W0000=1"}, 1, {"03W0000=1 error 1 (refused)"}},
      {{"write", "02W0000=1"}, 2, {"02W0000=1 error 2 (failed)"}},
      {{"read-block", "02B0000", "2"}, 2, {"02B0000 error 2 (failed)"}},
      {{"--json", "read", "02W0000", "03W0000"},
       2,
       {R"({"tag":"02W0000","code":2,"reason":"TAVRO> Receive() Nothing replied","hint":"no answer within the reply timeout: check the wiring, the station number, the line settings and the station's power"})",
        R"j({"tag":"03W0000","code":1,"reason":"TAVRO> CheckReply() PLC send error 197","hint":"the station reported an error and did not execute the request (e.g. an address beyond its memory)"})j"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = onLine(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.outLines(), c.out) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
  }
  // A separate run shows the driver's message for the PLC error.
  const RunResult plc = onLine({"read", "03B0000"});
  EXPECT_TRUE(contains(plc.err, "[8] TAVRO> CheckReply() PLC send error 197")) << plc.err;
}

TEST_F(KpxhostStation, WarmStartResetsTheStation) {
  setSilent(2);
  // Station 4 is served by the answering simulator.
  const RunResult ok = onLine({"warmstart", "4"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.outLines(), (Lines{"warmstart 4 ok"}));
  EXPECT_TRUE(contains(ok.err, "[8] TAVRO> WarmStart()")) << ok.err;
  const std::vector<LineEvent> seen = requests();
  // The warm start puts one reset on the line for station 4 and nothing else.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, kReset);
  EXPECT_EQ(seen[0].station, 4);

  const RunResult silent = onLine({"--json", "warmstart", "2"});
  EXPECT_EQ(silent.status, 2);
  EXPECT_EQ(silent.outLines(),
            (Lines{R"({"warmstart":2,"code":2,"reason":"TAVRO> Receive() Nothing replied","hint":"no answer within the reply timeout: check the wiring, the station number, the line settings and the station's power"})"}));
  // A silent station fails the warm start with 2.
  EXPECT_TRUE(contains(silent.err, "[8] TAVRO> WarmStart() Initialisation failed")) << silent.err;
}

// ---- Poll ---------------------------------------------------------------------------

// One poll line: "#cycle HH:MM:SS.mmm TAG VALUE".
const std::regex kPollLine(R"(#([0-9]+) [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} (\S+) (.*))");

// The counters of a summary line: "transactions 9, ok 6, ..., lost 33.3 %, time min ...".
struct SummaryCounters {
  // -1 marks a counter that no summary line gave.
  int transactions = -1, ok = -1, refused = -1, failed = -1, skipped = -1, retries = -1;
  double lost = -1, min = -1, mean = -1, max = -1;
};

// The poll's summary: "summary" (with the cycles in `cycles`), "station N"
// and "tag LABEL" lines, each with its counters.
struct Summary {
  // Set only from the top "summary" line, which alone carries the cycles.
  int cycles = -1;
  // Keyed by "summary", "station N" or "tag LABEL", without the indent of the station and tag
  // lines.
  std::map<std::string, SummaryCounters> of;
};

// Reads the counters of every summary line and skips all other lines; the regex's groups 3 to 12
// fill SummaryCounters in the order of its fields, and a later line with the same key replaces an
// earlier one.
Summary summaryOf(const Lines& lines) {
  static const std::regex counters(
      R"((summary|  station \d+|  tag [^:]+): (?:cycles (\d+), )?transactions (\d+), ok (\d+), refused (\d+), failed (\d+), skipped (\d+), retries (\d+), lost ([0-9.]+) %, time min ([0-9.]+) ms, mean ([0-9.]+) ms, max ([0-9.]+) ms)");
  Summary s;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, counters)) continue;
    std::string key = m[1].str();
    // Station and tag lines are indented by two spaces; the indent is dropped from the key.
    if (key.rfind("  ", 0) == 0) key = key.substr(2);
    if (m[2].matched) s.cycles = std::stoi(m[2].str());
    s.of[key] = {std::stoi(m[3].str()), std::stoi(m[4].str()), std::stoi(m[5].str()),
                 std::stoi(m[6].str()), std::stoi(m[7].str()), std::stoi(m[8].str()),
                 std::stod(m[9].str()), std::stod(m[10].str()), std::stod(m[11].str()),
                 std::stod(m[12].str())};
  }
  return s;
}

// Keeps cycle, tag and value of each poll line and drops its clock time, so expectations do not
// depend on when the run happened.
Lines pollLines(const Lines& lines) {
  Lines out;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, kPollLine)) out.push_back("#" + m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  return out;
}

TEST_F(KpxhostStation, PollPrintsEveryCycleAndASummaryPerStationAndTag) {
  setPlcError(3, 0xC5);
  // Three cycles of three tags: 9 transactions, 6 ok from station 1 and 3 refused by station 3,
  // which lose 3 / 9 = 33.3 %.
  const RunResult r =
      onLine({"poll", "01B0010", "01W0100", "03B0000", "--interval", "20", "--count", "3"});
  // Refusals are the worst result, so the status is 1.
  EXPECT_EQ(r.status, 1) << r.err;
  Lines expected;
  for (int cycle = 1; cycle <= 3; ++cycle)
    for (const char* result : {"01B0010 165", "01W0100 4660", "03B0000 error 1 (refused)"})
      expected.push_back("#" + std::to_string(cycle) + " " + result);
  EXPECT_EQ(pollLines(r.outLines()), expected) << r.out;
  const Summary s = summaryOf(r.outLines());
  EXPECT_EQ(s.cycles, 3);
  // Besides the summary there is one counter line per station (1 and 3) and one per tag.
  ASSERT_EQ(s.of.size(), 6u) << r.out;  // in all, two stations, three tags
  const SummaryCounters& all = s.of.at("summary");
  EXPECT_EQ(all.transactions, 9);
  EXPECT_EQ(all.ok, 6);
  EXPECT_EQ(all.refused, 3);
  EXPECT_EQ(all.failed, 0);
  EXPECT_EQ(all.retries, 0);
  EXPECT_NEAR(all.lost, 33.3, 0.05);
  EXPECT_GT(all.min, 0.0);
  EXPECT_LE(all.min, all.mean);
  EXPECT_LE(all.mean, all.max);
  EXPECT_EQ(s.of.at("station 1").transactions, 6);
  EXPECT_EQ(s.of.at("station 1").lost, 0.0);
  EXPECT_EQ(s.of.at("station 3").refused, 3);
  // Station 3 lost everything: 3 refusals of 3.
  EXPECT_EQ(s.of.at("station 3").lost, 100.0);
  EXPECT_EQ(s.of.at("tag 01W0100").ok, 3);
  // Three cycles 20 ms apart: at least 40 ms.
  EXPECT_GE(r.seconds, 0.04);
}

// A station that fails with 2 is not asked again in that cycle: its other
// tags are skipped, and it is asked again in the next cycle.
TEST_F(KpxhostStation, AFailedStationIsSkippedForTheRestOfItsCycle) {
  setSilent(2);
  // Interval 0 and two cycles, with station 2 silent.
  const RunResult r = onLine({"-t", "5", "poll", "02W0000", "01W0100", "02W0002", "02B0010",
                              "--interval", "0", "--count", "2"});
  // Station 2 fails, so the status is 2.
  EXPECT_EQ(r.status, 2) << r.err;
  // In each cycle station 2's first tag fails, station 1's tag is read, and station 2's other two
  // tags are skipped.
  Lines expected;
  for (const char* cycle : {"#1 ", "#2 "}) {
    expected.push_back(cycle + std::string("02W0000 error 2 (failed)"));
    expected.push_back(cycle + std::string("01W0100 4660"));
    expected.push_back(cycle + std::string("02W0002 skipped (station 2 failed earlier in this cycle)"));
    expected.push_back(cycle + std::string("02B0010 skipped (station 2 failed earlier in this cycle)"));
  }
  EXPECT_EQ(pollLines(r.outLines()), expected) << r.out;
  // Station 2 was asked once a cycle: three resets each.
  int resets = 0;
  // Counts the resets sent to station 2 across the whole test.
  for (const LineEvent& e : requests()) resets += e.station == 2 && e.command == kReset;
  EXPECT_EQ(resets, 6);
  const Summary s = summaryOf(r.outLines());
  // Station 2 had one transaction and two skips per cycle: 2 transactions, 4 skipped, 100 % lost.
  EXPECT_EQ(s.of.at("station 2").transactions, 2);
  EXPECT_EQ(s.of.at("station 2").skipped, 4);
  EXPECT_EQ(s.of.at("station 2").lost, 100.0);
  EXPECT_EQ(s.of.at("tag 02B0010").skipped, 2);
  EXPECT_EQ(s.of.at("summary").skipped, 4);
  // In all 4 transactions (2 of them ok from station 1) and 4 skips; 2 failed and 4 skipped are
  // lost: 6 / 8 = 75 %.
  EXPECT_NEAR(s.of.at("summary").lost, 75.0, 0.05);
}

TEST_F(KpxhostStation, OnChangeShowsATagOnlyWhenItsValueOrResultChanged) {
  // The line is started first so that the callback can preset memory on it.
  startLine();
  RunOptions options;
  // Once the first cycle is shown, the word changes under the poll.
  bool changed = false;
  // Called with the output so far; it never asks for a signal, and presets 0x56 0x78 at 100 once
  // the first cycle shows 4660, so the word reads as 0x5678 = 22136 from a later cycle on.
  options.interruptWhen = [&](const std::string& out) {
    if (!changed && contains(out, "01W0100 4660")) changed = line().Preset({1, 100, {0x56, 0x78}, 0});
    return false;
  };
  const RunResult r = onLine({"poll", "01B0010", "01W0100", "--on-change", "--interval", "20",
                              "--count", "20"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(changed);
  const Lines polled = pollLines(r.outLines());
  // Only three lines: both tags in cycle 1, then 01W0100 once after the change; unchanged results
  // are not shown.
  ASSERT_EQ(polled.size(), 3u) << r.out;
  EXPECT_EQ(polled[0], "#1 01B0010 165");
  EXPECT_EQ(polled[1], "#1 01W0100 4660");
  // The cycle of the change depends on timing, so any of 2 to 20 is taken.
  EXPECT_TRUE(std::regex_match(polled[2], std::regex(R"(#([2-9]|1[0-9]|20) 01W0100 22136)"))) << polled[2];
  // Hidden results are still transactions: 20 cycles of two tags.
  EXPECT_EQ(summaryOf(r.outLines()).of.at("summary").transactions, 40);
}

TEST_F(KpxhostStation, PollAsJson) {
  const RunResult r =
      onLine({"--json", "poll", "01X0000", "01W0100", "--interval", "0", "--count", "2"});
  // 01X0000 is refused, so the status is 1.
  EXPECT_EQ(r.status, 1) << r.err;
  const Lines lines = r.outLines();
  // The refused tag is reported once before polling, then one object per cycle for 01W0100, then
  // the summary.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(contains(lines[0], R"({"tag":"01X0000","code":1,"reason":"TAVRO> Parse() Illegal character 3 in '01X0000'")"))
      << lines[0];
  const std::regex cycle(
      R"(\{"cycle":([12]),"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}","tag":"01W0100","value":4660,"code":0,"ms":[0-9]+\.[0-9]{3},"retries":0\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, cycle)) << lines[1];
  EXPECT_EQ(m[1].str(), "1");
  ASSERT_TRUE(std::regex_match(lines[2], m, cycle)) << lines[2];
  EXPECT_EQ(m[1].str(), "2");
  // The summary counts only 01W0100: two transactions, both ok; the refused tag is not among them.
  const std::string counters =
      R"("transactions":2,"ok":2,"refused":0,"failed":0,"skipped":0,"retries":0,"lostPercent":0\.0,"minMs":[0-9.]+,"meanMs":[0-9.]+,"maxMs":[0-9.]+)";
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(\{"summary":\{"cycles":2,)" + counters + R"(,"stations":\[\{"station":1,)" +
                           counters + R"(\}\],"tags":\[\{"tag":"01W0100",)" + counters + R"(\}\]\}\})")))
      << lines[3];
}

// SIGINT (Ctrl-C), SIGTERM and SIGHUP each end a poll after the current
// transaction, with its summary, and the port is released.
TEST_F(KpxhostStation, ASignalEndsAPollAfterTheCurrentTransactionWithASummary) {
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    RunOptions options;
    // After four lines of output the test sends signo; without --count the poll runs until then.
    options.interruptWhen = [](const std::string& out) {
      return std::count(out.begin(), out.end(), '\n') >= 4;
    };
    options.interruptSignal = signo;
    const RunResult r = onLine({"poll", "01B0010", "01W0100", "--interval", "30"}, options);
    // A poll ended by a signal still ends with status 0 and its summary.
    EXPECT_EQ(r.status, 0) << r.err;
    const Lines polled = pollLines(r.outLines());
    EXPECT_GE(polled.size(), 4u) << r.out;
    const Summary s = summaryOf(r.outLines());
    ASSERT_EQ(s.of.count("summary"), 1u) << r.out;
    // Every line shown is one finished, successful transaction, so the counts equal the poll
    // lines.
    EXPECT_EQ(s.of.at("summary").transactions, static_cast<int>(polled.size()));
    EXPECT_EQ(s.of.at("summary").ok, static_cast<int>(polled.size()));
    EXPECT_TRUE(contains(r.err, "kpxhost: stopping after the current transaction")) << r.err;
    EXPECT_TRUE(contains(r.err, "kpxhost: interrupted by SIG")) << r.err;
    // The channel was ended and its port closed.
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
    EXPECT_LT(r.seconds, 5.0);
  }
}

TEST_F(KpxhostStation, CtrlCDuringAReadFinishesTheTransactionLeavesTheRestAndClosesThePort) {
  setSilent(2);
  RunOptions options;
  // Interrupts as soon as any output appears, which is the first tag's result.
  options.interruptWhen = [](const std::string& out) { return !out.empty(); };
  const RunResult r = onLine({"read", "02B0000", "02B0001", "02B0002", "02B0003"}, options);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(r.status, 130);
  // The first read ends on its own (three reset attempts); the signal comes
  // during the second, which still ends normally.
  const Lines lines = r.outLines();
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(contains(line, " error 2 (failed)")) << line;
  // The tags not done are those without an output line: 4 minus the one or two shown.
  EXPECT_TRUE(contains(
      r.err, "kpxhost: interrupted; " + std::to_string(4 - lines.size()) + " tag(s) not done"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
}

// ---- Scan, trace, the port --------------------------------------------------------------

TEST_F(KpxhostStation, ScanReportsTheStationsThatAnswer) {
  // Only stations 1 and 3 answer.
  for (int s = 1; s <= 15; ++s)
    if (s != 1 && s != 3) setSilent(s);
  const RunResult text = onLine({"-t", "5", "scan", "--stations", "1-4"});
  EXPECT_EQ(text.status, 0) << text.err;
  const Lines lines = text.outLines();
  ASSERT_EQ(lines.size(), 5u) << text.out;
  // Answering stations show their reply time; the last line counts and lists them.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(station 1 answers \([0-9.]+ ms\))"))) << lines[0];
  EXPECT_EQ(lines[1], "station 2 does not answer");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(station 3 answers \([0-9.]+ ms\))"))) << lines[2];
  EXPECT_EQ(lines[3], "station 4 does not answer");
  EXPECT_EQ(lines[4], "2 of 4 stations answer: 1 3");

  // -a is the short form of --stations; a list keeps its given order, 3 before 2.
  const RunResult json = onLine({"-t", "5", "--json", "scan", "-a", "3,2"});
  EXPECT_EQ(json.status, 0) << json.err;
  const Lines objects = json.outLines();
  ASSERT_EQ(objects.size(), 2u) << json.out;
  EXPECT_TRUE(std::regex_match(objects[0], std::regex(R"(\{"station":3,"answers":true,"code":0,"ms":[0-9.]+\})"))) << objects[0];
  EXPECT_TRUE(std::regex_match(objects[1], std::regex(R"(\{"station":2,"answers":false,"code":2,"ms":[0-9.]+,"reason":"TAVRO> Receive\(\) Nothing replied","hint":".*"\})"))) << objects[1];

  const RunResult none = onLine({"-t", "5", "scan", "-a", "2,4-5"});
  EXPECT_EQ(none.status, 2);
  // With no station answering the status is 2.
  EXPECT_EQ(none.outLines().back(), "0 of 3 stations answer");
}

// With --trace every frame shows, decoded, with its direction and time; the
// driver reads its initialisation file from a private directory and the
// user's directory is left as it was.
TEST_F(KpxhostStation, TraceShowsEveryFrameAndLeavesTheCurrentDirectoryAlone) {
  // The file the driver reads from the current directory; --trace must leave it as it is.
  dir_.write("TAVRO.INT", "RS485\n");
  // --quiet hides class 8 but not the decoded frames.
  const RunResult r = onLine({"--trace", "--quiet", "read", "01W0100", "01W0200"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Trace lines carry a clock time with microseconds.
  const std::string time = R"(\d{2}:\d{2}:\d{2}\.\d{6} )";
  // The reset, then two reads of two words each; the second read's checksums and request bytes are
  // not pinned, and its reply shows the stuffed bytes as they went on the line.
  const std::vector<std::string> frames = {
      time + R"(TX st 1 reset cs C2 ok \| 02 07 11 40 1B 52 C2)",
      time + R"(RX st 1 reset-reply C0 cs 92 ok \| 02 06 10 C0 80 92)",
      time + R"(TX st 1 idx 41 read addr 0x0064 \(100\) count 2 cs ED ok \| 02 09 11 41 01 02 00 00 64 ED)",
      time + R"(RX st 1 read-reply idx 41 count 2 data 12 34 cs E6 ok \| 02 08 10 41 80 12 34 E6)",
      time + R"(TX st 1 idx 42 read addr 0x00C8 \(200\) count 2 cs .. ok \| .*)",
      // 02 02 travel stuffed.
      time + R"(RX st 1 read-reply idx 42 count 2 data 02 02 cs .. ok \| 02 08 10 42 80 02 00 02 00 ..)",
  };
  Lines traced;
  for (const std::string& line : linesOf(r.err))
    if (std::regex_match(line, std::regex(time + "[TR]X .*"))) traced.push_back(line);
  ASSERT_EQ(traced.size(), frames.size()) << r.err;
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_TRUE(std::regex_match(traced[i], std::regex(frames[i]))) << traced[i];
  // The driver's raw "Trace" messages are replaced by the decoded frames.
  EXPECT_FALSE(contains(r.err, "TAVRO> Trace ")) << r.err;
  // The user's file was read as well, and is as it was; nothing was added.
  EXPECT_TRUE(contains(r.err, "[32] TAVRO> ReadInitFile() RS485 enabled")) << r.err;
  EXPECT_TRUE(contains(r.err, "[32] TAVRO> ReadInitFile() TraceFlag = 1")) << r.err;
  EXPECT_EQ(tavro::test::readFile(dir_ / "TAVRO.INT"), "RS485\n");
  std::vector<std::string> files;
  // Nothing else was created in the working directory; the private initialisation directory lies
  // elsewhere.
  for (const auto& e : fs::directory_iterator(dir_.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"TAVRO.INT"});

  // --init replaces the file of the current directory; --debug and --ifg add to it.
  const std::string other = dir_ / "other.int";
  dir_.write("other.int", "CHECKSUM = ON\n");
  // The user's TAVRO.INT has no effect here: other.int replaces it, and --debug and --ifg 5 add to
  // it, with --device 3.
  const RunResult init =
      onLine({"--init", other, "--debug", "--ifg", "5", "--device", "3", "read", "01W0100"});
  EXPECT_EQ(init.status, 0) << init.err;
  for (const char* m : {"[32] TAVRO> ReadInitFile() Checksum = ON", "[32] TAVRO> ReadInitFile() DebugFlag = 1",
                        "[8] TAVRO> ReadInitFile() IFG = 5"})
    EXPECT_TRUE(contains(init.err, m)) << m << "\n" << init.err;
  // Neither the RS485 line of TAVRO.INT nor a trace setting reached the driver.
  EXPECT_FALSE(contains(init.err, "RS485")) << init.err;
  EXPECT_FALSE(contains(init.err, "TraceFlag")) << init.err;
}

TEST_F(KpxhostStation, ABusyPortNamesItsHolder) {
  startLine();
  // A second kpxhost polls the same port for as long as it runs.
  tavro::test::ChildProcess holder(
      KPXHOST_PATH,
      {"--driver", TAVRO_LIB_PATH, "--port", line().portName(), "poll", "01W0100", "-l", "20"},
      {dir_.path(), ""});
  // Waiting for its first value makes sure it holds the port before the read starts.
  ASSERT_TRUE(contains(holder.takeLine(5000), "01W0100 4660")) << holder.err();
  const RunResult busy = onLine({"read", "01W0100"});
  EXPECT_EQ(busy.status, 2);
  // The busy message names the holder's process number and program.
  EXPECT_TRUE(std::regex_search(
      busy.err, std::regex("kpxhost: cannot open the port '" + line().portName() + "': busy: " +
                           line().slavePath() + R"( is held by process \d+ \(kpxhost\))")))
      << busy.err;
  EXPECT_FALSE(contains(busy.err, "ColdStart")) << busy.err;
  // SIGTERM ends the holder with status 0 and its summary, and the port is free for the read after
  // it.
  EXPECT_EQ(holder.stop(SIGTERM, 3000), std::optional<int>(0));
  EXPECT_TRUE(contains(holder.out(), "summary: cycles ")) << holder.out();
  EXPECT_EQ(onLine({"read", "01W0100"}).status, 0);
}

// Run as another user: a device the user may not open is named with its
// group and a hint; in that group the same read works.
TEST_F(KpxhostStation, APortThatIsNotPermittedGivesAHintAboutItsGroup) {
  const group* dialout = getgrnam("dialout");
  // Skipped unless run as root with the group dialout and setpriv present.
  if (geteuid() != 0 || dialout == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root, the group dialout and setpriv";
  startLine();
  // The pty's slave is given to root and dialout with mode 0660, so only the owner and the group
  // may open it.
  ASSERT_EQ(chown(line().slavePath().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(line().slavePath().c_str(), 0660), 0);
  TempDir cwd;
  // Open to everyone so the process running as another user can work in it.
  ASSERT_EQ(chmod(cwd.path().c_str(), 0777), 0);
  RunOptions options;
  options.program = "/usr/bin/setpriv";
  options.cwd = cwd.path();
  const std::vector<std::string> read = {KPXHOST_PATH, "--driver", TAVRO_LIB_PATH, "--port",
                                         line().portName(), "read", "01W0100"};
  // setpriv drops to user and group 65534 with no supplementary groups, then runs kpxhost.
  std::vector<std::string> outsider = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  outsider.insert(outsider.end(), read.begin(), read.end());
  const RunResult denied = kpxhost(outsider, options);
  EXPECT_EQ(denied.status, 2) << denied.err;
  // The message shows the device's mode and group: crw-rw---- is a character device with mode
  // 0660.
  EXPECT_TRUE(contains(denied.err, "kpxhost: cannot open the port '" + line().portName() +
                                       "': permission denied: " + line().slavePath() +
                                       " (crw-rw----, group dialout)"))
      << denied.err;
  EXPECT_TRUE(contains(denied.err, "kpxhost: hint: add the user to the group 'dialout' (sudo usermod -aG dialout $USER)"))
      << denied.err;
  // The same user with dialout as its supplementary group may open the port.
  std::vector<std::string> member = {"--reuid=65534", "--regid=65534",
                                     "--groups=" + std::to_string(dialout->gr_gid)};
  member.insert(member.end(), read.begin(), read.end());
  const RunResult allowed = kpxhost(member, options);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.outLines(), (Lines{"01W0100 4660"}));
}

}  // namespace
}  // namespace kpxhost_test
