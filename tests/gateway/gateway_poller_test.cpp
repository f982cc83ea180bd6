// The tag poller's blocks: which tags share a block read, and each tag's
// value from the block's data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "poller.h"

namespace gateway {
namespace {

// A tag as the driver's parser leaves it: W addresses are word indexes.
PolledTag tag(const char* text, std::uint32_t station, char mem, std::int32_t address, std::int32_t bit = -1,
              std::uint32_t pollMs = 1000) {
  PolledTag t;
  std::string error;
  EXPECT_TRUE(hostlib::parseTagText(text, t.tag, error)) << error;
  t.tag.parsed.station = station;
  t.tag.parsed.memType = mem;
  t.tag.parsed.address = address;
  t.tag.parsed.bit = bit;
  t.pollMs = pollMs;
  return t;
}

struct Block {
  unsigned station;
  bool words;
  unsigned first;
  unsigned count;
  std::vector<std::size_t> members;
  bool operator==(const Block&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Block& b) {
  os << "{st " << b.station << (b.words ? " W" : " B") << b.first << " x" << b.count << " [";
  for (auto m : b.members) os << m << " ";
  return os << "]}";
}

TEST(GatewayPoller, TagsCloseTogetherShareABlock) {
  const std::vector<PolledTag> tags = {
      tag("01W0100", 1, 'W', 50),               // 0
      tag("01W0104:f32", 1, 'W', 52),           // 1: words 52 and 53
      tag("01W0162", 1, 'W', 81),               // 2: 50 to 81 is 32 words: another block
      tag("01W01003", 1, 'W', 50, 3),           // 3: a bit of word 50
      tag("02W0100", 2, 'W', 50),               // 4: another station
      tag("01B0010", 1, 'B', 10),               // 5: bytes apart from words
      tag("01B0072", 1, 'B', 72),               // 6: 63 bytes from 10
      tag("01B0073", 1, 'B', 73),               // 7: 64 from 10: another block
      tag("01W0102", 1, 'W', 51, -1, 200),      // 8: another interval
  };
  std::vector<Block> got;
  for (const PollGroup& g : GroupTags(tags)) got.push_back({g.station, g.words, g.first, g.count, g.members});
  EXPECT_EQ(got, (std::vector<Block>{{1, true, 51, 1, {8}},
                                     {1, true, 50, 4, {0, 3, 1}},
                                     {1, true, 81, 1, {2}},
                                     {1, false, 10, 63, {5, 6}},
                                     {1, false, 73, 1, {7}},
                                     {2, true, 50, 1, {4}}}));

  // Values from the block of words 50 to 53.
  const std::vector<PollGroup> groups = GroupTags(tags);
  const PollGroup& g = groups[1];
  const std::vector<std::uint16_t> data = {0x0008, 0x1111, 0x4049, 0x0FDB};
  EXPECT_EQ(TagBits(tags[0], g, data, hostlib::WordOrder::kHighFirst), 0x0008u);
  EXPECT_EQ(TagBits(tags[3], g, data, hostlib::WordOrder::kHighFirst), 1u);
  EXPECT_EQ(TagBits(tags[1], g, data, hostlib::WordOrder::kHighFirst), 0x40490FDBu);
  EXPECT_EQ(TagBits(tags[1], g, data, hostlib::WordOrder::kLowFirst), 0x0FDB4049u);
}

}  // namespace
}  // namespace gateway
