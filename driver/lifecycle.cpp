// ColdStart and EndKpx: a channel's start-up and the driver's shutdown.
#include <cstring>

#include "driver/kpx.h"
#include "core/codes.h"
#include "core/log.h"
#include "core/request.h"
#include "serial/port.h"

namespace tavro {

std::uint16_t ColdStart(DriverRequest* request) {
  const Platform& p = platform();
  ChannelState* channel = channelOf(request);
  const auto* vfd = static_cast<const Vfd*>(request->paramRecord);

  endedFlag.store(0);
  TAVRO_INFO("TAVRO> version compiled on " __DATE__ " at time " __TIME__);

  channel->timeout = vfd->timeout;
  channel->handle = 0;
  channel->rs485 = 0;
  channel->debug = 0;
  channel->ifgMs = 0;
  channel->seqIndex = 0;
  channel->indexMismatches = 0;
  std::memset(channel->stationReady, 0, sizeof channel->stationReady);
  channel->lateInput = 0;
  channel->quietAtMs = 0;
  channel->checksumMode = kChecksumAuto;
  std::memset(channel->checksumState, 0, sizeof channel->checksumState);
  channel->replySum = 0;
  channel->trace = 0;

  // A null buffer pointer records that the buffer is not allocated, so that
  // EndKpx releases only what exists.
  channel->rxBuf = nullptr;
  channel->txBuf = static_cast<std::uint8_t*>(p.allocate(kTxBufSize));
  if (channel->txBuf == nullptr) {
    TAVRO_ALARM("TAVRO> ColdStart() Unable to allocate memory for send buffer");
    return 2;
  }
  channel->txLen = 0;
  channel->rxBuf = static_cast<std::uint8_t*>(p.allocate(kRxBufSize));
  if (channel->rxBuf == nullptr) {
    TAVRO_ALARM("TAVRO> ColdStart() Unable to allocate memory for receive buffer");
    return 2;
  }
  channel->rxLen = 0;

  ReadInitFile(request);

  if (vfd->ComOn != 0) {
    // A name that fills all 12 bytes without a terminator names no port: the
    // channel gets an empty name, and the open fails as for a missing port.
    if (std::memchr(vfd->portName, '\0', sizeof vfd->portName) != nullptr) {
      std::memcpy(channel->portName, vfd->portName, std::strlen(vfd->portName) + 1);
    } else {
      channel->portName[0] = '\0';
    }
    channel->portParams = LineSettingsOf(vfd->portParams);
    channel->comFlags = kDefaultComFlags;
    if (OpenCom(channel) != 0) {
      TAVRO_INFO("TAVRO> ColdStart() port opened");
      ApplyReplyTimeout(channel);
      if (channel->rs485 != 1) TAVRO_INFO("TAVRO> ColdStart() RTS switching not enabled");
    } else {
      TAVRO_ALARM("TAVRO> ColdStart() error opening COM port");
    }
  } else {
    TAVRO_INFO("TAVRO> ColdStart() pVfd->ComOn flag is off");
  }
  TAVRO_INFO("TAVRO> ColdStart() installation OK!");
  return 0;
}

std::uint16_t EndKpx(DriverRequest* request) {
  const Platform& p = platform();
  ChannelState* channel = channelOf(request);
  // Once the driver is ended, EndKpx still releases the request's own
  // channel, so that every channel can be shut down; a channel with nothing
  // left to release is passed over in silence.
  if (endedFlag.exchange(1) == 1 && channel->txBuf == nullptr && channel->rxBuf == nullptr &&
      channel->handle == 0)
    return 0;
  if (channel->txBuf != nullptr) {
    p.release(channel->txBuf);
    channel->txBuf = nullptr;
  }
  if (channel->rxBuf != nullptr) {
    p.release(channel->rxBuf);
    channel->rxBuf = nullptr;
  }
  const std::uint16_t rc = CloseCom(request);
  TAVRO_INFO("TAVRO> EndKpx() exited, %d", rc);
  return rc;
}

}  // namespace tavro
