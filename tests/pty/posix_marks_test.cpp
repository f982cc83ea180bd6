// Unmarking what a terminal delivers with PARMRK, byte strings fed through
// the POSIX platform's unmarker whole, split in two at every position, and
// one byte at a time.
#include "platform/posix_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/platform.h"

namespace {

using tavro::Unmarker;

// A marked damaged byte (0xFF 0x00 X) latches both the parity and the framing bit, since the mark
// does not say which of the two it was; a break, marked with X = 0, adds the break bit as well.
constexpr std::uint32_t kDamaged = tavro::kCeRxParity | tavro::kCeFrame;
constexpr std::uint32_t kBreak = kDamaged | tavro::kCeBreak;

// Builds a string from integer values so that 0x00 and 0xFF bytes can be spelled out; a string
// literal would stop at an embedded zero.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Feeds part to u; appends what it delivers to out.
void feed(Unmarker& u, std::string part, std::string& out, std::uint32_t& errors) {
  // take works in place: it compacts the genuine bytes to the front of the buffer and returns
  // their count, which is why part is a copy and why only its first n bytes are appended.
  auto* p = reinterpret_cast<unsigned char*>(part.data());
  const std::uint32_t n = u.take(p, static_cast<std::uint32_t>(part.size()), errors);
  ASSERT_LE(n, part.size());
  out.append(part.data(), n);
}

// Each case is fed whole, split in two at each cut, and one byte at a time, so whatever the
// Unmarker keeps between calls must give the same result as a single call.
TEST(PosixUnmarker, DeliversGenuineBytesAndLatchesMarkedOnes) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
    std::uint32_t errors;
    // 1 after a trailing 0xFF, 2 after a trailing 0xFF 0x00.
    std::uint8_t held;  // left unfinished at the end
  } cases[] = {
      {"nothing", "", "", 0, 0},
      {"plain bytes", "abc", "abc", 0, 0},
      {"a zero byte is data", bytes({'a', 0, 'b'}), bytes({'a', 0, 'b'}), 0, 0},
      {"a genuine 0xFF", bytes({0xFF, 0xFF}), bytes({0xFF}), 0, 0},
      {"0xFFs in a row", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'}), bytes({0xFF, 0xFF, 'x'}), 0, 0},
      {"a damaged byte", bytes({'a', 0xFF, 0, 'X', 'b'}), "ab", kDamaged, 0},
      {"a break", bytes({0xFF, 0, 0, 'b'}), "b", kBreak, 0},
      {"a damaged 0xFF", bytes({0xFF, 0, 0xFF, 0xFF, 0xFF}), bytes({0xFF}), kDamaged, 0},
      {"a genuine 0xFF, then a damaged one", bytes({0xFF, 0xFF, 0xFF, 0, 0xFF}), bytes({0xFF}),
       kDamaged, 0},
      {"damaged bytes in a row", bytes({0xFF, 0, 1, 0xFF, 0, 2}), "", kDamaged, 0},
      {"ends after 0xFF", bytes({'a', 0xFF}), "a", 0, 1},
      {"ends after 0xFF 0x00", bytes({'a', 0xFF, 0}), "a", 0, 2},
      {"a lone 0xFF (queued unmarked) is dropped", bytes({'a', 0xFF, 'b'}), "ab", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cut runs from 0 to the full size inclusive, so one of the two parts is empty at both
    // ends; "abc" is cut four ways.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(cut);
      Unmarker u;
      std::string out;
      std::uint32_t errors = 0;
      feed(u, c.in.substr(0, cut), out, errors);
      feed(u, c.in.substr(cut), out, errors);
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(errors, c.errors);
      EXPECT_EQ(u.held, c.held);
    }
    Unmarker u;
    std::string out;
    std::uint32_t errors = 0;
    // Fed one byte at a time, each marking sequence spans several calls.
    for (char b : c.in) feed(u, std::string(1, b), out, errors);
    EXPECT_EQ(out, c.out) << "one byte at a time";
    EXPECT_EQ(errors, c.errors) << "one byte at a time";
  }
}

}  // namespace
