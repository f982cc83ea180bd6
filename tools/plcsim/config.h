// plcsim configuration: the command line's values turned into the
// simulator's configuration. The executable's option parser hands the texts
// over as they were given; reading and checking them happens here, so that a
// value is refused with the same message however it arrives.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_core.h"

namespace plcsim {

// ---- Values -------------------------------------------------------------------------

// A tag address: two digits station (01..15), B or W, four digits byte address
// (0000..7167; W rounds an odd address down to its word), optional hex bit digit.
struct Tag {
  int station = 0;
  char memType = 'B';
  std::uint16_t byteAddress = 0;  // first byte of the byte or word
  int bit = -1;                   // -1: whole byte or word
};
std::optional<Tag> ParseTag(std::string_view text, std::string& error);

// A memory preset: TAG=VALUE or TAG=V1,V2,... (a run of bytes or words), or a bit.
std::optional<Preset> ParsePreset(std::string_view assignment, std::string& error);

// Unsigned number in decimal, 0x hexadecimal or 0b binary; nothing else around it.
std::optional<unsigned long> ParseNumber(std::string_view text);

// Parses "1,2,5" or "1-15" or "1-3,7" into a station set.
std::optional<std::bitset<kMaxStation + 1>> ParseStationList(std::string_view text,
                                                             std::string& error);

// ---- The simulation's options ---------------------------------------------------------

// What the command line says about the stations and their faults, as given.
// The entries of the lists below are "[STATIONS:]VALUE": with a station list
// in front (as for --stations: "3:", "2,5:", "1-4:") the value is the
// setting of those stations alone and takes the place of the line's setting
// of the same option for them; without one it is the line's. An empty list
// leaves the line's default.
struct SimOptions {
  std::string stations = "1-15";
  std::vector<std::string> presets;
  bool ackWrites = false;
  std::vector<std::string> replyChecksum;  // fill or zero (fill)
  std::vector<std::string> turnaround;     // ms (0)
  std::vector<std::string> faults;         // NAME=P,...
  std::vector<std::string> forced;         // NAME:N,...
  std::vector<std::string> faultOn;        // reset,read,write or all (read,write)
  std::vector<std::string> plcErrorCodes;  // CODE,... (0xC1)
  std::vector<std::string> byteDelay;      // ms (50)
};

// The fault names, comma separated, for help and error texts.
std::string FaultNameList();

// Turns the option strings into the simulator's configuration; false with a
// message for anything it does not understand.
bool BuildConfig(const SimOptions& o, SimConfig& config, std::vector<Preset>& presets,
                 std::string& error);

// The stations' own settings for the trace, e.g. "st 2 turnaround 200 ms;
// st 3 fault silence=1"; empty when every station has the line's.
std::string DescribeOwnSettings(const SimConfig& config);

}  // namespace plcsim
