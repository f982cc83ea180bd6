// The line's transactions through the driver: one hostlib channel, used only
// from the line's thread. It starts the channel (ColdStart) when the line
// begins and ends it (EndKpx) when the line stops; the channel reopens a
// lost port itself, with a growing pause, and meanwhile every transaction
// fails with 2 and the reason.
#ifndef TAVRO_TOOLS_GATEWAY_CHANNEL_DRIVER_H
#define TAVRO_TOOLS_GATEWAY_CHANNEL_DRIVER_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "line.h"
#include "tools/hostlib/channel.h"

namespace gateway {

// The text of a tag the driver parses for a transaction: station, memory,
// the byte address in four digits, the bit in hex.
std::string WordTag(unsigned station, unsigned registerNumber);
std::string ByteTag(unsigned station, unsigned byteAddress);
std::string BitTag(unsigned station, unsigned byteAddress, unsigned bit);

class ChannelDriver : public LineDriver {
 public:
  using Log = std::function<void(const std::string& level, const std::string& text)>;
  ChannelDriver(hostlib::Channel& channel, Log log) : channel_(channel), log_(std::move(log)) {}

  void Begin() override;
  void End() override;
  OpResult Run(const Op& op) override;

  // Writes a prepared tag (typed ones included) on the line's thread: from a
  // Line task only.
  hostlib::CallResult WriteTag(const hostlib::Tag& tag, std::uint32_t bits);

  // The channel's counts per station as of its last transaction, safe from
  // any thread (the channel's own statistics belong to the line's thread).
  std::map<int, hostlib::Counters> StationCounts() const;

 private:
  void KeepCounts();

  hostlib::Channel& channel_;
  Log log_;
  mutable std::mutex countsLock_;
  std::map<int, hostlib::Counters> counts_;
};

}  // namespace gateway

#endif
