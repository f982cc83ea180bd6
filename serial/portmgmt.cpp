// ReOpenCom and ChangeKpxParams: restart or move a channel's line at run time.
#include <cstring>

#include "host/sylvex.h"
#include "serial/port.h"

namespace tavro {

std::uint16_t ReOpenCom(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  // A port still open is closed first: opened again on top, its handle would
  // be lost, and the device would stay held until the process ends.
  if (channel->handle != 0) CloseCom(request);
  if (OpenCom(channel) == 0) {
    err(32, "TAVRO> ReOpenCom() open COM port failed, exited 2");
    return 2;
  }
  err(8, "TAVRO> ReOpenCom() port opened");
  ApplyReplyTimeout(channel);
  err(8, "TAVRO> ReOpenCom() exited 0");
  return 0;
}

std::uint16_t ChangeKpxParams(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* change = static_cast<const PortChange*>(request->paramRecord);

  // A name that fills the field without a terminator cannot be the name of
  // any port; refuse it before anything changes.
  if (std::memchr(change->portName, '\0', sizeof change->portName) == nullptr) {
    err(8, "TAVRO> ChangeKpxParams() open new COM port failed");
    return 2;
  }
  if (change->timeout != 0 && change->timeout != 0xFFFFFFFFu) channel->timeout = change->timeout;
  if (channel->handle != 0) CloseCom(request);
  std::memcpy(channel->portName, change->portName, std::strlen(change->portName) + 1);
  if (change->portParams.baudRate != 0) channel->portParams = change->portParams;
  if (OpenCom(channel) == 0) {
    err(8, "TAVRO> ChangeKpxParams() open new COM port failed");
    return 2;
  }
  err(8, "TAVRO> ChangeKpxParams() port opened");
  ApplyReplyTimeout(channel);
  return 0;
}

}  // namespace tavro
