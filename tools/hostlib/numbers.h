// Unsigned numbers as people type them, without anything else of the
// library (the tools' stand-alone command-line helpers use it too).
#ifndef TAVRO_TOOLS_HOSTLIB_NUMBERS_H
#define TAVRO_TOOLS_HOSTLIB_NUMBERS_H

#include <cstdint>
#include <string>

namespace hostlib {

// An unsigned number in decimal or, with 0x, hexadecimal, up to max; false
// for anything else or more.
inline bool parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  std::size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (digit > max || v > (max - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

}  // namespace hostlib

#endif
