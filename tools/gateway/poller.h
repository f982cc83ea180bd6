// The named tags of one line, each read at its poll interval through the
// line's queue (behind every client request). Tags of one station that lie
// close together and share an interval are read as one block. The last value
// of each tag is kept with its quality (good, or bad with the driver's
// reason) and time. A station that does not answer is asked again at a
// slower pace, doubling up to a minute, until it answers.
#ifndef TAVRO_TOOLS_GATEWAY_POLLER_H
#define TAVRO_TOOLS_GATEWAY_POLLER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line.h"
#include "tools/hostlib/tags.h"

namespace gateway {

struct PolledTag {
  hostlib::Tag tag;  // prepared: parsed by the driver
  std::uint32_t pollMs = 1000;
};

struct TagValue {
  bool known = false;  // polled at least once
  bool good = false;
  std::uint32_t bits = 0;  // the value's raw bits (hostlib::formatValue)
  std::string reason;      // bad: why
  std::chrono::system_clock::time_point time;
};

// One block read and the tags it serves.
struct PollGroup {
  std::uint8_t station = 0;
  bool words = true;
  std::uint16_t first = 0;  // word index or byte address
  std::uint8_t count = 0;
  std::uint32_t pollMs = 1000;
  std::vector<std::size_t> members;  // indexes into the tags
};

// Tags of one station and memory with one interval, within a block's size
// of each other, share a group. (Exposed for the tests.)
std::vector<PollGroup> GroupTags(const std::vector<PolledTag>& tags);

// The value of tag `tag` from a group's data.
std::uint32_t TagBits(const PolledTag& tag, const PollGroup& group, const std::vector<std::uint16_t>& data,
                      hostlib::WordOrder order);

class TagPoller {
 public:
  using Log = std::function<void(const std::string& level, const std::string& text)>;
  TagPoller(Line& line, std::vector<PolledTag> tags, hostlib::WordOrder order, Log log);
  ~TagPoller();
  TagPoller(const TagPoller&) = delete;
  TagPoller& operator=(const TagPoller&) = delete;

  void Start();
  void Stop();

  const std::vector<PolledTag>& tags() const { return tags_; }
  // A copy of every tag's last value, in the order of tags().
  std::vector<TagValue> Values() const;

 private:
  struct Schedule {
    std::chrono::steady_clock::time_point due;
    bool queued = false;
    unsigned failures = 0;  // in a row, of a station that did not answer
  };
  void Run();
  void Done(std::size_t group, std::vector<OpResult> results);

  Line& line_;
  std::vector<PolledTag> tags_;
  const hostlib::WordOrder order_;
  Log log_;
  std::vector<PollGroup> groups_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Schedule> schedule_;
  std::vector<TagValue> values_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace gateway

#endif
