// Send and Receive: frames between the channel's buffers and the line.
#include "host/sylvex.h"
#include "link/frame.h"
#include "link/link.h"
#include "serial/port.h"

namespace tavro {

void WaitIfg(ChannelState* channel) {
  const Platform& p = platform();
  // Elapsed time from the difference of two clock readings, so that the wrap
  // of the millisecond counter cannot stretch the wait.
  const std::uint32_t start = p.tickMs();
  for (;;) {
    p.sleepMs(channel->ifgMs);
    const std::uint32_t elapsedMs = p.tickMs() - start;
    const double e = static_cast<double>(elapsedMs) * 0.001 * 1001.0;
    if (e >= channel->ifgMs) return;
    if (channel->debug != 0) err(8, "TAVRO> IFG failed (%lfms < %dms)", e, static_cast<int>(channel->ifgMs));
  }
}

std::uint16_t Send(ChannelState* channel) {
  const Platform& p = platform();
  if (channel->ifgMs != 0) WaitIfg(channel);
  if (p.escapeCommFunction(channel->handle, kSetRts) != 1)
    err(8, "TAVRO> Send() EscapeCommFunction() failed");
  ComFlush(channel->handle);
  std::uint32_t written = 0;
  const int rc = ComWrite(channel->handle, channel->txBuf, channel->txLen, &written);
  p.clearCommError(channel->handle, nullptr, nullptr);
  p.sleepMs(kRtsHoldMs);
  const int dropped = p.escapeCommFunction(channel->handle, kClrRts);
  if (dropped != 1) err(8, "TAVRO> Send() EscapeCommFunction() failed (%d)", dropped);
  if (rc == 0 && written == channel->txLen) return 0;
  err(8, "TAVRO> Send() Unable to send message.");
  return 2;
}

std::uint16_t ReceiveRaw(DriverRequest* request, std::uint8_t mode) {
  ChannelState* channel = channelOf(request);
  if (mode != kStuffedMode) {
    // One port read for the whole count. The receive buffer may be shifted
    // by one byte for a write reply, so a count is never more than 127.
    if (channel->rxLen == 0 || channel->rxLen > kRxBufSize - 1) {
      err(8, "TAVRO> Receive() Wrong function parameter");
      return 1;
    }
    std::uint32_t got = 0;
    if (ComRead(channel->handle, channel->rxBuf, channel->rxLen, &got) != 0) {
      err(8, "TAVRO> Receive() Nothing replied");
      return 2;
    }
    if (got != channel->rxLen) {
      err(8, "TAVRO> Receive() Different reply length %d (%d)", static_cast<int>(got),
          static_cast<int>(channel->rxLen));
      return 1;
    }
    return 0;
  }

  // Stuffed mode: one byte at a time until rxLen bytes other than 0x02 have
  // arrived (a stuffed 0x02 is followed by a counted 0x00), or the buffer is
  // full.
  std::uint16_t stored = 0;
  std::uint16_t plain = 0;
  int code = 0;
  for (;;) {
    std::uint32_t got = 0;
    code = ComRead(channel->handle, channel->rxBuf + stored, 1, &got);
    if (code != 0) break;
    if (channel->rxBuf[stored] != kStx) ++plain;
    ++stored;
    if (plain == channel->rxLen) break;
    if (stored >= kRxBufSize) break;
  }
  channel->rxLen = stored;
  return static_cast<std::uint16_t>(code);
}

std::uint16_t Receive(DriverRequest* request, std::uint8_t mode) {
  ChannelState* channel = channelOf(request);
  const std::uint16_t rc = ReceiveRaw(request, mode);
  if (rc != 0) return rc;
  if (mode != kStuffedMode) return 0;

  std::uint8_t* buf = channel->rxBuf;
  const std::uint16_t raw = channel->rxLen;
  std::uint16_t r = 0;
  std::uint16_t w = 0;
  while (r < raw) {
    const std::uint8_t b = buf[r];
    buf[w] = b;
    if (b == kStx) {
      // The 0x00 that must follow was never received when the 0x02 is the
      // last byte: as malformed as a wrong byte after it.
      if (r + 1 >= raw || buf[r + 1] != 0x00) {
        err(8, "TAVRO> Receive() STX warning no 00");
        return 1;
      }
      ++r;
    }
    ++r;
    ++w;
  }
  if (w != raw) {
    if (channel->debug != 0) err(8, "TAVRO> Receive() Message Length %d becomes %d", static_cast<int>(raw), static_cast<int>(w));
    channel->rxLen = w;
  }
  return 0;
}

}  // namespace tavro
