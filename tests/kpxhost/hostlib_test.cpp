// The host library's parts that need no driver: tags and values, the
// reading of the driver's messages, the frame trace, port names, the
// initialisation file, statistics and the time format.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pty.h"
#include "tools/hostlib/format.h"
#include "tools/hostlib/initfile.h"
#include "tools/hostlib/messages.h"
#include "tools/hostlib/port.h"
#include "tools/hostlib/stats.h"
#include "tools/hostlib/tags.h"
#include "tools/hostlib/trace.h"

namespace {

namespace fs = std::filesystem;
using namespace hostlib;
using tavro::test::Pty;
using tavro::test::TempDir;

// True when part occurs anywhere in text; the tests check only a fragment of a message, such as
// "unknown type" within "unknown type 'i64'", so a prefix like a file name and line need not be
// spelled out.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Parses a tag text the caller expects to be valid; a refusal is recorded as a non-fatal failure
// carrying the parser's error, and the default-constructed Tag is returned anyway, so the calling
// test goes on and fails on its own checks.
Tag tagOf(const std::string& text) {
  Tag t;
  std::string error;
  EXPECT_TRUE(parseTagText(text, t, error)) << text << ": " << error;
  return t;
}

// ---- Tags -------------------------------------------------------------------------------

TEST(Tags, SpecsTellKindWidthAndStationAndRefuseTypesOnAnythingButWords) {
  // One tag text with what parseTagText must make of it; on rows that are refused only text and
  // error are checked.
  struct Case {
    std::string text;
    AddressKind kind;
    // The width the tag reads as: 8 for a byte, 16 for a word, 1 for a bit digit after the
    // address, 32 for the two-word types f32 and u32, and 16 for the unknown letter X.
    int bits;
    int station;
    std::string error;  // part of the refusal; empty: accepted
  };
  // An eighth character after the seven of the address makes a bit tag ("03W0100F" is bit F of a
  // word); the word letter may be lower case ("15w7166"); "16B0000" is accepted but its station is
  // expected as 0; a type suffix is refused on byte and bit tags and must name a known type, even
  // when nothing follows the colon.
  const Case cases[] = {
      {"01B0010", AddressKind::kByte, 8, 1, ""},
      {"15w7166", AddressKind::kWord, 16, 15, ""},
      {"03W0100F", AddressKind::kBit, 1, 3, ""},
      {"03W0100:i16", AddressKind::kWord, 16, 3, ""},
      {"03W0100:F32", AddressKind::kWord, 32, 3, ""},
      {"03W0100:u32", AddressKind::kWord, 32, 3, ""},
      {"01X0000", AddressKind::kUnknown, 16, 1, ""},  // the driver's parser refuses it
      {"16B0000", AddressKind::kByte, 8, 0, ""},
      {"01B0010:u16", AddressKind::kByte, 0, 0, "goes with a word tag"},
      {"01W0100F:u16", AddressKind::kBit, 0, 0, "goes with a word tag"},
      {"01W0100:i64", AddressKind::kWord, 0, 0, "unknown type 'i64'"},
      {"01W0100:", AddressKind::kWord, 0, 0, "unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tag t;
    std::string error;
    const bool ok = parseTagText(c.text, t, error);
    EXPECT_EQ(ok, c.error.empty()) << error;
    // After a refusal only the error text is compared, then the next row is taken.
    if (!ok) {
      EXPECT_TRUE(contains(error, c.error)) << error;
      continue;
    }
    EXPECT_EQ(t.kind(), c.kind);
    EXPECT_EQ(t.bits(), c.bits);
    EXPECT_EQ(t.station(), c.station);
    // A tag without a type suffix is labelled by its own text; for a typed tag the label has to
    // equal t.text(), whatever form text() gives it.
    EXPECT_EQ(t.label(), c.text.find(':') == std::string::npos ? c.text : t.text());
  }
}

// A tag file holds NAME,TAG lines: '#' starts a comment, even after a tag, blank lines are
// skipped, spaces around name and tag are dropped and a name may hold '_', '.' and '-', so the
// five lines here give three tags.
TEST(Tags, ATagFileNamesTagsAndItsFaultsCarryTheirLine) {
  TempDir dir;
  dir.write("plant.tags",
            "# level and pump of tank 1\n"
            "level, 01W0100:f32   # two words\n"
            "\n"
            "  pump_1 ,01W0104F\n"
            "count.a-b,02W0000:u32\n");
  TagTable table;
  std::string error;
  ASSERT_TRUE(table.load(dir / "plant.tags", error)) << error;
  ASSERT_EQ(table.tags().size(), 3u);
  const Tag* level = table.find("level");
  ASSERT_NE(level, nullptr);
  // The address is kept without its type suffix, which goes into the type field instead.
  EXPECT_EQ(level->address, "01W0100");
  EXPECT_EQ(level->type, TagType::kF32);
  EXPECT_EQ(level->label(), "level");

  Tag found;
  // lookupTag resolves a name through the table; a text that parses as an address is taken as it
  // stands though the table does not list it, and keeps the address as its label.
  EXPECT_TRUE(lookupTag(table, "pump_1", found, error));
  EXPECT_EQ(found.text(), "01W0104F");
  EXPECT_TRUE(lookupTag(table, "01B0010", found, error));  // an address stays an address
  EXPECT_EQ(found.label(), "01B0010");
  // Names match whole, so "levels" does not find "level"; with an empty table the error points the
  // user to --tags.
  EXPECT_FALSE(lookupTag(table, "levels", found, error));
  EXPECT_TRUE(contains(error, "levels: no such tag name in the tag file")) << error;
  EXPECT_FALSE(lookupTag(TagTable{}, "level", found, error));
  EXPECT_TRUE(contains(error, "names come from --tags FILE")) << error;

  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad bad[] = {
      {"a,01W0000\n\nb 01W0002\n", "bad.tags:3: expected NAME,TAG"},
      {"a,01W0000\na,01W0002\n", "bad.tags:2: the name a is given twice"},
      {"1a,01W0000\n", "bad.tags:1: '1a' is no tag name"},
      {"a,01B0000:i16\n", "bad.tags:1: 01B0000:i16: a type goes with a word tag"},
      {"a,\n", "bad.tags:1: no tag after the name"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    // Every case rewrites the same file and loads it into a fresh table, so the file name in each
    // expected message is bad.tags and no name carries over from an earlier case.
    dir.write("bad.tags", b.text);
    TagTable t;
    EXPECT_FALSE(t.load(dir / "bad.tags", error));
    EXPECT_TRUE(contains(error, b.error)) << error;
  }
  // A file that does not exist is refused with its name and "cannot be read".
  EXPECT_FALSE(TagTable{}.load(dir / "none.tags", error));
  EXPECT_TRUE(contains(error, "none.tags: cannot be read")) << error;
}

// ---- Values -----------------------------------------------------------------------------

TEST(Values, EachTypeTakesItsRangeAndShowsItsBits) {
  // bits is the raw 32-bit pattern parseValue produces; shown and hex are what formatValue gives
  // for those bits without and with its hex flag.
  struct Case {
    std::string text;
    std::string given;
    std::uint32_t bits;  // what goes to the station
    std::string shown;   // read back, decimal
    std::string hex;     // read back with --hex
  };
  // Hex input gives the raw bits, so "0xFFFF" on an i16 tag reads back as -1 and "0x7FC00000" on
  // an f32 tag is a NaN shown as "nan"; i16 -2 goes out as 0xFFFE in two's complement; bit and f32
  // tags look the same with and without hex, and floats print in their shortest form, so 1e10
  // shows as "1e+10".
  const Case cases[] = {
      {"01B0000", "255", 0xFF, "255", "0xFF"},
      {"01B0000", "0x0a", 0x0A, "10", "0x0A"},
      {"01B00007", "1", 1, "1", "1"},
      {"01W0000", "65535", 0xFFFF, "65535", "0xFFFF"},
      {"01W0000:u16", "0x1234", 0x1234, "4660", "0x1234"},
      {"01W0000:i16", "-2", 0xFFFE, "-2", "0xFFFE"},
      {"01W0000:i16", "-32768", 0x8000, "-32768", "0x8000"},
      {"01W0000:i16", "0xFFFF", 0xFFFF, "-1", "0xFFFF"},  // hex gives the bits
      {"01W0000:u32", "4294967295", 0xFFFFFFFF, "4294967295", "0xFFFFFFFF"},
      {"01W0000:i32", "-2147483648", 0x80000000, "-2147483648", "0x80000000"},
      {"01W0000:f32", "1.5", 0x3FC00000, "1.5", "1.5"},
      {"01W0000:f32", "-0.1", 0xBDCCCCCD, "-0.1", "-0.1"},
      {"01W0000:f32", "1e10", 0x501502F9, "1e+10", "1e+10"},
      {"01W0000:f32", "0x7FC00000", 0x7FC00000, "nan", "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "=" + c.given);
    const Tag t = tagOf(c.text);
    std::uint32_t bits = 0;
    std::string error;
    // An unparsable value ends the test here, since the checks after it would compare bits that
    // were never set.
    ASSERT_TRUE(parseValue(t, c.given, bits, error)) << error;
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(formatValue(t, bits, false), c.shown);
    EXPECT_EQ(formatValue(t, bits, true), c.hex);
  }
  // JSON has no NaN, so a NaN f32 becomes null, while a signed word is written as its signed
  // number (0xFFFE gives -2).
  EXPECT_EQ(jsonValue(tagOf("01W0000:f32"), 0x7FC00000), "null");
  EXPECT_EQ(jsonValue(tagOf("01W0000:i16"), 0xFFFE), "-2");
}

TEST(Values, AValueOutsideItsTagsRangeIsRefusedWithTheRange) {
  struct Case {
    std::string text;
    std::string given;
    std::string error;
  };
  // Each refusal names the value and the tag's range in words; unsigned tags refuse "-1" and hex
  // beyond their width ("0x10000" on a word), f32 refuses what exceeds a float's range (1e39), and
  // integer tags refuse a fraction, trailing junk, a bare "0x" and the empty string alike as "no
  // number".
  const Case cases[] = {
      {"01B0050", "256", "the value 256 does not fit a byte (0 to 255)"},
      {"01B00103", "2", "the value 2 does not fit a bit (0 or 1)"},
      {"01W0000", "65536", "does not fit a word (0 to 65535)"},
      {"01W0000", "-1", "does not fit a word"},
      {"01W0000", "0x10000", "does not fit a word"},
      {"01W0000:i16", "32768", "does not fit a signed 16-bit word (-32768 to 32767)"},
      {"01W0000:i16", "-32769", "does not fit a signed 16-bit word"},
      {"01W0000:u32", "4294967296", "does not fit an unsigned 32-bit value"},
      {"01W0000:i32", "2147483648", "does not fit a signed 32-bit value"},
      {"01W0000:f32", "1e39", "does not fit a 32-bit float"},
      {"01W0000:f32", "abc", "the value abc is no number"},
      {"01W0000:f32", "1.5x", "is no number"},
      {"01W0000", "12ab", "the value 12ab is no number"},
      {"01W0000", "0x", "is no number"},
      {"01W0000", "", "is no number"},
      {"01W0000", "1.5", "is no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "=" + c.given);
    std::uint32_t bits = 0;
    std::string error;
    // Every case must be refused, and only its error fragment is compared; bits is not looked at.
    EXPECT_FALSE(parseValue(tagOf(c.text), c.given, bits, error));
    EXPECT_TRUE(contains(error, c.error)) << error;
  }
}

// With kHighFirst the first word holds the high half, so 0x3FC00000 splits into 0x3FC0 then
// 0x0000; with kLowFirst 0x12345678 gives first 0x5678 and second 0x1234; joinWords with the same
// order rebuilds the 32-bit value.
TEST(Values, TheWordOrderSaysWhichWordHoldsTheHighHalf) {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  splitWords(0x3FC00000, WordOrder::kHighFirst, first, second);
  EXPECT_EQ(first, 0x3FC0);
  EXPECT_EQ(second, 0x0000);
  EXPECT_EQ(joinWords(first, second, WordOrder::kHighFirst), 0x3FC00000u);
  splitWords(0x12345678, WordOrder::kLowFirst, first, second);
  EXPECT_EQ(first, 0x5678);
  EXPECT_EQ(second, 0x1234);
  EXPECT_EQ(joinWords(first, second, WordOrder::kLowFirst), 0x12345678u);
}

// ---- The driver's messages ----------------------------------------------------------------

std::vector<Message> messages(const std::vector<std::string>& texts) {
  // Turns each text into a class 8 message with the "TAVRO> " prefix the driver puts on its own, a
  // default time and no tag; the fields go in the order time, class, text, tag.
  std::vector<Message> out;
  for (const std::string& t : texts) out.push_back(Message{{}, 8, "TAVRO> " + t, ""});
  return out;
}

TEST(Messages, TheReasonIsTheFirstMessageThatNamesACause) {
  struct Case {
    std::vector<std::string> texts;
    std::string reason;
  };
  // The reason passes over trace lines, a failing Send(), late-reply and retry notes and the
  // closing summary, and takes the first message that says why a transaction failed: the first
  // "Nothing replied" of several, a reply header, a PLC error; with only the summary, that is the
  // reason, and no messages give "".
  const Case cases[] = {
      {{"Trace sent 02 07 11 40 1B 52 C2", "Send() EscapeCommFunction() failed",
        "Receive() Nothing replied", "Receive() Nothing replied", "DoRead() Initialisation failed",
        "SingleRead(), ret val is 2 for gate '02B0000'"},
       "TAVRO> Receive() Nothing replied"},
      {{"CheckReply() Late reply (41h, request 42h) dropped", "CheckReply() 02 10 00",
        "DoRead() Check reply header error, rc=1", "SingleRead(), ret val is 1 for gate 'x'"},
       "TAVRO> CheckReply() 02 10 00"},
      {{"DoWrite() Retry 1, TLen 12", "CheckReply() PLC send error 197",
        "SingleWrite() , ret val is 1 for gate 'x'"},
       "TAVRO> CheckReply() PLC send error 197"},
      // Nothing but the summary: the summary.
      {{"SingleRead(), ret val is 1 for gate '01B0010'"},
       "TAVRO> SingleRead(), ret val is 1 for gate '01B0010'"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(reasonOf(messages(c.texts)), c.reason);
  }
  // explain gives a hint for known reasons: the one for "Nothing replied" must start with the
  // timeout words (rfind at position 0 is a prefix test), a PLC error quotes its number in hex
  // (193 is 0xC1), and a message that names no cause gets "".
  EXPECT_EQ(explain("TAVRO> Receive() Nothing replied").rfind("no answer within the reply timeout", 0), 0u);
  EXPECT_TRUE(contains(explain("TAVRO> CheckReply() 02 10 00"), "baud rate or parity"));
  EXPECT_TRUE(contains(explain("TAVRO> CheckReply() PLC send error 193"), "0xC1"));
  EXPECT_EQ(explain("TAVRO> ColdStart() installation OK!"), "");
  // classWord names class 8 "info" and 32 "alarm" and writes any other class with its number.
  EXPECT_EQ(classWord(8), "info");
  EXPECT_EQ(classWord(32), "alarm");
  EXPECT_EQ(classWord(4), "class 4");
}

TEST(Messages, RetriesAreCountedFromTheAttemptsTheDriverNoted) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    int code;
    bool write;
    int retries;
  };
  // retriesOf counts attempts after the first: one read retry after "Nothing replied" gives 1,
  // three failed reads give 2, a PLC error after one bad header is final at 1, a failed reset
  // before any read gives 0, a write counts its "Retry N" notes and a bit write counts the retries
  // of the read it does first.
  const Case cases[] = {
      {"a read on its first attempt", {}, 0, false, 0},
      {"a read on its second attempt", {"Receive() Nothing replied", "DoRead() Read reply header error, rc=2"}, 0, false, 1},
      {"a read that failed three times",
       {"DoRead() Read reply header error, rc=2", "DoRead() Read reply header error, rc=2",
        "DoRead() Read reply header error, rc=2", "SingleRead(), ret val is 2 for gate 'x'"},
       2, false, 2},
      {"a PLC error on the second attempt: final",
       {"DoRead() Check reply header error, rc=1", "CheckReply() PLC send error 193",
        "SingleRead(), ret val is 1 for gate 'x'"},
       1, false, 1},
      {"a station that could not be reset: no read attempt",
       {"Receive() Nothing replied", "DoRead() Initialisation failed", "SingleRead(), ret val is 2 for gate 'x'"},
       2, false, 0},
      {"a write retried twice", {"DoWrite() Retry 1, TLen 12", "DoWrite() Retry 2, TLen 12"}, 0, true, 2},
      {"a bit write whose read was retried once", {"DoRead() Read reply header error, rc=2"}, 0, true, 1},
      {"a bit write whose read failed",
       {"DoRead() Read reply header error, rc=2", "DoRead() Read reply header error, rc=2",
        "DoRead() Read reply header error, rc=2", "SingleRead(), ret val is 2 for gate 'x'",
        "BuildWriteReq() WORD read for bit write, rc 2", "SingleWrite() , ret val is 2 for gate 'x'"},
       2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retriesOf(messages(c.texts), c.code, c.write), c.retries);
  }
  // portFailed tells a port that could not send apart from a station that stays silent.
  EXPECT_TRUE(portFailed(messages({"Send() Unable to send message."})));
  EXPECT_FALSE(portFailed(messages({"Receive() Nothing replied"})));
}

TEST(Messages, EachThreadsInnermostScopeTakesItsMessages) {
  std::vector<Message> fallen;
  // The fallback takes messages routed while no scope is open on this thread; it is set back to
  // nullptr below, so messages routed after this test no longer reach the vector it captures by
  // reference.
  setFallbackHandler([&](const Message& m) { fallen.push_back(m); });
  std::vector<Message> outer;
  std::vector<Message> inner;
  std::vector<std::string> handled;
  const MessageHandler handler = [&](const Message& m) { handled.push_back(m.tag + ":" + m.text); };
  {
    // The outer scope collects into outer with no handler and stamps its tag "A" on each message.
    MessageScope a(&outer, nullptr, "A");
    routeMessage(8, "one");
    {
      // The inner scope takes over: "two" goes only into inner and through its handler, which sees
      // the tag "B"; outer does not receive it.
      MessageScope b(&inner, &handler, "B");
      routeMessage(32, "two");
    }
    // Once b is destroyed the outer scope takes messages again.
    routeMessage(8, "three");
  }
  // With no scope left, the message goes to the fallback handler.
  routeMessage(8, "four");
  setFallbackHandler(nullptr);
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0].text, "one");
  EXPECT_EQ(outer[1].text, "three");
  EXPECT_EQ(outer[1].tag, "A");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].cls, 32);
  EXPECT_EQ(handled, std::vector<std::string>{"B:two"});
  ASSERT_EQ(fallen.size(), 1u);
  EXPECT_EQ(fallen[0].text, "four");
  // routeMessage stamps the current time, unlike the messages() helper, which leaves it at the
  // clock's epoch.
  EXPECT_GT(fallen[0].time.time_since_epoch().count(), 0);
}

// ---- The frame trace ------------------------------------------------------------------------

struct Decoded {
  std::vector<std::string> lines;  // "TX meaning | bytes"
};

// Feeds each text as a "Trace" message to one TraceDecoder, which must accept each; a frame may
// need later pieces to complete, and flush emits one still being assembled, so passing false
// leaves a reply that is still coming out of the result.
Decoded decode(const std::vector<std::string>& texts, bool flush = true) {
  TraceDecoder d;
  std::vector<TraceFrame> frames;
  for (const std::string& t : texts) {
    Message m{std::chrono::system_clock::now(), 8, "TAVRO> Trace " + t, "01W0100"};
    EXPECT_TRUE(d.take(m, frames)) << t;
  }
  if (flush) d.flush(frames);
  Decoded out;
  for (const TraceFrame& f : frames)
    out.lines.push_back(std::string(directionWord(f.direction)) + " " + f.meaning + " | " + hexBytes(f.bytes));
  return out;
}

TEST(Trace, PiecesOfTheLineBecomeDecodedFrames) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::vector<std::string> frames;
  };
  // A reply may arrive as header and data in separate pieces and still form one RX frame; the data
  // after "data" is unstuffed while the bytes after "|" are as they went on the line; a bad
  // checksum is marked BAD with the wanted value, input the driver discarded shows as
  // RX-discarded, and a reply that never completes is flushed as an incomplete frame with the
  // bytes held and expected.
  const Case cases[] = {
      {"a reset and its reply",
       {"sent 02 07 11 40 1B 52 C2", "received 02 06 10 C0 80", "received 92"},
       {"TX st 1 reset cs C2 ok | 02 07 11 40 1B 52 C2",
        "RX st 1 reset-reply C0 cs 92 ok | 02 06 10 C0 80 92"}},
      {"a read whose reply comes as header and data part",
       {"sent 02 09 11 41 01 01 00 0A 8F", "received 02 07 10 41 80", "received A5 DC"},
       {"TX st 1 idx 41 read addr 0x000A (10) count 1 cs 8F ok | 02 09 11 41 01 01 00 0A 8F",
        "RX st 1 read-reply idx 41 count 1 data A5 cs DC ok | 02 07 10 41 80 A5 DC"}},
      // 02 02 00 7F: the two 0x02 travel stuffed.
      {"stuffed data",
       {"sent 02 09 11 41 01 04 00 C8 5A", "received 02 0A 10 41 80", "received 02 00 02 00 00 7F D2"},
       {"TX st 1 idx 41 read addr 0x00C8 (200) count 4 cs 5A ok | 02 09 11 41 01 04 00 C8 5A",
        "RX st 1 read-reply idx 41 count 4 data 02 02 00 7F cs D2 ok | 02 0A 10 41 80 02 00 02 00 00 7F D2"}},
      {"a write answered by 0x06, then late input discarded",
       {"sent 02 0B 11 42 00 02 01 2C 12 34 59", "received 06", "discarded 06"},
       {"TX st 1 idx 42 write addr 0x012C (300) count 2 data 12 34 cs 59 ok | 02 0B 11 42 00 02 01 2C 12 34 59",
        "RX st 1 ack | 06", "RX-discarded discarded 1 bytes | 06"}},
      {"a PLC error, a garbled checksum and a reply cut short",
       {"sent 02 09 13 41 01 01 00 00 F8", "received 02 06 10 C5 80 9C",
        "sent 02 09 11 42 01 01 00 0A 9F", "received 02 07 10 42 80", "received A5 00",
        "sent 02 09 11 43 01 01 00 0A AF", "received 02 07 10 43 80"},
       {"TX st 3 idx 41 read addr 0x0000 (0) count 1 cs F8 BAD (want C5) | 02 09 13 41 01 01 00 00 F8",
        "RX st 3 plc-error C5 cs 9C ok | 02 06 10 C5 80 9C",
        "TX st 1 idx 42 read addr 0x000A (10) count 1 cs 9F ok | 02 09 11 42 01 01 00 0A 9F",
        "RX st 1 read-reply idx 42 count 1 data A5 cs 00 BAD (want E0) | 02 07 10 42 80 A5 00",
        "TX st 1 idx 43 read addr 0x000A (10) count 1 cs AF ok | 02 09 11 43 01 01 00 0A AF",
        "RX incomplete frame (5 bytes of 7) | 02 07 10 43 80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.texts).lines, c.frames);
  }
  // A reply longer than one message (32 bytes) comes in several.
  std::vector<std::string> pieces = {"sent 02 09 11 41 01 28 00 00 22", "received 02 2E 10 41 80"};
  std::string run;
  // Forty data bytes "11" separated by spaces, then the checksum D4: 41 bytes in text, each three
  // characters wide with its separator except the last.
  for (int i = 0; i < 40; ++i) run += i ? " 11" : "11";
  run += " D4";
  // The first piece is the first 32 bytes, 32 * 3 - 1 = 95 characters without a trailing space;
  // the second starts at character 96, just past that space, and holds the other 9 bytes.
  pieces.push_back("received " + run.substr(0, 32 * 3 - 1));
  pieces.push_back("received " + run.substr(32 * 3));
  const Decoded long_ = decode(pieces);
  ASSERT_EQ(long_.lines.size(), 2u);
  // Both pieces join into one read-reply of 40 data bytes closed by the D4 checksum.
  EXPECT_TRUE(contains(long_.lines[1], "RX st 1 read-reply idx 41 count 40 data 11 11")) << long_.lines[1];
  EXPECT_TRUE(contains(long_.lines[1], " cs D4 ok | 02 2E 10 41 80 11")) << long_.lines[1];
  // A reply still coming in is not a frame yet.
  EXPECT_EQ(decode({"sent 02 09 11 41 01 01 00 0A 8F", "received 02 07 10 41 80"}, false).lines.size(), 1u);

  TraceDecoder d;
  std::vector<TraceFrame> frames;
  // A message that is not a trace line is refused and adds no frame.
  EXPECT_FALSE(d.take(Message{{}, 8, "TAVRO> Receive() Nothing replied", ""}, frames));
  EXPECT_TRUE(frames.empty());
}

// ---- Port names -------------------------------------------------------------------------------

TEST(Ports, NamesAndLinksResolveToANameTheDriverTakes) {
  Pty pty;
  ASSERT_TRUE(pty.open(true));
  // Every link case expects pty.name() back as the driver's name, so the pty must pass
  // fitsPortName.
  ASSERT_TRUE(pty.fitsPortName());
  TempDir dir;
  // A long by-id style link to the pty; below come a link to a device that does not exist and a
  // link to this first link.
  const std::string longLink = dir / "usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0";
  ASSERT_EQ(symlink(pty.path().c_str(), longLink.c_str()), 0);
  ASSERT_EQ(symlink("/dev/ttyNOSUCH9", (dir / "gone").c_str()), 0);
  ASSERT_EQ(symlink(longLink.c_str(), (dir / "chain").c_str()), 0);

  struct Case {
    std::string given;
    std::string driverName;
    std::string device;
    bool exists;
    bool link;
  };
  // Links are followed through a chain to the pty's path and short name; a bare pty name maps to
  // its path; COM1 maps to /dev/ttyS0 and NUL to /dev/null; a dangling link and a missing plain
  // path resolve with an empty driver name and exists false, the link's target then being the
  // device.
  const Case cases[] = {
      {longLink, pty.name(), pty.path(), true, true},
      {dir / "chain", pty.name(), pty.path(), true, true},
      {pty.path(), pty.name(), pty.path(), true, false},
      {pty.name(), pty.name(), pty.path(), true, false},
      {"COM1", "COM1", "/dev/ttyS0", std::filesystem::exists("/dev/ttyS0"), false},
      {"NUL", "NUL", "/dev/null", true, false},
      {dir / "gone", "", "/dev/ttyNOSUCH9", false, true},
      {"/dev/serial/by-id/usb-none-if00", "", "/dev/serial/by-id/usb-none-if00", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ResolvedPort p;
    std::string error;
    // resolvePort succeeds for missing devices too and only records that they are missing; the
    // empty name below is its one refusal here.
    ASSERT_TRUE(resolvePort(c.given, p, error)) << error;
    EXPECT_EQ(p.driverName, c.driverName);
    EXPECT_EQ(p.device, c.device);
    EXPECT_EQ(p.exists, c.exists);
    EXPECT_EQ(!p.link.empty(), c.link);
  }
  ResolvedPort p;
  std::string error;
  EXPECT_FALSE(resolvePort("", p, error));
  EXPECT_TRUE(contains(error, "empty")) << error;
  // A relative path is taken from the current directory, not from /dev.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const bool relative = resolvePort("./chain", p, error);
  fs::current_path(before);
  ASSERT_TRUE(relative) << error;
  EXPECT_EQ(p.driverName, pty.name());
}

TEST(Ports, TheCheckSaysWhyAPortCannotBeUsed) {
  Pty pty;
  ASSERT_TRUE(pty.open(true));
  TempDir dir;
  dir.write("file", "x");
  struct Case {
    std::string given;
    PortProblem problem;
    std::string detail;
  };
  // The pty and NUL pass; a missing path is kMissing; a directory, a regular file and /dev/zero, a
  // character device that is no terminal, are each kNotSerial with their own detail.
  const Case cases[] = {
      {pty.path(), PortProblem::kNone, ""},
      {"NUL", PortProblem::kNone, ""},
      {"/dev/ttyNOSUCH9", PortProblem::kMissing, "no such device: /dev/ttyNOSUCH9"},
      {dir.path(), PortProblem::kNotSerial, "is a directory"},
      {dir / "file", PortProblem::kNotSerial, "is not a device"},
      {"/dev/zero", PortProblem::kNotSerial, "is not a terminal device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ResolvedPort p;
    std::string error;
    ASSERT_TRUE(resolvePort(c.given, p, error)) << error;
    const PortCheck check = checkPort(p);
    EXPECT_EQ(check.problem, c.problem) << check.detail;
    EXPECT_TRUE(contains(check.detail, c.detail)) << check.detail;
  }
  // Locked by another open of this process (another channel): busy.
  const int held = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  ResolvedPort p;
  std::string error;
  ASSERT_TRUE(resolvePort(pty.path(), p, error));
  const PortCheck busy = checkPort(p);
  ::close(held);
  EXPECT_EQ(busy.problem, PortProblem::kBusy);
  EXPECT_TRUE(contains(busy.detail, "busy: " + pty.path() + " is held by another channel or program"))
      << busy.detail;
  // With the holder closed, the same resolved port checks as kNone again.
  EXPECT_EQ(checkPort(p).problem, PortProblem::kNone);
}

// ---- The initialisation file ------------------------------------------------------------------

TEST(InitFile, TheSettingsFollowTheFileTheyStartFrom) {
  TempDir dir;
  // TAVRO03.INT is the file device 3 finds in the working directory; its last line has no newline.
  dir.write("TAVRO03.INT", "RS485\nIFG = 5");
  dir.write("mine.int", "DEBUG = ON\n");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  InitSettings s;
  // trace and ifgMs are appended as their own lines after the base file's content.
  s.trace = true;
  s.ifgMs = 20;
  std::string content;
  std::string error;
  // All three compositions run inside dir, and the directory is restored before any assertion can
  // return from the test.
  const bool fromCwd = composeInitFile(s, 3, content, error);
  const std::string fromDirectory = content;
  // A given file replaces the one from the directory; the same settings are appended to it.
  s.file = "mine.int";
  const bool fromFile = composeInitFile(s, 3, content, error);
  const std::string fromGivenFile = content;
  s.file = "missing.int";
  const bool missing = composeInitFile(s, 3, content, error);
  fs::current_path(before);

  ASSERT_TRUE(fromCwd) << error;
  // A newline is added after the unterminated "IFG = 5" before the settings, and the file's IFG
  // stays in front of the one from ifgMs.
  EXPECT_EQ(fromDirectory, "RS485\nIFG = 5\nTRACE = ON\nIFG = 20\n");
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromGivenFile, "DEBUG = ON\nTRACE = ON\nIFG = 20\n");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(contains(error, "missing.int: cannot be read")) << error;
  EXPECT_FALSE(InitSettings{}.given());
  // For device 7 the names are tried as two digits, one digit and none, in that order.
  EXPECT_EQ(initFileNames(7), (std::vector<std::string>{"TAVRO07.INT", "TAVRO7.INT", "TAVRO.INT"}));

  std::string path;
  {
    // PrivateInitDir writes the content as TAVRO07.INT in a new directory; CurrentDirectory enters
    // it and, declared later, is destroyed first, leaving the directory before priv removes it.
    PrivateInitDir priv;
    ASSERT_TRUE(priv.create("TRACE = ON\n", 7, error)) << error;
    path = priv.path();
    EXPECT_EQ(tavro::test::readFile(path + "/TAVRO07.INT"), "TRACE = ON\n");
    CurrentDirectory inside(path);
    ASSERT_TRUE(inside.entered());
    EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(path));
  }
  // After the block the working directory is back and the private directory is gone.
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(path));
}

// ---- Statistics and times -----------------------------------------------------------------------

TEST(Statistics, LostIsTheShareOfValuesThatDidNotCome) {
  Statistics s;
  // add takes station, tag, code, retries and milliseconds; code 0 counts as ok, 1 as refused and
  // 2 as failed, and skip counts a tag left out without a transaction.
  s.add(1, "a", 0, 0, 20);
  s.add(1, "a", 0, 1, 40);
  s.add(2, "b", 2, 2, 600);
  s.add(2, "c", 1, 0, 30);
  s.skip(2, "c");
  const Counters& t = s.total();
  EXPECT_EQ(t.transactions, 4u);
  EXPECT_EQ(t.ok, 2u);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.refused, 1u);
  EXPECT_EQ(t.skipped, 1u);
  EXPECT_EQ(t.retries, 3u);
  // Lost is failed + refused + skipped over transactions + skipped: (1 + 1 + 1) / (4 + 1) = 60 %;
  // station 1 loses nothing and station 2 loses all three of its results.
  EXPECT_DOUBLE_EQ(t.lostPercent(), 60.0);
  EXPECT_DOUBLE_EQ(t.minMs, 20);
  EXPECT_DOUBLE_EQ(t.maxMs, 600);
  // Times include failed and refused transactions: (20 + 40 + 600 + 30) / 4 = 172.5 ms, with the
  // failed read's 600 as the maximum.
  EXPECT_DOUBLE_EQ(t.meanMs(), 172.5);
  EXPECT_DOUBLE_EQ(s.stations().at(1).lostPercent(), 0.0);
  EXPECT_DOUBLE_EQ(s.stations().at(2).lostPercent(), 100.0);
  // Tags keep the order of first appearance, a, b, c, and the skip went to c.
  ASSERT_EQ(s.tags().size(), 3u);
  EXPECT_EQ(s.tags()[2].first, "c");
  EXPECT_EQ(s.tags()[2].second.skipped, 1u);
  // Empty counters give 0 % instead of dividing by zero.
  EXPECT_DOUBLE_EQ(Counters{}.lostPercent(), 0.0);
}

TEST(Format, TimesCarryTheDateAndTheOffsetFromUtc) {
  const auto now = std::chrono::system_clock::now();
  // isoTime carries milliseconds and an offset written as ±HH:MM; its two halves are captured to
  // compare with strftime's %z, which writes ±HHMM.
  const std::string iso = isoTime(now);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      iso, m, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}([+-]\d{2}):(\d{2}))")))
      << iso;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // %z gives at most five characters, which fit with the terminating null.
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  EXPECT_EQ(m[1].str() + m[2].str(), zone);
  // clockTime is the HH:MM:SS.mmm part of the ISO time, characters 11 to 22; with true it gives
  // microseconds instead.
  EXPECT_EQ(iso.substr(11, 12), clockTime(now));
  EXPECT_TRUE(std::regex_match(clockTime(now, true), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{6})")));
  EXPECT_EQ(jsonString("a\"b\\\n\x01\xff"), "\"a\\\"b\\\\\\n\\u0001\\u00FF\"");
}

}  // namespace
