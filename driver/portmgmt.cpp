// The host's port functions: CloseCom, and ReOpenCom and ChangeKpxParams,
// which restart or move a channel's line at run time.
#include <cstring>

#include "core/log.h"
#include "core/request.h"
#include "driver/kpx.h"
#include "serial/port.h"

namespace tavro {

std::uint16_t CloseCom(DriverRequest* request) {
  if (ClosePort(channelOf(request)) == kPortOk) return kDone;
  TAVRO_INFO("TAVRO> CloseCom() exited 2");
  return kFailed;
}

std::uint16_t ReOpenCom(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  // A port still open is closed first: opened again on top, its handle would
  // be lost, and the device would stay held until the process ends. One that
  // does not close stays the channel's, for a later CloseCom to try again.
  if (channel->handle != 0 && CloseCom(request) != kDone) {
    TAVRO_ALARM("TAVRO> ReOpenCom() open COM port failed, exited 2");
    return kFailed;
  }
  if (OpenCom(channel) == 0) {
    TAVRO_ALARM("TAVRO> ReOpenCom() open COM port failed, exited 2");
    return kFailed;
  }
  TAVRO_INFO("TAVRO> ReOpenCom() port opened");
  ApplyReplyTimeout(channel);
  TAVRO_INFO("TAVRO> ReOpenCom() exited 0");
  return kDone;
}

std::uint16_t ChangeKpxParams(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* change = static_cast<const PortChange*>(request->paramRecord);

  // A name that fills the field without a terminator cannot be the name of
  // any port; refuse it before anything changes.
  if (std::memchr(change->portName, '\0', sizeof change->portName) == nullptr) {
    TAVRO_INFO("TAVRO> ChangeKpxParams() open new COM port failed");
    return kFailed;
  }
  if (change->timeout != 0 && change->timeout != 0xFFFFFFFFu) channel->timeout = change->timeout;
  const bool closed = channel->handle == 0 || CloseCom(request) == kDone;
  std::memcpy(channel->portName, change->portName, std::strlen(change->portName) + 1);
  if (change->portParams.baudRate != 0) channel->portParams = LineSettingsOf(change->portParams);
  // A port that did not close stays the channel's (a new one opened on top
  // would lose it); the new settings wait for a later ReOpenCom.
  if (!closed || OpenCom(channel) == 0) {
    TAVRO_INFO("TAVRO> ChangeKpxParams() open new COM port failed");
    return kFailed;
  }
  TAVRO_INFO("TAVRO> ChangeKpxParams() port opened");
  ApplyReplyTimeout(channel);
  return kDone;
}

}  // namespace tavro
