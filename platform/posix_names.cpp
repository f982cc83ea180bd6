// Port names to device paths for the POSIX platform (see posix_names.h).
#if !defined(_WIN32)

#include "platform/posix_names.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavro {

namespace {

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Joins a and b into path; on an encoding error or truncation the path is emptied and false is
// returned, so a caller never gets a cut-off device name.
bool copyName(char* path, std::size_t size, const char* a, const char* b) {
  const int n = std::snprintf(path, size, "%s%s", a, b);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    path[0] = '\0';
    return false;
  }
  return true;
}

// The number n of a "COMn" name (any case, n >= 1, no leading zero), or 0.
std::uint64_t comNumber(const char* name) {
  if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
      (name[2] != 'M' && name[2] != 'm'))
    return 0;
  const char* digits = name + 3;
  if (digits[0] < '1' || digits[0] > '9') return 0;
  std::uint64_t n = 0;
  for (const char* p = digits; *p; ++p) {
    // At most nine digits are taken (p - digits reaches 9 at the tenth), so n stays below 10^9:
    // "COM1234567890" gives 0 and is looked up under /dev/ as it stands.
    if (*p < '0' || *p > '9' || p - digits >= 9) return 0;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n;
}

}  // namespace

bool posixDevicePath(const char* name, char* path, std::size_t size) {
  if (!path || size == 0) return false;
  path[0] = '\0';
  if (!name) return false;
  // A name that is only the prefix is empty after it and fails on the next line.
  if (startsWith(name, "\\\\.\\")) name += 4;
  if (name[0] == '\0') return false;
  if (name[0] == '/') return copyName(path, size, name, "");
  // The comparison is case-sensitive: "nul" is not the null device but /dev/nul.
  if (std::strcmp(name, "NUL") == 0) return copyName(path, size, "/dev/null", "");
  if (const std::uint64_t n = comNumber(name)) {
    char unit[24];
    // COMn maps to index n-1: "com12" gives 12 and becomes /dev/ttyS11.
    std::snprintf(unit, sizeof unit, "%llu", static_cast<unsigned long long>(n - 1));
    return copyName(path, size, "/dev/ttyS", unit);
  }
  return copyName(path, size, "/dev/", name);
}

}  // namespace tavro

#endif
