/*
 * Turns each line Op into the driver's tag text, parses and prepares that tag on the hostlib
 * channel, then runs one read or write and returns the driver's code. Begin and End start and end
 * the channel around the line's transactions. After every transaction the channel's per-station
 * counts are copied under a lock, so StationCounts can be read from other threads while only the
 * line's thread touches the channel.
 */
#include "channel_driver.h"

#include <cstdio>

namespace gateway {

std::string WordTag(unsigned station, unsigned registerNumber) {
  char text[16];
  // Words sit at twice their register number in byte addresses: station 1, register 100 gives
  // "01W0200".
  std::snprintf(text, sizeof text, "%02uW%04u", station, 2 * registerNumber);
  return text;
}

std::string ByteTag(unsigned station, unsigned byteAddress) {
  char text[16];
  std::snprintf(text, sizeof text, "%02uB%04u", station, byteAddress);
  return text;
}

std::string BitTag(unsigned station, unsigned byteAddress, unsigned bit) {
  char text[16];
  // The bit goes in as one hex digit: station 3, byte 20, bit 10 gives "03B0020A".
  std::snprintf(text, sizeof text, "%02uB%04u%X", station, byteAddress, bit);
  return text;
}

void ChannelDriver::Begin() {
  std::string error;
  const int rc = channel_.start(error);
  // A call that returns 0 but leaves the channel not started also counts as a failure; with no
  // error text, the message shows the return code.
  if (rc != 0 || !channel_.started()) {
    log_("error", "the channel did not start: " + (error.empty() ? "code " + std::to_string(rc) : error));
  } else if (!channel_.portOpen()) {
    log_("warning", "port " + channel_.port().given + " did not open; it is tried again before each transaction");
  } else {
    log_("info", "port " + channel_.port().given + " open");
  }
}

void ChannelDriver::End() {
  if (channel_.started()) channel_.end();
}

OpResult ChannelDriver::Run(const Op& op) {
  OpResult r;
  hostlib::Tag tag;
  std::string text;
  switch (op.kind) {
    case Op::kReadWords:
    case Op::kWriteWord:
      text = WordTag(op.station, op.address);
      break;
    case Op::kReadBytes:
      text = ByteTag(op.station, op.address);
      break;
    case Op::kWriteBit:
      text = BitTag(op.station, op.address, op.bit);
      break;
  }
  std::string error;
  if (!hostlib::parseTagText(text, tag, error)) {
    r.code = 1;
    r.reason = error;
    return r;
  }
  const bool read = op.kind == Op::kReadWords || op.kind == Op::kReadBytes;
  if (read)
    channel_.prepareBlock(tag, op.count);
  else
    channel_.prepare(tag);
  // prepare and prepareBlock report the driver's refusal through tag.parseCode, so code 1 comes
  // back before any transaction runs.
  if (tag.parseCode != 0) {
    r.code = 1;
    r.reason = "the driver refused the address " + text;
    return r;
  }
  hostlib::CallResult c;
  if (read) {
    c = channel_.readBlock(tag, op.count, r.data);
  } else {
    c = channel_.write(tag, op.value);
  }
  KeepCounts();
  r.code = c.code;
  r.reason = c.reason;
  // A failed read returns no words or bytes, so callers never see a partial block.
  if (r.code != 0) r.data.clear();
  return r;
}

hostlib::CallResult ChannelDriver::WriteTag(const hostlib::Tag& tag, std::uint32_t bits) {
  hostlib::CallResult c = channel_.write(tag, bits);
  KeepCounts();
  return c;
}

void ChannelDriver::KeepCounts() {
  std::lock_guard<std::mutex> guard(countsLock_);
  counts_ = channel_.statistics().stations();
}

std::map<int, hostlib::Counters> ChannelDriver::StationCounts() const {
  std::lock_guard<std::mutex> guard(countsLock_);
  return counts_;
}

}  // namespace gateway
