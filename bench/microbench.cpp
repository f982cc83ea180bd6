// tavro_microbench: the driver's hot functions in isolation (Google Benchmark).
//
// The address parser runs through KpxMain (functions 3 and 4), as a host
// calls it. Frame assembly, checksum and stuffing are called directly.
// Reception, and whole transactions, run against an in-memory line: a
// platform table whose port answers every request at once from memory and
// whose sleeps return at once, so that what is timed is the driver's own
// work, without the operating system and without the line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/kpx.h"
#include "host/records.h"
#include "host/sylvex.h"
#include "link/frame.h"
#include "link/link.h"
#include "platform/platform.h"
#include "transfer/transfer.h"

namespace {

// ---- The in-memory line ----------------------------------------------------------------

struct MemoryLine {
  // Bytes queued for the driver to read; inputPos advances as MRead consumes them.
  std::uint8_t input[512];
  std::size_t inputLength = 0;
  std::size_t inputPos = 0;
  // Advanced by one on each tickMs call.
  std::uint32_t ticks = 0;
};
// One line for the whole program; every Channel and every Queue call shares it.
MemoryLine mem;

// Replaces, rather than appends to, the pending input: any unread reply is dropped and reading
// restarts at the first byte.
void Queue(const std::uint8_t* bytes, std::size_t n) {
  std::memcpy(mem.input, bytes, n);
  mem.inputLength = n;
  mem.inputPos = 0;
}

// The station: answers a reset with its reply, a read with a reply frame of
// the bytes asked for (all 0x5A), a write with the acknowledgement byte.
void Answer(const std::uint8_t* request, std::size_t n) {
  // Anything shorter than six bytes gets no answer, and the previous input stays queued.
  if (n < 6) return;
  std::uint8_t reply[300];
  std::size_t len = 0;
  // Dispatches on the command byte at offset 4 of the request.
  switch (request[4]) {
    case tavro::kCmdReset: {
      const std::uint8_t r[] = {0x02, 0x06, 0x10, 0xC0, 0x80, 0x00};
      Queue(r, sizeof r);
      return;
    }
    case tavro::kCmdRead: {
      // The count byte is stuffed when it is 0x02.
      const std::uint8_t count = request[5];
      reply[len++] = 0x02;
      // The second byte is the frame's total length: five header bytes, count data bytes and the
      // checksum, so a two-byte read gives 8. Count is at most 255, so the frame fits the 300-byte
      // buffer.
      reply[len++] = static_cast<std::uint8_t>(6 + count);
      reply[len++] = 0x10;
      // Echoes the request's byte at offset 3.
      reply[len++] = request[3];
      reply[len++] = 0x80;
      for (unsigned i = 0; i < count; ++i) reply[len++] = 0x5A;
      // The checksum covers every byte written so far and is appended last.
      const std::uint8_t checksum = tavro::FrameChecksum(reply, static_cast<std::uint8_t>(len));
      reply[len++] = checksum;
      Queue(reply, len);
      return;
    }
    default: {
      const std::uint8_t ack = tavro::kAck;
      Queue(&ack, 1);
      return;
    }
  }
}

// Any name opens and gets handle 1.
tavro::PortHandle MOpen(const char*) {
  return 1;
}
int MOk(tavro::PortHandle) {
  return 1;
}
int MGetState(tavro::PortHandle, tavro::CommState*) {
  return 1;
}
int MSetState(tavro::PortHandle, const tavro::CommState*) {
  return 1;
}
// Hands back zeroed timeouts.
int MGetTimeouts(tavro::PortHandle, tavro::CommTimeouts* t) {
  *t = tavro::CommTimeouts{};
  return 1;
}
int MSetTimeouts(tavro::PortHandle, const tavro::CommTimeouts*) {
  return 1;
}
int MSetup(tavro::PortHandle, std::uint32_t, std::uint32_t) {
  return 1;
}
int MClearError(tavro::PortHandle, std::uint32_t* errors, std::uint32_t* inQueue) {
  if (errors) *errors = 0;
  if (inQueue) *inQueue = 0;
  return 1;
}
int MRead(tavro::PortHandle, void* buffer, std::uint32_t count, std::uint32_t* got) {
  // Returns what is left of the queued input, up to count; once it is used up each read reports 0
  // bytes but still succeeds.
  const std::size_t n = std::min<std::size_t>(count, mem.inputLength - mem.inputPos);
  std::memcpy(buffer, mem.input + mem.inputPos, n);
  mem.inputPos += n;
  *got = static_cast<std::uint32_t>(n);
  return 1;
}
int MWrite(tavro::PortHandle, const void* buffer, std::uint32_t count, std::uint32_t* put) {
  // Every write is answered at once by queueing the station's reply, and is reported as fully
  // written.
  Answer(static_cast<const std::uint8_t*>(buffer), count);
  *put = count;
  return 1;
}
int MEscape(tavro::PortHandle, int) {
  return 1;
}
int MDrain(tavro::PortHandle, std::uint32_t) {
  return 1;
}
int MLastError(tavro::PortHandle) {
  return 0;
}
// Returns at once, so no timed loop waits.
void MSleep(std::uint32_t) {}
std::uint32_t MTick() {
  // Each call moves the clock on by one, so elapsed time grows across calls without any real
  // waiting.
  return mem.ticks += 1;
}
void* MAllocate(std::size_t n) {
  return std::malloc(n);
}
void MRelease(void* p) {
  std::free(p);
}
// No text file is opened here; openTextFile and readLine both give null.
void* MOpenFile(const char*) {
  return nullptr;
}
char* MReadLine(char*, int, void*) {
  return nullptr;
}
void MCloseFile(void*) {}

const tavro::Platform kMemoryPlatform = {
    .openDevice = MOpen,
    .closeDevice = MOk,
    .getCommState = MGetState,
    .setCommState = MSetState,
    .getCommTimeouts = MGetTimeouts,
    .setCommTimeouts = MSetTimeouts,
    .setupComm = MSetup,
    .clearCommError = MClearError,
    .readFile = MRead,
    .writeFile = MWrite,
    .escapeCommFunction = MEscape,
    .drainOutput = MDrain,
    .lastError = MLastError,
    .sleepMs = MSleep,
    .tickMs = MTick,
    .allocate = MAllocate,
    .release = MRelease,
    .openTextFile = MOpenFile,
    .readLine = MReadLine,
    .closeTextFile = MCloseFile,
};

// Log sink that drops every message, so refusals cost no output.
void Quiet(int, const char*) {}

// A channel that has been cold-started on the in-memory line.
struct Channel {
  // Channel storage handed to KpxMain and viewed as tavro::ChannelState through cs(); 16-byte
  // aligned for that view.
  alignas(16) unsigned char state[512] = {};
  DriverRequest request{};
  GateRecord gate{};
  std::uint8_t data[256] = {};

  // Installs the memory platform and the silent sink before the cold start so its platform calls
  // reach the memory line; the port name and parameters are ignored by that platform. The platform
  // is process-wide, so one Channel should be alive at a time.
  Channel() {
    tavro::setPlatform(&kMemoryPlatform);
    sylvexSetLogSink(Quiet);
    Vfd vfd{};
    std::strcpy(vfd.portName, "MEM");
    vfd.ComOn = 1;
    vfd.timeout = 50;
    vfd.portParams = PortParams{9600, 8, 0, 0};
    Call(kpxColdStart, &vfd);
  }
  // Ends the driver while the memory platform is still installed, then clears the platform.
  ~Channel() {
    Call(kpxEndKpx, nullptr);
    tavro::setPlatform(nullptr);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  tavro::ChannelState* cs() { return reinterpret_cast<tavro::ChannelState*>(state); }

  // Every call passes the same state buffer, so the channel's state persists from one call to the
  // next.
  int Call(std::uint32_t function, void* param) {
    request.channelState = state;
    request.functionNumber = function;
    request.paramRecord = param;
    return KpxMain(&request);
  }

  void SetGate(std::uint32_t station, char memType, std::uint32_t address, std::int32_t bit,
               std::uint8_t count) {
    // Resets the gate record and points its data at this channel's data buffer.
    gate = GateRecord{};
    gate.name = "bench";
    gate.station = station;
    gate.memType = memType;
    gate.address = address;
    gate.bit = bit;
    gate.count = count;
    gate.data = data;
  }
};

// ---- Address parser, through KpxMain ------------------------------------------------

void Parse(benchmark::State& st, std::uint32_t function, const char* text, std::int32_t tagType,
           std::int32_t blockSize, int expected) {
  // A fresh channel per benchmark; the untimed first call checks the parser's result and marks the
  // benchmark failed if it differs from expected, then the timed loop repeats the same call.
  Channel ch;
  TagAddress tag{};
  tag.addressString = text;
  tag.tagType = tagType;
  tag.blockSize = blockSize;
  if (ch.Call(function, &tag) != expected) st.SkipWithError("unexpected parser result");
  for (auto _ : st) {
    benchmark::DoNotOptimize(ch.Call(function, &tag));
    benchmark::ClobberMemory();
  }
}

void BM_ParseSingleWord(benchmark::State& st) {
  Parse(st, kpxSingleAddressParser, "03w0100", 0, 0, 0);
}
void BM_ParseSingleBit(benchmark::State& st) {
  Parse(st, kpxSingleAddressParser, "01W0100F", TAVRO_TAG_DIGITAL, 0, 0);
}
void BM_ParseBlock(benchmark::State& st) {
  Parse(st, kpxBlockAddressParser, "01B0400", 0, 120, 0);
}
// A refusal formats its message (discarded by the sink here).
void BM_ParseRefused(benchmark::State& st) {
  Parse(st, kpxSingleAddressParser, "01X0000", 0, 0, 1);
}
BENCHMARK(BM_ParseSingleWord);
BENCHMARK(BM_ParseSingleBit);
BENCHMARK(BM_ParseBlock);
BENCHMARK(BM_ParseRefused);

// ---- Frame coding ----------------------------------------------------------------------

void BM_FrameChecksum(benchmark::State& st) {
  // Ten bytes are set, the rest are zero; DoNotOptimize on the frame keeps the checksum from being
  // hoisted out of the loop.
  std::uint8_t frame[16] = {0x02, 0x0B, 0x11, 0x42, 0x00, 0x02, 0x00, 0x14, 0x12, 0x34};
  for (auto _ : st) {
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(tavro::FrameChecksum(frame, 10));
  }
}
BENCHMARK(BM_FrameChecksum);

// A write request's run (count, address, one word): no 0x02, or all 0x02.
void BM_StuffStx(benchmark::State& st) {
  // Argument 0x5A leaves the run unchanged; 0x02 makes every byte need stuffing.
  const std::uint8_t fill = static_cast<std::uint8_t>(st.range(0));
  std::uint8_t run[32];
  for (auto _ : st) {
    // Refilled every iteration because stuffing rewrites the buffer in place, within the 32-byte
    // capacity passed.
    std::memset(run, fill, 5);
    benchmark::DoNotOptimize(tavro::StuffStx(run, 5, sizeof run));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StuffStx)->Arg(0x5A)->Arg(0x02);

void BM_BuildReadReq(benchmark::State& st) {
  Channel ch;
  ch.SetGate(1, 'W', 50, -1, 1);
  // The gate is derived once outside the loop, so only request building is timed.
  const tavro::Gate gate = tavro::GateOf(&ch.gate);
  for (auto _ : st) {
    tavro::BuildReadReq(ch.cs(), gate);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildReadReq);

void BM_BuildWriteReq(benchmark::State& st) {
  Channel ch;
  ch.SetGate(1, 'W', 50, -1, 1);
  const tavro::Gate gate = tavro::GateOf(&ch.gate);
  for (auto _ : st) {
    benchmark::DoNotOptimize(tavro::BuildWriteReq(ch.cs(), gate, 0x1234));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildWriteReq);

// A write whose address and data all need stuffing.
void BM_AssembleRequestStuffed(benchmark::State& st) {
  Channel ch;
  const std::uint8_t data[2] = {0x02, 0x02};
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        tavro::AssembleRequest(ch.cs(), 0x11, tavro::kCmdWrite, 2, 0x0202, data, 2));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AssembleRequestStuffed);

// ---- Reception -----------------------------------------------------------------------------

// A reply's data part of n data bytes and a checksum, every 8th byte 0x02
// (stuffed on the line), received in stuffed mode and unstuffed in place.
void BM_ReceiveStuffed(benchmark::State& st) {
  Channel ch;
  const auto n = static_cast<std::size_t>(st.range(0));
  std::uint8_t line[300];
  std::size_t len = 0;
  // n data bytes plus the checksum, so i runs 0..n. For n = 16, i = 3 and 11 give 0x02, each
  // followed by 0x00, so 17 bytes become 19 on the line.
  for (std::size_t i = 0; i <= n; ++i) {
    const std::uint8_t b = i % 8 == 3 ? 0x02 : 0x5A;
    line[len++] = b;
    if (b == 0x02) line[len++] = 0x00;
  }
  if (len > tavro::kRxBufSize) st.SkipWithError("data part does not fit the receive buffer");
  for (auto _ : st) {
    // Requeued every iteration, since the previous Receive consumed the input.
    Queue(line, len);
    std::uint16_t got = 0;
    benchmark::DoNotOptimize(
        tavro::Receive(ch.cs(), ch.cs()->rxBuf, static_cast<std::uint16_t>(n + 1), tavro::kStuffedMode, &got));
  }
  // The unstuffed length must come back as n + 1, e.g. 17 for n = 16.
  if (ch.cs()->rxLen != n + 1) st.SkipWithError("unstuffed count is wrong");
  // Throughput counts line bytes, stuffing included.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_ReceiveStuffed)->Arg(2)->Arg(16)->Arg(63)->Arg(110);

void BM_ReceiveHeader(benchmark::State& st) {
  Channel ch;
  // Header only: Receive in fixed mode is asked for exactly these five bytes.
  const std::uint8_t header[5] = {0x02, 0x08, 0x10, 0x41, 0x80};
  for (auto _ : st) {
    Queue(header, sizeof header);
    std::uint16_t got = 0;
    benchmark::DoNotOptimize(tavro::Receive(ch.cs(), ch.cs()->rxBuf, 5, tavro::kFixedMode, &got));
  }
}
BENCHMARK(BM_ReceiveHeader);

// ---- Whole transactions on the in-memory line -----------------------------------------

void Transaction(benchmark::State& st, std::uint32_t function, char memType, std::uint32_t address,
                 std::int32_t bit, std::uint8_t count) {
  Channel ch;
  ch.SetGate(1, memType, address, bit, count);
  const std::uint16_t v = 1;
  // The untimed first call must succeed, or the benchmark is skipped.
  if (ch.Call(function, &ch.gate) != 0) st.SkipWithError("transaction failed");
  for (auto _ : st) {
    // Restores the word at offset 2 of the data buffer, so every iteration starts from the same
    // contents.
    std::memcpy(ch.data + 2, &v, sizeof v);
    benchmark::DoNotOptimize(ch.Call(function, &ch.gate));
  }
}

void BM_TxReadWord(benchmark::State& st) {
  Transaction(st, kpxSingleRead, 'W', 50, -1, 1);
}
void BM_TxBlockRead120(benchmark::State& st) {
  Transaction(st, kpxBlockRead, 'B', 400, -1, 120);
}
void BM_TxWriteWord(benchmark::State& st) {
  Transaction(st, kpxSingleWrite, 'W', 51, -1, 1);
}
void BM_TxWriteBit(benchmark::State& st) {
  // The word write again, with bit 3 set in the gate.
  Transaction(st, kpxSingleWrite, 'W', 52, 3, 1);
}
BENCHMARK(BM_TxReadWord);
BENCHMARK(BM_TxBlockRead120);
BENCHMARK(BM_TxWriteWord);
BENCHMARK(BM_TxWriteBit);

}  // namespace

BENCHMARK_MAIN();
