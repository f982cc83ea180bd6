// Polling a list of tags on one channel, cycle after cycle. A station that
// fails a transaction with 2 (no answer, a broken line) is not asked again
// in the same cycle: its remaining tags are skipped, so that one dead
// station costs one transaction's timeouts per cycle and not one per tag. It
// is asked again in the next cycle.
#ifndef TAVRO_TOOLS_HOSTLIB_POLLER_H
#define TAVRO_TOOLS_HOSTLIB_POLLER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "tools/hostlib/channel.h"
#include "tools/hostlib/tags.h"

namespace hostlib {

struct PollEntry {
  const Tag* tag = nullptr;
  std::chrono::system_clock::time_point time;  // when its turn came
  CallResult result;       // skipped: not asked (result.reason says why)
  std::uint32_t bits = 0;  // the value, when result.code is 0
  bool changed = false;    // value or outcome differs from the tag's last one (always in the first cycle)
};

class Poller {
 public:
  // The tags must have been prepared on this channel and accepted.
  Poller(Channel& channel, std::vector<Tag> tags);

  // One cycle over the tags in their order; each entry goes to `each` as
  // soon as it is done. `stop` is asked before every transaction: true ends
  // the cycle there (the function then returns false).
  bool cycle(const std::function<bool()>& stop, const std::function<void(const PollEntry&)>& each);

  std::uint64_t cycles() const { return cycles_; }
  const std::vector<Tag>& tags() const { return tags_; }

 private:
  struct Last {
    bool seen = false;
    bool skipped = false;
    int code = 0;
    std::uint32_t bits = 0;
  };

  Channel& channel_;
  std::vector<Tag> tags_;
  std::vector<Last> last_;
  std::uint64_t cycles_ = 0;
};

}  // namespace hostlib

#endif
