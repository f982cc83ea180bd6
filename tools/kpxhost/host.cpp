/*
 * Implements the host side of one driver channel. Each request is a DriverRequest handed to the
 * driver's KpxMain entry, carrying the channel's zeroed state block, the device number and a
 * parameter record. Reads and writes share one gate record whose data pointer is the channel's own
 * buffer, which is cleared before each call. The driver's messages arrive in hostSink, which also
 * watches for the port-failure text so coldStart can report it; the quiet and parse flags decide
 * which messages are printed.
 */
#include "host.h"

#include <cstdio>
#include <cstring>

namespace kpxhost {
namespace {

bool quietMessages = false;
bool showAll = false;  // while a parser runs: its refusal explains a tag
// Set by hostSink when the port-failure text passes through; coldStart clears it before its call
// and reads it afterwards.
bool portOpenFailed = false;

// ColdStart answers 0 when the port does not open; the log is the host's
// only way to learn of it.
constexpr const char* kPortFailure = "ColdStart() error opening COM port";

// Restores a flag when a scope ends.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void hostSink(int cls, const char* text) {
  if (text == nullptr) text = "";
  // This is checked before the quiet filter, so a message that is hidden still marks the port as
  // failed.
  if (std::strstr(text, kPortFailure) != nullptr) portOpenFailed = true;
  if (quietMessages && cls == 8 && !showAll) return;
  std::fprintf(stderr, "[%d] %s\n", cls, text);
}

void setQuiet(bool quiet) {
  quietMessages = quiet;
}

ValueKind Tag::kind() const {
  if (parseCode != 0) return ValueKind::Unknown;
  if (address.bit != -1) return ValueKind::Bit;
  return address.memType == 'B' ? ValueKind::Byte : ValueKind::Word;
}

// calloc gives the driver a zeroed state block, and a size of zero still allocates one byte. If
// the allocation fails, state_ is null and coldStart answers 2 without calling the driver.
Channel::Channel(KpxMainFn entry, std::uint32_t stateSize)
    : entry_(entry), state_(std::calloc(1, stateSize ? stateSize : 1)) {}

int Channel::getInfo(KpxMainFn entry, DriverInfo& info) {
  DriverRequest request{};
  request.functionNumber = kpxGetKpxInfo;
  request.paramRecord = &info;
  return entry(&request);
}

void Channel::parse(KpxMainFn entry, Tag& tag) {
  tag.address = TagAddress{};
  tag.address.addressString = tag.text.c_str();
  // A bit number (the eighth character) makes a DIGITAL tag, anything else
  // an analog one.
  tag.address.tagType = tag.text.size() == 8 ? TAVRO_TAG_DIGITAL : 0;
  tag.address.blockSize = tag.blockSize;
  DriverRequest request{};
  request.functionNumber = tag.block ? kpxBlockAddressParser : kpxSingleAddressParser;
  request.paramRecord = &tag.address;
  // While the parser runs, showAll is true, so a class 8 refusal from the parser is printed even
  // under --quiet.
  FlagScope show(showAll);
  tag.parseCode = entry(&request);
}

int Channel::call(std::uint32_t function, void* param) {
  DriverRequest request{};
  request.channelState = state_.get();
  request.functionNumber = function;
  request.deviceNumber = deviceNumber_;
  request.paramRecord = param;
  return entry_(&request);
}

int Channel::coldStart(const Vfd& vfd, std::uint32_t deviceNumber, bool& portFailed) {
  if (!state_) return 2;
  deviceNumber_ = deviceNumber;
  Vfd record = vfd;
  portOpenFailed = false;
  const int rc = call(kpxColdStart, &record);
  portFailed = portOpenFailed;
  // This is set even when ColdStart fails, so endKpx still sends EndKpx; endKpx clears it, so
  // EndKpx goes out at most once.
  started_ = true;
  return rc;
}

int Channel::endKpx() {
  if (!started_) return 0;
  started_ = false;
  return call(kpxEndKpx, nullptr);
}

int Channel::warmStart(std::uint8_t station) {
  WarmStartRecord record{station};
  return call(kpxWarmStart, &record);
}

GateRecord Channel::gateFor(const Tag& tag, std::uint8_t count) {
  GateRecord gate{};
  gate.name = tag.text.c_str();
  gate.station = tag.address.station;
  gate.memType = tag.address.memType;
  gate.address = static_cast<std::uint32_t>(tag.address.address);
  gate.bit = tag.address.bit;
  gate.count = count;
  gate.data = data_;
  return gate;
}

int Channel::readSingle(const Tag& tag, std::uint16_t& value) {
  std::memset(data_, 0, sizeof data_);
  GateRecord gate = gateFor(tag, 1);
  const int rc = call(kpxSingleRead, &gate);
  // The value is read back even when rc is not zero; the buffer was cleared first, so a value the
  // driver did not write comes out as 0.
  std::memcpy(&value, data_ + 2, sizeof value);
  return rc;
}

int Channel::readBlock(const Tag& tag, std::vector<std::uint16_t>& values) {
  std::memset(data_, 0, sizeof data_);
  const auto count = static_cast<std::uint8_t>(tag.blockSize);
  GateRecord gate = gateFor(tag, count);
  const int rc = call(kpxBlockRead, &gate);
  values.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (tag.address.memType == 'B') {
      // Byte memory holds one value per byte. Word memory holds two bytes per value, copied in the
      // host's byte order.
      values[i] = data_[i];
    } else {
      std::memcpy(&values[i], data_ + 2 * i, sizeof values[i]);
    }
  }
  return rc;
}

int Channel::writeSingle(const Tag& tag) {
  std::memset(data_, 0, sizeof data_);
  const auto v = static_cast<std::uint16_t>(tag.writeValue);
  std::memcpy(data_ + 2, &v, sizeof v);
  GateRecord gate = gateFor(tag, 1);
  return call(kpxSingleWrite, &gate);
}

}  // namespace kpxhost
