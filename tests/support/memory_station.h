// A station for the platform double: memory of its own, and an answer to
// every frame the driver writes, `delayMs` after it was written: a reset is
// confirmed, a read answered with its data, a write acknowledged with 0x06
// or an empty reply frame. Its answers carry the request's index.
#ifndef TAVRO_TESTS_SUPPORT_MEMORY_STATION_H
#define TAVRO_TESTS_SUPPORT_MEMORY_STATION_H

#include <array>
#include <cstdint>

#include "platform/double_platform.h"

namespace tavro::test {

struct MemoryStation {
  std::array<std::uint8_t, 7168> memory{};
  std::uint32_t delayMs = 0;
  bool ackWrites = false;
  bool zeroChecksum = false;  // a station that leaves its reply checksum 0

  void answer(dbl::Line& line, const dbl::Bytes& frame);
  // Makes it the double's peer (it must outlive the line's use of it).
  void serve();
  std::uint16_t wordAt(std::size_t address) const {
    return static_cast<std::uint16_t>(memory[address] * 256u + memory[address + 1]);
  }
  void setWord(std::size_t address, std::uint16_t v) {
    memory[address] = static_cast<std::uint8_t>(v >> 8);
    memory[address + 1] = static_cast<std::uint8_t>(v & 0xFF);
  }
};

}  // namespace tavro::test

#endif
