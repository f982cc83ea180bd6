// The gateway's handling of a Modbus request: any unit id and PDU. What
// passes the checks must plan transactions inside the map and within the
// driver's block sizes, and its response must be well formed.
// Input: unit id (1 byte), then the PDU.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modbus_map.h"

using namespace gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto decoded = Decode(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
  if (std::holds_alternative<Exception>(decoded)) return 0;
  const Request& r = std::get<Request>(decoded);
  if (r.station < kFirstStation || r.station > kLastStation || r.count == 0) std::abort();
  const std::vector<Op> ops = Plan(r);
  if (ops.empty() || ops.size() > 2000) std::abort();
  std::vector<OpResult> results;
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::kReadWords:
        if (op.count == 0 || op.count > kMaxBlockWords || op.address + op.count > kRegisters) std::abort();
        break;
      case Op::kReadBytes:
        if (op.count == 0 || op.count > kMaxBlockBytes || op.address + op.count > kCoils / 8) std::abort();
        break;
      case Op::kWriteWord:
        if (op.address >= kRegisters) std::abort();
        break;
      case Op::kWriteBit:
        if (op.address >= kCoils / 8 || op.bit > 7 || op.value > 1) std::abort();
        break;
    }
    OpResult res;
    res.code = 0;
    res.data.assign(op.kind == Op::kReadWords || op.kind == Op::kReadBytes ? op.count : 0, 0xA5);
    results.push_back(res);
  }
  const std::vector<std::uint8_t> ok = Respond(r, results);
  if (ok.empty() || ok[0] != r.function) std::abort();
  if (r.function <= kReadInputRegisters && ok.size() != 2u + ok[1]) std::abort();
  // A failure part of the way through answers with an exception.
  results.resize(results.size() / 2);
  if (!results.empty()) results.back().code = 2;
  const std::vector<std::uint8_t> failed = Respond(r, results);
  if (failed.size() != 2 || failed[0] != (r.function | 0x80)) std::abort();
  return 0;
}
