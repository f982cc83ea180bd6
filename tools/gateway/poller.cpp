/*
 * Reads a line's named tags in blocks and keeps each tag's last value. GroupTags orders the tags
 * and merges neighbours into block reads. The constructor builds the groups and sizes the schedule
 * and value tables, and Start marks every group due and starts Run. Run submits each due group's
 * read to the line, and the line's callback Done decodes the answer into values_. Run and Done
 * share schedule_ and values_ under lock_, and Done wakes Run so that a group just taken off the
 * queue is considered again.
 */
#include "poller.h"

#include <algorithm>

#include "modbus_map.h"

namespace gateway {
namespace {

// Memory type 'W' or 'w' is a word area; every other type is addressed and counted in bytes.
bool wordTag(const PolledTag& t) {
  return t.tag.parsed.memType == 'W' || t.tag.parsed.memType == 'w';
}

// Where a tag starts (a word index or a byte address) and how many of the
// group's units it spans.
unsigned unitOf(const PolledTag& t) {
  return static_cast<unsigned>(t.tag.parsed.address);
}
unsigned spanOf(const PolledTag& t) {
  // A word tag covers as many units as its words(); a byte tag, even a bit of one, covers a single
  // unit.
  return wordTag(t) ? static_cast<unsigned>(t.tag.words()) : 1u;
}

// The longest pause Done sets between reads of a station that does not answer.
constexpr auto kSlowestRetry = std::chrono::seconds(60);

}  // namespace

// Sorting indexes rather than the tags keeps members pointing into the caller's vector. The order
// (station, then word tags before byte tags, then interval, then start unit) puts every possible
// partner of a group right after it.
std::vector<PollGroup> GroupTags(const std::vector<PolledTag>& tags) {
  std::vector<std::size_t> order(tags.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const PolledTag& x = tags[a];
    const PolledTag& y = tags[b];
    if (x.tag.parsed.station != y.tag.parsed.station) return x.tag.parsed.station < y.tag.parsed.station;
    if (wordTag(x) != wordTag(y)) return wordTag(x);
    if (x.pollMs != y.pollMs) return x.pollMs < y.pollMs;
    return unitOf(x) < unitOf(y);
  });
  std::vector<PollGroup> groups;
  for (const std::size_t i : order) {
    const PolledTag& t = tags[i];
    // A group may span no more than this many units from its first.
    const unsigned max = wordTag(t) ? kMaxBlockWords : kMaxBlockBytes;
    const unsigned from = unitOf(t);
    const unsigned to = from + spanOf(t);  // one past its last unit
    if (!groups.empty()) {
      PollGroup& g = groups.back();
      // Because of the sort, `from` is never below g.first, so `to - g.first` is the span the
      // group would need. Any gap between tags is read along with them.
      if (g.station == t.tag.parsed.station && g.words == wordTag(t) && g.pollMs == t.pollMs &&
          to - g.first <= max) {
        // The max keeps the count when the tag lies inside what is already read. For example, with
        // first 10 and count 4, a bit tag at 11 has to = 12 and the count stays 4, while a
        // two-word tag at 13 has to = 15 and the count becomes 5.
        g.count = static_cast<std::uint8_t>(std::max<unsigned>(g.count, to - g.first));
        g.members.push_back(i);
        continue;
      }
    }
    PollGroup g;
    g.station = static_cast<std::uint8_t>(t.tag.parsed.station);
    g.words = wordTag(t);
    g.first = static_cast<std::uint16_t>(from);
    g.count = static_cast<std::uint8_t>(to - from);
    g.pollMs = t.pollMs;
    g.members.push_back(i);
    groups.push_back(g);
  }
  return groups;
}

std::uint32_t TagBits(const PolledTag& t, const PollGroup& g, const std::vector<std::uint16_t>& data,
                      hostlib::WordOrder order) {
  // The tag's offset into the block's data; data[0] is the unit at g.first.
  const unsigned at = unitOf(t) - g.first;
  // A unit past the end of short or empty data reads as 0.
  auto unit = [&](unsigned k) -> std::uint16_t { return k < data.size() ? data[k] : 0; };
  const int bit = t.tag.parsed.bit;
  // A bit tag yields 0 or 1 from its unit.
  if (bit >= 0) return (unit(at) >> bit) & 1u;
  // A two-word tag joins its unit and the next one in the line's word order.
  if (wordTag(t) && t.tag.words() == 2) return hostlib::joinWords(unit(at), unit(at + 1), order);
  return unit(at);
}

TagPoller::TagPoller(Line& line, std::vector<PolledTag> tags, hostlib::WordOrder order, Log log)
    : line_(line), tags_(std::move(tags)), order_(order), log_(std::move(log)) {
  // Built after tags_ is moved in, because members index into tags_.
  groups_ = GroupTags(tags_);
  schedule_.resize(groups_.size());
  values_.resize(tags_.size());
}

TagPoller::~TagPoller() {
  Stop();
}

void TagPoller::Start() {
  const auto now = std::chrono::steady_clock::now();
  // Every group is due at once, so the first polls go out as soon as Run starts.
  for (Schedule& s : schedule_) s.due = now;
  thread_ = std::thread([this] { Run(); });
}

void TagPoller::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<TagValue> TagPoller::Values() const {
  std::lock_guard<std::mutex> guard(lock_);
  return values_;
}

void TagPoller::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    // When nothing is due, Run still wakes within an hour. Done and Stop notify it earlier.
    auto next = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      Schedule& s = schedule_[g];
      // A group is submitted again only after Done has cleared queued, so each group has at most
      // one read in the line's queue.
      if (s.queued) continue;
      if (s.due <= now) {
        Op op;
        op.kind = groups_[g].words ? Op::kReadWords : Op::kReadBytes;
        op.station = groups_[g].station;
        op.address = groups_[g].first;
        op.count = groups_[g].count;
        // A poll that does not fit the queue waits for its next turn.
        s.queued = line_.Submit(Line::Priority::kPoll, {op},
                                [this, g](std::vector<OpResult> r) { Done(g, std::move(r)); });
        // The next due time counts from now even when Submit refused, so a refused read waits a
        // full interval.
        s.due = now + std::chrono::milliseconds(groups_[g].pollMs);
        // A queued group does not shorten the wait, because its Done will wake Run.
        if (s.queued) continue;
      }
      next = std::min(next, s.due);
    }
    // Waiting releases lock_, so Done and Values can run in the meantime.
    wake_.wait_until(guard, next);
  }
}

// The line's completion callback for group g; it runs under lock_ and logs only after releasing
// it.
void TagPoller::Done(std::size_t g, std::vector<OpResult> results) {
  const PollGroup& group = groups_[g];
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Schedule& s = schedule_[g];
    s.queued = false;
    // With no results, the values stay as they were. Because queued is cleared, Run may submit the
    // group again.
    if (results.empty()) return;  // the line stopped
    const OpResult& r = results.front();
    // Code 2 is taken as a station that did not answer; any other nonzero code marks the values
    // bad without slowing the polling.
    if (r.code == 2) {
      // Not answered: slower and slower, up to a minute.
      ++s.failures;
      // This due time replaces the one Run set when submitting. With pollMs 1000 the pauses are 2
      // s, 4 s, 8 s, 16 s, 32 s, and from the sixth failure on 64 s, which is cut to 60 s. The
      // shift is capped at 16 so it cannot overflow.
      auto pause = std::chrono::milliseconds(group.pollMs) * (1u << std::min(s.failures, 16u));
      if (pause > kSlowestRetry) pause = kSlowestRetry;
      s.due = std::chrono::steady_clock::now() + pause;
    } else {
      // A recovery is logged only after at least one failure was counted.
      if (s.failures != 0) notes.push_back("station " + std::to_string(group.station) + " answers again");
      s.failures = 0;
    }
    for (const std::size_t i : group.members) {
      TagValue& v = values_[i];
      const bool wasGood = v.known && v.good;
      const bool wasBad = v.known && !v.good;
      v.known = true;
      v.time = now;
      if (r.code == 0) {
        v.good = true;
        v.bits = TagBits(tags_[i], group, r.data, order_);
        v.reason.clear();
        if (wasBad) notes.push_back(tags_[i].tag.label() + " good again");
      } else {
        v.good = false;
        // A bad value is logged on the first poll, after a good one, or when the reason changes;
        // the same failure repeated stays silent.
        if (wasGood || !wasBad || v.reason != r.reason)
          notes.push_back(tags_[i].tag.label() + " bad: " + (r.reason.empty() ? "code " + std::to_string(r.code) : r.reason));
        // With no reason from the driver, the result code stands in as the reason.
        v.reason = r.reason.empty() ? "code " + std::to_string(r.code) : r.reason;
      }
    }
  }
  // Wakes Run so that it resubmits this group or takes up its new due time.
  wake_.notify_all();
  for (const std::string& n : notes) log_("info", n);
}

}  // namespace gateway
