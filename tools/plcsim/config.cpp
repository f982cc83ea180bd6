/*
 * Turns plcsim's option texts into a checked SimConfig and a list of memory presets. Small parsers
 * read numbers, tags of the form SSTAAAA[b], TAG=VALUE presets and station lists. BuildConfig
 * parses the served stations first, then feeds each scoped option's entries through SplitScope and
 * ForEachEntry into lambdas that write either the line-wide setting (target 0) or a station's own
 * override. It then validates the line's fault plan and every station's, and reads the presets
 * last. Every parser reports failure by leaving a message in the error string and returning
 * nullopt or false.
 */
#include "config.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace plcsim {

namespace {

// Cuts text at every sep, and an empty text or empty piece still yields a part: "1,,2" gives "1",
// "", "2", and "" gives one empty part, which the number parsers then reject.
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
  // Accepts decimal, 0x hexadecimal or 0b binary, but the prefix counts only when digits follow,
  // so "0x" alone is read as decimal and fails on the x.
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
  // The whole text must be consumed: "12a" parses as 12 but stops before the a, so it is rejected,
  // as are out-of-range values and signs.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Tag> ParseTag(std::string_view text, std::string& error) {
  const std::string quoted = "tag '" + std::string(text) + "'";
  // For example, "01W0101" is station 1, word memory, address 101 and no bit; "01B00127" adds bit
  // 7.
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
  // Station 00 and anything above kMaxStation are refused.
  if (tag.station < 1 || tag.station > kMaxStation) {
    error = quoted + ": station must be 01..15";
    return std::nullopt;
  }
  char type = text[2];
  // Lower-case memory letters are accepted and stored in upper case.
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
  // The address is checked against kMemorySize before any word alignment.
  if (address >= kMemorySize) {
    error = quoted + ": address must be below 7168";
    return std::nullopt;
  }
  if (type == 'W') address &= ~1u;  // an odd address names the word that starts below it
  tag.byteAddress = static_cast<std::uint16_t>(address);
  // An eighth character is one hexadecimal bit digit: 0..7 for byte memory, 0..15 for a word.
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
  // The first '=' splits the tag from its values; a second '=' lands in the value text and fails
  // as a number.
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
  // Values are comma separated, so "TAG=1,2,3" fills consecutive bytes or words.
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
  // A bit preset writes a single byte together with a mask, so that only that bit is meant to
  // change.
  if (tag->bit >= 0) {
    if (values.size() != 1 || values[0] > 1) {
      error = where + ": a bit takes the value 0 or 1";
      return std::nullopt;
    }
    int bit = tag->bit;
    // A word is stored high byte first: bits 8..15 live in its first byte.
    unsigned offset = (tag->memType == 'W' && bit < 8) ? 1u : 0u;
    // For example, word 100 bit 3 gives address 101 and mask 0x08, and bit 11 gives address 100
    // and also mask 0x08.
    preset.address = static_cast<std::uint16_t>(tag->byteAddress + offset);
    preset.mask = static_cast<std::uint8_t>(1u << (bit % 8));
    // The byte holds the mask for a 1 and zero for a 0.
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
    // Words go high byte first: "01W0100=0x1234,5" stores 12 34 00 05 from address 100 on.
    if (tag->memType == 'W') preset.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    preset.bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  // The address plus the byte count may equal kMemorySize but not exceed it.
  if (preset.address + preset.bytes.size() > kMemorySize) {
    error = where + ": the run goes beyond address 7167";
    return std::nullopt;
  }
  return preset;
}

std::optional<std::bitset<kMaxStation + 1>> ParseStationList(std::string_view text,
                                                             std::string& error) {
  // Stations index the set directly, so bit 0 is never set.
  std::bitset<kMaxStation + 1> set;
  for (std::string_view item : Split(text, ',')) {
    std::size_t dash = item.find('-');
    std::string_view first = item.substr(0, dash);
    // A plain number is both ends of its range: "5" gives lo = hi = 5, and "1-3" gives 1 and 3; an
    // empty end such as in "-3" fails as a number.
    std::string_view last = dash == std::string_view::npos ? item : item.substr(dash + 1);
    std::optional<unsigned long> lo = ParseNumber(first);
    std::optional<unsigned long> hi = ParseNumber(last);
    // Reversed ranges such as "3-1" and station 0 are rejected, while overlapping items simply set
    // a bit again.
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
  // Lists every fault kind's name in enum order, comma separated, for error messages.
  std::string names;
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    if (i != 0) names += ", ";
    names += FaultName(static_cast<Fault>(i));
  }
  return names;
}

namespace {

using StationSet = std::bitset<kMaxStation + 1>;

// One entry of an option that takes a station list in front: where its value
// goes (0 for the line, else the stations) and the value itself.
struct Scoped {
  std::vector<int> targets;
  std::string_view value;
};

// An entry as messages show it: "--turnaround 2:200".
std::string Where(std::string_view option, std::string_view entry) {
  return std::string(option) + " " + std::string(entry);
}

// For a station, "for station 3"; for the line, nothing.
std::string ForWhom(int target) {
  return target == 0 ? std::string() : " for station " + std::to_string(target);
}

// Splits "[STATIONS:]VALUE". A station list begins with a digit, which no
// value that has a ':' of its own does (NAME:N).
std::optional<Scoped> SplitScope(std::string_view option, std::string_view entry,
                                 const StationSet& served, std::string& error) {
  Scoped scoped;
  scoped.value = entry;
  const std::size_t colon = entry.find(':');
  // Without a leading digit or a colon the whole entry is the line's value (target 0), e.g. "200"
  // or "fill"; "2,4:200" instead targets stations 2 and 4 with the value "200".
  if (entry.empty() || !IsDigit(entry[0]) || colon == std::string_view::npos) {
    scoped.targets = {0};
    return scoped;
  }
  auto set = ParseStationList(entry.substr(0, colon), error);
  if (!set) {
    error = Where(option, entry) + ": " + error;
    return std::nullopt;
  }
  // Targets are collected in ascending station order, and each one must be in the served set.
  for (int st = 1; st <= kMaxStation; ++st) {
    if (!set->test(static_cast<std::size_t>(st))) continue;
    if (!served.test(static_cast<std::size_t>(st))) {
      error = Where(option, entry) + ": station " + std::to_string(st) +
              " is not served (see --stations)";
      return std::nullopt;
    }
    scoped.targets.push_back(st);
  }
  scoped.value = entry.substr(colon + 1);
  return scoped;
}

// Runs apply(target, value) for every entry and target; a setting that takes
// one value must not be given twice for the same target.
template <class Apply>
bool ForEachEntry(std::string_view option, const std::vector<std::string>& entries,
                  const StationSet& served, bool once, std::string& error, Apply apply) {
  // given records, per target (index 0 is the line), whether this option already set it, across
  // all of its entries.
  std::array<bool, kMaxStation + 1> given{};
  for (const std::string& entry : entries) {
    auto scoped = SplitScope(option, entry, served, error);
    if (!scoped) return false;
    for (int target : scoped->targets) {
      auto& seen = given[static_cast<std::size_t>(target)];
      // With once, "--turnaround 2:300 --turnaround 1-3:100" fails as given twice for station 2,
      // while a line value plus a station value is fine.
      if (once && seen) {
        error = std::string(option) + " given twice" + ForWhom(target);
        return false;
      }
      seen = true;
      // apply fills error itself when it fails, and the loop stops at the first failure.
      if (!apply(target, scoped->value, entry)) return false;
    }
  }
  return true;
}

std::optional<FaultScope> ParseFaultScope(std::string_view text, std::string& error) {
  // Starts with no kind set and each item adds one, with "all" setting all three, e.g.
  // "read,write"; an empty text gives one empty item and fails.
  FaultScope scope{false, false, false};
  for (std::string_view item : Split(text, ',')) {
    if (item == "reset") {
      scope.onReset = true;
    } else if (item == "read") {
      scope.onRead = true;
    } else if (item == "write") {
      scope.onWrite = true;
    } else if (item == "all") {
      scope = {true, true, true};
    } else {
      error = "--fault-on: unknown request kind '" + std::string(item) +
              "' (use reset, read, write or all)";
      return std::nullopt;
    }
  }
  return scope;
}

constexpr unsigned long kMaxMs = 3'600'000;  // an hour: more is a typing error

std::optional<std::uint32_t> ParseMs(std::string_view option, std::string_view value,
                                     std::string_view entry, std::string& error) {
  // MS may be anything from 0 to kMaxMs inclusive.
  auto ms = ParseNumber(value);
  if (!ms || *ms > kMaxMs) {
    error = Where(option, entry) + ": expected [STATIONS:]MS with MS from 0 to " +
            std::to_string(kMaxMs);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*ms);
}

}  // namespace

bool BuildConfig(const SimOptions& o, SimConfig& config, std::vector<Preset>& presets,
                 std::string& error) {
  // The served stations are parsed first because every scoped entry and every preset is checked
  // against them.
  auto stations = ParseStationList(o.stations, error);
  if (!stations) return false;
  config.stations = *stations;
  const StationSet& served = config.stations;
  config.ackWrites = o.ackWrites;
  // own is only ever called for station targets 1..kMaxStation, never for the line's 0.
  auto own = [&](int target) -> StationSettings& {
    return config.perStation[static_cast<std::size_t>(target)];
  };
  // A list setting of a station starts empty; that of the line from its default.
  auto listOf = [](auto& optional) -> auto& {
    return optional ? *optional : optional.emplace();
  };

  // Only "fill" and "zero" are accepted; a station's setting goes into its own optional, the
  // line's directly into config.
  auto replyChecksum = [&](int target, std::string_view value, std::string_view entry) {
    ReplyChecksum mode = ReplyChecksum::kFill;
    if (value == "zero") {
      mode = ReplyChecksum::kZero;
    } else if (value != "fill") {
      error = Where("--reply-checksum", entry) + ": expected [STATIONS:]fill or zero";
      return false;
    }
    (target == 0 ? config.replyChecksum : own(target).replyChecksum.emplace()) = mode;
    return true;
  };

  auto turnaround = [&](int target, std::string_view value, std::string_view entry) {
    auto ms = ParseMs("--turnaround", value, entry, error);
    if (!ms) return false;
    (target == 0 ? config.turnaroundMs : own(target).turnaroundMs.emplace()) = *ms;
    return true;
  };

  // --fault may be given many times, but each fault kind only once per target, so seen remembers
  // every target and kind already set.
  std::array<std::array<bool, kFaultKinds>, kMaxStation + 1> seen{};
  auto fault = [&](int target, std::string_view value, std::string_view) {
    auto& probability = target == 0 ? config.faults.probability : listOf(own(target).probability);
    for (std::string_view item : Split(value, ',')) {
      const std::string text(item);
      const std::size_t eq = item.find('=');
      const std::string name(item.substr(0, eq));
      auto kind = FaultFromName(name);
      if (!kind) {
        error =
            "unknown fault '" + name + "' in --fault " + text + " (known: " + FaultNameList() + ")";
        return false;
      }
      // p stays -1 when the '=' is missing or the number is malformed or empty, so the range check
      // below catches all three cases; the negated test also rejects NaN.
      double p = -1;
      if (eq != std::string_view::npos) {
        const char* begin = item.data() + eq + 1;
        const char* end = item.data() + item.size();
        auto [ptr, ec] = std::from_chars(begin, end, p);
        if (ec != std::errc{} || ptr != end || begin == end) p = -1;
      }
      if (!(p >= 0 && p <= 1)) {
        error = "--fault " + text + ": expected NAME=PROBABILITY with a probability from 0 to 1";
        return false;
      }
      bool& twice = seen[static_cast<std::size_t>(target)][static_cast<std::size_t>(*kind)];
      if (twice) {
        error = "fault '" + name + "' given twice in --fault" + ForWhom(target);
        return false;
      }
      twice = true;
      // For example, NAME=0.25 sets that kind's probability to 0.25 for this target only.
      probability[static_cast<std::size_t>(*kind)] = p;
    }
    return true;
  };

  auto force = [&](int target, std::string_view value, std::string_view) {
    auto& forced = target == 0 ? config.faults.forced : listOf(own(target).forced);
    for (std::string_view item : Split(value, ',')) {
      const std::string text(item);
      const std::size_t colon = item.find(':');
      const std::string name(item.substr(0, colon));
      auto kind = FaultFromName(name);
      if (!kind) {
        error =
            "unknown fault '" + name + "' in --force " + text + " (known: " + FaultNameList() + ")";
        return false;
      }
      // Without ":COUNT" a forced fault counts once, and a given count must lie from 1 to
      // 0xFFFFFFFF so it fits 32 bits.
      unsigned long count = 1;
      if (colon != std::string_view::npos) {
        auto n = ParseNumber(item.substr(colon + 1));
        if (!n || *n == 0 || *n > 0xFFFFFFFFul) {
          error = "--force " + text + ": expected NAME:COUNT with a count of at least 1";
          return false;
        }
        count = *n;
      }
      // Forced faults are appended, so repeating a name adds another entry rather than failing.
      forced.emplace_back(*kind, static_cast<std::uint32_t>(count));
    }
    return true;
  };

  auto faultOn = [&](int target, std::string_view value, std::string_view) {
    auto scope = ParseFaultScope(value, error);
    if (!scope) return false;
    // A station keeps the whole scope, while the line copies the three flags into its fault plan's
    // fields.
    if (target != 0) {
      own(target).faultOn = *scope;
    } else {
      config.faults.onReset = scope->onReset;
      config.faults.onRead = scope->onRead;
      config.faults.onWrite = scope->onWrite;
    }
    return true;
  };

  // The line's codes replace the default 0xC1 with their first entry.
  bool lineCodes = false;
  auto plcErrorCode = [&](int target, std::string_view value, std::string_view) {
    // Only the first line entry clears the list, so "--plc-error-code 0x10 --plc-error-code
    // 0x20,0x30" leaves the line with 0x10, 0x20, 0x30.
    if (target == 0 && !lineCodes) config.faults.plcErrorCodes.clear();
    lineCodes = lineCodes || target == 0;
    auto& codes = target == 0 ? config.faults.plcErrorCodes : listOf(own(target).plcErrorCodes);
    for (std::string_view item : Split(value, ',')) {
      auto code = ParseNumber(item);
      if (!code || *code > 0xFF) {
        error = "--plc-error-code: '" + std::string(item) + "' is not a byte value";
        return false;
      }
      codes.push_back(static_cast<std::uint8_t>(*code));
    }
    return true;
  };

  auto byteDelay = [&](int target, std::string_view value, std::string_view entry) {
    auto ms = ParseMs("--byte-delay", value, entry, error);
    if (!ms) return false;
    (target == 0 ? config.faults.byteDelayMs : own(target).byteDelayMs.emplace()) = *ms;
    return true;
  };

  // The options are handled in this fixed order and the chain stops at the first failure, so only
  // that option's error is reported and later options are not parsed.
  const bool ok =
      ForEachEntry("--reply-checksum", o.replyChecksum, served, true, error, replyChecksum) &&
      ForEachEntry("--turnaround", o.turnaround, served, true, error, turnaround) &&
      ForEachEntry("--fault", o.faults, served, false, error, fault) &&
      ForEachEntry("--force", o.forced, served, false, error, force) &&
      ForEachEntry("--fault-on", o.faultOn, served, true, error, faultOn) &&
      ForEachEntry("--plc-error-code", o.plcErrorCodes, served, false, error, plcErrorCode) &&
      ForEachEntry("--byte-delay", o.byteDelay, served, true, error, byteDelay);
  if (!ok) return false;

  // The line's plan is validated first, then the plan ResolveStation gives each station
  // 1..kMaxStation, served or not, with the station named in any error.
  error = ValidateFaultPlan(config.faults);
  if (!error.empty()) return false;
  for (int st = 1; st <= kMaxStation; ++st) {
    error = ValidateFaultPlan(ResolveStation(config, st).faults);
    if (!error.empty()) {
      error = "station " + std::to_string(st) + ": " + error;
      return false;
    }
  }

  // Presets come last, once the stations are known; each must lie on a served station, and they
  // keep the order in which they were given.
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

// Describes only the per-station overrides, as one "st N ..." group for each station that has any,
// joined by "; "; an empty result means there are no overrides.
std::string DescribeOwnSettings(const SimConfig& config) {
  std::string out;
  for (int st = 1; st <= kMaxStation; ++st) {
    const StationSettings& own = config.perStation[static_cast<std::size_t>(st)];
    std::string text;
    auto add = [&](const std::string& part) { text += " " + part; };
    if (own.turnaroundMs) add("turnaround " + std::to_string(*own.turnaroundMs) + " ms");
    if (own.replyChecksum)
      add(std::string("reply checksum ") +
          (*own.replyChecksum == ReplyChecksum::kZero ? "zero" : "fill"));
    if (own.probability) {
      std::string faults;
      for (std::size_t i = 0; i < kFaultKinds; ++i) {
        const double p = (*own.probability)[i];
        // Zero probabilities are left out, and a list with none above zero reads "fault none".
        if (p <= 0) continue;
        char buf[32];
        // %g prints 0.25 as "0.25" and 1 as "1".
        std::snprintf(buf, sizeof buf, "%g", p);
        faults +=
            (faults.empty() ? "" : ",") + std::string(FaultName(static_cast<Fault>(i))) + "=" + buf;
      }
      add("fault " + (faults.empty() ? std::string("none") : faults));
    }
    if (own.forced) {
      std::string forced;
      for (const auto& [kind, count] : *own.forced)
        forced += (forced.empty() ? "" : ",") + std::string(FaultName(kind)) + ":" +
                  std::to_string(count);
      add("force " + forced);
    }
    if (own.faultOn) {
      std::string on;
      if (own.faultOn->onReset) on += ",reset";
      if (own.faultOn->onRead) on += ",read";
      if (own.faultOn->onWrite) on += ",write";
      // on starts with a comma, which substr(1) drops.
      add("fault-on " + on.substr(1));
    }
    if (own.plcErrorCodes) {
      std::string codes;
      // Codes are listed comma separated, each as "0x" followed by Hex2's text for it.
      for (std::uint8_t c : *own.plcErrorCodes) codes += (codes.empty() ? "0x" : ",0x") + Hex2(c);
      add("plc-error-code " + codes);
    }
    if (own.byteDelayMs) add("byte-delay " + std::to_string(*own.byteDelayMs) + " ms");
    if (text.empty()) continue;
    // For example, the result can read "st 2 turnaround 200 ms; st 5 fault-on read".
    out += (out.empty() ? "st " : "; st ") + std::to_string(st) + text;
  }
  return out;
}

}  // namespace plcsim
