// Write transactions: SingleWrite (bytes, words, single bits by
// read-modify-write) and BlockWrite (accepted, writes nothing).
#include <cstring>

#include "driver/channel.h"
#include "host/sylvex.h"
#include "link/frame.h"
#include "link/link.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

const char* gateName(const GateRecord* gate) { return gate->name ? gate->name : ""; }

}  // namespace

std::uint16_t BuildWriteReq(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  auto* gate = static_cast<GateRecord*>(request->paramRecord);
  if (request->functionNumber == kpxBlockWrite) {
    err(8, "TAVRO> BWriteR() No block write implemented");
    return 0;
  }
  std::uint16_t given = 0;
  std::memcpy(&given, gate->data + 2, sizeof given);
  std::uint16_t value = given;

  if (gate->bit != -1) {
    // Read the whole byte or word, change the one bit, write it back. The
    // gate is lent to the read and handed back as the host gave it.
    const std::int32_t bit = gate->bit;
    gate->bit = -1;
    request->functionNumber = kpxSingleRead;
    const std::uint16_t rc = SingleRead(request);
    request->functionNumber = kpxSingleWrite;
    gate->bit = bit;
    if (rc != 0) {
      err(8, "TAVRO> BuildWriteReq() WORD read for bit write, rc %d", rc);
      return rc;
    }
    std::uint16_t current = 0;
    std::memcpy(&current, gate->data + 2, sizeof current);
    const auto mask = static_cast<std::uint16_t>(1u << bit);
    value = given != 0 ? static_cast<std::uint16_t>(current | mask)
                       : static_cast<std::uint16_t>(current & ~mask);
    std::memcpy(gate->data + 2, &given, sizeof given);
  }

  AdvanceIndex(channel);
  const bool word = gate->memType == 'W';
  const auto count = static_cast<std::uint8_t>(word ? 2u * gate->count : gate->count);
  const auto address = static_cast<std::uint16_t>(word ? 2u * gate->address : gate->address);
  std::uint8_t data[2];
  std::uint8_t n = 0;
  if (word) {
    data[n++] = static_cast<std::uint8_t>(value >> 8);
    data[n++] = static_cast<std::uint8_t>(value & 0xFF);
  } else {
    data[n++] = static_cast<std::uint8_t>(value & 0xFF);
  }
  AssembleRequest(channel, static_cast<std::uint8_t>(0x10 + gate->station), kCmdWrite, count, address,
                  data, n);
  return 0;
}

std::uint16_t DoWrite(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
  if (channel->txBuf == nullptr || channel->rxBuf == nullptr) {
    err(8, "TAVRO> DoWrite() No buffers (ColdStart failed)");
    return 2;
  }
  if (channel->handle == 0) return 1;

  // The parsers only hand out stations 1 to 15 and bits 0 to 15 (0 to 7 for
  // bytes); anything else would reach outside the channel's tables.
  const int maxBit = gate->memType == 'W' ? 15 : 7;
  if (gate->station >= kStations || gate->bit < -1 || gate->bit > maxBit) {
    err(8, "TAVRO> DoWrite() Illegal station %u or bit %d in gate '%s'", static_cast<unsigned>(gate->station),
        static_cast<int>(gate->bit), gateName(gate));
    return 1;
  }

  if (channel->stationReady[gate->station] == 0) {
    const std::uint16_t rc = ResetSlave(request, static_cast<std::uint8_t>(gate->station));
    if (rc != 0) {
      err(8, "TAVRO> DoWrite() Initialisation failed");
      return rc;
    }
  }

  const std::uint16_t built = BuildWriteReq(request);
  if (request->functionNumber == kpxBlockWrite) return 0;
  if (built != 0) return built;

  std::uint16_t code = 2;
  for (int attempt = 0; attempt < 3 && code != 0; ++attempt) {
    if (attempt > 0) err(8, "TAVRO> DoWrite() Retry %d, TLen %d", attempt, static_cast<int>(channel->txLen));
    if (Send(channel) != 0) {
      err(8, "TAVRO> DoWrite() Send request error");
      code = 2;
      continue;
    }
    // Replies that answer earlier requests are dropped, and the attempt
    // reads on for its own answer within the time it has left.
    int late = 0;
    std::uint32_t answerBy = 0;
    auto receive = [&] { return late == 0 ? Receive(request, kFixedMode) : ReceiveBy(request, answerBy); };
    for (;;) {
      channel->rxBuf[0] = 0;
      channel->rxLen = 1;
      if (receive() == 0 && channel->rxBuf[0] == kAck) {
        code = 0;
        break;
      }
      // The first byte opened a reply frame: receive the rest of its header
      // behind it.
      channel->rxLen = 4;
      channel->rxBuf += 1;
      std::uint16_t rc = receive();
      channel->rxBuf -= 1;
      if (rc != 0) {
        err(8, "TAVRO> DoWrite() Read reply error");
        code = 2;
        break;
      }
      rc = CheckReply(request, 0);
      const auto n = static_cast<std::uint16_t>(channel->rxBuf[1] - 5);
      if (rc == kReplyLate && late < kMaxLateReplies) {
        if (late++ == 0) answerBy = platform().tickMs() + ReplyTimeoutMs(channel);
        const std::uint32_t dropStart = platform().tickMs();
        if (DropReplyData(channel, n) != 0) {
          err(8, "TAVRO> DoWrite() Read reply error");
          code = 2;
          break;
        }
        answerBy += platform().tickMs() - dropStart;  // the line was busy with it
        continue;
      }
      if (rc == kReplyPlcError) return 1;
      if (rc != 0) {
        err(8, "TAVRO> DoWrite() Check header error");
        code = rc == kReplyLate ? static_cast<std::uint16_t>(kReplyBad) : rc;
        break;
      }
      channel->rxLen = n;
      if (Receive(request, kStuffedMode) != 0) {
        err(8, "TAVRO> DoWrite() Read reply error");
        code = 2;
        break;
      }
      if (CheckReply(request, n) != 0) {
        err(8, "TAVRO> DoWrite() Check error");
        code = 1;
        break;
      }
      code = 0;
      break;
    }
  }
  if (code != 0) ExpectLateInput(channel);
  return code;
}

std::uint16_t SingleWrite(DriverRequest* request) {
  const std::uint16_t rc = DoWrite(request);
  if (rc != 0) {
    const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
    err(8, "TAVRO> SingleWrite() , ret val is %d for gate '%s'", rc, gateName(gate));
  }
  return rc;
}

std::uint16_t BlockWrite(DriverRequest* request) {
  const std::uint16_t rc = DoWrite(request);
  if (rc != 0) {
    const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
    err(8, "TAVRO> BlockWrite(), ret val is %d for block '%s'", rc, gateName(gate));
  }
  return rc;
}

}  // namespace tavro
