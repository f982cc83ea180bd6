// Soak test: the driver through KpxMain on a pseudo-terminal, with the
// operating system's platform, against plcsim's stations injecting every
// fault at random from a fixed seed.
//
// Thousands of transactions of every kind (single byte, word and bit reads,
// byte and word blocks of up to 127 bytes or 63 words, byte, word and bit
// writes, warm starts, the block write that writes nothing, and the two
// failures that come without a fault: a block beyond the end of a station's
// memory and a station that does not exist), each checked on its own:
//   - a read that succeeds returns exactly the station's memory, and a read
//     that fails leaves the gate as it was;
//   - a write that succeeds has landed exactly, and nothing else in any
//     station's memory has changed; a write that fails may or may not have
//     landed (the station stored it, its answer was lost), but changed
//     nothing else;
//   - a failure is code 1 or 2, every message begins "TAVRO> ", and the
//     host function's own message ends the list;
//   - every request the driver puts on the line is well formed;
//   - no transaction takes longer than its bound: three attempts, each a
//     flush, the 15 ms turnaround and its reply timeouts, after a reset's
//     three attempts and a wait for late input; and no read outlasts the
//     timeout in force;
//   - after a transaction with a fault, the next ones on a clean line
//     succeed: the channel recovers by itself;
//   - open descriptors, heap in use and resident size do not grow.
//
// Run time: TAVRO_SOAK_SECONDS seconds of transactions, 50 by default (the
// CI run). A longer run on demand, for example half an hour:
//   TAVRO_SOAK_SECONDS=1800 build/<dir>/tests/soak/tavro_soak_test
// or through ctest (its time limit must then be raised too):
//   TAVRO_SOAK_SECONDS=1800 ctest --test-dir build/<dir> -L soak --timeout 2400
// TAVRO_SOAK_SEED=<n> replaces the fixed seed of the faults and of the
// transaction mix.
//
// Transactions follow one another as a host calls them, without waiting
// for a quiet line: a delayed reply may still be on its way when the next
// transaction starts, and the driver has to tell it from its own answer. A
// transaction that starts while reply bytes are still to come may fail
// without a fault of its own, but its values must be right like any other's.
//
// A value is never allowed to be wrong, with one exception that no driver
// can help: a garble that leaves the reply a good frame with another
// content (ReadsAsGoodFrame in sim_line.h tells when; about one garble in
// three thousand). A wrong value right after one is counted apart; any
// other fails the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"
#include "driver/kpx.h"
#include "platform/platform.h"
#include "sim_core.h"
#include "tests/soak/soak_support.h"
#include "tests/support/harness.h"
#include "tests/support/sim_line.h"

namespace tavro::soak {
namespace {

using Clock = std::chrono::steady_clock;
using plcsim::Fault;
using test::HostChannel;
using test::HostGate;
using test::CleanConfig;
using test::LineEvent;
using test::SimLine;
using test::Transplant;

constexpr std::uint32_t kTimeout = 5;  // reply timeout, 10 ms units
constexpr double kReplyMs = kTimeout * 10.0;
constexpr double kFlushMs = 2 * 50.0;  // ComFlush: up to two 50 ms reads here
constexpr double kTurnaroundMs = 15.0;
constexpr double kStuffedReadsMax = 128;  // the receive buffer
constexpr int kServed = 14;               // stations 1..14 answer; 15 does not
constexpr int kAbsent = 15;
constexpr std::uint64_t kDefaultSeed = 0x7A5E50A4ull;
constexpr std::size_t kMem = plcsim::kMemorySize;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 0);
  return (end && *end == '\0') ? n : fallback;
}

// splitmix64: the transaction mix, reproducible from the seed.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
};

enum class Kind {
  kReadB,
  kReadW,
  kReadBitB,
  kReadBitW,
  kBlockB,
  kBlockW,
  kWriteB,
  kWriteW,
  kWriteBitB,
  kWriteBitW,
  kWarmStart,
  kBlockWrite,
  kBeyondMemory,
  kAbsentStation,
};
constexpr int kKinds = 14;
constexpr const char* kKindNames[kKinds] = {
    "byte read",  "word read",  "byte bit read", "word bit read", "byte block read",
    "word block read", "byte write", "word write",  "byte bit write", "word bit write",
    "warm start", "block write", "block beyond memory", "absent station"};
constexpr std::uint32_t kWeights[kKinds] = {10, 10, 5, 5, 10, 10, 10, 10, 6, 6, 3, 1, 1, 1};

bool isRead(Kind k) {
  return k == Kind::kReadB || k == Kind::kReadW || k == Kind::kReadBitB || k == Kind::kReadBitW ||
         k == Kind::kBlockB || k == Kind::kBlockW || k == Kind::kBeyondMemory ||
         k == Kind::kAbsentStation;
}
bool isBlockRead(Kind k) { return k == Kind::kBlockB || k == Kind::kBlockW || k == Kind::kBeyondMemory; }
bool isWrite(Kind k) {
  return k == Kind::kWriteB || k == Kind::kWriteW || k == Kind::kWriteBitB || k == Kind::kWriteBitW;
}
bool isBitWrite(Kind k) { return k == Kind::kWriteBitB || k == Kind::kWriteBitW; }

// One transaction as the host asks for it.
struct Txn {
  Kind kind = Kind::kReadB;
  int station = 1;
  char memType = 'B';
  unsigned byteAddress = 0;  // first byte in the station's memory
  int bit = -1;
  unsigned count = 1;        // gate count: bytes (B) or words (W)
  std::uint16_t value = 0;   // for writes
  char tag[16] = {};
};

struct Model {
  std::vector<std::array<std::uint8_t, kMem>> mem = std::vector<std::array<std::uint8_t, kMem>>(16);
};

struct Figures {
  std::uint64_t transactions = 0;
  std::uint64_t byKind[kKinds] = {};
  std::uint64_t failures[3] = {};
  std::uint64_t faultsInjected = 0;
  std::uint64_t faultsByKind[plcsim::kFaultKinds] = {};
  std::uint64_t faultedTransactions = 0;
  std::uint64_t cleanChecks = 0;
  std::uint64_t wrongValues = 0;
  std::uint64_t unseenDamage = 0;         // garbles that left a good frame
  std::uint64_t unseenDamageTaken = 0;    // wrong values right after one
  std::uint64_t startedOnBusyLine = 0;    // reply bytes were still to come
  std::uint64_t writesLandedOnFailure = 0;
  std::uint64_t expectedFailures = 0;
  double worstMs = 0;
  double worstShareOfBound = 0;
  double worstShareOfCalls = 0;  // of the bound that the platform calls themselves allow
  double worstReadOvershoot = 0;
  double worstWrite = 0;
};

class Soak {
 public:
  Soak(std::uint64_t seed, double seconds) : rng_{seed}, seed_(seed), seconds_(seconds) {}

  void Run();

 private:
  plcsim::SimConfig FaultyConfig(bool ackWrites, std::uint64_t seed) const;
  void Generate(Txn& t, bool cleanCheck);
  int Predict(const Txn& t);
  void Execute(const Txn& t, bool clean);
  void CheckMessages(const Txn& t, int rc, bool clean);
  void CheckRead(const Txn& t, int rc, bool unseenDamage);
  void CheckWrite(const Txn& t, int rc, bool unseenDamage);
  void CheckWarmStart(const Txn& t, int rc);
  double StaticBound(const Txn& t) const;
  void SwitchPhase(bool ackWrites);
  void RunClean();
  void Fail(const Txn& t, const std::string& what);

  Rng rng_;
  std::uint64_t seed_;
  double seconds_;
  SimLine line_;
  HostChannel ch_;
  HostGate gate_{1, 'B', 0, -1, 1, "soak"};
  WarmStartRecord warm_{};
  Model model_;
  Figures fig_;
  std::vector<LineEvent> events_;
  std::uint8_t before_[sizeof gate_.data] = {};
  int phase_ = 0;
  bool ackWrites_ = false;
  std::uint64_t failuresReported_ = 0;
  int lastResult_ = 0;
  bool lastStartedOnBusyLine_ = false;
  bool lastUnseenDamage_ = false;  // in the transaction before
};

plcsim::SimConfig Soak::FaultyConfig(bool ackWrites, std::uint64_t seed) const {
  plcsim::SimConfig c;
  for (int s = 1; s <= kServed; ++s) c.stations.set(static_cast<std::size_t>(s));
  c.ackWrites = ackWrites;
  c.seed = seed;
  auto& p = c.faults.probability;
  p[static_cast<std::size_t>(Fault::kSilence)] = 0.015;
  p[static_cast<std::size_t>(Fault::kShort)] = 0.015;
  p[static_cast<std::size_t>(Fault::kGarble)] = 0.02;
  p[static_cast<std::size_t>(Fault::kWrongStx)] = 0.01;
  p[static_cast<std::size_t>(Fault::kMarker)] = 0.01;
  p[static_cast<std::size_t>(Fault::kIndex)] = 0.02;
  p[static_cast<std::size_t>(Fault::kPlcError)] = 0.015;
  p[static_cast<std::size_t>(Fault::kStuffing)] = 0.01;
  p[static_cast<std::size_t>(Fault::kDelay)] = 0.015;
  c.faults.plcErrorCodes = {plcsim::kErrNotReset, 0xC5};
  c.faults.onReset = c.faults.onRead = c.faults.onWrite = true;
  return c;
}

void Soak::Fail(const Txn& t, const std::string& what) {
  ++failuresReported_;
  if (failuresReported_ > 20) return;  // the first ones tell the story
  std::string events;
  for (const LineEvent& e : events_) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  st %d cmd %02X idx %02X %s reply %zu bytes kind %d code %02X%s%s delay %u\n",
                  e.station, e.command, e.index, std::string(plcsim::FrameStatusName(e.status)).c_str(),
                  e.replyBytes, static_cast<int>(e.kind), e.code,
                  e.fault ? (" fault " + std::string(plcsim::FaultName(*e.fault))).c_str() : "",
                  e.cut ? " cut" : "", e.byteDelayMs);
    events += buf;
  }
  ADD_FAILURE() << kKindNames[static_cast<int>(t.kind)] << " '" << t.tag << "' count " << t.count
                << " value " << t.value << " (transaction " << fig_.transactions << "): " << what
                << "\nmessages:\n"
                << DumpMessages() << "line:\n"
                << events;
}

// Picks a transaction; a clean check picks only those that must succeed.
void Soak::Generate(Txn& t, bool cleanCheck) {
  Txn n;
  std::uint32_t total = 0;
  for (int k = 0; k < kKinds; ++k) total += kWeights[k];
  for (;;) {
    std::uint32_t r = rng_.below(total);
    int k = 0;
    while (r >= kWeights[k]) r -= kWeights[k++];
    n.kind = static_cast<Kind>(k);
    if (!cleanCheck) break;
    if (n.kind != Kind::kBlockB && n.kind != Kind::kBlockW && n.kind != Kind::kBeyondMemory &&
        n.kind != Kind::kAbsentStation && n.kind != Kind::kBlockWrite)
      break;
  }
  n.station = n.kind == Kind::kAbsentStation ? kAbsent : 1 + static_cast<int>(rng_.below(kServed));
  // Most traffic goes to the first 2 KB, so that reads meet earlier writes.
  const unsigned span = rng_.chance(80) ? 2048 : kMem;
  switch (n.kind) {
    case Kind::kReadB:
    case Kind::kWriteB:
    case Kind::kAbsentStation:
      n.memType = 'B';
      n.byteAddress = rng_.below(span);
      break;
    case Kind::kReadBitB:
    case Kind::kWriteBitB:
      n.memType = 'B';
      n.byteAddress = rng_.below(span);
      n.bit = static_cast<int>(rng_.below(8));
      break;
    case Kind::kReadW:
    case Kind::kWriteW:
      n.memType = 'W';
      n.byteAddress = 2 * rng_.below(span / 2);
      break;
    case Kind::kReadBitW:
    case Kind::kWriteBitW:
      n.memType = 'W';
      n.byteAddress = 2 * rng_.below(span / 2);
      n.bit = static_cast<int>(rng_.below(16));
      break;
    case Kind::kBlockB:
    case Kind::kBlockWrite:
      n.memType = 'B';
      n.count = rng_.chance(30) ? 64 + rng_.below(64) : 1 + rng_.below(63);
      n.byteAddress = rng_.below(std::min<unsigned>(span, kMem - n.count + 1));
      break;
    case Kind::kBlockW:
      n.memType = 'W';
      n.count = rng_.chance(30) ? 32 + rng_.below(32) : 1 + rng_.below(31);
      n.byteAddress = 2 * rng_.below(std::min<unsigned>(span, kMem - 2 * n.count + 2) / 2);
      break;
    case Kind::kBeyondMemory:
      n.memType = 'B';
      n.count = 2 + rng_.below(126);
      n.byteAddress = static_cast<unsigned>(kMem) - n.count + 1 + rng_.below(n.count - 1);
      break;
    case Kind::kWarmStart:
      break;
  }
  if (isWrite(n.kind)) {
    if (n.bit >= 0) {
      // Any value but 0 sets the bit.
      n.value = rng_.chance(50) ? 0 : (rng_.chance(80) ? 1 : static_cast<std::uint16_t>(1 + rng_.below(0xFFFF)));
    } else {
      const std::uint8_t hi = rng_.chance(15) ? 0x02 : static_cast<std::uint8_t>(rng_.below(256));
      const std::uint8_t lo = rng_.chance(15) ? 0x02 : static_cast<std::uint8_t>(rng_.below(256));
      // A byte write sends the low byte of whatever the host put there.
      n.value = static_cast<std::uint16_t>(hi << 8 | lo);
    }
  }
  if (n.bit >= 0)
    std::snprintf(n.tag, sizeof n.tag, "%02d%c%04u%X", n.station, n.memType, n.byteAddress, n.bit);
  else
    std::snprintf(n.tag, sizeof n.tag, "%02d%c%04u", n.station, n.memType, n.byteAddress);
  t = n;
}

// The result on a line without faults, from the stations' state and the
// channel's.
int Soak::Predict(const Txn& t) {
  if (t.station == kAbsent) return 2;  // its reset is never answered
  if (t.kind == Kind::kWarmStart || t.kind == Kind::kBlockWrite) return 0;
  // A PLC error reply is also an index mismatch: the ninth since the last
  // exact match is refused as that (2).
  const int plcError = ch_.state.indexMismatches + 1 >= 9 ? 2 : 1;
  // A station whose reset was lost while the channel kept it marked ready
  // (a warm start whose reset the station refused with 0xC1 leaves the mark)
  // answers 0xC1.
  const bool lost = ch_.state.stationReady[t.station] != 0 &&
                    !line_.WithSim([&](const plcsim::Simulator& sim) { return sim.IsReset(t.station); });
  if (lost) return plcError;
  if (t.kind == Kind::kBeyondMemory) return plcError;  // the station refuses: 0xC2
  if (t.kind == Kind::kBlockB || t.kind == Kind::kBlockW) {
    // The data part and its checksum, stuffed, must fit the 128-byte
    // receive buffer. When they do not, the reception stops there: with a
    // 0x02 whose 0x00 is missing as the last byte (a malformed reception,
    // 2), else with too few bytes (1).
    const unsigned bytes = t.memType == 'W' ? 2 * t.count : t.count;
    unsigned raw = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const bool stx = model_.mem[t.station][t.byteAddress + i] == 0x02;
      if (raw + 1 == kRxBufSize && stx) return 2;
      raw += stx ? 2 : 1;
    }
    if (raw + 1 > kRxBufSize) return 1;
  }
  return 0;
}

double Soak::StaticBound(const Txn& t) const {
  // After a transaction that ended without its answer, the next request
  // waits one reply timeout for late bytes.
  const double lateInput = kReplyMs;
  const double resetAttempt = kFlushMs + kTurnaroundMs + kReplyMs;
  const double reset = 3 * resetAttempt;
  // Header in one read, then the data part one byte per read.
  const double readAttempt = kFlushMs + kTurnaroundMs + kReplyMs + kStuffedReadsMax * kReplyMs;
  // One byte, the rest of the header, then the data part.
  const double writeAttempt = kFlushMs + kTurnaroundMs + 2 * kReplyMs + kStuffedReadsMax * kReplyMs;
  double bound;
  if (t.kind == Kind::kWarmStart)
    bound = kFlushMs + reset;
  else if (t.kind == Kind::kBlockWrite)
    bound = reset;
  else if (isBitWrite(t.kind))
    bound = reset + 3 * readAttempt + reset + 3 * writeAttempt;
  else if (isWrite(t.kind))
    bound = reset + 3 * writeAttempt;
  else
    bound = reset + 3 * readAttempt;
  return (lateInput + bound) * 1.1 + 100;  // the scheduler's share
}

// clean: a line without faults, quiet when the transaction started.
void Soak::CheckMessages(const Txn& t, int rc, bool clean) {
  const std::size_t n = MessageCount();
  if (MessagesDropped() != 0) Fail(t, "more messages than the log holds");
  for (std::size_t i = 0; i < n; ++i) {
    const Captured& m = MessageAt(i);
    if (m.text.rfind("TAVRO> ", 0) != 0 || m.text.find('\n') != std::string::npos)
      Fail(t, "message not in the driver's form: " + m.text);
    if (m.cls != 8 && !(m.cls == 32 && m.text == "TAVRO> ResetSlave() Reset not executed!"))
      Fail(t, "unexpected message class " + std::to_string(m.cls) + ": " + m.text);
  }
  char wrapper[160] = "";
  switch (t.kind) {
    case Kind::kWarmStart:
      if (n == 0 || (clean && n != 1)) {
        Fail(t, "a warm start logs its one message, and on a clean line no other");
      } else if (rc == 0 ? MessageAt(n - 1).text != "TAVRO> WarmStart()"
                         : MessageAt(n - 1).text != "TAVRO> WarmStart() Initialisation failed") {
        Fail(t, "warm start ends with the wrong message");
      }
      return;
    case Kind::kBlockWrite:
      std::snprintf(wrapper, sizeof wrapper, "TAVRO> BlockWrite(), ret val is %d for block '%s'", rc,
                    gate_.name.c_str());
      break;
    default:
      std::snprintf(wrapper, sizeof wrapper,
                    isWrite(t.kind)        ? "TAVRO> SingleWrite() , ret val is %d for gate '%s'"
                    : isBlockRead(t.kind) ? "TAVRO> BlockRead(), ret val is %d for gate '%s'"
                                          : "TAVRO> SingleRead(), ret val is %d for gate '%s'",
                    rc, gate_.name.c_str());
      break;
  }
  bool wrapped = false;
  for (std::size_t i = 0; i < n; ++i) wrapped = wrapped || MessageAt(i).text == wrapper;
  if (rc == 0) {
    if (wrapped) Fail(t, "a success logged the failure message");
    const std::size_t own = t.kind == Kind::kBlockWrite ? 1 : 0;
    if (clean && n != own) Fail(t, "a success on a clean line logged messages");
    if (t.kind == Kind::kBlockWrite &&
        (n == 0 || MessageAt(n - 1).text != "TAVRO> BWriteR() No block write implemented"))
      Fail(t, "block write without its message");
  } else {
    if (n < 2 || MessageAt(n - 1).text != wrapper)
      Fail(t, std::string("a failure does not end with \"") + wrapper + "\" after its cause");
  }
}

void Soak::CheckRead(const Txn& t, int rc, bool unseenDamage) {
  const auto& mem = model_.mem[t.station];
  if (rc != 0) {
    if (std::memcmp(before_, gate_.data, sizeof before_) != 0) Fail(t, "a failed read changed the gate");
    return;
  }
  // What must be in the gate now: the stored region from the model, the
  // rest as it was.
  std::uint8_t want[sizeof gate_.data];
  std::memcpy(want, before_, sizeof want);
  if (isBlockRead(t.kind)) {
    for (unsigned i = 0; i < t.count; ++i) {
      if (t.memType == 'B') {
        want[i] = mem[t.byteAddress + i];
      } else {
        const auto w = static_cast<std::uint16_t>(mem[t.byteAddress + 2 * i] << 8 | mem[t.byteAddress + 2 * i + 1]);
        std::memcpy(want + 2 * i, &w, 2);
      }
    }
  } else {
    std::uint16_t v = t.memType == 'B' ? mem[t.byteAddress]
                                       : static_cast<std::uint16_t>(mem[t.byteAddress] << 8 | mem[t.byteAddress + 1]);
    if (t.bit >= 0) v = static_cast<std::uint16_t>((v >> t.bit) & 1u);
    std::memcpy(want + 2, &v, 2);
  }
  if (std::memcmp(want, gate_.data, sizeof want) == 0) return;
  if (unseenDamage) {
    ++fig_.unseenDamageTaken;
    return;
  }
  ++fig_.wrongValues;
  Fail(t, "a read returned other values than the station's memory");
}

void Soak::CheckWrite(const Txn& t, int rc, bool unseenDamage) {
  // The gate is handed back as the host gave it.
  if (std::memcmp(before_, gate_.data, sizeof before_) != 0 || gate_.gate.bit != t.bit)
    Fail(t, "the write changed the gate");
  auto& mem = model_.mem[t.station];
  const unsigned width = t.memType == 'W' ? 2 : 1;
  std::uint16_t old = t.memType == 'W' ? static_cast<std::uint16_t>(mem[t.byteAddress] << 8 | mem[t.byteAddress + 1])
                                       : mem[t.byteAddress];
  std::uint16_t want = t.memType == 'W' ? t.value : static_cast<std::uint16_t>(t.value & 0xFF);
  if (t.bit >= 0) {
    const auto mask = static_cast<std::uint16_t>(1u << t.bit);
    want = t.value != 0 ? static_cast<std::uint16_t>(old | mask) : static_cast<std::uint16_t>(old & ~mask);
  }
  std::uint16_t now = 0;
  bool strayed = false;
  line_.WithSim([&](const plcsim::Simulator& sim) {
    for (int s = 1; s <= plcsim::kMaxStation; ++s) {
      const auto m = sim.Memory(s);
      for (std::size_t a = 0; a < kMem; ++a) {
        const bool target = s == t.station && a >= t.byteAddress && a < t.byteAddress + width;
        if (!target && m[a] != model_.mem[s][a]) strayed = true;
      }
    }
    const auto m = sim.Memory(t.station);
    now = width == 2 ? static_cast<std::uint16_t>(m[t.byteAddress] << 8 | m[t.byteAddress + 1]) : m[t.byteAddress];
  });
  if (strayed) {
    ++fig_.wrongValues;
    Fail(t, "a write changed memory outside its byte or word");
  }
  if (rc == 0 && now != want) {
    if (unseenDamage) {
      ++fig_.unseenDamageTaken;
    } else {
      ++fig_.wrongValues;
      Fail(t, "a write reported done did not land: memory holds " + std::to_string(now) + ", wanted " +
                  std::to_string(want));
    }
  }
  if (rc != 0 && now != old) {
    if (now == want) {
      ++fig_.writesLandedOnFailure;
    } else if (unseenDamage) {
      ++fig_.unseenDamageTaken;
    } else {
      ++fig_.wrongValues;
      Fail(t, "a failed write left a value that is neither the old nor the new one");
    }
  }
  // The model follows the station: the write landed or it did not.
  if (width == 2) {
    mem[t.byteAddress] = static_cast<std::uint8_t>(now >> 8);
    mem[t.byteAddress + 1] = static_cast<std::uint8_t>(now & 0xFF);
  } else {
    mem[t.byteAddress] = static_cast<std::uint8_t>(now);
  }
}

void Soak::CheckWarmStart(const Txn& t, int rc) {
  if (rc != 0) return;
  const bool reset = line_.WithSim([&](const plcsim::Simulator& sim) { return sim.IsReset(t.station); });
  if (!reset) Fail(t, "a warm start reported done, but the station is not reset");
}

void Soak::Execute(const Txn& t, bool clean) {
  int fn;
  void* param = &gate_.gate;
  TagAddress ta{};
  ta.addressString = t.tag;
  ta.tagType = t.bit >= 0 ? TAVRO_TAG_DIGITAL : 0;
  ta.blockSize = static_cast<std::int32_t>(t.count);
  if (t.kind == Kind::kWarmStart) {
    fn = kpxWarmStart;
    warm_.station = static_cast<std::uint8_t>(t.station);
    param = &warm_;
  } else {
    // The host parses each address once and keeps the result in its gate.
    const bool block = isBlockRead(t.kind) || t.kind == Kind::kBlockWrite;
    ClearMessages();
    const int prc = ch_.call(block ? kpxBlockAddressParser : kpxSingleAddressParser, &ta);
    if (prc != 0) {
      Fail(t, "the parser refused the tag");
      return;
    }
    gate_.gate.station = ta.station;
    gate_.gate.memType = ta.memType;
    gate_.gate.address = static_cast<std::uint32_t>(ta.address);
    gate_.gate.bit = ta.bit;
    gate_.gate.count = static_cast<std::uint8_t>(t.count);
    fn = isWrite(t.kind) ? kpxSingleWrite
         : t.kind == Kind::kBlockWrite ? kpxBlockWrite
         : isBlockRead(t.kind)         ? kpxBlockRead
                                       : kpxSingleRead;
  }
  for (std::size_t i = 0; i < sizeof gate_.data; ++i) gate_.data[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  if (isWrite(t.kind)) gate_.setValue(t.value);
  std::memcpy(before_, gate_.data, sizeof before_);

  const int expected = Predict(t);
  // Reply bytes of an earlier transaction may come in during this one.
  const bool busyLine = line_.RepliesPending();
  ClearMessages();
  TakeCallTimes();
  const auto start = Clock::now();
  const int rc = ch_.call(static_cast<std::uint32_t>(fn), param);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The driver waited for the answer to its last request, so the stations
  // have taken every request by now.
  line_.TakeEvents(events_);
  const CallTimes calls = TakeCallTimes();

  ++fig_.transactions;
  ++fig_.byKind[static_cast<int>(t.kind)];
  if (busyLine) ++fig_.startedOnBusyLine;
  lastStartedOnBusyLine_ = busyLine;
  if (rc < 0 || rc > 2) {
    Fail(t, "result " + std::to_string(rc));
    return;
  }
  if (rc != 0) ++fig_.failures[rc];

  bool faulted = false;
  bool unseenDamage = false;
  for (const LineEvent& e : events_) {
    const bool wellFormed = e.status == plcsim::FrameStatus::kAccepted ||
                            (e.status == plcsim::FrameStatus::kNotServed && e.station == kAbsent);
    if (!wellFormed) Fail(t, "the driver put a bad frame on the line");
    if (e.fault) {
      faulted = true;
      ++fig_.faultsInjected;
      ++fig_.faultsByKind[static_cast<std::size_t>(*e.fault)];
    }
    if (e.unseenDamage) {
      unseenDamage = true;
      ++fig_.unseenDamage;
    }
  }
  // A reply answers its own request, or comes late into the next transaction.
  const bool unseenDamageNear = unseenDamage || lastUnseenDamage_;
  lastUnseenDamage_ = unseenDamage;
  if (faulted) ++fig_.faultedTransactions;
  if (clean && faulted) Fail(t, "faults on the clean line");

  // Time: the bound of the transaction's shape, and the platform calls' own.
  const double bound = StaticBound(t);
  const double callsBound = calls.readAllowedMs + calls.sleptMs +
                            3.0 * (calls.reads + calls.writes + calls.sleeps) + 100.0;
  fig_.worstMs = std::max(fig_.worstMs, ms);
  fig_.worstShareOfBound = std::max(fig_.worstShareOfBound, ms / bound);
  fig_.worstShareOfCalls = std::max(fig_.worstShareOfCalls, ms / callsBound);
  fig_.worstReadOvershoot = std::max(fig_.worstReadOvershoot, calls.worstReadOvershootMs);
  fig_.worstWrite = std::max(fig_.worstWrite, calls.worstWriteMs);
  if (ms > bound) Fail(t, "took " + std::to_string(ms) + " ms, bound " + std::to_string(bound));
  if (ms > callsBound)
    Fail(t, "took " + std::to_string(ms) + " ms, more than its platform calls allow (" + std::to_string(callsBound) + ")");
  if (calls.unboundedReads != 0 || calls.longestTimeoutMs > kReplyMs)
    Fail(t, "a read ran without the reply timeout (longest " + std::to_string(calls.longestTimeoutMs) + " ms)");
  if (calls.worstReadOvershootMs > 100)
    Fail(t, "a read outlasted its timeout by " + std::to_string(calls.worstReadOvershootMs) + " ms");
  // A write hands a frame to a terminal that takes it at once; this catches
  // one that waits for its timeout (a second). The margin is for a loaded
  // machine under the sanitizers, where a write was seen to take 114 ms.
  if (calls.worstWriteMs > 250) Fail(t, "a write took " + std::to_string(calls.worstWriteMs) + " ms");

  // The result: on a quiet line without faults exactly the predicted one.
  const bool undisturbed = !faulted && !busyLine;
  if (undisturbed && rc != expected)
    Fail(t, "result " + std::to_string(rc) + " without a fault, expected " + std::to_string(expected));
  if (undisturbed && rc != 0) ++fig_.expectedFailures;
  lastResult_ = rc;
  CheckMessages(t, rc, clean && !busyLine);

  if (isRead(t.kind)) CheckRead(t, rc, unseenDamageNear);
  if (isWrite(t.kind)) {
    CheckWrite(t, rc, unseenDamageNear);
  } else {
    // Reads, warm starts and block writes change no memory at all.
    bool same = true;
    line_.WithSim([&](const plcsim::Simulator& sim) {
      for (int s = 1; s <= plcsim::kMaxStation; ++s)
        same = same && std::memcmp(sim.Memory(s).data(), model_.mem[s].data(), kMem) == 0;
    });
    if (!same) {
      ++fig_.wrongValues;
      Fail(t, "memory changed without a write");
    }
  }
  if (t.kind == Kind::kWarmStart) CheckWarmStart(t, rc);

  if (faulted && !clean) RunClean();
}

// Transactions on the same channel with a line that injects no fault: the
// channel must have recovered from whatever the last one left. While the
// faulty stations' last reply is still on its way, a transaction may fail;
// once one starts on a quiet line it must succeed.
void Soak::RunClean() {
  auto clean = std::make_unique<plcsim::Simulator>(CleanConfig(FaultyConfig(ackWrites_, 0)));
  line_.WithSim([&](const plcsim::Simulator& sim) { Transplant(sim, *clean); });
  std::unique_ptr<plcsim::Simulator> faulty = line_.Swap(std::move(clean));
  // A station whose reset the fault lost answers 0xC1 once, and is reset
  // with the next transaction. A delayed reply lasts at most 600 ms, and a
  // transaction that fails takes at least a reply timeout.
  Txn t;
  ++fig_.cleanChecks;
  for (int quiet = 0, all = 0; quiet < 3 && all < 40; ++all) {
    Generate(t, true);
    Execute(t, true);
    if (lastResult_ == 0) break;
    if (!lastStartedOnBusyLine_) ++quiet;
  }
  if (lastResult_ != 0) ADD_FAILURE() << "the channel did not recover on a clean line";
  clean = line_.Swap(std::move(faulty));
  const bool ok = line_.WithSim([&](plcsim::Simulator& sim) { return Transplant(*clean, sim); });
  if (!ok) ADD_FAILURE() << "the faulty stations could not take over the clean ones' state";
}

// A new faulty simulator that takes over the stations' memory and reset
// state, answering writes with a reply frame or with the acknowledgement.
void Soak::SwitchPhase(bool ackWrites) {
  ackWrites_ = ackWrites;
  ++phase_;
  auto next = std::make_unique<plcsim::Simulator>(FaultyConfig(ackWrites, seed_ + static_cast<std::uint64_t>(phase_)));
  const bool ok = line_.WithSim([&](const plcsim::Simulator& sim) { return Transplant(sim, *next); });
  ASSERT_TRUE(ok);
  line_.Swap(std::move(next));
}

void Soak::Run() {
  // Memory: random bytes; 0x02, which the line stuffs, is frequent in the
  // first kilobyte and absent above, so that large blocks mostly fit the
  // receive buffer and sometimes do not.
  auto sim = std::make_unique<plcsim::Simulator>(FaultyConfig(false, seed_));
  for (int s = 1; s <= plcsim::kMaxStation; ++s) {
    plcsim::Preset p;
    p.station = s;
    p.address = 0;
    p.bytes.resize(kMem);
    for (std::size_t a = 0; a < kMem; ++a) {
      auto b = static_cast<std::uint8_t>(rng_.below(256));
      if (a < 1024 && rng_.chance(15)) b = 0x02;
      if (a >= 1024 && b == 0x02) b = 0x03;
      p.bytes[a] = b;
    }
    ASSERT_TRUE(sim->ApplyPreset(p));
    std::copy(p.bytes.begin(), p.bytes.end(), model_.mem[s].begin());
  }

  std::string error;
  ASSERT_TRUE(line_.Start(std::move(sim), error)) << error;
  ASSERT_LE(line_.portName().size(), 11u) << "pty name too long for a port name";
  InstallMessageLog();
  InstallTimedPlatform();
  const std::size_t fdsBefore = OpenDescriptors();
  ASSERT_EQ(ch_.coldStart(line_.portName().c_str(), kTimeout), 0);
  ASSERT_NE(ch_.state.handle, 0u) << DumpMessages();

  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::size_t fdsWarm = 0, heapWarm = 0, rssWarm = 0, heapMax = 0, rssMax = 0;
  bool warm = false;
  Txn t;
  while (elapsed() < seconds_ && failuresReported_ < 50) {
    // Writes are answered with a reply frame, then with the single 0x06, in
    // turns of a quarter of the run.
    const int quarter = static_cast<int>(elapsed() * 4 / seconds_);
    if (quarter != phase_ && quarter < 4) SwitchPhase(quarter % 2 == 1);
    Generate(t, false);
    Execute(t, false);
    if (!warm && (fig_.transactions >= 300 || elapsed() > seconds_ / 5)) {
      warm = true;
      fdsWarm = OpenDescriptors();
      heapWarm = HeapInUse();
      rssWarm = ResidentKb();
    }
    if (warm && fig_.transactions % 64 == 0) {
      heapMax = std::max(heapMax, HeapInUse());
      rssMax = std::max(rssMax, ResidentKb());
    }
  }
  const std::size_t fdsEnd = OpenDescriptors();
  const std::size_t heapEnd = HeapInUse();
  const std::size_t rssEnd = ResidentKb();

  EXPECT_EQ(ch_.call(kpxEndKpx), 0);
  endedFlag = 0;
  const std::size_t fdsAfter = OpenDescriptors();
  RemoveTimedPlatform();
  RemoveMessageLog();
  line_.Stop();

  std::printf("soak: seed %llu, %.1f s, %llu transactions (%llu clean checks after a fault)\n",
              static_cast<unsigned long long>(seed_), elapsed(),
              static_cast<unsigned long long>(fig_.transactions), static_cast<unsigned long long>(fig_.cleanChecks));
  for (int k = 0; k < kKinds; ++k)
    std::printf("  %-20s %llu\n", kKindNames[k], static_cast<unsigned long long>(fig_.byKind[k]));
  std::printf("faults injected: %llu in %llu transactions:", static_cast<unsigned long long>(fig_.faultsInjected),
              static_cast<unsigned long long>(fig_.faultedTransactions));
  for (std::size_t f = 0; f < plcsim::kFaultKinds; ++f)
    std::printf(" %s %llu", std::string(plcsim::FaultName(static_cast<Fault>(f))).c_str(),
                static_cast<unsigned long long>(fig_.faultsByKind[f]));
  std::printf("\nfailures: code 1 %llu, code 2 %llu (%llu of them expected without a fault)\n",
              static_cast<unsigned long long>(fig_.failures[1]), static_cast<unsigned long long>(fig_.failures[2]),
              static_cast<unsigned long long>(fig_.expectedFailures));
  std::printf("writes that landed although reported failed: %llu\n",
              static_cast<unsigned long long>(fig_.writesLandedOnFailure));
  std::printf("transactions that started with reply bytes still to come: %llu\n",
              static_cast<unsigned long long>(fig_.startedOnBusyLine));
  std::printf("wrong values: %llu; garbles that left a good frame: %llu, wrong values right after one: %llu\n",
              static_cast<unsigned long long>(fig_.wrongValues), static_cast<unsigned long long>(fig_.unseenDamage),
              static_cast<unsigned long long>(fig_.unseenDamageTaken));
  std::printf("time: longest transaction %.1f ms; at most %.0f%% of its bound, %.0f%% of what its platform calls "
              "allow; worst read beyond its timeout %.1f ms, worst write %.1f ms\n",
              fig_.worstMs, fig_.worstShareOfBound * 100, fig_.worstShareOfCalls * 100, fig_.worstReadOvershoot,
              fig_.worstWrite);
  std::printf("resources after warm-up / at the end: fds %zu / %zu (before the channel %zu, after it %zu), "
              "heap %zu / %zu (max %zu) bytes, rss %zu / %zu (max %zu) kB\n",
              fdsWarm, fdsEnd, fdsBefore, fdsAfter, heapWarm, heapEnd, heapMax, rssWarm, rssEnd, rssMax);

  // Even a slow machine gets through ten transactions a second.
  EXPECT_GE(static_cast<double>(fig_.transactions), seconds_ * 10);
  EXPECT_EQ(fig_.wrongValues, 0u);
  EXPECT_EQ(failuresReported_, 0u);
  for (std::size_t f = 0; f < plcsim::kFaultKinds && seconds_ >= 30; ++f) {
    EXPECT_GT(fig_.faultsByKind[f], 0u) << "fault " << plcsim::FaultName(static_cast<Fault>(f)) << " never injected";
  }
  EXPECT_EQ(fdsEnd, fdsWarm) << "descriptors grew";
  EXPECT_EQ(fdsAfter, fdsBefore) << "EndKpx left a descriptor open";
  if (!UnderAddressSanitizer()) {
    EXPECT_LE(heapEnd, heapWarm + 64 * 1024) << "heap in use grew";
    EXPECT_LE(heapMax, heapWarm + 64 * 1024) << "heap in use grew";
    EXPECT_LE(rssEnd, rssWarm + 2048) << "resident size grew";
  }
}

TEST(Soak, EveryTransactionUnderRandomFaults) {
  const double seconds = static_cast<double>(envNumber("TAVRO_SOAK_SECONDS", 50));
  const std::uint64_t seed = envNumber("TAVRO_SOAK_SEED", kDefaultSeed);
  // Nothing may hang: the whole run has a bound.
  alarm(static_cast<unsigned>(seconds) + 300);

  // The driver looks for its initialisation file in the current directory:
  // an empty one of our own.
  char dir[] = "/tmp/tavro_soak_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char home[4096];
  ASSERT_NE(getcwd(home, sizeof home), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  setPlatform(nullptr);
  endedFlag = 0;
  {
    Soak soak(seed, seconds);
    soak.Run();
  }
  EXPECT_EQ(chdir(home), 0);
  rmdir(dir);
  alarm(0);
}

}  // namespace
}  // namespace tavro::soak
