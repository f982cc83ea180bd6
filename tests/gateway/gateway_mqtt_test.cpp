// The gateway's MQTT messages without a broker: what a write request's
// payload may be, the JSON of values, answers and counts, and what counts as
// a change worth publishing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "mqtt_payload.h"
#include "mqtt_publisher.h"

namespace gateway {
namespace {

// One payload case for ParseSetPayload; name is also used as the test's name.
struct PayloadCase {
  const char* name;
  std::string payload;
  // The value text expected for an accepted payload.
  const char* value;        // nullptr: refused
  // Checked with find, so the empty string accepts any reason.
  const char* reason = "";  // a part of it, when refused
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) {
  *os << c.name;
}

class SetPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(SetPayload, IsANumberOrAValueObject) {
  const PayloadCase& c = GetParam();
  // The payload alone is checked here; whether the value fits a tag is left to the next test.
  const SetRequest r = ParseSetPayload(c.payload);
  if (c.value) {
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.value, c.value);
  } else {
    EXPECT_FALSE(r.ok) << "took it as " << r.value;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, SetPayload,
    ::testing::Values(
        PayloadCase{"Decimal", "42", "42"}, PayloadCase{"NegativeWithSpaceAround", " -7\r\n", "-7"},
        PayloadCase{"Hex", "0x1F", "0x1F"}, PayloadCase{"Fraction", "21.5", "21.5"},
        PayloadCase{"Exponent", "1e3", "1e3"},
        PayloadCase{"ObjectInteger", "{\"value\": 42}", "42"},
        PayloadCase{"ObjectNegative", "{\"value\":-32768}", "-32768"},
        PayloadCase{"ObjectFloat", "{\"value\": 21.5}", "21.5"},
        PayloadCase{"ObjectWholeFloat", "{\"value\": 3.0}", "3"},
        PayloadCase{"ObjectTrue", "{\"value\": true}", "1"},
        PayloadCase{"ObjectFalse", " {\"value\": false} ", "0"},
        PayloadCase{"ObjectLargestUnsigned", "{\"value\": 18446744073709551615}",
                    "18446744073709551615"},
        PayloadCase{"Empty", "", nullptr, "empty"},
        PayloadCase{"OnlySpace", " \t\n", nullptr, "empty"},
        PayloadCase{"Word", "on", nullptr, "no number"},
        PayloadCase{"Infinity", "inf", nullptr, "no number"},
        PayloadCase{"NotANumber", "nan", nullptr, "no number"},
        PayloadCase{"TwoNumbers", "1 2", nullptr, "no number"},
        PayloadCase{"Nul", std::string("1\0", 2), nullptr, "no number"},
        PayloadCase{"Array", "[1]", nullptr, "no number"},
        PayloadCase{"BrokenJson", "{\"value\": ", nullptr, "not JSON"},
        PayloadCase{"ValueMissing", "{}", nullptr, "\"value\" is missing"},
        PayloadCase{"OtherKey", "{\"value\": 1, \"retain\": true}", nullptr,
                    "unknown key 'retain'"},
        PayloadCase{"ValueAString", "{\"value\": \"5\"}", nullptr, "must be a number"},
        PayloadCase{"ValueNull", "{\"value\": null}", nullptr, "must be a number"},
        PayloadCase{"ValueAnObject", "{\"value\": {\"value\": 1}}", nullptr, "must be a number"},
        PayloadCase{"ValueTooLarge", "{\"value\": 1e999}", nullptr, ""},
        PayloadCase{"TooLong", std::string(kMaxSetPayload + 1, '1'), nullptr, "longer than"}),
    [](const auto& p) { return std::string(p.param.name); });

// The payload's value against the tag, as the gateway takes a request.
TEST(SetPayload, TheTagDecidesWhatFits) {
  struct Case {
    const char* tag;
    const char* payload;
    bool fits;
    std::uint32_t bits;
  };
  // The bits are what would be written: -2 as an i16 is the two's complement 0xFFFE, 1.5 as an f32
  // is 0x3FC00000, 4294967296 is one past the largest u32, a byte takes 0 to 255, and a bit tag
  // takes only 0, 1, true or false.
  const Case cases[] = {
      {"01W01003", "{\"value\": true}", true, 1},
      {"01W01003", "0", true, 0},
      {"01W01003", "2", false, 0},
      {"01B0010", "255", true, 255},
      {"01B0010", "256", false, 0},
      {"01W0100:i16", "{\"value\": -2}", true, 0xFFFE},
      {"01W0100:f32", "{\"value\": 1.5}", true, 0x3FC00000},
      {"01W0100:u32", "{\"value\": 4294967296}", false, 0},
      {"01W0100", "abc", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " <- " + c.payload);
    hostlib::Tag tag;
    std::string error;
    ASSERT_TRUE(hostlib::parseTagText(c.tag, tag, error)) << error;
    const SetRequest r = ParseSetPayload(c.payload);
    ASSERT_TRUE(r.ok) << r.reason;
    std::uint32_t bits = 0;
    // parseValue decides from the tag's kind and size; bits is checked only for values that fit.
    EXPECT_EQ(hostlib::parseValue(tag, r.value, bits, error), c.fits) << error;
    if (c.fits) {
      EXPECT_EQ(bits, c.bits);
    }
  }
}

// ---- Messages -----------------------------------------------------------------------

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current TZ is kept so TearDown can restore it, or remove it if it was unset.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library read TZ again; without it the next test could keep the zone set
    // here.
    tzset();
  }
  static void zone(const char* tz) {
    // POSIX TZ offsets count west as positive, so "IST-5:30" is UTC+05:30 and "EST5" is UTC-05:00.
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, TimesAreLocalWithTheirOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(123));
  zone("IST-5:30");
  // 123 ms after the epoch, plus 5 h 30 min.
  EXPECT_EQ(IsoTime(t), "1970-01-01T05:30:00.123+05:30");
  zone("EST5");
  EXPECT_EQ(IsoTime(t), "1969-12-31T19:00:00.123-05:00");
  // One millisecond before the epoch gives .999 of the previous second, not .001, so times before
  // 1970 are rounded down.
  EXPECT_EQ(IsoTime(t - std::chrono::milliseconds(124)), "1969-12-31T18:59:59.999-05:00");
}

TEST_F(LocalZone, ValuesCarryQualityTimeAndWhyTheyAreBad) {
  zone("UTC0");
  hostlib::Tag f32;
  hostlib::Tag bit;
  std::string error;
  ASSERT_TRUE(hostlib::parseTagText("01W0100:f32", f32, error));
  ASSERT_TRUE(hostlib::parseTagText("01W01003", bit, error));
  TagValue v;
  v.known = true;
  v.good = true;
  v.bits = 0x41AC0000;  // 21.5
  // 86400 s after the epoch is the start of 2 January 1970, in UTC here.
  v.time = std::chrono::system_clock::time_point(std::chrono::seconds(86400));
  using nlohmann::json;
  EXPECT_EQ(json::parse(ValueMessage(f32, v)),
            json::parse(
                R"({"value": 21.5, "quality": "good", "time": "1970-01-02T00:00:00.000+00:00"})"));
  v.bits = 1;
  EXPECT_EQ(json::parse(ValueMessage(bit, v))["value"], 1);
  // JSON has no NaN, so a NaN f32 is published as null.
  v.bits = 0x7FC00000;  // NaN: no JSON number
  EXPECT_TRUE(json::parse(ValueMessage(f32, v))["value"].is_null());
  v.good = false;
  v.reason = "TAVRO> Receive() \"Nothing\" replied";
  EXPECT_EQ(
      json::parse(ValueMessage(f32, v)),
      json::parse(R"({"value": null, "quality": "bad", "time": "1970-01-02T00:00:00.000+00:00",
                            "reason": "TAVRO> Receive() \"Nothing\" replied"})"));

  // The value text "-2" appears in the answer as a JSON number, with quotes in the reason escaped.
  EXPECT_EQ(json::parse(ResultMessage("-2", 1, "refused \"x\"")),
            json::parse(R"({"value": -2, "code": 1, "reason": "refused \"x\""})"));

  hostlib::Counters c;
  c.add(0, 0, 10);
  c.add(0, 2, 10);
  // The four adds are expected to give 4 transactions, and their second arguments, 0 + 2 + 3 + 0,
  // match the 5 retries expected below.
  c.add(2, 3, 10);
  c.add(1, 0, 10);
  // Counters are keyed by station number, which becomes the string key "3" in the JSON.
  const json s = json::parse(StatsMessage({{3, c}}, v.time));
  EXPECT_EQ(s["time"], "1970-01-02T00:00:00.000+00:00");
  EXPECT_EQ(s["stations"]["3"],
            json::parse(R"({"transactions": 4, "ok": 2, "refused": 1, "failed": 1,
                                                 "retries": 5, "skipped": 0, "lost_percent": 50.0})"));
}

TEST(GatewayMqtt, AChangeIsAnotherValueQualityOrReason) {
  TagValue a;
  a.known = true;
  a.good = true;
  a.bits = 5;
  a.time = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    void (*change)(TagValue&);
    bool changed;
  };
  // Only the value or the quality counts as a change; a later time alone does not.
  const Case cases[] = {
      {"a later poll of the same value", [](TagValue& v) { v.time += std::chrono::seconds(1); },
       false},
      {"another value", [](TagValue& v) { v.bits = 6; }, true},
      {"gone bad", [](TagValue& v) { v.good = false; }, true},
  };
  for (const Case& c : cases) {
    TagValue b = a;
    c.change(b);
    EXPECT_EQ(ValueChanged(a, b), c.changed) << c.name;
  }
  TagValue bad = a;
  bad.good = false;
  bad.reason = "no answer";
  TagValue badAgain = bad;
  // A bad value's bits are not compared, but its reason is: a new reason is a change.
  badAgain.bits = 9;  // not read: not a change
  EXPECT_FALSE(ValueChanged(bad, badAgain));
  badAgain.reason = "refused";
  EXPECT_TRUE(ValueChanged(bad, badAgain));
}

}  // namespace
}  // namespace gateway
