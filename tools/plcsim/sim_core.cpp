/*
 * Implements the simulator behind the header's API. Feed passes each byte to FeedByte, a state
 * machine that collects request frames in frame_ and junk bytes in noise_; Reject reports a failed
 * frame and Complete checks a finished one. For an accepted frame, DrawFault picks a fault,
 * Execute applies the request to that station's memory_ and reset_ flag, and Encode builds the
 * reply bytes and damages them. Every random choice comes from the one rng_, in the order
 * DrawFault, Execute, Encode, so a seed replays only while requests arrive in the same order.
 * Stations without forced faults of their own share forced_[0] and use up its counts together.
 */
#include "sim_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plcsim {

namespace {

// Indexed by the Fault value, so the order must follow the enum; FaultName, FaultFromName,
// ValidateFaultPlan and Summary all rely on this.
constexpr std::array<std::string_view, kFaultKinds> kFaultNames = {
    "silence", "short", "garble", "stx", "marker", "index", "plc-error", "stuffing", "delay"};

constexpr std::size_t kNoiseChunk = 64;  // noise is reported in runs of at most this many bytes
// Put in place of byte 0 of a reply frame under Fault::kWrongStx.
constexpr std::uint8_t kFaultStxValue = 0x03;
// Put in place of the marker byte (offset 4) under Fault::kMarker.
constexpr std::uint8_t kFaultMarkerValue = 0x00;

std::size_t FaultIndex(Fault fault) {
  return static_cast<std::size_t>(fault);
}

}  // namespace

// ---- Checksum and stuffing ----------------------------------------------------------

std::uint8_t FrameChecksum(std::span<const std::uint8_t> bytes) {
  unsigned acc = 0;
  for (std::uint8_t b : bytes) {
    // Rotates acc left by one bit within 8 bits, e.g. 0x81 becomes 0x03, before the next byte is
    // added.
    unsigned rotated = ((acc << 1) | (acc >> 7)) & 0xFFu;
    unsigned sum = rotated + b;
    // Example: acc 0xFF and byte 0x01 give rotated 0xFF, sum 0x100, new acc 0x01. Once any byte is
    // non-zero, acc can never return to 0.
    acc = sum > 0xFFu ? sum - 0xFFu : sum;  // end-around carry
  }
  // The result is never the STX value, so a filled checksum needs no stuffing byte.
  return acc == kStx ? std::uint8_t{0xFD} : static_cast<std::uint8_t>(acc);
}

// Example: {0x02, 0x05} is appended as 02 00 05.
void AppendStuffed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(b);
    if (b == kStx) out.push_back(0x00);
  }
}

std::string Hex2(unsigned value) {
  char buf[8];
  // Only the low byte is printed, so the result is always exactly two digits.
  std::snprintf(buf, sizeof buf, "%02X", value & 0xFFu);
  return buf;
}

// ---- Faults ------------------------------------------------------------------------

std::string_view FaultName(Fault fault) {
  return kFaultNames[FaultIndex(fault)];
}

// Exact, case-sensitive match against kFaultNames; any other text gives nullopt.
std::optional<Fault> FaultFromName(std::string_view name) {
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    if (kFaultNames[i] == name) return static_cast<Fault>(i);
  }
  return std::nullopt;
}

// Checks run in order and the first failure is returned. NaN and infinities are refused by
// isfinite.
std::string ValidateFaultPlan(const FaultPlan& plan) {
  double sum = 0;
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    double p = plan.probability[i];
    if (!std::isfinite(p) || p < 0 || p > 1) {
      return "probability of fault '" + std::string(kFaultNames[i]) + "' must be within 0..1";
    }
    sum += p;
  }
  // The 1e-9 slack lets float rounding pass, e.g. three probabilities of 1/3 each.
  if (sum > 1 + 1e-9) return "fault probabilities add up to more than 1";
  for (const auto& [fault, count] : plan.forced) {
    if (count == 0)
      return "forced fault '" + std::string(FaultName(fault)) + "' needs a count of at least 1";
  }
  // Execute indexes this list and Rng::Below needs n > 0, so an empty list would fail at injection
  // time.
  if (plan.plcErrorCodes.empty()) return "no PLC error code given";
  for (std::uint8_t code : plan.plcErrorCodes) {
    if ((code & 0x80) == 0) return "PLC error code 0x" + Hex2(code) + " must have bit 0x80 set";
  }
  return {};
}

// Starts from the line's settings and overwrites only the fields the station has set.
ResolvedStation ResolveStation(const SimConfig& config, int station) {
  ResolvedStation r;
  r.replyChecksum = config.replyChecksum;
  r.turnaroundMs = config.turnaroundMs;
  r.faults = config.faults;
  // Station 0, and any number outside 1..15, gets the line's settings unchanged.
  if (station < 1 || station > kMaxStation) return r;
  const StationSettings& own = config.perStation[static_cast<std::size_t>(station)];
  if (own.replyChecksum) r.replyChecksum = *own.replyChecksum;
  if (own.turnaroundMs) r.turnaroundMs = *own.turnaroundMs;
  if (own.probability) r.faults.probability = *own.probability;
  // An own list that is set but empty still makes ownForced true, so that station gets no forced
  // faults, not the line's.
  if (own.forced) {
    r.faults.forced = *own.forced;
    r.ownForced = true;
  }
  if (own.plcErrorCodes) r.faults.plcErrorCodes = *own.plcErrorCodes;
  if (own.byteDelayMs) r.faults.byteDelayMs = *own.byteDelayMs;
  // The three scope flags are replaced together, never one by one.
  if (own.faultOn) {
    r.faults.onReset = own.faultOn->onReset;
    r.faults.onRead = own.faultOn->onRead;
    r.faults.onWrite = own.faultOn->onWrite;
  }
  return r;
}

// ---- Frame status names ----------------------------------------------------------------------

std::string_view FrameStatusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::kAccepted:
      return "accepted";
    case FrameStatus::kNotServed:
      return "station not served";
    case FrameStatus::kBadChecksum:
      return "bad checksum";
    case FrameStatus::kBadLength:
      return "bad length";
    case FrameStatus::kBadStuffing:
      return "bad stuffing (0x02 not followed by 0x00)";
    case FrameStatus::kBadResetByte:
      return "bad reset byte";
    case FrameStatus::kUnknownCommand:
      return "unknown command";
    case FrameStatus::kIncomplete:
      return "incomplete frame";
    case FrameStatus::kNoise:
      return "junk";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// ---- Random numbers ------------------------------------------------------------------------

std::uint64_t Rng::Next() {
  // splitmix64: the state moves on by a fixed odd constant and is then mixed, so equal seeds give
  // equal sequences.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Rng::Uniform() {
  // Keeps the top 53 bits and scales them by 2^-53, so the result is a multiple of 2^-53 in [0,
  // 1).
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

std::uint32_t Rng::Below(std::uint32_t n) {
  // n must be non-zero, because the modulo by 0 would be undefined.
  return static_cast<std::uint32_t>(Next() % n);
}

// ---- Simulator ------------------------------------------------------------------------------

Simulator::Simulator(SimConfig config)
    : config_(std::move(config)), rng_(config_.seed), memory_(kMaxStation + 1) {
  // There are kMaxStation + 1 memories, so a station number indexes them directly; slot 0 belongs
  // to no station.
  for (auto& m : memory_) m.fill(0);
  // forced_[0] is the line's queue. queue_ starts all zero, so each station points there unless it
  // has its own list.
  forced_.push_back({config_.faults.forced, 0});
  // Station 0 is resolved as well; it gets the line's settings.
  for (int st = 0; st <= kMaxStation; ++st) {
    const auto i = static_cast<std::size_t>(st);
    settings_[i] = ResolveStation(config_, st);
    if (settings_[i].ownForced) {
      // A station with its own list gets a separate queue, so only its own requests use up those
      // counts.
      queue_[i] = forced_.size();
      forced_.push_back({settings_[i].faults.forced, 0});
    }
  }
}

bool Simulator::ApplyPreset(const Preset& p) {
  // The end must not pass kMemorySize: address 7160 with 8 bytes fits, 9 bytes do not. A masked
  // preset must carry exactly one byte.
  if (p.station < 1 || p.station > kMaxStation || p.address + p.bytes.size() > kMemorySize ||
      (p.mask != 0 && p.bytes.size() != 1)) {
    return false;
  }
  auto& mem = memory_[static_cast<std::size_t>(p.station)];
  if (p.mask != 0) {
    // Bits outside the mask are kept: memory 0xF0, mask 0x0F and byte 0x05 give 0xF5.
    mem[p.address] = static_cast<std::uint8_t>((mem[p.address] & ~p.mask) | (p.bytes[0] & p.mask));
  } else {
    std::copy(p.bytes.begin(), p.bytes.end(), mem.begin() + p.address);
  }
  return true;
}

std::span<const std::uint8_t> Simulator::Memory(int station) const {
  if (station < 1 || station > kMaxStation) return {};
  return memory_[static_cast<std::size_t>(station)];
}

bool Simulator::IsReset(int station) const {
  return station >= 1 && station <= kMaxStation && reset_[static_cast<std::size_t>(station)];
}

void Simulator::Feed(std::span<const std::uint8_t> bytes, std::vector<Outcome>& out) {
  for (std::uint8_t b : bytes) FeedByte(b, out);
}

void Simulator::Flush(std::vector<Outcome>& out) {
  // noise_ is always empty while a frame is open, because StartFrame flushes it, so a partial
  // frame never comes out ahead of older junk.
  if (state_ != State::kIdle) Reject(FrameStatus::kIncomplete, out);
  FlushNoise(out);
}

void Simulator::FlushNoise(std::vector<Outcome>& out) {
  if (noise_.empty()) return;
  Outcome o;
  o.frame.status = FrameStatus::kNoise;
  // The vector is cleared after the move so it is known to be empty again.
  o.frame.raw = std::move(noise_);
  stats_.noiseBytes += o.frame.raw.size();
  noise_.clear();
  out.push_back(std::move(o));
}

// The pending junk is reported before the new frame, so outcomes keep line order.
void Simulator::StartFrame(std::vector<Outcome>& out) {
  FlushNoise(out);
  frame_ = RequestFrame{};
  frame_.raw.push_back(kStx);
  frame_.logical.push_back(kStx);
  pendingStuff_ = false;
  state_ = State::kHeader;
}

namespace {

// Fills the decoded fields from the logical bytes received so far.
void Decode(RequestFrame& f) {
  // Used on partial frames from Reject and on complete ones, so each field is read only if its
  // offset has arrived.
  const auto& l = f.logical;
  if (l.size() > 1) f.length = l[1];
  if (l.size() > 2) {
    f.stationByte = l[2];
    // Example: 0x13 gives station 3; 0x10 or 0x20 gives 0, which Complete treats as not served.
    int n = static_cast<int>(l[2]) - kStationBase;
    f.station = (n >= 1 && n <= kMaxStation) ? n : 0;
  }
  if (l.size() > 3) f.index = l[3];
  if (l.size() > 4) f.command = l[4];
  // Only reads and writes carry count and address at offsets 5 to 7.
  bool transfer = f.command == static_cast<std::uint8_t>(Command::kRead) ||
                  f.command == static_cast<std::uint8_t>(Command::kWrite);
  if (transfer && l.size() > 5) f.count = l[5];
  if (transfer && l.size() > 7) f.address = static_cast<std::uint16_t>((l[6] << 8) | l[7]);
  if (f.command == static_cast<std::uint8_t>(Command::kWrite) && l.size() > 8) {
    // In a complete frame the last logical byte is the checksum and is not data. Example: a write
    // with count 2 has length 11, so data is l[8..9] and the checksum is l[10].
    std::size_t end = f.complete ? l.size() - 1 : l.size();
    f.data.assign(l.begin() + 8,
                  l.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(end, 8)));
  }
  if (f.complete) {
    f.checksum = l.back();
    // The checksum covers every logical byte before it, STX included.
    f.expectedChecksum = FrameChecksum(std::span(l).first(l.size() - 1));
  }
}

}  // namespace

// Used for every failed frame, kNotServed too, so stats_.ignored counts all of them. The parser
// returns to idle, and the next byte must be STX to start a frame.
void Simulator::Reject(FrameStatus status, std::vector<Outcome>& out) {
  Outcome o;
  o.frame = std::move(frame_);
  o.frame.status = status;
  Decode(o.frame);
  ++stats_.ignored;
  out.push_back(std::move(o));
  frame_ = RequestFrame{};
  state_ = State::kIdle;
}

void Simulator::FeedByte(std::uint8_t byte, std::vector<Outcome>& out) {
  switch (state_) {
    case State::kIdle:
      // In idle, only STX starts a frame; anything else is junk, reported in runs of kNoiseChunk
      // bytes.
      if (byte == kStx) {
        StartFrame(out);
      } else {
        noise_.push_back(byte);
        if (noise_.size() >= kNoiseChunk) FlushNoise(out);
      }
      return;

    case State::kHeader: {
      frame_.raw.push_back(byte);
      frame_.logical.push_back(byte);
      // The header is STX, length, station, index and command. These bytes are not unstuffed, so a
      // 0x02 among them is taken as it is.
      if (frame_.logical.size() < 5) return;
      const std::uint8_t length = frame_.logical[1];
      const std::uint8_t command = frame_.logical[4];
      if (command == static_cast<std::uint8_t>(Command::kReset)) {
        state_ = State::kFixed;  // a reset request is always 7 bytes, never stuffed
      } else if (command == static_cast<std::uint8_t>(Command::kRead) ||
                 command == static_cast<std::uint8_t>(Command::kWrite)) {
        // The upper bound is not checked here; Complete compares the length with the count.
        if (length < 9) {
          Reject(FrameStatus::kBadLength, out);  // too short to hold count, address, checksum
        } else {
          state_ = State::kStuffed;
        }
      } else {
        // A 0x02 here most likely starts the next frame after a cut one.
        if (byte == kStx) {
          // The STX just taken as a command leaves the rejected frame and starts the next one.
          frame_.raw.pop_back();
          frame_.logical.pop_back();
          Reject(FrameStatus::kUnknownCommand, out);
          StartFrame(out);
        } else {
          Reject(FrameStatus::kUnknownCommand, out);
        }
      }
      return;
    }

    case State::kStuffed: {
      // The previous logical byte was 0x02, so only a 0x00 may follow. That 0x00 goes into raw
      // only, never into logical.
      if (pendingStuff_) {
        if (byte != 0x00) {
          if (byte == kStx) {
            Reject(FrameStatus::kBadStuffing, out);
            StartFrame(out);
          } else {
            // The bad byte is kept in the rejected frame's raw bytes. A 0x02 instead starts a new
            // frame.
            frame_.raw.push_back(byte);
            Reject(FrameStatus::kBadStuffing, out);
          }
          return;
        }
        frame_.raw.push_back(byte);
        pendingStuff_ = false;
      } else {
        frame_.raw.push_back(byte);
        frame_.logical.push_back(byte);
        pendingStuff_ = byte == kStx;
      }
      // The stuffed run covers offsets 5 up to the checksum: length - 1 logical bytes in all.
      if (!pendingStuff_ &&
          frame_.logical.size() == static_cast<std::size_t>(frame_.logical[1]) - 1) {
        // Example: a read of length 9 leaves this run when logical holds 8 bytes (offsets 5..7). A
        // trailing 0x02 waits for its 0x00 first.
        state_ = State::kChecksum;
      }
      return;
    }

    case State::kChecksum:
      // The checksum byte is read without unstuffing, and it ends the frame whatever its value.
      frame_.raw.push_back(byte);
      frame_.logical.push_back(byte);
      Complete(out);
      return;

    case State::kFixed:
      frame_.raw.push_back(byte);
      frame_.logical.push_back(byte);
      // Bytes 5 and 6 of a reset are taken as they are, even 0x02.
      if (frame_.logical.size() == 7) Complete(out);
      return;
  }
}

// Checks run in a fixed order: checksum, then length per command, then whether the station is
// served. Unknown commands never reach here.
void Simulator::Complete(std::vector<Outcome>& out) {
  frame_.complete = true;
  Decode(frame_);
  const RequestFrame& f = frame_;
  FrameStatus status = FrameStatus::kAccepted;
  const auto command = static_cast<Command>(f.command);
  if (f.checksum != f.expectedChecksum) {
    status = FrameStatus::kBadChecksum;
  } else if (command == Command::kReset) {
    // A reset must also be exactly 7 long by its length byte. Read needs 9 and write 9 + count: a
    // write with count 3 and length 11 ends after 2 data bytes and is refused.
    if (f.length != 7) {
      status = FrameStatus::kBadLength;
    } else if (f.logical[5] != kResetFixed) {
      status = FrameStatus::kBadResetByte;
    }
  } else if (static_cast<unsigned>(f.length) != (command == Command::kRead ? 9u : 9u + f.count)) {
    status = FrameStatus::kBadLength;
  }
  // Station 0 means the station byte named none of 1..15; config_.stations says which of the named
  // ones answer.
  if (status == FrameStatus::kAccepted &&
      (f.station == 0 || !config_.stations.test(static_cast<std::size_t>(f.station)))) {
    status = FrameStatus::kNotServed;
  }
  if (status != FrameStatus::kAccepted) {
    Reject(status, out);
    return;
  }

  Outcome o;
  o.frame = std::move(frame_);
  o.frame.status = status;
  // The parser is reset before Execute runs, so the next Feed starts clean.
  frame_ = RequestFrame{};
  state_ = State::kIdle;

  ++stats_.requests;
  if (command == Command::kReset) ++stats_.resets;
  if (command == Command::kRead) ++stats_.reads;
  if (command == Command::kWrite) ++stats_.writes;
  // DrawFault uses the random generator before Execute, and Execute before Encode; that order is
  // part of what a seed replays.
  o.reply = Execute(o.frame, DrawFault(o.frame.station, command));
  // A silenced reply has no bytes and is not counted as a reply.
  if (!o.reply->bytes.empty()) ++stats_.replies;
  // Only injected faults are counted here; a skipped fault leaves reply->fault unset.
  if (o.reply->fault) ++stats_.faults[FaultIndex(*o.reply->fault)];
  out.push_back(std::move(o));
}

std::optional<Fault> Simulator::DrawFault(int station, Command command) {
  const auto st = static_cast<std::size_t>(station);
  const FaultPlan& plan = settings_[st].faults;
  // Requests out of scope use up no forced count and draw no random number.
  bool inScope = (command == Command::kReset && plan.onReset) ||
                 (command == Command::kRead && plan.onRead) ||
                 (command == Command::kWrite && plan.onWrite);
  if (!inScope) return std::nullopt;
  ForcedQueue& forced = forced_[queue_[st]];
  if (forced.pos < forced.faults.size()) {
    auto& [fault, remaining] = forced.faults[forced.pos];
    Fault chosen = fault;
    // The count is decreased in the shared queue itself. With {(short,2),(garble,1)}, the 1st and
    // 2nd requests in scope get short, the 3rd gets garble, and later ones fall back to the
    // probabilities.
    if (--remaining == 0) ++forced.pos;
    return chosen;
  }
  bool any =
      std::any_of(plan.probability.begin(), plan.probability.end(), [](double p) { return p > 0; });
  // With every probability zero, no number is drawn, so the random sequence used by later choices
  // stays the same.
  if (!any) return std::nullopt;
  double u = rng_.Uniform();
  double cumulative = 0;
  // Example: short 0.2 and garble 0.3 give u = 0.1 as short, u = 0.35 as garble, and u = 0.6 as no
  // fault.
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    cumulative += plan.probability[i];
    if (plan.probability[i] > 0 && u < cumulative) return static_cast<Fault>(i);
  }
  return std::nullopt;
}

// Fills r.kind and r.code, changes memory or the reset state, and then hands off to Encode for the
// bytes.
Reply Simulator::Execute(const RequestFrame& f, std::optional<Fault> fault) {
  Reply r;
  const auto command = static_cast<Command>(f.command);
  const auto st = static_cast<std::size_t>(f.station);
  auto& mem = memory_[st];
  const ResolvedStation& settings = settings_[st];
  r.turnaroundMs = settings.turnaroundMs;

  auto answerError = [&](std::uint8_t code) {
    r.kind = ReplyKind::kPlcError;
    r.code = code;
    ++stats_.plcErrors;
  };

  // Nothing is executed or encoded, so bytes stays empty; turnaroundMs is set anyway.
  if (fault == Fault::kSilence) {
    r.fault = fault;
    r.faultDetail = "request ignored";
    return r;
  }

  // The request itself is not carried out, whatever its command.
  if (fault == Fault::kPlcError) {
    const auto& codes = settings.faults.plcErrorCodes;
    r.kind = ReplyKind::kPlcError;
    // A random number is drawn only when more than one code is configured.
    r.code = codes[codes.size() == 1 ? 0 : rng_.Below(static_cast<std::uint32_t>(codes.size()))];
    // A station that reports itself not initialised stays so until it is reset.
    if (r.code == kErrNotReset) reset_[st] = false;
  } else if (command == Command::kReset) {
    // Only a reset sets the flag; a read or write before it gets kErrNotReset.
    reset_[st] = true;
    r.kind = ReplyKind::kResetReply;
    r.code = kResetDone;
  } else if (!reset_[st]) {
    answerError(kErrNotReset);
  } else if (command == Command::kRead) {
    // kMaxReplyData keeps the reply length byte 6 + count within 255.
    if (f.count > kMaxReplyData) {
      answerError(kErrTooLong);
    } else if (f.address + std::size_t{f.count} > kMemorySize) {
      // Example: address 7160 with count 8 is read, but with count 9 it gets kErrOutOfRange.
      answerError(kErrOutOfRange);
    } else {
      r.kind = ReplyKind::kReadReply;
      r.code = f.index;
      r.data.assign(mem.begin() + f.address, mem.begin() + f.address + f.count);
    }
  } else {
    // After Complete's length check, the data size equals the count.
    if (f.address + f.data.size() > kMemorySize) {
      answerError(kErrOutOfRange);
    } else {
      std::copy(f.data.begin(), f.data.end(), mem.begin() + f.address);
      // A read or write reply echoes the request's index byte in r.code.
      r.kind = config_.ackWrites ? ReplyKind::kAckByte : ReplyKind::kWriteReply;
      r.code = f.index;
    }
  }
  Encode(r, fault, settings);
  return r;
}

// Builds the frame STX, 6 + data size, 0x10, code, marker, data, checksum. Only the part from
// offset 5 on is stuffed. Byte faults are then applied to the stuffed line bytes.
void Simulator::Encode(Reply& r, std::optional<Fault> fault, const ResolvedStation& station) {
  const bool ack = r.kind == ReplyKind::kAckByte;
  auto skip = [&](Fault which) { r.faultSkipped = which; };
  auto inject = [&](Fault which, std::string detail) {
    r.fault = which;
    r.faultDetail = std::move(detail);
  };

  if (ack) {
    r.bytes = {kAck};
  } else {
    // Example: a read of 4 bytes gives length 10, which is also the number of logical bytes with
    // the checksum.
    std::vector<std::uint8_t> logical = {kStx, static_cast<std::uint8_t>(6 + r.data.size()),
                                         kReplyStation, r.code, kReplyMarker};
    logical.insert(logical.end(), r.data.begin(), r.data.end());
    // Faults that change a field: the frame stays otherwise well formed.
    if (fault == Fault::kWrongStx) {
      // Field faults change the logical bytes before the checksum is computed, so a filled
      // checksum still matches them.
      logical[0] = kFaultStxValue;
      inject(Fault::kWrongStx, "STX 0x" + Hex2(kFaultStxValue));
    } else if (fault == Fault::kMarker) {
      logical[4] = kFaultMarkerValue;
      inject(Fault::kMarker, "marker 0x" + Hex2(kFaultMarkerValue));
    } else if (fault == Fault::kIndex) {
      std::uint8_t code = r.code;
      std::uint8_t other;
      if (code >= 0x40 && code <= 0x7F) {
        // The code moves 1 to 63 places within 0x40..0x7F, so it never equals the old one: 0x7F
        // with a draw of 0 gives 0x40. Codes outside that range, such as 0xC0, get any index in
        // it.
        other = static_cast<std::uint8_t>(0x40 | ((code - 0x40 + 1 + rng_.Below(63)) & 0x3F));
      } else {
        other = static_cast<std::uint8_t>(0x40 + rng_.Below(64));
      }
      logical[3] = other;
      inject(Fault::kIndex, "index " + Hex2(other) + " instead of " + Hex2(code));
    } else if (fault == Fault::kPlcError) {
      // Only labels the reply here; Execute already put the error code in.
      inject(Fault::kPlcError, "code " + Hex2(r.code));
    }
    // With kZero the last byte is 0x00, so the byte faults below see a zero checksum.
    logical.push_back(station.replyChecksum == ReplyChecksum::kFill ? FrameChecksum(logical)
                                                                    : std::uint8_t{0});
    // The first five bytes go out unstuffed, and the data and checksum go out stuffed.
    r.bytes.assign(logical.begin(), logical.begin() + 5);
    AppendStuffed(r.bytes, std::span(logical).subspan(5));
  }
  // An ACK byte has no fields, so these faults are only recorded as skipped and are not counted in
  // stats.
  if (ack && (fault == Fault::kWrongStx || fault == Fault::kMarker || fault == Fault::kIndex)) {
    skip(*fault);
  }

  // Faults that damage the bytes on the line.
  const std::size_t n = r.bytes.size();
  // Field faults and kSilence fall to the default case below and change no bytes.
  if (!fault) return;
  switch (*fault) {
    case Fault::kShort: {
      // At least one byte is dropped: 10 bytes keep 1 to 9. A one-byte ACK keeps none, so the
      // reply goes silent.
      std::size_t keep = n <= 1 ? 0 : 1 + rng_.Below(static_cast<std::uint32_t>(n - 1));
      r.bytes.resize(keep);
      inject(Fault::kShort, "kept " + std::to_string(keep) + " of " + std::to_string(n) + " bytes");
      break;
    }
    case Fault::kGarble: {
      // Picks one of n*8 bits: 13 is bit 5 of byte 1. n is never zero here because kSilence
      // returned in Execute.
      const std::uint32_t which = rng_.Below(static_cast<std::uint32_t>(n * 8));
      const std::size_t pos = which / 8;
      const unsigned bit = which % 8;
      const std::uint8_t before = r.bytes[pos];
      r.bytes[pos] = static_cast<std::uint8_t>(before ^ (1u << bit));
      inject(Fault::kGarble, "byte " + std::to_string(pos) + " " + Hex2(before) + "->" +
                                 Hex2(r.bytes[pos]) + ", bit " + std::to_string(bit));
      break;
    }
    case Fault::kStuffing: {
      // The 0x02 goes before the last byte of the data part that is not
      // 0x00, so that it is not followed by a stuffing byte. A filled
      // checksum is never 0x00 or 0x02: the place is just before it. With a
      // zero checksum it is the last data byte that is not 0x00, and a reply
      // with nothing but zeros after its header has none.
      std::size_t pos = n;
      // An ACK and a reset reply have no data part, so pos stays n and the fault is skipped.
      if (!ack && r.kind != ReplyKind::kResetReply) {
        // Scans back from the last byte to offset 5. Stuffing bytes are 0x00 and are passed over,
        // so the inserted 0x02 is never followed by 0x00.
        for (std::size_t i = n; i-- > 5;) {
          if (r.bytes[i] != 0x00) {
            pos = i;
            break;
          }
        }
      }
      if (pos == n) {
        skip(Fault::kStuffing);
      } else {
        r.bytes.insert(r.bytes.begin() + static_cast<std::ptrdiff_t>(pos), kStx);
        // pos is the position before insertion; pos + 1 == n means the byte found was the last
        // one, the checksum.
        inject(Fault::kStuffing, pos + 1 == n ? std::string("0x02 inserted before the checksum")
                                              : "0x02 inserted before byte " + std::to_string(pos));
      }
      break;
    }
    case Fault::kDelay:
      // Only records the delay from the station's plan; the executable waits that long before each
      // byte.
      r.byteDelayMs = station.faults.byteDelayMs;
      inject(Fault::kDelay, std::to_string(r.byteDelayMs) + " ms before each byte");
      break;
    default:
      break;
  }
}

std::string Simulator::Summary() const {
  const Stats& s = stats_;
  std::string out = "plcsim: seed " + std::to_string(config_.seed) + ", " +
                    std::to_string(s.requests) + " requests (" + std::to_string(s.resets) +
                    " reset, " + std::to_string(s.reads) + " read, " + std::to_string(s.writes) +
                    " write), " + std::to_string(s.replies) + " replies, " +
                    std::to_string(s.ignored) + " ignored, " + std::to_string(s.noiseBytes) +
                    " junk bytes, " + std::to_string(s.plcErrors) + " PLC errors, faults:";
  bool any = false;
  // Only fault kinds with a non-zero count are listed, in enum order, with "none" if no fault was
  // counted.
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    if (s.faults[i] == 0) continue;
    out += any ? ", " : " ";
    out += std::string(kFaultNames[i]) + " " + std::to_string(s.faults[i]);
    any = true;
  }
  if (!any) out += " none";
  return out;
}

}  // namespace plcsim
