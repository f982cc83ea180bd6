/*
 * Translates Modbus requests for a line's stations into driver transactions and answers. Decode
 * checks a request PDU against the fixed map and yields a Request or the exception to answer with.
 * Plan splits a Request into block reads or per-item writes. The caller runs those ops in order
 * and passes their results to Respond, which calls Plan again to line results up with ops and
 * builds the response PDU. Coils and discrete inputs live in station bytes, so Plan and Respond
 * both convert coil numbers into byte addresses and bit offsets.
 */
#include "modbus_map.h"

#include <algorithm>

namespace gateway {
namespace {

// The quantities a request may ask for, as Modbus limits them.
constexpr unsigned kMaxReadBits = 2000;
constexpr unsigned kMaxReadRegisters = 125;
constexpr unsigned kMaxWriteBits = 1968;
constexpr unsigned kMaxWriteRegisters = 123;

// Reads a big-endian 16-bit value at offset at; callers check the PDU length before calling it.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

bool isRead(std::uint8_t function) {
  return function >= kReadCoils && function <= kReadInputRegisters;
}

bool onBits(std::uint8_t function) {
  return function == kReadCoils || function == kReadDiscreteInputs || function == kWriteSingleCoil ||
         function == kWriteMultipleCoils;
}

// Maps an OpResult code to the answer: 1 (the station refused) gives 0x04, and any other code
// gives 0x0B.
Exception exceptionOf(int code) {
  return code == 1 ? kDeviceFailure : kTargetFailed;
}

}  // namespace

// Checks run in a fixed order: an unsupported function code is answered 0x01 even when the unit id
// is also out of range, and a bad unit id takes precedence over a short PDU.
std::variant<Request, Exception> Decode(std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return kIllegalFunction;
  Request r;
  r.function = pdu[0];
  switch (r.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      break;
    default:
      return kIllegalFunction;
  }
  if (unit < kFirstStation || unit > kLastStation) return kPathUnavailable;
  r.station = unit;
  if (pdu.size() < 5) return kIllegalValue;
  r.address = be16(pdu, 1);
  const unsigned size = onBits(r.function) ? kCoils : kRegisters;

  if (isRead(r.function)) {
    if (pdu.size() != 5) return kIllegalValue;
    r.count = be16(pdu, 3);
    const unsigned max = onBits(r.function) ? kMaxReadBits : kMaxReadRegisters;
    if (r.count == 0 || r.count > max) return kIllegalValue;
    // Widening to unsigned keeps the sum from wrapping at 16 bits; holding registers from 3580
    // with count 5 reach 3585 > 3584, which is answered 0x02.
    if (unsigned{r.address} + r.count > size) return kIllegalAddress;
    return r;
  }

  if (r.function == kWriteSingleCoil || r.function == kWriteSingleRegister) {
    if (pdu.size() != 5) return kIllegalValue;
    const std::uint16_t v = be16(pdu, 3);
    // Modbus allows only 0xFF00 (on) and 0x0000 (off) for a single coil; it is stored as 1 or 0,
    // the same form multi-coil writes use.
    if (r.function == kWriteSingleCoil && v != 0xFF00 && v != 0x0000) return kIllegalValue;
    if (r.address >= size) return kIllegalAddress;
    r.count = 1;
    r.values.push_back(r.function == kWriteSingleCoil ? (v == 0xFF00 ? 1 : 0) : v);
    return r;
  }

  // Several coils or registers: quantity, byte count, then the values.
  if (pdu.size() < 6) return kIllegalValue;
  r.count = be16(pdu, 3);
  const std::uint8_t bytes = pdu[5];
  const bool coils = r.function == kWriteMultipleCoils;
  const unsigned max = coils ? kMaxWriteBits : kMaxWriteRegisters;
  if (r.count == 0 || r.count > max) return kIllegalValue;
  // Coils pack eight to a byte and registers take two bytes each: 10 coils need (10+7)/8 = 2
  // bytes, so the PDU must be 8 bytes long; 3 registers need 6 bytes and a 12-byte PDU.
  const unsigned expected = coils ? (r.count + 7u) / 8u : 2u * r.count;
  if (bytes != expected || pdu.size() != 6u + expected) return kIllegalValue;
  if (unsigned{r.address} + r.count > size) return kIllegalAddress;
  r.values.reserve(r.count);
  for (unsigned i = 0; i < r.count; ++i) {
    // Coil i is bit i%8 of data byte i/8, least significant bit first; coil 9 is bit 1 of the
    // second data byte.
    if (coils)
      r.values.push_back(static_cast<std::uint16_t>(pdu[6 + i / 8] >> (i % 8) & 1u));
    else
      r.values.push_back(be16(pdu, 6 + 2 * i));
  }
  return r;
}

std::vector<Op> Plan(const Request& r) {
  std::vector<Op> ops;
  switch (r.function) {
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      // Register reads split into blocks of kMaxBlockWords: 70 registers from 100 become reads of
      // 31 at 100, 31 at 131 and 8 at 162.
      for (unsigned at = 0; at < r.count; at += kMaxBlockWords) {
        Op op;
        op.kind = Op::kReadWords;
        op.station = r.station;
        op.address = static_cast<std::uint16_t>(r.address + at);
        op.count = static_cast<std::uint8_t>(std::min<unsigned>(kMaxBlockWords, r.count - at));
        ops.push_back(op);
      }
      break;
    case kReadCoils:
    case kReadDiscreteInputs: {
      // Coil reads fetch the whole bytes that cover the first through the last coil: 20 coils from
      // coil 10 span bytes 1 to 3, which is one read of 3 bytes.
      const unsigned first = r.address / 8u;
      const unsigned last = (unsigned{r.address} + r.count - 1u) / 8u;
      for (unsigned at = first; at <= last; at += kMaxBlockBytes) {
        Op op;
        op.kind = Op::kReadBytes;
        op.station = r.station;
        op.address = static_cast<std::uint16_t>(at);
        op.count = static_cast<std::uint8_t>(std::min<unsigned>(kMaxBlockBytes, last - at + 1));
        ops.push_back(op);
      }
      break;
    }
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
      for (unsigned i = 0; i < r.values.size(); ++i) {
        const unsigned coil = r.address + i;
        Op op;
        op.kind = Op::kWriteBit;
        op.station = r.station;
        op.address = static_cast<std::uint16_t>(coil / 8u);
        op.bit = static_cast<std::uint8_t>(coil % 8u);
        op.value = r.values[i];
        ops.push_back(op);
      }
      break;
    case kWriteSingleRegister:
    case kWriteMultipleRegisters:
      for (unsigned i = 0; i < r.values.size(); ++i) {
        Op op;
        op.kind = Op::kWriteWord;
        op.station = r.station;
        op.address = static_cast<std::uint16_t>(r.address + i);
        op.value = r.values[i];
        ops.push_back(op);
      }
      break;
    default:
      break;
  }
  return ops;
}

std::vector<std::uint8_t> ExceptionResponse(std::uint8_t function, Exception code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

std::vector<std::uint8_t> Respond(const Request& r, std::span<const OpResult> results) {
  const std::vector<Op> ops = Plan(r);
  std::size_t done = 0;
  while (done < results.size() && done < ops.size() && results[done].code == 0) ++done;

  if (isRead(r.function)) {
    if (done < ops.size()) {
      const int code = done < results.size() ? results[done].code : 2;
      return ExceptionResponse(r.function, exceptionOf(code));
    }
    std::vector<std::uint8_t> out{r.function};
    if (onBits(r.function)) {
      // The bytes read, from the byte that holds the first coil on.
      std::vector<std::uint8_t> bytes;
      // Joins the bytes of all block reads, so bytes[0] is the station byte at address first; a
      // short data vector is padded with zeros so later offsets stay aligned.
      for (std::size_t i = 0; i < ops.size(); ++i)
        for (std::size_t k = 0; k < ops[i].count; ++k)
          bytes.push_back(k < results[i].data.size() ? static_cast<std::uint8_t>(results[i].data[k]) : 0);
      const unsigned first = r.address / 8u;
      std::vector<std::uint8_t> packed((r.count + 7u) / 8u, 0);
      for (unsigned i = 0; i < r.count; ++i) {
        const unsigned coil = r.address + i;
        // Repacks from the station's layout to Modbus order starting at bit 0: in a read from coil
        // 10, coil 10 is bit 2 of bytes[0] and becomes bit 0 of packed[0].
        if (bytes[coil / 8u - first] >> (coil % 8u) & 1u)
          packed[i / 8u] = static_cast<std::uint8_t>(packed[i / 8u] | 1u << (i % 8u));
      }
      out.push_back(static_cast<std::uint8_t>(packed.size()));
      out.insert(out.end(), packed.begin(), packed.end());
    } else {
      out.push_back(static_cast<std::uint8_t>(2u * r.count));
      for (std::size_t i = 0; i < ops.size(); ++i)
        for (std::size_t k = 0; k < ops[i].count; ++k)
          put16(out, k < results[i].data.size() ? results[i].data[k] : 0);
    }
    return out;
  }

  if (done < ops.size()) {
    // Nothing written: the first transaction's reason; part-way: 0x04, what
    // went before it stays written.
    if (done == 0) return ExceptionResponse(r.function, exceptionOf(results.empty() ? 2 : results[0].code));
    return ExceptionResponse(r.function, kDeviceFailure);
  }
  std::vector<std::uint8_t> out{r.function};
  put16(out, r.address);
  // Write responses echo the request: single writes repeat the address and value, with a coil as
  // 0xFF00 or 0x0000; multi-writes repeat the address and quantity.
  if (r.function == kWriteSingleCoil)
    put16(out, r.values[0] != 0 ? 0xFF00 : 0x0000);
  else if (r.function == kWriteSingleRegister)
    put16(out, r.values[0]);
  else
    put16(out, r.count);
  return out;
}

}  // namespace gateway
