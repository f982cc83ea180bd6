/*
 * Feeds each driver result into three sets of Counters at once: the channel's total, its station's
 * and its tag's. skip counts a value that was not asked for in the same three places. Counters
 * sorts a result by its code (0 ok, 1 refused, anything else failed) and keeps the minimum,
 * maximum and total time.
 */
#include "tools/hostlib/stats.h"

namespace hostlib {

void Counters::add(int code, int retryCount, double ms) {
  // Both min and max start at 0, so the first transaction sets them whatever its time.
  if (transactions == 0 || ms < minMs) minMs = ms;
  if (transactions == 0 || ms > maxMs) maxMs = ms;
  ++transactions;
  totalMs += ms;
  if (retryCount > 0) retries += static_cast<std::uint64_t>(retryCount);
  if (code == 0)
    ++ok;
  else if (code == 1)
    ++refused;
  else
    ++failed;
}

double Counters::meanMs() const {
  return transactions ? totalMs / static_cast<double>(transactions) : 0.0;
}

double Counters::lostPercent() const {
  const std::uint64_t asked = transactions + skipped;
  if (asked == 0) return 0.0;
  // E.g. 8 transactions with 1 refused, 1 failed and 2 skipped: 4 of 10 asked gives 40%.
  return 100.0 * static_cast<double>(refused + failed + skipped) / static_cast<double>(asked);
}

Counters& Statistics::tag(const std::string& name) {
  for (auto& [n, c] : tags_)
    if (n == name) return c;
  tags_.emplace_back(name, Counters{});
  return tags_.back().second;
}

void Statistics::add(int station, const std::string& tagName, int code, int retries, double ms) {
  total_.add(code, retries, ms);
  stations_[station].add(code, retries, ms);
  tag(tagName).add(code, retries, ms);
}

void Statistics::skip(int station, const std::string& tagName) {
  ++total_.skipped;
  ++stations_[station].skipped;
  ++tag(tagName).skipped;
}

}  // namespace hostlib
