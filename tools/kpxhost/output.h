// What kpxhost prints on standard output: one line per tag, as text or as
// one JSON object per line.
#ifndef TAVRO_TOOLS_KPXHOST_OUTPUT_H
#define TAVRO_TOOLS_KPXHOST_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/records.h"

namespace kpxhost {

// What a value is, for formatting: a single bit, a byte, a word; Unknown for
// a tag the parser refused.
enum class ValueKind { Unknown, Bit, Byte, Word };

// A JSON string literal, quotes included. Bytes that are not valid UTF-8
// are written as \u00XX escapes of their Latin-1 reading, so the output is
// always valid JSON.
std::string jsonString(std::string_view text);

// "refused" for 1, "failed" for every other non-zero code.
const char* reasonOf(int code);

// The summary of a poll.
struct PollStats {
  std::uint64_t cycles = 0;
  std::uint64_t transactions = 0;
  std::uint64_t ok = 0;
  std::uint64_t refused = 0;
  std::uint64_t failed = 0;
  double minMs = 0;
  double maxMs = 0;
  double totalMs = 0;

  void add(int code, double ms);
};

class Printer {
 public:
  Printer(bool json, bool hex) : json_(json), hex_(hex) {}

  std::string value(ValueKind kind, std::uint32_t v) const;

  void readResult(const std::string& tag, ValueKind kind, std::uint16_t value, int code) const;
  void blockResult(const std::string& tag, ValueKind kind, const std::vector<std::uint16_t>& values,
                   int code) const;
  void writeResult(const std::string& tag, ValueKind kind, std::uint32_t value, int code) const;
  void warmStartResult(unsigned station, int code) const;
  void pollResult(std::uint64_t cycle, const std::string& time, const std::string& tag,
                  ValueKind kind, std::uint16_t value, int code, double ms) const;
  void pollSummary(const PollStats& stats) const;
  // The driver's information, and the path it was loaded from.
  void info(const DriverInfo& info, const std::string& driverPath) const;

 private:
  static void emit(const std::string& line);
  bool json_;
  bool hex_;
};

}  // namespace kpxhost

#endif
