// The tag address parsers through KpxMain: any string, tag type, block size.
// Input: function (1 byte), tag type (4), block size (4), then the string
// (cut at its first NUL).
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/kpx.h"
#include "fuzz/common.h"

namespace {
struct Guarded {
  std::uint8_t before[32];
  TagAddress tag;
  std::uint8_t after[32];
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint32_t function = (data[0] & 1) ? kpxBlockAddressParser : kpxSingleAddressParser;
  std::int32_t tagType;
  std::int32_t blockSize;
  std::memcpy(&tagType, data + 1, 4);
  std::memcpy(&blockSize, data + 5, 4);
  // The string in an allocation of exactly its size, so that a read past the
  // terminator is caught.
  std::size_t len = 0;
  while (9 + len < size && data[9 + len] != 0) ++len;
  std::unique_ptr<char[]> text(new char[len + 1]);
  std::memcpy(text.get(), data + 9, len);
  text[len] = '\0';

  Guarded g;
  std::memset(&g, 0xA5, sizeof g);
  g.tag.addressString = text.get();
  g.tag.tagType = tagType;
  g.tag.blockSize = blockSize;

  fuzz::captureMessages();
  tavro::endedFlag = 0;
  DriverRequest request{};
  request.functionNumber = function;
  request.paramRecord = &g.tag;
  const int rc = KpxMain(&request);

  FUZZ_CHECK(rc == 0 || rc == 1);
  FUZZ_CHECK(fuzz::messages().size() == (rc == 0 ? 0u : 1u));
  for (auto& [cls, msg] : fuzz::messages()) FUZZ_CHECK(cls == 8 && msg.rfind("TAVRO> ", 0) == 0);
  for (std::uint8_t b : g.before) FUZZ_CHECK(b == 0xA5);
  for (std::uint8_t b : g.after) FUZZ_CHECK(b == 0xA5);
  FUZZ_CHECK(std::strlen(text.get()) == len);
  FUZZ_CHECK(std::memcmp(text.get(), data + 9, len) == 0);  // never modified
  if (rc == 0) {
    FUZZ_CHECK(g.tag.station >= 1 && g.tag.station <= 15);
    FUZZ_CHECK(g.tag.memType == 'B' || g.tag.memType == 'W');
    FUZZ_CHECK(g.tag.address >= 0 && g.tag.address < (g.tag.memType == 'B' ? 7168 : 3584));
    FUZZ_CHECK(g.tag.bit >= -1 && g.tag.bit <= (g.tag.memType == 'B' ? 7 : 15));
    FUZZ_CHECK(g.tag.width == (g.tag.bit >= 0 ? 1u : g.tag.memType == 'B' ? 8u : 16u));
  }
  return 0;
}
