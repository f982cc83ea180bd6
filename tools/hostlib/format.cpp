/*
 * Turns system_clock time points into local-time text and escapes text as a JSON string literal.
 * partsOf splits a time point into the local broken-down time, the microseconds within the second,
 * and the offset from UTC. It gets the offset by reading the local and the UTC broken-down times
 * both as UTC seconds and subtracting them. isoTime and clockTime only format those parts.
 * jsonString escapes quotes, backslashes and control bytes, copies each sequence that utf8Sequence
 * accepts unchanged, and escapes any other byte on its own.
 */
#include "tools/hostlib/format.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace hostlib {
namespace {

struct Parts {
  std::tm local{};
  long long offsetSeconds = 0;  // local time minus UTC
  long long micros = 0;
};

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at its end. Tracing 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? static_cast<unsigned>(-3) : 9u)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long asUtcSeconds(const std::tm& t) {
  return daysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)) *
             86400LL +
         t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

Parts partsOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  Parts p;
  const auto sinceEpoch = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long seconds = sinceEpoch / 1000000;
  p.micros = sinceEpoch % 1000000;
  // Integer division truncates toward zero, so a time before 1970 needs this adjustment. For
  // example, -1.5 s gives seconds -1 and micros -500000, which become -2 and 500000.
  if (p.micros < 0) {
    p.micros += 1000000;
    --seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
#if defined(_WIN32)
  localtime_s(&p.local, &time);
  gmtime_s(&utc, &time);
#else
  localtime_r(&time, &p.local);
  gmtime_r(&time, &utc);
#endif
  // The whole date takes part, so the offset stays right across midnight. For example, local 00:30
  // on the 2nd against UTC 22:30 on the 1st gives 7200 s.
  p.offsetSeconds = asUtcSeconds(p.local) - asUtcSeconds(utc);
  return p;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and code points beyond Unicode.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
      cp > 0x10FFFF)
    return 0;
  return len;
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
  const Parts p = partsOf(t);
  // The sign is printed separately from the hours and minutes. For example, -5400 s prints as
  // "-01:30".
  const long long offset = p.offsetSeconds < 0 ? -p.offsetSeconds : p.offsetSeconds;
  char buffer[64];
  // Milliseconds are truncated, not rounded.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                p.local.tm_year + 1900, p.local.tm_mon + 1, p.local.tm_mday, p.local.tm_hour,
                p.local.tm_min, p.local.tm_sec, static_cast<int>(p.micros / 1000),
                p.offsetSeconds < 0 ? '-' : '+', static_cast<int>(offset / 3600),
                static_cast<int>(offset % 3600 / 60));
  return buffer;
}

std::string clockTime(std::chrono::system_clock::time_point t, bool micro) {
  const Parts p = partsOf(t);
  char buffer[32];
  if (micro) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%06d", p.local.tm_hour, p.local.tm_min,
                  p.local.tm_sec, static_cast<int>(p.micros));
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", p.local.tm_hour, p.local.tm_min,
                  p.local.tm_sec, static_cast<int>(p.micros / 1000));
  }
  return buffer;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
      ++i;
    } else if (const std::size_t n = utf8Sequence(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace hostlib
