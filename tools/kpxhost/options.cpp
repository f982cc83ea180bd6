#include "options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>

namespace kpxhost {
namespace {

constexpr int kGoOn = -1;
constexpr int kExitUsage = 64;

constexpr const char* kUsage =
    "usage: kpxhost [options] info\n"
    "       kpxhost [options] read TAG...\n"
    "       kpxhost [options] read-block TAG COUNT\n"
    "       kpxhost [options] write TAG=VALUE...\n"
    "       kpxhost [options] poll TAG... [--interval MS] [--count N]\n"
    "       kpxhost [options] warmstart STATION\n"
    "Run 'kpxhost --help' for the options.\n";

constexpr const char* kTagHelp =
    "Tags: SSTAAAA[b]: station 01-15, memory B (bytes) or W (words), byte address 0000-7167, "
    "optional bit 0-7 (B) or 0-F (W). Examples: 01B0010, 03W0100, 03W0100F.";

constexpr std::size_t kMaxPortName = 11;  // the host records hold 11 characters and a NUL

int usageError(const std::string& message) {
  std::fprintf(stderr, "kpxhost: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A numeric option: decimal or 0x hexadecimal, within [min, max].
bool numberOption(const std::string& name, const std::string& text, std::uint64_t min,
                  std::uint64_t max, std::uint64_t& value, std::string& error) {
  if (!parseNumber(text, max, value) || value < min) {
    error = name + " " + text + ": expected a number from " + std::to_string(min) + " to " +
            std::to_string(max);
    return false;
  }
  return true;
}

}  // namespace

bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  std::size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (digit > max || v > (max - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

std::string windowsPortName(const std::string& given) {
  if (given.size() < 4 || lower(given.substr(0, 3)) != "com") return given;
  for (std::size_t i = 3; i < given.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(given[i]))) return given;
  if (given.size() == 4 && given[3] != '0') return given;  // COM1 to COM9
  return "\\\\.\\" + given;
}

bool driverPortName(const std::string& portArgument, std::string& name, std::string& error) {
#if defined(_WIN32)
  const std::string given = windowsPortName(portArgument);
#else
  const std::string& given = portArgument;
#endif
  if (given.empty()) {
    error = "--port: the port name is empty";
    return false;
  }
  if (given.size() <= kMaxPortName) {
    name = given;
    return true;
  }
#if !defined(_WIN32)
  // The driver looks names without a leading '/' up under /dev, so the
  // common /dev/ttyUSB0 can be given as ttyUSB0.
  constexpr std::string_view kDev = "/dev/";
  if (given.compare(0, kDev.size(), kDev) == 0 && given.size() - kDev.size() <= kMaxPortName &&
      given.find("/..") == std::string::npos) {
    name = given.substr(kDev.size());
    return true;
  }
  if (given.front() == '/') {
    error =
        "--port " + given + ": the driver takes port names of at most " +
        std::to_string(kMaxPortName) +
        " characters, and this path cannot be shortened to one; make a symlink with a short name "
        "under /dev (e.g. /dev/plc0) and give that name (plc0)";
    return false;
  }
#endif
  error = "--port " + given + ": the driver takes port names of at most " +
          std::to_string(kMaxPortName) + " characters; use a short name or a symlink with one";
  return false;
}

int parseCommandLine(int argc, char** argv, Options& o) {
  CLI::App app{"Loads the TAVRO station-link driver and reads, writes and polls PLC tags.",
               "kpxhost"};
  app.footer(std::string(kTagHelp) +
             "\nExit status: 0 all done, 1 something refused, 2 something failed, 64 bad usage, "
             "130 a read or write interrupted by Ctrl-C before all its tags were done.");
  app.fallthrough();
  app.require_subcommand(1, 1);

  std::string port, baud, dataBits, parity, stopBits, timeout, device;
  app.add_option(
         "--port", port,
         "Serial port as the driver takes it: COM3, ttyUSB0, /dev/ttyUSB0, pts/5, NUL (the null "
         "device). On Windows COM10 and up go to the driver as \\\\.\\COM10. Without it the "
         "channel has no port.")
      ->type_name("NAME");
  app.add_option("--baud", baud, "Baud rate, at most 65535 (9600)")->type_name("N");
  app.add_option("--data-bits", dataBits, "Data bits, 5 to 8 (8)")->type_name("N");
  app.add_option("--parity", parity, "Parity (none)")->type_name("none|odd|even|mark|space");
  app.add_option("--stop-bits", stopBits, "Stop bits (1)")->type_name("1|1.5|2");
  app.add_option("--timeout", timeout, "Reply timeout in units of 10 ms (100)")->type_name("N");
  app.add_option(
         "--device", device,
         "Device number: selects the initialisation file TAVRO<n>.INT in the current directory (0)")
      ->type_name("N");
  app.add_flag("--json", o.json, "One JSON object per line");
  app.add_flag("--hex", o.hex, "Values in hexadecimal");
  app.add_flag("--quiet", o.quiet, "Hide the driver's class 8 messages");
  app.add_option("--driver", o.driver, "Path of the driver library (default: beside kpxhost)")
      ->type_name("PATH");

  CLI::App* info = app.add_subcommand("info", "Show the driver's information (needs no port)");
  std::vector<std::string> readTags;
  CLI::App* read =
      app.add_subcommand("read", "Read single values; a tag with a bit number reads one bit");
  read->add_option("TAG", readTags, "Tag addresses")->required()->type_name("");
  std::string blockTag, blockCount;
  CLI::App* readBlock =
      app.add_subcommand("read-block", "Read COUNT bytes (B) or words (W) from TAG on");
  readBlock->add_option("TAG", blockTag, "First tag of the block")->required()->type_name("");
  readBlock->add_option("COUNT", blockCount, "Number of bytes or words")->required()->type_name("");
  std::vector<std::string> assignments;
  CLI::App* write = app.add_subcommand("write", "Write bytes, words or single bits (0/1)");
  write->add_option("TAG=VALUE", assignments, "Values in decimal or 0x hexadecimal")
      ->required()
      ->type_name("");
  std::vector<std::string> pollTags;
  std::string interval, count;
  CLI::App* poll =
      app.add_subcommand("poll", "Read the tags every interval until --count cycles or Ctrl-C");
  poll->add_option("TAG", pollTags, "Tag addresses")->required()->type_name("");
  poll->add_option("--interval", interval,
                   "Milliseconds from the start of one cycle to the next (1000)")
      ->type_name("MS");
  poll->add_option("--count", count, "Number of cycles; 0 or absent: until Ctrl-C")->type_name("N");
  std::string station;
  CLI::App* warm = app.add_subcommand("warmstart", "Reset the link of a station");
  warm->add_option("STATION", station, "Station number 1 to 15")->required()->type_name("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return usageError(e.what());
  }

  std::string error;
  std::uint64_t v = 0;
  auto number = [&](const std::string& name, const std::string& text, std::uint64_t min,
                    std::uint64_t max) { return numberOption(name, text, min, max, v, error); };

  if (!port.empty() || app.count("--port") > 0) {
    std::string name;
    if (!driverPortName(port, name, error)) return usageError(error);
    o.port = name;
  }
  if (!baud.empty()) {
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
    for (std::uint16_t i = 0; i < 5; ++i) {
      if (p == names[i]) {
        o.params.parity = i;
        found = true;
      }
    }
    if (!found)
      return usageError("--parity " + parity + ": expected none, odd, even, mark or space");
  }
  if (!stopBits.empty()) {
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

  auto addTag = [&](const std::string& text) {
    Tag tag;
    tag.text = text;
    o.tags.push_back(tag);
  };

  if (info->parsed()) {
    o.command = Command::Info;
  } else if (read->parsed()) {
    o.command = Command::Read;
    for (const std::string& t : readTags) addTag(t);
  } else if (readBlock->parsed()) {
    o.command = Command::ReadBlock;
    if (!number("COUNT", blockCount, 1, 65535)) return usageError(error);
    addTag(blockTag);
    o.tags.back().block = true;
    o.tags.back().blockSize = static_cast<int>(v);
  } else if (write->parsed()) {
    o.command = Command::Write;
    for (const std::string& a : assignments) {
      const auto eq = a.find('=');
      if (eq == std::string::npos || eq == 0)
        return usageError("write " + a + ": expected TAG=VALUE, e.g. 01W0100=0x1234");
      if (!parseNumber(a.substr(eq + 1), 0xFFFF, v))
        return usageError("write " + a +
                          ": the value must be a number from 0 to 65535 (decimal or 0x hex)");
      addTag(a.substr(0, eq));
      o.tags.back().writeValue = static_cast<std::uint32_t>(v);
    }
  } else if (poll->parsed()) {
    o.command = Command::Poll;
    for (const std::string& t : pollTags) addTag(t);
    if (!interval.empty()) {
      if (!number("--interval", interval, 0, 86400000)) return usageError(error);
      o.intervalMs = static_cast<std::uint32_t>(v);
    }
    if (!count.empty()) {
      if (!number("--count", count, 0, 0xFFFFFFFFu)) return usageError(error);
      o.cycles = v;
    }
  } else if (warm->parsed()) {
    o.command = Command::WarmStart;
    if (!number("STATION", station, 1, 15)) return usageError(error);
    o.station = static_cast<unsigned>(v);
  }
  return kGoOn;
}

}  // namespace kpxhost
