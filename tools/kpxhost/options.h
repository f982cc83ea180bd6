// kpxhost's command line.
#ifndef TAVRO_TOOLS_KPXHOST_OPTIONS_H
#define TAVRO_TOOLS_KPXHOST_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "host/records.h"

namespace kpxhost {

enum class Command { Info, Read, ReadBlock, Write, Poll, WarmStart };

struct Options {
  Command command = Command::Info;
  std::optional<std::string> port;  // as the driver takes it; none: no port
  PortParams params{9600, 8, 0, 0};
  std::uint32_t timeout = 100;  // units of 10 ms
  std::uint32_t device = 0;
  bool json = false;
  bool hex = false;
  bool quiet = false;
  std::string driver;  // empty: the default places

  std::vector<Tag> tags;  // read, read-block (one), write, poll
  unsigned station = 0;   // warmstart
  std::uint32_t intervalMs = 1000;
  std::uint64_t cycles = 0;  // poll --count; 0: until Ctrl-C
};

// Parses a number given in decimal or, with 0x, in hexadecimal; false when
// the text is not such a number or it exceeds max.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value);

// The name under which Windows opens a port given as COMn: COM1 to COM9
// open by their plain names, every other COM number (COM10 and up) only in
// the device namespace form \\.\COMn. Anything else comes back unchanged.
std::string windowsPortName(const std::string& given);

// Turns a --port argument into a name the driver takes (at most 11
// characters; on Windows after windowsPortName). False with a message when
// there is none.
bool driverPortName(const std::string& given, std::string& name, std::string& error);

// Fills options from the command line. Returns -1 to go on, or the exit
// status when the program ends here: 0 after --help, 64 after a usage error
// (reported on standard error with the usage).
int parseCommandLine(int argc, char** argv, Options& options);

}  // namespace kpxhost

#endif
