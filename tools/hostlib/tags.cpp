/*
 * Reads tag texts and tag files, and turns values from text into a tag's raw bits and back. A
 * Tag's address text alone gives its kind, station and width. formatValue, parseValue and
 * describeRange use these to choose bit, byte, word, signed or float handling. TagTable::load
 * reads NAME,TAG lines through parseTagText. lookupTag tries a table name before it treats the
 * reference as a tag text.
 */
#include "tools/hostlib/tags.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "tools/hostlib/numbers.h"

namespace hostlib {
namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives false when fewer than n characters follow from, so the loop never reads past the end.
bool isDigits(const std::string& s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}


// memcpy carries the 32 bits over unchanged in both directions; floatBits is the reverse.
float asFloat(std::uint32_t bits) {
  float f;
  static_assert(sizeof f == sizeof bits);
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::uint32_t floatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The shortest decimal text that reads back as the same float.
std::string shortestFloat(float f) {
  // NaN never compares equal to itself, so the loop below would never stop early for it; it and
  // the infinities get fixed words instead.
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buffer[48];
  // Tries 1 to 9 significant digits and stops at the first that reads back exactly; 9 always
  // suffices for a float. E.g. 0.1f already reads back at precision 1 as "0.1".
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(f));
    if (std::strtof(buffer, nullptr) == f) break;
  }
  return buffer;
}

std::int64_t signedOf(std::uint32_t bits, int width) {
  // Sign-extends the low 16 bits, so 0xFFFE gives -2; any other width reads all 32 bits as
  // int32_t.
  if (width == 16) return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
  return static_cast<std::int32_t>(bits);
}

}  // namespace

const char* typeSuffix(TagType type) {
  switch (type) {
    case TagType::kU16:
      return ":u16";
    case TagType::kI16:
      return ":i16";
    case TagType::kU32:
      return ":u32";
    case TagType::kI32:
      return ":i32";
    case TagType::kF32:
      return ":f32";
    case TagType::kNative:
      break;
  }
  return "";
}

std::string Tag::label() const {
  return name.empty() ? text() : name;
}

std::string Tag::text() const {
  return address + typeSuffix(type);
}

AddressKind Tag::kind() const {
  // Judged from the text only: 7 or 8 characters, two leading digits and B or W (any case) third.
  // An eighth character makes it a bit whatever the letter; with 7, B is a byte and W a word.
  if (address.size() < 7 || address.size() > 8 || !isDigits(address, 0, 2)) return AddressKind::kUnknown;
  const char memory = static_cast<char>(std::toupper(static_cast<unsigned char>(address[2])));
  if (memory != 'B' && memory != 'W') return AddressKind::kUnknown;
  if (address.size() == 8) return AddressKind::kBit;
  return memory == 'B' ? AddressKind::kByte : AddressKind::kWord;
}

int Tag::station() const {
  if (!isDigits(address, 0, 2)) return 0;
  const int s = (address[0] - '0') * 10 + (address[1] - '0');
  // Stations outside 1..15 give 0, e.g. "16W0100", just as an address without two leading digits
  // does.
  return s >= 1 && s <= 15 ? s : 0;
}

int Tag::words() const {
  return type == TagType::kU32 || type == TagType::kI32 || type == TagType::kF32 ? 2 : 1;
}

int Tag::bits() const {
  // The 32-bit types come before the address kind; an unknown kind counts as 16 bits.
  if (words() == 2) return 32;
  switch (kind()) {
    case AddressKind::kBit:
      return 1;
    case AddressKind::kByte:
      return 8;
    default:
      return 16;
  }
}

bool parseTagText(const std::string& text, Tag& out, std::string& error) {
  // The address is everything before the first colon. The suffix is lowered with its colon before
  // comparing, so "01W0100:I32" is taken as i32.
  out = Tag{};
  const std::size_t colon = text.find(':');
  out.address = text.substr(0, colon);
  if (colon == std::string::npos) return true;
  const std::string suffix = lower(text.substr(colon));
  static const TagType kTypes[] = {TagType::kU16, TagType::kI16, TagType::kU32, TagType::kI32,
                                   TagType::kF32};
  bool known = false;
  for (TagType t : kTypes) {
    if (suffix == typeSuffix(t)) {
      out.type = t;
      known = true;
    }
  }
  if (!known) {
    error = text + ": unknown type '" + text.substr(colon + 1) + "' (u16, i16, u32, i32 or f32)";
    return false;
  }
  // A typed tag must name a whole word, so "01B0100:u16" is refused.
  if (out.kind() != AddressKind::kWord) {
    error = text + ": a type goes with a word tag (SSWAAAA) only";
    return false;
  }
  return true;
}

bool isTagName(const std::string& text) {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  if (!std::isalpha(first) && first != '_') return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool TagTable::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  std::string line;
  // Counts from 1, over blank and comment lines too, so the message names the file's real line.
  // The first bad line ends the load; tags from earlier lines stay in tags_.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::size_t hash = line.find('#');
    const std::string text = trim(hash == std::string::npos ? line : line.substr(0, hash));
    if (text.empty()) continue;
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
      error = where + "expected NAME,TAG (e.g. level,01W0100:f32)";
      return false;
    }
    const std::string name = trim(text.substr(0, comma));
    const std::string tagText = trim(text.substr(comma + 1));
    if (!isTagName(name)) {
      error = where + "'" + name + "' is no tag name (a letter or _ first, then letters, digits, _ . -)";
      return false;
    }
    // Names must be unique because find returns the first match.
    if (find(name) != nullptr) {
      error = where + "the name " + name + " is given twice";
      return false;
    }
    Tag tag;
    std::string why;
    if (tagText.empty() || !parseTagText(tagText, tag, why)) {
      error = where + (tagText.empty() ? "no tag after the name" : why);
      return false;
    }
    // Set only now because parseTagText resets the whole Tag, name included.
    tag.name = name;
    tags_.push_back(tag);
  }
  return true;
}

const Tag* TagTable::find(const std::string& name) const {
  // Linear search; the pointer points into tags_ and can be moved by a later push_back.
  for (const Tag& t : tags_)
    if (t.name == name) return &t;
  return nullptr;
}

bool lookupTag(const TagTable& table, const std::string& ref, Tag& out, std::string& error) {
  // A table name is tried first. Text shaped like a name but missing from the table is refused
  // rather than parsed. Anything else, such as "01W0100:i32", which begins with a digit, goes to
  // parseTagText.
  if (const Tag* t = table.find(ref)) {
    out = *t;
    return true;
  }
  if (isTagName(ref)) {
    error = ref + ": no such tag name" +
            std::string(table.empty() ? " (names come from --tags FILE)" : " in the tag file");
    return false;
  }
  return parseTagText(ref, out, error);
}

std::uint32_t joinWords(std::uint16_t first, std::uint16_t second, WordOrder order) {
  // E.g. first 0x1234 and second 0x5678 give 0x12345678 with kHighFirst and 0x56781234 with
  // kLowFirst. splitWords undoes this for the same order.
  const std::uint16_t high = order == WordOrder::kHighFirst ? first : second;
  const std::uint16_t low = order == WordOrder::kHighFirst ? second : first;
  return (std::uint32_t{high} << 16) | low;
}

void splitWords(std::uint32_t bits, WordOrder order, std::uint16_t& first, std::uint16_t& second) {
  const auto high = static_cast<std::uint16_t>(bits >> 16);
  const auto low = static_cast<std::uint16_t>(bits & 0xFFFFu);
  first = order == WordOrder::kHighFirst ? high : low;
  second = order == WordOrder::kHighFirst ? low : high;
}

std::string formatValue(const Tag& tag, std::uint32_t bits, bool hex) {
  const int width = tag.bits();
  // A float always prints as a number, even with hex. Hex pads to 2, 4 or 8 digits by width. E.g.
  // an i16 with bits 0xFFFE prints -2, or 0xFFFE with hex.
  if (tag.type == TagType::kF32) return shortestFloat(asFloat(bits));
  char buffer[32];
  if (width == 1) {
    std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(bits & 1u));
  } else if (hex) {
    const char* format = width == 8 ? "0x%02lX" : width == 16 ? "0x%04lX" : "0x%08lX";
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long>(bits));
  } else if (tag.type == TagType::kI16 || tag.type == TagType::kI32) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(signedOf(bits, width)));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(bits));
  }
  return buffer;
}

std::string jsonValue(const Tag& tag, std::uint32_t bits) {
  // JSON has no literal for NaN or infinity, so those become null.
  if (tag.type == TagType::kF32 && !std::isfinite(asFloat(bits))) return "null";
  return formatValue(tag, bits, false);
}

std::string describeRange(const Tag& tag) {
  switch (tag.type) {
    case TagType::kU16:
      return "an unsigned 16-bit word (0 to 65535)";
    case TagType::kI16:
      return "a signed 16-bit word (-32768 to 32767)";
    case TagType::kU32:
      return "an unsigned 32-bit value (0 to 4294967295)";
    case TagType::kI32:
      return "a signed 32-bit value (-2147483648 to 2147483647)";
    case TagType::kF32:
      return "a 32-bit float";
    case TagType::kNative:
      break;
  }
  switch (tag.kind()) {
    case AddressKind::kBit:
      return "a bit (0 or 1)";
    case AddressKind::kByte:
      return "a byte (0 to 255)";
    default:
      return "a word (0 to 65535)";
  }
}

bool parseValue(const Tag& tag, const std::string& text, std::uint32_t& bits, std::string& error) {
  const int width = tag.bits();
  // The width's mask: 1 for a bit, 0xFF for a byte, 0xFFFF for a word, all 32 bits for the 32-bit
  // types.
  const std::uint64_t mask = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
  const bool isSigned = tag.type == TagType::kI16 || tag.type == TagType::kI32;
  const auto doesNotFit = [&] {
    error = "the value " + text + " does not fit " + describeRange(tag);
    return false;
  };
  // Needs a digit after 0x. Hex gives raw bits for every type, so "0x3F800000" on an f32 tag
  // writes the bits of 1.0, and "0x100" on a byte does not fit.
  const bool hexText = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::uint64_t v = 0;
  if (hexText) {
    // Raw bits, for every type.
    if (!parseUnsigned(text, std::numeric_limits<std::uint64_t>::max() >> 4, v)) {
      error = "the value " + text + " is no number";
      return false;
    }
    if (v > mask) return doesNotFit();
    bits = static_cast<std::uint32_t>(v);
    return true;
  }
  if (tag.type == TagType::kF32) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double d = text.empty() ? 0 : std::strtod(begin, &end);
    // strtod would skip leading white space and stop before trailing text, so both are refused
    // here.
    if (text.empty() || end == begin || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0]))) {
      error = "the value " + text + " is no number";
      return false;
    }
    // Finite values beyond FLT_MAX are refused before the cast to float.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) return doesNotFit();
    bits = floatBits(static_cast<float>(d));
    return true;
  }
  const bool negative = !text.empty() && text[0] == '-';
  if (!parseUnsigned(negative ? text.substr(1) : text, std::numeric_limits<std::uint64_t>::max() / 16, v)) {
    error = "the value " + text + " is no number (decimal, or 0x hexadecimal)";
    return false;
  }
  if (isSigned) {
    const std::uint64_t limit = 1ull << (width - 1);  // 2^15 or 2^31
    // A negative value may reach the limit, a positive one must stay below it. For i16, -32768 is
    // stored as 0x8000 after masking, while 32768 does not fit.
    if (negative ? v > limit : v >= limit) return doesNotFit();
    const std::int64_t s = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) & mask);
    return true;
  }
  // Untyped and unsigned tags refuse any minus sign, even "-0".
  if (negative || v > mask) return doesNotFit();
  bits = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace hostlib
