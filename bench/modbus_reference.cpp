/*
 * Serves as the Modbus RTU reference: a responder parses requests arriving from the simulated line
 * and builds replies, and a rig runs a libmodbus RTU master against it. The rig's constructor
 * paces the station full duplex, starts it with the responder as its foreign answerer, then opens
 * and connects libmodbus on the station's slave path; ok() is true only when every step succeeded.
 */
#include "modbus_reference.h"

#include <cstdio>
#include <string>
#include <utility>

namespace bench {

namespace {

// Modbus RTU CRC-16: initial 0xFFFF, reflected polynomial 0xA001; frames carry it low byte first.
std::uint16_t Crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ p[i]);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

}  // namespace

void ModbusResponder::Feed(std::span<const std::uint8_t> bytes,
                           std::vector<tavro::test::ForeignAnswer>& out) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Only complete 8-byte read requests for unit 1, function 3 with a matching CRC are answered; on
  // a mismatch one byte is dropped and the scan resumes, resynchronising on a garbled stream. For
  // 01 03 00 00 00 01 plus CRC the reply is 01 03 02 12 34 plus CRC.
  while (pending_.size() >= 8) {
    const std::uint8_t* q = pending_.data();
    const std::uint16_t crc = Crc16(q, 6);
    if (q[0] != 1 || q[1] != 3 || q[6] != (crc & 0xFF) || q[7] != (crc >> 8)) {
      pending_.erase(pending_.begin());
      continue;
    }
    const unsigned first = q[2] * 256u + q[3];
    const unsigned count = q[4] * 256u + q[5];
    tavro::test::ForeignAnswer a;
    a.requestBytes = 8;
    a.bytes = {1, 3, static_cast<std::uint8_t>(2 * count)};
    for (unsigned i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(0x1234 + first + i);
      a.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      a.bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    const std::uint16_t c = Crc16(a.bytes.data(), a.bytes.size());
    a.bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    a.bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(std::move(a));
    pending_.erase(pending_.begin(), pending_.begin() + 8);
  }
}

ModbusRig::ModbusRig(LineModel line) {
  station_.SetPace(Pace(FullDuplex(line)));
  std::string error;
  const auto answer = [this](std::span<const std::uint8_t> bytes,
                              std::vector<tavro::test::ForeignAnswer>& out) {
    responder_.Feed(bytes, out);
  };
  // On a failure connected_ stays false, so ok() reports the rig unusable.
  if (!station_.StartForeign(answer, error)) {
    std::fprintf(stderr, "tavro_bench: %s\n", error.c_str());
    return;
  }
  ctx_ = modbus_new_rtu(station_.slavePath().c_str(), static_cast<int>(line.baud), 'N', 8, 1);
  if (!ctx_ || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0) {
    std::fprintf(stderr, "tavro_bench: libmodbus could not open %s\n",
                 station_.slavePath().c_str());
    return;
  }
  modbus_set_response_timeout(ctx_, 0, 500000);
  connected_ = true;
}

ModbusRig::~ModbusRig() {
  if (ctx_) {
    if (connected_) modbus_close(ctx_);
    modbus_free(ctx_);
  }
  station_.Stop();
}

int ModbusRig::Transaction() {
  // Cleared first so a value left from an earlier read cannot pass the check.
  reg_ = 0;
  return modbus_read_registers(ctx_, 0, 1, &reg_) == 1 && reg_ == 0x1234 ? 0 : 1;
}

LineModel ModbusRig::FullDuplex(LineModel line) {
  line.rtsGated = false;
  line_ = line;
  return line;
}

}  // namespace bench
