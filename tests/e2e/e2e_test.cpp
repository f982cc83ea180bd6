// End to end: kpxhost, the command-line host, loads the driver and talks to
// plcsim, the station simulator, over a pseudo-terminal. Each test starts its
// own simulator, so memory and forced faults start afresh, and reads what
// went over the line from the simulator's trace.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {
namespace {

using tavro::test::ChildProcess;
using tavro::test::readFile;
using tavro::test::run;
using tavro::test::RunOptions;
using tavro::test::RunResult;
using tavro::test::TempDir;
using Lines = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string hex2(unsigned v) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02X", v & 0xFFu);
  return buffer;
}

// The memory of the simulated stations in every test.
const std::vector<std::string> kPresets = {
    "--set", "01B0000=1,2,3,4", "--set", "01B0010=0xA5",          "--set", "01W0100=0x1234",
    "--set", "02W0010=0x00F0",  "--set", "01W0200=0x0202,0x007F", "--set", "15B7167=0x80"};

// The requests plcsim received, in order: "1 reset", "1 read 41", "2 write 43"
// (station, kind, request index). A frame it refused shows as "ignored ...".
Lines requestsIn(const std::string& trace) {
  static const std::regex request(R"( RX st (\d+) (?:(reset)|idx ([0-9A-F]{2}) (read|write)))");
  Lines out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (!contains(line, " RX ")) continue;
    std::smatch m;
    if (contains(line, "-> ignored") || !std::regex_search(line, m, request)) {
      out.push_back("ignored: " + line);
    } else if (m[2].matched) {
      out.push_back(m[1].str() + " reset");
    } else {
      out.push_back(m[1].str() + " " + m[4].str() + " " + m[3].str());
    }
  }
  return out;
}

// Poll lines without their clock time: "#2 01W0100 4660".
Lines withoutTimes(const Lines& lines) {
  static const std::regex poll(R"(#(\d+) \d{2}:\d{2}:\d{2}\.\d{3} (.*))");
  Lines out;
  for (const std::string& line : lines) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, poll) ? "#" + m[1].str() + " " + m[2].str() : line);
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  // Starts plcsim on a new pseudo-terminal with the presets and these
  // arguments, tracing into the test's directory.
  void startSim(const std::vector<std::string>& args) {
    std::vector<std::string> all = kPresets;
    all.insert(all.end(), {"--trace-file", dir_.path() + "/trace"});
    all.insert(all.end(), args.begin(), args.end());
    sim_ = std::make_unique<ChildProcess>(PLCSIM_PATH, all,
                                          ChildProcess::Options{"", dir_ / "plcsim.err"});
    // Its first line names the terminal: "PTY /dev/pts/N".
    const std::string first = sim_->takeLine(5000);
    slavePath_ = first.rfind("PTY ", 0) == 0 ? first.substr(4) : "";
    ASSERT_FALSE(slavePath_.empty()) << "plcsim did not start: " << first << "\n"
                                     << readFile(dir_ / "plcsim.err");
    ASSERT_LE(portName().size(), 11u) << portName();
  }

  // The slave as the driver's 11-character port field takes it: "pts/N".
  std::string portName() const {
    return slavePath_.rfind("/dev/", 0) == 0 ? slavePath_.substr(5) : slavePath_;
  }

  // kpxhost with this build's driver on the simulator's line.
  RunResult kpx(const std::vector<std::string>& args, const std::string& timeout = "10") {
    return kpxOn(portName(), args, timeout);
  }
  RunResult kpxOn(const std::string& port, const std::vector<std::string>& args,
                  const std::string& timeout = "10") {
    std::vector<std::string> all = {"--driver", TAVRO_LIB_PATH, "--port",
                                    port,       "--timeout",    timeout};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options;
    options.program = KPXHOST_PATH;
    options.cwd = dir_.path();
    options.limitMs = 15000;
    RunResult r = run(all, options);
    EXPECT_FALSE(r.timedOut) << "kpxhost did not end in time; stderr:\n" << r.err;
    return r;
  }

  // Stops plcsim with SIGTERM, checks that it saw no malformed frame, keeps
  // its trace and returns the requests it received.
  Lines stopSim() {
    const std::optional<int> status = sim_->stop();
    const std::string summary = readFile(dir_ / "plcsim.err");
    EXPECT_EQ(status, std::optional<int>(0)) << summary;
    EXPECT_TRUE(contains(summary, " 0 ignored, 0 junk bytes")) << summary;
    trace_ = readFile(dir_.path() + "/trace");
    sim_.reset();
    return requestsIn(trace_);
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sim_;
  std::string slavePath_;
  std::string trace_;
};

// ---- Reads and writes ----------------------------------------------------------

TEST_F(EndToEnd, ReadsBytesWordsBitsAndBlocksAsPreset) {
  startSim({});
  // Bytes 0 to 99 of station 1: 1 2 3 4 at 0, 0xA5 at 10.
  std::string hundred = "01B0000";
  for (int i = 0; i < 100; ++i) hundred += " " + std::to_string(i < 4 ? i + 1 : i == 10 ? 165 : 0);

  struct Case {
    std::vector<std::string> args;
    Lines out;
  };
  const Case cases[] = {
      {{"read", "01B0010", "01W0100", "01W0101", "02W0010", "15B7167"},
       {"01B0010 165", "01W0100 4660", "01W0101 4660", "02W0010 240", "15B7167 128"}},
      {{"read", "01W0100C", "01W0100F", "01W01002", "01W01000", "01B00107", "01B00106", "01B00100",
        "15B71677"},
       {"01W0100C 1", "01W0100F 0", "01W01002 1", "01W01000 0", "01B00107 1", "01B00106 0",
        "01B00100 1", "15B71677 1"}},
      // 0x02 in the data goes stuffed over the line.
      {{"--hex", "read", "01W0200", "02W0010"}, {"01W0200 0x0202", "02W0010 0x00F0"}},
      {{"read-block", "01B0000", "4"}, {"01B0000 1 2 3 4"}},
      {{"read-block", "01B0000", "100"}, {hundred}},
      {{"--hex", "read-block", "01W0200", "2"}, {"01W0200 0x0202 0x007F"}},
      {{"--json", "read-block", "01W0000", "2"},
       {R"({"tag":"01W0000","count":2,"values":[258,772],"code":0})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args[0] == "--hex" || c.args[0] == "--json" ? 2 : 1]);
    const RunResult r = kpx(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.outLines(), c.out) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> ColdStart() port opened")) << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;
    EXPECT_FALSE(contains(r.err, "[32]")) << r.err;
    EXPECT_FALSE(contains(r.err, "ret val")) << r.err;
    // Debug is off without an initialisation file.
    EXPECT_FALSE(contains(r.err, "Message Length")) << r.err;
  }

  // The pseudo-terminal's full path fits the port field too.
  const RunResult full = kpxOn(slavePath_, {"read", "01W0100"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.outLines(), (Lines{"01W0100 4660"})) << full.err;
  stopSim();
}

TEST_F(EndToEnd, EachStationIsResetBeforeItsFirstUseInEveryRun) {
  startSim({});
  const RunResult r = kpx({"read", "01B0010", "02W0010", "01W0100", "02W0010"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"01B0010 165", "02W0010 240", "01W0100 4660", "02W0010 240"}));
  // A new process starts a new channel: station 1 is reset again.
  const RunResult again = kpx({"read", "01B0010"});
  EXPECT_EQ(again.outLines(), (Lines{"01B0010 165"})) << again.err;
  const RunResult warm = kpx({"warmstart", "3"});
  EXPECT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(warm.outLines(), (Lines{"warmstart 3 ok"}));
  EXPECT_TRUE(contains(warm.err, "[8] TAVRO> WarmStart()")) << warm.err;

  // Every reset numbers the channel's requests from 0x41 again.
  EXPECT_EQ(stopSim(), (Lines{"1 reset", "1 read 41", "2 reset", "2 read 41", "1 read 42",
                              "2 read 43", "1 reset", "1 read 41", "3 reset"}));
  EXPECT_TRUE(contains(trace_, "TX st 1 reset-reply C0 | 02 06 10 C0 80 92")) << trace_;
}

TEST_F(EndToEnd, WritesBytesWordsAndBitsAndReadsThemBack) {
  for (const bool ack : {false, true}) {
    SCOPED_TRACE(ack ? "writes acknowledged with 0x06" : "writes answered with a reply frame");
    startSim(ack ? std::vector<std::string>{"--ack-writes"} : std::vector<std::string>{});
    const RunResult w = kpx({"write", "01W0300=0x1234", "01B0400=7", "01B00103=1", "01W0100F=1",
                             "01W01002=0", "02W0010=0x0202"});
    EXPECT_EQ(w.status, 0) << w.err;
    // Values are echoed as given.
    EXPECT_EQ(w.outLines(), (Lines{"01W0300=0x1234 ok", "01B0400=7 ok", "01B00103=1 ok",
                                   "01W0100F=1 ok", "01W01002=0 ok", "02W0010=0x0202 ok"}))
        << w.err;
    EXPECT_FALSE(contains(w.err, "ret val")) << w.err;

    const RunResult back =
        kpx({"--hex", "read", "01W0300", "01B0400", "01B0010", "01W0100", "02W0010", "01W0102"});
    EXPECT_EQ(back.status, 0) << back.err;
    // 0xA5 with bit 3 set; 0x1234 with bit 15 set and bit 2 cleared; the
    // word after the one whose bits were written is untouched.
    EXPECT_EQ(back.outLines(), (Lines{"01W0300 0x1234", "01B0400 0x07", "01B0010 0xAD",
                                      "01W0100 0x9230", "02W0010 0x0202", "01W0102 0x0000"}))
        << back.err;

    // A bit is written by reading its byte or word and writing it back whole.
    EXPECT_EQ(stopSim(), (Lines{"1 reset", "1 write 41", "1 write 42", "1 read 43", "1 write 44",
                                "1 read 45", "1 write 46", "1 read 47", "1 write 48", "2 reset",
                                "2 write 41", "1 reset", "1 read 41", "1 read 42", "1 read 43",
                                "1 read 44", "2 reset", "2 read 41", "1 read 42"}));
    for (const char* written : {"st 1 idx 41 write addr 0x012C (300) count 2 data 12 34 ",
                                "st 1 idx 42 write addr 0x0190 (400) count 1 data 07 ",
                                "st 1 idx 44 write addr 0x000A (10) count 1 data AD ",
                                "st 1 idx 46 write addr 0x0064 (100) count 2 data 92 34 ",
                                "st 1 idx 48 write addr 0x0064 (100) count 2 data 92 30 ",
                                "st 2 idx 41 write addr 0x000A (10) count 2 data 02 02 "})
      EXPECT_TRUE(contains(trace_, written)) << written << "\n" << trace_;
    EXPECT_EQ(contains(trace_, "TX st 1 ack"), ack) << trace_;
  }
}

// ---- Faults of the station -------------------------------------------------------

// Two polls of one word: the first meets the forced fault, the second must
// find the line and the station working again.
TEST_F(EndToEnd, EachFaultOfTheStationEndsInTheDriversCodeAndTheNextPollSucceeds) {
  const Lines retried = {"1 reset", "1 read 41", "1 read 41", "1 read 41", "1 read 42"};
  struct Case {
    std::string name;
    std::vector<std::string> sim;  // plcsim's fault options
    std::string timeout;           // kpxhost --timeout, 10 ms units
    std::string interval;          // ms from the first poll to the second
    std::string first;             // the first poll's result
    int status;                    // kpxhost's exit status
    // Each entry: one of these texts must be on kpxhost's standard error.
    std::vector<Lines> messages;
    Lines requests;  // as plcsim received them; empty: see the index case
    Lines traced;    // texts in plcsim's trace
  };
  const Case cases[] = {
      {"silence",
       {"--force", "silence:3"},
       "10",
       "0",
       "error 2 (failed)",
       2,
       {{"[8] TAVRO> Receive() Nothing replied"},
        {"[8] TAVRO> DoRead() Read reply header error, rc=2"},
        {"[8] TAVRO> SingleRead(), ret val is 2 for gate '01W0100'"}},
       retried,
       {"fault silence"}},
      {"short",
       {"--force", "short:3", "--seed", "7"},
       "10",
       "0",
       "error 2 (failed)",
       2,
       {{"[8] TAVRO> Receive() Different reply length",
         "[8] TAVRO> DoRead() Read reply data error"},
        {"[8] TAVRO> SingleRead(), ret val is 2 for gate '01W0100'"}},
       retried,
       {"fault short"}},
      // The seed makes the three garbles flip a bit of the marker, of the
      // first data byte and of the checksum: the header check catches the
      // first, the reply checksum the other two.
      {"garble",
       {"--force", "garble:3", "--seed", "60"},
       "10",
       "0",
       "error 1 (refused)",
       1,
       {{"[8] TAVRO> CheckReply() 02 10 00"},
        {"[8] TAVRO> CheckReply() Checksum E6h, expected E7h"},
        {"[8] TAVRO> CheckReply() Checksum EEh, expected E6h"},
        {"[8] TAVRO> SingleRead(), ret val is 1 for gate '01W0100'"}},
       retried,
       {"fault garble (byte 4 80->00, bit 7)", "fault garble (byte 5 12->92, bit 7)",
        "fault garble (byte 7 E6->EE, bit 3)"}},
      {"stx",
       {"--force", "stx:3"},
       "10",
       "0",
       "error 1 (refused)",
       1,
       {{"[8] TAVRO> CheckReply() 03 10 80"},
        {"[8] TAVRO> DoRead() Check reply header error, rc=1"},
        {"[8] TAVRO> SingleRead(), ret val is 1 for gate '01W0100'"}},
       retried,
       {"fault stx"}},
      {"marker",
       {"--force", "marker:3"},
       "10",
       "0",
       "error 1 (refused)",
       1,
       {{"[8] TAVRO> CheckReply() 02 10 00"},
        {"[8] TAVRO> DoRead() Check reply header error, rc=1"},
        {"[8] TAVRO> SingleRead(), ret val is 1 for gate '01W0100'"}},
       retried,
       {"fault marker"}},
      // Another valid index is adopted and the reply's data is taken.
      {"index",
       {"--force", "index:1", "--seed", "3"},
       "10",
       "0",
       "4660",
       0,
       {{"[8] TAVRO> CheckReply() Index differend ("}},
       {},
       {"fault index"}},
      // 0xC1: the station lost its link state; it is reset before the next poll.
      {"plc-error 0xC1",
       {"--force", "plc-error:1", "--plc-error-code", "0xC1"},
       "10",
       "0",
       "error 1 (refused)",
       1,
       {{"[8] TAVRO> CheckReply() PLC send error 193"},
        {"[8] TAVRO> SingleRead(), ret val is 1 for gate '01W0100'"}},
       {"1 reset", "1 read 41", "1 reset", "1 read 41"},
       {"plc-error C1"}},
      // Any other PLC error ends the read at once, without a retry or a reset.
      {"plc-error 0xC5",
       {"--force", "plc-error:1", "--plc-error-code", "0xC5"},
       "10",
       "0",
       "error 1 (refused)",
       1,
       {{"[8] TAVRO> CheckReply() PLC send error 197"},
        {"[8] TAVRO> SingleRead(), ret val is 1 for gate '01W0100'"}},
       {"1 reset", "1 read 41", "1 read 42"},
       {"plc-error C5"}},
      {"stuffing",
       {"--force", "stuffing:3"},
       "10",
       "0",
       "error 2 (failed)",
       2,
       {{"[8] TAVRO> Receive() STX warning no 00"},
        {"[8] TAVRO> DoRead() Read reply data error, rc=1"},
        {"[8] TAVRO> SingleRead(), ret val is 2 for gate '01W0100'"}},
       retried,
       {"fault stuffing"}},
      // 120 ms before each byte against a 50 ms timeout: nothing in time; the
      // late bytes are gone from the line before the next poll.
      {"delay beyond the timeout",
       {"--force", "delay:1", "--byte-delay", "120"},
       "5",
       "1500",
       "error 2 (failed)",
       2,
       {{"[8] TAVRO> Receive() Nothing replied", "[8] TAVRO> Receive() Different reply length"},
        {"[8] TAVRO> SingleRead(), ret val is 2 for gate '01W0100'"}},
       retried,
       {"fault delay"}},
      {"delay within the timeout",
       {"--force", "delay:1", "--byte-delay", "5"},
       "10",
       "0",
       "4660",
       0,
       {},
       {"1 reset", "1 read 41", "1 read 42"},
       {"fault delay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(c.sim);
    if (HasFatalFailure()) return;
    const RunResult r =
        kpx({"poll", "01W0100", "--count", "2", "--interval", c.interval}, c.timeout);
    EXPECT_EQ(r.status, c.status) << r.err;
    const Lines lines = withoutTimes(r.outLines());
    ASSERT_GE(lines.size(), 3u) << r.out << r.err;
    EXPECT_EQ(lines[0], "#1 01W0100 " + c.first) << r.err;
    EXPECT_EQ(lines[1], "#2 01W0100 4660") << r.err;
    const int failures = c.first == "4660" ? 0 : 1;
    // The retries, told from the driver's messages, are the attempts the
    // station saw beyond the first.
    const int retries = c.requests == retried ? 2 : 0;
    EXPECT_TRUE(contains(lines[2], "summary: cycles 2, transactions 2, ok " +
                                       std::to_string(2 - failures) + ", refused " +
                                       std::to_string(failures && c.status == 1) + ", failed " +
                                       std::to_string(failures && c.status == 2) +
                                       ", skipped 0, retries " + std::to_string(retries) + ", "))
        << lines[2];
    for (const Lines& anyOf : c.messages) {
      bool found = false;
      for (const std::string& m : anyOf) found = found || contains(r.err, m);
      EXPECT_TRUE(found) << "none of '" << anyOf.front() << "'... in\n" << r.err;
    }
    if (failures == 0) {
      EXPECT_FALSE(contains(r.err, "ret val")) << r.err;
    }
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> EndKpx() exited, 0")) << r.err;

    const Lines requests = stopSim();
    if (c.name == "index") {
      // The next request follows the adopted index: 0x7F is followed by 0x40.
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          r.err, m, std::regex(R"(CheckReply\(\) Index differend \(([0-9A-F]{2})h != 41h, 1\))")))
          << r.err;
      const auto adopted = static_cast<unsigned>(std::stoul(m[1].str(), nullptr, 16));
      EXPECT_EQ(requests, (Lines{"1 reset", "1 read 41",
                                 "1 read " + hex2(adopted == 0x7F ? 0x40 : adopted + 1)}));
    } else {
      EXPECT_EQ(requests, c.requests) << trace_;
    }
    for (const std::string& t : c.traced) EXPECT_TRUE(contains(trace_, t)) << t << "\n" << trace_;
  }
}

// A write meets the same faults; the next write of the same run goes through.
TEST_F(EndToEnd, WritesRecoverFromTheStationsFaults) {
  struct Case {
    std::string name;
    std::vector<std::string> sim;
    Lines out;
    int status;
    Lines messages;
    Lines requests;
    std::string backFirst;  // 01W0300 read back afterwards
  };
  const Case cases[] = {
      {"plc-error 0xC1",
       {"--force", "plc-error:1", "--plc-error-code", "0xC1"},
       {"01W0300=0x4321 error 1 (refused)", "01W0302=0x0055 ok"},
       1,
       {"[8] TAVRO> CheckReply() PLC send error 193",
        "[8] TAVRO> SingleWrite() , ret val is 1 for gate '01W0300'"},
       {"1 reset", "1 write 41", "1 reset", "1 write 41"},
       "0x0000"},
      // Each attempt waits for the acknowledgement byte, then for a header.
      {"silence",
       {"--force", "silence:3"},
       {"01W0300=0x4321 error 2 (failed)", "01W0302=0x0055 ok"},
       2,
       {"[8] TAVRO> Receive() Nothing replied", "[8] TAVRO> DoWrite() Read reply error",
        "[8] TAVRO> DoWrite() Retry 1, TLen 12", "[8] TAVRO> DoWrite() Retry 2, TLen 12",
        "[8] TAVRO> SingleWrite() , ret val is 2 for gate '01W0300'"},
       {"1 reset", "1 write 41", "1 write 41", "1 write 41", "1 write 42"},
       "0x0000"},
      // The station did write; only its replies were bad.
      {"stx",
       {"--force", "stx:3"},
       {"01W0300=0x4321 error 1 (refused)", "01W0302=0x0055 ok"},
       1,
       {"[8] TAVRO> CheckReply() 03 10 80", "[8] TAVRO> DoWrite() Check header error",
        "[8] TAVRO> SingleWrite() , ret val is 1 for gate '01W0300'"},
       {"1 reset", "1 write 41", "1 write 41", "1 write 41", "1 write 42"},
       "0x4321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(c.sim);
    if (HasFatalFailure()) return;
    const RunResult w = kpx({"write", "01W0300=0x4321", "01W0302=0x0055"});
    EXPECT_EQ(w.status, c.status) << w.err;
    EXPECT_EQ(w.outLines(), c.out) << w.err;
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(w.err, m)) << m << "\n" << w.err;
    const RunResult back = kpx({"--hex", "read", "01W0300", "01W0302"});
    EXPECT_EQ(back.outLines(), (Lines{"01W0300 " + c.backFirst, "01W0302 0x0055"})) << back.err;
    Lines requests = stopSim();
    // Drop the read-back: its own reset and two reads.
    ASSERT_GE(requests.size(), 3u);
    requests.resize(requests.size() - 3);
    EXPECT_EQ(requests, c.requests) << trace_;
  }
}

// ---- Values that must never be wrong ------------------------------------------------

// A poll's values per tag, and its count of result lines (values and
// failures).
struct PollResults {
  std::map<std::string, std::vector<std::string>> values;
  int lines = 0;
};

PollResults pollResults(const Lines& out) {
  static const std::regex value(R"(#\d+ (\S+) (\d+))");
  static const std::regex failure(R"(#\d+ \S+ error [12] \((?:refused|failed)\))");
  PollResults r;
  for (const std::string& line : withoutTimes(out)) {
    std::smatch m;
    if (std::regex_match(line, m, value)) {
      r.values[m[1].str()].push_back(m[2].str());
    } else if (!std::regex_match(line, failure)) {
      continue;
    }
    ++r.lines;
  }
  return r;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::vector<std::string> kLateStation = {"--set", "01W0100=0x1111", "--set",
                                               "01W0200=0x2222", "--set", "01W0300=0x3333"};

// A station that answers after the reply timeout: its answer to one request
// arrives while the driver waits for the next one's. A read may fail; a
// value reported is its own tag's, never the one of the tag before it.
TEST_F(EndToEnd, ALateStationsAnswerIsNeverTakenForTheNextTag) {
  const std::map<std::string, std::string> want = {
      {"01W0100", "4369"}, {"01W0200", "8738"}, {"01W0300", "13107"}};
  struct Case {
    std::string name;
    std::vector<std::string> sim;
    std::string timeout;
  };
  const Case cases[] = {
      {"150 ms to answer, 100 ms timeout", {"--turnaround", "150"}, "10"},
      // The answer comes during the attempt after next, or later still.
      {"130 ms to answer, 50 ms timeout", {"--turnaround", "130"}, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sim = kLateStation;
    sim.insert(sim.end(), c.sim.begin(), c.sim.end());
    startSim(sim);
    if (HasFatalFailure()) return;
    const RunResult r = kpx(
        {"poll", "01W0100", "01W0200", "01W0300", "--count", "4", "--interval", "0"}, c.timeout);
    const PollResults polled = pollResults(r.outLines());
    EXPECT_EQ(polled.lines, 12) << r.out << r.err;
    for (const auto& [tag, values] : polled.values) {
      for (const std::string& v : values)
        EXPECT_EQ(v, want.at(tag)) << tag << ": another tag's value\n" << r.out << r.err;
    }
    // The driver reads on past a late answer for the real one.
    EXPECT_FALSE(polled.values.empty()) << "nothing read at all\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "[8] TAVRO> CheckReply() Late reply (")) << r.err;
    stopSim();
  }
}

// A bit is written by reading its word and writing the word back: a late
// answer taken for the read would write another word's bits. Each word
// must differ from its preset in the bits written and nowhere else, and a
// bit whose last write was reported done must hold that value.
TEST_F(EndToEnd, BitWritesOnALateStationChangeOnlyTheirBits) {
  struct BitWrite {
    std::string word;
    int bit;
    int value;
  };
  const BitWrite writes[] = {
      {"01W0100", 15, 1}, {"01W0200", 0, 1}, {"01W0300", 4, 0}, {"01W0100", 15, 0}};
  const std::map<std::string, unsigned> preset = {
      {"01W0100", 0x1111}, {"01W0200", 0x2222}, {"01W0300", 0x3333}};
  std::vector<std::string> args = {"write"};
  for (const BitWrite& w : writes) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%s%X=%d", w.word.c_str(), w.bit, w.value);
    args.emplace_back(tag);
  }

  for (const bool ack : {false, true}) {
    SCOPED_TRACE(ack ? "writes acknowledged with 0x06" : "writes answered with a reply frame");
    std::vector<std::string> sim = kLateStation;
    // Answers come two or three attempts late.
    sim.insert(sim.end(), {"--turnaround", "130"});
    if (ack) sim.emplace_back("--ack-writes");
    startSim(sim);
    if (HasFatalFailure()) return;
    const RunResult w = kpx(args, "5");
    const Lines done = w.outLines();
    ASSERT_EQ(done.size(), std::size(writes)) << w.out << w.err;

    // The station's last late answer is on its way for 130 ms: let it pass
    // before a read with a timeout well above the station's time.
    poll(nullptr, 0, 300);
    const RunResult back = kpx({"--hex", "read", "01W0100", "01W0200", "01W0300"}, "50");
    EXPECT_EQ(back.status, 0) << back.err;
    const Lines words = back.outLines();
    ASSERT_EQ(words.size(), 3u) << back.out << back.err;
    for (const std::string& line : words) {
      const std::string word = line.substr(0, 7);
      const unsigned now = static_cast<unsigned>(std::stoul(line.substr(8), nullptr, 16));
      unsigned written = 0;  // bits that may have changed
      unsigned known = 0;    // bits whose last write was reported done
      unsigned knownValue = 0;
      for (std::size_t i = 0; i < std::size(writes); ++i) {
        if (writes[i].word != word) continue;
        const unsigned mask = 1u << writes[i].bit;
        written |= mask;
        known &= ~mask;
        if (contains(done[i], " ok")) {
          known |= mask;
          knownValue = writes[i].value ? knownValue | mask : knownValue & ~mask;
        }
      }
      EXPECT_EQ(now & ~written, preset.at(word) & ~written)
          << word << " = " << hex2(now >> 8) << hex2(now) << ": bits changed that were not written\n"
          << w.out << w.err;
      EXPECT_EQ(now & known, knownValue & known)
          << word << ": a bit write reported done did not land\n" << w.out << w.err;
    }
    stopSim();
  }
}

// Line noise flips bits anywhere in a reply; the reply's checksum catches
// what the header checks do not. 02W0010 holds a 0x00 data byte and 01W0200
// two stuffed 0x02.
TEST_F(EndToEnd, GarbledRepliesNeverYieldAWrongValue) {
  const std::map<std::string, std::string> want = {
      {"01B0010", "165"}, {"01W0100", "4660"}, {"02W0010", "240"}, {"01W0200", "514"},
      {"01W0202", "127"}};
  startSim({"--fault", "garble=0.3", "--seed", "11"});
  const RunResult r = kpx({"poll", "01B0010", "01W0100", "02W0010", "01W0200", "01W0202",
                           "--count", "6", "--interval", "0"});
  const PollResults polled = pollResults(r.outLines());
  EXPECT_EQ(polled.lines, 30) << r.out << r.err;
  int good = 0;
  for (const auto& [tag, values] : polled.values) {
    for (const std::string& v : values) EXPECT_EQ(v, want.at(tag)) << tag << "\n" << r.out << r.err;
    good += static_cast<int>(values.size());
  }
  EXPECT_GE(good, 25) << r.out << r.err;  // a retry mostly gets a clean reply
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> CheckReply() Checksum ")) << r.err;
  stopSim();
  EXPECT_GE(occurrences(trace_, "fault garble"), 5) << trace_;
}

// A station that leaves its reply checksum 0. Without an initialisation
// file (CHECKSUM = AUTO) the driver stops verifying a station after three
// wrong checksums and no good one: at most each station's first read fails,
// and it says so once per station. CHECKSUM = OFF never verifies; ON always
// does, and every read fails.
TEST_F(EndToEnd, AStationThatLeavesItsReplyChecksumZero) {
  const std::map<std::string, std::string> want = {
      {"01W0100", "4660"}, {"01B0010", "165"}, {"02W0010", "240"}};
  const auto notVerified = [](int station) {
    return "[32] TAVRO> CheckReply() Station " + std::to_string(station) +
           " fills no reply checksum: not verified (CHECKSUM = OFF in the initialisation file "
           "turns the check off)";
  };
  struct Case {
    std::string name;
    std::string initFile;  // TAVRO.INT, none when empty
    int maxFailuresPerStation;
    bool given;  // the driver gives up verifying
  };
  const Case cases[] = {
      {"CHECKSUM = AUTO by default", "", 1, true},
      {"CHECKSUM = AUTO", "CHECKSUM = AUTO\n", 1, true},
      {"CHECKSUM = OFF", "CHECKSUM = OFF\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir_.path() + "/TAVRO.INT").c_str());
    if (!c.initFile.empty()) dir_.write("TAVRO.INT", c.initFile);
    startSim({"--reply-checksum", "zero"});
    if (HasFatalFailure()) return;
    const RunResult r =
        kpx({"poll", "01W0100", "01B0010", "02W0010", "--count", "3", "--interval", "0"});
    const Lines lines = withoutTimes(r.outLines());
    ASSERT_GE(lines.size(), 9u) << r.out << r.err;
    std::map<int, int> failed;  // per station
    for (std::size_t i = 0; i < 9; ++i) {
      const std::string tag = lines[i].substr(lines[i].find(' ') + 1, 7);
      const std::string result = lines[i].substr(lines[i].find(' ') + 9);
      if (result.rfind("error", 0) == 0) {
        ++failed[std::stoi(tag.substr(0, 2))];
        // Only a station's first read may fail.
        EXPECT_TRUE(i == 0 || (tag == "02W0010" && i == 2)) << lines[i] << "\n" << r.err;
      } else {
        EXPECT_EQ(result, want.at(tag)) << lines[i];
      }
    }
    for (const auto& [station, n] : failed)
      EXPECT_LE(n, c.maxFailuresPerStation) << "station " << station << "\n" << r.out << r.err;
    for (int station : {1, 2})
      EXPECT_EQ(occurrences(r.err, notVerified(station)), c.given ? 1 : 0) << r.err;
    stopSim();
  }

  // CHECKSUM = ON: the check stays, and a station that does not fill the
  // checksum cannot be read.
  dir_.write("TAVRO.INT", "CHECKSUM = ON\n");
  startSim({"--reply-checksum", "zero"});
  const RunResult r = kpx({"read", "01W0100", "01B0010"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"01W0100 error 1 (refused)", "01B0010 error 1 (refused)"}))
      << r.err;
  EXPECT_TRUE(contains(r.err, "[8] TAVRO> CheckReply() Checksum 00h, expected ")) << r.err;
  EXPECT_FALSE(contains(r.err, "fills no reply checksum")) << r.err;
  stopSim();
}

// ---- The port ------------------------------------------------------------------------

// kpxhost killed while it holds the port (no chance to close it): the next
// one opens the port and reads.
TEST_F(EndToEnd, APortWhoseHolderDiedOpensAgain) {
  startSim({});
  RunOptions options;
  options.program = KPXHOST_PATH;
  options.cwd = dir_.path();
  options.limitMs = 10000;
  options.interruptWhen = [](const std::string& out) { return contains(out, "#2 "); };
  options.interruptSignal = SIGKILL;
  const RunResult killed = run(
      {"--driver", TAVRO_LIB_PATH, "--port", portName(), "--timeout", "10", "poll",
       "01W0100", "--interval", "20", "--count", "1000"},
      options);
  EXPECT_FALSE(killed.timedOut);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  EXPECT_FALSE(contains(killed.err, "EndKpx")) << killed.err;

  const RunResult r = kpx({"read", "01W0100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"01W0100 4660"})) << r.err;
  EXPECT_FALSE(contains(r.err, "[32]")) << r.err;
  stopSim();
}

// ---- The initialisation file -------------------------------------------------------

// Seconds since midnight of a trace line's time stamp "HH:MM:SS.uuuuuu".
std::optional<double> traceTime(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

TEST_F(EndToEnd, TheDevicesInitialisationFileSetsDebugRs485AndTheGap) {
  dir_.write("TAVRO03.INT", "; two-wire line to station 1\n\nDEBUG = ON\nRS485\nIFG = 20\n");
  startSim({});
  const RunResult r = kpx({"--device", "3", "read", "01W0200", "01B0010", "01W0100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"01W0200 514", "01B0010 165", "01W0100 4660"})) << r.err;
  for (const char* m :
       {"[32] TAVRO> ReadInitFile() DebugFlag = 1", "[32] TAVRO> ReadInitFile() RS485 enabled",
        "[8] TAVRO> ReadInitFile() IFG = 20",
        // 02 00 02 00 and the checksum on the line: three bytes unstuffed.
        "[8] TAVRO> Receive() Message Length 5 becomes 3"})
    EXPECT_TRUE(contains(r.err, m)) << m << "\n" << r.err;
  EXPECT_FALSE(contains(r.err, "RTS switching not enabled")) << r.err;
  EXPECT_FALSE(contains(r.err, "no initfile found")) << r.err;
  EXPECT_FALSE(contains(r.err, "IFG failed")) << r.err;

  // The gap: no request follows the reply before it within 20 ms.
  stopSim();
  std::istringstream in(trace_);
  std::optional<double> lastReply;
  int gaps = 0;
  for (std::string line; std::getline(in, line);) {
    const std::optional<double> t = traceTime(line);
    ASSERT_TRUE(t.has_value()) << line;
    if (contains(line, " TX ")) lastReply = t;
    if (contains(line, " RX ") && lastReply) {
      double gap = *t - *lastReply;
      if (gap < 0) gap += 86400;  // past midnight
      EXPECT_GE(gap, 0.020) << line;
      ++gaps;
    }
  }
  EXPECT_EQ(gaps, 3);  // after the reset and the first two reads
}

// ---- The commissioning tools ------------------------------------------------------

// Lines of a child's standard output as they come, until one matches or
// the time is up; every line seen is kept in `seen`.
bool waitForLine(ChildProcess& child, const std::regex& wanted, int limitMs, Lines& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const std::string line = child.takeLine(static_cast<int>(std::max<long long>(left, 1)));
    if (line.empty()) continue;
    seen.push_back(line);
    if (std::regex_search(line, wanted)) return true;
  }
  return false;
}

// plcsim killed while a poll runs on its --link, then started again on the
// same link (on another pseudo-terminal): the poll closes the lost port,
// opens it again once the link leads to a terminal, and goes on.
TEST_F(EndToEnd, APollComesBackWhenTheSimulatorIsKilledAndStartedAgainOnItsLink) {
  const std::string link = dir_ / "plc";
  auto simulator = [&](const char* err) {
    std::vector<std::string> args = kPresets;
    args.insert(args.end(), {"--link", link});
    auto sim = std::make_unique<ChildProcess>(PLCSIM_PATH, args,
                                              ChildProcess::Options{"", dir_ / err});
    EXPECT_EQ(sim->takeLine(5000).rfind("PTY ", 0), 0u) << readFile(dir_ / err);
    return sim;
  };
  auto first = simulator("first.err");
  ChildProcess poll(KPXHOST_PATH,
                    {"--driver", TAVRO_LIB_PATH, "--port", link, "-t", "5", "poll", "01W0100",
                     "--interval", "50"},
                    {dir_.path(), dir_ / "poll.err"});
  Lines seen;
  ASSERT_TRUE(waitForLine(poll, std::regex(R"(^#3 .* 01W0100 4660$)"), 5000, seen)) << readFile(dir_ / "poll.err");
  first->signal(SIGKILL);
  first->wait(2000);
  ASSERT_TRUE(waitForLine(poll, std::regex(R"(01W0100 (error 2|skipped))"), 5000, seen))
      << readFile(dir_ / "poll.err");
  auto second = simulator("second.err");
  const bool back = waitForLine(poll, std::regex(R"(01W0100 4660$)"), 10000, seen);
  const std::optional<int> status = poll.stop(SIGTERM, 3000);
  const std::string err = readFile(dir_ / "poll.err");
  ASSERT_TRUE(back) << "no value after the simulator came back\n" << poll.out() << err;
  EXPECT_EQ(status, std::optional<int>(2)) << err;
  EXPECT_TRUE(contains(err, "kpxhost: the port " + link + " failed (")) << err;
  EXPECT_TRUE(contains(err, "kpxhost: the port " + link + " is open again (as pts/")) << err;
  EXPECT_TRUE(contains(poll.out(), "summary: cycles ")) << poll.out();
  second->stop();
}

// What kpxhost traces is what plcsim saw and sent, byte for byte, and
// kpxhost describes each request as plcsim does.
TEST_F(EndToEnd, TheTraceOfKpxhostShowsTheFramesPlcsimSaw) {
  startSim({"--ack-writes"});
  const RunResult r = kpx({"--trace", "--quiet", "read", "01W0200", "01B0010", "01W0100F",
                           "02W0010"});
  EXPECT_EQ(r.status, 0) << r.err;
  const RunResult w = kpx({"--trace", "--quiet", "write", "01W0300=0x0202", "01B00101=0"});
  EXPECT_EQ(w.status, 0) << w.err;
  stopSim();

  // "HH:MM:SS.uuuuuu DIR meaning | bytes" on both sides.
  const std::regex frame(R"(\d{2}:\d{2}:\d{2}\.\d{6} (TX|RX) (.*) \| ([0-9A-F ]+))");
  struct Frames {
    Lines requests;  // meaning | bytes
    Lines replies;   // bytes
  };
  auto framesOf = [&](const std::string& text, const std::string& requestDirection) {
    Frames f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, frame)) continue;
      if (m[1].str() == requestDirection)
        f.requests.push_back(m[2].str() + " | " + m[3].str());
      else
        f.replies.push_back(m[3].str());
    }
    return f;
  };
  const Frames host = framesOf(r.err + w.err, "TX");
  const Frames station = framesOf(trace_, "RX");
  EXPECT_EQ(host.requests, station.requests);
  EXPECT_EQ(host.replies, station.replies);
  // Each run resets station 1 first; the bit write reads its byte first.
  EXPECT_EQ(host.requests.size(), 10u);
  EXPECT_TRUE(contains(r.err + w.err, " RX st 1 ack | 06")) << w.err;
}

TEST_F(EndToEnd, ScanFindsTheStationsThePlcsimServes) {
  startSim({"--stations", "1,2,15"});
  const RunResult r = kpx({"--json", "scan", "-a", "2-4"}, "5");
  EXPECT_EQ(r.status, 0) << r.err;
  const Lines lines = r.outLines();
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (int s = 2; s <= 4; ++s) {
    const std::string& line = lines[static_cast<std::size_t>(s - 2)];
    const std::string start =
        "{\"station\":" + std::to_string(s) + ",\"answers\":" + (s == 2 ? "true" : "false");
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
  }
  // Each station asked with a reset, a silent one three times (plcsim
  // counts those to stations it does not serve as ignored).
  sim_->stop();
  Lines resets;
  const std::string trace = readFile(dir_.path() + "/trace");
  const std::regex reset(R"( RX st (\d+) reset )");
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), reset); it != std::sregex_iterator(); ++it)
    resets.push_back((*it)[1].str());
  EXPECT_EQ(resets, (Lines{"2", "3", "3", "3", "4", "4", "4"})) << trace;
}

}  // namespace
}  // namespace e2e
