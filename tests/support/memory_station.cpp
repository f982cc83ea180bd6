/*
 * Plays a station with its own memory for the platform double. serve installs answer as the line's
 * peer. answer undoes the byte stuffing in each written frame and reads the index and command. It
 * then confirms a reset, copies memory out for a read, or stores the data of any other command.
 * Each reply goes back through line.feed after delayMs.
 */
#include "tests/support/memory_station.h"

#include <cstring>

#include "tests/support/station_frames.h"

namespace tavro::test {

void MemoryStation::answer(dbl::Line& line, const dbl::Bytes& frame) {
  if (frame.size() < 6) return;
  // The first five bytes are taken as they are. The body is copied without its last byte, and each
  // 0x02 drops the byte after it. For example, a body of 02 00 07 CS becomes 02 07. The checksum
  // is not checked.
  dbl::Bytes plain(frame.begin(), frame.begin() + 5);
  for (std::size_t i = 5; i + 1 < frame.size(); ++i) {
    plain.push_back(frame[i]);
    if (frame[i] == 0x02) ++i;  // the 0x00 after a stuffed 0x02
  }
  const std::uint8_t index = plain[3];
  const std::uint8_t command = plain[4];
  if (command == 0x1B) {
    line.feed(kResetConfirmed, delayMs);
    return;
  }
  if (plain.size() < 8) return;
  const std::uint8_t count = plain[5];
  // The address is big-endian: bytes 0x01, 0x10 give 272.
  const std::size_t address = plain[6] * 256u + plain[7];
  // Requests that reach beyond memory get no answer at all.
  if (address + count > memory.size()) return;
  // Any command other than reset and read reaches the write path below.
  if (command == kReadCommand) {
    dbl::Bytes reply = replyFrame(index, dbl::Bytes(memory.begin() + address, memory.begin() + address + count));
    if (zeroChecksum) reply.back() = 0x00;
    line.feed(reply, delayMs);
    return;
  }
  // A write needs all count data bytes after the eight header bytes, otherwise it is left
  // unanswered.
  if (plain.size() < 8u + count) return;
  std::memcpy(memory.data() + address, plain.data() + 8, count);
  line.feed(ackWrites ? dbl::Bytes{0x06} : replyFrame(index), delayMs);
}

void MemoryStation::serve() {
  dbl::line().peer = [this](dbl::Line& l, const dbl::Bytes& f) { answer(l, f); };
}

}  // namespace tavro::test
