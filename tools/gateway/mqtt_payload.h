// What a message on a tag's "set" topic asks for. The payload is a number
// as text ("42", "-7", "0x1F", "21.5") or a JSON object {"value": ...}
// whose value is a number or true/false (1/0, for a bit). Nothing else is
// taken: the gateway answers anything else with the reason and writes
// nothing.
#ifndef TAVRO_TOOLS_GATEWAY_MQTT_PAYLOAD_H
#define TAVRO_TOOLS_GATEWAY_MQTT_PAYLOAD_H

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

// The longest payload looked at.
constexpr std::size_t kMaxSetPayload = 256;

struct SetRequest {
  bool ok = false;
  // ok: the value's text as hostlib::parseValue reads it against the tag
  // (which decides whether it fits); else empty.
  std::string value;
  std::string reason;  // not ok: why
};

SetRequest ParseSetPayload(std::string_view payload);

}  // namespace gateway

#endif
