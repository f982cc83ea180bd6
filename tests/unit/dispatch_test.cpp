// KpxMain: the function table, refused numbers, the ended state, the
// widening of handler codes, and GetKpxInfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

using test::logged;
using test::Message;

class DispatchTest : public test::DoubleTest {};

// Bytes of any object, for "nothing was touched" checks.
template <typename T>
std::vector<unsigned char> bytesOf(const T& object) {
  const auto* p = reinterpret_cast<const unsigned char*>(&object);
  return {p, p + sizeof object};
}

std::string format(const char* fmt, long long n) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, n);
  return text;
}

// A request as a careless host might leave it: every byte of the state block
// and the parameter record holds garbage the driver must not change.
struct GarbageCall {
  ChannelState state;
  std::array<unsigned char, 96> param;
  DriverRequest request;

  explicit GarbageCall(std::uint32_t function) {
    std::memset(static_cast<void*>(&state), 0x5A, sizeof state);
    param.fill(0xC3);
    std::memset(static_cast<void*>(&request), 0x77, sizeof request);
    request.channelState = &state;
    request.functionNumber = function;
    request.paramRecord = param.data();
  }
};

struct RefusedNumber {
  std::uint32_t function;
  const char* format;
  long long printed;  // the number the message shows: the function number minus one
};

TEST_F(DispatchTest, RefusedFunctionNumbersLogOnceAndTouchNothing) {
  const char* empty = "TAVRO> KpxMain() Function %lld not supported in this KPX";
  const char* wrong = "TAVRO> KpxMain() Wrong function number %lld";
  const RefusedNumber cases[] = {
      {0, empty, -1},
      {8, empty, 7},
      {9, empty, 8},
      {16, empty, 15},
      {17, wrong, 16},
      {18, wrong, 17},
      {1000, wrong, 999},
      {0x80000000u, wrong, 0x7FFFFFFF},
      {0x80000001u, wrong, INT_MIN},
      {0xFFFFFFFFu, wrong, -2},
  };
  for (const RefusedNumber& c : cases) {
    SCOPED_TRACE(c.function);
    logged().clear();
    dbl::line().calls.clear();
    GarbageCall call(c.function);
    const auto stateBefore = bytesOf(call.state);
    const auto paramBefore = call.param;
    const auto requestBefore = bytesOf(call.request);

    EXPECT_EQ(KpxMain(&call.request), 2);

    EXPECT_EQ(logged(), (std::vector<Message>{{32, format(c.format, c.printed)}}));
    EXPECT_TRUE(dbl::line().calls.empty());
    EXPECT_EQ(bytesOf(call.state), stateBefore);
    EXPECT_EQ(call.param, paramBefore);
    EXPECT_EQ(bytesOf(call.request), requestBefore);
  }
}

// A table whose handlers report what they saw and return a chosen code.
struct Probe {
  static inline std::uint16_t code = 0;
  static inline int calls = 0;
  static inline DriverRequest* seen = nullptr;
  static std::uint16_t handler(DriverRequest* request) {
    ++calls;
    seen = request;
    return code;
  }
};

TEST_F(DispatchTest, HandlerCodeReachesHostWidenedWithoutSign) {
  Handler table[kFunctionCount]{};
  table[1] = Probe::handler;
  table[5] = Probe::handler;
  table[16] = Probe::handler;
  for (int value : {0, 1, 2, 0x7FFF, 0x8000, 0x8001, 0xFFFF}) {
    const auto code = static_cast<std::uint16_t>(value);
    SCOPED_TRACE(code);
    for (std::uint32_t function : {1u, 5u, 16u}) {
      Probe::code = code;
      Probe::calls = 0;
      Probe::seen = nullptr;
      DriverRequest request{};
      request.functionNumber = function;
      EXPECT_EQ(Dispatch(&request, table), static_cast<int>(code));
      EXPECT_EQ(Probe::calls, 1);
      EXPECT_EQ(Probe::seen, &request);  // the host's own request, not a copy
    }
  }
  EXPECT_TRUE(logged().empty());

  // The entries that this table leaves empty are refused like the driver's own.
  DriverRequest request{};
  request.functionNumber = 4;
  Probe::calls = 0;
  EXPECT_EQ(Dispatch(&request, table), 2);
  EXPECT_EQ(Probe::calls, 0);
  EXPECT_EQ(logged(),
            (std::vector<Message>{{32, "TAVRO> KpxMain() Function 3 not supported in this KPX"}}));
}

TEST_F(DispatchTest, RealHandlerCodesPassUnchanged) {
  // The parsers need no channel: a refusal gives 1, an acceptance 0.
  TagAddress tag{};
  tag.addressString = "01X0000";
  DriverRequest request{};
  request.functionNumber = kpxSingleAddressParser;
  request.paramRecord = &tag;
  EXPECT_EQ(KpxMain(&request), 1);
  tag.addressString = "01B0000";
  EXPECT_EQ(KpxMain(&request), 0);
}

// Releases a channel's buffers and port without going through KpxMain, so
// that clean-up works while the driver is ended.
void releaseChannel(test::HostChannel& channel) {
  channel.request.channelState = &channel.state;
  channel.request.functionNumber = kpxEndKpx;
  EndKpx(&channel.request);
}

TEST_F(DispatchTest, EndedDriverRefusesChannelWorkOnEveryChannelButShutsChannelsDown) {
  test::HostChannel ended;
  test::HostChannel other;
  ASSERT_EQ(ended.coldStart("COM1"), 0);
  ASSERT_EQ(other.coldStart("COM2"), 0);
  ASSERT_NE(other.state.handle, 0u);

  ASSERT_EQ(ended.call(kpxEndKpx), 0);
  ASSERT_EQ(endedFlag, 1);

  // What would use a channel is refused, not reported done; the rest does
  // nothing and answers 0. Nothing is logged, touched or sent either way.
  const std::set<std::uint32_t> refused = {kpxWarmStart,   kpxSingleRead, kpxBlockRead,      kpxSingleWrite,
                                           kpxBlockWrite,  kpxReOpenCom,  kpxChangeKpxParams};
  std::vector<std::uint32_t> functions;
  for (std::uint32_t f = 0; f <= 17; ++f)
    if (f != kpxColdStart && f != kpxEndKpx && f != kpxCloseCom) functions.push_back(f);
  functions.push_back(0xFFFFFFFFu);

  for (test::HostChannel* channel : {&other, &ended}) {
    for (std::uint32_t function : functions) {
      SCOPED_TRACE(function);
      logged().clear();
      dbl::line().calls.clear();
      // The other channel still has its port open and its buffers; a read
      // through it would put a reset frame on the line.
      test::HostGate gate(1, 'B', 0x10);
      std::array<unsigned char, 96> param;
      param.fill(0xC3);
      void* record = function == kpxSingleRead || function == kpxSingleWrite
                         ? static_cast<void*>(&gate.gate)
                         : param.data();
      const auto stateBefore = bytesOf(channel->state);
      const auto gateBefore = bytesOf(gate.gate);
      const auto dataBefore = bytesOf(gate.data);

      EXPECT_EQ(channel->call(function, record), refused.count(function) ? 1 : 0);

      EXPECT_TRUE(logged().empty());
      EXPECT_TRUE(dbl::line().calls.empty());
      EXPECT_TRUE(dbl::line().frames.empty());
      EXPECT_EQ(bytesOf(channel->state), stateBefore);
      EXPECT_EQ(bytesOf(gate.gate), gateBefore);
      EXPECT_EQ(bytesOf(gate.data), dataBefore);
      EXPECT_TRUE(
          std::all_of(param.begin(), param.end(), [](unsigned char b) { return b == 0xC3; }));
      EXPECT_EQ(endedFlag, 1);
    }
  }

  // The ended channel has nothing left: its EndKpx and CloseCom are silent.
  logged().clear();
  EXPECT_EQ(ended.call(kpxCloseCom), 0);
  EXPECT_EQ(ended.call(kpxEndKpx), 0);
  EXPECT_TRUE(logged().empty());
  // The other one can still be shut down: its port and its buffers go.
  EXPECT_EQ(other.call(kpxEndKpx), 0);
  EXPECT_EQ(logged(), std::vector<Message>{test::note("TAVRO> EndKpx() exited, 0")});
  EXPECT_EQ(other.state.handle, 0u);
  EXPECT_TRUE(dbl::line().open.empty());
  EXPECT_TRUE(dbl::line().liveBlocks.empty());
  EXPECT_EQ(endedFlag, 1);

  // ColdStart is dispatched, clears the flag, and the driver serves again.
  ASSERT_EQ(ended.coldStart("COM1"), 0);
  EXPECT_EQ(endedFlag, 0);
  dbl::line().reply({0x02, 0x06, 0x10, 0xC0, 0x80, 0x00});        // reset done
  dbl::line().reply({0x02, 0x07, 0x10, 0x41, 0x80, 0x5A, 0x91});  // one data byte
  test::HostGate gate(1, 'B', 0x10);
  EXPECT_EQ(ended.call(kpxSingleRead, &gate.gate), 0);
  EXPECT_EQ(gate.value(), 0x5A);
  ASSERT_EQ(dbl::line().frames.size(), 2u);
  EXPECT_EQ(dbl::hex(dbl::line().frames[1]), "02 09 11 41 01 01 00 10 95");

  releaseChannel(ended);
  releaseChannel(other);
  EXPECT_TRUE(dbl::line().liveBlocks.empty());
  EXPECT_TRUE(dbl::line().open.empty());
}

TEST_F(DispatchTest, EndKpxOnceMoreWhileEndedReleasesNothingTwice) {
  test::HostChannel channel;
  ASSERT_EQ(channel.coldStartNoPort(), 0);
  ASSERT_EQ(channel.call(kpxEndKpx), 0);
  const int releases = dbl::line().releases;
  EXPECT_EQ(channel.call(kpxEndKpx), 0);
  EXPECT_EQ(dbl::line().releases, releases);
  EXPECT_TRUE(dbl::line().liveBlocks.empty());
}

// The banner as the host shows it: runs of bytes in order.
std::string expectedBanner() {
  struct Run {
    int count;
    unsigned char byte;
    const char* text;  // instead of byte when set
  };
  const Run runs[] = {
      {1, 0x08, nullptr}, {1, 0x0A, nullptr},
      {1, 0xC9, nullptr}, {63, 0xCD, nullptr},
      {1, 0xBB, nullptr}, {1, 0x0A, nullptr},
      {1, 0xBA, nullptr}, {1, 0, "  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) "},
      {1, 0xBA, nullptr}, {1, 0x0A, nullptr},
      {1, 0xC8, nullptr}, {63, 0xCD, nullptr},
      {1, 0xBC, nullptr},
  };
  std::string banner;
  for (const Run& r : runs) {
    if (r.text != nullptr) {
      EXPECT_EQ(std::strlen(r.text), 63u);
      banner += r.text;
    } else {
      banner.append(static_cast<std::size_t>(r.count), static_cast<char>(r.byte));
    }
  }
  return banner;
}

TEST_F(DispatchTest, GetKpxInfoFillsTheRecordWithoutAChannel) {
  const std::string banner = expectedBanner();
  ASSERT_EQ(banner.size(), 199u);

  // A block that never saw ColdStart, and no block at all.
  ChannelState neverStarted;
  std::memset(static_cast<void*>(&neverStarted), 0xEE, sizeof neverStarted);
  const auto blockBefore = bytesOf(neverStarted);
  for (void* state : {static_cast<void*>(nullptr), static_cast<void*>(&neverStarted)}) {
    SCOPED_TRACE(state == nullptr ? "null channelState" : "channel never started");
    logged().clear();
    dbl::line().calls.clear();
    DriverInfo info;
    std::memset(static_cast<void*>(&info), 0xCC, sizeof info);
    DriverRequest request{};
    request.channelState = state;
    request.functionNumber = kpxGetKpxInfo;
    request.deviceNumber = 0xFFFFFFFFu;
    request.paramRecord = &info;

    EXPECT_EQ(KpxMain(&request), 0);

    EXPECT_EQ(info.constant0, 70u);
    ASSERT_NE(info.displayName, nullptr);
    EXPECT_STREQ(info.displayName, "Station Link");
    ASSERT_NE(info.banner, nullptr);
    EXPECT_EQ(std::strlen(info.banner), 199u);
    for (std::size_t i = 0; i < banner.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(info.banner[i]), static_cast<unsigned char>(banner[i]))
          << "banner byte " << i;
    EXPECT_EQ(info.banner[199], '\0');
    EXPECT_EQ(info.stateSize, sizeof(ChannelState));
    EXPECT_EQ(info.constant16, 4u);
    EXPECT_EQ(info.defaultParams.baudRate, 9600u);
    EXPECT_EQ(info.defaultParams.dataBits, 8u);
    EXPECT_EQ(info.defaultParams.stopBits, 0u);
    EXPECT_EQ(info.defaultParams.parity, 0u);
    EXPECT_EQ(info.constant28, 1u);

    EXPECT_EQ(logged(), (std::vector<Message>{{8, "TAVRO> GetKpxInfo() exited"}}));
    EXPECT_TRUE(dbl::line().calls.empty());
    EXPECT_EQ(bytesOf(neverStarted), blockBefore);

    // The strings are the library's own and stay where they are.
    DriverInfo again{};
    request.paramRecord = &again;
    EXPECT_EQ(KpxMain(&request), 0);
    EXPECT_EQ(again.displayName, info.displayName);
    EXPECT_EQ(again.banner, info.banner);
  }
}

}  // namespace
}  // namespace tavro
