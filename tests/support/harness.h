// Test helpers: capture of the driver's messages and a host-side channel.
#ifndef TAVRO_TESTS_SUPPORT_HARNESS_H
#define TAVRO_TESTS_SUPPORT_HARNESS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/channel.h"
#include "driver/kpx.h"
#include "host/records.h"

namespace tavro::test {

struct Message {
  int cls;
  std::string text;
  bool operator==(const Message& o) const { return cls == o.cls && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "[" << m.cls << "] " << m.text;
}

// A message of class 8, the class of the driver's notes and most errors.
inline Message note(const std::string& text) { return {8, text}; }

// Routes every err() message into logged() from now on, and clears it.
void captureLog();
std::vector<Message>& logged();
// Texts only, in order.
std::vector<std::string> loggedTexts();
// The messages after ColdStart's version line (none when nothing was logged).
std::vector<Message> loggedAfterVersion();
// Stops capturing (messages go to standard error again).
void releaseLog();

// A channel as a host keeps it: the state block (zeroed, as hosts allocate
// it), a request, and the records passed through KpxMain.
struct HostChannel {
  ChannelState state{};
  DriverRequest request{};
  std::uint32_t deviceNumber = 0;

  int call(std::uint32_t function, void* param = nullptr);
  int coldStart(const char* port, std::uint32_t timeout = 100, PortParams params = {9600, 8, 0, 0});
  int coldStartNoPort(std::uint32_t timeout = 100);
};

// A gate with its own data area.
struct HostGate {
  GateRecord gate{};
  std::uint8_t data[256]{};
  std::string name;

  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;
  HostGate(std::uint32_t station, char memType, std::uint32_t address, std::int32_t bit = -1,
           std::uint8_t count = 1, std::string gateName = "gate");
  std::uint16_t value() const;       // the single value at data + 2
  void setValue(std::uint16_t v);    // the single value at data + 2
  std::uint16_t word(int i) const;   // block word i
};

}  // namespace tavro::test

#endif
