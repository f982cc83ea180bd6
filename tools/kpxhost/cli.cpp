// kpxhost's command line (CLI11): options, commands and every check that
// can be made before the driver is loaded or a port opened.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "options.h"
#include "tools/hostlib/port.h"

#ifndef KPXHOST_VERSION
#define KPXHOST_VERSION "unknown"
#endif

namespace kpxhost {
namespace {

// parseCommandLine returns this when the command line is good and the run should go on; main
// returns any value of zero or more at once as the exit status.
constexpr int kGoOn = -1;
// Every usage error found here returns this value, matching the 64 listed in the footer's exit
// statuses.
constexpr int kExitUsage = 64;

constexpr const char* kFooter =
    "Tags: SSTAAAA[b]: station 01-15, memory B (bytes) or W (words), byte address 0000-7167, "
    "optional bit 0-7 (B) or 0-F (W). Examples: 01B0010, 03W0100, 03W0100F. A word tag may carry "
    "a type: 03W0100:i16, and :u16, :u32, :i32, :f32 (32-bit types take two words, the first "
    "the high half unless --word-order lh).\n\n"
    "Tag file (--tags): one NAME,TAG a line, e.g. 'level,03W0100:f32'; '#' begins a comment. "
    "Commands then take the names, and show them.\n\n"
    "Exit status: 0 all done (scan: a station answers), 1 something refused, 2 something failed "
    "or the port or driver could not be used (scan: no station answers), 64 bad usage, 128+n "
    "a read or write ended by signal n (130: Ctrl-C) before all its tags were done.";

// Prints the message and a help hint to standard error and returns the usage status, so each check
// can end with a single return usageError(...).
int usageError(const std::string& message) {
  std::fprintf(stderr, "kpxhost: %s\nTry 'kpxhost --help' for more information.\n",
               message.c_str());
  return kExitUsage;
}

// Lowers letters one byte at a time; the cast to unsigned char keeps bytes above 0x7F from
// reaching tolower as negative values. This lets --parity, --word-order and --log accept any case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A numeric option: decimal or 0x hexadecimal, within [min, max].
bool numberOption(const std::string& name, const std::string& text, std::uint64_t min,
                  std::uint64_t max, std::uint64_t& value, std::string& error) {
  // parseNumber enforces the upper bound; the lower bound is checked here. For example, "0" with
  // min 1 fails with the same message as a number above max.
  if (!parseNumber(text, max, value) || value < min) {
    error = name + " " + text + ": expected a number from " + std::to_string(min) + " to " +
            std::to_string(max);
    return false;
  }
  return true;
}

// "1-15", "1,2,5", "1-3,7": stations 1 to 15, in the order given, each once.
bool parseStations(const std::string& text, std::vector<int>& out, std::string& error) {
  // The error text is set before parsing, so every early false return already carries it. out is
  // cleared first so that earlier content never mixes in.
  out.clear();
  error = "--stations " + text + ": expected stations 1 to 15 such as 1-15 or 1,2,5";
  std::size_t at = 0;
  // The <= makes the part after the last comma (or the whole text when there is none) get parsed.
  // When no comma remains, comma becomes text.size(), and at then moves past the end, which ends
  // the loop.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    // With no dash, substr(0, npos) is the whole part and last stays equal to first, so "7" is the
    // single station 7.
    const std::size_t dash = part.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!parseNumber(part.substr(0, dash), 15, first) || first < 1) return false;
    last = first;
    // A range must run upward: "5-2" is refused, while "2-2" gives station 2.
    if (dash != std::string::npos && (!parseNumber(part.substr(dash + 1), 15, last) || last < first))
      return false;
    // The find keeps each station once, in the order first met: "3,1-4" gives 3, 1, 2, 4.
    for (auto s = static_cast<int>(first); s <= static_cast<int>(last); ++s)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    at = comma + 1;
  }
  return !out.empty();
}

}  // namespace

// Fills o from argv and checks every value. It returns kGoOn to go on, 0 after --help or
// --version, or 64 after printing a usage error. Values are held as strings during parsing and
// converted afterwards, so each gets its own range and message.
int parseCommandLine(int argc, char** argv, Options& o) {
  CLI::App app{
      "kpxhost loads the TAVRO station-link driver as a SCADA host does and reads, writes and "
      "polls the tags of PLC stations 1 to 15, finds the stations that answer, and shows the "
      "driver's messages and the frames on the line.",
      "kpxhost"};
  app.footer(kFooter);
  // fallthrough lets options of the main app also be given after the command name, e.g. "kpxhost
  // read 01B0010 --port ttyUSB0".
  app.fallthrough();
  // Exactly one command must be given; the front() call on get_subcommands below relies on this.
  app.require_subcommand(1, 1);
  app.set_version_flag("-V,--version", "kpxhost " KPXHOST_VERSION, "Show the version and exit");
  app.set_help_all_flag("--help-all", "Show the help of every command and exit");

  // An option given twice takes its last value, as with getopt.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // These stay empty when their option is absent, which leaves the defaults in o untouched; a
  // given value is range-checked below with a message that names its option.
  std::string port, baud, dataBits, parity, stopBits, timeout, device, tagsFile, wordOrder, ifg,
      log;
  bool debug = false, trace = false, rs485 = false;
  app.add_option("-p,--port", port,
                 "Serial port: COM3, ttyUSB0, /dev/ttyUSB0, pts/5, a link such as "
                 "/dev/serial/by-id/... (followed to its device, again on every reopen), NUL (the "
                 "null device). On Windows COM10 and up go to the driver as \\\\.\\COM10.")
      ->type_name("NAME");
  app.add_option("-b,--baud", baud, "Baud rate, at most 65535 (9600)")->type_name("N");
  app.add_option("-d,--data-bits", dataBits, "Data bits, 5 to 8 (8)")->type_name("N");
  app.add_option("-P,--parity", parity, "Parity: none, odd, even, mark, space or N, O, E, M, S (none)")
      ->type_name("P");
  app.add_option("-s,--stop-bits", stopBits, "Stop bits: 1, 1.5 or 2 (1)")->type_name("S");
  app.add_option("-t,--timeout", timeout, "Reply timeout in units of 10 ms (100: one second)")
      ->type_name("N");
  app.add_option("--device", device,
                 "Device number: selects the initialisation file TAVRO<n>.INT in the current "
                 "directory (0)")
      ->type_name("N");
  app.add_option("-T,--tags", tagsFile, "Tag file: NAME,TAG lines; commands then take the names")
      ->type_name("FILE");
  app.add_option("--word-order", wordOrder,
                 "Order of the two words of a 32-bit tag: hl (the first word is the high half) "
                 "or lh (hl)")
      ->type_name("hl|lh");
  app.add_flag("--trace", trace,
               "Show every frame sent and received, decoded, with its direction and time");
  app.add_flag("--debug", debug, "The driver's DEBUG messages (DEBUG = ON)");
  app.add_flag("-R,--rs485", rs485, "Declare an RS485 line (RS485)");
  app.add_option("--ifg", ifg, "Inter-frame gap before every request, in ms (IFG = MS)")
      ->type_name("MS");
  app.add_option("--init", o.init.file,
                 "Initialisation file to start from instead of the one in the current directory; "
                 "with it, and with --trace, --debug, --rs485 or --ifg, the driver reads a "
                 "private copy, and the current directory is left alone")
      ->type_name("FILE");
  app.add_flag("-j,--json", o.json, "Results as one JSON object a line");
  app.add_flag("-x,--hex", o.hex, "Values in hexadecimal");
  app.add_flag("-q,--quiet", o.quiet, "Hide the driver's information messages (class 8)");
  app.add_option("--log", log,
                 "How the driver's messages are written: plain ([8] text), time (time, info or "
                 "alarm, tag, text), json, or auto: time on a terminal, else plain (auto)")
      ->type_name("FORMAT");
  app.add_option("--driver", o.driver,
                 "Path of the driver library (default: $KPXHOST_DRIVER, then beside kpxhost, then "
                 "../lib)")
      ->type_name("PATH");

  app.add_subcommand("info", "Show the driver's information (needs no port)");
  std::vector<std::string> readRefs;
  CLI::App* read =
      app.add_subcommand("read", "Read single values; a tag with a bit number reads one bit");
  read->add_option("TAG", readRefs, "Tags or names")->required()->type_name("");
  std::string blockRef, blockCount;
  CLI::App* readBlock =
      app.add_subcommand("read-block", "Read COUNT bytes (B) or words (W) from TAG on");
  readBlock->add_option("TAG", blockRef, "First tag of the block")->required()->type_name("");
  readBlock->add_option("COUNT", blockCount, "Number of bytes or words")->required()->type_name("");
  std::vector<std::string> assignments;
  CLI::App* write = app.add_subcommand("write", "Write bytes, words, single bits or typed values");
  write->add_option("TAG=VALUE", assignments,
                    "Values in decimal, 0x hexadecimal (raw bits) or, for :f32, any number")
      ->required()
      ->type_name("");
  std::vector<std::string> pollRefs;
  std::string interval, count;
  CLI::App* poll = app.add_subcommand(
      "poll", "Read the tags every interval until --count cycles or a signal; then a summary");
  poll->add_option("TAG", pollRefs, "Tags or names")->required()->type_name("");
  poll->add_option("-l,--interval", interval,
                   "Milliseconds from the start of one cycle to the next (1000)")
      ->type_name("MS");
  poll->add_option("-c,--count", count, "Number of cycles; 0 or absent: until a signal")
      ->type_name("N");
  poll->add_flag("--on-change", o.onChange, "Show a tag only when its value or result changed");
  std::string station;
  CLI::App* warm = app.add_subcommand("warmstart", "Reset the link of a station");
  warm->add_option("STATION", station, "Station number 1 to 15")->required()->type_name("");
  std::string stations = "1-15";
  CLI::App* scan = app.add_subcommand("scan", "Find the stations that answer (resets each)");
  scan->add_option("-a,--stations", stations, "Stations to ask, e.g. 1-15 or 1,2,5 (1-15)")
      ->type_name("LIST");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as a ParseError with exit code 0; app.exit prints the
    // help or version text and returns that 0 for main to return.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(e.what());
  }

  std::string error;
  std::uint64_t v = 0;
  // Each numeric check leaves its result in v and its message in error, so each call site reads v
  // right after a successful check.
  auto number = [&](const std::string& name, const std::string& text, std::uint64_t min,
                    std::uint64_t max) { return numberOption(name, text, min, max, v, error); };

  // count is used rather than port.empty(), so an explicitly given empty name still goes through
  // resolvePort. The message shows the name as windowsPortName renders it, unless the name is
  // empty.
  if (app.count("--port") > 0) {
    hostlib::ResolvedPort resolved;
    if (!hostlib::resolvePort(port, resolved, error))
      return usageError("--port " + (port.empty() ? port : hostlib::windowsPortName(port)) +
                        ": " + error);
    // The port is set only when given, so o.port otherwise stays unset for the final check to
    // catch.
    o.port = port;
  }
  if (!baud.empty()) {
    // Accepting the full 32-bit range first lets a value such as 70000 get the specific 16-bit
    // message below instead of the generic range message.
    if (!number("--baud", baud, 1, 0xFFFFFFFFu)) return usageError(error);
    if (v > 65535)
      return usageError("--baud " + baud +
                        ": the driver carries the baud rate in 16 bits (at most 65535)");
    o.params.baudRate = static_cast<std::uint16_t>(v);
  }
  if (!dataBits.empty()) {
    if (!number("--data-bits", dataBits, 5, 8)) return usageError(error);
    o.params.dataBits = static_cast<std::uint16_t>(v);
  }
  if (!parity.empty()) {
    static const char* const names[] = {"none", "odd", "even", "mark", "space"};
    const std::string p = lower(parity);
    bool found = false;
    // A full name and its one-letter form map to the same index: "E" lowers to "e", which is the
    // third letter of "noems", giving parity 2, as "even" does. Each name and each letter occurs
    // once, so at most one index matches.
    for (std::uint16_t i = 0; i < 5; ++i) {
      if (p == names[i] || (p.size() == 1 && p[0] == "noems"[i])) {
        o.params.parity = i;
        found = true;
      }
    }
    if (!found)
      return usageError("--parity " + parity +
                        ": expected none, odd, even, mark or space (or N, O, E, M, S)");
  }
  if (!stopBits.empty()) {
    // The stop bits are coded 0, 1 and 2 for 1, 1.5 and 2. Only these exact texts are accepted, so
    // "1.0" is refused.
    if (stopBits == "1")
      o.params.stopBits = 0;
    else if (stopBits == "1.5")
      o.params.stopBits = 1;
    else if (stopBits == "2")
      o.params.stopBits = 2;
    else
      return usageError("--stop-bits " + stopBits + ": expected 1, 1.5 or 2");
  }
  if (!timeout.empty()) {
    // Zero would make every read wait without limit; ten times the value
    // must fit the driver's 32-bit millisecond timeout.
    if (!number("--timeout", timeout, 1, 0xFFFFFFFFu / 10)) return usageError(error);
    o.timeout = static_cast<std::uint32_t>(v);
  }
  if (!device.empty()) {
    if (!number("--device", device, 0, 0xFFFFFFFFu)) return usageError(error);
    o.device = static_cast<std::uint32_t>(v);
  }
  if (!wordOrder.empty()) {
    const std::string w = lower(wordOrder);
    if (w != "hl" && w != "lh") return usageError("--word-order " + wordOrder + ": expected hl or lh");
    o.wordOrder = w == "hl" ? hostlib::WordOrder::kHighFirst : hostlib::WordOrder::kLowFirst;
  }
  if (!ifg.empty()) {
    if (!number("--ifg", ifg, 0, 65535)) return usageError(error);
    o.init.ifgMs = static_cast<unsigned>(v);
  }
  // debug and trace only ever switch these on, so a value already in o.init is kept when the flag
  // is absent; rs485 is copied as given.
  if (debug) o.init.debug = true;
  if (trace) o.init.trace = true;
  o.init.rs485 = rs485;
  if (!log.empty()) {
    const std::string l = lower(log);
    if (l == "auto")
      o.log = LogFormat::Auto;
    else if (l == "plain")
      o.log = LogFormat::Plain;
    else if (l == "time")
      o.log = LogFormat::Time;
    else if (l == "json")
      o.log = LogFormat::Json;
    else
      return usageError("--log " + log + ": expected auto, plain, time or json");
  }

  hostlib::TagTable table;
  // The tag file is loaded before any command's tags are looked up, so those tags can be given by
  // name.
  if (!tagsFile.empty() && !table.load(tagsFile, error)) return usageError("--tags " + error);
  // Resolves a name or tag text through the table and appends the result to o.tags, so o.tags
  // follows the command-line order; on failure the reason is left in error.
  auto addTag = [&](const std::string& ref) {
    hostlib::Tag tag;
    if (!hostlib::lookupTag(table, ref, tag, error)) return false;
    o.tags.push_back(tag);
    return true;
  };

  const std::string command = app.get_subcommands().front()->get_name();
  if (command == "info") {
    o.command = Command::Info;
  } else if (command == "read") {
    o.command = Command::Read;
    for (const std::string& r : readRefs)
      if (!addTag(r)) return usageError("read " + error);
  } else if (command == "read-block") {
    o.command = Command::ReadBlock;
    // COUNT is checked before the tag, so a bad count is reported even when the tag is also bad.
    if (!number("COUNT", blockCount, 1, 65535)) return usageError(error);
    o.blockCount = static_cast<int>(v);
    if (!addTag(blockRef)) return usageError("read-block " + error);
    // o.tags holds only this one tag at this point, so back() is the block's first tag.
    if (o.tags.back().type != hostlib::TagType::kNative)
      return usageError("read-block " + blockRef + ": a block is read as raw bytes or words; "
                        "give the tag without a type");
  } else if (command == "write") {
    o.command = Command::Write;
    for (const std::string& a : assignments) {
      const auto eq = a.find('=');
      // eq == 0 refuses a value with no tag, such as "=5".
      if (eq == std::string::npos || eq == 0)
        return usageError("write " + a + ": expected TAG=VALUE, e.g. 01W0100=0x1234");
      if (!addTag(a.substr(0, eq))) return usageError("write " + error);
      const std::string text = a.substr(eq + 1);
      std::uint32_t bits = 0;
      if (!hostlib::parseValue(o.tags.back(), text, bits, error))
        return usageError("write " + a + ": " + error);
      // values and valueTexts grow in step with o.tags, so index i of each belongs to the same
      // assignment, which writeTags in main relies on.
      o.values.push_back(bits);
      o.valueTexts.push_back(text);
    }
  } else if (command == "poll") {
    o.command = Command::Poll;
    for (const std::string& r : pollRefs)
      if (!addTag(r)) return usageError("poll " + error);
    if (!interval.empty()) {
      // The upper bound of 86400000 ms is one day; 0 runs the cycles back to back.
      if (!number("--interval", interval, 0, 86400000)) return usageError(error);
      o.intervalMs = static_cast<std::uint32_t>(v);
    }
    if (!count.empty()) {
      if (!number("--count", count, 0, 0xFFFFFFFFu)) return usageError(error);
      o.cycles = v;
    }
  } else if (command == "warmstart") {
    o.command = Command::WarmStart;
    if (!number("STATION", station, 1, 15)) return usageError(error);
    o.station = static_cast<unsigned>(v);
  } else if (command == "scan") {
    o.command = Command::Scan;
    // stations defaults to "1-15", so a scan without --stations asks all 15 stations.
    if (!parseStations(stations, o.stations, error)) return usageError(error);
  }
  // Every command except info talks to a station, so a missing --port is reported here, before the
  // driver is loaded.
  if (o.command != Command::Info && !o.port)
    return usageError(command + " needs a port: give it with --port NAME (e.g. --port ttyUSB0)");
  return kGoOn;
}

}  // namespace kpxhost
