/*
 * Turns a set-topic payload into either the text of a value or a reason for refusing it.
 * ParseSetPayload caps the length and trims whitespace. It then sends a payload starting with '{'
 * to fromJson and anything else through numberLike. Either way the result is only screened text,
 * since the tag's own parsing later decides whether the value fits.
 */
#include "mqtt_payload.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace gateway {
namespace {

SetRequest refuse(std::string reason) {
  SetRequest r;
  r.reason = std::move(reason);
  return r;
}

SetRequest accept(std::string value) {
  SetRequest r;
  r.ok = true;
  r.value = std::move(value);
  return r;
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// What a number written as text may hold: digits, a sign, a point, an
// exponent, and 0x with hex digits. Whether it is one is parseValue's call;
// this keeps out words such as "inf" and "nan" that strtod would take.
bool numberLike(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (const char c : t) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == 'x' || c == 'X' || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

SetRequest fromJson(std::string_view text) {
  // With no callback and exceptions off, malformed JSON yields a discarded value instead of
  // throwing.
  const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse("the payload is not JSON {\"value\": ...}");
  // Any key besides "value" is refused, so an empty object falls through to the missing-value
  // check.
  for (const auto& item : j.items()) {
    if (item.key() != "value") return refuse("unknown key '" + item.key() + "' (only \"value\")");
  }
  const auto it = j.find("value");
  if (it == j.end()) return refuse("\"value\" is missing");
  const nlohmann::json& v = *it;
  if (v.is_boolean()) return accept(v.get<bool>() ? "1" : "0");
  // Unsigned is tested before signed because nlohmann also reports unsigned numbers as integers;
  // this order keeps values above the int64 range intact.
  if (v.is_number_unsigned()) return accept(std::to_string(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return accept(std::to_string(v.get<std::int64_t>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return refuse("the value is too large");
    std::array<char, 64> out{};
    // to_chars with no format gives the shortest text that reads back to the same double; 64
    // characters hold any finite value.
    const auto r = std::to_chars(out.data(), out.data() + out.size(), d);
    return accept(std::string(out.data(), r.ptr));
  }
  return refuse("\"value\" must be a number (or true/false)");
}

}  // namespace

SetRequest ParseSetPayload(std::string_view payload) {
  // The limit is checked before trimming, so surrounding whitespace counts toward it.
  if (payload.size() > kMaxSetPayload)
    return refuse("the payload is longer than " + std::to_string(kMaxSetPayload) + " bytes");
  while (!payload.empty() && space(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && space(payload.back())) payload.remove_suffix(1);
  if (payload.empty()) return refuse("the payload is empty: expected a number or {\"value\": ...}");
  if (payload.front() == '{') return fromJson(payload);
  if (!numberLike(payload))
    return refuse("the payload is no number: expected a number or {\"value\": ...}");
  return accept(std::string(payload));
}

}  // namespace gateway
