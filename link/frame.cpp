/*
 * Codes station-link frames into the channel's send buffer. The checksum sums bytes with a left
 * rotation before each one and an end-around carry. AssembleRequest checksums the unstuffed frame,
 * then stuffs only the bytes after the 5-byte header and puts the checksum after them unstuffed.
 * Requests carry seqIndex in byte 3, and it is kept in the cycle 0x40..0x7F.
 */
#include "link/frame.h"

#include <cstring>

namespace tavro {

std::uint8_t ChecksumAdd(std::uint8_t sum, const std::uint8_t* bytes, std::size_t n) {
  unsigned acc = sum;
  for (std::size_t i = 0; i < n; ++i) {
    acc = ((acc << 1) | (acc >> 7)) & 0xFF;  // rotate left within 8 bits
    acc += bytes[i];
    // Example: acc 0x80 rotates to 0x01, and adding 0xFF gives 0x100, which wraps to 0x01.
    if (acc > 0xFF) acc -= 0xFF;  // end-around carry
  }
  return static_cast<std::uint8_t>(acc);
}

// The checksum byte goes on the line unstuffed, so 0x02 is replaced by 0xFD; a receiver must apply
// the same mapping.
std::uint8_t ChecksumFinal(std::uint8_t sum) { return sum == kStx ? 0xFD : sum; }

std::uint8_t FrameChecksum(const std::uint8_t* frame, std::uint8_t n) {
  if (n == 0) return 0;
  return ChecksumFinal(ChecksumAdd(0, frame, n));
}

std::uint8_t StuffStx(std::uint8_t* run, std::uint8_t n, std::size_t room) {
  std::uint8_t scratch[kStuffScratch];
  const std::size_t limit = room < kStuffScratch ? room : kStuffScratch;
  std::size_t out = 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::size_t need = run[i] == kStx ? 2 : 1;
    if (out + need > limit) return 0;  // would not fit: refuse, untouched
    scratch[out++] = run[i];
    if (run[i] == kStx) scratch[out++] = 0x00;
  }
  if (out != 0) std::memcpy(run, scratch, out);
  return static_cast<std::uint8_t>(out);
}

std::uint8_t AdvanceIndex(ChannelState* channel) {
  channel->seqIndex = channel->seqIndex == 0x7F ? 0x40 : static_cast<std::uint8_t>(channel->seqIndex + 1);
  return channel->seqIndex;
}

void BuildResetFrame(ChannelState* channel, std::uint8_t station) {
  std::uint8_t* f = channel->txBuf;
  f[0] = kStx;
  f[1] = 0x07;
  f[2] = static_cast<std::uint8_t>(0x10 + station);
  f[3] = 0x40;
  f[4] = kCmdReset;
  f[5] = 0x52;
  // The reset frame carries index 0x40 in byte 3, so seqIndex is set to match it.
  channel->seqIndex = 0x40;
  f[6] = FrameChecksum(f, 6);
  channel->txLen = 7;
}

bool AssembleRequest(ChannelState* channel, std::uint8_t stationByte, std::uint8_t command,
                     std::uint8_t count, std::uint16_t address, const std::uint8_t* data,
                     std::uint8_t n) {
  // Build in a local frame first so that a frame that cannot fit leaves the
  // send buffer as it was.
  std::uint8_t f[kTxBufSize];
  // Byte 1 holds this unstuffed length even when stuffing makes the frame longer; for n 2 it is
  // 11.
  const std::size_t plain = 9u + n;  // header 5, count, address 2, data, checksum
  if (plain > kTxBufSize) return false;
  f[0] = kStx;
  f[1] = static_cast<std::uint8_t>(plain);
  f[2] = stationByte;
  f[3] = channel->seqIndex;
  f[4] = command;
  f[5] = count;
  f[6] = static_cast<std::uint8_t>(address >> 8);
  f[7] = static_cast<std::uint8_t>(address & 0xFF);
  if (n != 0) std::memcpy(f + 8, data, n);
  const std::uint8_t checksum = FrameChecksum(f, static_cast<std::uint8_t>(8 + n));
  // The stuffed run must leave one byte for the checksum.
  const std::uint8_t run = StuffStx(f + 5, static_cast<std::uint8_t>(3 + n), kTxBufSize - 6);
  if (run == 0) return false;
  // Five header bytes, the stuffed run and the checksum: with n 2 and no 0x02, the run is 5 and
  // len is 11.
  const std::size_t len = 6u + run;
  f[len - 1] = checksum;
  std::memcpy(channel->txBuf, f, len);
  channel->txLen = static_cast<std::uint16_t>(len);
  return true;
}

}  // namespace tavro
