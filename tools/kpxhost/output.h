// What kpxhost writes: results on standard output (one line per tag, as
// text or as one JSON object per line), and the driver's messages, the
// frame trace and kpxhost's own notes on standard error.
#ifndef TAVRO_TOOLS_KPXHOST_OUTPUT_H
#define TAVRO_TOOLS_KPXHOST_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/records.h"
#include "options.h"
#include "tools/hostlib/channel.h"
#include "tools/hostlib/messages.h"
#include "tools/hostlib/poller.h"
#include "tools/hostlib/stats.h"
#include "tools/hostlib/trace.h"

namespace kpxhost {

// "refused" for 1, "failed" for every other non-zero code.
const char* codeWord(int code);

class Printer {
 public:
  Printer(const Options& options, bool stderrIsTerminal);

  // ---- standard output ----
  void readResult(const hostlib::Tag& tag, std::uint32_t bits, const hostlib::CallResult& r) const;
  void blockResult(const hostlib::Tag& tag, int count, const std::vector<std::uint16_t>& values,
                   const hostlib::CallResult& r) const;
  void writeResult(const hostlib::Tag& tag, std::uint32_t bits, const std::string& given,
                   const hostlib::CallResult& r) const;
  void warmStartResult(unsigned station, const hostlib::CallResult& r) const;
  void scanResult(int station, bool answers, const hostlib::CallResult& r) const;
  void scanSummary(const std::vector<int>& answering, std::size_t asked) const;
  void pollResult(std::uint64_t cycle, std::chrono::system_clock::time_point time,
                  const hostlib::PollEntry& e) const;
  void pollSummary(std::uint64_t cycles, const hostlib::Statistics& stats,
                   const std::vector<hostlib::Tag>& tags) const;
  // The driver's information, and the path it was loaded from.
  void info(const DriverInfo& info, const std::string& driverPath) const;

  // ---- standard error ----
  // One of the driver's messages, in the chosen format; hidden by --quiet
  // when it is information (class 8) unless `always`.
  void message(const hostlib::Message& m, bool always = false) const;
  void frame(const hostlib::TraceFrame& f) const;
  // kpxhost's own words: "kpxhost: text".
  void note(const std::string& text) const;

 private:
  static void emit(const std::string& line);
  std::string tagFields(const hostlib::Tag& tag) const;

  const Options& o_;
  LogFormat log_;
};

}  // namespace kpxhost

#endif
