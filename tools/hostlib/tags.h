// Tags on the host side: an address the driver parses, an optional name from
// a tag file, and a type that says how the raw bits are read.
//
// A word tag may carry a type suffix: ":u16", ":i16" (one word), ":u32",
// ":i32", ":f32" (two consecutive words, the first at the tag's address; by
// default the first holds the high half). A tag without a suffix is what the
// driver makes of the address: a bit (0/1), a byte or a word (unsigned).
#ifndef TAVRO_TOOLS_HOSTLIB_TAGS_H
#define TAVRO_TOOLS_HOSTLIB_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/records.h"

namespace hostlib {

enum class TagType { kNative, kU16, kI16, kU32, kI32, kF32 };
enum class WordOrder { kHighFirst, kLowFirst };
// What the address itself names, told from its text alone (the driver's
// parser has the last word on whether it is valid).
enum class AddressKind { kUnknown, kBit, kByte, kWord };

// ":u16" and the like; "" for kNative.
const char* typeSuffix(TagType type);

struct Tag {
  std::string name;     // from a tag file; empty when given as an address
  std::string address;  // "01W0100", without the type suffix
  TagType type = TagType::kNative;

  // Filled by Channel::prepare (the driver's parsers): 0 when the driver
  // accepted the address (and, for a 32-bit type, the second word's).
  int parseCode = -1;
  std::string parseReason;  // the driver's message when it refused the address
  TagAddress parsed{};
  std::string secondAddress;  // 32-bit types: the address of the second word
  TagAddress secondParsed{};

  // The name, or the address with its suffix.
  std::string label() const;
  // The address with its suffix: "01W0100:f32".
  std::string text() const;
  AddressKind kind() const;
  // The station from the address text (1..15), 0 when there is none.
  int station() const;
  // 2 for the 32-bit types, else 1.
  int words() const;
  // The value's width in bits: 1, 8, 16 or 32.
  int bits() const;
};

// "01W0100" or "01W0100:i32". False with the reason for an unknown suffix or
// a suffix on a tag that is not a whole word.
bool parseTagText(const std::string& text, Tag& out, std::string& error);

// Whether text can be a tag name: a letter or '_' first, then letters,
// digits and "_.-". (Addresses begin with a digit.)
bool isTagName(const std::string& text);

// Tags by name, from a tag file: one "NAME,TAG" a line, '#' begins a comment.
class TagTable {
 public:
  // False with "FILE:LINE: reason" (or why the file cannot be read).
  bool load(const std::string& path, std::string& error);
  const Tag* find(const std::string& name) const;
  const std::vector<Tag>& tags() const { return tags_; }
  bool empty() const { return tags_.empty(); }

 private:
  std::vector<Tag> tags_;
};

// A tag named on a command line: a name from the table, else a tag text.
bool lookupTag(const TagTable& table, const std::string& ref, Tag& out, std::string& error);

// ---- Values -------------------------------------------------------------------------------

// A value is carried as its raw bits: 1, 8, 16 or 32 of them.
// The 32 bits of two words, by their order on the station.
std::uint32_t joinWords(std::uint16_t first, std::uint16_t second, WordOrder order);
void splitWords(std::uint32_t bits, WordOrder order, std::uint16_t& first, std::uint16_t& second);

// The value as text: decimal (signed for i16/i32), or with hex the raw bits
// as 0x... (a bit stays 0 or 1, a float stays a number).
std::string formatValue(const Tag& tag, std::uint32_t bits, bool hex);
// The value as a JSON number (null for a float that is not finite).
std::string jsonValue(const Tag& tag, std::uint32_t bits);
// Reads a value to write: decimal (with a sign for the signed types), 0x
// hexadecimal raw bits, or a number with a fraction or exponent for f32.
// False with the reason when it is no number or does not fit the tag:
// "the value 256 does not fit a byte (0 to 255)".
bool parseValue(const Tag& tag, const std::string& text, std::uint32_t& bits, std::string& error);
// "a byte (0 to 255)", "a 32-bit float", ...
std::string describeRange(const Tag& tag);

}  // namespace hostlib

#endif
