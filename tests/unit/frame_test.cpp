// Frame coding: checksum, stuffing, the request index and the bytes of every
// request as they go on the line.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/double_platform.h"
#include "tests/support/harness.h"
#include "tests/support/station_frames.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::frameSum;
using test::stuff;
// Fill value for bytes the code under test must not touch: any byte that still reads 0xEE after a
// call was left alone.
constexpr std::uint8_t kUnused = 0xEE;

// Undoes stuffing by copying each byte and skipping the 0x00 that must follow every 0x02. A 0x02
// at the end, or one followed by anything else, fails the expectation but is still copied. For
// example, 01 02 00 03 gives 01 02 03.
Bytes unstuff(const std::uint8_t* p, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(p[i]);
    if (p[i] == 0x02) {
      EXPECT_TRUE(i + 1 < n && p[i + 1] == 0x00) << "0x02 at " << i << " not followed by 0x00";
      ++i;
    }
  }
  return out;
}

// A channel whose send buffer is exactly the 32 bytes ColdStart would give
// it, so that a write past its end shows under AddressSanitizer.
struct FrameChannel {
  // The send buffer is on the heap and exactly kTxBufSize long, with no slack, so ASan catches any
  // write past its end.
  std::unique_ptr<std::uint8_t[]> tx{new std::uint8_t[kTxBufSize]};
  ChannelState state{};
  DriverRequest request{};

  FrameChannel() {
    std::memset(tx.get(), kUnused, kTxBufSize);
    state.txBuf = tx.get();
    // 0xBEEF can never be a frame length. A builder that refuses must leave it as it is, which the
    // overflow test checks.
    state.txLen = 0xBEEF;
    request.channelState = &state;
  }
  // Returns the first txLen bytes. It returns nothing when txLen is larger than the buffer, as
  // with the 0xBEEF sentinel, so a refused build compares as empty instead of being read past the
  // end.
  Bytes frame() const {
    return Bytes(tx.get(), tx.get() + (state.txLen <= kTxBufSize ? state.txLen : 0));
  }
  // The whole buffer, including the tail behind the frame, so a refused build can be compared byte
  // for byte with the state before it.
  Bytes all() const { return Bytes(tx.get(), tx.get() + kTxBufSize); }
};

// Builds a read request for a fresh host gate. The result of BuildReadReq is not checked here; the
// table compares the bytes instead.
void buildRead(FrameChannel& c, std::uint32_t station, char memType, std::uint32_t address) {
  test::HostGate gate(station, memType, address);
  BuildReadReq(&c.state, GateOf(&gate.gate));
}

void buildWrite(FrameChannel& c, std::uint32_t station, char memType, std::uint32_t address,
                std::uint16_t value) {
  test::HostGate gate(station, memType, address);
  EXPECT_EQ(BuildWriteReq(&c.state, GateOf(&gate.gate), value), 0);
}

// 0x11 is the third byte that station 1 gives in the reset and read cases. The data length is cut
// to uint8_t, as AssembleRequest takes it.
void assemble(FrameChannel& c, std::uint8_t command, std::uint8_t count, std::uint16_t address,
              Bytes data) {
  EXPECT_TRUE(AssembleRequest(&c.state, 0x11, command, count, address, data.data(),
                              static_cast<std::uint8_t>(data.size())));
}

// indexBefore seeds seqIndex before the build, and indexAfter is the value it must hold
// afterwards.
struct FrameCase {
  const char* what;
  std::uint8_t indexBefore;
  std::function<void(FrameChannel&)> build;
  const char* wire;  // the bytes as they go on the line
  std::uint8_t indexAfter;
};

// Reset frames leave the index at 0x40 whatever it was before (0x55 or 0x00). BuildReadReq and
// BuildWriteReq move it on by one before using it. AssembleRequest writes the index as it stands
// and leaves it unchanged, so the assembled cases give the same bytes as the built ones only when
// they start one step later.
TEST(FrameCoding, RequestsAreBuiltByteExact) {
  const FrameCase cases[] = {
      {"reset, station 1", 0x55, [](FrameChannel& c) { BuildResetFrame(&c.state, 1); },
       "02 07 11 40 1B 52 C2", 0x40},
      {"reset, station 15", 0x00, [](FrameChannel& c) { BuildResetFrame(&c.state, 15); },
       "02 07 1F 40 1B 52 33", 0x40},
      {"read byte 0x0010", 0x40, [](FrameChannel& c) { buildRead(c, 1, 'B', 0x0010); },
       "02 09 11 41 01 01 00 10 95", 0x41},
      {"read byte 0x007B, checksum carried round", 0x40,
       [](FrameChannel& c) { buildRead(c, 1, 'B', 0x007B); }, "02 09 11 41 01 01 00 7B 01", 0x41},
      {"read word address 10, count stuffed", 0x40,
       [](FrameChannel& c) { buildRead(c, 1, 'W', 10); }, "02 09 11 41 01 02 00 00 14 9D", 0x41},
      {"read byte 0x0202, both address bytes stuffed", 0x40,
       [](FrameChannel& c) { buildRead(c, 1, 'B', 0x0202); }, "02 09 11 41 01 01 02 00 02 00 8B",
       0x41},
      {"read whose checksum would be 0x02", 0x44,
       [](FrameChannel& c) { buildRead(c, 1, 'B', 0x003C); }, "02 09 11 45 01 01 00 3C FD", 0x45},
      {"write word 0x1234 at word address 10", 0x41,
       [](FrameChannel& c) { buildWrite(c, 1, 'W', 10, 0x1234); },
       "02 0B 11 42 00 02 00 00 14 12 34 F0", 0x42},
      {"assembled read, index as it stands", 0x41,
       [](FrameChannel& c) { assemble(c, kCmdRead, 0x01, 0x0010, {}); },
       "02 09 11 41 01 01 00 10 95", 0x41},
      {"assembled write, index as it stands", 0x42,
       [](FrameChannel& c) {
         assemble(c, kCmdWrite, 0x02, 0x0014, {0x12, 0x34});
       },
       "02 0B 11 42 00 02 00 00 14 12 34 F0", 0x42},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameChannel channel;
    channel.state.seqIndex = c.indexBefore;
    c.build(channel);
    EXPECT_EQ(dbl::hex(channel.frame()), c.wire);
    // Each byte takes two hex digits and a space, and the last byte has no space. A frame of n
    // bytes is therefore 3n−1 characters: 7 bytes give 20 characters, and (20+1)/3 = 7.
    const std::size_t length = (std::strlen(c.wire) + 1) / 3;
    EXPECT_EQ(channel.state.txLen, length);
    EXPECT_EQ(channel.state.seqIndex, c.indexAfter);
    // Nothing is written behind the frame.
    for (std::size_t i = length; i < kTxBufSize; ++i)
      EXPECT_EQ(channel.tx[i], kUnused) << "byte " << i;
  }
}

TEST(FrameCoding, ChecksumOfTheWorkedExampleStepByStep) {
  const Bytes frame = {0x02, 0x09, 0x11, 0x41, 0x01, 0x01, 0x00, 0x7B};
  // The accumulator after each byte; a checksum that ends on 0x02 is sent as 0xFD.
  const std::uint8_t accumulator[] = {0x02, 0x0D, 0x2B, 0x97, 0x30, 0x61, 0xC2, 0x01};
  // Checks every prefix, from 1 to 8 bytes, so that a fault shows at the first byte that goes
  // wrong rather than only in the final sum.
  for (std::uint8_t n = 1; n <= frame.size(); ++n) {
    const std::uint8_t acc = accumulator[n - 1];
    EXPECT_EQ(FrameChecksum(frame.data(), n), acc == 0x02 ? 0xFD : acc)
        << "after " << int{n} << " bytes";
  }
  const std::uint8_t something = 0x02;
  // An empty run gives 0, whatever the byte the pointer addresses holds.
  EXPECT_EQ(FrameChecksum(&something, 0), 0);
}

// Compares FrameChecksum with the reference frameSum on 5000 frames of 0 to 255 bytes. The seed is
// fixed, so a failure repeats.
TEST(FrameCoding, ChecksumMatchesTheReferenceOnRandomFrames) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 5000; ++round) {
    const std::size_t n = random() % 256;
    Bytes frame(n);
    for (auto& b : frame)
      b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFF - random() % 3 : random());
    ASSERT_EQ(FrameChecksum(frame.data(), static_cast<std::uint8_t>(n)), frameSum(frame))
        << dbl::hex(frame);
  }
  // 255 bytes of 0xFF is the longest run a uint8_t length can name, and it gives the largest sum.
  const Bytes ones(255, 0xFF);
  EXPECT_EQ(FrameChecksum(ones.data(), 255), frameSum(ones));
}

TEST(FrameCoding, RequestIndexCyclesFrom0x40To0x7F) {
  const std::pair<std::uint8_t, std::uint8_t> steps[] = {
      {0x7F, 0x40}, {0x40, 0x41}, {0x41, 0x42}, {0x7E, 0x7F}};
  // AdvanceIndex both returns the new index and stores it. 0x7F wraps to 0x40, so the index never
  // leaves 0x40..0x7F.
  for (const auto& [from, to] : steps) {
    ChannelState state{};
    state.seqIndex = from;
    EXPECT_EQ(AdvanceIndex(&state), to);
    EXPECT_EQ(state.seqIndex, to);
  }

  // After a reset the requests are numbered 0x41 .. 0x7F, 0x40, 0x41.
  FrameChannel channel;
  // A reset leaves the index at 0x40, so the first read carries 0x41. 66 reads run through
  // 0x41..0x7F (63 values), then 0x40, 0x41 and 0x42, crossing the wrap once.
  BuildResetFrame(&channel.state, 3);
  std::uint8_t expected = 0x41;
  for (int i = 0; i < 66; ++i) {
    buildRead(channel, 3, 'B', 0x0010);
    // Byte 3 is the index, as the byte-exact frames above show. Address 0x0010 has no 0x02 byte,
    // so nothing is stuffed, and the frame stays 9 bytes with its checksum in byte 8.
    EXPECT_EQ(channel.tx[3], expected) << "request " << i;
    EXPECT_EQ(FrameChecksum(channel.tx.get(), 8), channel.tx[8]);
    expected = expected == 0x7F ? 0x40 : static_cast<std::uint8_t>(expected + 1);
  }
}

// The run is copied to the start of a buffer of room bytes. StuffStx must stuff it in place within
// that room. An empty stuffed field means the run must be refused, with 0 returned and the buffer
// untouched.
struct StuffCase {
  const char* what;
  Bytes run;
  std::size_t room;
  Bytes stuffed;  // empty: refused
};

Bytes repeat(std::size_t n, std::uint8_t b) {
  return Bytes(n, b);
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two limits apply: the room given and a 52-byte scratch area. 26 bytes of 0x02 stuff to exactly
// 52 and fit. 27 bytes need 54 and are refused even with a room of 200, as are 53 plain bytes. An
// empty run returns 0, just like a refusal.
TEST(FrameCoding, StuffStxRefusesWhatWouldNotFitAndLeavesItUntouched) {
  const Bytes twentySix = repeat(26, 0x02);
  const StuffCase cases[] = {
      {"empty run", {}, 0, {}},
      {"no 0x02", {0x01, 0x03}, 2, {0x01, 0x03}},
      {"one 0x02, exact room", {0x01, 0x02, 0x03}, 4, {0x01, 0x02, 0x00, 0x03}},
      {"one 0x02, one byte short", {0x01, 0x02, 0x03}, 3, {}},
      {"0x02 last, exact room", {0x05, 0x02}, 3, {0x05, 0x02, 0x00}},
      {"0x02 last, its 0x00 has no room", {0x05, 0x02}, 2, {}},
      {"26 x 0x02 fill the 52-byte scratch", twentySix, 52, stuff(twentySix)},
      {"26 x 0x02 with one byte less room", twentySix, 51, {}},
      {"26 x 0x02 with ample room", twentySix, 200, stuff(twentySix)},
      {"27 x 0x02 overflow the scratch", repeat(27, 0x02), 200, {}},
      {"26 x 0x02 and one more byte", concat(twentySix, {0x01}), 200, {}},
      {"52 plain bytes", repeat(52, 0x01), 52, repeat(52, 0x01)},
      {"53 plain bytes", repeat(53, 0x01), 200, {}},
      {"50 plain bytes and 0x02", concat(repeat(50, 0x01), {0x02}), 200,
       stuff(concat(repeat(50, 0x01), {0x02}))},
      {"51 plain bytes and 0x02", concat(repeat(51, 0x01), {0x02}), 200, {}},
  };
  for (const StuffCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly room bytes, so that a write past the room shows under ASan.
    const std::size_t size = c.room == 0 ? 1 : c.room;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    std::memset(buffer.get(), kUnused, size);
    if (!c.run.empty()) std::memcpy(buffer.get(), c.run.data(), c.run.size());
    const Bytes before(buffer.get(), buffer.get() + size);

    const std::uint8_t n = StuffStx(buffer.get(), static_cast<std::uint8_t>(c.run.size()), c.room);

    const Bytes after(buffer.get(), buffer.get() + size);
    if (c.stuffed.empty()) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(after, before);
    } else {
      ASSERT_EQ(n, c.stuffed.size());
      EXPECT_EQ(Bytes(after.begin(), after.begin() + n), c.stuffed);
      // On success, every byte past the stuffed length, including the 0xEE fill, must be as it was
      // before the call.
      EXPECT_EQ(Bytes(after.begin() + n, after.end()), Bytes(before.begin() + n, before.end()));
    }
  }
}

TEST(FrameCoding, StuffingThenUnstuffingGivesTheRunBack) {
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    // Runs are 0 to 33 bytes, with about one byte in three being 0x02. The stuffed length
    // therefore falls on both sides of the 52-byte scratch limit.
    const std::size_t n = random() % 34;
    Bytes run(n);
    for (auto& b : run) b = random() % 3 == 0 ? 0x02 : static_cast<std::uint8_t>(random());
    // room is at least n and at most 69, so it sometimes lies below and sometimes above the
    // stuffed length.
    const std::size_t room = n + random() % (70 - n);
    std::size_t stuffedLength = n;
    for (std::uint8_t b : run) stuffedLength += b == 0x02;
    // A run fits only if its stuffed length is within both the room and kStuffScratch. This is the
    // same double limit the table above shows.
    const bool fits = stuffedLength <= std::min<std::size_t>(room, kStuffScratch);

    // One extra guard byte past room must stay 0xEE, so a write just past the room is caught even
    // without ASan.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[room + 1]);
    std::memset(buffer.get(), kUnused, room + 1);
    if (n != 0) std::memcpy(buffer.get(), run.data(), n);
    const std::uint8_t got = StuffStx(buffer.get(), static_cast<std::uint8_t>(n), room);

    SCOPED_TRACE(dbl::hex(run) + " room " + std::to_string(room));
    if (fits) {
      ASSERT_EQ(got, stuffedLength);
      EXPECT_EQ(unstuff(buffer.get(), got), run);
      for (std::size_t i = got; i <= room; ++i) ASSERT_EQ(buffer[i], kUnused) << "byte " << i;
    } else {
      ASSERT_EQ(got, 0);
      EXPECT_EQ(Bytes(buffer.get(), buffer.get() + n), run);
    }
  }
}

struct AssembleCase {
  const char* what;
  std::uint8_t count;
  std::uint16_t address;
  Bytes data;
  bool fits;
};

// A frame is 9 bytes of framing plus the data, and it must fit the 32-byte send buffer after
// stuffing. 23 plain data bytes give exactly 32. Each 0x02 that withStx places on an even index
// adds one byte. A count of 0x02 and an address of 0x0202 add three more, so 9 + 20 + 3 = 32.
TEST(FrameCoding, AssembleRequestRefusesAFrameThatOverflowsTheSendBuffer) {
  auto withStx = [](std::size_t n, std::size_t stx) {
    Bytes d(n, 0x11);
    for (std::size_t i = 0; i < stx; ++i) d[i * 2] = 0x02;
    return d;
  };
  const AssembleCase cases[] = {
      {"23 plain data bytes: 32 on the wire", 23, 0x0010, withStx(23, 0), true},
      {"24 data bytes: 33 before stuffing", 24, 0x0010, withStx(24, 0), false},
      {"22 data bytes with one 0x02: 32 on the wire", 22, 0x0010, withStx(22, 1), true},
      {"22 data bytes with two 0x02: 33 on the wire", 22, 0x0010, withStx(22, 2), false},
      {"stuffed count and address, 20 data bytes: 32", 0x02, 0x0202, withStx(20, 0), true},
      {"stuffed count and address, 20 data bytes, one 0x02: 33", 0x02, 0x0202, withStx(20, 1),
       false},
      {"255 data bytes", 0xFF, 0x0010, withStx(255, 0), false},
  };
  for (const AssembleCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameChannel channel;
    // The index must still be 0x41 after the call, whether the frame was built or refused.
    channel.state.seqIndex = 0x41;
    // Exactly the data, so that a read past it shows under ASan.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[c.data.size()]);
    std::memcpy(data.get(), c.data.data(), c.data.size());
    const Bytes before = channel.all();

    const bool built = AssembleRequest(&channel.state, 0x11, kCmdWrite, c.count, c.address,
                                       data.get(), static_cast<std::uint8_t>(c.data.size()));

    EXPECT_EQ(built, c.fits);
    EXPECT_EQ(channel.state.seqIndex, 0x41);
    if (!c.fits) {
      EXPECT_EQ(channel.all(), before);
      // The sentinel proves that a refused frame does not touch txLen.
      EXPECT_EQ(channel.state.txLen, 0xBEEF);
      continue;
    }
    ASSERT_EQ(channel.state.txLen, kTxBufSize);
    // Rebuilds the frame before stuffing. The length byte is 9 + the number of data bytes, the
    // length before stuffing, just as the read frames carry 09 although their stuffed form is
    // longer.
    Bytes plain = {0x02,
                   static_cast<std::uint8_t>(9 + c.data.size()),
                   0x11,
                   0x41,
                   kCmdWrite,
                   c.count,
                   static_cast<std::uint8_t>(c.address >> 8),
                   static_cast<std::uint8_t>(c.address)};
    plain.insert(plain.end(), c.data.begin(), c.data.end());
    const Bytes wire = channel.frame();
    // The first five bytes are never 0x02 in these cases, so they are compared directly. The rest,
    // except the last byte, is unstuffed before comparing. The checksum is taken over the frame
    // before stuffing.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), Bytes(plain.begin(), plain.begin() + 5));
    EXPECT_EQ(unstuff(wire.data() + 5, wire.size() - 6), Bytes(plain.begin() + 5, plain.end()));
    EXPECT_EQ(wire.back(), frameSum(plain));
  }
}

}  // namespace
}  // namespace tavro
