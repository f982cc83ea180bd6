/*
 * Routes the driver's messages into a vector local to this file through the log sink, and offers
 * views of what it collected. It also drives the driver the way a host does. Every KpxMain request
 * is filled from the channel's own fields. Gates carry pointers into their own name and data area.
 * captureLog must run before the messages a test checks are logged, and releaseLog hands output
 * back to standard error.
 */
#include "tests/support/harness.h"

#include <cstring>

#include "host/sylvex.h"

namespace tavro::test {
namespace {

// Filled by sink and cleared by captureLog, or through the reference that logged() returns. There
// is one list for the whole test program.
std::vector<Message> messages;

void sink(int cls, const char* text) { messages.push_back({cls, text}); }

}  // namespace

void captureLog() {
  messages.clear();
  sylvexSetLogSink(sink);
}

std::vector<Message>& logged() { return messages; }

std::vector<std::string> loggedTexts() {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.text);
  return out;
}

std::vector<Message> loggedAfterVersion() {
  if (messages.empty()) return {};
  // The first message is dropped as the version line. For example, three messages logged yield the
  // last two.
  return std::vector<Message>(messages.begin() + 1, messages.end());
}

void releaseLog() { sylvexSetLogSink(nullptr); }

int HostChannel::call(std::uint32_t function, void* param) {
  // The request is refilled on every call, so each call passes this object's own state block and
  // device number.
  request.channelState = &state;
  request.functionNumber = function;
  request.deviceNumber = deviceNumber;
  request.paramRecord = param;
  return KpxMain(&request);
}

int HostChannel::coldStart(const char* port, std::uint32_t timeout, PortParams params) {
  Vfd vfd{};
  // Vfd starts zeroed and at most size-1 bytes are copied, so the name always ends in a NUL.
  // Longer port names are cut off.
  std::strncpy(vfd.portName, port, sizeof vfd.portName - 1);
  vfd.ComOn = 1;
  vfd.timeout = timeout;
  vfd.portParams = params;
  return call(kpxColdStart, &vfd);
}

int HostChannel::coldStartNoPort(std::uint32_t timeout) {
  Vfd vfd{};
  // No port name is set, so portName stays all zero from the value initialisation.
  vfd.ComOn = 0;
  vfd.timeout = timeout;
  return call(kpxColdStart, &vfd);
}

HostGate::HostGate(std::uint32_t station, char memType, std::uint32_t address, std::int32_t bit,
                   std::uint8_t count, std::string gateName)
    : name(std::move(gateName)) {
  // gate.name and gate.data point into this object, which is why copying is deleted. A copy's
  // record would still point at the original.
  gate.name = name.c_str();
  gate.station = station;
  gate.memType = memType;
  gate.address = address;
  gate.bit = bit;
  gate.count = count;
  gate.data = data;
}

std::uint16_t HostGate::value() const {
  std::uint16_t v;
  // memcpy reads the value in host byte order without any alignment demand on data.
  std::memcpy(&v, data + 2, 2);
  return v;
}

void HostGate::setValue(std::uint16_t v) { std::memcpy(data + 2, &v, 2); }

std::uint16_t HostGate::word(int i) const {
  std::uint16_t v;
  // Word i lies at byte 2*i, so word(1) is the same as value(). Indices 0 to 127 fall inside the
  // 256-byte area.
  std::memcpy(&v, data + 2 * i, 2);
  return v;
}

}  // namespace tavro::test
