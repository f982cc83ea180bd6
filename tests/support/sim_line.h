// Simulated PLC stations on the master side of a pseudo-terminal: the far end
// of every test and benchmark that runs the driver over a real line.
//
// A thread reads the requests that the driver writes to the slave side, feeds
// them to plcsim's core and puts the replies on the line, carrying out their
// timing: a delay fault paces a reply byte by byte, and a paced line
// (LinePace) lets each byte leave only when it would have crossed a real line.
// Several simulators may share the line, each serving its own stations: every
// frame is decoded by all of them and answered by the one that serves its
// station. The test reaches the simulators' memory while the line is held
// still, swaps the simulator in service (to run a transaction without
// faults), reads what the stations received, and drives the far end's
// failures: a hangup, a station that stops in the middle of a reply, a far end
// that stops reading.
#ifndef TAVRO_TESTS_SUPPORT_SIM_LINE_H
#define TAVRO_TESTS_SUPPORT_SIM_LINE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim_core.h"
#include "tests/support/pty.h"

namespace tavro::test {

// One frame the stations received and what became of it. Times are on the
// steady clock (CLOCK_MONOTONIC), in ns; they are complete once the line is
// quiet (Quiesce).
struct LineEvent {
  plcsim::FrameStatus status = plcsim::FrameStatus::kNoise;
  int station = 0;
  std::uint8_t command = 0;
  std::uint8_t index = 0;
  std::uint8_t count = 0;          // of a read or a write
  std::uint16_t address = 0;       // of a read or a write
  std::vector<std::uint8_t> data;  // of a write
  std::size_t requestBytes = 0;    // the frame as it came over the line
  bool replied = false;            // the reply is not empty (it may be damaged or cut)
  plcsim::ReplyKind kind = plcsim::ReplyKind::kAckByte;
  std::uint8_t code = 0;  // byte 3 of the reply
  std::optional<plcsim::Fault> fault;
  // A garble that left the reply a good frame, only with other content: no
  // receiver can tell (see ReadsAsGoodFrame).
  bool unseenDamage = false;
  std::size_t replyBytes = 0;  // bytes of the reply on the line
  std::uint32_t byteDelayMs = 0;
  bool cut = false;             // the line stopped the reply (CutReplies)
  std::int64_t requestNs = 0;   // the master began to write the request
  std::int64_t releaseNs = 0;   // the line was free for the answer
  std::int64_t lastDueNs = 0;   // the answer's last byte was due to leave
  std::int64_t lastSentNs = 0;  // and was written
};

// How replies cross the line. By default a reply leaves as soon as it is
// made, as fast as the terminal takes it. With byteNs set, the line behaves
// like a real one: a byte takes byteNs on the wire, the request is on the
// wire from when the master began to write it, and reply byte i (from 0)
// leaves i + 1 byte times after the answer starts, when its stop bit has
// ended. The answer starts a turnaround after the request has crossed the
// wire; on a half-duplex line also not before the master released it.
struct LinePace {
  std::int64_t byteNs = 0;
  std::int64_t turnaroundNs = 0;
  // When the master began to write the request that has just come in (a
  // pseudo-terminal delivers it at once; its wire time is added here).
  // Unset: when it came in.
  std::function<std::int64_t()> requestStartNs;
  // Half duplex: when the master last dropped RTS (a pseudo-terminal has no
  // RTS line, so the master's side tells). The line is looked at from holdNs
  // after the request on, and taken as released after two seconds without a
  // drop. Unset: full duplex.
  std::function<std::int64_t()> releasedNs;
  std::int64_t holdNs = 0;
};

// A far end that speaks another protocol (the benchmark's reference): given
// the bytes as they come in, it appends one answer per request it completed.
struct ForeignAnswer {
  std::size_t requestBytes = 0;
  std::vector<std::uint8_t> bytes;  // empty: no answer
};
using ForeignStation = std::function<void(std::span<const std::uint8_t> received,
                                          std::vector<ForeignAnswer>& answers)>;

// A simulator configuration with the same stations and write answers, and
// no faults at all.
plcsim::SimConfig CleanConfig(const plcsim::SimConfig& from);

// Gives `to` the memory of every station of `from`, and resets in `to` the
// stations that are reset in `from` by feeding it reset requests (the replies
// go nowhere). A simulator with faults may refuse a reset; it is asked again,
// a bounded number of times. False if a station could not be reset.
bool Transplant(const plcsim::Simulator& from, plcsim::Simulator& to);

// True when reply bytes as they came over the line read as a good reply
// frame: STX, station byte, marker, a length of at least 6, well-formed
// stuffing and a matching checksum. A single flipped bit almost always
// breaks one of these, but not always: a checksum that comes out 0x02 goes
// on the line as 0xFD, so a flip that moves the sum from the one to the
// other leaves a good frame, and a flip that makes or unmakes a stuffed
// 0x02 shifts the bytes, whose new last byte matches by chance.
bool ReadsAsGoodFrame(std::span<const std::uint8_t> line);

class SimLine {
 public:
  // seed: the line's own choices (the pace of a delayed reply).
  explicit SimLine(std::uint64_t seed = 1);
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // How replies are paced; set before Start.
  void SetPace(LinePace pace) { pace_ = std::move(pace); }

  // Creates the pseudo-terminal and serves it with these simulators. False
  // with a reason.
  bool Start(std::unique_ptr<plcsim::Simulator> sim, std::string& error);
  bool Start(std::vector<std::unique_ptr<plcsim::Simulator>> sims, std::string& error);
  // The same with a station of another protocol.
  bool StartForeign(ForeignStation station, std::string& error);
  // Stops serving, closes both sides and gives the first simulator back.
  std::unique_ptr<plcsim::Simulator> Stop();

  const std::string& slavePath() const { return pty_.path(); }  // "/dev/pts/N"
  std::string portName() const { return pty_.name(); }          // "pts/N", as the driver takes it

  // Runs f(simulator) on the first (or the i-th) simulator while the line is
  // held still.
  template <class F>
  decltype(auto) WithSim(F&& f) {
    return WithSim(0, std::forward<F>(f));
  }
  template <class F>
  decltype(auto) WithSim(std::size_t i, F&& f) {
    std::lock_guard<std::mutex> guard(mu_);
    return f(*sims_.at(i));
  }
  // Puts another simulator in the first one's place; returns the one that served.
  std::unique_ptr<plcsim::Simulator> Swap(std::unique_ptr<plcsim::Simulator> next);

  // Memory of the simulator that serves the preset's (or the given) station,
  // or of the first when none does. Preset: false when it names no station
  // or does not fit. MemoryOf: n bytes from address, fewer at the end.
  bool Preset(const plcsim::Preset& preset);
  std::vector<std::uint8_t> MemoryOf(int station, std::size_t address, std::size_t n);

  // Waits until every byte written to the line has been taken by the
  // simulator and every reply has gone out. False if that takes longer than
  // limitMs.
  bool Quiesce(int limitMs);
  // True while reply bytes wait to go out (a delayed reply, or one queued
  // behind it).
  bool RepliesPending();

  // The events since the last call (out is cleared first).
  void TakeEvents(std::vector<LineEvent>& out);
  // Frames that no station could take since Start: bad checksum, length or
  // stuffing, cut short, unknown, or bytes outside any frame. Frames for
  // stations nobody serves are no fault of the frame and do not count.
  std::size_t BadFrames();

  // ---- The far end's failures ----
  // Closes the master side as soon as the next request has been received,
  // without answering it: the line hangs up in the middle of a transaction.
  void HangUpOnNextRequest();
  // The next `count` replies stop after `keep` bytes: the station falls
  // silent in the middle of its answer.
  void CutReplies(int count, std::size_t keep);
  // The next `count` replies leave `ms` after their request came in: a
  // station slower than the driver's reply timeout.
  void DelayReplies(int count, std::uint32_t ms);
  // The next replies leave these many ms after their requests, one each.
  void DelayReplies(std::vector<std::uint32_t> ms);
  // While off, nothing is read from the line: what the driver writes stays
  // in the terminal's buffers.
  void SetReading(bool on);
  // Fills the line towards the far end (slave to master) until it takes no
  // more, through the slave descriptor the line keeps. Returns the bytes put.
  std::size_t FillTowardsFarEnd();
  // True once the master side has been closed by HangUpOnNextRequest.
  bool hungUp();

 private:
  struct Job {
    std::vector<std::uint8_t> bytes;
    std::int64_t stepNs = 0;   // from one byte to the next
    std::int64_t extraNs = 0;  // added to the start (a late reply)
    std::int64_t writeNs = 0;  // the request's write began
    std::int64_t requestEndNs = 0;
    bool released = false;
    std::vector<std::int64_t> due;
    std::size_t sent = 0;
    std::uint64_t event = 0;  // its LineEvent, counted from Start
  };

  bool Open(std::string& error);
  void Run();
  void Wake();
  void HandleInput();
  // Feeds the simulators (or flushes them) and takes what became of each frame.
  void Decode(std::span<const std::uint8_t> bytes, bool flush);
  bool Take(const plcsim::Outcome& outcome);
  void TakeForeign(const ForeignAnswer& answer);
  void Record(LineEvent event);
  LineEvent* EventOf(std::uint64_t number);
  void Schedule(std::vector<std::uint8_t> bytes, std::uint32_t byteDelayMs, LineEvent& event);
  // Releases the queued replies whose line is free; returns when to look again (0: nothing waits).
  std::int64_t Release(std::int64_t now);
  void StartAnswer(Job& job, std::int64_t releaseNs);
  void SendDue();
  void HangUp();

  std::uint64_t rngState_;
  std::uint32_t NextRandom(std::uint32_t below);

  LinePace pace_;
  std::mutex mu_;
  std::vector<std::unique_ptr<plcsim::Simulator>> sims_;
  std::vector<std::vector<plcsim::Outcome>> outcomes_;  // one list per simulator
  ForeignStation foreign_;
  std::vector<ForeignAnswer> answers_;
  Pty pty_;
  int wake_ = -1;  // eventfd
  std::thread thread_;
  bool stop_ = false;
  bool reading_ = true;
  bool hangUpNext_ = false;
  bool hungUp_ = false;
  int cutCount_ = 0;
  std::size_t cutKeep_ = 0;
  std::deque<std::uint32_t> lateMs_;  // delays of the next replies
  std::deque<Job> jobs_;
  std::int64_t lineFreeAt_ = 0;
  std::int64_t lastInput_ = 0;
  std::int64_t arrived_ = 0;  // when the bytes being decoded came in
  std::vector<LineEvent> events_;
  std::uint64_t eventsTaken_ = 0;  // events handed out before events_[0]
  std::size_t badFrames_ = 0;
};

}  // namespace tavro::test

#endif
