// Transaction statistics of a channel: in all, per station and per tag.
#ifndef TAVRO_TOOLS_HOSTLIB_STATS_H
#define TAVRO_TOOLS_HOSTLIB_STATS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hostlib {

struct Counters {
  std::uint64_t transactions = 0;  // calls of the driver that went to a station
  std::uint64_t ok = 0;            // code 0
  std::uint64_t refused = 0;       // code 1
  std::uint64_t failed = 0;        // code 2
  std::uint64_t retries = 0;       // attempts beyond the first (see retriesOf)
  std::uint64_t skipped = 0;       // values not asked for (their station failed before)
  double minMs = 0;
  double maxMs = 0;
  double totalMs = 0;

  void add(int code, int retries, double ms);
  double meanMs() const;
  // The share of the values asked for that did not come: refused, failed or
  // skipped, in percent of the transactions and the skipped values.
  double lostPercent() const;
};

class Statistics {
 public:
  void add(int station, const std::string& tag, int code, int retries, double ms);
  void skip(int station, const std::string& tag);

  const Counters& total() const { return total_; }
  const std::map<int, Counters>& stations() const { return stations_; }
  // In the order the tags were first seen.
  const std::vector<std::pair<std::string, Counters>>& tags() const { return tags_; }

 private:
  Counters& tag(const std::string& name);

  Counters total_;
  std::map<int, Counters> stations_;
  std::vector<std::pair<std::string, Counters>> tags_;
};

}  // namespace hostlib

#endif
