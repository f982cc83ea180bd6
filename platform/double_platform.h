// The test double of the platform table: a scripted serial line with a
// virtual clock, in-memory initialisation files, a counting heap, failure
// injection on any call, and a log of every call and every byte written.
//
// Time only moves when the driver sleeps or waits in a read: a sleep advances
// the clock by its length, and a read that finds too few bytes advances it to
// the moment its timeout runs out (or to the arrival of its last byte).
//
// Usage: installDouble() resets the double and installs it; line() gives its
// state. A station is modelled either by queued replies (each write pops one)
// or by a peer callback that sees every frame written.
#ifndef TAVRO_PLATFORM_DOUBLE_PLATFORM_H
#define TAVRO_PLATFORM_DOUBLE_PLATFORM_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tavro::dbl {

using Bytes = std::vector<std::uint8_t>;

enum class Op {
  Open,
  Close,
  GetState,
  SetState,
  GetTimeouts,
  SetTimeouts,
  Setup,
  ClearError,
  Read,
  Write,
  Escape,
  Drain,
  Alloc,
  OpenFile,
};

// Fails the nth call of an operation counted from when the rule was set
// (1 = the next one), or every call from the nth on when persistent.
struct FailRule {
  int nth = 0;
  bool persistent = false;
  int seen = 0;
};

// A bit per operation, for the countdown's mask.
constexpr std::uint32_t opBit(Op op) { return 1u << static_cast<unsigned>(op); }
inline constexpr std::uint32_t kAllOps = 0xFFFFFFFFu;

// One countdown across every operation whose bit is in mask (SQLite's test
// VFS keeps the same): the nth such call from when it was set fails, and
// every one after it when persistent.
struct Countdown {
  std::uint32_t mask = 0;
  int remaining = 0;
  bool persistent = false;
  bool fired = false;  // the failure was injected
};

// One answer of the station, queued for the next frame written.
struct Reply {
  Bytes bytes;               // empty: silence
  std::uint32_t delayMs = 0; // from the end of the write to the first byte
  std::uint32_t perByteUs = 0;
};

struct PendingByte {
  std::uint64_t atUs;
  std::uint8_t value;
  std::uint32_t errors = 0;  // kCe* flags the port raises when it receives the byte
};

struct Line {
  std::uint64_t nowUs = 0;

  // Devices that open. A device already open cannot be opened again.
  std::set<std::string> devices = {"COM1", "COM2", "COM3", "NUL"};
  std::map<PortHandle, std::string> open;
  PortHandle nextHandle = 0x100;

  // Settings of the (single) line.
  CommState state{};
  CommTimeouts timeouts{};

  // Bytes on their way to the driver, in arrival order.
  std::deque<PendingByte> input;
  // Everything the driver wrote: each write call, and all bytes in order.
  std::vector<Bytes> frames;
  Bytes written;
  // Short writes: at most this many bytes are handed over per call.
  std::uint32_t writeLimit = 0xFFFFFFFFu;
  // When the last byte written has left the port (from the rate and the
  // character format in state): drainOutput waits for it.
  std::uint64_t outputDoneUs = 0;
  // Error flags of bytes received so far, until clearCommError reports them.
  std::uint32_t latchedErrors = 0;

  // The station: queued replies, or a peer that sees every frame.
  std::deque<Reply> replies;
  std::function<void(Line&, const Bytes&)> peer;

  // RTS: level and every change with its time.
  bool rts = false;
  std::vector<std::pair<std::uint64_t, bool>> rtsChanges;
  int escapeResult = 1;  // what a successful escapeCommFunction returns

  // Sleeps: each one's length; sleepOverride replaces the advance of the
  // next sleeps (to model a clock that shows less than was asked).
  std::vector<std::uint32_t> sleeps;
  std::deque<std::uint32_t> sleepOverride;

  // A read with no total timeout that would never complete.
  bool unboundedRead = false;

  // Heap accounting.
  int allocations = 0;
  int releases = 0;
  std::set<void*> liveBlocks;

  // In-memory text files by name (content as written on disk; CR LF is read
  // as a newline).
  std::map<std::string, std::string> files;
  std::vector<std::string> filesTried;

  std::map<Op, FailRule> failures;
  Countdown countdown;
  // What lastError reports for every handle and for a failed open.
  int lastError = 0;
  std::map<Op, int> counts;

  // Every platform call, in order, as text: "open COM1", "read 5", ...
  std::vector<std::string> calls;

  // Queues bytes to arrive delayMs from now, perByteUs apart.
  void feed(const Bytes& bytes, std::uint32_t delayMs = 0, std::uint32_t perByteUs = 0);
  // Queues one reply per expected frame.
  void reply(const Bytes& bytes, std::uint32_t delayMs = 0) { replies.push_back({bytes, delayMs, 0}); }
  void silence() { replies.push_back({}); }
  void fail(Op op, int nth = 1, bool persistent = false) { failures[op] = FailRule{nth, persistent, 0}; }
  void failAfter(std::uint32_t mask, int nth, bool persistent = false) { countdown = Countdown{mask, nth, persistent, false}; }
  // Marks the last queued byte (or the one `back` places before it) as
  // received with the given kCe* errors.
  void markError(std::uint32_t errors, std::size_t back = 0) { input[input.size() - 1 - back].errors |= errors; }
  // Microseconds one character takes on the line with the current settings.
  std::uint64_t charUs() const;
  std::uint32_t nowMs() const { return static_cast<std::uint32_t>(nowUs / 1000); }
  // Calls whose text starts with prefix.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
};

Line& line();
extern const Platform kDoublePlatform;

// Resets the line to its start state and installs the double.
void installDouble();
// Puts the native platform back.
void uninstallDouble();

std::string hex(const Bytes& bytes);

}  // namespace tavro::dbl

#endif
