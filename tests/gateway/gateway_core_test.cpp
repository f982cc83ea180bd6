// The gateway's core without a line: which Modbus requests pass, the driver
// transactions they become, the responses built from their results, and
// the configuration's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "modbus_map.h"

namespace gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Decode -----------------------------------------------------------------------

struct DecodeCase {
  // The name labels each instance in test output, both through PrintTo and through the name
  // generator of the suite.
  const char* name;
  std::uint8_t unit;
  Bytes pdu;
  int exception;  // 0: accepted
  // The expected decoded request, compared only when exception is 0; rejected cases leave these at
  // their defaults.
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  std::vector<std::uint16_t> values = {};
};

// Makes gtest print only the case name instead of a byte dump of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ModbusDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ModbusDecode, AcceptsWhatTheMapHoldsAndNothingElse) {
  const DecodeCase& c = GetParam();
  // Decode yields either a Request or an Exception code, checked with holds_alternative before
  // get.
  const auto r = Decode(c.unit, c.pdu);
  if (c.exception != 0) {
    ASSERT_TRUE(std::holds_alternative<Exception>(r));
    EXPECT_EQ(std::get<Exception>(r), c.exception);
    return;
  }
  // When Decode rejected the PDU, the failure message shows which exception code it returned.
  ASSERT_TRUE(std::holds_alternative<Request>(r)) << "exception " << int(std::get<Exception>(r));
  const Request& q = std::get<Request>(r);
  EXPECT_EQ(q.station, c.unit);
  // The function code of the request is expected to be the first byte of the PDU, unchanged.
  EXPECT_EQ(q.function, c.pdu[0]);
  EXPECT_EQ(q.address, c.address);
  EXPECT_EQ(q.count, c.count);
  EXPECT_EQ(q.values, c.values);
}

// Each PDU is a function code followed by a big-endian 16-bit address and count. For example,
// LastRegister's 0x0D,0xFF is 3583, the last accepted register, so count 2 there
// (PastTheLastRegister) gives kIllegalAddress. Read counts run from 1 to 125 registers, or up to
// 2000 (0x07D0) coils. Units 1 to 15 pass, while 0 and 16 give kPathUnavailable. In Coils, the
// data bytes are read least significant bit first: 0b10100101 gives 1,0,1,0,0,1,0,1 and 0b10 gives
// the last two values, 0,1.
INSTANTIATE_TEST_SUITE_P(
    Requests, ModbusDecode,
    ::testing::Values(
        DecodeCase{"OneRegister", 1, {3, 0, 0, 0, 1}, 0, 0, 1},
        DecodeCase{"LastRegister", 15, {4, 0x0D, 0xFF, 0, 1}, 0, 3583, 1},
        DecodeCase{"PastTheLastRegister", 1, {3, 0x0D, 0xFF, 0, 2}, kIllegalAddress},
        DecodeCase{"RegisterOutsideTheMap", 1, {3, 0x0E, 0x00, 0, 1}, kIllegalAddress},
        DecodeCase{"NoRegisters", 1, {3, 0, 0, 0, 0}, kIllegalValue},
        DecodeCase{"TooManyRegisters", 1, {3, 0, 0, 0, 126}, kIllegalValue},
        DecodeCase{"MostCoils", 2, {1, 0, 0, 0x07, 0xD0}, 0, 0, 2000},
        DecodeCase{"TooManyCoils", 2, {1, 0, 0, 0x07, 0xD1}, kIllegalValue},
        DecodeCase{"LastCoil", 2, {2, 0xDF, 0xFF, 0, 1}, 0, 57343, 1},
        DecodeCase{"CoilOutsideTheMap", 2, {2, 0xE0, 0x00, 0, 1}, kIllegalAddress},
        DecodeCase{"UnitZero", 0, {3, 0, 0, 0, 1}, kPathUnavailable},
        DecodeCase{"Unit16", 16, {3, 0, 0, 0, 1}, kPathUnavailable},
        DecodeCase{"UnknownFunction", 1, {7}, kIllegalFunction},
        DecodeCase{"EncapsulatedTransport", 1, {0x2B, 0x0E, 1, 0}, kIllegalFunction},
        DecodeCase{"Empty", 1, {}, kIllegalFunction},
        DecodeCase{"ShortRead", 1, {3, 0, 0, 0}, kIllegalValue},
        DecodeCase{"LongRead", 1, {3, 0, 0, 0, 1, 0}, kIllegalValue},
        DecodeCase{"CoilOn", 3, {5, 0, 9, 0xFF, 0x00}, 0, 9, 1, {1}},
        DecodeCase{"CoilOff", 3, {5, 0, 9, 0x00, 0x00}, 0, 9, 1, {0}},
        DecodeCase{"CoilNeitherOnNorOff", 3, {5, 0, 9, 0x12, 0x34}, kIllegalValue},
        DecodeCase{"Register", 3, {6, 0, 10, 0x12, 0x34}, 0, 10, 1, {0x1234}},
        DecodeCase{"RegisterOutsideTheMapWritten", 3, {6, 0x0E, 0x00, 0, 1}, kIllegalAddress},
        DecodeCase{"Registers", 4, {16, 0, 10, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}, 0, 10, 2, {0x1234, 0xABCD}},
        DecodeCase{"RegistersByteCountWrong", 4, {16, 0, 10, 0, 2, 3, 0x12, 0x34, 0xAB}, kIllegalValue},
        DecodeCase{"RegistersDataShort", 4, {16, 0, 10, 0, 2, 4, 0x12, 0x34, 0xAB}, kIllegalValue},
        DecodeCase{"TooManyRegistersWritten", 4, {16, 0, 0, 0, 124, 248}, kIllegalValue},
        DecodeCase{"RegistersPastTheEnd", 4, {16, 0x0D, 0xFF, 0, 2, 4, 0, 1, 0, 2}, kIllegalAddress},
        DecodeCase{"Coils", 5, {15, 0, 6, 0, 10, 2, 0b10100101, 0b10}, 0, 6, 10, {1, 0, 1, 0, 0, 1, 0, 1, 0, 1}},
        DecodeCase{"CoilsByteCountWrong", 5, {15, 0, 6, 0, 10, 1, 0xFF}, kIllegalValue}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Plan and respond ---------------------------------------------------------------

Request decoded(std::uint8_t unit, const Bytes& pdu) {
  // Returns the parsed Request. When Decode rejects the PDU, it records a nonfatal failure and
  // returns a default Request, so the later checks fail visibly instead of std::get throwing.
  const auto r = Decode(unit, pdu);
  EXPECT_TRUE(std::holds_alternative<Request>(r));
  return std::holds_alternative<Request>(r) ? std::get<Request>(r) : Request{};
}

// Holds the Op fields that the plan test compares; the defaulted equality lets vectors of Shapes
// go straight into EXPECT_EQ.
struct Shape {
  Op::Kind kind;
  std::uint16_t address;
  std::uint8_t count;
  std::uint8_t bit;
  std::uint16_t value;
  bool operator==(const Shape&) const = default;
};
// kind, count and bit are printed as int, so that the uint8_t fields do not come out as characters
// in failure messages.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "{" << int(s.kind) << " @" << s.address << " x" << int(s.count) << " bit " << int(s.bit) << " = "
            << s.value << "}";
}
// Copies kind, address, count, bit and value of each Op, keeping the plan's order.
std::vector<Shape> shapes(const std::vector<Op>& ops) {
  std::vector<Shape> out;
  for (const Op& op : ops) out.push_back({op.kind, op.address, op.count, op.bit, op.value});
  return out;
}

TEST(ModbusPlan, ReadsAreBlocksOfTheDriversSizeAndWritesGoOneByOneInOrder) {
  // 100 registers: four block reads of at most 31 words.
  EXPECT_EQ(shapes(Plan(decoded(1, {3, 0, 0, 0, 100}))),
            (std::vector<Shape>{{Op::kReadWords, 0, 31, 0, 0},
                                {Op::kReadWords, 31, 31, 0, 0},
                                {Op::kReadWords, 62, 31, 0, 0},
                                {Op::kReadWords, 93, 7, 0, 0}}));
  // Coils 5 to 24 lie in bytes 0 to 3.
  EXPECT_EQ(shapes(Plan(decoded(1, {1, 0, 5, 0, 20}))), (std::vector<Shape>{{Op::kReadBytes, 0, 4, 0, 0}}));
  // 2000 coils: 250 bytes in blocks of at most 63.
  EXPECT_EQ(shapes(Plan(decoded(1, {2, 0, 0, 0x07, 0xD0}))),
            (std::vector<Shape>{{Op::kReadBytes, 0, 63, 0, 0},
                                {Op::kReadBytes, 63, 63, 0, 0},
                                {Op::kReadBytes, 126, 63, 0, 0},
                                {Op::kReadBytes, 189, 61, 0, 0}}));
  // Registers 10 to 12 become three single-word writes of 1, 2 and 3, in the order of the request.
  EXPECT_EQ(shapes(Plan(decoded(1, {16, 0, 10, 0, 3, 6, 0, 1, 0, 2, 0, 3}))),
            (std::vector<Shape>{{Op::kWriteWord, 10, 1, 0, 1}, {Op::kWriteWord, 11, 1, 0, 2}, {Op::kWriteWord, 12, 1, 0, 3}}));
  // Coils 6, 7 and 8: bits 6 and 7 of byte 0, bit 0 of byte 1.
  EXPECT_EQ(shapes(Plan(decoded(1, {15, 0, 6, 0, 3, 1, 0b101}))),
            (std::vector<Shape>{{Op::kWriteBit, 0, 1, 6, 1}, {Op::kWriteBit, 0, 1, 7, 0}, {Op::kWriteBit, 1, 1, 0, 1}}));
  // Coil 0x010B is 267, which is byte 267/8 = 33 and bit 267%8 = 3; the value 0xFF00 writes 1.
  EXPECT_EQ(shapes(Plan(decoded(1, {5, 0x01, 0x0B, 0xFF, 0}))), (std::vector<Shape>{{Op::kWriteBit, 33, 1, 3, 1}}));
}

// results holds one OpResult per planned transaction, written as a status and its data. In these
// cases, status 0 carries data, 1 leads to exception 0x04 and 2 to exception 0x0B.
struct RespondCase {
  const char* name;
  Bytes pdu;
  std::vector<OpResult> results;
  Bytes response;
};

// Makes gtest print only the case name for each instance.
void PrintTo(const RespondCase& c, std::ostream* os) { *os << c.name; }

class ModbusRespond : public ::testing::TestWithParam<RespondCase> {};

TEST_P(ModbusRespond, BuildsTheAnswerFromTheTransactions) {
  const RespondCase& c = GetParam();
  // Every case uses unit 7, and the whole response PDU is compared byte for byte.
  EXPECT_EQ(Respond(decoded(7, c.pdu), c.results), c.response);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ModbusRespond,
    ::testing::Values(
        RespondCase{"Registers", {3, 0, 4, 0, 2}, {{0, {0x1234, 0xABCD}}}, {3, 4, 0x12, 0x34, 0xAB, 0xCD}},
        RespondCase{"RegistersAcrossBlocks", {4, 0, 0, 0, 33}, {{0, std::vector<std::uint16_t>(31, 0x0102)}, {0, {0x0304, 0x0506}}},
                    [] {
                      // 66 is the byte count: 33 registers times two bytes, 31 of them from the
                      // first block and two from the second.
                      Bytes b{4, 66};
                      for (int i = 0; i < 31; ++i) b.insert(b.end(), {1, 2});
                      b.insert(b.end(), {3, 4, 5, 6});
                      return b;
                    }()},
        RespondCase{"SilentStation", {3, 0, 0, 0, 40}, {{0, std::vector<std::uint16_t>(31, 0)}, {2, {}}}, {0x83, 0x0B}},
        RespondCase{"Refused", {3, 0, 0, 0, 1}, {{1, {}}}, {0x83, 0x04}},
        // Coils 5 to 8: bits 5 and 7 of byte 0 set, bit 0 of byte 1 set.
        RespondCase{"Coils", {1, 0, 5, 0, 4}, {{0, {0b10100000, 0x01}}}, {1, 1, 0b1101}},
        RespondCase{"RegisterWritten", {6, 0, 10, 0x12, 0x34}, {{0, {}}}, {6, 0, 10, 0x12, 0x34}},
        RespondCase{"CoilWritten", {5, 0, 6, 0xFF, 0}, {{0, {}}}, {5, 0, 6, 0xFF, 0}},
        RespondCase{"RegistersWritten", {16, 0, 10, 0, 2, 4, 0, 1, 0, 2}, {{0, {}}, {0, {}}}, {16, 0, 10, 0, 2}},
        RespondCase{"WriteFailedPartWay", {16, 0, 10, 0, 3, 6, 0, 1, 0, 2, 0, 3}, {{0, {}}, {2, {}}}, {0x90, 0x04}},
        RespondCase{"NothingWrittenNoAnswer", {16, 0, 10, 0, 2, 4, 0, 1, 0, 2}, {{2, {}}}, {0x90, 0x0B}},
        RespondCase{"CoilRefused", {5, 0, 6, 0xFF, 0}, {{1, {}}}, {0x85, 0x04}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Configuration ---------------------------------------------------------------------

const char* const kGood = R"(
[gateway]
name = "plant-a"

[[channel]]
name = "line1"
port = "ttyUSB0"
baud = 19200
parity = "E"
stop_bits = 2
timeout_ms = 250
modbus = "127.0.0.1:1502"

[[channel.tag]]
name = "tank_level"
tag = "01W0100:f32"
poll_ms = 500

[[channel]]
# Straße 3
name = "line2"
port = "/dev/serial/by-id/usb-FTDI-if00-port0"
modbus = "[::1]:1503"
)";

// Rejects any tag that starts with "bad", giving the reason "not a tag", and accepts all others,
// so BadTag can check how the loader reports a validator's reason.
std::optional<std::string> acceptAllBut(const std::string& tag) {
  if (tag.rfind("bad", 0) == 0) return "not a tag";
  return std::nullopt;
}

TEST(GatewayConfig, ReadsAGoodFile) {
  // LoadConfig takes the text and a tag validator and returns the configuration together with a
  // list of errors, each with a line and a reason.
  const LoadResult r = LoadConfig(kGood, acceptAllBut);
  // gtest evaluates the streamed message only when the assertion fails, so errors[0] is read only
  // when it exists.
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].line << ": " << r.errors[0].reason;
  EXPECT_EQ(r.config.name, "plant-a");
  ASSERT_EQ(r.config.channels.size(), 2u);
  const ChannelConfig& a = r.config.channels[0];
  EXPECT_EQ(a.baud, 19200);
  // Parity "E" is stored as 2.
  EXPECT_EQ(a.parity, 2);
  EXPECT_EQ(a.stopBits, 2);
  EXPECT_EQ(a.timeoutMs, 250u);
  EXPECT_EQ(a.modbusHost, "127.0.0.1");
  EXPECT_EQ(a.modbusPort, 1502);
  // The file sets neither queue nor connections, so these are the defaults.
  EXPECT_EQ(a.queue, 64u);
  EXPECT_EQ(a.connections, 32u);
  ASSERT_EQ(a.tags.size(), 1u);
  EXPECT_EQ(a.tags[0].tag, "01W0100:f32");
  EXPECT_EQ(a.tags[0].pollMs, 500u);
  const ChannelConfig& b = r.config.channels[1];
  // line2 gives no baud or timeout_ms, so 9600 and 1000 ms apply; the brackets around ::1 are
  // removed from the host.
  EXPECT_EQ(b.baud, 9600);
  EXPECT_EQ(b.timeoutMs, 1000u);
  EXPECT_EQ(b.modbusHost, "::1");
  EXPECT_TRUE(b.tags.empty());
  // Without an [mqtt] table, MQTT stays disabled.
  EXPECT_FALSE(r.config.mqtt.enabled);
}

TEST(GatewayConfig, ReadsTheMqttTable) {
  const std::string head = "[gateway]\nname = \"plant-a\"\n[[channel]]\nname = \"a\"\nport = \"p\"\nmodbus = \"127.0.0.1:1502\"\n";
  // A broker alone enables MQTT. The topic defaults to "tavro", qos to 1, and the client id to
  // "tavro-" followed by the gateway name.
  LoadResult r = LoadConfig(head + "[mqtt]\nbroker = \"broker.local:1883\"\n", acceptAllBut);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].line << ": " << r.errors[0].reason;
  MqttConfig m = r.config.mqtt;
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.host, "broker.local");
  EXPECT_EQ(m.port, 1883);
  EXPECT_EQ(m.topic, "tavro");
  EXPECT_EQ(m.clientId, "tavro-plant-a");
  EXPECT_EQ(m.qos, 1);
  EXPECT_TRUE(m.caFile.empty());

  // Sets each of these optional mqtt keys at once; the file keys point at /dev/null, which is
  // readable, as the ca_file check requires.
  r = LoadConfig(head +
                     "[mqtt]\nbroker = \"[::1]:8883\"\ntopic = \"site/x\"\nclient_id = \"gw7\"\nkeepalive = 30\n"
                     "username = \"u\"\npassword = \"p\"\nca_file = \"/dev/null\"\ncert_file = \"/dev/null\"\n"
                     "key_file = \"/dev/null\"\nqos = 0\npublish_max_ms = 5000\nstats_ms = 2000\n",
                 acceptAllBut);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].line << ": " << r.errors[0].reason;
  m = r.config.mqtt;
  EXPECT_EQ(m.host, "::1");
  EXPECT_EQ(m.topic, "site/x");
  EXPECT_EQ(m.clientId, "gw7");
  EXPECT_EQ(m.keepalive, 30u);
  EXPECT_EQ(m.password, "p");
  EXPECT_EQ(m.keyFile, "/dev/null");
  EXPECT_EQ(m.qos, 0);
  EXPECT_EQ(m.publishMaxMs, 5000u);
  EXPECT_EQ(m.statsMs, 2000u);
}

// line counts from 1, and 0 marks errors about the file as a whole. reason need only appear
// somewhere in the reported reason, so an empty reason matches any error on that line.
struct BadConfig {
  const char* name;
  std::string text;
  int line;
  const char* reason;  // a part of it
};

void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }

class GatewayConfigErrors : public ::testing::TestWithParam<BadConfig> {};

TEST_P(GatewayConfigErrors, AreReportedWithTheirLine) {
  const BadConfig& c = GetParam();
  const LoadResult r = LoadConfig(c.text, acceptAllBut);
  ASSERT_FALSE(r.errors.empty());
  bool found = false;
  // The case passes when any one reported error matches both the line and the reason, since one
  // fault can produce several errors.
  for (const ConfigError& e : r.errors) found = found || (e.line == c.line && e.reason.find(c.reason) != std::string::npos);
  EXPECT_TRUE(found) << "first error: " << r.errors[0].line << ": " << r.errors[0].reason;
}

const std::string kHead = "[gateway]\nname = \"g\"\n[[channel]]\nname = \"a\"\nport = \"p\"\nmodbus = \"127.0.0.1:1502\"\n";

INSTANTIATE_TEST_SUITE_P(
    Files, GatewayConfigErrors,
    ::testing::Values(
        BadConfig{"UnknownKey", kHead + "bauds = 9600\n", 7, "unknown key 'bauds'"},
        BadConfig{"UnknownTable", kHead + "[opcua]\nserver = \"x\"\n", 7, "unknown key 'opcua'"},
        BadConfig{"UnknownTagKey", kHead + "[[channel.tag]]\nname = \"t\"\ntag = \"01W0001\"\npoll = 5\n", 10,
                  "unknown key 'poll'"},
        BadConfig{"Syntax", kHead + "baud = = 9600\n", 7, ""},
        BadConfig{"WrongType", kHead + "baud = \"fast\"\n", 7, "'baud' must be a whole number"},
        BadConfig{"BaudOutOfRange", kHead + "baud = 115200\n", 7, "expected 50 to 65535"},
        BadConfig{"Parity", kHead + "parity = \"X\"\n", 7, "parity 'X'"},
        BadConfig{"TimeoutNotInSteps", kHead + "timeout_ms = 125\n", 7, "steps of 10 ms"},
        BadConfig{"PortMissing", "[gateway]\nname = \"g\"\n[[channel]]\nname = \"a\"\nmodbus = \"127.0.0.1:1502\"\n", 3,
                  "'port' is missing"},
        BadConfig{"ModbusAddress", "[gateway]\nname = \"g\"\n[[channel]]\nname = \"a\"\nport = \"p\"\nmodbus = \"1502\"\n", 6,
                  "expected host:port"},
        BadConfig{"BadTag", kHead + "[[channel.tag]]\nname = \"t\"\ntag = \"bad1\"\n", 9, "tag 'bad1': not a tag"},
        BadConfig{"TagNameTwice", kHead + "[[channel.tag]]\nname = \"t\"\ntag = \"01W0001\"\n[[channel.tag]]\nname = \"t\"\ntag = \"01W0002\"\n",
                  10, "tag name 't' given twice"},
        BadConfig{"ChannelNameTwice", kHead + "[[channel]]\nname = \"a\"\nport = \"q\"\nmodbus = \"127.0.0.1:1503\"\n", 7,
                  "channel name 'a' given twice"},
        BadConfig{"ListenAddressTwice", kHead + "[[channel]]\nname = \"b\"\nport = \"q\"\nmodbus = \"127.0.0.1:1502\"\n", 7,
                  "already taken"},
        BadConfig{"NoGateway", "[[channel]]\nname = \"a\"\nport = \"p\"\nmodbus = \"127.0.0.1:1502\"\n", 0,
                  "[gateway] is missing"},
        BadConfig{"NoChannel", "[gateway]\nname = \"g\"\n", 0, "no [[channel]]"},
        BadConfig{"NameForTopics", "[gateway]\nname = \"plant a/b\"\n", 2, "use letters"},
        BadConfig{"MqttUnknownKey", kHead + "[mqtt]\nbroker = \"h:1883\"\nretain = true\n", 9, "[mqtt]: unknown key 'retain'"},
        BadConfig{"MqttNoBroker", kHead + "[mqtt]\ntopic = \"t\"\n", 7, "'broker' is missing"},
        BadConfig{"MqttBrokerWithoutPort", kHead + "[mqtt]\nbroker = \"h\"\n", 8, "expected host:port"},
        BadConfig{"MqttWildcardTopic", kHead + "[mqtt]\nbroker = \"h:1\"\ntopic = \"a/#\"\n", 9, "no '+' or '#'"},
        BadConfig{"MqttEmptyTopicLevel", kHead + "[mqtt]\nbroker = \"h:1\"\ntopic = \"a//b\"\n", 9, "none empty"},
        BadConfig{"MqttQos", kHead + "[mqtt]\nbroker = \"h:1\"\nqos = 3\n", 9, "expected 0 to 2"},
        BadConfig{"MqttKeepalive", kHead + "[mqtt]\nbroker = \"h:1\"\nkeepalive = 1\n", 9, "'keepalive' is 1"},
        BadConfig{"MqttPasswordAlone", kHead + "[mqtt]\nbroker = \"h:1\"\npassword = \"p\"\n", 9, "needs a 'username'"},
        BadConfig{"MqttCertWithoutKey", kHead + "[mqtt]\nbroker = \"h:1\"\nca_file = \"a\"\ncert_file = \"c\"\n", 10,
                  "go together"},
        BadConfig{"MqttCaFileUnreadable", kHead + "[mqtt]\nbroker = \"h:1\"\nca_file = \"/nonexistent/ca.pem\"\n", 9,
                  "'ca_file' /nonexistent/ca.pem: cannot be read"},
        BadConfig{"MqttNotATable", "mqtt = 1\n" + kHead, 1, "'mqtt' must be a table"},
        BadConfig{"NonAsciiAfterAValue", kHead + "# Gr\xC3\xB6\xC3\x9F" "e\nbaud = 9600\xC3\xA9\n", 8, "outside ASCII"},
        BadConfig{"NonAsciiInAString", kHead + "  # Gr\xC3\xB6\xC3\x9F" "e\nport = \"\xC3\xA9\"\n", 8, "outside ASCII"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace gateway
