// Simulated PLC stations served in-process on the master side of a
// pseudo-terminal, for long runs of the driver over a real line.
//
// A thread reads the requests that the driver writes to the slave side, feeds
// them to a plcsim::Simulator and puts its replies on the line, carrying out
// their timing (a delay fault paces the reply byte by byte). The test reaches
// the simulator's memory directly while the line is held still, swaps the
// simulator in service (to run a transaction without faults), and drives the
// far end's failures: a hangup, a station that stops in the middle of a
// reply, a far end that stops reading.
#ifndef TAVRO_TESTS_SOAK_SIM_LINE_H
#define TAVRO_TESTS_SOAK_SIM_LINE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim_core.h"

namespace tavro::soak {

// One frame the stations received and what became of it.
struct LineEvent {
  plcsim::FrameStatus status = plcsim::FrameStatus::kNoise;
  int station = 0;
  std::uint8_t command = 0;
  std::uint8_t index = 0;
  bool replied = false;  // the reply is not empty (it may be damaged or cut)
  plcsim::ReplyKind kind = plcsim::ReplyKind::kAckByte;
  std::uint8_t code = 0;  // byte 3 of the reply
  std::optional<plcsim::Fault> fault;
  // A garble that left the reply a good frame, only with other content: no
  // receiver can tell (see ReadsAsGoodFrame).
  bool unseenDamage = false;
  std::size_t replyBytes = 0;  // bytes of the reply on the line
  std::uint32_t byteDelayMs = 0;
  bool cut = false;  // the line stopped the reply (CutReplies)
};

// A simulator configuration with the same stations and write answers, and
// no faults at all.
plcsim::SimConfig CleanConfig(const plcsim::SimConfig& from);

// Gives `to` the memory of every station of `from`, and resets in `to` the
// stations that are reset in `from` by feeding it reset requests (the replies
// go nowhere). A simulator with faults may refuse a reset; it is asked again,
// a bounded number of times. False if a station could not be reset.
bool Transplant(const plcsim::Simulator& from, plcsim::Simulator& to);

// The 7-byte reset request for a station.
std::vector<std::uint8_t> ResetRequest(int station);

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

  // Creates the pseudo-terminal and serves it with sim. False with a reason.
  bool Start(std::unique_ptr<plcsim::Simulator> sim, std::string& error);
  // Stops serving, closes both sides and gives the simulator back.
  std::unique_ptr<plcsim::Simulator> Stop();

  const std::string& slavePath() const { return slavePath_; }  // "/dev/pts/N"
  std::string portName() const;                                // "pts/N", as the driver takes it

  // Runs f(simulator) while the line is held still.
  template <class F>
  decltype(auto) WithSim(F&& f) {
    std::lock_guard<std::mutex> guard(mu_);
    return f(*sim_);
  }
  // Puts another simulator in service; returns the one that served.
  std::unique_ptr<plcsim::Simulator> Swap(std::unique_ptr<plcsim::Simulator> next);

  // Waits until every byte written to the line has been taken by the
  // simulator and every reply has gone out. False if that takes longer than
  // limitMs.
  bool Quiesce(int limitMs);
  // True while reply bytes wait to go out (a delayed reply, or one queued
  // behind it).
  bool RepliesPending();

  // The events since the last call (out is cleared first).
  void TakeEvents(std::vector<LineEvent>& out);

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
    std::vector<std::chrono::steady_clock::time_point> due;
    std::size_t sent = 0;
  };

  void Run();
  void Wake();
  void HandleInput(std::vector<plcsim::Outcome>& outcomes);
  void Schedule(const plcsim::Reply& reply, LineEvent& event);
  void SendDue();
  void HangUp();

  std::uint64_t rngState_;
  std::uint32_t NextRandom(std::uint32_t below);

  std::mutex mu_;
  std::unique_ptr<plcsim::Simulator> sim_;
  int master_ = -1;
  int keepSlave_ = -1;
  int wake_ = -1;  // eventfd
  std::string slavePath_;
  std::thread thread_;
  bool stop_ = false;
  bool reading_ = true;
  bool hangUpNext_ = false;
  bool hungUp_ = false;
  int cutCount_ = 0;
  std::size_t cutKeep_ = 0;
  std::deque<std::uint32_t> lateMs_;  // delays of the next replies
  std::deque<Job> jobs_;
  std::chrono::steady_clock::time_point lineFreeAt_{};
  std::chrono::steady_clock::time_point lastInput_{};
  std::vector<LineEvent> events_;
};

}  // namespace tavro::soak

#endif
