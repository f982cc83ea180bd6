#include "station.h"

#include <algorithm>
#include <atomic>

#include "syscount.h"

namespace bench {
namespace {

std::atomic<std::int64_t> rtsDropNs{0};

}  // namespace

void NoteRtsDrop(std::int64_t ns) {
  rtsDropNs.store(ns);
}

tavro::test::LinePace Pace(const LineModel& model) {
  tavro::test::LinePace pace;
  pace.byteNs = model.ByteNs();
  pace.turnaroundNs = model.turnaroundNs;
  pace.requestStartNs = [] { return syscount::MasterWriteNs(); };
  if (model.rtsGated) {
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
