// ResetSlave: a station's link reset.
#include "core/log.h"
#include "link/frame.h"
#include "link/link.h"
#include "serial/port.h"

namespace tavro {

std::uint16_t ResetSlave(ChannelState* channel, std::uint8_t station) {
  BuildResetFrame(channel, station);
  bool answered = false;
  // Up to three tries; a failed send or a failed 6-byte reception moves on to the next one.
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    if (Send(channel) != 0) continue;
    std::uint16_t got = 0;
    if (Receive(channel, channel->rxBuf, 6, kFixedMode, &got) != 0) continue;
    answered = true;
  }
  if (!answered) {
    // The station may still answer late, so the next Send first discards input for one reply
    // timeout.
    ExpectLateInput(channel);
    return kFailed;
  }
  if (channel->rxBuf[3] != kResetDone) {
    TAVRO_ALARM("TAVRO> ResetSlave() Reset not executed!");
    return kFailed;
  }
  if (station < kStations) channel->stationReady[station] = 1;
  return kDone;
}

}  // namespace tavro
