// Tag address parsing and the read and write transactions.
//
// The transactions take the channel and a Gate, the explicit values of what
// to transfer; the host's records are read only at the host functions'
// entries (driver/), and by the parsers, which fill them.
#ifndef TAVRO_TRANSFER_TRANSFER_H
#define TAVRO_TRANSFER_TRANSFER_H

#include <cstdint>

#include "core/channel.h"
#include "host/records.h"

namespace tavro {

inline constexpr int kMaxTagLength = 256;
inline constexpr int kAddressLimit = 7168;

std::uint16_t Parse(DriverRequest* request);
std::uint16_t SingleAddressParser(DriverRequest* request);  // function 3
std::uint16_t BlockAddressParser(DriverRequest* request);   // function 4

// What a transaction transfers, as the parsers gave it.
struct Gate {
  std::uint32_t station;   // 1 to 15
  std::int32_t memType;    // 'B' bytes or 'W' 16-bit words
  std::uint32_t address;   // byte address ('B') or word address ('W'); low 16 bits used
  std::int32_t bit;        // 0 to 7 ('B') or 15 ('W'), -1 for the whole value
  std::uint8_t count;      // values: 1 for a single value, the block size for a block
  const char* name;        // the gate's name, for messages
};
Gate GateOf(const GateRecord* record);

// A single value (held at data + 2 of the host's data area) or a block
// (from data + 0).
enum class Shape { kSingle, kBlock };

// Reads into the data area; logs the host function's summary when it fails
// ("SingleRead(), ret val is ..." or "BlockRead(), ...").
std::uint16_t ReadGate(ChannelState* channel, const Gate& gate, Shape shape, std::uint8_t* data);
std::uint16_t DoRead(ChannelState* channel, const Gate& gate, Shape shape, std::uint8_t* data);
void BuildReadReq(ChannelState* channel, const Gate& gate);
std::uint16_t StoreReadData(const Gate& gate, Shape shape, const std::uint8_t* received, std::uint8_t* data);

// Writes a single value (a bit by reading its byte or word first); a block
// write is accepted and writes nothing. Logs the host function's summary
// when it fails.
std::uint16_t WriteGate(ChannelState* channel, const Gate& gate, Shape shape, std::uint16_t value);
std::uint16_t DoWrite(ChannelState* channel, const Gate& gate, Shape shape, std::uint16_t value);
// Builds a single write of value in txBuf (a bit write reads first): 0, or
// the code of the failed read.
std::uint16_t BuildWriteReq(ChannelState* channel, const Gate& gate, std::uint16_t value);

}  // namespace tavro

#endif
