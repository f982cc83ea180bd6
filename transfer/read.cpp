// Read transactions: SingleRead and BlockRead.
#include <cstring>

#include "driver/channel.h"
#include "host/sylvex.h"
#include "link/frame.h"
#include "link/link.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

const char* gateName(const GateRecord* gate) { return gate->name ? gate->name : ""; }

bool isWordGate(const GateRecord* gate) { return gate->memType == 'W'; }

// Data bytes a read must receive: what the request asks for, and at least
// what the store will use.
unsigned bytesNeeded(const DriverRequest* request, const GateRecord* gate) {
  const unsigned asked = isWordGate(gate) ? (2u * gate->count) & 0xFFu : gate->count;
  const unsigned used = request->functionNumber == kpxSingleRead
                            ? (isWordGate(gate) ? 2u : 1u)
                            : (isWordGate(gate) ? 2u * gate->count : gate->count);
  return asked > used ? asked : used;
}

}  // namespace

void BuildReadReq(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
  AdvanceIndex(channel);
  const bool word = isWordGate(gate);
  const auto count = static_cast<std::uint8_t>(word ? 2u * gate->count : gate->count);
  const auto address = static_cast<std::uint16_t>(word ? 2u * gate->address : gate->address);
  AssembleRequest(channel, static_cast<std::uint8_t>(0x10 + gate->station), kCmdRead, count, address,
                  nullptr, 0);
}

std::uint16_t StoreReadData(DriverRequest* request, const std::uint8_t* d) {
  const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
  const bool word = isWordGate(gate);
  if (request->functionNumber == kpxSingleRead) {
    std::uint16_t v = word ? static_cast<std::uint16_t>(d[0] * 256u + d[1]) : d[0];
    if (gate->bit != -1) v = static_cast<std::uint16_t>((v >> gate->bit) & 1u);
    std::memcpy(gate->data + 2, &v, sizeof v);
    return 0;
  }
  for (unsigned i = 0; i < gate->count; ++i) {
    if (word) {
      const auto v = static_cast<std::uint16_t>(d[2 * i] * 256u + d[2 * i + 1]);
      std::memcpy(gate->data + 2 * i, &v, sizeof v);
    } else {
      gate->data[i] = d[i];
    }
  }
  return 0;
}

std::uint16_t DoRead(DriverRequest* request) {
  ChannelState* channel = channelOf(request);
  const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
  if (channel->txBuf == nullptr || channel->rxBuf == nullptr) {
    err(8, "TAVRO> DoRead() No buffers (ColdStart failed)");
    return 2;
  }
  if (channel->handle == 0) return 1;

  // The parsers only hand out stations 1 to 15 and bits 0 to 15; a gate with
  // anything else would address memory outside the channel's tables.
  if (gate->station >= kStations || gate->bit < -1 || gate->bit > 15) {
    err(8, "TAVRO> DoRead() Illegal station %u or bit %d in gate '%s'", static_cast<unsigned>(gate->station),
        static_cast<int>(gate->bit), gateName(gate));
    return 1;
  }
  // A reply carries its data and a checksum in the 128-byte receive buffer:
  // a block of more than 127 bytes can never be received whole.
  const unsigned needed = bytesNeeded(request, gate);
  if (needed + 1 > kRxBufSize) {
    err(8, "TAVRO> DoRead() Block of %u bytes does not fit the receive buffer (max %u)", needed,
        static_cast<unsigned>(kRxBufSize - 1));
    return 2;
  }

  if (channel->stationReady[gate->station] == 0) {
    const std::uint16_t rc = ResetSlave(request, static_cast<std::uint8_t>(gate->station));
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Initialisation failed");
      return rc;
    }
  }

  BuildReadReq(request);
  std::uint16_t code = 2;
  for (int attempt = 0; attempt < 3 && code != 0; ++attempt) {
    std::uint16_t rc = Send(channel);
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Send request error, rc=%d", rc);
      code = 2;
      continue;
    }
    // Replies that answer earlier requests are dropped, and the attempt
    // reads on for its own answer within the time it has left.
    int late = 0;
    std::uint32_t answerBy = 0;
    for (;;) {
      channel->rxLen = 5;
      rc = late == 0 ? Receive(request, kFixedMode) : ReceiveBy(request, answerBy);
      if (rc != 0) {
        err(8, "TAVRO> DoRead() Read reply header error, rc=%d", rc);
        code = 2;
        break;
      }
      rc = CheckReply(request, 0);
      const auto n = static_cast<std::uint16_t>(channel->rxBuf[1] - 5);
      if (rc == kReplyLate && late < kMaxLateReplies) {
        if (late++ == 0) answerBy = platform().tickMs() + ReplyTimeoutMs(channel);
        const std::uint32_t dropStart = platform().tickMs();
        if (DropReplyData(channel, n) != 0) {
          err(8, "TAVRO> DoRead() Read reply data error, rc=%d", 2);
          code = 2;
          break;
        }
        answerBy += platform().tickMs() - dropStart;  // the line was busy with it
        continue;
      }
      if (rc == kReplyPlcError) return 1;
      if (rc != 0) {
        err(8, "TAVRO> DoRead() Check reply header error, rc=%d", rc);
        code = rc == kReplyLate ? static_cast<std::uint16_t>(kReplyBad) : rc;
        break;
      }
      // The length byte announces the data bytes and the checksum: a reply
      // that does not carry exactly what was asked for answers another
      // request. Its data part is read and dropped, so that the next attempt
      // starts on a quiet line.
      if (channel->rxBuf[1] != needed + 6) {
        err(8, "TAVRO> DoRead() Reply length %u, expected %u", static_cast<unsigned>(channel->rxBuf[1]),
            needed + 6);
        DropReplyData(channel, n);
        code = 1;
        break;
      }
      channel->rxLen = n;
      rc = Receive(request, kStuffedMode);
      if (rc != 0) {
        err(8, "TAVRO> DoRead() Read reply data error, rc=%d", rc);
        code = 2;
        break;
      }
      // Reception stops at the end of the buffer: what arrived may be less
      // than the length byte announced.
      if (channel->rxLen < needed + 1) {
        err(8, "TAVRO> DoRead() Reply data too short (%d < %d)",
            channel->rxLen > 0 ? channel->rxLen - 1 : 0, static_cast<int>(needed));
        code = 1;
        break;
      }
      rc = CheckReply(request, n);
      if (rc != 0) {
        err(8, "TAVRO> DoRead() Check reply data error, rc=%d", rc);
        code = 1;
        break;
      }
      code = 0;
      break;
    }
  }
  if (code != 0) {
    ExpectLateInput(channel);
    return code;
  }
  return StoreReadData(request, channel->rxBuf);
}

std::uint16_t SingleRead(DriverRequest* request) {
  const std::uint16_t rc = DoRead(request);
  if (rc != 0) {
    const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
    err(8, "TAVRO> SingleRead(), ret val is %d for gate '%s'", rc, gateName(gate));
  }
  return rc;
}

std::uint16_t BlockRead(DriverRequest* request) {
  const std::uint16_t rc = DoRead(request);
  if (rc != 0) {
    const auto* gate = static_cast<const GateRecord*>(request->paramRecord);
    err(8, "TAVRO> BlockRead(), ret val is %d for gate '%s'", rc, gateName(gate));
  }
  return rc;
}

}  // namespace tavro
