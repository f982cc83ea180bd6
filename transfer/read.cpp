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
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint16_t rc = Send(channel);
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Send request error, rc=%d", rc);
      code = 2;
      continue;
    }
    channel->rxLen = 5;
    rc = Receive(request, kFixedMode);
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Read reply header error, rc=%d", rc);
      code = 2;
      continue;
    }
    rc = CheckReply(request, 0);
    if (rc == 3) return 1;
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Check reply header error, rc=%d", rc);
      code = rc;
      continue;
    }
    const auto n = static_cast<std::uint16_t>(channel->rxBuf[1] - 5);
    // The length byte announces n - 1 data bytes and the checksum; a reply
    // that announces fewer data bytes than asked for cannot fill the gate.
    if (n < needed + 1) {
      err(8, "TAVRO> DoRead() Reply data too short (%d < %d)", n > 0 ? n - 1 : 0,
          static_cast<int>(needed));
      code = 1;
      continue;
    }
    channel->rxLen = n;
    rc = Receive(request, kStuffedMode);
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Read reply data error, rc=%d", rc);
      code = 2;
      continue;
    }
    rc = CheckReply(request, n);
    if (rc != 0) {
      err(8, "TAVRO> DoRead() Check reply data error, rc=%d", rc);
      code = 1;
      continue;
    }
    // Reception stops at the end of the buffer: what arrived may be less
    // than the length byte announced.
    if (channel->rxLen < needed + 1) {
      err(8, "TAVRO> DoRead() Reply data too short (%d < %d)",
          channel->rxLen > 0 ? channel->rxLen - 1 : 0, static_cast<int>(needed));
      code = 1;
      continue;
    }
    code = 0;
    break;
  }
  if (code != 0) return code;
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
