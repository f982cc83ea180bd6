// Serial port primitives and the channel's OpenCom / CloseCom.
#include "serial/port.h"

#include <cstring>

#include "core/log.h"

namespace tavro {

void ApplyLineControl(CommState& dcb, std::uint16_t comFlags) {
  if (comFlags & 0x0101) {
    dcb.fDtrControl = kDtrEnable;
  } else if (comFlags & 0x8000) {
    dcb.fDtrControl = kDtrHandshake;
  } else {
    dcb.fDtrControl = kDtrDisable;
  }
  if (comFlags & 0x0202) {
    dcb.fRtsControl = kRtsEnable;
  } else if (comFlags & 0x1000) {
    dcb.fRtsControl = kRtsHandshake;
  } else if (comFlags & 0x2000) {
    dcb.fRtsControl = kRtsToggle;
  } else {
    dcb.fRtsControl = kRtsDisable;
  }
}

int ComOpen(const char* name, const LineSettings& params, std::uint16_t comFlags, PortHandle* out) {
  const Platform& p = platform();
  const PortHandle h = p.openDevice(name);
  *out = h;
  if (h == kInvalidHandle) return kPortOpenFailed;
  // The null device is opened but never configured.
  if (std::strcmp(name, "NUL") == 0) return kPortOk;

  CommState dcb{};
  dcb.dcbLength = 28;
  if (!p.getCommState(h, &dcb)) {
    p.closeDevice(h);
    return kPortNoSettings;
  }
  // Writes get a limit too: a port that stops taking bytes (a virtual COM
  // port whose far end hung) must not hold the host's thread for ever: a
  // second beyond one character's time for each byte.
  const CommTimeouts timeouts{0, 0, kOpenReadTimeoutMs, LineTimeMs(params, 1), kWriteTimeoutMs};
  if (!p.setCommTimeouts(h, &timeouts)) {
    p.closeDevice(h);
    return kPortOpenFailed;
  }
  dcb.baudRate = params.baudRate;
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fAbortOnError = 0;
  ApplyLineControl(dcb, comFlags);
  dcb.byteSize = static_cast<std::uint8_t>(params.dataBits);
  dcb.parity = static_cast<std::uint8_t>(params.parity);
  dcb.stopBits = static_cast<std::uint8_t>(params.stopBits);
  dcb.errorChar = static_cast<char>(0xFC);
  if (!p.setCommState(h, &dcb)) {
    p.closeDevice(h);
    return kPortSettingsRefused;
  }
  p.setupComm(h, kQueueSize, kQueueSize);
  return kPortOk;
}

int ComClose(PortHandle handle) { return platform().closeDevice(handle) ? kPortOk : kPortIoFailed; }

std::uint32_t CharTimeUs(const LineSettings& params) {
  if (params.baudRate == 0) return 0;
  const unsigned size = params.dataBits & 0xFFu;  // only the low byte reaches the port
  const unsigned dataBits = size >= 5 && size <= 8 ? size : 8u;
  const unsigned bits = 1u + dataBits + ((params.parity & 0xFF) != 0 ? 1u : 0u) +
                        ((params.stopBits & 0xFF) != 0 ? 2u : 1u);
  return (bits * 1000000u + params.baudRate - 1u) / params.baudRate;
}

std::uint32_t LineTimeMs(const LineSettings& params, std::uint32_t bytes) {
  const std::uint64_t us = std::uint64_t{CharTimeUs(params)} * bytes;
  return static_cast<std::uint32_t>((us + 999u) / 1000u);
}

std::uint32_t ComSetReadTimeoutMs(PortHandle handle, std::uint32_t ms) {
  const Platform& p = platform();
  CommTimeouts timeouts{};
  if (!p.getCommTimeouts(handle, &timeouts)) return 0;
  const std::uint32_t previous = timeouts.readTotalTimeoutConstant;
  if (previous != ms) {
    timeouts.readTotalTimeoutConstant = ms;
    if (!p.setCommTimeouts(handle, &timeouts)) return 0;
  }
  return previous;
}

std::uint32_t ComSetTimeout(PortHandle handle, std::uint32_t t) {
  return ComSetReadTimeoutMs(handle, t * 10u) / 10u;
}

int ComFlush(PortHandle handle) {
  const Platform& p = platform();
  std::uint32_t errors = 0;
  std::uint32_t waiting = 0;
  if (p.clearCommError(handle, &errors, &waiting) && waiting == 0) return kPortOk;

  // Full blocks mean more is waiting, but a device that never stops talking
  // (a babbling station, a fast line or a pseudo-terminal flooded by its far
  // end) must not hold the caller for ever: after 8 KiB discarded the flush
  // gives up and the transaction goes on with what the line carries.
  constexpr int kMaxDiscardingReads = 16;
  const std::uint32_t previous = ComSetTimeout(handle, 5);
  std::uint8_t scratch[512];
  bool readOk = true;
  for (int reads = 0; reads < kMaxDiscardingReads; ++reads) {
    std::uint32_t got = 0;
    readOk = p.readFile(handle, scratch, sizeof scratch, &got) != 0;
    if (!readOk || got != sizeof scratch) break;
  }
  if (previous != 0) ComSetTimeout(handle, previous);
  return readOk ? kPortOk : kPortDiscardFailed;
}

int ComWrite(PortHandle handle, const std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t* written) {
  std::uint32_t put = 0;
  if (!platform().writeFile(handle, buffer, length, &put)) return kPortIoFailed;
  if (written) *written = put;
  return put == length ? kPortOk : kPortShortWrite;
}

int ComRead(PortHandle handle, std::uint8_t* buffer, std::uint16_t count, std::uint32_t* got) {
  if (got) *got = 0;
  std::uint32_t n = 0;
  if (!platform().readFile(handle, buffer, count, &n)) return kPortIoFailed;
  if (n == 0) return kPortIoFailed;
  if (got) *got = n;
  return kPortOk;
}

PortHandle OpenCom(ChannelState* channel) {
  PortHandle h = 0;
  // The block holds whatever the host allocated until a ColdStart with a port
  // or a ChangeKpxParams names one: a name without a terminator in its field
  // is never handed on, so nothing beyond the field is read.
  const bool named = std::memchr(channel->portName, '\0', sizeof channel->portName) != nullptr;
  if (!named || ComOpen(channel->portName, channel->portParams, channel->comFlags, &h) != 0) {
    TAVRO_ALARM("TAVRO> OpenCom() failed");
    return 0;
  }
  TAVRO_INFO("TAVRO> OpenCom() File handle %u", static_cast<unsigned>(h));
  channel->handle = h;
  return h;
}

void ApplyReplyTimeout(ChannelState* channel) {
  // The port counts in milliseconds, 32 bits wide: a timeout whose tenfold
  // wraps to 0 would lift the limit just the same.
  if (channel->timeout * 10u != 0) ComSetTimeout(channel->handle, channel->timeout);
}

int ClosePort(ChannelState* channel) {
  if (channel->handle == 0) return kPortOk;
  if (ComClose(channel->handle) != kPortOk) return kPortIoFailed;
  channel->handle = 0;
  return kPortOk;
}

}  // namespace tavro
