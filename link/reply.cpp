// CheckReply: judges a reply header and keeps the request index in step.
#include "host/sylvex.h"
#include "link/frame.h"
#include "link/link.h"

namespace tavro {

std::uint16_t CheckReply(DriverRequest* request, std::uint16_t phase) {
  if (phase != 0) return 0;
  ChannelState* channel = channelOf(request);
  const std::uint8_t* h = channel->rxBuf;
  if (h[0] != kStx || h[2] != 0x10 || h[4] != kReplyMarker) {
    err(8, "TAVRO> CheckReply() %02X %02X %02X", h[0], h[2], h[4]);
    return 1;
  }
  if (h[1] < 5) {
    err(8, "TAVRO> CheckReply() Wrong length (<5) in reply message");
    return 1;
  }
  const std::uint8_t index = h[3];
  if (index == channel->seqIndex) {
    channel->indexMismatches = 0;
    return 0;
  }
  ++channel->indexMismatches;
  err(8, "TAVRO> CheckReply() Index differend (%02Xh != %02Xh, %u)", index, channel->seqIndex,
      static_cast<unsigned>(channel->indexMismatches));
  if (channel->indexMismatches >= 9) return 2;
  if ((index & 0x40) == 0) {
    err(8, "TAVRO> CheckReply() Index wrong");
    return 1;
  }
  if (index & 0x80) {
    err(8, "TAVRO> CheckReply() PLC send error %d", static_cast<int>(index));
    if (index == kPlcNeedsReset) {
      const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
      if (gate->station < kStations) channel->stationReady[gate->station] = 0;
    }
    return 3;
  }
  channel->seqIndex = index;
  return 0;
}

}  // namespace tavro
