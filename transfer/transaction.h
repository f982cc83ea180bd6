// The transaction that reads and writes share: reset the station if it
// needs it, then up to three exchanges of one request.
#ifndef TAVRO_TRANSFER_TRANSACTION_H
#define TAVRO_TRANSFER_TRANSACTION_H

#include <cstdint>

#include "core/channel.h"
#include "transfer/transfer.h"

namespace tavro {

// What one attempt came to.
struct Attempt {
  std::uint16_t code;  // 0 done, else the host code this attempt failed with
  bool final;          // no further attempt (the station reported a PLC error)
};

// One kind of transaction: its messages and its attempt, which sends the
// request in txBuf and takes the answer.
struct Exchange {
  // Before the second and the third attempt, with the retry's number and
  // txLen; null: nothing.
  const char* retryFormat;
  Attempt (*attempt)(ChannelState* channel, const Gate& gate, void* context);
};

// The checks that come before any traffic: buffers, port, a gate the
// tables can hold. kDone to go on, else the code to return.
std::uint16_t CheckTransfer(ChannelState* channel, const Gate& gate, const char* op, int maxBit);

// Resets the gate's station if it needs it: 0, or the reset's code.
std::uint16_t PrepareStation(ChannelState* channel, const Gate& gate);

// Up to three attempts of the request in txBuf; a transaction that failed
// leaves the channel waiting out late answers before its next request.
std::uint16_t RunExchange(ChannelState* channel, const Gate& gate, const Exchange& exchange, void* context);

}  // namespace tavro

#endif
