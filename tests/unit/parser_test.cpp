// The tag address parsers, called as the host calls them: KpxMain with
// function 3 or 4, no channel, a TagAddress as the parameter record.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/kpx.h"
#include "platform/double_platform.h"
#include "tests/support/fixture.h"
#include "tests/support/harness.h"

namespace tavro {
namespace {

using test::logged;
using test::Message;

// What the outputs hold before the call; a field the parser never reached
// must still hold it afterwards.
constexpr std::uint32_t kStationBefore = 0xA1A1A1A1u;
constexpr std::int32_t kMemTypeBefore = 0x5EED;
constexpr std::int32_t kAddressBefore = -123456;
constexpr std::int32_t kBitBefore = -98765;
constexpr std::uint32_t kWidthBefore = 0xB0B0B0B0u;
// No field widened to long long can hold LLONG_MIN, so it can only mean that the field is
// unchanged.
constexpr long long U = LLONG_MIN;  // expected: left as it was

// Fills the guard bytes, the unused field and all other fields before each call.
constexpr unsigned char kCanary = 0xA5;

// The record with room around it, to see writes outside it.
struct GuardedTag {
  // Sixty-four canary bytes sit on each side, so any write past the record's ends changes one of
  // them.
  unsigned char before[64];
  TagAddress tag;
  unsigned char after[64];
};

// A string whose terminator is the last readable byte before an inaccessible
// page: reading one byte past it faults, with or without a sanitizer.
class GuardPageString {
 public:
  // Maps the usable pages plus one and makes that last page inaccessible; if either step fails,
  // the process aborts rather than running without the guard.
  GuardPageString() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = kUsablePages * page_;
    void* p =
        mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + size_, page_, PROT_NONE) != 0) std::abort();
  }
  // Unmaps the guard page as well.
  ~GuardPageString() { munmap(base_, size_ + page_); }
  // Copying is deleted so that two objects never unmap one mapping.
  GuardPageString(const GuardPageString&) = delete;
  GuardPageString& operator=(const GuardPageString&) = delete;

  // Places the string so its terminator is the last byte before the guard page. With 4096-byte
  // pages the area is 12288 bytes, and a 9000-character string starts at offset 3287. Each call
  // overwrites the area the previous call used.
  const char* place(const std::string& s) {
    if (s.size() + 1 > size_) std::abort();
    char* at = base_ + size_ - (s.size() + 1);
    std::memcpy(at, s.c_str(), s.size() + 1);
    return at;
  }

 private:
  // Leaves room for the longest test string, 9000 characters, at 4096-byte pages.
  static constexpr std::size_t kUsablePages = 3;
  char* base_ = nullptr;
  std::size_t page_ = 0;
  std::size_t size_ = 0;
};

// Expected outputs are long long so that the unsigned station, the int fields and char memory
// types compare alike, and so that U can mean untouched.
struct Expected {
  int code;
  long long station, memType, address, bit, width;
  std::vector<std::string> messages;  // all class 8
};

// What one call gave: the return code, the log, and the record afterwards.
struct Outcome {
  int code;
  std::vector<Message> messages;
  TagAddress tag;
};

// Fixture holding one guard-page area that all its strings share.
class ParserTest : public test::DoubleTest {
 protected:
  // Runs one parser call on a string at the given place and checks that
  // nothing outside the outputs changed.
  Outcome run(std::uint32_t function, const char* text, std::int32_t tagType,
              std::int32_t blockSize) {
    const std::string original = text;
    // Cleared so the outcome holds only this call's messages and port calls.
    logged().clear();
    dbl::line().calls.clear();
    GuardedTag g;
    // The canary goes everywhere first, so only the fields set below have known values and the
    // rest must keep the canary.
    std::memset(static_cast<void*>(&g), kCanary, sizeof g);
    g.tag.addressString = text;
    g.tag.tagType = tagType;
    g.tag.blockSize = blockSize;
    g.tag.station = kStationBefore;
    g.tag.memType = kMemTypeBefore;
    g.tag.address = kAddressBefore;
    g.tag.bit = kBitBefore;
    g.tag.width = kWidthBefore;

    DriverRequest request{};
    request.channelState = nullptr;  // the parsers need no channel
    request.functionNumber = function;
    request.paramRecord = &g.tag;
    // KpxMain picks the parser from functionNumber; per the cases it returns 0 when the address is
    // accepted and 1 when it is refused.
    const int code = KpxMain(&request);

    for (unsigned char b : g.before) EXPECT_EQ(b, kCanary) << "written before the record";
    for (unsigned char b : g.after) EXPECT_EQ(b, kCanary) << "written after the record";
    // The reserved field must keep the canary.
    for (unsigned char b : g.tag.reserved4) EXPECT_EQ(b, kCanary) << "unused field written";
    EXPECT_EQ(g.tag.addressString, text);
    EXPECT_EQ(g.tag.tagType, tagType);
    EXPECT_EQ(g.tag.blockSize, blockSize);
    EXPECT_EQ(std::string(text), original) << "address string modified";
    EXPECT_TRUE(dbl::line().calls.empty()) << "the parsers touch no device";
    EXPECT_EQ(request.functionNumber, function);
    // The tag is returned by value, so the checks still see it after the guard area is reused.
    return {code, logged(), g.tag};
  }

  void check(const Outcome& got, const Expected& want) {
    EXPECT_EQ(got.code, want.code);
    // A field expected as U must still hold the value it was given before the call.
    auto field = [](const char* name, long long actual, long long expected, long long before) {
      EXPECT_EQ(actual, expected == U ? before : expected)
          << name << (expected == U ? " must be left as it was" : "");
    };
    field("station", got.tag.station, want.station, kStationBefore);
    field("memType", got.tag.memType, want.memType, kMemTypeBefore);
    field("address", got.tag.address, want.address, kAddressBefore);
    field("bit", got.tag.bit, want.bit, kBitBefore);
    field("width", got.tag.width, want.width, kWidthBefore);
    std::vector<Message> messages;
    // Every expected message has class 8.
    for (const std::string& m : want.messages) messages.push_back({8, m});
    EXPECT_EQ(got.messages, messages);
  }

  GuardPageString guarded_;
};

// One row: the parser function, the address string, the tag type, the block size and the expected
// outcome.
struct ParserCase {
  std::uint32_t function;
  std::string input;
  std::int32_t tagType;
  std::int32_t blockSize;
  Expected want;
};

std::string quoted(const char* head, const std::string& s, const char* tail = "'") {
  return std::string(head) + s + tail;
}
// Positions are 1-based, as "x" at 1 and "01X0000" at 3 show.
std::string illegalChar(int position, const std::string& copy) {
  return "TAVRO> Parse() Illegal character " + std::to_string(position) + " in '" + copy + "'";
}
std::string badBit(const std::string& copy) {
  return quoted("TAVRO> Parse() Illegal bit number in '", copy);
}
std::string wrongLength(const std::string& copy) {
  return quoted("TAVRO> Parse() Tag address string '", copy, "' has wrong length");
}
std::string badPlc(const std::string& copy) {
  return quoted("TAVRO> Parse() Illegal PLC addr in '", copy);
}
std::string badAddr(const std::string& copy) {
  return quoted("TAVRO> Parse() Illegal tag addr in '", copy);
}
std::string notAnalog(const std::string& s) {
  return quoted("TAVRO> SingleParse() tag '", s, "' should be analog");
}
std::string notDigital(const std::string& s) {
  return quoted("TAVRO> SingleParse() tag '", s, "' should be DIGITAL");
}
std::string noString(const std::string& s) {
  return quoted("TAVRO> SingleParse() no STRING tags allowed : tag '", s);
}
std::string noBitBlock(const std::string& s) {
  return quoted("TAVRO> Parse() no spec. dig. tags allowed for blocks '", s);
}
std::string blockRange(const std::string& s) {
  return quoted("TAVRO> Parse() block size out of range block '", s);
}

std::vector<ParserCase> parserCases() {
  // Function numbers as KpxMain takes them.
  const std::uint32_t S = kpxSingleAddressParser;
  const std::uint32_t B = kpxBlockAddressParser;
  // 8 + 248 = 256 characters, the longest length that passes the limit; in messages its copy is
  // upper-cased.
  const std::string long256 = "01b00000" + std::string(248, 'x');
  const std::string long256Copy = "01B00000" + std::string(248, 'X');
  // 7 + 250 = 257 characters, one over the limit, refused before any upper-casing.
  const std::string long257 = "01b0000" + std::string(250, 'z');
  // "15W7167" gives word address 7167 halved to 3583 with width 16, and "01W0101" gives address
  // 50. An eighth hex character is a bit number with width 1: up to 7 for B, up to F for W. The
  // address limit applies before halving, so 7168 is refused for both kinds. Block sizes pass up
  // to 249 for bytes and 124 for words, and zero and negatives pass too. On a refusal, fields
  // written before it keep their new values.
  return {
      // Accepted addresses.
      {S, "01b0010", 0, 0, {0, 1, 'B', 10, -1, 8, {}}},
      {S, "15W7167", 1, 0, {0, 15, 'W', 3583, -1, 16, {}}},
      {S, "01W0101", 2, 0, {0, 1, 'W', 50, -1, 16, {}}},
      {S, "01W0100", 0, 0, {0, 1, 'W', 50, -1, 16, {}}},
      {S, "02W0100F", 6, 0, {0, 2, 'W', 50, 15, 1, {}}},
      {S, "02w0100f", 6, 0, {0, 2, 'W', 50, 15, 1, {}}},
      {S, "02B01007", 6, 0, {0, 2, 'B', 100, 7, 1, {}}},
      {S, "03w01000", 6, 0, {0, 3, 'W', 50, 0, 1, {}}},
      {S, "15B7167", 0, 0, {0, 15, 'B', 7167, -1, 8, {}}},
      {S, "10B0000", 0, 0, {0, 10, 'B', 0, -1, 8, {}}},
      // Bit number (step 9): the message shows the upper-cased copy.
      {S, "02B01008", 6, 0, {1, 2, 'B', 100, -1, 8, {badBit("02B01008")}}},
      {S, "02b0100a", 6, 0, {1, 2, 'B', 100, -1, 8, {badBit("02B0100A")}}},
      {S, "01B0000 ", 6, 0, {1, 1, 'B', 0, -1, 8, {badBit("01B0000 ")}}},
      {S, "01w0000 ", 6, 0, {1, 1, 'W', 0, -1, 16, {badBit("01W0000 ")}}},
      // Station (step 4): nothing written yet.
      {S, "00B0000", 0, 0, {1, U, U, U, U, U, {badPlc("00B0000")}}},
      {S, "16B0000", 0, 0, {1, U, U, U, U, U, {badPlc("16B0000")}}},
      {S, "99w0000", 0, 0, {1, U, U, U, U, U, {badPlc("99W0000")}}},
      {S, "", 0, 0, {1, U, U, U, U, U, {badPlc("")}}},
      // Address range (step 7): width and the unhalved address are written.
      {S,
       "01B7168",
       0,
       0,
       {1, 1, 'B', 7168, U, 8, {"TAVRO> Parse() Bit address must be < 7168 in '01B7168'"}}},
      {S,
       "01w7168",
       0,
       0,
       {1, 1, 'W', 7168, U, 16, {"TAVRO> Parse() Word address must be < 7168 in '01W7168'"}}},
      {S,
       "01W99999",
       6,
       0,
       {1, 1, 'W', 9999, U, 16, {"TAVRO> Parse() Word address must be < 7168 in '01W99999'"}}},
      // Characters (step 3).
      {S, "01X0000", 0, 0, {1, U, U, U, U, U, {illegalChar(3, "01X0000")}}},
      {S, "1B00000", 0, 0, {1, U, U, U, U, U, {illegalChar(2, "1B00000")}}},
      {S, "01b000g", 0, 0, {1, U, U, U, U, U, {illegalChar(7, "01B000G")}}},
      {S, "01B0000G", 6, 0, {1, U, U, U, U, U, {illegalChar(8, "01B0000G")}}},
      {S, "01B0000-", 6, 0, {1, U, U, U, U, U, {illegalChar(8, "01B0000-")}}},
      {S, "x", 0, 0, {1, U, U, U, U, U, {illegalChar(1, "X")}}},
      // Length (step 11); characters from position 9 on are never examined.
      {S, "01B000", 0, 0, {1, 1, 'B', 0, -1, 8, {wrongLength("01B000")}}},
      {S, "01B000000", 6, 0, {1, 1, 'B', 0, -1, 8, {wrongLength("01B000000")}}},
      {S, "01b00000?", 6, 0, {1, 1, 'B', 0, -1, 8, {wrongLength("01B00000?")}}},
      {S, "01W0", 0, 0, {1, 1, 'W', 0, -1, 16, {wrongLength("01W0")}}},
      // Address digits (step 6): station and memory type already written.
      {S, "5", 0, 0, {1, 5, 0, U, U, U, {badAddr("5")}}},
      {S, "01B", 0, 0, {1, 1, 'B', U, U, U, {badAddr("01B")}}},
      {S, "01", 0, 0, {1, 1, 0, U, U, U, {badAddr("01")}}},
      {S, "1", 0, 0, {1, 1, 0, U, U, U, {badAddr("1")}}},
      // Length over 256 (step 1) shows the string unchanged; 256 itself passes.
      {S, long256, 6, 0, {1, 1, 'B', 0, -1, 8, {wrongLength(long256Copy)}}},
      {S,
       long257,
       0,
       0,
       {1,
        U,
        U,
        U,
        U,
        U,
        {"TAVRO> Parse() Tag address string '" + long257 + "' too long ( > 256)"}}},
      // SingleAddressParser's tag types; its messages show the string unchanged.
      {S, "01b0010", 7, 0, {1, 1, 'B', 10, -1, 8, {noString("01b0010")}}},
      {S, "01B00107", 7, 0, {1, 1, 'B', 10, 7, 1, {noString("01B00107")}}},
      {S, "01b0010", 6, 0, {1, 1, 'B', 10, -1, 8, {notAnalog("01b0010")}}},
      {S, "01w0010f", 0, 0, {1, 1, 'W', 5, 15, 1, {notDigital("01w0010f")}}},
      {S, "01B0010", 3, 0, {1, 1, 'B', 10, -1, 8, {notAnalog("01B0010")}}},
      {S, "01B00103", 3, 0, {1, 1, 'B', 10, 3, 1, {notDigital("01B00103")}}},
      {S, "01W0010", 4, 0, {1, 1, 'W', 5, -1, 16, {notAnalog("01W0010")}}},
      {S, "01W0010", 5, 0, {1, 1, 'W', 5, -1, 16, {notAnalog("01W0010")}}},
      {S, "01W0010", -1, 0, {1, 1, 'W', 5, -1, 16, {notAnalog("01W0010")}}},
      {S, "01W0010", 8, 0, {1, 1, 'W', 5, -1, 16, {notAnalog("01W0010")}}},
      {S, "01W00101", 2, 0, {1, 1, 'W', 5, 1, 1, {notDigital("01W00101")}}},
      // SingleAddressParser ignores the block size, BlockAddressParser the tag type.
      {S, "01B0010", 0, 100000, {0, 1, 'B', 10, -1, 8, {}}},
      {B, "01B0000", 7, 249, {0, 1, 'B', 0, -1, 8, {}}},
      {B, "01B0000", 0, 250, {1, 1, 'B', 0, -1, 8, {blockRange("01B0000")}}},
      {B, "01w0000", 0, 124, {0, 1, 'W', 0, -1, 16, {}}},
      {B, "01w0000", 0, 125, {1, 1, 'W', 0, -1, 16, {blockRange("01w0000")}}},
      {B, "01W0000", 0, 249, {1, 1, 'W', 0, -1, 16, {blockRange("01W0000")}}},
      {B, "01B0000", 0, 0, {0, 1, 'B', 0, -1, 8, {}}},
      {B, "01B0000", 0, -1, {0, 1, 'B', 0, -1, 8, {}}},
      {B, "01W0000", 0, INT_MIN, {0, 1, 'W', 0, -1, 16, {}}},
      {B, "01b00007", 0, 1, {1, 1, 'B', 0, 7, 1, {noBitBlock("01b00007")}}},
      {B, "01W0000F", 0, 100000, {1, 1, 'W', 0, 15, 1, {noBitBlock("01W0000F")}}},
      {B, "01W0000F", 0, -1, {1, 1, 'W', 0, 15, 1, {noBitBlock("01W0000F")}}},
      // The block parser runs Parse first and passes its refusal on.
      {B, "16B0000", 0, 1, {1, U, U, U, U, U, {badPlc("16B0000")}}},
      {B, "01B000", 0, 1, {1, 1, 'B', 0, -1, 8, {wrongLength("01B000")}}},
  };
}

// Every row is run twice against the same expectations.
TEST_F(ParserTest, AddressesAndTagTypesAsTheHostGivesThem) {
  for (const ParserCase& c : parserCases()) {
    SCOPED_TRACE("function " + std::to_string(c.function) + " '" + c.input.substr(0, 20) +
                 "' type " + std::to_string(c.tagType) + " size " + std::to_string(c.blockSize));
    // Once right before a guard page, once in a heap block of exactly its size.
    check(run(c.function, guarded_.place(c.input), c.tagType, c.blockSize), c.want);
    // A heap block of exactly the string's length, so a sanitizer flags any read past the
    // terminator.
    std::unique_ptr<char[]> exact(new char[c.input.size() + 1]);
    std::memcpy(exact.get(), c.input.c_str(), c.input.size() + 1);
    check(run(c.function, exact.get(), c.tagType, c.blockSize), c.want);
  }
}

// Lengths on both sides of 256 and far beyond, each run through both parsers.
TEST_F(ParserTest, LongStringsAreMeasuredWithoutReadingPastTheirEnd) {
  for (std::size_t length : {255u, 256u, 257u, 258u, 300u, 4000u, 9000u}) {
    SCOPED_TRACE(length);
    // A valid start followed by '1's, exactly length characters in all.
    const std::string s = "01B00000" + std::string(length - 8, '1');
    for (std::uint32_t function :
         {std::uint32_t{kpxSingleAddressParser}, std::uint32_t{kpxBlockAddressParser}}) {
      const Outcome got = run(function, guarded_.place(s), 0, 1);
      EXPECT_EQ(got.code, 1);
      ASSERT_EQ(got.messages.size(), 1u);
      EXPECT_EQ(got.messages[0].cls, 8);
      const std::string& text = got.messages[0].text;
      // rfind at position 0 tests for this prefix.
      EXPECT_EQ(text.rfind("TAVRO> Parse() Tag address string '01B00000111", 0), 0u)
          << text.substr(0, 60);
      // Up to 256 characters the string is taken in and refused for its
      // length at the end; beyond that it is refused at once.
      const char* ending = length > 256 ? "' too long ( > 256)" : "' has wrong length";
      // (The logging service cuts a message at 1023 characters.)
      if (length < 900) {
        // Longer messages may be cut, so their ending is not checked.
        EXPECT_EQ(text.substr(text.size() - std::strlen(ending)), ending);
      }
    }
  }
}

// A null address string takes the empty string's path: it is refused at the station step and the
// station is left untouched.
TEST_F(ParserTest, NullAddressStringIsRefusedLikeAnEmptyOne) {
  GuardedTag g;
  std::memset(static_cast<void*>(&g), kCanary, sizeof g);
  g.tag.addressString = nullptr;
  g.tag.station = kStationBefore;
  // A zeroed request carries no channel.
  DriverRequest request{};
  request.functionNumber = kpxSingleAddressParser;
  request.paramRecord = &g.tag;
  EXPECT_EQ(KpxMain(&request), 1);
  EXPECT_EQ(logged(), (std::vector<Message>{{8, badPlc("")}}));
  EXPECT_EQ(g.tag.station, kStationBefore);
}

// What the parser must make of a 7- or 8-character string, written plainly.
struct Verdict {
  bool accepted;
  std::uint32_t station;
  char memType;
  int address;
  int bit;
};

// A separate model of the parser for 7- and 8-character strings. It upper-cases the string and
// checks two station digits, B or W, and four address digits. It then requires a station of 1 to
// 15 and an address below 7168, checked before halving for W. Last comes an optional hex bit, 0 to
// 7 for B or 0 to F for W. It indexes s[0] to s[6], so it needs at least 7 characters.
Verdict judge(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  Verdict v{false, 0, 0, 0, -1};
  if (!digit(s[0]) || !digit(s[1]) || (s[2] != 'B' && s[2] != 'W')) return v;
  for (int i = 3; i < 7; ++i)
    if (!digit(s[i])) return v;
  v.station = static_cast<std::uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  v.memType = s[2];
  v.address = std::stoi(s.substr(3, 4));
  // Checked before halving: "W7167" passes this test and only then becomes 3583.
  if (v.station < 1 || v.station > 15 || v.address >= 7168) return v;
  if (v.memType == 'W') v.address /= 2;
  if (s.size() == 8) {
    const std::string hexDigits = "0123456789ABCDEF";
    const auto at = hexDigits.find(s[7]);
    if (at == std::string::npos || (v.memType == 'B' && at > 7)) return v;
    v.bit = static_cast<int>(at);
  }
  v.accepted = true;
  return v;
}

// Each valid base has every position replaced by every byte from 1 to 255, and the result is
// compared with judge. Byte 0 is left out because it would end the C string early.
TEST_F(ParserTest, EveryByteAtEveryPositionGivesOneVerdict) {
  struct Base {
    const char* address;
    std::int32_t tagType;
  };
  // The bases are a word address with a bit, a 7-character byte address, and a lower-case address
  // with a bit.
  for (const Base& base : {Base{"02W0100F", 6}, Base{"12B7167", 0}, Base{"05b00001", 6}}) {
    const std::string valid = base.address;
    ASSERT_TRUE(judge(valid).accepted);
    for (std::size_t position = 0; position < valid.size(); ++position) {
      for (int byte = 1; byte <= 255; ++byte) {
        std::string s = valid;
        s[position] = static_cast<char>(byte);
        SCOPED_TRACE(testing::Message()
                     << base.address << " position " << position + 1 << " byte " << byte);
        const Verdict want = judge(s);
        const Outcome got = run(kpxSingleAddressParser, guarded_.place(s), base.tagType, 0);
        // The parser answers only 0 or 1.
        ASSERT_TRUE(got.code == 0 || got.code == 1) << got.code;
        EXPECT_EQ(got.code == 0, want.accepted);
        if (got.code == 0) {
          EXPECT_TRUE(got.messages.empty());
          EXPECT_EQ(got.tag.station, want.station);
          EXPECT_EQ(got.tag.memType, want.memType);
          EXPECT_EQ(got.tag.address, want.address);
          EXPECT_EQ(got.tag.bit, want.bit);
          // Width is 1 with a bit, otherwise 16 for W and 8 for B.
          EXPECT_EQ(got.tag.width, want.bit >= 0 ? 1u : want.memType == 'W' ? 16u : 8u);
        } else {
          ASSERT_EQ(got.messages.size(), 1u);
          EXPECT_EQ(got.messages[0].cls, 8);
          // Every refusal here is a single message from Parse itself, never one about the tag
          // type.
          EXPECT_EQ(got.messages[0].text.rfind("TAVRO> Parse() ", 0), 0u) << got.messages[0].text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavro
