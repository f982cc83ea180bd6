// ResetSlave and WarmStart: a station's link reset.
#include "host/sylvex.h"
#include "link/frame.h"
#include "link/link.h"
#include "serial/port.h"

namespace tavro {

std::uint16_t ResetSlave(DriverRequest* request, std::uint8_t station) {
  ChannelState* channel = channelOf(request);
  BuildResetFrame(channel, station);
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    if (Send(channel) != 0) continue;
    channel->rxLen = 6;
    if (Receive(request, kFixedMode) != 0) continue;
    answered = true;
  }
  if (!answered) {
    ExpectLateInput(channel);
    return 2;
  }
  if (channel->rxBuf[3] != kResetDone) {
    err(32, "TAVRO> ResetSlave() Reset not executed!");
    return 2;
  }
  if (station < kStations) channel->stationReady[station] = 1;
  return 0;
}

std::uint16_t WarmStart(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* record = static_cast<const WarmStartRecord*>(request->paramRecord);
  if (channel->txBuf == nullptr || channel->rxBuf == nullptr) {
    err(8, "TAVRO> WarmStart() No buffers (ColdStart failed)");
    return 2;
  }
  const std::uint8_t station = record->station;
  // Station numbers run from 1 to 15; anything above has no place in the
  // station table and no address on the line.
  if (station >= kStations) {
    err(8, "TAVRO> WarmStart() Illegal station %u, must be 1 to 15", static_cast<unsigned>(station));
    return 1;
  }
  if (channel->handle != 0) ComFlush(channel->handle);
  const std::uint16_t rc = ResetSlave(request, station);
  if (rc != 0) {
    err(8, "TAVRO> WarmStart() Initialisation failed");
    return rc;
  }
  err(8, "TAVRO> WarmStart()");
  return 0;
}

}  // namespace tavro
