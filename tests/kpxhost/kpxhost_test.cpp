// kpxhost end to end: the real executable, loading the real driver, talking
// to plcsim's stations on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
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

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every run happens in a fresh working directory, where the driver looks
// for its initialisation file.
class Kpxhost : public ::testing::Test {
 protected:
  RunResult kpxhost(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.program.empty()) options.program = KPXHOST_PATH;
    if (options.cwd.empty()) options.cwd = dir_.path();
    RunResult r = run(args, options);
    EXPECT_FALSE(r.timedOut) << "kpxhost did not end in time; stderr:\n" << r.err;
    return r;
  }
  RunResult withDriver(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), {"--driver", TAVRO_LIB_PATH});
    return kpxhost(args, std::move(options));
  }

  TempDir dir_;
};

// ---- Command line ---------------------------------------------------------------

TEST_F(Kpxhost, UsageErrorsExit64WithTheUsageAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string why;  // part of the message on standard error
  };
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
      {{"write"}, "required"},
      {{"write", "01B0000"}, "expected TAG=VALUE"},
      {{"write", "=5"}, "expected TAG=VALUE"},
      {{"write", "01W0000=65536"}, "0 to 65535"},
      {{"write", "01W0000=-1"}, "0 to 65535"},
      {{"write", "01W0000=0x"}, "0 to 65535"},
      {{"write", "01W0000=12ab"}, "0 to 65535"},
      {{"warmstart"}, "STATION is required"},
      {{"warmstart", "0"}, "STATION 0"},
      {{"warmstart", "16"}, "STATION 16"},
      {{"--baud", "115200", "info"}, "at most 65535"},
      {{"--baud", "0", "info"}, "--baud 0"},
      {{"--data-bits", "9", "info"}, "--data-bits 9"},
      {{"--parity", "evn", "info"}, "none, odd, even, mark or space"},
      {{"--stop-bits", "3", "info"}, "1, 1.5 or 2"},
      {{"--timeout", "0", "info"}, "--timeout 0"},
      {{"--timeout", "429496730", "info"}, "--timeout 429496730"},
      {{"--device", "x", "info"}, "--device x"},
      {{"poll", "01B0000", "--count", "-1"}, "--count -1"},
      {{"--port", "", "read", "01B0000"}, "empty"},
      {{"--port", "ttyUSB_adapter0", "read", "01B0000"}, "use a short name or a symlink"},
      {{"--port", "/dev/serial/by-id/usb-FTDI_A1", "read", "01B0000"}, "make a symlink"},
      {{"--port", "/home/me/ttyPLC", "read", "01B0000"}, "make a symlink"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    const RunResult r = withDriver(c.args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.why)) << r.err;
    EXPECT_TRUE(contains(r.err, "usage: kpxhost [options] info\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "TAVRO>")) << "the driver was called: " << r.err;
  }
}

TEST_F(Kpxhost, HelpGoesToStandardOutputWithStatus0) {
  const RunResult r = kpxhost({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "--port")) << r.out;
  EXPECT_TRUE(contains(r.out, "read-block")) << r.out;
}

TEST_F(Kpxhost, ADriverThatCannotBeLoadedIsReportedWithStatus2) {
  dir_.write("notalibrary.so", "just text\n");
  for (const std::string& path : {dir_.path() + "/missing.so", dir_.path() + "/notalibrary.so"}) {
    SCOPED_TRACE(path);
    const RunResult r = kpxhost({"--driver", path, "read", "01B0000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot load the driver '" + path + "'")) << r.err;
  }
}

// ---- info -----------------------------------------------------------------------

TEST_F(Kpxhost, InfoShowsTheDriverAndItsBannerAsUtf8WithoutOpeningAChannel) {
  const RunResult r = withDriver({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Lines expected = {
      "name: Station Link",
      "banner:",
      "╔" + repeat("═", 63) + "╗",
      "║  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) ║",
      "╚" + repeat("═", 63) + "╝",
  };
  const Lines lines = r.outLines();
  ASSERT_GE(lines.size(), expected.size() + 4) << r.out;
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5), expected);
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("state size: [1-9][0-9]* bytes"))) << lines[5];
  EXPECT_EQ(lines[6],
            "default line: 9600 baud, 8 data bits, parity none, 1 stop bit (codes: stop bits 0, "
            "parity 0)");
  EXPECT_EQ(lines[7], "constants: 70 4 1");
  EXPECT_EQ(lines[8], std::string("driver: ") + TAVRO_LIB_PATH);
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
  const std::string banner =
      "\\n╔" + repeat("═", 63) +
      "╗\\n║  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) ║\\n╚" +
      repeat("═", 63) + "╝";
  const std::regex shape(
      "\\{\"displayName\":\"Station Link\",\"banner\":\"(.*)\",\"stateSize\":[1-9][0-9]*,"
      "\"defaultParams\":\\{\"baudRate\":9600,\"dataBits\":8,\"stopBits\":0,\"parity\":0\\},"
      "\"constants\":\\[70,4,1\\],\"driver\":\"(.*)\"\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1].str(), banner);
  EXPECT_EQ(m[2].str(), TAVRO_LIB_PATH);
}

// Without --driver the library is found beside the executable, then in the
// installed layout (bin/ and lib/), then in the build tree.
TEST_F(Kpxhost, TheDefaultDriverIsFoundBesideTheExecutableOrInTheInstalledLibraryDirectory) {
  const fs::path driver = TAVRO_LIB_PATH;
  const fs::path sylvex = SYLVEX_LIB_PATH;
  const fs::path root = dir_.path();
  auto copy = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };

  copy(KPXHOST_PATH, root / "flat/kpxhost");
  copy(driver, root / "flat/libtavro.so");
  copy(sylvex, root / "flat/libsylvex.so");
  copy(KPXHOST_PATH, root / "inst/bin/kpxhost");
  copy(driver, root / "inst/lib/libtavro.so");
  copy(sylvex, root / "inst/lib/libsylvex.so");

  struct Case {
    fs::path program;
    std::string driverLine;
  };
  const Case cases[] = {
      {root / "flat/kpxhost", "driver: " + (root / "flat/libtavro.so").string()},
      {root / "inst/bin/kpxhost", "driver: " + (root / "inst/bin/../lib/libtavro.so").string()},
      {KPXHOST_PATH, std::string("driver: ") + TAVRO_LIB_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    RunOptions options;
    options.program = c.program.string();
    const RunResult r = kpxhost({"info"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const Lines lines = r.outLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.driverLine), lines.end()) << r.out;
  }
}

// ---- Without a line -------------------------------------------------------------

TEST_F(Kpxhost, ARefusedTagIsReportedWithTheDriversMessageAndTheOthersGoOn) {
  const RunResult r = withDriver({"read", "01X0000", "00B0000", "01B0010"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.outLines(), (Lines{"01X0000 error 1 (refused)", "00B0000 error 1 (refused)",
                                 "01B0010 error 1 (refused)"}));
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Parse() Illegal character 3 in '01X0000'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Parse() Illegal PLC addr in '00B0000'")) << r.err;
  // The good tag reached the channel, which has no port.
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> ColdStart() pVfd->ComOn flag is off")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> SingleRead(), ret val is 1 for gate '01B0010'")) << r.err;
  EXPECT_TRUE(contains(r.err, "no --port given")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
}

TEST_F(Kpxhost, TagTypesFollowTheBitNumberAndBlocksGoThroughTheBlockParser) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the driver's refusal
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = withDriver(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // Nothing was accepted, so no channel was started.
    EXPECT_FALSE(contains(r.err, "ColdStart")) << r.err;
    ASSERT_EQ(r.outLines().size(), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, " error 1 (refused)")) << r.out;
  }
}

TEST_F(Kpxhost, RefusalsAsJson) {
  const RunResult r = withDriver({"--json", "read", "01W0100F", "01X0000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.outLines(),
            (Lines{R"({"tag":"01W0100F","code":1})", R"({"tag":"01X0000","code":1})"}));
  const RunResult block = withDriver({"--json", "read-block", "01B0000", "4"});
  EXPECT_EQ(block.status, 1);
  EXPECT_EQ(block.outLines(), (Lines{R"({"tag":"01B0000","count":4,"code":1})"}));
  const RunResult write = withDriver({"--json", "write", "01W0100=0x1234"});
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(write.outLines(), (Lines{R"({"tag":"01W0100","written":4660,"code":1})"}));
}

TEST_F(Kpxhost, QuietHidesClass8ButNeverTheReasonForARefusedTag) {
  dir_.write("TAVRO07.INT", "DEBUG = ON\n");
  const RunResult r = withDriver({"--quiet", "--device", "7", "read", "01X0000", "01B0000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Parse() Illegal character 3 in '01X0000'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[32] TAVRO> ReadInitFile() DebugFlag = 1")) << r.err;
  EXPECT_FALSE(contains(r.err, "ColdStart() installation OK!")) << r.err;
  EXPECT_FALSE(contains(r.err, "SingleRead()")) << r.err;
}

TEST_F(Kpxhost, TheDeviceNumberSelectsTheInitialisationFile) {
  dir_.write("TAVRO07.INT", "DEBUG = ON\n");
  const RunResult seven = withDriver({"--device", "7", "read", "01B0000"});
  EXPECT_TRUE(contains(seven.err, "[32] TAVRO> ReadInitFile() DebugFlag = 1")) << seven.err;
  const RunResult zero = withDriver({"read", "01B0000"});
  EXPECT_TRUE(contains(zero.err, "[8] TAVRO> ColdStart() Warning, no initfile found")) << zero.err;
  EXPECT_FALSE(contains(zero.err, "DebugFlag")) << zero.err;
}

TEST_F(Kpxhost, TheNullDeviceAnswersNothingAndEveryReadFailsWithinTheTimeout) {
  const RunResult r = withDriver({"--port", "NUL", "--timeout", "5", "read", "01B0000", "01W0002"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.outLines(), (Lines{"01B0000 error 2 (failed)", "01W0002 error 2 (failed)"}));
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> Receive() Nothing replied")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> SingleRead(), ret val is 2 for gate '01W0002'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
  // Two reads, each three reset attempts of 50 ms and the 15 ms after sending.
  EXPECT_LT(r.seconds, 5.0);
}

TEST_F(Kpxhost, APortThatDoesNotOpenIsAFailureNotARefusal) {
  // Longer than the driver's 11 characters: given to it as ttyNOPE1234.
  const RunResult r = withDriver({"--port", "/dev/ttyNOPE1234", "read", "01B0000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "[32] TAVRO> OpenCom() failed")) << r.err;
  EXPECT_TRUE(contains(r.err, "kpxhost: cannot open the port 'ttyNOPE1234'")) << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
}

// ---- Against a station ----------------------------------------------------------

// plcsim's stations 1 to 15 on a pseudo-terminal, acknowledging writes with
// 0x06, station 1 with some bytes preset. Before its first run on the line a
// test may leave stations silent (served by nobody) or have them answer every
// read and write with a PLC error.
class KpxhostStation : public Kpxhost {
 protected:
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(line_.BadFrames(), 0u);
    }
  }

  void setSilent(int station) { silent_.insert(station); }
  void setPlcError(int station, std::uint8_t code) { plcError_[station] = code; }

  RunResult onLine(std::vector<std::string> args, RunOptions options = {}) {
    startLine();
    args.insert(args.begin(), {"--port", line_.portName(), "--timeout", "20"});
    return withDriver(std::move(args), std::move(options));
  }

  std::uint8_t byte(int station, std::uint16_t address) {
    const std::vector<std::uint8_t> b = line_.MemoryOf(station, address, 1);
    return b.empty() ? 0 : b[0];
  }

  // Every frame the stations received since the line started.
  const std::vector<LineEvent>& requests() {
    EXPECT_TRUE(line_.Quiesce(2000));
    std::vector<LineEvent> more;
    line_.TakeEvents(more);
    seen_.insert(seen_.end(), more.begin(), more.end());
    return seen_;
  }

 private:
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
    const plcsim::Preset presets[] = {
        {1, 0, {1, 2, 3, 4}, 0},
        {1, 10, {0xA5}, 0},
        {1, 100, {0x12, 0x34}, 0},
        {1, 200, {0x02, 0x02, 0x00, 0x7F}, 0},  // stuffed on the line
    };
    for (const plcsim::Preset& p : presets) ASSERT_TRUE(line_.Preset(p));
  }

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
  const Case cases[] = {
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
    SCOPED_TRACE(c.args[c.args[0] == "read" || c.args[0] == "read-block" ? 1 : 2]);
    const RunResult r = onLine(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.outLines(), c.out) << r.err;
    EXPECT_FALSE(contains(r.err, "[32]")) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> ColdStart() port opened")) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
  }

  // What went on the line for the last run: the station's reset, then a read
  // of two words as four bytes from byte address 0.
  const std::vector<LineEvent> seen = requests();
  ASSERT_GE(seen.size(), 2u);
  const LineEvent& reset = seen[seen.size() - 2];
  const LineEvent& read = seen.back();
  EXPECT_EQ(reset.command, kReset);
  EXPECT_EQ(reset.station, 1);
  EXPECT_EQ(read.command, kRead);
  EXPECT_EQ(read.count, 4);
  EXPECT_EQ(read.address, 0);
}

TEST_F(KpxhostStation, WritesBytesWordsAndSingleBits) {
  const RunResult r =
      onLine({"write", "01W0200=0x1234", "01B0300=7", "01B00103=1", "01W0100F=1", "01W0102=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"01W0200=4660 ok", "01B0300=7 ok", "01B00103=1 ok",
                                 "01W0100F=1 ok", "01W0102=0 ok"}));
  EXPECT_EQ(byte(1, 200), 0x12);
  EXPECT_EQ(byte(1, 201), 0x34);
  EXPECT_EQ(byte(1, 300), 7);
  EXPECT_EQ(byte(1, 10), 0xAD);   // 0xA5 with bit 3 set
  EXPECT_EQ(byte(1, 100), 0x92);  // 0x1234 with bit 15 set
  EXPECT_EQ(byte(1, 101), 0x34);

  // A bit is cleared the same way, and the values read back.
  const RunResult clear = onLine({"--hex", "write", "01B00107=0"});
  EXPECT_EQ(clear.outLines(), (Lines{"01B00107=0 ok"}));
  EXPECT_EQ(byte(1, 10), 0x2D);
  const RunResult back = onLine({"--json", "read", "01W0200", "01B0010"});
  EXPECT_EQ(back.outLines(), (Lines{R"({"tag":"01W0200","value":4660,"code":0})",
                                    R"({"tag":"01B0010","value":45,"code":0})"}));
}

TEST_F(KpxhostStation, AValueThatDoesNotFitItsTagIsRefusedAndNothingIsWritten) {
  const RunResult r = onLine({"write", "01B00103=2", "01B0300=256", "01B0301=0xFF", "01W0100F=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.outLines(), (Lines{"01B00103=2 error 1 (refused)", "01B0300=256 error 1 (refused)",
                                 "01B0301=255 ok", "01W0100F=1 ok"}));
  EXPECT_TRUE(contains(r.err, "kpxhost: 01B00103: the value 2 does not fit a bit (0 or 1)"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "kpxhost: 01B0300: the value 256 does not fit a byte (0 to 255)"))
      << r.err;
  EXPECT_EQ(byte(1, 10), 0xA5);
  EXPECT_EQ(byte(1, 300), 0);
  EXPECT_EQ(byte(1, 301), 0xFF);
  for (const LineEvent& q : requests()) {
    if (q.command == kWrite) {
      EXPECT_NE(q.address, 10) << "a refused value went on the line";
    }
  }
  const RunResult json = onLine({"--json", "write", "01W0100=0x1234", "01B0300=300"});
  EXPECT_EQ(json.outLines(), (Lines{R"({"tag":"01W0100","written":4660,"code":0})",
                                    R"({"tag":"01B0300","written":300,"code":1})"}));
}

TEST_F(KpxhostStation, FailuresAndRefusalsOfTheLineSetTheExitStatus) {
  setSilent(2);
  setPlcError(3, 0xC5);
  struct Case {
    std::vector<std::string> args;
    int status;
    Lines out;
  };
  const Case cases[] = {
      {{"read", "03B0000"}, 1, {"03B0000 error 1 (refused)"}},
      {{"read", "01B0000", "02B0000"}, 2, {"01B0000 1", "02B0000 error 2 (failed)"}},
      {{"read", "03B0000", "02B0000", "01B0000"},
       2,
       {"03B0000 error 1 (refused)", "02B0000 error 2 (failed)", "01B0000 1"}},
      {{"write", "03W0000=1"}, 1, {"03W0000=1 error 1 (refused)"}},
      {{"write", "02W0000=1"}, 2, {"02W0000=1 error 2 (failed)"}},
      {{"read-block", "02B0000", "2"}, 2, {"02B0000 error 2 (failed)"}},
      {{"--json", "read", "02W0000"}, 2, {R"({"tag":"02W0000","code":2})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = onLine(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.outLines(), c.out) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
  }
  const RunResult plc = onLine({"read", "03B0000"});
  EXPECT_TRUE(contains(plc.err, "[8] TAVRO> CheckReply() PLC send error 197")) << plc.err;
}

TEST_F(KpxhostStation, WarmStartResetsTheStation) {
  setSilent(2);
  const RunResult ok = onLine({"warmstart", "4"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.outLines(), (Lines{"warmstart 4 ok"}));
  EXPECT_TRUE(contains(ok.err, "[8] TAVRO> WarmStart()")) << ok.err;
  const std::vector<LineEvent> seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, kReset);
  EXPECT_EQ(seen[0].station, 4);

  const RunResult silent = onLine({"--json", "warmstart", "2"});
  EXPECT_EQ(silent.status, 2);
  EXPECT_EQ(silent.outLines(), (Lines{R"({"warmstart":2,"code":2})"}));
  EXPECT_TRUE(contains(silent.err, "[8] TAVRO> WarmStart() Initialisation failed")) << silent.err;
}

// One poll line: "#cycle HH:MM:SS.mmm TAG VALUE".
const std::regex kPollLine(R"(#([0-9]+) [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} (\S+) (.*))");
const std::regex kSummary(
    R"(summary: cycles ([0-9]+), transactions ([0-9]+), ok ([0-9]+), refused ([0-9]+), failed ([0-9]+), )"
    R"(time min ([0-9.]+) ms, mean ([0-9.]+) ms, max ([0-9.]+) ms)");

TEST_F(KpxhostStation, PollPrintsEveryCycleAndASummary) {
  setPlcError(3, 0xC5);
  const RunResult r =
      onLine({"poll", "01B0010", "01W0100", "03B0000", "--interval", "20", "--count", "3"});
  EXPECT_EQ(r.status, 1) << r.err;
  const Lines lines = r.outLines();
  ASSERT_EQ(lines.size(), 10u) << r.out;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(lines[static_cast<std::size_t>(i)]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[static_cast<std::size_t>(i)], m, kPollLine));
    EXPECT_EQ(m[1].str(), std::to_string(i / 3 + 1));
    const std::string expected[] = {"01B0010 165", "01W0100 4660", "03B0000 error 1 (refused)"};
    EXPECT_EQ(m[2].str() + " " + m[3].str(), expected[i % 3]);
  }
  std::smatch s;
  ASSERT_TRUE(std::regex_match(lines[9], s, kSummary)) << lines[9];
  EXPECT_EQ(s[1].str(), "3");
  EXPECT_EQ(s[2].str(), "9");
  EXPECT_EQ(s[3].str(), "6");
  EXPECT_EQ(s[4].str(), "3");
  EXPECT_EQ(s[5].str(), "0");
  const double min = std::stod(s[6].str()), mean = std::stod(s[7].str()),
               max = std::stod(s[8].str());
  EXPECT_GT(min, 0.0);
  EXPECT_LE(min, mean);
  EXPECT_LE(mean, max);
  // Three cycles 20 ms apart: at least 40 ms.
  EXPECT_GE(r.seconds, 0.04);
}

TEST_F(KpxhostStation, PollAsJson) {
  const RunResult r =
      onLine({"--json", "poll", "01X0000", "01W0100", "--interval", "0", "--count", "2"});
  EXPECT_EQ(r.status, 1) << r.err;
  const Lines lines = r.outLines();
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], R"({"tag":"01X0000","code":1})");
  const std::regex cycle(
      R"(\{"cycle":([12]),"time":"[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}","tag":"01W0100","value":4660,"code":0,"ms":[0-9]+\.[0-9]{3}\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, cycle)) << lines[1];
  EXPECT_EQ(m[1].str(), "1");
  ASSERT_TRUE(std::regex_match(lines[2], m, cycle)) << lines[2];
  EXPECT_EQ(m[1].str(), "2");
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex(
          R"(\{"summary":\{"cycles":2,"transactions":2,"ok":2,"refused":0,"failed":0,"minMs":[0-9.]+,"meanMs":[0-9.]+,"maxMs":[0-9.]+\}\})")))
      << lines[3];
}

TEST_F(KpxhostStation, CtrlCEndsAPollAfterTheCurrentTransactionWithASummary) {
  RunOptions options;
  options.interruptWhen = [](const std::string& out) {
    return std::count(out.begin(), out.end(), '\n') >= 4;
  };
  const RunResult r = onLine({"poll", "01B0010", "01W0100", "--interval", "30"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  const Lines lines = r.outLines();
  ASSERT_GE(lines.size(), 5u) << r.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], kPollLine)) << lines[i];
  std::smatch s;
  ASSERT_TRUE(std::regex_match(lines.back(), s, kSummary)) << lines.back();
  EXPECT_EQ(s[2].str(), std::to_string(lines.size() - 1));
  EXPECT_EQ(s[2].str(), s[3].str());  // every transaction ok
  EXPECT_TRUE(contains(r.err, "kpxhost: interrupted")) << r.err;
  // The channel was ended and its port closed.
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
}

TEST_F(KpxhostStation, CtrlCDuringAReadFinishesTheTransactionLeavesTheRestAndClosesThePort) {
  setSilent(2);
  RunOptions options;
  options.interruptWhen = [](const std::string& out) { return !out.empty(); };
  const RunResult r = onLine({"read", "02B0000", "02B0001", "02B0002", "02B0003"}, options);
  EXPECT_EQ(r.status, 130);
  // The first read ends on its own (three reset attempts); the signal comes
  // during the second, which still ends normally.
  const Lines lines = r.outLines();
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(contains(line, " error 2 (failed)")) << line;
  EXPECT_TRUE(contains(
      r.err, "kpxhost: interrupted; " + std::to_string(4 - lines.size()) + " tag(s) not done"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
}

}  // namespace
}  // namespace kpxhost_test
