// How the gateway serves a line's stations as Modbus units: the fixed map
// from Modbus tables and addresses to the stations' memory, the checking of
// a request, the driver transactions it takes, and the response.
//
// The map (the same for every station):
//   - the unit id is the station, 1 to 15;
//   - holding register r of unit s is the word at byte address 2r of
//     station s (r = 0 to 3583); input registers are the same, read-only;
//   - coil c is bit c mod 8 of byte c div 8 (c = 0 to 57343); discrete
//     inputs are the same, read-only.
// Reads are block reads of at most kMaxBlockWords words or kMaxBlockBytes
// bytes each; writes of several registers or coils become single writes,
// in order (the driver has no block write), and a coil write is the
// driver's bit write.
//
// Nothing here touches a line: Decode checks a request completely, Plan
// turns it into transactions, Respond builds the answer from their results.
#ifndef TAVRO_TOOLS_GATEWAY_MODBUS_MAP_H
#define TAVRO_TOOLS_GATEWAY_MODBUS_MAP_H

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gateway {

// Modbus exception codes the gateway answers with.
enum Exception : std::uint8_t {
  kIllegalFunction = 0x01,
  kIllegalAddress = 0x02,
  kIllegalValue = 0x03,
  kDeviceFailure = 0x04,  // the station refused, or a write failed part-way
  kBusy = 0x06,           // the line's queue is full
  kPathUnavailable = 0x0A,  // no such station on the line (unit id not 1 to 15)
  kTargetFailed = 0x0B,   // the station did not answer
};

inline constexpr unsigned kFirstStation = 1;
inline constexpr unsigned kLastStation = 15;
inline constexpr unsigned kRegisters = 3584;  // 0 to 3583
inline constexpr unsigned kCoils = 57344;     // 0 to 57343
inline constexpr unsigned kMaxBlockWords = 31;
inline constexpr unsigned kMaxBlockBytes = 63;

enum Function : std::uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteSingleCoil = 5,
  kWriteSingleRegister = 6,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
};

// A request that passed every check.
struct Request {
  std::uint8_t station = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  // Writes: the register values, or the coil states (0 or 1), in order.
  std::vector<std::uint16_t> values;
};

// Checks a request PDU (function code and data, without the MBAP header)
// addressed to unit: a Request, or the exception to answer with.
std::variant<Request, Exception> Decode(std::uint8_t unit, std::span<const std::uint8_t> pdu);

// One driver transaction.
struct Op {
  enum Kind : std::uint8_t { kReadWords, kReadBytes, kWriteWord, kWriteBit };
  Kind kind = kReadWords;
  std::uint8_t station = 0;
  std::uint16_t address = 0;  // word address for words, byte address for bytes and bits
  std::uint8_t count = 1;     // reads: words or bytes (1 to the block maximum)
  std::uint8_t bit = 0;       // kWriteBit: 0 to 7
  std::uint16_t value = 0;    // writes
};

// The transactions a request takes, in the order they must run.
std::vector<Op> Plan(const Request& request);

// What one transaction gave: the driver's code (0 done, 1 refused, 2
// failed) and, for a read, the words or bytes read.
struct OpResult {
  int code = 2;
  std::vector<std::uint16_t> data;
  std::string reason = {};  // code != 0: why (the driver's message)
};

// The response PDU to a request whose transactions ran with these results
// (one per op of Plan, in order; fewer when a write stopped at a failure).
// A read that did not complete answers with the exception of its first
// failed transaction: 0x0B for a station that did not answer, 0x04 for a
// refusal. A multi-write that failed part-way answers 0x04; what was written
// before stays written.
std::vector<std::uint8_t> Respond(const Request& request, std::span<const OpResult> results);

// The exception response to a function code.
std::vector<std::uint8_t> ExceptionResponse(std::uint8_t function, Exception code);

}  // namespace gateway

#endif
