// Frame transmission and reception, reply checking and station reset. Every
// operation takes the channel and explicit arguments; nothing here sees the
// host's records.
#ifndef TAVRO_LINK_LINK_H
#define TAVRO_LINK_LINK_H

#include <cstdint>

#include "core/channel.h"
#include "core/codes.h"

namespace tavro {

inline constexpr std::uint8_t kFixedMode = 0x00;
inline constexpr std::uint8_t kStuffedMode = 0xFF;
inline constexpr std::uint32_t kRtsHoldMs = 15;
// Slack on top of computed line times: timer granularity, a USB adapter's
// latency, a station that pauses between bytes.
inline constexpr std::uint32_t kLineMarginMs = 20;
// At most this many late replies are dropped while an attempt waits for its
// own answer: only so many earlier requests can still be answered late.
inline constexpr int kMaxLateReplies = 8;

// The reply timeout in force on the channel's open port, in ms.
std::uint32_t ReplyTimeoutMs(const ChannelState* channel);

// Puts txBuf[0..txLen) on the line with RTS keyed around it: 0, or 2 when
// the frame could not be written whole.
std::uint16_t Send(ChannelState* channel);
void WaitIfg(ChannelState* channel);

// Receives into dest, within rxBuf, and reports in *got (and in rxLen) what
// arrived. Fixed mode: count bytes in one port read under the reply timeout.
// Stuffed mode: a reply's data part of count unstuffed bytes, unstuffed in
// place, which must be in whole by one deadline: the reply timeout plus the
// line time of the announced bytes (all of them stuffed) from its start.
// Codes: 0; 1 refused or malformed; 2 nothing, or not in time; in stuffed
// mode also the failed port read's 7.
std::uint16_t Receive(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint8_t mode,
                      std::uint16_t* got);
// Receive in fixed mode, ended at the latest at the tick deadlineMs.
std::uint16_t ReceiveBy(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint32_t deadlineMs,
                        std::uint16_t* got);
// Reads and throws away the data part of a reply (n unstuffed bytes) under
// the same deadline as a stuffed reception. Returns 0, or 2 when it did not
// come whole in time.
std::uint16_t DropReplyData(ChannelState* channel, std::uint16_t n);
// An attempt waiting for its own answer while answers to earlier requests
// arrive: those are dropped, and the attempt reads on within the time it has
// left (one reply timeout from the first late reply, plus the time the line
// was busy with them).
struct AnswerWait {
  int lateReplies = 0;
  std::uint32_t answerByMs = 0;
};
// Receives count bytes of an answer in fixed mode: under the reply timeout
// until a late reply was dropped, then by the attempt's deadline.
std::uint16_t ReceiveAnswer(ChannelState* channel, AnswerWait* wait, std::uint8_t* dest, std::uint16_t count,
                            std::uint16_t* got);
// Whether the header in rxBuf, judged kReplyLate, may be dropped: no more
// than kMaxLateReplies per attempt.
bool MayDropLateReply(const AnswerWait* wait);
// Drops the late reply whose header is in rxBuf (its data part read to its
// end): 0, or 2 when it did not come whole in time.
std::uint16_t DropLateReply(ChannelState* channel, AnswerWait* wait);

// Marks the channel's line as possibly still carrying an answer to an
// exchange that ended without it: the next Send first discards what comes
// within one reply timeout from now.
void ExpectLateInput(ChannelState* channel);

// Judges a reply of the given station. phase 0: the header in rxBuf[0..5);
// it starts the reply's checksum. Any other phase: the data part of that
// many bytes is in rxBuf (rxLen of them arrived); its checksum is verified
// as the channel's setting asks.
ReplyCheck CheckReply(ChannelState* channel, std::uint32_t station, std::uint16_t phase);

// Resets a station's link: 0 when it confirmed, 2 otherwise.
std::uint16_t ResetSlave(ChannelState* channel, std::uint8_t station);

}  // namespace tavro

#endif
