// The transaction shared by reads and writes.
#include "transfer/transaction.h"

#include "core/codes.h"
#include "core/log.h"
#include "link/link.h"

namespace tavro {

Gate GateOf(const GateRecord* record) {
  return Gate{record->station, record->memType, record->address, record->bit, record->count,
              record->name ? record->name : ""};
}

std::uint16_t CheckTransfer(ChannelState* channel, const Gate& gate, const char* op, int maxBit) {
  if (channel->txBuf == nullptr || channel->rxBuf == nullptr) {
    TAVRO_INFO("TAVRO> %s() No buffers (ColdStart failed)", op);
    return kFailed;
  }
  if (channel->handle == 0) return kRefused;
  // The parsers only hand out stations 1 to 15 and bits 0 to 15 (0 to 7 for
  // bytes where a write changes them); anything else would reach outside the
  // channel's tables.
  if (gate.station >= kStations || gate.bit < -1 || gate.bit > maxBit) {
    TAVRO_INFO("TAVRO> %s() Illegal station %u or bit %d in gate '%s'", op, static_cast<unsigned>(gate.station),
               static_cast<int>(gate.bit), gate.name);
    return kRefused;
  }
  return kDone;
}

std::uint16_t PrepareStation(ChannelState* channel, const Gate& gate) {
  if (channel->stationReady[gate.station] != 0) return kDone;
  return ResetSlave(channel, static_cast<std::uint8_t>(gate.station));
}

std::uint16_t RunExchange(ChannelState* channel, const Gate& gate, const Exchange& exchange, void* context) {
  Attempt last{kFailed, false};
  int attempt = 0;
  for (; attempt < 3; ++attempt) {
    if (attempt > 0 && exchange.retryFormat != nullptr)
      err(sylvexClassInfo, exchange.retryFormat, attempt, static_cast<int>(channel->txLen));
    last = exchange.attempt(channel, gate, context);
    if (last.code == kDone || last.final) break;
  }
  // An attempt that went without its answer may still be answered, also
  // when a later one succeeded (perhaps on the earlier one's answer), and a
  // "PLC error" may be a late answer to another request (a reset's 0xC0):
  // an acknowledgement carries no index, so the next request waits it out.
  if (attempt > 0 || last.code != kDone) ExpectLateInput(channel);
  return last.code;
}

}  // namespace tavro
