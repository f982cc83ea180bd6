// CheckReply: judges a reply header, keeps the request index in step and
// verifies the reply's checksum.
#include "core/log.h"
#include "link/frame.h"
#include "link/link.h"

namespace tavro {
namespace {

// A reply whose index lies 1 to 8 steps behind the request's in the cycle
// 0x40..0x7F answers a request this channel sent earlier: its station
// answered after the driver had given up waiting.
bool answersEarlierRequest(std::uint8_t index, std::uint8_t request) {
  if ((index & 0xC0) != 0x40 || (request & 0xC0) != 0x40) return false;
  const unsigned behind = (request - index) & 0x3Fu;
  return behind >= 1 && behind <= kMaxLateReplies;
}

ReplyCheck checkHeader(ChannelState* channel, std::uint32_t station) {
  const std::uint8_t* h = channel->rxBuf;
  if (h[0] != kStx || h[2] != 0x10 || h[4] != kReplyMarker) {
    TAVRO_INFO("TAVRO> CheckReply() %02X %02X %02X", h[0], h[2], h[4]);
    return kReplyBad;
  }
  if (h[1] < 5) {
    TAVRO_INFO("TAVRO> CheckReply() Wrong length (<5) in reply message");
    return kReplyBad;
  }
  channel->replySum = ChecksumAdd(0, h, 5);
  const std::uint8_t index = h[3];
  if (index == channel->seqIndex) {
    channel->indexMismatches = 0;
    return kReplyGood;
  }
  if (answersEarlierRequest(index, channel->seqIndex)) {
    TAVRO_INFO("TAVRO> CheckReply() Late reply (%02Xh, request %02Xh) dropped", index, channel->seqIndex);
    return kReplyLate;
  }
  ++channel->indexMismatches;
  TAVRO_INFO("TAVRO> CheckReply() Index differend (%02Xh != %02Xh, %u)", index, channel->seqIndex,
      static_cast<unsigned>(channel->indexMismatches));
  if (channel->indexMismatches >= 9) return kReplyMismatches;
  if ((index & 0x40) == 0) {
    TAVRO_INFO("TAVRO> CheckReply() Index wrong");
    return kReplyBad;
  }
  if (index & 0x80) {
    TAVRO_INFO("TAVRO> CheckReply() PLC send error %d", static_cast<int>(index));
    if (index == kPlcNeedsReset && station < kStations) channel->stationReady[station] = 0;
    return kReplyPlcError;
  }
  channel->seqIndex = index;
  return kReplyGood;
}

// The data part of n bytes (the last one the checksum) is in rxBuf; the
// header's share of the checksum is in replySum.
ReplyCheck checkData(ChannelState* channel, std::uint32_t station, std::uint16_t n) {
  if (channel->checksumMode == kChecksumOff) return kReplyGood;
  // A data part cut short at the end of the buffer carries no checksum to
  // verify; the transaction judges its length.
  if (channel->rxLen != n) return kReplyGood;
  std::uint8_t* state = station < kStations ? &channel->checksumState[station] : nullptr;
  const bool automatic = channel->checksumMode == kChecksumAuto && state != nullptr;
  if (automatic && *state == kChecksumAbsent) return kReplyGood;

  const std::uint8_t* d = channel->rxBuf;
  const std::uint8_t expected = ChecksumFinal(ChecksumAdd(channel->replySum, d, n - 1u));
  const std::uint8_t got = d[n - 1u];
  if (got == expected) {
    if (automatic) *state = kChecksumGood;
    return kReplyGood;
  }
  TAVRO_INFO("TAVRO> CheckReply() Checksum %02Xh, expected %02Xh", got, expected);
  if (automatic && *state < kChecksumGood && ++*state >= kChecksumMissesToGiveUp) {
    *state = kChecksumAbsent;
    TAVRO_ALARM(
        "TAVRO> CheckReply() Station %u fills no reply checksum: not verified (CHECKSUM = OFF in "
        "the initialisation file turns the check off)",
        static_cast<unsigned>(station));
  }
  return kReplyBad;
}

}  // namespace

ReplyCheck CheckReply(ChannelState* channel, std::uint32_t station, std::uint16_t phase) {
  return phase == 0 ? checkHeader(channel, station) : checkData(channel, station, phase);
}

}  // namespace tavro
