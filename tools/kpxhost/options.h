// kpxhost's command line: what the user asked for, checked before anything
// is loaded or opened.
#ifndef TAVRO_TOOLS_KPXHOST_OPTIONS_H
#define TAVRO_TOOLS_KPXHOST_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/records.h"
#include "tools/hostlib/initfile.h"
#include "tools/hostlib/tags.h"

namespace kpxhost {

enum class Command { Info, Read, ReadBlock, Write, Poll, WarmStart, Scan };

// How the driver's messages are written on standard error.
enum class LogFormat {
  Auto,   // Time on a terminal, else Plain
  Plain,  // "[8] TAVRO> ...", as the SYLVEX runtime writes them
  Time,   // "2024-05-01T13:12:44.868+02:00 info [01W0100] TAVRO> ..."
  Json,   // one JSON object a line
};

struct Options {
  Command command = Command::Info;
  std::optional<std::string> port;  // as given (the library resolves it)
  PortParams params{9600, 8, 0, 0};
  std::uint32_t timeout = 100;  // units of 10 ms
  std::uint32_t device = 0;
  bool json = false;
  bool hex = false;
  bool quiet = false;
  LogFormat log = LogFormat::Auto;
  std::string driver;  // empty: $KPXHOST_DRIVER, then beside kpxhost, then ../lib
  hostlib::WordOrder wordOrder = hostlib::WordOrder::kHighFirst;
  hostlib::InitSettings init;

  std::vector<hostlib::Tag> tags;       // read, read-block (one), write, poll
  std::vector<std::uint32_t> values;    // write: the raw bits of each tag's value
  std::vector<std::string> valueTexts;  // write: each value as given
  int blockCount = 0;                   // read-block
  unsigned station = 0;                 // warmstart
  std::vector<int> stations;            // scan
  std::uint32_t intervalMs = 1000;      // poll
  std::uint64_t cycles = 0;             // poll --count; 0: until a signal
  bool onChange = false;                // poll
};

// Parses a number given in decimal or, with 0x, in hexadecimal; false when
// the text is not such a number or it exceeds max.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value);

// The name under which Windows opens a port given as COMn: COM1 to COM9
// open by their plain names, every other COM number (COM10 and up) only in
// the device namespace form \\.\COMn. Anything else comes back unchanged.
std::string windowsPortName(const std::string& given);

// Fills options from the command line. Returns -1 to go on, or the exit
// status when the program ends here: 0 after --help or --version, 64 after
// a usage error (one line on standard error and a pointer to --help).
int parseCommandLine(int argc, char** argv, Options& options);

}  // namespace kpxhost

#endif
