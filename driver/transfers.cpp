// The host's read and write functions and WarmStart: each takes its record
// apart and hands the channel and explicit values to the transactions.
#include <cstring>

#include "core/codes.h"
#include "core/log.h"
#include "core/request.h"
#include "driver/kpx.h"
#include "link/link.h"
#include "serial/port.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

GateRecord* gateOf(DriverRequest* request) { return static_cast<GateRecord*>(request->paramRecord); }

std::uint16_t singleValue(const GateRecord* gate) {
  std::uint16_t v = 0;
  std::memcpy(&v, gate->data + 2, sizeof v);
  return v;
}

}  // namespace

std::uint16_t SingleRead(DriverRequest* request) {
  GateRecord* gate = gateOf(request);
  return ReadGate(channelOf(request), GateOf(gate), Shape::kSingle, gate->data);
}

std::uint16_t BlockRead(DriverRequest* request) {
  GateRecord* gate = gateOf(request);
  return ReadGate(channelOf(request), GateOf(gate), Shape::kBlock, gate->data);
}

std::uint16_t SingleWrite(DriverRequest* request) {
  const GateRecord* gate = gateOf(request);
  return WriteGate(channelOf(request), GateOf(gate), Shape::kSingle, singleValue(gate));
}

std::uint16_t BlockWrite(DriverRequest* request) {
  const GateRecord* gate = gateOf(request);
  return WriteGate(channelOf(request), GateOf(gate), Shape::kBlock, 0);
}

std::uint16_t WarmStart(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* record = static_cast<const WarmStartRecord*>(request->paramRecord);
  if (channel->txBuf == nullptr || channel->rxBuf == nullptr) {
    TAVRO_INFO("TAVRO> WarmStart() No buffers (ColdStart failed)");
    return kFailed;
  }
  const std::uint8_t station = record->station;
  // Station numbers run from 1 to 15; anything above has no place in the
  // station table and no address on the line.
  if (station >= kStations) {
    TAVRO_INFO("TAVRO> WarmStart() Illegal station %u, must be 1 to 15", static_cast<unsigned>(station));
    return kRefused;
  }
  if (channel->handle != 0) ComFlush(channel->handle);
  const std::uint16_t rc = ResetSlave(channel, station);
  if (rc != kDone) {
    TAVRO_INFO("TAVRO> WarmStart() Initialisation failed");
    return rc;
  }
  TAVRO_INFO("TAVRO> WarmStart()");
  return kDone;
}

}  // namespace tavro
