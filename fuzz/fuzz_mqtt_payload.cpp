// The payload of a write request on MQTT: any bytes. It is refused with a
// reason or taken as a number's text, and the text it takes is a payload it
// takes again as it is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mqtt_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const gateway::SetRequest r = gateway::ParseSetPayload(payload);
  if (!r.ok) {
    if (r.reason.empty() || !r.value.empty()) std::abort();
    return 0;
  }
  if (r.value.empty() || r.value.size() > 64 || !r.reason.empty()) std::abort();
  const gateway::SetRequest again = gateway::ParseSetPayload(r.value);
  if (!again.ok || again.value != r.value) std::abort();
  return 0;
}
