// The per-channel state block. The host allocates it with the size that
// GetKpxInfo reports and passes it in every request; only the driver writes
// its contents. Every layer of the driver works on it; it sits below them
// all and knows nothing of the host's other records.
#ifndef TAVRO_CORE_CHANNEL_H
#define TAVRO_CORE_CHANNEL_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tavro {

// A line's settings, laid out as the host's PortParams record: baud rate,
// data bits, stop-bits code (0 one, 1 one and a half, 2 two) and parity code
// (0 none, 1 odd, 2 even, 3 mark, 4 space). Only the low byte of the last
// three reaches the port.
struct LineSettings {
  std::uint16_t baudRate;
  std::uint16_t dataBits;
  std::uint16_t stopBits;
  std::uint16_t parity;
};

inline constexpr std::size_t kTxBufSize = 32;
inline constexpr std::size_t kRxBufSize = 128;
inline constexpr std::uint16_t kDefaultComFlags = 0x0303;
inline constexpr int kStations = 16;

// Reply checksum verification, from the initialisation file.
enum : std::uint8_t { kChecksumAuto = 0, kChecksumOn = 1, kChecksumOff = 2 };
// What a channel knows of a station's reply checksums (checksumState):
// below kChecksumGood, the number of wrong checksums before any good one.
enum : std::uint8_t { kChecksumGood = 0x10, kChecksumAbsent = 0x20 };
inline constexpr std::uint8_t kChecksumMissesToGiveUp = 3;

struct ChannelState {
  std::uint32_t timeout;    // reply timeout, units of 10 ms
  PortHandle handle;        // open port, or 0
  char portName[12];        // NUL-terminated
  LineSettings portParams;  // baud, data bits, stop-bits code, parity code
  std::uint16_t comFlags;   // line-control selection for ComOpen
  std::uint8_t* txBuf;      // 32 bytes; null when not allocated
  std::uint8_t* rxBuf;      // 128 bytes; null when not allocated
  std::uint16_t txLen;      // bytes of txBuf to send
  std::uint16_t rxLen;      // expected, then received count
  std::uint8_t rs485;       // 1: the initialisation file enables RS485
  std::uint8_t stationReady[kStations];  // 1: station reset on this channel
  std::uint8_t seqIndex;         // request index of the station link
  std::uint8_t indexMismatches;  // replies with another index since the last match
  std::uint16_t debug;           // 1: the two debug messages are logged
  std::uint16_t ifgMs;           // inter-frame gap in ms, 0: none
  // Until this tick, bytes of an exchange that ended without its answer may
  // still arrive; Send discards them first (while lateInput is 1).
  std::uint32_t quietAtMs;
  std::uint8_t lateInput;
  std::uint8_t checksumMode;                 // kChecksumAuto, On or Off
  std::uint8_t checksumState[kStations];     // per station, see kChecksumGood
  std::uint8_t replySum;                     // running checksum of the reply header
  std::uint8_t trace;                        // 1: every frame sent and received is logged
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(ChannelState, handle) == 4);
static_assert(offsetof(ChannelState, portName) == 8);
static_assert(offsetof(ChannelState, portParams) == 20);
static_assert(offsetof(ChannelState, comFlags) == 28);
static_assert(offsetof(ChannelState, txBuf) == 32);
static_assert(offsetof(ChannelState, rxBuf) == 36);
static_assert(offsetof(ChannelState, txLen) == 40);
static_assert(offsetof(ChannelState, rxLen) == 42);
static_assert(offsetof(ChannelState, rs485) == 44);
static_assert(offsetof(ChannelState, stationReady) == 45);
static_assert(offsetof(ChannelState, seqIndex) == 61);
static_assert(offsetof(ChannelState, indexMismatches) == 62);
static_assert(offsetof(ChannelState, debug) == 64);
static_assert(offsetof(ChannelState, ifgMs) == 66);
static_assert(offsetof(ChannelState, quietAtMs) == 68);
static_assert(sizeof(ChannelState) == 92);
#endif

}  // namespace tavro

#endif
