// Send and Receive: frames between the channel's buffers and the line.
#include <cstdio>

#include "core/log.h"
#include "link/frame.h"
#include "link/link.h"
#include "serial/port.h"

namespace tavro {
namespace {

// Milliseconds from now until a tick, negative once it has passed. Ticks
// wrap; differences of up to 24 days are told right.
std::int32_t msUntil(std::uint32_t tick) {
  return static_cast<std::int32_t>(tick - platform().tickMs());
}

// With TRACE = ON the bytes of every frame sent and of every piece of input
// received or discarded are logged as they were on the line (stuffed), in
// hex, at most kTraceBytes a message.
constexpr std::uint32_t kTraceBytes = 32;

void trace(const ChannelState* channel, const char* what, const std::uint8_t* bytes, std::uint32_t n) {
  if (channel->trace == 0) return;
  char hex[kTraceBytes * 3 + 1];  // "XX " a byte, and the terminator of the last
  for (std::uint32_t at = 0; at < n; at += kTraceBytes) {
    const std::uint32_t k = n - at < kTraceBytes ? n - at : kTraceBytes;
    for (std::uint32_t i = 0; i < k; ++i) std::snprintf(hex + 3 * i, 4, "%02X ", bytes[at + i]);
    hex[3 * k - 1] = '\0';
    TAVRO_INFO("TAVRO> Trace %s %s", what, hex);
  }
}

// Line errors (a byte received with a parity or framing error, input lost)
// make a reception worthless. Only asked when the channel uses parity: a
// line without it cannot tell a damaged byte.
constexpr std::uint32_t kLineErrors = kCeRxOver | kCeOverrun | kCeRxParity | kCeFrame;

bool lineErrorSeen(ChannelState* channel) {
  if ((channel->portParams.parity & 0xFF) == 0) return false;
  std::uint32_t errors = 0;
  if (!platform().clearCommError(channel->handle, &errors, nullptr)) return false;
  errors &= kLineErrors;
  if (errors == 0) return false;
  TAVRO_INFO("TAVRO> Receive() Line error %04Xh", static_cast<unsigned>(errors));
  return true;
}

// Holds RTS until the frame has left the port: at least kRtsHoldMs after the
// write returned, and at least the frame's line time and one character more.
void holdRts(ChannelState* channel, std::uint32_t writtenAtMs) {
  const Platform& p = platform();
  const std::uint32_t lineMs = LineTimeMs(channel->portParams, channel->txLen + 1u);
  p.sleepMs(kRtsHoldMs);
  if (lineMs <= kRtsHoldMs) return;
  p.drainOutput(channel->handle, lineMs - kRtsHoldMs + kLineMarginMs);
  // Both readings are whole milliseconds: one more makes up for the part of
  // a millisecond that the first one dropped.
  const std::uint32_t elapsed = p.tickMs() - writtenAtMs;
  if (elapsed < lineMs + 1) p.sleepMs(lineMs + 1 - elapsed);
}

// Discards input until the channel's quiet time: what an earlier exchange's
// station still sends must not be taken for the answer to the next request.
void discardLateInput(ChannelState* channel) {
  channel->lateInput = 0;
  std::int32_t left = msUntil(channel->quietAtMs);
  if (left <= 0) return;
  const std::uint32_t full = ReplyTimeoutMs(channel);
  std::uint8_t scratch[64];
  while (left > 0) {
    ComSetReadTimeoutMs(channel->handle, static_cast<std::uint32_t>(left));
    std::uint32_t got = 0;
    if (!platform().readFile(channel->handle, scratch, sizeof scratch, &got)) break;
    trace(channel, "discarded", scratch, got);
    left = msUntil(channel->quietAtMs);
  }
  ComSetReadTimeoutMs(channel->handle, full);
}

// Reads up to count bytes (at least one), at the latest by the deadline:
// the port's timeout is cut to what is left when that is less than the
// reply timeout. *cut records that the timeout must be put back.
int readBy(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint32_t deadlineMs,
           bool* cut, bool* expired, std::uint32_t* got) {
  const std::int32_t left = msUntil(deadlineMs);
  if (left <= 0) {
    *expired = true;
    return 7;
  }
  if (static_cast<std::uint32_t>(left) < ReplyTimeoutMs(channel)) {
    ComSetReadTimeoutMs(channel->handle, static_cast<std::uint32_t>(left));
    *cut = true;
  }
  const int code = ComRead(channel->handle, dest, count, got);
  if (code == 0) trace(channel, "received", dest, *got);
  if (code != 0 && *cut && msUntil(deadlineMs) <= 0) *expired = true;
  return code;
}

// The deadline of a data part of n unstuffed bytes received from now on.
std::uint32_t dataDeadline(const ChannelState* channel, std::uint16_t n) {
  return platform().tickMs() + ReplyTimeoutMs(channel) + LineTimeMs(channel->portParams, 2u * n) +
         kLineMarginMs;
}

}  // namespace

std::uint32_t ReplyTimeoutMs(const ChannelState* channel) {
  // A timeout of 0 is never applied to the port (see ApplyReplyTimeout).
  const std::uint32_t ms = channel->timeout * 10u;
  return ms != 0 ? ms : kOpenReadTimeoutMs;
}

void ExpectLateInput(ChannelState* channel) {
  channel->lateInput = 1;
  channel->quietAtMs = platform().tickMs() + ReplyTimeoutMs(channel);
}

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
    if (channel->debug != 0) TAVRO_INFO("TAVRO> IFG failed (%lfms < %dms)", e, static_cast<int>(channel->ifgMs));
  }
}

std::uint16_t Send(ChannelState* channel) {
  const Platform& p = platform();
  if (channel->lateInput != 0) discardLateInput(channel);
  if (channel->ifgMs != 0) WaitIfg(channel);
  if (p.escapeCommFunction(channel->handle, kSetRts) != 1)
    TAVRO_INFO("TAVRO> Send() EscapeCommFunction() failed");
  ComFlush(channel->handle);
  std::uint32_t written = 0;
  const int rc = ComWrite(channel->handle, channel->txBuf, channel->txLen, &written);
  trace(channel, "sent", channel->txBuf, written);
  // The clock is read only where the hold can outlast kRtsHoldMs.
  const bool longFrame = LineTimeMs(channel->portParams, channel->txLen + 1u) > kRtsHoldMs;
  const std::uint32_t writtenAt = longFrame ? p.tickMs() : 0;
  p.clearCommError(channel->handle, nullptr, nullptr);
  holdRts(channel, writtenAt);
  const int dropped = p.escapeCommFunction(channel->handle, kClrRts);
  if (dropped != 1) TAVRO_INFO("TAVRO> Send() EscapeCommFunction() failed (%d)", dropped);
  if (rc == 0 && written == channel->txLen) return 0;
  TAVRO_INFO("TAVRO> Send() Unable to send message.");
  return 2;
}

namespace {

std::uint16_t receiveFixed(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint16_t* got) {
  *got = 0;
  // One port read for the whole count. A write reply's header is received
  // one byte into the buffer, so a count is never more than 127.
  if (count == 0 || count > kRxBufSize - 1) {
    TAVRO_INFO("TAVRO> Receive() Wrong function parameter");
    return 1;
  }
  std::uint32_t n = 0;
  if (ComRead(channel->handle, dest, count, &n) != kPortOk) {
    TAVRO_INFO("TAVRO> Receive() Nothing replied");
    return 2;
  }
  trace(channel, "received", dest, n);
  *got = static_cast<std::uint16_t>(n);
  if (n != count) {
    TAVRO_INFO("TAVRO> Receive() Different reply length %d (%d)", static_cast<int>(n), static_cast<int>(count));
    return 1;
  }
  return 0;
}

// Reads a stuffed data part of `expected` unstuffed bytes by the deadline,
// storing up to `room` raw bytes at `store` and ending there (store null:
// the part is read to its end and dropped). Returns 0, the code of a failed
// read, or 2 when the deadline ran out. *stored gets the raw count stored.
std::uint16_t receiveStuffed(ChannelState* channel, std::uint8_t* store, std::uint16_t room,
                             std::uint16_t expected, std::uint16_t* stored) {
  const std::uint32_t startMs = platform().tickMs();
  const std::uint32_t deadline = dataDeadline(channel, expected);
  bool cut = false;
  bool expired = false;
  std::uint16_t kept = 0;
  std::uint16_t plain = 0;
  std::uint16_t code = 0;
  std::uint8_t scratch[64];
  // Every raw byte but a stuffed 0x02 is one unstuffed byte (the 0x00 after
  // the 0x02 counts for it), so at least expected - plain raw bytes are
  // still to come: that many are asked for at once, and the reading never
  // goes past the end of the part. Past it (a part announced empty), bytes
  // are read one at a time.
  for (;;) {
    std::uint16_t run = expected > plain ? static_cast<std::uint16_t>(expected - plain) : 1;
    std::uint8_t* at = scratch;
    if (store != nullptr) {
      at = store + kept;
      if (run > room - kept) run = static_cast<std::uint16_t>(room - kept);
    } else if (run > sizeof scratch) {
      run = sizeof scratch;
    }
    std::uint32_t got = 0;
    code = static_cast<std::uint16_t>(readBy(channel, at, run, deadline, &cut, &expired, &got));
    if (code != 0) break;
    for (std::uint32_t i = 0; i < got; ++i)
      if (at[i] != kStx) ++plain;
    if (store != nullptr) kept = static_cast<std::uint16_t>(kept + got);
    if (plain == expected) break;
    if (store != nullptr && kept >= room) break;  // the buffer is full
  }
  if (cut) ComSetReadTimeoutMs(channel->handle, ReplyTimeoutMs(channel));
  *stored = kept;
  if (expired) {
    TAVRO_INFO("TAVRO> Receive() Reply incomplete after %u ms (%u of %u bytes)",
               static_cast<unsigned>(platform().tickMs() - startMs), static_cast<unsigned>(plain),
               static_cast<unsigned>(expected));
    return 2;
  }
  return code;
}

// Unstuffs n raw bytes at buf in place: *n becomes the unstuffed count.
std::uint16_t unstuff(const ChannelState* channel, std::uint8_t* buf, std::uint16_t* n) {
  const std::uint16_t raw = *n;
  std::uint16_t r = 0;
  std::uint16_t w = 0;
  while (r < raw) {
    const std::uint8_t b = buf[r];
    buf[w] = b;
    if (b == kStx) {
      // The 0x00 that must follow was never received when the 0x02 is the
      // last byte: as malformed as a wrong byte after it.
      if (r + 1 >= raw || buf[r + 1] != 0x00) {
        TAVRO_INFO("TAVRO> Receive() STX warning no 00");
        return 1;
      }
      ++r;
    }
    ++r;
    ++w;
  }
  if (w != raw) {
    if (channel->debug != 0)
      TAVRO_INFO("TAVRO> Receive() Message Length %d becomes %d", static_cast<int>(raw), static_cast<int>(w));
    *n = w;
  }
  return 0;
}

// The reading half of Receive, without the unstuffing.
std::uint16_t ReceiveRaw(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint8_t mode,
                         std::uint16_t* got) {
  std::uint16_t code;
  if (mode != kStuffedMode) {
    code = receiveFixed(channel, dest, count, got);
  } else {
    const auto room = static_cast<std::uint16_t>(kRxBufSize - static_cast<std::size_t>(dest - channel->rxBuf));
    code = receiveStuffed(channel, dest, room, count, got);
  }
  channel->rxLen = *got;
  return code;
}

}  // namespace

std::uint16_t Receive(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint8_t mode,
                      std::uint16_t* got) {
  const std::uint16_t rc = ReceiveRaw(channel, dest, count, mode, got);
  if (rc != 0) return rc;
  if (lineErrorSeen(channel)) return 2;
  if (mode != kStuffedMode) return 0;
  const std::uint16_t bad = unstuff(channel, dest, got);
  channel->rxLen = *got;
  return bad;
}

std::uint16_t ReceiveBy(ChannelState* channel, std::uint8_t* dest, std::uint16_t count, std::uint32_t deadlineMs,
                        std::uint16_t* got) {
  *got = 0;
  const std::int32_t left = msUntil(deadlineMs);
  if (left <= 0) {
    TAVRO_INFO("TAVRO> Receive() Nothing replied");
    return 2;
  }
  const bool cut = static_cast<std::uint32_t>(left) < ReplyTimeoutMs(channel);
  if (cut) ComSetReadTimeoutMs(channel->handle, static_cast<std::uint32_t>(left));
  std::uint16_t rc = receiveFixed(channel, dest, count, got);
  if (cut) ComSetReadTimeoutMs(channel->handle, ReplyTimeoutMs(channel));
  channel->rxLen = *got;
  if (rc == 0 && lineErrorSeen(channel)) rc = 2;
  return rc;
}

std::uint16_t ReceiveAnswer(ChannelState* channel, AnswerWait* wait, std::uint8_t* dest, std::uint16_t count,
                            std::uint16_t* got) {
  if (wait->lateReplies == 0) return Receive(channel, dest, count, kFixedMode, got);
  return ReceiveBy(channel, dest, count, wait->answerByMs, got);
}

bool MayDropLateReply(const AnswerWait* wait) { return wait->lateReplies < kMaxLateReplies; }

std::uint16_t DropLateReply(ChannelState* channel, AnswerWait* wait) {
  const Platform& p = platform();
  if (wait->lateReplies++ == 0) wait->answerByMs = p.tickMs() + ReplyTimeoutMs(channel);
  const std::uint32_t start = p.tickMs();
  const std::uint16_t rc = DropReplyData(channel, static_cast<std::uint16_t>(channel->rxBuf[1] - 5));
  wait->answerByMs += p.tickMs() - start;  // the line was busy with it
  return rc;
}

std::uint16_t DropReplyData(ChannelState* channel, std::uint16_t n) {
  if (n == 0) return 0;
  std::uint16_t stored = 0;
  return receiveStuffed(channel, nullptr, 0, n, &stored) == 0 ? 0 : 2;
}

}  // namespace tavro
