// The reply path: reads, writes and station resets fed arbitrary replies.
//
// Input: scenario (1 byte), parameter (1 byte), channel flags (1 byte), then
// chunks [length][bytes...]: each frame the driver writes is answered by the
// next chunk, silence once they run out.
//
// After each run: a code of 0, 1 or 2; nothing written outside the gate's
// data area; a failed read stores nothing; a successful read stores exactly
// the data of a well-formed reply, of the length asked and with a right
// checksum, that answered the last request (after any answers to earlier
// requests, which are dropped); a write
// leaves the gate as the host gave it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/kpx.h"
#include "fuzz/common.h"
#include "platform/double_platform.h"
#include "tests/support/station_frames.h"

namespace {

using tavro::test::Bytes;

enum Scenario { ReadB, ReadW, ReadBitW, ReadBitB, BlockB, BlockW, WriteB, WriteW, WriteBitW, Reset, kScenarios };

// An index 1 to 8 steps behind the request's answers an earlier request.
bool answersEarlier(std::uint8_t index, std::uint8_t request) {
  const unsigned behind = (request - index) & 0x3Fu;
  return (index & 0xC0) == 0x40 && (request & 0xC0) == 0x40 && behind >= 1 && behind <= 8;
}

// A reply to a read as an independent reader sees it: answers to earlier
// requests first (their data parts counted off the line as the receiver
// counts them: every byte but 0x02), then a reply whose header is good, whose
// length byte announces exactly the `needed` data bytes and the checksum, whose
// data part (unstuffed, within the 128-byte receive buffer) is complete and
// whose checksum is right. Returns false if there is no such reply.
bool parseReadReply(const Bytes& c, std::uint8_t request, std::size_t needed, Bytes* data) {
  constexpr std::size_t kRawCap = 128;
  std::size_t at = 0;
  for (int late = 0;; ++late) {
    if (c.size() < at + 5 || c[at] != 0x02 || c[at + 2] != 0x10 || c[at + 4] != 0x80 || c[at + 1] < 5)
      return false;
    if (!answersEarlier(c[at + 3], request)) break;
    if (late == 8) return false;
    std::size_t plain = 0;
    std::size_t i = at + 5;
    while (plain < c[at + 1] - 5u) {
      if (i >= c.size()) return false;
      if (c[i++] != 0x02) ++plain;
    }
    at = i;
  }
  if (c[at + 3] != request && (c[at + 3] & 0xC0) != 0x40) return false;
  if (c[at + 1] != needed + 6) return false;
  const std::size_t n = needed + 1;
  const std::size_t end = c.size() < at + 5 + kRawCap ? c.size() : at + 5 + kRawCap;
  data->clear();
  std::size_t i = at + 5;
  while (data->size() < n) {
    if (i >= end) return false;
    data->push_back(c[i]);
    if (c[i] == 0x02) {
      if (i + 1 >= end || c[i + 1] != 0x00) return false;
      ++i;  // the stuffed 0x00
    }
    ++i;
  }
  Bytes plain(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + 5));
  plain.insert(plain.end(), data->begin(), data->end() - 1);
  return tavro::test::frameSum(plain) == data->back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size < 3) return 0;
  const auto scenario = static_cast<Scenario>(in[0] % kScenarios);
  const std::uint8_t param = in[1];
  const std::uint8_t flags = in[2];

  std::vector<Bytes> chunks;
  for (std::size_t i = 3; i < size;) {
    const std::size_t len = in[i++];
    const std::size_t take = len < size - i ? len : size - i;
    chunks.emplace_back(in + i, in + i + take);
    i += take;
  }

  tavro::dbl::installDouble();
  auto& line = tavro::dbl::line();
  std::vector<Bytes> answered;  // the chunk fed for each frame written
  std::size_t next = 0;
  line.peer = [&](tavro::dbl::Line& l, const Bytes&) {
    Bytes reply = next < chunks.size() ? chunks[next++] : Bytes{};
    answered.push_back(reply);
    l.feed(reply);
  };

  fuzz::captureMessages();
  tavro::endedFlag = 0;
  tavro::ChannelState state{};
  Vfd vfd{};
  std::strcpy(vfd.portName, "COM1");
  vfd.ComOn = 1;
  vfd.timeout = 10;
  vfd.portParams = PortParams{9600, 8, 0, 0};
  DriverRequest request{};
  request.channelState = &state;
  request.functionNumber = kpxColdStart;
  request.paramRecord = &vfd;
  FUZZ_CHECK(KpxMain(&request) == 0 && state.handle != 0);
  if (flags & 1) {
    state.stationReady[1] = 1;
    state.seqIndex = static_cast<std::uint8_t>(0x40 | ((flags >> 1) & 0x3F));
  }
  state.indexMismatches = static_cast<std::uint8_t>((flags >> 7) ? 7 : 0);

  // The gate, with guard bytes around its data area.
  struct {
    std::uint8_t before[16];
    std::uint8_t data[256];
    std::uint8_t after[16];
  } area;
  std::memset(&area, 0x5A, sizeof area);
  GateRecord gate{};
  gate.name = "fuzz";
  gate.station = 1;
  gate.data = area.data;
  gate.count = 1;
  gate.bit = -1;
  const std::uint16_t given = static_cast<std::uint16_t>(param * 257u);
  bool isRead = true;
  std::uint32_t function = kpxSingleRead;
  switch (scenario) {
    case ReadB: gate.memType = 'B'; break;
    case ReadW: gate.memType = 'W'; break;
    case ReadBitW: gate.memType = 'W'; gate.bit = param % 16; break;
    case ReadBitB: gate.memType = 'B'; gate.bit = param % 8; break;
    case BlockB: gate.memType = 'B'; gate.count = static_cast<std::uint8_t>(param % 130); function = kpxBlockRead; break;
    case BlockW: gate.memType = 'W'; gate.count = static_cast<std::uint8_t>(param % 66); function = kpxBlockRead; break;
    case WriteB: gate.memType = 'B'; function = kpxSingleWrite; isRead = false; break;
    case WriteW: gate.memType = 'W'; function = kpxSingleWrite; isRead = false; break;
    case WriteBitW: gate.memType = 'W'; gate.bit = param % 16; function = kpxSingleWrite; isRead = false; break;
    case Reset: function = kpxWarmStart; isRead = false; break;
    default: return 0;
  }
  gate.address = param;
  std::memcpy(area.data + 2, &given, 2);
  const auto before = area;
  const GateRecord gateBefore = gate;

  WarmStartRecord warm{1};
  request.functionNumber = function;
  request.paramRecord = function == kpxWarmStart ? static_cast<void*>(&warm) : static_cast<void*>(&gate);
  const std::uint8_t seqBefore = state.seqIndex;
  const int rc = KpxMain(&request);
  (void)seqBefore;

  FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2);
  FUZZ_CHECK(!line.unboundedRead);
  FUZZ_CHECK(line.nowMs() < 60000);  // bounded: a few attempts of at most 100 ms waits
  FUZZ_CHECK(std::memcmp(area.before, before.before, sizeof area.before) == 0);
  FUZZ_CHECK(std::memcmp(area.after, before.after, sizeof area.after) == 0);
  FUZZ_CHECK(request.functionNumber == function);

  if (isRead) {
    if (rc != 0) {
      FUZZ_CHECK(std::memcmp(area.data, before.data, sizeof area.data) == 0);
    } else {
      FUZZ_CHECK(!answered.empty() && !line.frames.empty());
      const bool word = gate.memType == 'W';
      const std::size_t needed =
          function == kpxSingleRead ? (word ? 2u : 1u) : (word ? 2u * gate.count : gate.count);
      Bytes data;
      FUZZ_CHECK(parseReadReply(answered.back(), line.frames.back()[3], needed, &data));
      if (function == kpxSingleRead) {
        FUZZ_CHECK(data.size() >= (word ? 3u : 2u));
        std::uint16_t v = word ? static_cast<std::uint16_t>(data[0] * 256 + data[1]) : data[0];
        if (gate.bit != -1) v = static_cast<std::uint16_t>((v >> gate.bit) & 1);
        std::uint16_t stored;
        std::memcpy(&stored, area.data + 2, 2);
        FUZZ_CHECK(stored == v);
        FUZZ_CHECK(std::memcmp(area.data, before.data, 2) == 0);
      } else {
        const std::size_t bytes = word ? 2u * gate.count : gate.count;
        FUZZ_CHECK(data.size() >= bytes + 1);
        for (std::size_t i = 0; i < gate.count; ++i) {
          if (word) {
            std::uint16_t stored;
            std::memcpy(&stored, area.data + 2 * i, 2);
            FUZZ_CHECK(stored == data[2 * i] * 256 + data[2 * i + 1]);
          } else {
            FUZZ_CHECK(area.data[i] == data[i]);
          }
        }
        FUZZ_CHECK(std::memcmp(area.data + bytes, before.data + bytes, sizeof area.data - bytes) == 0);
      }
    }
  } else if (function == kpxSingleWrite) {
    // The gate is the host's: unchanged whatever happened.
    FUZZ_CHECK(std::memcmp(area.data, before.data, sizeof area.data) == 0);
    FUZZ_CHECK(gate.bit == gateBefore.bit && gate.count == gateBefore.count);
    if (rc == 0) {
      FUZZ_CHECK(!answered.empty());
      const Bytes& c = answered.back();
      FUZZ_CHECK(!c.empty());
      FUZZ_CHECK(c[0] == 0x06 || (c.size() >= 5 && c[0] == 0x02 && c[2] == 0x10 && c[4] == 0x80 && c[1] >= 5));
    }
  } else {
    if (rc == 0) {
      FUZZ_CHECK(!answered.empty() && answered.back().size() >= 6 && answered.back()[3] == 0xC0);
      FUZZ_CHECK(state.stationReady[1] == 1);
    }
  }

  request.functionNumber = kpxEndKpx;
  request.paramRecord = nullptr;
  KpxMain(&request);
  FUZZ_CHECK(line.liveBlocks.empty());
  return 0;
}
