// The station's side of the frames, written out plainly and kept apart from
// the driver's own frame code: tests hold what the driver puts on the line,
// and what it makes of the answers, against this independent coding.
#ifndef TAVRO_TESTS_SUPPORT_STATION_FRAMES_H
#define TAVRO_TESTS_SUPPORT_STATION_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tavro::test {

using Bytes = std::vector<std::uint8_t>;

// The request commands, in the byte after the index.
inline constexpr std::uint8_t kWriteCommand = 0x00;
inline constexpr std::uint8_t kReadCommand = 0x01;

// The checksum of a frame's plain bytes, STX included: rotate left by one,
// add the byte, fold a carry back in; a sum of 0x02 goes out as 0xFD, so that
// the checksum is never taken for the start of a frame.
std::uint8_t frameSum(const Bytes& plain);

// A run of bytes as it goes on the line: a 0x00 after every 0x02.
Bytes stuff(const Bytes& run);

// A request as it must appear on the line: the five header bytes plain, count,
// byte address and data stuffed, then the checksum of the plain frame.
Bytes requestFrame(std::uint8_t command, std::uint8_t station, std::uint8_t index, std::uint8_t count,
                   std::uint16_t address, const Bytes& data = {});
Bytes readRequest(std::uint8_t station, std::uint8_t index, std::uint8_t count, std::uint16_t address);
Bytes writeRequest(std::uint8_t station, std::uint8_t index, std::uint8_t count, std::uint16_t address,
                   const Bytes& data);
// The reset request of a station: index 0x40, never stuffed.
Bytes resetRequest(std::uint8_t station);

// A reply frame with its data part stuffed; lengthByte 0 means the true one.
Bytes replyFrame(std::uint8_t index, const Bytes& data = {}, std::uint8_t lengthByte = 0);

// The station's answer that confirms a reset.
inline const Bytes kResetConfirmed = {0x02, 0x06, 0x10, 0xC0, 0x80, 0x00};
// The reset request of station 1, byte for byte.
inline const Bytes kResetStation1 = {0x02, 0x07, 0x11, 0x40, 0x1B, 0x52, 0xC2};

// The first `needed` data bytes of a well-formed reply that starts at
// stream[at] (a reply index, a length that covers them and the checksum, and
// every 0x02 among them followed by 0x00), or nothing.
std::optional<Bytes> replyDataAt(const Bytes& stream, std::size_t at, std::size_t needed);

// A reply as a bad line or a bad station may deliver it, drawn at random: as
// it was, a byte changed or inserted or lost, cut short, a wrong length byte
// or index, random bytes, silence, the reply twice, a bare 0x02 in its data.
Bytes damagedReply(std::mt19937& rng, Bytes reply);

// Runs of bytes for building test data: n times b; a followed by b.
Bytes repeat(std::size_t n, std::uint8_t b);
Bytes concat(Bytes a, const Bytes& b);

}  // namespace tavro::test

#endif
