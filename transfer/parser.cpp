// The tag address parsers: "SSTAAAA[b]" — station, memory type, address,
// optional bit number.
#include <cstring>

#include "core/log.h"
#include "transfer/transfer.h"

namespace tavro {
namespace {

// Allowed characters per position; the check ends at the empty entry.
const char* const kAllowed[9] = {
    "0123456789", "0123456789", "BW", "0123456789", "0123456789",
    "0123456789", "0123456789", "0123456789ABCDEF ", "",
};

// Reads up to maxDigits decimal digits at s; returns how many were read.
int readDecimal(const char* s, int maxDigits, std::uint32_t* value) {
  // Stops at the first non-digit or after maxDigits, so a return of 0 means no digit was there.
  std::uint32_t v = 0;
  int n = 0;
  while (n < maxDigits && s[n] >= '0' && s[n] <= '9') v = v * 10u + static_cast<std::uint32_t>(s[n++] - '0');
  *value = v;
  return n;
}

// Only uppercase hex is accepted, which is enough because Parse uppercases its copy first.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A null address string is parsed as empty, which then fails the station check.
const char* safe(const char* s) { return s ? s : ""; }

}  // namespace

// Returns 0 and fills station, memType, address, width and bit when the string is accepted.
// Otherwise it logs the reason and returns 1.
std::uint16_t Parse(DriverRequest* request) {
  auto* tag = static_cast<TagAddress*>(request->paramRecord);
  const char* text = safe(tag->addressString);

  // Length, without reading past the terminator of a long string.
  std::size_t length = 0;
  while (length <= static_cast<std::size_t>(kMaxTagLength) && text[length] != '\0') ++length;
  // The count stops at kMaxTagLength + 1, so reaching that value means the string is too long.
  if (length > static_cast<std::size_t>(kMaxTagLength)) {
    TAVRO_INFO("TAVRO> Parse() Tag address string '%s' too long ( > %d)", text, kMaxTagLength);
    return 1;
  }

  char copy[kMaxTagLength + 1];
  // The loop copies the terminator too (i <= length), so copy stays a C string for the log
  // messages.
  for (std::size_t i = 0; i <= length; ++i) {
    const char c = text[i];
    copy[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }

  // Only the first eight positions are checked, because the ninth entry of kAllowed is empty.
  for (std::size_t p = 0; p < length && kAllowed[p][0] != '\0'; ++p) {
    if (std::strchr(kAllowed[p], copy[p]) == nullptr) {
      TAVRO_INFO("TAVRO> Parse() Illegal character %d in '%s'", static_cast<int>(p + 1), copy);
      return 1;
    }
  }

  std::uint32_t station = 0;
  // The station must be 1 to 15, for example "01" or "15"; "00" and "16" are rejected.
  if (readDecimal(copy, 2, &station) == 0 || station == 0 || station >= 16) {
    TAVRO_INFO("TAVRO> Parse() Illegal PLC addr in '%s'", copy);
    return 1;
  }
  tag->station = station;
  tag->memType = length >= 3 ? static_cast<unsigned char>(copy[2]) : 0;

  std::uint32_t address = 0;
  // The address is the up to four digits after the memory type letter.
  if (length < 4 || readDecimal(copy + 3, 4, &address) == 0) {
    TAVRO_INFO("TAVRO> Parse() Illegal tag addr in '%s'", copy);
    return 1;
  }
  tag->address = static_cast<std::int32_t>(address);

  if (tag->memType == 'B') {
    tag->width = 8;
    if (address >= static_cast<std::uint32_t>(kAddressLimit)) {
      TAVRO_INFO("TAVRO> Parse() Bit address must be < %d in '%s'", kAddressLimit, copy);
      return 1;
    }
  } else {
    tag->width = 16;
    if (address >= static_cast<std::uint32_t>(kAddressLimit)) {
      TAVRO_INFO("TAVRO> Parse() Word address must be < %d in '%s'", kAddressLimit, copy);
      return 1;
    }
    // A word tag stores half the decimal address: "01W0100" gives address 100, stored as 50.
    tag->address = static_cast<std::int32_t>(address / 2);
  }

  tag->bit = -1;
  // An eighth character is a hex bit number that turns the tag into a 1-bit value. Byte tags allow
  // only bits 0 to 7.
  if (length == 8) {
    const int digit = hexDigit(copy[7]);
    if (digit < 0 || (tag->memType == 'B' && digit > 7)) {
      TAVRO_INFO("TAVRO> Parse() Illegal bit number in '%s'", copy);
      return 1;
    }
    tag->bit = digit;
    tag->width = 1;
    return 0;
  }
  // Only lengths 7 and 8 are accepted, so a complete tag always carries four address digits.
  if (length == 7) return 0;
  TAVRO_INFO("TAVRO> Parse() Tag address string '%s' has wrong length", copy);
  return 1;
}

std::uint16_t SingleAddressParser(DriverRequest* request) {
  const std::uint16_t rc = Parse(request);
  if (rc != 0) return rc;
  const auto* tag = static_cast<const TagAddress*>(request->paramRecord);
  const char* text = safe(tag->addressString);
  if (tag->tagType == TAVRO_TAG_STRING) {
    TAVRO_INFO("TAVRO> SingleParse() no STRING tags allowed : tag '%s'", text);
    return 1;
  }
  // A tag with a bit must be DIGITAL, and a whole-value tag must have tagType 0 to 2.
  if (tag->bit != -1 && tag->tagType != TAVRO_TAG_DIGITAL) {
    TAVRO_INFO("TAVRO> SingleParse() tag '%s' should be DIGITAL", text);
    return 1;
  }
  if (tag->bit == -1 && (tag->tagType < 0 || tag->tagType > 2)) {
    TAVRO_INFO("TAVRO> SingleParse() tag '%s' should be analog", text);
    return 1;
  }
  return 0;
}

std::uint16_t BlockAddressParser(DriverRequest* request) {
  const std::uint16_t rc = Parse(request);
  if (rc != 0) return rc;
  const auto* tag = static_cast<const TagAddress*>(request->paramRecord);
  const char* text = safe(tag->addressString);
  // Block sizes are limited to 249 bytes or 124 words.
  if (tag->bit != -1) {
    TAVRO_INFO("TAVRO> Parse() no spec. dig. tags allowed for blocks '%s'", text);
    return 1;
  }
  if ((tag->memType == 'B' && tag->blockSize > 249) || (tag->memType == 'W' && tag->blockSize > 124)) {
    TAVRO_INFO("TAVRO> Parse() block size out of range block '%s'", text);
    return 1;
  }
  return 0;
}

}  // namespace tavro
