// Read transactions: a single value (a byte, a word or one bit of either)
// or a block of bytes or words.
#include <cstring>

#include "core/codes.h"
#include "core/log.h"
#include "link/frame.h"
#include "link/link.h"
#include "transfer/transaction.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

bool isWordGate(const Gate& gate) { return gate.memType == 'W'; }

// Data bytes a read must receive: what the request asks for, and at least
// what the store will use.
unsigned bytesNeeded(const Gate& gate, Shape shape) {
  const unsigned asked = isWordGate(gate) ? (2u * gate.count) & 0xFFu : gate.count;
  const unsigned used = shape == Shape::kSingle ? (isWordGate(gate) ? 2u : 1u)
                                                : (isWordGate(gate) ? 2u * gate.count : gate.count);
  return asked > used ? asked : used;
}

struct ReadContext {
  unsigned needed;
};

// Sends the read request and takes its answer: the header (answers to
// earlier requests dropped), a length that fits the request, the data part
// and its checksum. The data stays at the start of rxBuf.
Attempt readAttempt(ChannelState* channel, const Gate& gate, void* context) {
  const unsigned needed = static_cast<const ReadContext*>(context)->needed;
  std::uint16_t rc = Send(channel);
  if (rc != 0) {
    TAVRO_INFO("TAVRO> DoRead() Send request error, rc=%d", rc);
    return {kFailed, false};
  }
  AnswerWait wait;
  std::uint16_t got = 0;
  for (;;) {
    rc = ReceiveAnswer(channel, &wait, channel->rxBuf, 5, &got);
    if (rc != 0) {
      TAVRO_INFO("TAVRO> DoRead() Read reply header error, rc=%d", rc);
      return {kFailed, false};
    }
    const ReplyCheck check = CheckReply(channel, gate.station, 0);
    if (check == kReplyLate && MayDropLateReply(&wait)) {
      if (DropLateReply(channel, &wait) == 0) continue;
      TAVRO_INFO("TAVRO> DoRead() Read reply data error, rc=%d", 2);
      return {kFailed, false};
    }
    if (check == kReplyPlcError) return {kRefused, true};
    if (check != kReplyGood) {
      TAVRO_INFO("TAVRO> DoRead() Check reply header error, rc=%d", static_cast<int>(check));
      return {HostCodeOf(check), false};
    }
    break;
  }
  // The length byte announces the data bytes and the checksum: a reply that
  // does not carry exactly what was asked for answers another request. Its
  // data part is read and dropped, so that the next attempt starts on a
  // quiet line.
  const auto n = static_cast<std::uint16_t>(channel->rxBuf[1] - 5);
  if (channel->rxBuf[1] != needed + 6) {
    TAVRO_INFO("TAVRO> DoRead() Reply length %u, expected %u", static_cast<unsigned>(channel->rxBuf[1]),
               needed + 6);
    DropReplyData(channel, n);
    return {kRefused, false};
  }
  rc = Receive(channel, channel->rxBuf, n, kStuffedMode, &got);
  if (rc != 0) {
    TAVRO_INFO("TAVRO> DoRead() Read reply data error, rc=%d", rc);
    return {kFailed, false};
  }
  // Reception stops at the end of the buffer: what arrived may be less than
  // the length byte announced.
  if (got < needed + 1) {
    TAVRO_INFO("TAVRO> DoRead() Reply data too short (%d < %d)", got > 0 ? got - 1 : 0, static_cast<int>(needed));
    return {kRefused, false};
  }
  const ReplyCheck check = CheckReply(channel, gate.station, n);
  if (check != kReplyGood) {
    TAVRO_INFO("TAVRO> DoRead() Check reply data error, rc=%d", static_cast<int>(check));
    return {kRefused, false};
  }
  return {kDone, false};
}

const Exchange kRead = {nullptr, readAttempt};

}  // namespace

void BuildReadReq(ChannelState* channel, const Gate& gate) {
  AdvanceIndex(channel);
  const bool word = isWordGate(gate);
  const auto count = static_cast<std::uint8_t>(word ? 2u * gate.count : gate.count);
  const auto address = static_cast<std::uint16_t>(word ? 2u * gate.address : gate.address);
  AssembleRequest(channel, static_cast<std::uint8_t>(0x10 + gate.station), kCmdRead, count, address, nullptr, 0);
}

std::uint16_t StoreReadData(const Gate& gate, Shape shape, const std::uint8_t* d, std::uint8_t* data) {
  const bool word = isWordGate(gate);
  if (shape == Shape::kSingle) {
    std::uint16_t v = word ? static_cast<std::uint16_t>(d[0] * 256u + d[1]) : d[0];
    if (gate.bit != -1) v = static_cast<std::uint16_t>((v >> gate.bit) & 1u);
    std::memcpy(data + 2, &v, sizeof v);
    return kDone;
  }
  for (unsigned i = 0; i < gate.count; ++i) {
    if (word) {
      const auto v = static_cast<std::uint16_t>(d[2 * i] * 256u + d[2 * i + 1]);
      std::memcpy(data + 2 * i, &v, sizeof v);
    } else {
      data[i] = d[i];
    }
  }
  return kDone;
}

std::uint16_t DoRead(ChannelState* channel, const Gate& gate, Shape shape, std::uint8_t* data) {
  std::uint16_t rc = CheckTransfer(channel, gate, "DoRead", 15);
  if (rc != kDone) return rc;
  // A reply carries its data and a checksum in the 128-byte receive buffer:
  // a block of more than 127 bytes can never be received whole.
  ReadContext context{bytesNeeded(gate, shape)};
  if (context.needed + 1 > kRxBufSize) {
    TAVRO_INFO("TAVRO> DoRead() Block of %u bytes does not fit the receive buffer (max %u)", context.needed,
               static_cast<unsigned>(kRxBufSize - 1));
    return kFailed;
  }
  rc = PrepareStation(channel, gate);
  if (rc != kDone) {
    TAVRO_INFO("TAVRO> DoRead() Initialisation failed");
    return rc;
  }
  BuildReadReq(channel, gate);
  rc = RunExchange(channel, gate, kRead, &context);
  if (rc != kDone) return rc;
  return StoreReadData(gate, shape, channel->rxBuf, data);
}

std::uint16_t ReadGate(ChannelState* channel, const Gate& gate, Shape shape, std::uint8_t* data) {
  const std::uint16_t rc = DoRead(channel, gate, shape, data);
  if (rc != kDone) {
    if (shape == Shape::kSingle)
      TAVRO_INFO("TAVRO> SingleRead(), ret val is %d for gate '%s'", rc, gate.name);
    else
      TAVRO_INFO("TAVRO> BlockRead(), ret val is %d for gate '%s'", rc, gate.name);
  }
  return rc;
}

}  // namespace tavro
