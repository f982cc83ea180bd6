// Text for people and programs: times and JSON strings.
#ifndef TAVRO_TOOLS_HOSTLIB_FORMAT_H
#define TAVRO_TOOLS_HOSTLIB_FORMAT_H

#include <chrono>
#include <string>
#include <string_view>

namespace hostlib {

// Local time in ISO 8601 with the date and the offset from UTC:
// "2024-05-01T13:12:44.868+02:00".
std::string isoTime(std::chrono::system_clock::time_point t);
// Local time of day: "13:12:44.868", or with micro "13:12:44.868477".
std::string clockTime(std::chrono::system_clock::time_point t, bool micro = false);

// A JSON string literal, quotes included. Bytes that are not valid UTF-8
// are written as \u00XX escapes of their Latin-1 reading, so the output is
// always valid JSON.
std::string jsonString(std::string_view text);

}  // namespace hostlib

#endif
