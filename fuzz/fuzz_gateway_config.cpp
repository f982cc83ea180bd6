// The gateway's configuration loader: any text. It reports errors, never
// crashes, and a configuration it accepts is complete.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const gateway::LoadResult r = gateway::LoadConfig(text, [](const std::string& tag) -> std::optional<std::string> {
    if (tag.empty() || tag.size() > 16) return "not a tag";
    return std::nullopt;
  });
  if (!r.errors.empty()) return 0;
  if (r.config.name.empty() || r.config.channels.empty()) std::abort();
  for (const gateway::ChannelConfig& c : r.config.channels) {
    if (c.name.empty() || c.port.empty() || c.modbusPort == 0 || c.timeoutMs == 0) std::abort();
    for (const gateway::TagConfig& t : c.tags)
      if (t.name.empty() || t.tag.empty() || t.pollMs < 10) std::abort();
  }
  return 0;
}
