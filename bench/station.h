// A station at the far end of a pseudo-terminal that behaves like the far end
// of a real serial line: a thread on the pty's master side answers the
// requests it receives, and writes each answer byte only when it would have
// crossed the wire at the chosen baud rate.
//
// The line model (what "crossed the wire" means here):
//   - a byte takes bitsPerByte / baud seconds on the wire (10 bits for 8N1);
//   - the master's request starts on the wire when its write call begins
//     (a pty delivers it at once, so the station takes the time of the write
//     from the master's side and adds the request's wire time itself);
//   - half duplex (rtsGated): the line belongs to the master until it drops
//     RTS, so the answer starts only when the request has crossed the wire
//     and RTS has dropped, plus the station's turnaround;
//     full duplex (not gated, for the Modbus comparison): the answer starts
//     when the request has crossed the wire, plus the turnaround;
//   - answer byte i (from 0) is written at start + (i + 1) byte times, when
//     its stop bit has ended.
// Nothing paces the master's own write on a pty: its wire time exists only in
// this model, never as a delay the master sees. Floors are therefore computed
// from the model, not observed.
#ifndef TAVRO_BENCH_STATION_H
#define TAVRO_BENCH_STATION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct LineModel {
  std::uint32_t baud = 9600;
  int bitsPerByte = 10;
  std::int64_t turnaroundNs = 0;
  bool rtsGated = true;
  // The master holds RTS at least this long after its write: the station
  // does not look for the drop before then.
  std::int64_t holdNs = 15'000'000;

  std::int64_t ByteNs() const { return 1'000'000'000LL * bitsPerByte / baud; }
};

// One request and its answer as the station saw and paced them.
struct Exchange {
  std::uint32_t requestBytes = 0;  // as the master wrote them, stuffing included
  std::uint32_t replyBytes = 0;
  std::int64_t writeNs = 0;        // the master began to write the request
  std::int64_t releaseNs = 0;      // the line was free for the answer
  std::int64_t lastDueNs = 0;      // the last answer byte had crossed the wire
  std::int64_t lastWrittenNs = 0;  // the station wrote it
};

struct Answer {
  std::uint32_t requestBytes = 0;
  std::vector<std::uint8_t> bytes;  // empty: no answer
};

// What the station answers to the bytes it received.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Feed(std::span<const std::uint8_t> bytes, std::vector<Answer>& out) = 0;
};

// The master's side reports when it dropped RTS (a pty has no RTS line).
void NoteRtsDrop(std::int64_t ns);

class PacedStation {
 public:
  PacedStation(Responder& responder, LineModel model);
  PacedStation(const PacedStation&) = delete;
  PacedStation& operator=(const PacedStation&) = delete;
  ~PacedStation();

  // Creates the pseudo-terminal (raw) and starts answering on it.
  bool Start(std::string& error);
  void Stop();

  // The slave side: "pts/N", as a host names the port, and its path.
  const std::string& PortName() const { return portName_; }
  const std::string& SlavePath() const { return slavePath_; }

  // Waits (up to 2 s) until every answer begun has been written and logged.
  bool Quiesce();
  std::size_t ExchangeCount() const { return logged_.load(); }
  const Exchange& At(std::size_t i) const { return log_[i]; }
  // Forgets the logged exchanges; call while quiet.
  void ClearExchanges();

 private:
  void Run();
  void AnswerOne(const Answer& answer);
  bool WriteByte(std::uint8_t byte);

  Responder& responder_;
  LineModel model_;
  int master_ = -1;
  int keep_ = -1;  // the station's own descriptor of the slave: no hangup between clients
  std::string portName_;
  std::string slavePath_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Exchange> log_;
  std::atomic<std::size_t> begun_{0};
  std::atomic<std::size_t> logged_{0};
};

}  // namespace bench

#endif
