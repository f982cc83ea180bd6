// Write transactions: a single value (a byte, a word, or one bit by reading
// its byte or word first), and block writes, which are accepted and write
// nothing.
#include <cstring>

#include "core/codes.h"
#include "core/log.h"
#include "link/frame.h"
#include "link/link.h"
#include "transfer/transaction.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

// Sends the write request and takes its answer: the acknowledgement 0x06, or
// a reply frame (answers to earlier requests dropped) whose data part is read
// and checked, then dropped.
Attempt writeAttempt(ChannelState* channel, const Gate& gate, void*) {
  if (Send(channel) != 0) {
    TAVRO_INFO("TAVRO> DoWrite() Send request error");
    return {kFailed, false};
  }
  AnswerWait wait;
  std::uint16_t got = 0;
  for (;;) {
    channel->rxBuf[0] = 0;
    if (ReceiveAnswer(channel, &wait, channel->rxBuf, 1, &got) == 0 && channel->rxBuf[0] == kAck)
      return {kDone, false};
    // The first byte opened a reply frame (or nothing came): the rest of its
    // header goes behind it.
    std::uint16_t rc = ReceiveAnswer(channel, &wait, channel->rxBuf + 1, 4, &got);
    if (rc != 0) {
      TAVRO_INFO("TAVRO> DoWrite() Read reply error");
      return {kFailed, false};
    }
    const ReplyCheck check = CheckReply(channel, gate.station, 0);
    if (check == kReplyLate && MayDropLateReply(&wait)) {
      if (DropLateReply(channel, &wait) == 0) continue;
      TAVRO_INFO("TAVRO> DoWrite() Read reply error");
      return {kFailed, false};
    }
    if (check == kReplyPlcError) return {kRefused, true};
    if (check != kReplyGood) {
      TAVRO_INFO("TAVRO> DoWrite() Check header error");
      return {HostCodeOf(check), false};
    }
    const auto n = static_cast<std::uint16_t>(channel->rxBuf[1] - 5);
    if (Receive(channel, channel->rxBuf, n, kStuffedMode, &got) != 0) {
      TAVRO_INFO("TAVRO> DoWrite() Read reply error");
      return {kFailed, false};
    }
    if (CheckReply(channel, gate.station, n) != kReplyGood) {
      TAVRO_INFO("TAVRO> DoWrite() Check error");
      return {kRefused, false};
    }
    return {kDone, false};
  }
}

const Exchange kWrite = {"TAVRO> DoWrite() Retry %d, TLen %d", writeAttempt};

}  // namespace

std::uint16_t BuildWriteReq(ChannelState* channel, const Gate& gate, std::uint16_t value) {
  std::uint16_t send = value;
  if (gate.bit != -1) {
    // Read the whole byte or word, change the one bit, write it back. The
    // read is a transaction of its own, with its own messages.
    Gate whole = gate;
    whole.bit = -1;
    std::uint8_t area[4] = {};
    const std::uint16_t rc = ReadGate(channel, whole, Shape::kSingle, area);
    if (rc != kDone) {
      TAVRO_INFO("TAVRO> BuildWriteReq() WORD read for bit write, rc %d", rc);
      return rc;
    }
    std::uint16_t current = 0;
    std::memcpy(&current, area + 2, sizeof current);
    const auto mask = static_cast<std::uint16_t>(1u << gate.bit);
    send = value != 0 ? static_cast<std::uint16_t>(current | mask) : static_cast<std::uint16_t>(current & ~mask);
  }

  AdvanceIndex(channel);
  const bool word = gate.memType == 'W';
  const auto count = static_cast<std::uint8_t>(word ? 2u * gate.count : gate.count);
  const auto address = static_cast<std::uint16_t>(word ? 2u * gate.address : gate.address);
  std::uint8_t data[2];
  std::uint8_t n = 0;
  if (word) {
    data[n++] = static_cast<std::uint8_t>(send >> 8);
    data[n++] = static_cast<std::uint8_t>(send & 0xFF);
  } else {
    data[n++] = static_cast<std::uint8_t>(send & 0xFF);
  }
  AssembleRequest(channel, static_cast<std::uint8_t>(0x10 + gate.station), kCmdWrite, count, address, data, n);
  return kDone;
}

std::uint16_t DoWrite(ChannelState* channel, const Gate& gate, Shape shape, std::uint16_t value) {
  std::uint16_t rc = CheckTransfer(channel, gate, "DoWrite", gate.memType == 'W' ? 15 : 7);
  if (rc != kDone) return rc;
  rc = PrepareStation(channel, gate);
  if (rc != kDone) {
    TAVRO_INFO("TAVRO> DoWrite() Initialisation failed");
    return rc;
  }
  if (shape == Shape::kBlock) {
    TAVRO_INFO("TAVRO> BWriteR() No block write implemented");
    return kDone;
  }
  rc = BuildWriteReq(channel, gate, value);
  if (rc != kDone) return rc;
  return RunExchange(channel, gate, kWrite, nullptr);
}

std::uint16_t WriteGate(ChannelState* channel, const Gate& gate, Shape shape, std::uint16_t value) {
  const std::uint16_t rc = DoWrite(channel, gate, shape, value);
  if (rc != kDone) {
    if (shape == Shape::kSingle)
      TAVRO_INFO("TAVRO> SingleWrite() , ret val is %d for gate '%s'", rc, gate.name);
    else
      TAVRO_INFO("TAVRO> BlockWrite(), ret val is %d for block '%s'", rc, gate.name);
  }
  return rc;
}

}  // namespace tavro
