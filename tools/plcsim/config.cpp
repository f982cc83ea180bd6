#include "config.h"

#include <array>
#include <charconv>

namespace plcsim {

namespace {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// ---- Tags, presets, station lists ---------------------------------------------------------

std::optional<unsigned long> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Tag> ParseTag(std::string_view text, std::string& error) {
  const std::string quoted = "tag '" + std::string(text) + "'";
  if (text.size() != 7 && text.size() != 8) {
    error = quoted + " must have 7 or 8 characters (SSTAAAA[b])";
    return std::nullopt;
  }
  if (!IsDigit(text[0]) || !IsDigit(text[1])) {
    error = quoted + ": the station must be two digits";
    return std::nullopt;
  }
  Tag tag;
  tag.station = (text[0] - '0') * 10 + (text[1] - '0');
  if (tag.station < 1 || tag.station > kMaxStation) {
    error = quoted + ": station must be 01..15";
    return std::nullopt;
  }
  char type = text[2];
  if (type == 'b') type = 'B';
  if (type == 'w') type = 'W';
  if (type != 'B' && type != 'W') {
    error = quoted + ": memory type must be B or W";
    return std::nullopt;
  }
  tag.memType = type;
  unsigned address = 0;
  for (std::size_t i = 3; i < 7; ++i) {
    if (!IsDigit(text[i])) {
      error = quoted + ": the address must be four digits";
      return std::nullopt;
    }
    address = address * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (address >= kMemorySize) {
    error = quoted + ": address must be below 7168";
    return std::nullopt;
  }
  if (type == 'W') address &= ~1u;  // an odd address names the word that starts below it
  tag.byteAddress = static_cast<std::uint16_t>(address);
  if (text.size() == 8) {
    char c = text[7];
    int bit = -1;
    if (IsDigit(c)) bit = c - '0';
    if (c >= 'A' && c <= 'F') bit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') bit = c - 'a' + 10;
    if (bit < 0 || (type == 'B' && bit > 7)) {
      error = quoted + ": bad bit number (0-7 for B, 0-F for W)";
      return std::nullopt;
    }
    tag.bit = bit;
  }
  return tag;
}

std::optional<Preset> ParsePreset(std::string_view assignment, std::string& error) {
  std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    error = "preset '" + std::string(assignment) + "' must be TAG=VALUE";
    return std::nullopt;
  }
  std::optional<Tag> tag = ParseTag(assignment.substr(0, eq), error);
  if (!tag) return std::nullopt;
  std::string_view valueText = assignment.substr(eq + 1);
  const std::string where = "preset '" + std::string(assignment) + "'";
  std::vector<unsigned long> values;
  for (std::string_view part : Split(valueText, ',')) {
    std::optional<unsigned long> v = ParseNumber(part);
    if (!v) {
      error = where + ": '" + std::string(part) + "' is not a number";
      return std::nullopt;
    }
    values.push_back(*v);
  }
  Preset preset;
  preset.station = tag->station;
  if (tag->bit >= 0) {
    if (values.size() != 1 || values[0] > 1) {
      error = where + ": a bit takes the value 0 or 1";
      return std::nullopt;
    }
    int bit = tag->bit;
    // A word is stored high byte first: bits 8..15 live in its first byte.
    unsigned offset = (tag->memType == 'W' && bit < 8) ? 1u : 0u;
    preset.address = static_cast<std::uint16_t>(tag->byteAddress + offset);
    preset.mask = static_cast<std::uint8_t>(1u << (bit % 8));
    preset.bytes.push_back(values[0] != 0 ? preset.mask : std::uint8_t{0});
    return preset;
  }
  preset.address = tag->byteAddress;
  const unsigned long limit = tag->memType == 'W' ? 0xFFFFul : 0xFFul;
  for (unsigned long v : values) {
    if (v > limit) {
      error = where + ": value " + std::to_string(v) + " does not fit a " +
              (tag->memType == 'W' ? "word" : "byte");
      return std::nullopt;
    }
    if (tag->memType == 'W') preset.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    preset.bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  if (preset.address + preset.bytes.size() > kMemorySize) {
    error = where + ": the run goes beyond address 7167";
    return std::nullopt;
  }
  return preset;
}

std::optional<std::bitset<kMaxStation + 1>> ParseStationList(std::string_view text,
                                                             std::string& error) {
  std::bitset<kMaxStation + 1> set;
  for (std::string_view item : Split(text, ',')) {
    std::size_t dash = item.find('-');
    std::string_view first = item.substr(0, dash);
    std::string_view last = dash == std::string_view::npos ? item : item.substr(dash + 1);
    std::optional<unsigned long> lo = ParseNumber(first);
    std::optional<unsigned long> hi = ParseNumber(last);
    if (!lo || !hi || *lo < 1 || *hi > static_cast<unsigned long>(kMaxStation) || *lo > *hi) {
      error = "bad station list item '" + std::string(item) +
              "' (stations are 1..15, e.g. 1,2,5 or 1-15)";
      return std::nullopt;
    }
    for (unsigned long s = *lo; s <= *hi; ++s) set.set(s);
  }
  return set;
}

// ---- The simulation's options -------------------------------------------------------------

std::string FaultNameList() {
  std::string names;
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    if (i != 0) names += ", ";
    names += FaultName(static_cast<Fault>(i));
  }
  return names;
}

bool BuildConfig(const SimOptions& o, SimConfig& config, std::vector<Preset>& presets,
                 std::string& error) {
  auto stations = ParseStationList(o.stations, error);
  if (!stations) return false;
  config.stations = *stations;
  config.ackWrites = o.ackWrites;
  config.replyChecksum = o.replyChecksum == "zero" ? ReplyChecksum::kZero : ReplyChecksum::kFill;

  FaultPlan& plan = config.faults;
  std::array<bool, kFaultKinds> seen{};
  for (const std::string& entry : o.faults) {
    std::size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    auto fault = FaultFromName(name);
    if (!fault) {
      error =
          "unknown fault '" + name + "' in --fault " + entry + " (known: " + FaultNameList() + ")";
      return false;
    }
    double p = -1;
    if (eq != std::string::npos) {
      const char* begin = entry.data() + eq + 1;
      const char* end = entry.data() + entry.size();
      auto [ptr, ec] = std::from_chars(begin, end, p);
      if (ec != std::errc{} || ptr != end || begin == end) p = -1;
    }
    if (!(p >= 0 && p <= 1)) {
      error = "--fault " + entry + ": expected NAME=PROBABILITY with a probability from 0 to 1";
      return false;
    }
    auto i = static_cast<std::size_t>(*fault);
    if (seen[i]) {
      error = "fault '" + name + "' given twice in --fault";
      return false;
    }
    seen[i] = true;
    plan.probability[i] = p;
  }
  for (const std::string& entry : o.forced) {
    std::size_t colon = entry.find(':');
    std::string name = entry.substr(0, colon);
    auto fault = FaultFromName(name);
    if (!fault) {
      error =
          "unknown fault '" + name + "' in --force " + entry + " (known: " + FaultNameList() + ")";
      return false;
    }
    unsigned long count = 1;
    if (colon != std::string::npos) {
      auto n = ParseNumber(std::string_view(entry).substr(colon + 1));
      if (!n || *n == 0 || *n > 0xFFFFFFFFul) {
        error = "--force " + entry + ": expected NAME:COUNT with a count of at least 1";
        return false;
      }
      count = *n;
    }
    plan.forced.emplace_back(*fault, static_cast<std::uint32_t>(count));
  }
  plan.onReset = plan.onRead = plan.onWrite = false;
  {
    std::string_view rest = o.faultOn;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (item == "reset") {
        plan.onReset = true;
      } else if (item == "read") {
        plan.onRead = true;
      } else if (item == "write") {
        plan.onWrite = true;
      } else if (item == "all") {
        plan.onReset = plan.onRead = plan.onWrite = true;
      } else {
        error = "--fault-on: unknown request kind '" + std::string(item) +
                "' (use reset, read, write or all)";
        return false;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!o.plcErrorCodes.empty()) {
    plan.plcErrorCodes.clear();
    for (const std::string& text : o.plcErrorCodes) {
      auto code = ParseNumber(text);
      if (!code || *code > 0xFF) {
        error = "--plc-error-code: '" + text + "' is not a byte value";
        return false;
      }
      plan.plcErrorCodes.push_back(static_cast<std::uint8_t>(*code));
    }
  }
  plan.byteDelayMs = o.byteDelayMs;
  error = ValidateFaultPlan(plan);
  if (!error.empty()) return false;

  for (const std::string& text : o.presets) {
    auto preset = ParsePreset(text, error);
    if (!preset) return false;
    if (!config.stations.test(static_cast<std::size_t>(preset->station))) {
      error = "--set " + text + ": station " + std::to_string(preset->station) +
              " is not served (see --stations)";
      return false;
    }
    presets.push_back(*preset);
  }

  return true;
}

}  // namespace plcsim
