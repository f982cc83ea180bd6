/*
 * Runs polling cycles over a fixed tag list on one channel. Each cycle reads the tags in order and
 * skips the remaining tags of any station that failed with 2 earlier in the cycle. It keeps each
 * tag's last outcome, indexed in step with tags_, so each entry can report whether anything
 * changed since that tag's previous turn.
 */
#include "tools/hostlib/poller.h"

namespace hostlib {

// last_ is sized from the moved-in tags_. This works because tags_ is declared before last_, and
// members are initialised in declaration order.
Poller::Poller(Channel& channel, std::vector<Tag> tags)
    : channel_(channel), tags_(std::move(tags)), last_(tags_.size()) {}

bool Poller::cycle(const std::function<bool()>& stop,
                   const std::function<void(const PollEntry&)>& each) {
  // Counted at the start, so a cycle that stop ends early still counts.
  ++cycles_;
  // Local to the cycle, so every station is asked again in the next one.
  std::set<int> failed;  // stations that failed with 2 in this cycle
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    if (stop && stop()) return false;
    const Tag& tag = tags_[i];
    const int station = static_cast<int>(tag.parsed.station);
    PollEntry e;
    e.tag = &tag;
    e.time = std::chrono::system_clock::now();
    if (failed.count(station) != 0) {
      e.result.code = 2;
      e.result.skipped = true;
      e.result.reason = "station " + std::to_string(station) + " failed earlier in this cycle";
      channel_.statistics().skip(station, tag.label());
    } else {
      e.result = channel_.read(tag, e.bits);
      // A code-2 result that read itself marks as skipped does not put the station on the failed
      // list.
      if (e.result.code == 2 && !e.result.skipped) failed.insert(station);
    }
    Last& last = last_[i];
    const bool skipped = e.result.skipped;
    // A value counts only on success, so bits left over from a failed read never make an entry
    // look changed.
    const std::uint32_t bits = e.result.code == 0 ? e.bits : 0;
    // For example, a tag that read 5 and is then skipped is changed; if it is skipped again with
    // the same code, it is unchanged.
    e.changed = !last.seen || last.skipped != skipped || last.code != e.result.code || last.bits != bits;
    last = Last{true, skipped, e.result.code, bits};
    if (each) each(e);
  }
  return true;
}

}  // namespace hostlib
