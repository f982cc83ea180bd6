// plcsim core: the simulated PLC stations of one serial line, without any I/O.
//
// Bytes received from the line go in through Simulator::Feed; each complete
// (or abandoned) frame comes out as an Outcome with the decoded request and,
// when the addressed station answers, the reply bytes to put on the line.
// Everything that decides what goes on the line lives here: frame parsing and
// unstuffing, the checksum, station memory, the reset state of each station,
// reply building and stuffing, and fault injection. Timing (turnaround, line
// pacing, per-byte delays) is only described here; the executable carries it out.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plcsim {

inline constexpr std::size_t kMemorySize = 7168;  // bytes per station, addresses 0..7167
inline constexpr int kMaxStation = 15;            // stations 1..15

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kStationBase = 0x10;  // request station byte is 0x10 + n
inline constexpr std::uint8_t kReplyStation = 0x10;
inline constexpr std::uint8_t kReplyMarker = 0x80;
inline constexpr std::uint8_t kResetFixed = 0x52;     // byte 5 of a reset request ('R')
inline constexpr std::uint8_t kResetIndex = 0x40;     // index byte of a reset request
inline constexpr std::uint8_t kResetDone = 0xC0;      // byte 3 of a reset reply
inline constexpr std::uint8_t kErrNotReset = 0xC1;    // read/write before the station was reset
inline constexpr std::uint8_t kErrOutOfRange = 0xC2;  // access beyond the station's memory
inline constexpr std::uint8_t kErrTooLong = 0xC3;     // read whose reply cannot carry the count
inline constexpr std::size_t kMaxReplyData = 249;     // 6 + n must fit the one-byte length

enum class Command : std::uint8_t { kWrite = 0x00, kRead = 0x01, kReset = 0x1B };

// Ones' complement rotate-and-add checksum over the unstuffed bytes; 0x02 is
// never produced (it becomes 0xFD).
std::uint8_t FrameChecksum(std::span<const std::uint8_t> bytes);

// Appends bytes to out with a 0x00 inserted after every 0x02.
void AppendStuffed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// One byte as two hex digits ("0A"), as every text here and in the trace
// shows bytes.
std::string Hex2(unsigned value);

// ---- Faults -------------------------------------------------------------------

enum class Fault : std::uint8_t {
  kSilence,   // the station ignores the request: no answer, nothing executed
  kShort,     // the reply is cut after a random number of bytes
  kGarble,    // one bit of one byte of the reply is flipped, as line noise does
  kWrongStx,  // the reply starts with 0x03 instead of STX
  kMarker,    // the reply marker 0x80 becomes 0x00
  kIndex,     // byte 3 carries another valid index (0x40..0x7F)
  kPlcError,  // the station answers a PLC error code instead (nothing executed)
  kStuffing,  // a 0x02 not followed by 0x00 appears in the reply's data part
  kDelay,     // every byte of the reply is delayed
};
inline constexpr std::size_t kFaultKinds = 9;

std::string_view FaultName(Fault fault);
std::optional<Fault> FaultFromName(std::string_view name);

struct FaultPlan {
  // Probability of each kind per request in scope; the kinds exclude one
  // another, so the sum must not exceed 1.
  std::array<double, kFaultKinds> probability{};
  // Faults forced on the next requests in scope, in this order (kind, count);
  // they take precedence over the probabilities.
  std::vector<std::pair<Fault, std::uint32_t>> forced;
  // Codes for kPlcError, one picked at random per injection.
  std::vector<std::uint8_t> plcErrorCodes{kErrNotReset};
  std::uint32_t byteDelayMs = 50;  // delay before each byte for kDelay
  // Which requests are subject to faults.
  bool onReset = false;
  bool onRead = true;
  bool onWrite = true;
};

// What a station puts in the last byte of its reply frames. Stations exist
// that leave it 0 instead of filling in the checksum.
enum class ReplyChecksum : std::uint8_t { kFill, kZero };

// The requests a fault plan reaches, as FaultPlan holds them.
struct FaultScope {
  bool onReset = false;
  bool onRead = true;
  bool onWrite = true;
};

// A station's own settings. Each one that is set takes the place of the
// line's (SimConfig) for this station; the others are the line's. Forced
// faults of its own are counted on this station's requests alone; the line's
// forced faults are counted on the requests of every station that has none
// of its own.
struct StationSettings {
  std::optional<ReplyChecksum> replyChecksum;
  std::optional<std::uint32_t> turnaroundMs;
  std::optional<std::array<double, kFaultKinds>> probability;
  std::optional<std::vector<std::pair<Fault, std::uint32_t>>> forced;
  std::optional<std::vector<std::uint8_t>> plcErrorCodes;
  std::optional<std::uint32_t> byteDelayMs;
  std::optional<FaultScope> faultOn;
};

struct SimConfig {
  std::bitset<kMaxStation + 1> stations;  // bit n set: station n answers
  bool ackWrites = false;                 // answer a good write with the single byte 0x06
  // The line's settings: every station's, unless it has its own.
  ReplyChecksum replyChecksum = ReplyChecksum::kFill;
  std::uint32_t turnaroundMs = 0;  // wait before answering
  FaultPlan faults;
  std::array<StationSettings, kMaxStation + 1> perStation;  // [n]: station n's own
  std::uint64_t seed = 0;
};

// What a station does: the line's settings with the station's own in their
// place. faults.forced is the station's own list when ownForced, else the
// line's (shared with the other stations that have none of their own).
struct ResolvedStation {
  ReplyChecksum replyChecksum = ReplyChecksum::kFill;
  std::uint32_t turnaroundMs = 0;
  FaultPlan faults;
  bool ownForced = false;
};
ResolvedStation ResolveStation(const SimConfig& config, int station);

// Checks a fault plan; returns an empty string when it is usable, else the reason.
std::string ValidateFaultPlan(const FaultPlan& plan);

// ---- Presets ---------------------------------------------------------------------

// A memory preset: a run of bytes, or a bit, written into a station's memory
// before it answers (ParsePreset in config.h reads one from TAG=VALUE).
struct Preset {
  int station = 0;
  std::uint16_t address = 0;        // first byte written
  std::vector<std::uint8_t> bytes;  // bytes in memory order
  std::uint8_t mask = 0;            // non-zero: only these bits of the one byte change
};

// ---- Frames ------------------------------------------------------------------------

enum class FrameStatus : std::uint8_t {
  kAccepted,   // a good request for a station that is served
  kNotServed,  // a good request for a station that is not served
  kBadChecksum,
  kBadLength,     // the length byte does not fit the command or the count
  kBadStuffing,   // 0x02 followed by something other than 0x00 in the stuffed part
  kBadResetByte,  // byte 5 of a reset request is not 0x52
  kUnknownCommand,
  kIncomplete,  // the line went idle in the middle of a frame
  kNoise,       // bytes outside any frame
};
std::string_view FrameStatusName(FrameStatus status);

struct RequestFrame {
  FrameStatus status = FrameStatus::kNoise;
  std::vector<std::uint8_t> raw;      // bytes as received, stuffing included
  std::vector<std::uint8_t> logical;  // bytes after unstuffing, as far as received
  // Fields decoded from `logical`, valid as far as it reaches.
  std::uint8_t length = 0;
  std::uint8_t stationByte = 0;
  int station = 0;  // 1..15, or 0 when the station byte names none
  std::uint8_t index = 0;
  std::uint8_t command = 0;
  std::uint8_t count = 0;
  std::uint16_t address = 0;
  std::vector<std::uint8_t> data;  // write data
  std::uint8_t checksum = 0;
  std::uint8_t expectedChecksum = 0;
  bool complete = false;  // every byte the length byte announced has arrived
};

enum class ReplyKind : std::uint8_t { kResetReply, kReadReply, kWriteReply, kAckByte, kPlcError };

struct Reply {
  ReplyKind kind = ReplyKind::kAckByte;
  std::uint8_t code = 0;            // byte 3: echoed index, 0xC0 or the error code
  std::vector<std::uint8_t> data;   // read data
  std::vector<std::uint8_t> bytes;  // what goes on the line; empty: no answer
  std::uint32_t turnaroundMs = 0;   // the station's wait before it answers
  std::uint32_t byteDelayMs = 0;    // delay before each byte
  std::optional<Fault> fault;       // the fault injected into this reply
  std::string faultDetail;
  std::optional<Fault> faultSkipped;  // a fault drawn that cannot apply to this reply
};

struct Outcome {
  RequestFrame frame;
  std::optional<Reply> reply;  // set for accepted requests (empty bytes: silence)
};

// ---- The simulator -----------------------------------------------------------------

struct Stats {
  std::uint64_t requests = 0;  // accepted requests
  std::uint64_t resets = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t replies = 0;    // replies with at least one byte
  std::uint64_t ignored = 0;    // frames rejected or for stations not served
  std::uint64_t plcErrors = 0;  // error replies the stations gave by themselves
  std::uint64_t noiseBytes = 0;
  std::array<std::uint64_t, kFaultKinds> faults{};
};

// Small deterministic generator (splitmix64), so a seed replays the same faults
// on every platform and build.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  double Uniform();                      // [0, 1)
  std::uint32_t Below(std::uint32_t n);  // [0, n), n > 0

 private:
  std::uint64_t state_;
};

class Simulator {
 public:
  explicit Simulator(SimConfig config);

  // Feeds bytes received from the line; appends one Outcome per frame that
  // ended (accepted or rejected) and per run of noise bytes.
  void Feed(std::span<const std::uint8_t> bytes, std::vector<Outcome>& out);
  // The line went idle: reports a partial frame as kIncomplete and pending
  // noise, and starts looking for STX again.
  void Flush(std::vector<Outcome>& out);
  // True while a frame or noise bytes are pending.
  bool Busy() const { return state_ != State::kIdle || !noise_.empty(); }

  // Writes a preset into a station's memory; false (and nothing written) when
  // it names no station or does not fit the memory.
  bool ApplyPreset(const Preset& preset);
  // A station's memory (empty for a number outside 1..15) and its reset state.
  std::span<const std::uint8_t> Memory(int station) const;
  bool IsReset(int station) const;
  const SimConfig& config() const { return config_; }
  const Stats& stats() const { return stats_; }
  std::string Summary() const;

 private:
  enum class State : std::uint8_t { kIdle, kHeader, kStuffed, kChecksum, kFixed };

  void FeedByte(std::uint8_t byte, std::vector<Outcome>& out);
  void StartFrame(std::vector<Outcome>& out);
  void FlushNoise(std::vector<Outcome>& out);
  void Reject(FrameStatus status, std::vector<Outcome>& out);
  void Complete(std::vector<Outcome>& out);
  std::optional<Fault> DrawFault(int station, Command command);
  Reply Execute(const RequestFrame& frame, std::optional<Fault> fault);
  void Encode(Reply& reply, std::optional<Fault> fault, const ResolvedStation& station);

  // Forced faults still to come: the line's, or one station's own.
  struct ForcedQueue {
    std::vector<std::pair<Fault, std::uint32_t>> faults;
    std::size_t pos = 0;
  };

  SimConfig config_;
  Rng rng_;
  std::vector<std::array<std::uint8_t, kMemorySize>> memory_;
  std::array<bool, kMaxStation + 1> reset_{};
  std::array<ResolvedStation, kMaxStation + 1> settings_;  // [n]: station n's
  std::vector<ForcedQueue> forced_;                        // [0]: the line's
  std::array<std::size_t, kMaxStation + 1> queue_{};       // a station's place in forced_
  Stats stats_;

  State state_ = State::kIdle;
  RequestFrame frame_;
  bool pendingStuff_ = false;  // the last stuffed-part byte was 0x02
  std::vector<std::uint8_t> noise_;
};

}  // namespace plcsim
