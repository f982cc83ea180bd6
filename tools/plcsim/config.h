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
struct SimOptions {
  std::string stations = "1-15";
  std::vector<std::string> presets;
  bool ackWrites = false;
  std::string replyChecksum = "fill";
  std::vector<std::string> faults;
  std::vector<std::string> forced;
  std::string faultOn = "read,write";
  std::vector<std::string> plcErrorCodes;
  unsigned byteDelayMs = 50;
};

// The fault names, comma separated, for help and error texts.
std::string FaultNameList();

// Turns the option strings into the simulator's configuration; false with a
// message for anything it does not understand.
bool BuildConfig(const SimOptions& o, SimConfig& config, std::vector<Preset>& presets,
                 std::string& error);

}  // namespace plcsim
