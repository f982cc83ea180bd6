// The benchmark's far end: the tests' simulated line (tests/support/sim_line.h)
// with plcsim's stations, or the Modbus reference's slave, on the master side
// of a pseudo-terminal, writing each answer byte only when it would have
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
#include <cstdint>
#include <vector>

#include "tests/support/sim_line.h"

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

// What the master of one line reports to its station: when it began its
// last write, when it last dropped RTS.
struct LineClock {
  std::atomic<std::int64_t> writeNs{0};
  std::atomic<std::int64_t> dropNs{0};
};

// The model as the line paces its answers: the request starts when the
// master's thread began its write (syscount), the line is released when the
// master last dropped RTS (NoteRtsDrop). Without a clock: the master is the
// thread marked with syscount::MarkMaster, one line at a time.
tavro::test::LinePace Pace(const LineModel& model, LineClock* clock = nullptr);

// Makes the calling thread the master of the line whose clock this is (its
// writes and RTS drops are reported there); null: the shared clock again.
void BindLineClock(LineClock* clock);

// The master's side reports when it dropped RTS (a pty has no RTS line).
void NoteRtsDrop(std::int64_t ns);

// The exchanges since the last call, in order: the line's events for the
// requests its station answered (call once the line is quiet).
std::vector<tavro::test::LineEvent> TakeExchanges(tavro::test::SimLine& line);

}  // namespace bench

#endif
