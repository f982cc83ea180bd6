/*
 * Keeps the times the station paces against: one shared pair (syscount's write stamp and
 * rtsDropNs), or a LineClock per thread, chosen by a thread-local pointer. Pace turns a LineModel
 * into the callbacks the simulated line reads, and TakeExchanges keeps only accepted frames.
 */
#include "station.h"

#include <algorithm>
#include <atomic>

#include "syscount.h"

namespace bench {
namespace {

std::atomic<std::int64_t> rtsDropNs{0};
// Thread-local, so each channel thread reports to its own line.
thread_local LineClock* tClock = nullptr;

}  // namespace

void NoteRtsDrop(std::int64_t ns) {
  (tClock ? tClock->dropNs : rtsDropNs).store(ns);
}

void BindLineClock(LineClock* clock) {
  tClock = clock;
  // Binding null marks the thread as master of the shared clock again, not as no master.
  if (clock)
    syscount::StampWritesInto(&clock->writeNs);
  else
    syscount::MarkMaster(true);
}

tavro::test::LinePace Pace(const LineModel& model, LineClock* clock) {
  tavro::test::LinePace pace;
  pace.byteNs = model.ByteNs();
  pace.turnaroundNs = model.turnaroundNs;
  if (clock)
    pace.requestStartNs = [clock] { return clock->writeNs.load(); };
  else
    pace.requestStartNs = [] { return syscount::MasterWriteNs(); };
  // A full-duplex line leaves releasedNs and holdNs unset.
  if (model.rtsGated) {
    if (clock)
      pace.releasedNs = [clock] { return clock->dropNs.load(); };
    else
      pace.releasedNs = [] { return rtsDropNs.load(); };
    pace.holdNs = model.holdNs;
  }
  return pace;
}

std::vector<tavro::test::LineEvent> TakeExchanges(tavro::test::SimLine& line) {
  std::vector<tavro::test::LineEvent> events;
  line.TakeEvents(events);
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const tavro::test::LineEvent& e) {
                                return e.status != plcsim::FrameStatus::kAccepted;
                              }),
               events.end());
  return events;
}

}  // namespace bench
