// The initialisation file reader: any content, any device number.
// Input: device number (4 bytes), then the file's content.
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/kpx.h"
#include "fuzz/common.h"
#include "platform/double_platform.h"

// The device number is the first 4 bytes in host byte order; the rest is the file's text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t device;
  std::memcpy(&device, data, 4);
  tavro::dbl::installDouble();
  auto& line = tavro::dbl::line();
  const std::string content(reinterpret_cast<const char*>(data + 4), size - 4);
  char name[32];
  // The text is stored under the first name that OpenInitFile tries (two-digit form), which is why
  // the check below expects that name first.
  std::snprintf(name, sizeof name, "TAVRO%02u.INT", device);
  line.files[name] = content;

  fuzz::captureMessages();
  // Vfd.ComOn stays 0, so ColdStart opens no port: it allocates the buffers and reads the file
  // only.
  tavro::ChannelState state{};
  Vfd vfd{};
  vfd.timeout = 100;
  DriverRequest request{};
  request.channelState = &state;
  request.functionNumber = kpxColdStart;
  request.deviceNumber = device;
  request.paramRecord = &vfd;
  const int rc = KpxMain(&request);
  FUZZ_CHECK(rc == 0);
  FUZZ_CHECK(state.debug <= 1 && state.rs485 <= 1);
  FUZZ_CHECK(line.filesTried.size() >= 1 && line.filesTried.front() == name);
  for (auto& [cls, msg] : fuzz::messages()) FUZZ_CHECK((cls == 8 || cls == 32) && msg.rfind("TAVRO> ", 0) == 0);

  // EndKpx must release both buffers that ColdStart allocated; leftover live blocks mean a leak.
  request.functionNumber = kpxEndKpx;
  KpxMain(&request);
  FUZZ_CHECK(line.liveBlocks.empty());
  return 0;
}
