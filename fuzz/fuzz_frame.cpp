// Frame coding: stuffing round trip and the checksum against the tests'
// reference (tests/support/station_frames.h).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/common.h"
#include "link/frame.h"
#include "tests/support/station_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the room, and the rest is the frame data, at most 255 bytes because
  // FrameChecksum takes a uint8_t length; for example, size 300 gives n = 255.
  const std::size_t n = size - 1 > 255 ? 255 : size - 1;
  const std::size_t room = data[0] % 64;
  FUZZ_CHECK(tavro::FrameChecksum(data + 1, static_cast<std::uint8_t>(n)) ==
             tavro::test::frameSum(tavro::test::Bytes(data + 1, data + 1 + n)));
  // 0x02 is the byte that StuffStx doubles, as the unstuffing loop below shows, so a checksum must
  // never equal it.
  FUZZ_CHECK(tavro::FrameChecksum(data + 1, static_cast<std::uint8_t>(n)) != 0x02);

  // The buffer has room bytes plus one guard byte of 0xEE at index room.
  std::vector<std::uint8_t> buf(room + 1, 0xEE);
  const std::size_t run = n < room ? n : room;  // what fits in the buffer unstuffed
  std::memcpy(buf.data(), data + 1, run);
  const std::vector<std::uint8_t> before = buf;
  std::size_t stuffedLen = 0;
  // Each 0x02 takes two bytes once stuffed; for example, {1, 2, 3} stuffs to 4 bytes.
  for (std::size_t i = 0; i < run; ++i) stuffedLen += data[1 + i] == 2 ? 2 : 1;
  const std::uint8_t out = tavro::StuffStx(buf.data(), static_cast<std::uint8_t>(run), room);
  FUZZ_CHECK(buf[room] == 0xEE);  // never past the room given
  if (stuffedLen > room || stuffedLen > tavro::kStuffScratch) {
    FUZZ_CHECK(out == 0);
    FUZZ_CHECK(buf == before);
    return 0;
  }
  FUZZ_CHECK(out == stuffedLen);
  // Unstuff and compare.
  std::vector<std::uint8_t> back;
  // Each 0x02 must be followed by a 0x00, which is dropped.
  for (std::size_t i = 0; i < out; ++i) {
    back.push_back(buf[i]);
    if (buf[i] == 2) {
      FUZZ_CHECK(i + 1 < out && buf[i + 1] == 0);
      ++i;
    }
  }
  FUZZ_CHECK(back.size() == run && (run == 0 || std::memcmp(back.data(), data + 1, run) == 0));
  return 0;
}
