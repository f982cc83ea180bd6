// The benchmark's reference: a Modbus RTU master (libmodbus) reading one
// register from a simulated slave over the same kind of line as the driver,
// paced the same way, as a measure of what a serial master costs in CPU.
// Built where libmodbus is (TAVRO_BENCH_MODBUS).
#ifndef TAVRO_BENCH_MODBUS_REFERENCE_H
#define TAVRO_BENCH_MODBUS_REFERENCE_H

#include <modbus.h>

#include <cstdint>
#include <span>
#include <vector>

#include "station.h"

namespace bench {

// A Modbus RTU slave, unit 1, answering "read holding registers" (function 3).
// Register n holds 0x1234 + n. It serves the simulated line as a station of
// another protocol.
class ModbusResponder {
 public:
  void Feed(std::span<const std::uint8_t> bytes, std::vector<tavro::test::ForeignAnswer>& out);

 private:
  std::vector<std::uint8_t> pending_;
};

// A libmodbus RTU master on its own line, against the slave above.
class ModbusRig {
 public:
  explicit ModbusRig(LineModel line);
  ~ModbusRig();
  ModbusRig(const ModbusRig&) = delete;
  ModbusRig& operator=(const ModbusRig&) = delete;

  bool ok() const { return connected_; }
  tavro::test::SimLine& station() { return station_; }
  const LineModel& line() const { return line_; }
  // Reads register 0; 0 when the value came back right, 1 otherwise.
  int Transaction();

 private:
  // A Modbus master keys no RTS here: the answer follows the request.
  LineModel FullDuplex(LineModel line);

  LineModel line_;
  ModbusResponder responder_;
  tavro::test::SimLine station_;
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
  std::uint16_t reg_ = 0;
};

}  // namespace bench

#endif
